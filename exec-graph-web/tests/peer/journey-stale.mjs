// A page never runs a graph other than the one it shows without saying so. A person in another
// browser (whom no tab tells) changes Last Index from 5 to 3 and saves: the page, unchanged,
// shows 3 as saved at once and its Run logs 1, 2, 3 and 6. Then the stored file is changed where
// no page sees it (Last Index 2, by hand): Run asks first; taking the stored version shows it and
// runs it (1, 2 and 3).
//   node journey-stale.mjs URL SCREENSHOT GRAPH STORED_FILE
import { readFileSync, writeFileSync } from "node:fs";
import * as ed from "./editor.mjs";

const [url, screenshot, graph, file] = process.argv.slice(2);
const runLogs = async (page, count) => {
  const id = await ed.run(page);
  await ed.untilLogLines(page, count);
  await ed.untilState(page, "finished");
  const lines = await ed.logLines(page);
  await page.click('.session-bar button[data-do="close"]');
  await ed.sessionGone(page, id);
  await ed.openGraph(page, graph);
  return lines;
};
await ed.journey(url, screenshot, async (a, browser) => {
  const out = {};
  await ed.openGraph(a, graph);
  const b = await ed.newVisitor(browser);
  await b.goto(url, { waitUntil: "load" });
  await ed.signedIn(b);
  await ed.openGraph(b, graph);
  await ed.setValue(b, "loop", "in-2", "3");
  await ed.save(b);
  await b.close();

  await ed.use(a);
  await ed.untilValue(a, "loop", "in-2", "3");
  out.followed = [await ed.valueText(a, "loop", "in-2"), await ed.saveState(a), await ed.untilNotice(a, "saved elsewhere")];
  out.firstRun = await runLogs(a, 4);

  const doc = JSON.parse(readFileSync(file, "utf8"));
  for (const op of doc.operations)
    if (op.NodeAdd && op.NodeAdd.id === "loop") op.NodeAdd.inputs.find((s) => s.id === "in-2").value = 2;
  writeFileSync(file, JSON.stringify(doc, null, 2));
  await ed.pressRun(a);
  out.asked = await ed.question(a);
  await ed.answer(a, "theirs");
  await a.waitForSelector(".session .session-bar", { timeout: 15000 });
  await ed.untilLogLines(a, 3);
  await ed.untilState(a, "finished");
  out.secondRun = await ed.logLines(a);
  await ed.shot(a, screenshot);
  return out;
});
