// An outside client of a fleet through the hub's remote-API endpoint: it reads an agent's heartbeats, queries
// its graph in both encodings, sends it a command in both encodings and reads the aggregated states.
// exec-graph-bin/tests/zenoh_hub_e2e_test.cpp runs it and checks what it prints.
//   deno run -A --no-prompt fleet.mjs PORT AGENT_ID AGENT_UUID COMMAND_HEX
import { Config, Sample, Session } from "@eclipse-zenoh/zenoh-ts";

const [port, agentId, agentUuid, commandHex] = globalThis.Deno ? Deno.args : process.argv.slice(2);
const say = (line) => console.log(`CHECK ${line}`);
const within = (ms, what, promise) =>
  Promise.race([promise, new Promise((_, fail) => setTimeout(() => fail(new Error(`timed out: ${what}`)), ms))]);
const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
const fromHex = (text) => new Uint8Array((text.match(/../g) ?? []).map((h) => parseInt(h, 16)));
const agentKey = (leaf) => `vantorel/0/agents/${agentId}/${leaf}`;

// The client gives up on an answer of the endpoint after half a second unless told otherwise: a
// loaded machine can take longer, and a late answer fails the request with nothing else wrong.
const session = await Session.open(new Config(`ws/127.0.0.1:${port}`, 10000));
say("OPEN");

let beat;
const beating = new Promise((ok) => (beat = ok));
const beats = await session.declareSubscriber("vantorel/0/agents/*/heartbeat", {
  handler: (s) => beat(`${s.keyexpr()} ${s.payload().toBytes().length} ${s.encoding().toString()}`),
});
say(`HEARTBEAT ${await within(10000, "a heartbeat", beating)}`);

// the one reply of a query, as text or as hex
const ask = async (leaf, options, asHex) => {
  const lines = [];
  for await (const reply of await session.get(agentKey(leaf), options)) {
    const r = reply.result();
    if (r instanceof Sample) lines.push(asHex ? hex(r.payload().toBytes()) : r.payload().toString());
    else lines.push(`ERR ${r.payload().toString()}`);
  }
  return lines.join(" | ");
};
say(`GRAPH_JSON ${await ask("graph_json", {})}`);
say(`GRAPH_PB ${await ask("graph", {}, true)}`);
const step = `{"command":{"SessionDebugStep":{"uuid":"00000000-0000-4000-8000-000000000001"}}}`;
say(`COMMAND_JSON ${await ask("command_json", { payload: step, encoding: "application/json" })}`);
say(`COMMAND_PB [${await ask("command", { payload: fromHex(commandHex), encoding: "application/protobuf" }, true)}]`);

let aggregated;
const seen = new Promise((ok) => (aggregated = ok));
const states = await session.declareSubscriber("vantorel/0/map/agent_states_json", {
  handler: (s) => {
    const text = s.payload().toString();
    if (text.includes(agentUuid)) aggregated(text);
  },
});
say(`STATES ${await within(10000, "the aggregated states", seen)}`);

await states.undeclare();
await beats.undeclare();
await session.close();
say("CLOSED");
if (globalThis.Deno) Deno.exit(0);
process.exit(0);
