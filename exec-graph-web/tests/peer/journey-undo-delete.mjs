// A person deletes a linked node and takes it back: Undo brings the node back with every link
// it had; Redo (Ctrl+Shift+Z or Ctrl+Y) deletes it again; copy and paste make a second one without links to the rest.
//   node journey-undo-delete.mjs URL SCREENSHOT LOOP_JSON
import * as ed from "./editor.mjs";

const [url, screenshot, loopJson] = process.argv.slice(2);
const counts = async (page) => ({ nodes: await page.$$eval(".react-flow__node", (l) => l.length), links: await ed.linkCount(page) });
const linksOf = (page, id) =>
  page.$$eval(".react-flow__edge", (l, id) => l.map((e) => JSON.parse(e.dataset.id)).filter((e) => e[0] === id || e[2] === id).map((e) => e.join(" ")).sort(), id);
const press = async (page, key, shift = false) => {
  await page.keyboard.down("Control");
  if (shift) await page.keyboard.down("Shift");
  await page.keyboard.press(key);
  if (shift) await page.keyboard.up("Shift");
  await page.keyboard.up("Control");
};

await ed.journey(url, screenshot, async (page) => {
  const out = {};
  out.name = await ed.importFile(page, loopJson);
  out.before = await counts(page);
  out.loopLinks = await linksOf(page, "loop");
  await ed.selectNode(page, "loop");
  await page.keyboard.press("Delete");
  await page.waitForFunction((n) => document.querySelectorAll(".react-flow__node").length < n, { timeout: 5000 }, out.before.nodes);
  out.deleted = await counts(page);
  out.unsaved = await ed.saveState(page);
  await ed.clickEmpty(page);
  await press(page, "z");
  await page.waitForSelector(ed.nodeBox("loop"), { timeout: 5000 });
  // Its links are drawn once its pins have been measured, a frame or more after the node itself
  // (on a busy machine, several); links that never come back are still seen below.
  await page
    .waitForFunction((n) => document.querySelectorAll(".react-flow__edge").length >= n, { timeout: 5000 }, out.before.links)
    .catch(() => {});
  out.undone = await counts(page);
  out.loopLinksAfterUndo = await linksOf(page, "loop");
  out.savedAfterUndo = await ed.saveState(page);
  await ed.shot(page, screenshot);
  await press(page, "z", true);
  await page.waitForFunction(() => !document.querySelector('.react-flow__node[data-id="loop"]'), { timeout: 5000 });
  out.redone = await counts(page);
  await press(page, "z");
  await page.waitForSelector(ed.nodeBox("loop"), { timeout: 5000 });
  // Ctrl+Y redoes too.
  await press(page, "y");
  out.redoneByY = await page.waitForFunction(() => !document.querySelector('.react-flow__node[data-id="loop"]'), { timeout: 5000 })
    .then(() => true, () => false);
  await press(page, "z");
  await page.waitForSelector(ed.nodeBox("loop"), { timeout: 5000 });
  // Copy and paste: a second loop, its inputs with it, its links not.
  await ed.selectNode(page, "loop");
  await press(page, "c");
  await press(page, "v");
  await page.waitForFunction(() => document.querySelectorAll(".react-flow__node").length === 11, { timeout: 5000 });
  out.pasted = await page.$eval(".react-flow__node.selected", (e) => e.dataset.id);
  out.pastedInputs = await page.$$eval(`.react-flow__node.selected .cell.in input`, (l) => l.map((e) => e.value));
  out.afterPaste = await counts(page);
  // A value typed and taken (Enter): the box keeps the keyboard, and undo and redo there, Ctrl+Y
  // too, are the graph's.
  await ed.setValue(page, "loop_2", "in-2", "7");
  await press(page, "z");
  await ed.untilValue(page, "loop_2", "in-2", "5", 5000).catch(() => {});
  out.valueUndone = await ed.valueText(page, "loop_2", "in-2");
  await press(page, "y");
  await ed.untilValue(page, "loop_2", "in-2", "7", 5000).catch(() => {});
  out.valueRedone = await ed.valueText(page, "loop_2", "in-2");
  out.focusKept = await page.evaluate(() => document.activeElement?.tagName);
  return out;
});
