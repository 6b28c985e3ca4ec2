// A graph deleted in one tab while another has it open: the other says so (not "saved"), Run
// there says why it cannot run, naming the graph (not a file); Save stores it again and it runs.
// Then the run, stepped into the built-in for-loop macro: the step names the person's node, the
// canvas shows it, and once the run finishes the list and the badge say "finished".
// A run with rates on its links (the ticker, made to halt after 3 s) shows none once it finished.
//   node journey-deleted.mjs URL SCREENSHOT LOOP_JSON TICKER_JSON
import * as ed from "./editor.mjs";

const [url, screenshot, loopJson, tickerJson] = process.argv.slice(2);
await ed.journey(url, screenshot, async (a, browser) => {
  const out = {};
  const name = await ed.importFile(a, loopJson);
  out.name = name;
  const b = await ed.openEditor(browser, url);
  await ed.openGraph(b, name);
  await ed.use(a);
  await ed.deleteGraph(a, name);
  await ed.use(b);
  await ed.untilSaveStateText(b, "deleted elsewhere");
  out.shown = await ed.saveStateText(b);
  out.deletedNotice = await ed.notice(b);
  await ed.pressRun(b);
  out.runRefused = await ed.untilNotice(b, "Save stores it again");
  await ed.pressSave(b);
  out.asked = await ed.question(b);
  await ed.answer(b, "mine");
  await ed.untilSaveStateText(b, "saved");
  out.noticeAfterSave = await ed.notice(b);
  out.listedAgain = [await ed.graphNames(b), await ed.graphNames(a)];

  // Run paused and step until the step is inside the loop's macro.
  await ed.clickEmpty(b);
  const id = await ed.run(b, { paused: true });
  const steps = [];
  const stepPins = new Set();
  const stepCovered = new Set();
  let looked = 0, minimapSeen = 0;
  for (let i = 0; i < 40; i++) {
    await ed.step(b);
    const s = await ed.stepShown(b);
    if (s) steps.push(s);
    // no node under the minimap while stepping, once the view has gone where the step took it
    const map = await ed.boxOf(b, ed.minimap);
    looked++;
    if (map) minimapSeen++;
    for (const [node, box] of Object.entries(await ed.nodeBoxes(b)))
      if (map && box.x < map.x + map.width && map.x < box.x + box.width && box.y < map.y + map.height && map.y < box.y + box.height) stepCovered.add(node);
    // the pins of the step's node, as the step line names them
    for (const label of await b.$$eval(".session .step .pair b", (l) => l.map((e) => e.textContent))) stepPins.add(label);
    if (s && s.text.includes("›")) break;
  }
  out.steps = steps.map((s) => s.text);
  out.stepPins = [...stepPins];
  out.stepCovered = [...stepCovered];
  out.minimapSeen = looked > 0 && minimapSeen === looked;
  out.inside = steps.length ? steps[steps.length - 1] : null;
  out.inSight = !!(await ed.nodeOnScreen(b, "loop"));
  await b.click('.session-bar button[data-do="resume"]');
  await ed.waitForLog(b, "15");
  await ed.untilState(b, "finished");
  out.badge = await b.$eval(".session .badge", (e) => e.textContent);
  out.listed = await ed.listedState(b, id);
  await ed.tab(b, "graphs");
  await b.click(".session .tabs button:nth-child(2)");
  out.telemetry = await b.$eval(".session [data-telemetry]", (e) => e.textContent).catch(() => "");

  await ed.editGraph(b);
  await ed.importFile(b, tickerJson);
  await ed.setValue(b, "enough", "in-1", "3");
  const ticker = await ed.run(b);
  out.ratesRunning = await ed.untilRates(b);
  await ed.untilState(b, "finished");
  out.tickerBadge = await b.$eval(".session .badge", (e) => e.textContent);
  out.tickerListed = await ed.listedState(b, ticker);
  out.ratesFinished = await ed.rates(b);
  out.otherErrors = b.errors;
  await ed.shot(b, screenshot);
  return out;
});
