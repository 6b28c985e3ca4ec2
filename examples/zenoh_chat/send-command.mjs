// Asks an agent of the fleet to start a session of one of its stored graphs (./data/GRAPH.json
// beside that agent), through the hub's remote-API endpoint, and prints the new session's id,
// alone on its line; an error answer goes to standard error.
// Run it with examples/zenoh_chat/send-command, which finds the Zenoh client and deno.
//   send-command AGENT_ID GRAPH [HUB_HOST:PORT]   (the hub's remote API: 127.0.0.1:7559)
import { Config, Sample, Session } from "@eclipse-zenoh/zenoh-ts";

const [agent, graph, hub = "127.0.0.1:7559"] = Deno.args;
if (!agent || !graph) {
  console.error("usage: send-command AGENT_ID GRAPH [HUB_HOST:PORT]");
  Deno.exit(2);
}
const within = (ms, what, promise) =>
  Promise.race([promise, new Promise((_, fail) => setTimeout(() => fail(new Error(`no ${what} within ${ms / 1000} s`)), ms))]);

// The agent's keys hold its id as 32 lower-case hexadecimal digits.
const id = agent.replaceAll("-", "").toLowerCase();
const key = `vantorel/0/agents/${id}/command_json`;
const payload = JSON.stringify({ command: { SessionCreate: { graph, start_paused: false } } });

let failed = true;
try {
  // The client tells where it connected and which Zenoh session it opened itself (an id that
  // is not the one asked for): kept quiet, a failure to connect is thrown and said below.
  const { log, warn } = console;
  console.log = console.warn = () => {};
  let session;
  try {
    session = await within(10000, `connection to the hub at ${hub}`, Session.open(new Config(`ws/${hub}`)));
  } finally {
    console.log = log;
    console.warn = warn;
  }
  const answers = [];
  const asked = (async () => {
    for await (const reply of await session.get(key, { payload, encoding: "application/json" })) {
      const r = reply.result();
      answers.push(r instanceof Sample ? r.payload().toString() : `error: ${r.payload().toString()}`);
    }
  })();
  await within(15000, `answer from agent ${agent}`, asked);
  if (answers.length === 0) {
    console.error(`no agent ${agent} answered on ${key}`);
  } else {
    failed = false;
    for (const answer of answers) {
      // {"response":{"Uuid":"..."}} for a new session, {"response":{"Error":"..."}} otherwise.
      let response;
      try {
        response = JSON.parse(answer).response;
      } catch {
        response = undefined;
      }
      if (response && typeof response.Uuid === "string") {
        console.log(response.Uuid);
      } else {
        console.error(`agent ${agent}: ${response && response.Error !== undefined ? response.Error : answer}`);
        failed = true;
      }
    }
  }
  await session.close();
} catch (e) {
  console.error(e.message ?? String(e));
}
Deno.exit(failed ? 1 : 0);
