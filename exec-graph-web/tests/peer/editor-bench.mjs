// Measures the editor page in headless Chromium (1440 x 900) against a running
// `vantorel-agent --web` (start it with an empty graph store; a release build gives the agent's
// share its real size), and node-red's editor beside it on the same graph in the same run:
//   - graphs of 500, 2,000 and 5,000 nodes (about two links a node): opening each (ours: import,
//     then from the list; node-red: from loading its page) until every node and link is drawn;
//   - panning it with a 2 s circular drag (ours: the left button on the empty canvas; node-red's:
//     the middle button): frames per second, the 95th percentile and the longest frame, with the
//     whole graph in view (node-red at its smallest zoom) and at 100 %; and the ratios;
//   - the heatmap of a session whose timer fires at 1 kHz: heatmap items received per second,
//     and how long a received count takes to show on the canvas.
// node-red comes from npm, pinned by bench-peer/package-lock.json, installed there the first time
// this runs (it needs no network after that). Prints a table; no pass or fail.
//   node editor-bench.mjs URL [SIZES]      (SIZES: node counts, comma-separated; 500,2000,5000;
//                                          "" for the 1 kHz sessions alone)
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import * as ed from "./editor.mjs";

const [url, sizeList = "500,2000,5000"] = process.argv.slice(2);
const sizes = sizeList.split(",").filter(Boolean).map(Number);
const here = dirname(fileURLToPath(import.meta.url));
const dir = ed.scratchDirectory("vantorel-editor-bench");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rows = [];
const report = (what, value) => {
  rows.push([what, value]);
  console.log(`${what.padEnd(58)} ${value}`);
};

// The graphs both editors draw, of `size` nodes: an event starts a flow chain of logs; each log
// is fed by a sum, each sum by the two sums before it (the three sums from the fourth on, by the
// one before those too), and the chain ends in a halt (500 nodes: 249 logs and 997 links). Its
// links as [source, target] pairs, with the pins.
const columns = 25;
const at = (i) => [100 + (i % columns) * 280, 100 + Math.floor(i / columns) * 150];
const chainOf = (size) => (size - 2) / 2;
function bigLinks(size) {
  const k = chainOf(size);
  const links = [["start", "out-0", "log0", "in-0"]];
  for (let i = 0; i < k; i++) {
    links.push([`sum${i}`, "out-0", `log${i}`, "in-1"]);
    if (i > 0) links.push([`log${i - 1}`, "out-0", `log${i}`, "in-0"]);
    if (i > 0) links.push([`sum${i - 1}`, "out-0", `sum${i}`, "in-0"]);
    if (i > 1) links.push([`sum${i - 2}`, "out-0", `sum${i}`, "in-1"]);
    if (i >= 3 && i < 6) links.push([`sum${i - 3}`, "out-0", `sum${i}`, "in-2"]);
  }
  links.push([`log${k - 1}`, "out-0", "halt", "in-0"]);
  return links;
}
// A point between two columns and two rows of nodes, right of column `c` and below row `r`.
const gap = (c, r) => [100 + c * 280 + 250, 100 + r * 150 + 125];
const bigNodes = (size) => ["start", ...Array.from({ length: chainOf(size) }, (_, i) => [`sum${i}`, `log${i}`]).flat(), "halt"];

function bigGraph(size) {
  const k = chainOf(size);
  const ops = [];
  const socket = (id, label, valueType, value) => ({ id, label, valueType, ...(value === undefined ? {} : { value }) });
  ops.push({ NodeAdd: { id: "start", type: "event/on_start", position: at(0), inputs: [], outputs: [socket("out-0", "flow", "flow")] } });
  for (let i = 0; i < k; i++) {
    const inputs = [socket("in-0", "A", "f64", 1), socket("in-1", "B", "f64", 2)];
    if (i >= 3 && i < 6) inputs.push(socket("in-2", "C", "f64"));
    ops.push({ NodeAdd: { id: `sum${i}`, type: "math/float/add", position: at(2 * i + 1), inputs, outputs: [socket("out-0", "Result", "f64")] } });
    ops.push({ NodeAdd: { id: `log${i}`, type: "debug/log/2", position: at(2 * i + 2),
      inputs: [socket("in-0", "flow", "flow"), socket("in-1", "Log", "f64")], outputs: [socket("out-0", "flow", "flow")] } });
  }
  ops.push({ NodeAdd: { id: "halt", type: "flow/halt_success", position: at(size - 1), inputs: [socket("in-0", "in", "flow")], outputs: [] } });
  for (const [source, sourceHandle, target, targetHandle] of bigLinks(size))
    ops.push({ ConnectionAdd: { source, sourceHandle, target, targetHandle } });
  return { vantorelVersion: "0.6.0", operations: ops };
}

