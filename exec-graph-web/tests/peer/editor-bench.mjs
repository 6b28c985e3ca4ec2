// Measures the editor page in headless Chromium against a running `vantorel-agent --web`
// (start it with an empty graph store; a release build gives the agent's share its real size):
//   - opening a graph of 500 nodes (import, then opening it again from the list), until every
//     node and link is drawn;
//   - panning that graph with the mouse: frames per second and the longest frame, the whole
//     graph in view and at 100 %;
//   - the heatmap of a session whose timer fires at 1 kHz: heatmap items received per second,
//     and how long a received count takes to show on the canvas.
// Prints a table; no pass or fail.
//   node editor-bench.mjs URL
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import * as ed from "./editor.mjs";

const [url] = process.argv.slice(2);
const dir = mkdtempSync(join(tmpdir(), "vantorel-editor-bench-"));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rows = [];
const report = (what, value) => {
  rows.push([what, value]);
  console.log(`${what.padEnd(58)} ${value}`);
};

// 500 nodes: an event, a flow chain of 249 logs, each fed by a sum of the sum before it (749 links).
function bigGraph() {
  const ops = [];
  const socket = (id, label, valueType, value) => ({ id, label, valueType, ...(value === undefined ? {} : { value }) });
  const at = (i) => [(i % 25) * 280, Math.floor(i / 25) * 150];
  ops.push({ NodeAdd: { id: "start", type: "event/on_start", position: at(0), inputs: [], outputs: [socket("out-0", "flow", "flow")] } });
  for (let i = 0; i < 249; i++) {
    ops.push({ NodeAdd: { id: `sum${i}`, type: "math/float/add", position: at(2 * i + 1),
      inputs: [socket("in-0", "A", "f64", 1), socket("in-1", "B", "f64", 2)], outputs: [socket("out-0", "Result", "f64")] } });
    ops.push({ NodeAdd: { id: `log${i}`, type: "debug/log/2", position: at(2 * i + 2),
      inputs: [socket("in-0", "flow", "flow"), socket("in-1", "Log", "f64")], outputs: [socket("out-0", "flow", "flow")] } });
  }
  ops.push({ NodeAdd: { id: "halt", type: "flow/halt_success", position: at(499), inputs: [socket("in-0", "in", "flow")], outputs: [] } });
  const link = (source, sourceHandle, target, targetHandle) => ops.push({ ConnectionAdd: { source, sourceHandle, target, targetHandle } });
  link("start", "out-0", "log0", "in-0");
  for (let i = 0; i < 249; i++) {
    link(`sum${i}`, "out-0", `log${i}`, "in-1");
    if (i > 0) link(`log${i - 1}`, "out-0", `log${i}`, "in-0");
    if (i > 0) link(`sum${i - 1}`, "out-0", `sum${i}`, "in-0");
  }
  link("log248", "out-0", "halt", "in-0");
  return { vantorelVersion: "0.6.0", operations: ops };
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

// Frames drawn while the mouse drags the empty corner of the canvas across it.
async function pan(page) {
  const b = await (await page.$(".react-flow__pane")).boundingBox();
  await page.evaluate(() => {
    window.__frames = [];
    const tick = (t) => {
      window.__frames.push(t);
      if (window.__frames.length < 100000 && !window.__stop) requestAnimationFrame(tick);
    };
    window.__stop = false;
    requestAnimationFrame(tick);
  });
  const before = await page.$eval(".react-flow__viewport", (e) => e.style.transform);
  const x = b.x + 6, y = b.y + 6;
  await page.mouse.move(x, y);
  await page.mouse.down();
  const start = performance.now();
  for (let i = 1; performance.now() - start < 2000; i++) {
    await page.mouse.move(x + 300 * Math.sin(i / 15), y + 200 * (1 - Math.cos(i / 15)));
    await sleep(4);
  }
  await page.mouse.up();
  const frames = await page.evaluate(() => {
    window.__stop = true;
    return window.__frames;
  });
  const moved = before !== (await page.$eval(".react-flow__viewport", (e) => e.style.transform));
  const gaps = frames.slice(1).map((t, i) => t - frames[i]).sort((a, c) => a - c);
  const seconds = (frames[frames.length - 1] - frames[0]) / 1000;
  return { fps: (frames.length - 1) / seconds, p95: gaps[Math.floor(gaps.length * 0.95)], worst: gaps[gaps.length - 1], moved };
}

// Every node shown (measured, no longer hidden) and every link drawn.
const drawnWhole = () => {
  const flow = document.querySelector(".react-flow[data-nodes]");
  const nodes = document.querySelectorAll(".react-flow__node");
  return flow && flow.dataset.nodes === "500" && nodes.length === 500 &&
    document.querySelectorAll(".react-flow__edge").length === Number(flow.dataset.links) &&
    [...nodes].every((n) => n.style.visibility !== "hidden");
};

const browser = await ed.launch();
try {
  const page = await browser.newPage();
  // Arrival time of each heatmap item, and the timer's count in it.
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
  await page.setViewport({ width: 1600, height: 1000 });
  await page.goto(url, { waitUntil: "load" });
  await page.waitForSelector('[data-status="online"]', { timeout: 20000 });

  const big = join(dir, "big.json");
  writeFileSync(big, JSON.stringify(bigGraph()));
  await ed.tab(page, "graphs");
  const [chooser] = await Promise.all([page.waitForFileChooser(), page.click("::-p-text(Import…)")]);
  let t0 = performance.now();
  await chooser.accept([big]);
  await page.waitForFunction(drawnWhole, { timeout: 60000, polling: "raf" });
  report("500-node graph: import and first drawing (ms)", Math.round(performance.now() - t0));
  const bigName = await page.$eval(".toolbar .doc-name", (e) => e.textContent);
  const opens = [];
  for (let i = 0; i < 3; i++) {
    await page.click("::-p-text(New graph)");
    await page.waitForFunction(() => document.querySelectorAll(".react-flow__node").length === 0, { timeout: 20000 });
    t0 = performance.now();
    await page.click(ed.graphItem(bigName));
    await page.waitForFunction(drawnWhole, { timeout: 60000, polling: "raf" });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    opens.push(Math.round(performance.now() - t0));
  }
  report("500-node graph: open from the list, drawn (ms, 3 runs)", opens.join(" / "));
  await sleep(500);
  const whole = await pan(page);
  report("pan, whole graph in view: frames per second", `${whole.fps.toFixed(1)} (p95 frame ${whole.p95.toFixed(1)} ms, longest ${whole.worst.toFixed(1)} ms, moved ${whole.moved})`);
  for (let i = 0; i < 6; i++) await page.click(".react-flow__controls-zoomin");
  await sleep(500);
  const near = await pan(page);
  report("pan at close zoom: frames per second", `${near.fps.toFixed(1)} (p95 frame ${near.p95.toFixed(1)} ms, longest ${near.worst.toFixed(1)} ms, moved ${near.moved})`);

  // The 1 kHz sessions: one that keeps the clock in a variable, one that logs it at every tick.
  for (const log of [false, true]) {
    const what = log ? "1 kHz session logging each tick" : "1 kHz session";
    const file = join(dir, `ticker-${log}.json`);
    writeFileSync(file, JSON.stringify(tickerGraph(1000, log)));
    await ed.tab(page, "graphs");
    const [chooser2] = await Promise.all([page.waitForFileChooser(), page.click("::-p-text(Import…)")]);
    await chooser2.accept([file]);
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
