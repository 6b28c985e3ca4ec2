// A graph renamed while its session runs: "Edit graph" in the session opens it under its new
// name (renamed in this tab, or in another tab of the browser); a person in another browser,
// whom nothing tells of the rename, is told why the graph cannot be opened and keeps the view.
//   node journey-rename.mjs URL SCREENSHOT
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
  await a.waitForFunction(() => !document.querySelector(".session"), { timeout: 10000 });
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
  out.first = first;
  out.otherErrors = [...b.errors, ...c.errors];
  await ed.shot(c, screenshot);
  return out;
});