// The same graph as a node-red flow: one tab, a function node for each node (an inject for the
// event), each link a wire from the node's one output.
function peerFlow(size) {
  const wires = new Map(bigNodes(size).map((id) => [id, []]));
  for (const [source, , target] of bigLinks(size)) wires.get(source).push(target);
  const flow = [{ id: "tab", type: "tab", label: "bench" }];
  bigNodes(size).forEach((id, i) => {
    const [x, y] = at(i);
    const node = { id, z: "tab", name: id, x: x + 60, y: y + 15, wires: [wires.get(id)] };
    flow.push(id === "start" ? { ...node, type: "inject", repeat: "", once: false, topic: "", payload: "", payloadType: "date" }
      : { ...node, type: "function", func: "return msg;", outputs: 1 });
  });
  return flow;
}

// A timer at `hz` that sets a variable to the clock, or (with `log`) logs it: a session that
// steps that many times a second.
function tickerGraph(hz, log) {
  const s = (id, label, valueType, value) => ({ id, label, valueType, ...(value === undefined ? {} : { value }) });
  const keep = log
    ? { id: "keep", type: "debug/log/2", position: [300, 0], inputs: [s("in-0", "flow", "flow"), s("in-1", "Log", "f64")], outputs: [s("out-0", "flow", "flow")] }
    : { id: "keep", type: "variable/set/2", position: [300, 0],
      inputs: [s("in-0", "flow", "flow"), s("in-1", "Name", "var_name", "t"), s("in-2", "Value", "f64")], outputs: [s("out-0", "flow", "flow")] };
  return { vantorelVersion: "0.6.0", operations: [
    { NodeAdd: { id: "timer", type: "event/on_timer", position: [0, 0], inputs: [s("in-0", "Hz", "f64", hz)], outputs: [s("out-0", "flow", "flow")] } },
    { NodeAdd: { id: "clock", type: "robotics/sensors/clock", position: [0, 160], inputs: [], outputs: [s("out-0", "Time", "f64")] } },
    { NodeAdd: keep },
    { ConnectionAdd: { source: "timer", sourceHandle: "out-0", target: "keep", targetHandle: "in-0" } },
    { ConnectionAdd: { source: "clock", sourceHandle: "out-0", target: "keep", targetHandle: log ? "in-1" : "in-2" } },
  ] };
}

// Frames drawn while the mouse drags the canvas round a circle for 2 s, from (x, y), an empty
// spot: frames per second, the 95th percentile and the longest frame.
async function pan(page, x, y, button, where) {
  await page.evaluate(() => {
    window.__frames = [];
    const tick = (t) => {
      window.__frames.push(t);
      if (window.__frames.length < 100000 && !window.__stop) requestAnimationFrame(tick);
    };
    window.__stop = false;
    requestAnimationFrame(tick);
  });
  const before = await where();
  await page.mouse.move(x, y);
  await page.mouse.down({ button });
  const start = performance.now();
  for (let i = 1; performance.now() - start < 2000; i++) {
    await page.mouse.move(x + 300 * Math.sin(i / 15), y + 200 * (1 - Math.cos(i / 15)));
    await sleep(4);
  }
  await page.mouse.up({ button });
  const frames = await page.evaluate(() => {
    window.__stop = true;
    return window.__frames;
  });
  const moved = before !== (await where());
  const gaps = frames.slice(1).map((t, i) => t - frames[i]).sort((a, c) => a - c);
  const seconds = (frames[frames.length - 1] - frames[0]) / 1000;
  return { fps: (frames.length - 1) / seconds, p95: gaps[Math.floor(gaps.length * 0.95)], worst: gaps[gaps.length - 1], moved };
}
const panText = (p) => `${p.fps.toFixed(1)} (p95 frame ${p.p95.toFixed(1)} ms, longest ${p.worst.toFixed(1)} ms${p.moved ? "" : ", DID NOT MOVE"})`;

// Every node and link drawn: the canvas says how many it drew, in its own elements or on its
// far-zoom layer.
const drawnWhole = (size) => {
  const flow = document.querySelector(".react-flow[data-nodes]");
  if (!flow || flow.dataset.nodes !== String(size)) return false;
  const layer = document.querySelector(".far-layer[data-drawn-nodes]");
  if (layer && layer.dataset.drawnNodes === String(size) && layer.dataset.drawnLinks === flow.dataset.links) return true;
  const nodes = document.querySelectorAll(".react-flow__node");
  return nodes.length === size && document.querySelectorAll(".react-flow__edge").length === Number(flow.dataset.links) &&
    [...nodes].every((n) => n.style.visibility !== "hidden");
};

