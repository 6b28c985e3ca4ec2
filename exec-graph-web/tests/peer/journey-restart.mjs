// The agent goes away under an open page with unsaved edits and comes back on the same port:
// the page says it is offline (Save and Run say so and keep the edits), reconnects by itself,
// and saves then. Edits not saved before a reload come back after it; a reload while the agent
// is down shows the page, which says so and comes back with the agent. This script starts the
// agent itself (and restarts it), in DIR, and ends it by its process id.
//   node journey-restart.mjs - SCREENSHOT AGENT DIR LOOP_JSON
import { AgentProcess, portBelowEphemeralRange } from "./agent-process.mjs";
import * as ed from "./editor.mjs";

const [, screenshot, agentPath, dir, loopJson] = process.argv.slice(2);
const agent = new AgentProcess(agentPath, dir);

const first = await agent.start(await portBelowEphemeralRange());
try {
  await ed.journey(first.url, screenshot, async (page) => {
    const out = {};
    out.name = await ed.importFile(page, loopJson);
    await ed.setValue(page, "loop", "in-2", "6");
    out.before = await ed.saveState(page);

    await agent.stop();
    await ed.untilStatus(page, "offline", 20000).catch(() => ed.untilStatus(page, "connecting", 1000));
    out.offlineButtons = await ed.saveRunTexts(page);
    await ed.pressSave(page);
    out.saveOffline = await ed.untilNotice(page, "offline");
    await ed.pressRun(page);
    out.runOffline = await ed.untilNotice(page, "offline");
    out.keptOffline = [await ed.valueText(page, "loop", "in-2"), await ed.saveState(page)];
    // Still offline once the notice has gone (it lasts 8 s): the toolbar says so.
    await page.waitForFunction(() => !(document.querySelector(".notice span")?.textContent || "").includes("offline"), { timeout: 30000, polling: 200 });
    out.stillOffline = (await ed.status(page)) !== "online";

    await agent.start(first.port);
    await ed.untilStatus(page, "online", 40000);
    out.reconnected = await ed.status(page);
    out.keptAfter = [await ed.valueText(page, "loop", "in-2"), await ed.saveState(page)];
    out.listed = await ed.graphNames(page);
    await ed.save(page);
    out.saved = await ed.saveState(page);

    // An edit not saved, then a reload: the edit is shown again, unsaved, and saved then.
    await ed.setValue(page, "loop", "in-1", "3");
    await page.reload({ waitUntil: "load" });
    await ed.signedIn(page);
    await page.waitForSelector(ed.nodeBox("loop"), { timeout: 10000 });
    await ed.untilValue(page, "loop", "in-1", "3");
    out.afterReload = [await ed.valueText(page, "loop", "in-1"), await ed.valueText(page, "loop", "in-2"), await ed.saveState(page)];
    await ed.save(page);

    // A reload while the agent is down opens the page from this browser's copy of its files: it
    // says so, and comes back by itself with the agent, the graph open again.
    await page.evaluate(() => navigator.serviceWorker.ready.then(() => true));
    await agent.stop();
    await page.reload({ waitUntil: "load" });
    const down = await page.waitForFunction(() => {
      const t = document.querySelector(".signin p")?.textContent || "";
      return t.includes("cannot be reached") && t;
    }, { timeout: 20000 });
    out.reloadedWhileDown = await down.jsonValue();
    await agent.start(first.port);
    await ed.signedIn(page, 40000);
    await page.waitForSelector(ed.nodeBox("loop"), { timeout: 20000 });
    out.backAfterDown = [await ed.valueText(page, "loop", "in-1"), await ed.saveState(page)];
    await ed.shot(page, screenshot);
    return out;
  });
} finally {
  await agent.stop();
}
