// What the page says, tried as a person meets it: a float too big for any float is out of range
// (not "not a number"); an input of no type says how it gets one; an error notice about a value
// goes once the value is mended, and one about a graph when another graph opens; the side panel
// shows a 20-digit number whole; an imported file's graph is named after the file; a long graph
// name keeps the toolbar one row.
//   node journey-texts.mjs URL SCREENSHOT
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import * as ed from "./editor.mjs";

const [url, screenshot] = process.argv.slice(2);
const untilNoErrorNotice = (page) => page.waitForFunction(() => !document.querySelector(".notice.error"), { timeout: 5000 }).then(() => true, () => false);

await ed.journey(url, screenshot, async (page) => {
  await page.setViewport({ width: 1440, height: 900 });
  const out = {};
  await ed.newGraph(page);
  const toolbarHeight = async () => (await ed.boxOf(page, ".toolbar")).height;
  const oneRow = await toolbarHeight();

  // 1e309 in a float, then mended.
  const sum = await ed.addFromPalette(page, "+ (float)", "math/float/add");
  await ed.setValue(page, sum, "in-0", "1e309");
  out.tooBig = await ed.valueError(page, sum, "in-0");
  out.tooBigNotice = await ed.untilNotice(page, "out of range");
  await ed.setValue(page, sum, "in-0", "2");
  out.goneWhenMended = await untilNoErrorNotice(page);
  // Again, and another graph opened.
  await ed.setValue(page, sum, "in-0", "1e309");
  await ed.untilNotice(page, "out of range");
  await ed.setValue(page, sum, "in-0", "3");
  await ed.save(page);

  // The Set node's Value, of no type yet: the pin says how it gets one; once typed, it takes a value.
  const set = await ed.addFromPalette(page, "set", "variable/set/2");
  const value = `${ed.nodeBox(set)} .cell.in[data-pin="in-2"]`;
  out.untypedNote = await page.$eval(`${value} .pin-note`, (e) => e.textContent).catch(() => "");
  await ed.selectNode(page, set);
  await ed.chooseType(page, "in-2", "i64");
  await page.waitForSelector(`${value} input`, { timeout: 5000 });
  out.typedNote = await page.$eval(`${value} .pin-note`, (e) => e.textContent).catch(() => "");

  // A 20-digit integer in the side panel.
  const add = await ed.addFromPalette(page, "add", "math/integer/add");
  await ed.setValue(page, add, "in-0", "-9223372036854775808");
  await ed.selectNode(page, add);
  const box = '.node-panel .value-row[data-value-of="in-0"] input';
  out.panelValue = await page.$eval(box, (e) => e.value);
  out.panelValueWhole = await page.$eval(box, (e) => e.scrollWidth <= e.clientWidth);
  await ed.setValue(page, sum, "in-0", "1e309");
  await ed.untilNotice(page, "out of range");
  out.otherGraph = await ed.newGraph(page);
  out.goneInOtherGraph = await untilNoErrorNotice(page);

  // A file imported: named after it.
  const file = join(ed.scratchDirectory("vantorel-texts"), "Summing loop (2).json");
  writeFileSync(file, JSON.stringify({ vantorelVersion: "0.6.0", operations: [
    { NodeAdd: { id: "start", type: "event/on_start", position: [100, 100], inputs: [], outputs: [{ id: "out-0", label: "flow", valueType: "flow" }] } }] }));
  await ed.importFile(page, file);
  await page.waitForSelector(ed.nodeBox("start"), { timeout: 15000 });
  out.imported = await ed.docName(page);

  // A name of 118 characters.
  const long = `a${"-very-long-name".repeat(7)}-${"x".repeat(11)}`;
  await ed.rename(page, long);
  out.longName = long.length;
  out.toolbarRows = Math.round((await toolbarHeight()) / oneRow);
  out.fullNameShown = await page.$eval(".toolbar button.doc-name", (e) => e.title.startsWith(e.textContent));
  await ed.shot(page, screenshot);
  return out;
});