const ourTransform = (page) => () => page.$eval(".react-flow__viewport", (e) => e.style.transform);
const ourZoom = (page) => page.$eval(".react-flow__viewport", (e) => Number(/scale\(([^)]+)\)/.exec(e.style.transform)[1]));

// A tab of our editor, online, that records each heatmap item's arrival time and the timer's
// count in it (`window.__heat`).
async function ourPage(browser) {
  const page = await ed.newTab(browser, { width: 1440, height: 900 });
  await page.evaluateOnNewDocument(() => {
    window.__heat = [];
    const Native = window.WebSocket;
    window.WebSocket = class extends Native {
      constructor(...a) {
        super(...a);
        this.addEventListener("message", (m) => {
          const text = String(m.data);
          if (!text.includes('\\"heatmap\\"') && !text.includes('"type":"heatmap"')) return;
          const at = performance.now();
          for (const line of text.split("\n")) {
            const c = /\[\s*"timer"\s*,\s*"out-0"\s*,\s*(\d+)\s*\]/.exec(line);
            if (c) window.__heat.push([at, Number(c[1])]);
          }
        });
      }
    };
  });
  await page.goto(url, { waitUntil: "load" });
  await page.waitForSelector('[data-status="online"]', { timeout: 20000 });
  return page;
}

// Our editor: import the graph, open it from the list three times, pan it whole and at 100 %.
async function ours(browser, size) {
  const out = {};
  const label = `ours, ${size} nodes`;
  const page = await ourPage(browser);
  const big = join(dir, `big-${size}.json`);
  writeFileSync(big, JSON.stringify(bigGraph(size)));
  await ed.tab(page, "graphs");
  const [chooser] = await Promise.all([page.waitForFileChooser(), page.click("::-p-text(Import…)")]);
  let t0 = performance.now();
  await chooser.accept([big]);
  await page.waitForFunction(drawnWhole, { timeout: 120000, polling: "raf" }, size);
  report(`${label}: import and first drawing (ms)`, Math.round(performance.now() - t0));
  const bigName = await page.$eval(".toolbar .doc-name", (e) => e.textContent);
  const opens = [];
  for (let i = 0; i < 3; i++) {
    await page.click("::-p-text(New graph)");
    await page.waitForFunction(() => document.querySelectorAll(".react-flow__node").length === 0 && !document.querySelector(".far-layer[data-drawn-nodes]"), { timeout: 20000 });
    t0 = performance.now();
    await page.click(ed.graphItem(bigName));
    await page.waitForFunction(drawnWhole, { timeout: 120000, polling: "raf" }, size);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    opens.push(Math.round(performance.now() - t0));
  }
  out.open = Math.min(...opens);
  report(`${label}: open from the list, drawn (ms, 3 runs)`, opens.join(" / "));
  await sleep(500);
  // The drag starts in the pane's top left corner, left of and above the first node.
  const b = await (await page.$(".react-flow__pane")).boundingBox();
  const x = b.x + 6, y = b.y + 6;
  out.wholeZoom = await ourZoom(page);
  out.whole = await pan(page, x, y, "left", ourTransform(page));
  report(`${label}: pan, whole graph in view (zoom ${out.wholeZoom.toFixed(3)}): fps`, panText(out.whole));
  // To 100 %: first a drag that brings a gap between two columns and two rows of nodes
  // (`gap`) to that corner, then one turn of the wheel there (the canvas zooms by
  // 2^(-deltaY/500) about the mouse): the view is full of nodes and the drag starts between them.
  const [tx, ty] = await page.$eval(".react-flow__viewport", (e) => /translate\(([-\d.]+)px, ([-\d.]+)px\)/.exec(e.style.transform).slice(1).map(Number));
  const [gx, gy] = gap(5, 5);
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(b.x + 300, b.y + 300, { steps: 5 });
  await page.mouse.move(x - (gx * out.wholeZoom + tx - 6), y - (gy * out.wholeZoom + ty - 6), { steps: 5 });
  await page.mouse.up();
  await sleep(200);
  await page.mouse.move(x, y);
  await page.mouse.wheel({ deltaY: -500 * Math.log2(1 / out.wholeZoom) });
  await page.waitForFunction(() => Math.abs(Number(/scale\(([^)]+)\)/.exec(document.querySelector(".react-flow__viewport").style.transform)[1]) - 1) < 0.01, { timeout: 10000 });
  await sleep(500);
  out.inView = await page.$$eval(".react-flow__node", (l) => l.filter((n) => {
    const r = n.getBoundingClientRect();
    const pane = document.querySelector(".react-flow__pane").getBoundingClientRect();
    return r.right > pane.left && r.left < pane.right && r.bottom > pane.top && r.top < pane.bottom;
  }).length);
  out.nearZoom = await ourZoom(page);
  out.near = await pan(page, x, y, "left", ourTransform(page));
  report(`${label}: pan at zoom ${out.nearZoom.toFixed(2)}, ${out.inView} nodes in view: fps`, panText(out.near));
  return { page, out };
}

