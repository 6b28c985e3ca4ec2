// The agent stopped with Ctrl+C (SIGINT) under an open page and started again on the same port,
// three times; once, while it is down, something else on the port takes the page's connection
// and never answers (the page must give that up and try again). Each time the page comes back
// online by itself with the unsaved edit kept, and saves at the end. Returns how long each
// reconnection took.
//   node journey-reconnect.mjs - SCREENSHOT AGENT DIR LOOP_JSON
import { createServer } from "node:net";
import { AgentProcess, portBelowEphemeralRange } from "./agent-process.mjs";
import * as ed from "./editor.mjs";

const [, screenshot, agentPath, dir, loopJson] = process.argv.slice(2);
const agent = new AgentProcess(agentPath, dir);

// A listener on `port` that takes connections and never answers; `release()` stops listening
// and keeps the connections it took (open, silent) until `end()`.
async function silentListener(port) {
  const taken = [];
  const server = createServer((socket) => taken.push(socket));
  await new Promise((resolve, reject) => server.once("error", reject).listen(port, "127.0.0.1", resolve));
  const took = () => taken.length > 0;
  return {
    took,
    release: () => server.close(), // at once; its callback would wait for the connections it took
    end: () => taken.forEach((s) => s.destroy()),
  };
}

await agent.start(await portBelowEphemeralRange());
const port = agent.port;
let silent = null;
try {
  await ed.journey(agent.url, screenshot, async (page) => {
    const out = { rounds: [] };
    await ed.importFile(page, loopJson);
    await ed.setValue(page, "loop", "in-2", "7");
    for (let round = 0; round < 3; round++) {
      await agent.stop("SIGINT");
      await ed.untilStatus(page, "offline", 20000).catch(() => ed.untilStatus(page, "connecting", 1000));
      if (round === 1) {
        // the page's next try lands on a port that takes it and says nothing
        silent = await silentListener(port);
        const end = performance.now() + 20000;
        while (!silent.took() && performance.now() < end) await new Promise((r) => setTimeout(r, 100));
        out.silentTook = silent.took();
        silent.release();
      }
      const back = performance.now();
      await agent.start(port);
      await ed.untilStatus(page, "online", 45000).then(() => true, () => false);
      out.rounds.push({ online: (await ed.status(page)) === "online", seconds: Math.round((performance.now() - back) / 100) / 10,
        kept: await ed.valueText(page, "loop", "in-2") });
      if (silent) silent.end();
      silent = null;
    }
    await ed.save(page);
    out.saved = await ed.saveState(page);
    await ed.shot(page, screenshot);
    return out;
  });
} finally {
  if (silent) silent.end();
  await agent.stop();
}
