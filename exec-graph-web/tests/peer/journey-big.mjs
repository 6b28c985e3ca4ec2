// A big graph as a person meets it (2,000 or 5,000 nodes, imported): it opens framed whole in
// the free part of the canvas, with an overview; the fit button frames it again after the view
// moved; at 100 % a drag that starts on a link (no node under the pointer) pans the view, and a
// node selected there stays selected after the view went far away, and Delete removes it.
//   node journey-big.mjs URL SCREENSHOT NODES
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import * as ed from "./editor.mjs";

const [url, screenshot, count] = process.argv.slice(2);
const size = Number(count);
const columns = 25;
const at = (i) => [100 + (i % columns) * 280, 100 + Math.floor(i / columns) * 150];
// A chain of float sums, each fed by the one before, laid out in rows of 25.
function graph() {
  const s = (id, label, valueType, value) => ({ id, label, valueType, ...(value === undefined ? {} : { value }) });
  const ops = [];
  for (let i = 0; i < size; i++)
    ops.push({ NodeAdd: { id: `sum${i}`, type: "math/float/add", position: at(i), inputs: [s("in-0", "A", "f64", i ? undefined : 1), s("in-1", "B", "f64", 2)],
      outputs: [s("out-0", "Result", "f64")] } });
  for (let i = 1; i < size; i++) ops.push({ ConnectionAdd: { source: `sum${i - 1}`, sourceHandle: "out-0", target: `sum${i}`, targetHandle: "in-0" } });
  return { vantorelVersion: "0.6.0", operations: ops };
}
const within = (a, b, slack = 2) => a.x >= b.x - slack && a.y >= b.y - slack && a.x + a.width <= b.x + b.width + slack && a.y + a.height <= b.y + b.height + slack;
const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
const zoom = (page) => page.$eval(".react-flow__viewport", (e) => Number(/scale\(([^)]+)\)/.exec(e.style.transform)[1]));
// Where the graph's nodes are on screen (each 220 x 86 at its position), and whether they are
// all in the pane, clear of the overview and the zoom buttons.
async function framing(page) {
  await page.waitForFunction((n) => document.querySelector(".far-layer[data-drawn-nodes]")?.dataset.drawnNodes === String(n),
    { timeout: 60000, polling: "raf" }, size);
  const pane = await ed.paneBox(page);
  const [tx, ty, z] = await page.$eval(".react-flow__viewport", (e) =>
    /translate\(([-\d.]+)px, ([-\d.]+)px\) scale\(([\d.e-]+)\)/.exec(e.style.transform).slice(1).map(Number));
  const last = at(size - 1);
  const [x0, y0, x1, y1] = [100, 100, 100 + (columns - 1) * 280 + 220, last[1] + 86];
  const picture = { x: pane.x + tx + x0 * z, y: pane.y + ty + y0 * z, width: (x1 - x0) * z, height: (y1 - y0) * z };
  const overview = await ed.boxOf(page, ".overview");
  const buttons = await ed.boxOf(page, ed.zoomButtons);
  return {
    zoom: await zoom(page),
    inPane: within(picture, pane),
    clear: !!overview && !overlap(picture, overview) && !overlap(picture, buttons),
    overview: !!overview && overview.width > 0,
  };
}

