// The agent goes away under an open page with unsaved edits and comes back on the same port:
// the page says it is offline (Save and Run say so and keep the edits), reconnects by itself,
// and saves then. Edits not saved before a reload come back after it; a reload while the agent
// is down shows the page, which says so and comes back with the agent. This script starts the
// agent itself (and restarts it), in DIR, and ends it by its process id.
//   node journey-restart.mjs - SCREENSHOT AGENT DIR LOOP_JSON
import { spawn } from "node:child_process";
import { openSync, readFileSync } from "node:fs";
import { join } from "node:path";
import * as ed from "./editor.mjs";

const [, screenshot, agentPath, dir, loopJson] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let agent = null;

async function startAgent(port) {
  const log = join(dir, `agent-${port || "first"}.out`);
  const child = spawn(agentPath, ["--web", "--web-port", String(port || 0)], {
    cwd: dir, env: { ...process.env, NO_COLOR: "1" }, stdio: ["ignore", openSync(log, "w"), openSync(log, "a")],
  });
  const end = performance.now() + 60000;
  for (;;) {
    const m = /\|\s+(http:\/\/127\.0\.0\.1:(\d+))\s+\|/.exec(readFileSync(log, "utf8"));
    if (m) return { child, url: m[1] + "/", port: Number(m[2]) };
    if (child.exitCode !== null || performance.now() > end) throw new Error(`the agent did not start: ${readFileSync(log, "utf8").slice(-2000)}`);
    await sleep(100);
  }
}

async function stopAgent() {
  const child = agent.child;
  agent = null;
  if (child.exitCode !== null) return;
  const gone = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM"); // this script's own child, by its process id
  await Promise.race([gone, sleep(10000)]);
}

const first = await startAgent(0);
agent = first;
try {
  await ed.journey(first.url, screenshot, async (page) => {
    const out = {};
    out.name = await ed.importFile(page, loopJson);
    await ed.setValue(page, "loop", "in-2", "6");
    out.before = await ed.saveState(page);

    await stopAgent();
    await ed.untilStatus(page, "offline", 20000).catch(() => ed.untilStatus(page, "connecting", 1000));
    out.offlineButtons = await ed.saveRunTexts(page);
    await ed.pressSave(page);
    out.saveOffline = await ed.untilNotice(page, "offline");
    await ed.pressRun(page);
    out.runOffline = await ed.untilNotice(page, "offline");
    out.keptOffline = [await ed.valueText(page, "loop", "in-2"), await ed.saveState(page)];
    // Still offline after the 8 s a notice lasts: the toolbar says so.
    await sleep(9000);
    out.stillOffline = (await ed.status(page)) !== "online";

    agent = await startAgent(first.port);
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
    await stopAgent();
    await page.reload({ waitUntil: "load" });
    const down = await page.waitForFunction(() => {
      const t = document.querySelector(".signin p")?.textContent || "";
      return t.includes("cannot be reached") && t;
    }, { timeout: 20000 });
    out.reloadedWhileDown = await down.jsonValue();
    agent = await startAgent(first.port);
    await ed.signedIn(page, 40000);
    await page.waitForSelector(ed.nodeBox("loop"), { timeout: 20000 });
    out.backAfterDown = [await ed.valueText(page, "loop", "in-1"), await ed.saveState(page)];
    await ed.shot(page, screenshot);
    return out;
  });
} finally {
  if (agent) await stopAgent();
}