// node-red, installed in bench-peer/ from its lock file the first time the benchmark runs.
function installPeer() {
  const home = join(here, "bench-peer");
  if (!existsSync(join(home, "node_modules", "node-red", "package.json"))) {
    console.log("installing node-red into bench-peer/ (first run)...");
    execFileSync("npm", ["ci", "--no-audit", "--no-fund", "--loglevel=error"], { cwd: home, stdio: "inherit" });
  }
  return join(home, "node_modules", "node-red", "red.js");
}

const freePort = () => new Promise((resolve, reject) => {
  const s = createServer();
  s.on("error", reject);
  s.listen(0, "127.0.0.1", () => {
    const { port } = s.address();
    s.close(() => resolve(port));
  });
});

// node-red on loopback with the graph as its only flow; resolves with its address once it serves.
async function startPeer(size) {
  const red = installPeer();
  const home = join(dir, "node-red");
  mkdirSync(home, { recursive: true });
  writeFileSync(join(home, "flows.json"), JSON.stringify(peerFlow(size)));
  const port = await freePort();
  writeFileSync(join(home, "settings.js"), `module.exports = ${JSON.stringify({
    uiHost: "127.0.0.1", uiPort: port, flowFile: "flows.json", credentialSecret: false,
    telemetry: { enabled: false, updateNotification: false }, diagnostics: { enabled: false, ui: false },
    editorTheme: { tours: false, projects: { enabled: false } }, logging: { console: { level: "warn" } },
  })};\n`);
  const child = spawn(process.execPath, [red, "--userDir", home, "--settings", join(home, "settings.js")], { stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  child.stdout.on("data", (d) => (log += d));
  child.stderr.on("data", (d) => (log += d));
  const address = `http://127.0.0.1:${port}/`;
  const end = performance.now() + 60000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`node-red ended: ${log}`);
    if (performance.now() > end) throw new Error(`node-red did not start: ${log}`);
    const up = await fetch(address + "settings").then((r) => r.ok, () => false);
    if (up) return { child, address };
    await sleep(200);
  }
}

// node-red's editor on the same graph: from loading the page to every node and link drawn, then
// the same pan with the middle button, at 100 % and at its smallest zoom.
async function peer(browser, size) {
  const out = {};
  const label = `node-red, ${size} nodes`;
  const { child, address } = await startPeer(size);
  try {
    const page = await ed.newTab(browser, { width: 1440, height: 900 });
    const drawn = (n, links) => document.querySelectorAll("#red-ui-workspace-chart g.red-ui-flow-node").length >= n &&
      document.querySelectorAll("#red-ui-workspace-chart g.red-ui-flow-link").length >= links;
    const t0 = performance.now();
    await page.goto(address, { waitUntil: "load", timeout: 600000 });
    await page.waitForFunction(drawn, { timeout: 600000, polling: "raf" }, size, bigLinks(size).length);
    out.open = Math.round(performance.now() - t0);
    report(`${label}: page load to every node and link drawn (ms)`, out.open);
    await sleep(1000);
    // The drag starts between two rows of nodes, scrolled away from the workspace's edges so that
    // the whole circle moves the view.
    const chart = "#red-ui-workspace-chart";
    const scrolled = () => page.$eval(chart, (e) => `${e.scrollLeft},${e.scrollTop}`);
    const place = async (left, top) => {
      await page.$eval(chart, (e, l, t) => e.scrollTo(l, t), left, top);
      await sleep(300);
      const b = await (await page.$(chart)).boundingBox();
      return [b.x + 6, b.y + 6];
    };
    const scale = () => page.evaluate(() => window.RED.view.scale());
    out.nearZoom = await scale();
    out.near = await pan(page, ...(await place(1000, 600)), "middle", scrolled);
    report(`${label}: pan at zoom ${out.nearZoom.toFixed(2)}: fps`, panText(out.near));
    for (let last = 0; ; ) {
      const s = await scale();
      if (s === last) break;
      last = s;
      await page.evaluate(() => window.RED.actions.invoke("core:zoom-out"));
      await sleep(300);
    }
    out.farZoom = await scale();
    out.far = await pan(page, ...(await place(350, 450)), "middle", scrolled);
    report(`${label}: pan at its smallest zoom (${out.farZoom.toFixed(2)}): fps`, panText(out.far));
    await page.close();
  } finally {
    child.kill("SIGTERM");
  }
  return out;
}

