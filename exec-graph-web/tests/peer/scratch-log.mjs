import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import * as ed from "./editor.mjs";
const [url] = process.argv.slice(2);
const dir = mkdtempSync(join(tmpdir(), "b-"));
const s = (id, label, valueType, value) => ({ id, label, valueType, ...(value === undefined ? {} : { value }) });
const doc = { vantorelVersion: "0.6.0", operations: [
    { NodeAdd: { id: "timer", type: "event/on_timer", position: [0, 0], inputs: [s("in-0", "Hz", "f64", 1000)], outputs: [s("out-0", "flow", "flow")] } },
    { NodeAdd: { id: "clock", type: "robotics/sensors/clock", position: [0, 160], inputs: [], outputs: [s("out-0", "Time", "f64")] } },
    { NodeAdd: { id: "keep", type: "debug/log/2", position: [300, 0], inputs: [s("in-0", "flow", "flow"), s("in-1", "Log", "f64")], outputs: [s("out-0", "flow", "flow")] } },
    { ConnectionAdd: { source: "timer", sourceHandle: "out-0", target: "keep", targetHandle: "in-0" } },
    { ConnectionAdd: { source: "clock", sourceHandle: "out-0", target: "keep", targetHandle: "in-1" } } ] };
writeFileSync(join(dir, "t.json"), JSON.stringify(doc));
await ed.journey(url, null, async (page) => {
  await ed.importFile(page, join(dir, "t.json"));
  await page.waitForSelector(".toolbar button.go");
  await ed.run(page);
  await new Promise(r => setTimeout(r, 2000));
  const cdp = await page.createCDPSession(); await cdp.send("Profiler.enable"); await cdp.send("Profiler.setSamplingInterval", { interval: 500 }); await cdp.send("Profiler.start");
  await new Promise(r => setTimeout(r, 3000));
  const { profile } = await cdp.send("Profiler.stop"); writeFileSync("/tmp/edscratch/log.cpuprofile", JSON.stringify(profile));
  return {};
});
