// What is saved stays: a person edits a stored graph (moves a node, changes an input), saves,
// runs it, and reloads the page; the page opens the same graph as saved, lists it and its
// session, and a second tab shows the same.
//   node journey-reload.mjs URL SCREENSHOT LOOP_JSON
import * as ed from "./editor.mjs";

const [url, screenshot, loopJson] = process.argv.slice(2);
const snapshot = (page) =>
  page.evaluate(() => ({
    nodes: [...document.querySelectorAll(".react-flow__node")].map((n) => n.dataset.id).sort(),
    links: [...document.querySelectorAll(".react-flow__edge")].map((e) => e.dataset.id).sort(),
    first: document.querySelector('.react-flow__node[data-id="loop"] .cell.in[data-pin="in-1"] input')?.value,
    at: document.querySelector('.react-flow__node[data-id="loop"]')?.style.transform,
  }));

await ed.journey(url, screenshot, async (page, browser) => {
  const out = {};
  out.name = await ed.importFile(page, loopJson);
  const box = await (await page.$(`${ed.nodeBox("halt")} .vnode-head`)).boundingBox();
  await ed.dragNode(page, "halt", box.x + 60, box.y + 120);
  await ed.setValue(page, "loop", "in-1", "2");
  await ed.save(page);
  await ed.run(page);
  await ed.waitForLog(page, "14");
  await page.click("::-p-text(Edit graph)");
  await page.waitForSelector(".toolbar .save-state", { timeout: 10000 });
  await ed.drawn(page);
  const before = await snapshot(page);
  await page.reload({ waitUntil: "load" });
  await page.waitForSelector('[data-status="online"]', { timeout: 20000 });
  await page.waitForSelector(ed.nodeBox("loop"), { timeout: 10000 });
  await ed.drawn(page);  // every node and link: the canvas draws the links after the nodes
  const after = await snapshot(page);
  out.same = JSON.stringify(before) === JSON.stringify(after);
  if (!out.same) out.shown = { before, after };
  out.first = after.first;
  out.state = await ed.saveState(page);
  out.listed = await page.$$eval('[data-list="graphs"] li[data-graph]', (l) => l.map((e) => e.dataset.graph));
  out.sessions = await page.$$eval(ed.sessionItems, (l) => l.length);
  await ed.shot(page, screenshot);
  // A second tab on the same agent.
  const second = await ed.openEditor(browser, url);
  await ed.openGraph(second, out.name);
  await second.waitForSelector(ed.nodeBox("loop"), { timeout: 10000 });
  await ed.drawn(second);
  out.secondSame = JSON.stringify(await snapshot(second)) === JSON.stringify(after);
  out.secondErrors = second.errors;
  return out;
});
