// Integers stay exact: a person opens a stored graph whose constant is beyond 2^53 (the page
// shows it digit for digit), types 2^53+1 into an i64 input and a number beyond i64 into another
// (marked invalid with i64's range, not taken), saves; the test runs the saved file with the agent.
//   node journey-integers.mjs URL SCREENSHOT GRAPH
import * as ed from "./editor.mjs";

const [url, screenshot, graph] = process.argv.slice(2);
await ed.journey(url, screenshot, async (page) => {
  const out = {};
  await ed.openGraph(page, graph);
  out.storedShown = await ed.valueText(page, "reset", "in-2");
  await ed.setValue(page, "loop", "in-2", "99999999999999999999");
  out.outOfRange = await ed.valueError(page, "loop", "in-2");
  out.outOfRangeNotice = await ed.untilNotice(page, "not taken");
  await ed.setValue(page, "loop", "in-1", "1.5");
  out.fraction = await ed.valueError(page, "loop", "in-1");
  await ed.setValue(page, "loop", "in-1", "1");
  await ed.setValue(page, "reset", "in-2", "9007199254740993");
  out.typed = await ed.valueText(page, "reset", "in-2");
  await ed.save(page);
  out.state = await ed.saveState(page);
  // What the page shows once the saved document is read back.
  await page.reload({ waitUntil: "load" });
  await ed.signedIn(page);
  await page.waitForSelector(ed.nodeBox("reset"), { timeout: 10000 });
  out.reloaded = [await ed.valueText(page, "reset", "in-2"), await ed.valueText(page, "loop", "in-2")];
  await ed.shot(page, screenshot);
  return out;
});