const browser = await ed.launch();
try {
  let page = null;
  for (const size of sizes) {
    if (page) await page.close();
    const ran = await ours(browser, size);
    page = ran.page;
    const mine = ran.out;
    const theirs = await peer(browser, size);
    report(`${size} nodes: ratio, pan at 100 % (ours / node-red)`, (mine.near.fps / theirs.near.fps).toFixed(2));
    report(`${size} nodes: ratio, pan with the whole graph in view (ours / node-red at its smallest zoom)`, (mine.whole.fps / theirs.far.fps).toFixed(2));
    report(`${size} nodes: ratio, open (node-red / ours: times faster)`, (theirs.open / mine.open).toFixed(1));
  }

  // The 1 kHz sessions: one that keeps the clock in a variable, one that logs it at every tick.
  if (!page) page = await ourPage(browser);
  for (const log of [false, true]) {
    const what = log ? "1 kHz session logging each tick" : "1 kHz session";
    const file = join(dir, `ticker-${log}.json`);
    writeFileSync(file, JSON.stringify(tickerGraph(1000, log)));
    await ed.tab(page, "graphs");
    const [chooser2] = await Promise.all([page.waitForFileChooser(), page.click("::-p-text(Import…)")]);
    await chooser2.accept([file]);
    // The graph closed last (the other ticker) is on screen until the import opens, with a timer
    // and a Run button of its own: Run waits for the imported graph's name ("ticker-true",
    // "ticker-true-2"...) in the toolbar.
    await page.waitForFunction((base) => new RegExp(`^${base}(-\\d+)?$`).test(document.querySelector(".toolbar .doc-name")?.textContent || ""),
      { timeout: 20000 }, `ticker-${log}`);
    await page.waitForSelector(ed.nodeBox("timer"), { timeout: 20000 });
    await page.waitForSelector(".toolbar button.go", { timeout: 20000 });
    await ed.run(page);
    await page.waitForSelector(".heat-label", { timeout: 20000 });
    const base = await page.evaluate(() => {
      window.__heat.length = 0;
      return Number(document.querySelector(".session [data-heat]")?.dataset.heat || 0);
    });
    // Every frame for 5 s: how many heatmap items and log lines the page has drawn.
    const samples = await page.evaluate(() => new Promise((resolve) => {
      const out = [];
      const end = performance.now() + 5000;
      const tick = (t) => {
        const heat = Number(document.querySelector(".session [data-heat]")?.dataset.heat || 0);
        const lines = Number(document.querySelector(".session [data-lines]")?.dataset.lines || 0);
        const label = document.querySelector(".heat-label")?.textContent || "";
        out.push([t, heat, lines, label]);
        if (t < end) requestAnimationFrame(tick);
        else resolve(out);
      };
      requestAnimationFrame(tick);
    }));
    const heat = await page.evaluate(() => window.__heat.slice());
    const seconds = (samples[samples.length - 1][0] - samples[0][0]) / 1000;
    report(`${what}: rate the agent reports for the timer (per second)`, heat.map(([, c]) => c).join(" "));
    // For each heatmap item received, the time until a frame has drawn it.
    const lags = heat.map(([at], i) => {
      const shown = samples.find(([t, n]) => t >= at && n >= base + i + 1);
      return shown ? shown[0] - at : Infinity;
    }).sort((a, b) => a - b);
    report(`${what}: heatmap drawn after (ms, worst of ${lags.length})`, lags.length ? lags[lags.length - 1].toFixed(1) : "no item");
    report(`${what}: drawn rate label`, samples[samples.length - 1][3]);
    if (log) {
      const lines = samples[samples.length - 1][2] - samples[0][2];
      report(`${what}: log lines drawn per second`, (lines / seconds).toFixed(0));
    }
    const gaps = samples.slice(1).map(([t], i) => t - samples[i][0]).sort((a, b) => a - b);
    report(`${what}: frames per second while it streams`, `${((samples.length - 1) / seconds).toFixed(1)} (longest frame ${gaps[gaps.length - 1].toFixed(1)} ms)`);
    await page.click('.session-bar button[data-do="stop"]');
    await page.waitForFunction(() => !document.querySelector(".session"), { timeout: 20000 }); // its view goes with it
  }
} finally {
  await browser.close();
}
