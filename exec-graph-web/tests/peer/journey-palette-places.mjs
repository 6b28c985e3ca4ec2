// Nodes added without a place, as a person adds them: twelve palette entries clicked one after
// the other land in the free part of the canvas (the first in its middle), none on another, none
// under the overview or the zoom buttons; an entry dropped onto a node at the canvas's right edge
// lands beside it in view, not beyond the edge under the side panel. Returns what it saw.
//   node journey-palette-places.mjs URL SCREENSHOT
import * as ed from "./editor.mjs";

const [url, screenshot] = process.argv.slice(2);
const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
const within = (a, b) => a.x >= b.x && a.y >= b.y && a.x + a.width <= b.x + b.width && a.y + a.height <= b.y + b.height;
const entries = [
  ["for loop", "flow/for_loop"], ["+ (float)", "math/float/add"], ["debug log", "debug/log/2"], ["make vec3", "struct/vec3/make"],
  ["less than", "compare/less"], ["branch", "flow/branch"],
];

// Which of the canvas's nodes overlap another, stand out of the pane or lie under the overview
// or the zoom buttons.
async function inTheWay(page) {
  const boxes = Object.entries(await ed.nodeBoxes(page));
  const pane = await ed.paneBox(page);
  const covers = [await ed.boxOf(page, ed.minimap), await ed.boxOf(page, ed.zoomButtons)].filter(Boolean);
  return {
    overlapping: boxes.filter(([id, b]) => boxes.some(([other, c]) => other !== id && overlap(b, c))).map(([id]) => id),
    outOfPane: boxes.filter(([, b]) => !within(b, pane)).map(([id]) => id),
    covered: boxes.filter(([, b]) => covers.some((c) => overlap(b, c))).map(([id]) => id),
    covers: covers.length,
  };
}

await ed.journey(url, screenshot, async (page) => {
  await page.setViewport({ width: 1440, height: 900 });
  const out = {};
  await ed.newGraph(page);
  const added = [];
  for (let i = 0; i < 12; i++) added.push(await ed.clickPaletteEntry(page, ...entries[i % entries.length]));
  const pane = await ed.paneBox(page);
  const first = (await ed.nodeBoxes(page))[added[0]];
  out.firstFromMiddle = Math.round(Math.hypot(first.x + first.width / 2 - (pane.x + pane.width / 2), first.y + first.height / 2 - (pane.y + pane.height / 2)));
  out.clicked = await inTheWay(page);
  out.count = added.length;

  // The rightmost node moved to the canvas's right edge (the view dragged by its empty corner),
  // then an entry dropped onto it.
  const boxes = await ed.nodeBoxes(page);
  const right = added.reduce((a, b) => (boxes[a].x + boxes[a].width >= boxes[b].x + boxes[b].width ? a : b));
  await ed.dragView(page, pane.x + pane.width - 12 - (boxes[right].x + boxes[right].width), 0);
  const before = Object.keys(await ed.nodeBoxes(page)).length;
  await ed.dropOnNode(page, "flow/branch", right);
  await page.waitForFunction((n) => document.querySelectorAll(".react-flow__node").length > n, { timeout: 5000 }, before);
  const dropped = await page.$eval(".react-flow__node.selected", (e) => e.dataset.id);
  const after = await ed.nodeBoxes(page);
  out.dropInView = within(after[dropped], pane);
  out.dropOverlapping = Object.entries(after).filter(([id, b]) => id !== dropped && overlap(b, after[dropped])).map(([id]) => id);
  out.dropNotice = await ed.notice(page);
  await ed.shot(page, screenshot);
  return out;
});
