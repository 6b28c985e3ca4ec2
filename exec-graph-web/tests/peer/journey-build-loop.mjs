// A person builds the summing loop of examples/loop from an empty graph with the mouse and the
// keyboard, with the node types the palette offers first (none of them deprecated): nodes from
// the palette's search, links drawn from pin to pin, inputs typed in, the types of the open pins
// chosen; saves it, renames it, runs it and sees 15 in the log; no node on the canvas is marked
// deprecated.
//   node journey-build-loop.mjs URL SCREENSHOT
import * as ed from "./editor.mjs";

const [url, screenshot] = process.argv.slice(2);
await ed.journey(url, screenshot, async (page) => {
  await page.setViewport({ width: 1920, height: 1080 });
  const out = {};
  out.created = await ed.newGraph(page);
  const place = (...args) => ed.place(page, ...args);
  const start = await place("on start", "event/on_start", 330, 120);
  const reset = await place("variable set", "variable/set/2", 570, 120);
  const loop = await place("for loop", "flow/for_loop", 810, 120);
  const add = await place("variable set", "variable/set/2", 1290, 120);
  const get = await place("variable get", "variable/get/2", 810, 380);
  const sum = await place("+ (int)", "math/integer/add", 1050, 380);
  const show = await place("debug log", "debug/log/2", 1290, 380);
  const get2 = await place("variable get", "variable/get/2", 810, 640);
  const result = await place("debug log", "debug/log/2", 1050, 640);
  const halt = await place("halt success", "flow/halt_success", 1290, 640);
  out.nodes = [start, reset, loop, add, show, get, sum, get2, result, halt];

  // Inputs: the variable's name everywhere, the loop's bounds, the first value (its type first).
  for (const [id, pin] of [[reset, "in-1"], [add, "in-1"], [get, "in-0"], [get2, "in-0"]]) await ed.setValue(page, id, pin, "total");
  await ed.selectNode(page, reset);
  await ed.chooseType(page, "in-2", "i64");
  await ed.setValue(page, reset, "in-2", "0");
  await ed.setValue(page, loop, "in-1", "1");
  await ed.setValue(page, loop, "in-2", "5");
  // The variable read at the end holds an integer.
  await ed.selectNode(page, get2);
  await ed.chooseType(page, "out-0", "i64", false);

  await ed.linkAndWait(page, start, "out-0", reset, "in-0");
  await ed.linkAndWait(page, reset, "out-0", loop, "in-0");
  await ed.linkAndWait(page, loop, "out-0", add, "in-0");
  await ed.linkAndWait(page, get, "out-0", sum, "in-0");
  await ed.linkAndWait(page, loop, "out-1", sum, "in-1");
  await ed.linkAndWait(page, sum, "out-0", add, "in-2");
  await ed.linkAndWait(page, add, "out-0", show, "in-0");
  await ed.linkAndWait(page, loop, "out-1", show, "in-1");
  await ed.linkAndWait(page, loop, "out-2", result, "in-0");
  await ed.linkAndWait(page, get2, "out-0", result, "in-1");
  await ed.linkAndWait(page, result, "out-0", halt, "in-0");
  out.links = await ed.linkCount(page);
  out.unsaved = await ed.saveState(page);
  await ed.save(page);
  out.saved = await ed.saveState(page);
  await ed.rename(page, "summing-loop");
  out.name = await page.$eval(".toolbar .doc-name", (e) => e.textContent);
  await ed.run(page);
  await ed.waitForLog(page, "15");
  out.log = await ed.logLines(page);
  out.deprecated = await ed.deprecatedNodes(page);
  return out;
});
