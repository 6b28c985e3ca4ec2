// What used to be in a person's way on the editor page, each tried as a person meets it: the
// graph list of many graphs (in counting order, the sessions still on screen), a macro's read-only
// view, examples/loop shown whole clear of the minimap and the zoom buttons, flow-control nodes
// and integer pins that can be told apart, a box drawn with Shift, a link drawn to a pin at the
// canvas's edge, a palette entry dropped onto a node, and a big graph far out. Returns what it
// saw; the test judges it.
//   node journey-in-the-way.mjs URL SCREENSHOT
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import * as ed from "./editor.mjs";

const [url, screenshot] = process.argv.slice(2);
const inside = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

await ed.journey(url, screenshot, async (page) => {
  await page.setViewport({ width: 1920, height: 1080 });
  const out = {};
  // The stored graphs (the test stores them before the agent starts), once the page has them.
  await ed.untilGraphsListed(page, ["loop", ...Array.from({ length: 44 }, (_, i) => `graph-${i + 1}`)]);
  out.listed = await ed.graphNames(page);
  const sessions = await ed.boxOf(page, ed.sessionsList);
  out.sessionsOnScreen = !!sessions && sessions.height > 0 && sessions.y + sessions.height <= page.viewport().height;

  await ed.openMacro(page, "flow/for_loop");
  out.readOnlyHint = await ed.nodePanelText(page);
  await ed.clickText(page, ".node-panel .hint"); // the caret in the page's text, as a click leaves it

  // examples/loop opened on a wide, low window (its shape near the graph's own, so that the graph
  // fills the canvas to its corners); then the window grows for what follows.
  await page.setViewport({ width: 1920, height: 600 });
  await ed.openGraph(page, "loop");
  await ed.untilFramed(page);
  const boxes = await ed.nodeBoxes(page);
  const covers = [await ed.boxOf(page, ed.minimap), await ed.boxOf(page, ed.zoomButtons)].filter(Boolean);
  out.covered = Object.entries(boxes).filter(([, b]) => covers.some((c) => inside(b, c))).map(([id]) => id);
  // no node drawn over another (a label under the next node, say)
  out.loopOverlaps = Object.entries(boxes).filter(([id, b]) => Object.entries(boxes).some(([o, c]) => o !== id && inside(b, c))).map(([id]) => id);
  out.minimapParts = covers.length;
  out.minimapColours = await ed.minimapColours(page);
  const low = await ed.paneBox(page);
  await page.setViewport({ width: 1920, height: 1080 });
  await page.waitForFunction((h) => document.querySelector(".react-flow__pane").getBoundingClientRect().height > h, { timeout: 10000 }, low.height);
  await ed.untilFramed(page); // framed again for the larger pane

  // A box drawn with Shift from the empty corner over the graph: nodes selected, no text.
  const pane = await ed.paneBox(page);
  await ed.boxSelect(page, pane.x + 8, pane.y + 8, pane.x + pane.width * 0.6, pane.y + pane.height * 0.6);
  out.boxSelected = (await ed.selectedNodes(page)).length;
  out.selectedText = await ed.selectedText(page);
  await ed.clickEmpty(page);

  out.flowSwatch = await ed.swatchColours(page, "for loop", "flow/for_loop");
  // An f64 pin beside the loop's i64 index.
  const float = await ed.addFromPalette(page, "+ (float)", "math/float/add");
  await ed.dragNode(page, float, pane.x + pane.width / 3, pane.y + pane.height * 0.75);
  out.pinColours = { i64: await ed.pinColour(page, "loop", "out-1", false), f64: await ed.pinColour(page, float, "in-0", true) };

  // A log whose input pin sits at the canvas's right edge (the view dragged by its empty corner
  // to put it there), linked from the sum.
  const log = await ed.addFromPalette(page, "debug log", "debug/log/2");
  await ed.dragNode(page, log, pane.x + pane.width / 2, pane.y + pane.height / 2);
  let pin = await ed.boxOf(page, ed.pinHandle(log, "in-1", true));
  await ed.dragView(page, pane.x + pane.width - 20 - (pin.x + pin.width / 2), 0);
  pin = await ed.boxOf(page, ed.pinHandle(log, "in-1", true));
  out.pinFromEdge = Math.round(pane.x + pane.width - (pin.x + pin.width / 2));
  const links = await ed.linkCount(page);
  const view = await ed.viewportTransform(page);
  await ed.link(page, float, "out-0", log, "in-1");
  await page.waitForFunction((n) => document.querySelectorAll(".react-flow__edge").length > n, { timeout: 10000 }, links).catch(() => {});
  await ed.untilViewSettles(page, null);
  out.viewMovedByLink = (await ed.viewportTransform(page)) !== view;
  out.linkMade = (await ed.linkCount(page)) - links;

  // A palette entry dropped onto the loop node: added beside it, and said so.
  const before = await ed.nodeBoxes(page);
  await ed.dropOnNode(page, "flow/branch", "loop");
  await page.waitForFunction((n) => document.querySelectorAll(".react-flow__node").length > n, { timeout: 5000 }, Object.keys(before).length)
    .catch(() => {});
  const after = await ed.nodeBoxes(page);
  const added = Object.keys(after).filter((id) => !(id in before));
  out.dropped = added;
  out.droppedOverLoop = added.length === 1 && inside(after[added[0]], after.loop);
  out.dropNotice = await ed.notice(page);
  await ed.shot(page, screenshot);

  // The palette's first entry for what a person types.
  out.firstFor = {};
  await ed.tab(page, "nodes");
  for (const words of ["log", "add", "loop"]) {
    await ed.clearAndType(page, 'input[aria-label="Search nodes"]', words);
    await page.waitForSelector(".palette .entry.active", { timeout: 5000 });
    out.firstFor[words] = await page.$eval(".palette .entry.active", (e) => e.dataset.type);
  }

  // A graph of 160 sums in a chain, 16 to a row: shown whole, it is drawn far out as one picture,
  // on which a click selects the node under the mouse.
  const ops = [];
  for (let i = 0; i < 160; i++) {
    ops.push({ NodeAdd: { id: `sum${i}`, type: "math/float/add", position: [(i % 16) * 280, Math.floor(i / 16) * 150],
      inputs: [{ id: "in-0", label: "A", valueType: "f64", value: 1 }, { id: "in-1", label: "B", valueType: "f64", value: 2 }],
      outputs: [{ id: "out-0", label: "Result", valueType: "f64" }] } });
    if (i > 0) ops.push({ ConnectionAdd: { source: `sum${i - 1}`, sourceHandle: "out-0", target: `sum${i}`, targetHandle: "in-0" } });
  }
  const file = join(ed.scratchDirectory("vantorel-in-the-way"), "chain.json");
  writeFileSync(file, JSON.stringify({ vantorelVersion: "0.6.0", operations: ops }));
  // The loop's changes are left unsaved: the tab answers the page's "discard?" with OK.
  await ed.importFile(page, file);
  await page.waitForFunction(() => document.querySelector(".far-layer[data-drawn-nodes]")?.dataset.drawnNodes === "160", { timeout: 10000 }).catch(() => {});
  out.far = await ed.farDrawn(page);
  out.farElements = await page.$$eval(".react-flow__node", (l) => l.length);
  // sum77: column 13, row 4; a point inside its box, below its header.
  await ed.clickAtGraphPoint(page, 13 * 280 + 100, 4 * 150 + 50);
  out.picked = await ed.panelNode(page).catch(() => "");
  // A Shift box from above the first row's left end round its first four nodes (the boxes are
  // 200 wide, 280 apart, and below 100 high).
  const from = await ed.graphPointOnScreen(page, -40, -40);
  const to = await ed.graphPointOnScreen(page, 3 * 280 + 240, 130);
  await ed.boxSelect(page, from.x, from.y, to.x, to.y);
  await page.waitForFunction(() => /^\d+ nodes selected/.test(document.querySelector(".node-panel")?.textContent || ""), { timeout: 5000 }).catch(() => {});
  out.boxedFar = await ed.panelSelectionCount(page);
  return out;
});
