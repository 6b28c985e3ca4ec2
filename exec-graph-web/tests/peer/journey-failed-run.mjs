// A run that fails: a person runs a stored graph whose logged value divides by zero. The badge
// and the session list say "failed" (not "finished"), the failing node is marked on the canvas,
// and the ended session offers Close, not Stop; the same graph with a sound divisor finishes.
//   node journey-failed-run.mjs URL SCREENSHOT GRAPH
import * as ed from "./editor.mjs";

const [url, screenshot, graph] = process.argv.slice(2);
const ended = async (page, id) => {
  await page.waitForFunction((sel) => ["failed", "finished"].includes(document.querySelector(sel)?.dataset.state),
    { timeout: 20000 }, `${ed.sessionItems}[data-session="${id}"] [data-state]`);
  await page.waitForFunction(() => ["failed", "finished"].includes(document.querySelector(".session .badge")?.dataset.state),
    { timeout: 20000 });
  return {
    badge: await ed.sessionState(page),
    listed: await ed.listedState(page, id),
    marked: await page.$$eval(".react-flow__node .vnode.failed", (l) => l.map((e) => e.closest(".react-flow__node").dataset.id)),
    buttons: await page.$$eval(".session-bar button[data-do]", (l) => l.filter((b) => !b.disabled).map((b) => b.dataset.do)),
  };
};
await ed.journey(url, screenshot, async (page) => {
  const out = {};
  await ed.openGraph(page, graph);
  const failing = await ed.run(page);
  await ed.waitForLog(page, "division by zero", 20000, true);
  out.failed = await ended(page, failing);
  await ed.shot(page, screenshot);
  await page.click('.session-bar button[data-do="close"]');
  await ed.sessionGone(page, failing);
  out.closed = true;
  await ed.openGraph(page, graph);
  await ed.setValue(page, "div", "in-1", "2");
  await ed.save(page);
  const sound = await ed.run(page);
  await ed.waitForLog(page, "3");
  out.finished = await ended(page, sound);
  return out;
});
