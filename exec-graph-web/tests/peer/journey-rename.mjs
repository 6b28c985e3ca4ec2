// A graph renamed while its session runs: "Edit graph" in the session opens it under its new
// name (renamed in this tab, or in another tab of the browser); a person in another browser,
// whom nothing tells of the rename, is told why the graph cannot be opened and keeps the view,
// and once another graph took the first name, is asked before it opens.
//   node journey-rename.mjs URL SCREENSHOT
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import * as ed from "./editor.mjs";

const [url, screenshot] = process.argv.slice(2);
await ed.journey(url, screenshot, async (a, browser) => {
  await a.setViewport({ width: 1920, height: 1080 });
  const out = {};
  const first = await ed.newGraph(a);
  await ed.buildTicker(a);
  const id = await ed.run(a);
  await ed.untilLogLines(a, 2);
  out.running = await ed.listedState(a, id);

  // Renamed here while it runs.
  await ed.editGraph(a);
  await a.waitForFunction((n) => !document.querySelector(".session") && document.querySelector(".toolbar .doc-name")?.textContent === n,
    { timeout: 15000 }, first);
  await ed.rename(a, "ticker");
  await ed.openSession(a, id);
  await ed.editGraph(a);
  await a.waitForFunction(() => document.querySelector(".toolbar .doc-name")?.textContent === "ticker", { timeout: 10000 });
  out.openedHere = [await ed.docName(a), await ed.saveState(a)];
  out.noticeHere = await ed.notice(a);

  // Renamed again in another tab of the browser.
  const b = await ed.openEditor(browser, url);
  await ed.openSession(b, id);
  await ed.use(a);
  await ed.rename(a, "ticker-2");
  await ed.use(b);
  await ed.editGraph(b);
  await b.waitForFunction(() => document.querySelector(".toolbar .doc-name")?.textContent === "ticker-2", { timeout: 10000 });
  out.openedThere = await ed.docName(b);

  // Another browser: the session still names the graph's first name.
  const c = await ed.newVisitor(browser);
  await c.goto(url, { waitUntil: "load" });
  await ed.signedIn(c);
  await ed.openSession(c, id);
  out.sessionName = await c.$eval(".session .session-name", (e) => e.textContent);
  await ed.editGraph(c);
  out.noticeElsewhere = await ed.untilNotice(c, "no longer stored");
  out.viewKept = await ed.sessionViewShown(c);

  // A graph imported there from a file of the first name takes that name, free since the rename:
  // the session's "Edit graph" does not open it unasked, and answered "stay", the session stays.
  const file = join(ed.scratchDirectory("vantorel-rename"), `${first}.json`);
  writeFileSync(file, JSON.stringify({ vantorelVersion: "0.6.0", operations: [
    { NodeAdd: { id: "start", type: "event/on_start", position: [100, 100], inputs: [], outputs: [{ id: "out-0", label: "flow", valueType: "flow" }] } }] }));
  await ed.importFile(c, file);
  await c.waitForSelector(ed.nodeBox("start"), { timeout: 15000 });
  out.imported = await ed.docName(c);
  await ed.openSession(c, id);
  await ed.editGraph(c);
  out.asked = (await ed.question(c)).text;
  await ed.answer(c, "cancel");
  out.stayed = [String(await ed.sessionViewShown(c)), await c.$eval(".session .session-name", (e) => e.textContent)];
  out.first = first;
  out.otherErrors = [...b.errors, ...c.errors];
  await ed.shot(c, screenshot);
  return out;
});
