// Sessions whose graphs never stop (a flow loop without a wait) started from one connection of
// the published real-time client, which then goes on calling: how long each call takes to be
// answered (ms, on the monotonic clock), then the sessions are stopped. One JSON object per line.
//
//   node endless.mjs <url> <token> <sessions> [<calls> [<ms between calls>]]
//
// After each session.create a graphs.list; once all run, <calls> more (5 by default).
import { Centrifuge } from "centrifuge";
import WebSocket from "ws";

const [url, token, count, calls = "5", gap = "0"] = process.argv.slice(2);
const out = (o) => console.log(JSON.stringify(o));
const client = new Centrifuge(url, { token, websocket: WebSocket, minReconnectDelay: 60000, timeout: 20000 });
client.connect();
await client.ready(5000);

async function timed(method, data) {
  const began = performance.now();
  try {
    const r = await client.rpc(method, data);
    return { method, ms: performance.now() - began, data: r.data };
  } catch (e) {
    return { method, ms: performance.now() - began, error: e.code, message: e.message };
  }
}

const i64 = (pin, label, value) => ({ id: `in-${pin}`, label, valueType: "i64", value });
const endless = {
  vantorelVersion: "0.6.0",
  operations: [
    { NodeAdd: { id: "s", type: "event/on_start", position: [0, 0], inputs: [],
      outputs: [{ id: "out-0", label: "out", valueType: "flow" }] } },
    { NodeAdd: { id: "loop", type: "flow/for_loop", position: [200, 0],
      inputs: [{ id: "in-0", label: "flow", valueType: "flow" }, i64(1, "First Index", 1),
               i64(2, "Last Index", 1e15)],
      outputs: [{ id: "out-0", label: "Loop Body", valueType: "flow" }, { id: "out-1", label: "Index", valueType: "i64" },
                { id: "out-2", label: "Completed", valueType: "flow" }] } },
    { NodeAdd: { id: "set", type: "variable/set/2", position: [400, 0],
      inputs: [{ id: "in-0", label: "flow", valueType: "flow" },
               { id: "in-1", label: "Name", valueType: "var_name", value: "x" },
               { id: "in-2", label: "Value", valueType: "i64" }],
      outputs: [{ id: "out-0", label: "flow", valueType: "flow" }] } },
    { ConnectionAdd: { source: "s", sourceHandle: "out-0", target: "loop", targetHandle: "in-0" } },
    { ConnectionAdd: { source: "loop", sourceHandle: "out-0", target: "set", targetHandle: "in-0" } },
    { ConnectionAdd: { source: "loop", sourceHandle: "out-1", target: "set", targetHandle: "in-2" } },
  ],
};

const created = await timed("graph.create", endless);
const name = created.data?.saved_as;
out({ method: "graph.create", name });
const ids = [];
for (let i = 0; i < Number(count); i++) {
  const r = await timed("session.create", { name, start_paused: false });
  out({ method: r.method, ms: r.ms, ok: r.data?.id !== undefined, error: r.message });
  if (r.data?.id) ids.push(r.data.id);
  const listed = await timed("graphs.list", null);
  out({ method: listed.method, ms: listed.ms, ok: listed.data !== undefined, error: listed.message });
}
for (let i = 0; i < Number(calls); i++) {
  if (Number(gap) > 0) await new Promise((resolve) => setTimeout(resolve, Number(gap)));
  const r = await timed("graphs.list", null);
  out({ method: r.method, ms: r.ms, ok: r.data !== undefined, error: r.message });
}
for (const id of ids) {
  const r = await timed("session.destroy", { id });
  out({ method: r.method, ms: r.ms, ok: r.error === undefined, error: r.message });
}
client.disconnect();
process.exit(0);