const dir = ed.scratchDirectory("vantorel-big");
await ed.journey(url, screenshot, async (page) => {
  const out = {};
  const file = join(dir, "big.json");
  writeFileSync(file, JSON.stringify(graph()));
  await ed.importFile(page, file);
  out.opened = await framing(page);
  const opened = await ed.viewportTransform(page);
  await ed.shot(page, screenshot);

  // Away from it, then the fit button.
  const pane = await ed.paneBox(page);
  await ed.dragView(page, pane.width * 0.4, pane.height * 0.3);
  const moved = await ed.viewportTransform(page);
  out.movedAway = moved !== opened;
  await page.click(".react-flow__controls-fitview");
  await ed.untilViewSettles(page, out.movedAway ? moved : null);
  out.fitted = await framing(page);

  // At 100 % over the middle of the graph: a drag from a point of a link where no node is.
  await page.mouse.move(pane.x + pane.width / 2, pane.y + pane.height / 2);
  await page.mouse.wheel({ deltaY: -500 * Math.log2(1 / out.fitted.zoom) });
  await page.waitForFunction(() => Math.abs(Number(/scale\(([^)]+)\)/.exec(document.querySelector(".react-flow__viewport").style.transform)[1]) - 1) < 0.01,
    { timeout: 30000 });
  await page.waitForSelector(".react-flow__edge", { timeout: 30000 });
  const point = await page.evaluate(() => {
    const pane = document.querySelector(".react-flow__pane").getBoundingClientRect();
    for (const path of document.querySelectorAll(".react-flow__edge .react-flow__edge-path")) {
      const length = path.getTotalLength();
      for (const f of [0.5, 0.3, 0.7]) {
        const p = path.getPointAtLength(length * f);
        const s = new DOMPoint(p.x, p.y).matrixTransform(path.getScreenCTM());
        if (s.x < pane.left + 40 || s.x > pane.right - 240 || s.y < pane.top + 40 || s.y > pane.bottom - 60) continue;
        const hit = document.elementFromPoint(s.x, s.y);
        if (hit && hit.closest(".react-flow__edge") && !hit.closest(".react-flow__node")) return { x: s.x, y: s.y };
      }
    }
    return null;
  });
  out.linkPoint = !!point;
  if (point) {
    const before = await ed.viewportTransform(page);
    await page.mouse.move(point.x, point.y);
    await page.mouse.down();
    await page.mouse.move(point.x + 120, point.y + 80, { steps: 8 });
    await page.mouse.up();
    out.pannedFromLink = (await ed.viewportTransform(page)) !== before;
  }

  // At 100 % a drag on the empty canvas longer than half the pane (the canvas draws a band of
  // nodes round the view, and takes the view anew when a drag leaves it) moves the view by the
  // whole drag, and the nodes drawn in view then stand where the view puts them.
  const translation = async () => (await ed.viewportTransform(page)).match(/-?[\d.]+/g).slice(0, 2).map(Number);
  const empty = await page.evaluate(() => {
    const pane = document.querySelector(".react-flow__pane").getBoundingClientRect();
    for (let y = pane.top + 60; y < pane.bottom - 200; y += 7)
      for (let x = pane.right - 280; x > pane.left + pane.width * 0.6; x -= 7)
        if (document.elementFromPoint(x, y)?.classList.contains("react-flow__pane")) return { x, y };
    return null;
  });
  out.emptyPoint = !!empty;
  if (empty) {
    const [x0, y0] = await translation();
    const [dx, dy] = [-Math.round(pane.width * 0.55), 150];
    await page.mouse.move(empty.x, empty.y);
    await page.mouse.down();
    await page.mouse.move(empty.x + dx, empty.y + dy, { steps: 30 });
    await page.mouse.up();
    const [x1, y1] = await translation();
    out.longDrag = [dx, dy];
    out.viewMovedBy = [Math.round(x1 - x0), Math.round(y1 - y0)];
    // where each node drawn in view is against where the view puts it (its flow position at the
    // view's scale and translation): the largest distance, in pixels
    out.afterLongDrag = await page.evaluate(() => {
      const pane = document.querySelector(".react-flow__pane");
      const p = pane.getBoundingClientRect();
      const [tx, ty, z] = document.querySelector(".react-flow__viewport").style.transform.match(/-?[\d.]+/g).map(Number);
      let inView = 0, off = 0;
      for (const n of document.querySelectorAll(".react-flow__node")) {
        const r = n.getBoundingClientRect();
        if (r.right < p.left || r.left > p.right || r.bottom < p.top || r.top > p.bottom) continue;
        inView++;
        const [x, y] = n.style.transform.match(/-?[\d.]+/g).map(Number);
        off = Math.max(off, Math.abs(r.left - (p.left + tx + x * z)), Math.abs(r.top - (p.top + ty + y * z)));
      }
      return { inView, off: Math.round(off), scrolled: pane.scrollLeft + pane.scrollTop, shields: document.querySelectorAll(".pan-shield").length };
    });
  }

  // At 100 % the canvas draws what is in view; a node selected there stays in the node panel
  // once the view is far from it (a press on the overview's top left corner), and Delete
  // removes it.
  const inPane = (id) => page.evaluate((id) => {
    const pane = document.querySelector(".react-flow__pane").getBoundingClientRect();
    const ids = id ? [id] : [...document.querySelectorAll(".react-flow__node")].map((n) => n.dataset.id);
    return ids.find((i) => {
      const n = document.querySelector(`.react-flow__node[data-id="${i}"]`);
      const r = n ? n.getBoundingClientRect() : null;
      return r && r.left > pane.left + 40 && r.right < pane.right - 240 && r.top > pane.top + 40 && r.bottom < pane.bottom - 60;
    }) || null;
  }, id);
  out.drawnNear = await page.$$eval(".react-flow__node", (l) => l.length);
  const picked = await inPane(null);
  out.picked = picked || "";
  if (picked) {
    await ed.selectNode(page, picked);
    const before = await ed.viewportTransform(page);
    const overview = await ed.boxOf(page, ".overview");
    await page.mouse.click(overview.x + 2, overview.y + 2);
    await ed.untilViewSettles(page, before);
    out.pickedInViewAway = !!(await inPane(picked));
    out.panelAway = await ed.panelNode(page).catch(() => "");
    await page.keyboard.press("Delete");
    await page.waitForFunction((n) => document.querySelector(".react-flow[data-nodes]").dataset.nodes === String(n), { timeout: 10000 }, size - 1)
      .catch(() => {});
    out.nodesAfterDelete = await page.$eval(".react-flow[data-nodes]", (e) => Number(e.dataset.nodes));
    out.deletedGone = !(await page.$(ed.nodeBox(picked)));
  }
  return out;
});
