// 128-bit integers from the store to the run: a person opens a stored graph whose constants are
// the i128 minimum, the u128 maximum, 2^64+1 and a json value with a 23-digit integer (each shown
// digit for digit and none marked), changes 2^64+1 to 2^64+2, saves and runs it from the page.
//   node journey-wide-integers.mjs URL SCREENSHOT GRAPH
import * as ed from "./editor.mjs";

const [url, screenshot, graph] = process.argv.slice(2);
const nodes = ["low", "high", "past", "json"];
await ed.journey(url, screenshot, async (page) => {
  const out = {};
  await ed.openGraph(page, graph);
  out.shown = [];
  out.marked = [];
  for (const id of nodes) {
    out.shown.push(await ed.valueText(page, id, "in-1"));
    out.marked.push(await ed.valueError(page, id, "in-1"));
  }
  await ed.setValue(page, "past", "in-1", "18446744073709551618");
  out.typed = await ed.valueText(page, "past", "in-1");
  await ed.save(page);
  out.state = await ed.saveState(page);
  await ed.run(page);
  await ed.untilLogLines(page, nodes.length);
  out.log = await ed.logLines(page);
  await ed.shot(page, screenshot);
  return out;
});
