// The published real-time client against the web service: connect with a token, call every
// remote procedure, follow "event_channel" and a session's channel. One JSON object per line.
import { Centrifuge } from "centrifuge";
import WebSocket from "ws";

const [url, token] = process.argv.slice(2);
const out = (o) => console.log(JSON.stringify(o));
const client = new Centrifuge(url, { token, websocket: WebSocket, minReconnectDelay: 60000 });
client.on("disconnected", (ctx) => out({ disconnected: ctx.code, reason: ctx.reason }));
client.connect();
await client.ready(5000);
out({ connected: true });

async function call(method, data) {
  try {
    const r = await client.rpc(method, data);
    out({ method, data: r.data === undefined ? "<empty>" : r.data });
    return r.data;
  } catch (e) {
    out({ method, error: e.code, message: e.message });
    return undefined;
  }
}

function follow(channel, items) {
  const sub = client.newSubscription(channel);
  sub.on("publication", (ctx) => items.push(ctx.data));
  sub.on("error", (ctx) => out({ channel, error: ctx.error.code, message: ctx.error.message }));
  sub.on("unsubscribed", (ctx) => out({ channel, unsubscribed: ctx.code }));
  sub.subscribe();
  return sub;
}

async function until(check, ms = 10000) {
  const end = performance.now() + ms;
  while (!check() && performance.now() < end) await new Promise((r) => setTimeout(r, 20));
  return check();
}

const ticker = {
  vantorelVersion: "0.6.0",
  operations: [
    { NodeAdd: { id: "timer", type: "event/on_timer", position: [0, 0],
      inputs: [{ id: "in-0", label: "Hz", valueType: "f64", value: 20.0 }],
      outputs: [{ id: "out-0", label: "out", valueType: "flow" }] } },
    { NodeAdd: { id: "clock", type: "robotics/sensors/clock", position: [0, 200], inputs: [],
      outputs: [{ id: "out-0", label: "Time", valueType: "f64" }] } },
    { NodeAdd: { id: "show", type: "debug/log", position: [200, 0],
      inputs: [{ id: "in-0", label: "in", valueType: "flow" }, { id: "in-1", label: "time", valueType: "f64" }],
      outputs: [{ id: "out-0", label: "out", valueType: "flow" }] } },
    { ConnectionAdd: { source: "timer", sourceHandle: "out-0", target: "show", targetHandle: "in-0" } },
    { ConnectionAdd: { source: "clock", sourceHandle: "out-0", target: "show", targetHandle: "in-1" } },
  ],
};

const events = [];
const eventSub = follow("event_channel", events);
await eventSub.ready(5000);

await call("graphs.list");
const created = await call("graph.create", ticker);
await call("graph.create", null);
const loaded = await call("graph.load", { name: created.saved_as });
await call("graph.save", { name: "mission", graph: loaded });
await call("graph.save", ["mission", loaded]);
await call("graph.load", { name: "nothing-here" });
await call("graph.load", { name: "../x" });
await call("graph.load", { name: "a/b" });
await call("graph.save", { name: "../../etc/x", graph: loaded });
const listed = await call("graphs.list");
const catalogue = await client.rpc("nodes.list", null);
out({ catalogue: Object.keys(catalogue.data), colors: Object.keys(catalogue.data.colors).length, nodes: catalogue.data.nodes.length > 50 });
await call("macro.list");
await call("macro.load", { name: "flow.assert" });
await call("graphs.lists");

const session = await call("session.create", { name: created.saved_as, start_paused: false });
await call("session.create", { name: "missing-graph", start_paused: false });
await call("session.create", { name: created.saved_as });
const items = [];
follow("session_" + session.id, items);
await until(() => items.some((i) => i.type === "log"));
out({ first: items[0].type, initialName: items[0].name, kinds: [...new Set(items.map((i) => i.type))].sort() });
out({ log: items.find((i) => i.type === "log") });
await call("session.debug.pause", { id: session.id });
await until(() => items.some((i) => i.type === "state" && i.state !== "running"));
// The first state after the pause is the pause itself, or the entry node of a run that started paused;
// events that wait on the paused session follow it.
out({ pausedState: items.find((i) => i.type === "state" && i.state !== "running") });
await call("session.debug.step", { id: session.id });
await call("session.debug.resume", [session.id]);
await call("session.action", { id: session.id, action: "nope" });
await call("session.destroy", { id: session.id });
await call("session.debug.step", { id: session.id });
await call("session.destroy", {});
await call("graph.destroy", { name: "mission" });
await call("graph.destroy", { name: "mission" });

const refused = [];
for (const channel of ["session_", "session_not-a-uuid", "ros2_types", "no_such_channel"]) {
  const sub = client.newSubscription(channel);
  sub.on("error", (ctx) => refused.push([channel, ctx.error.code, ctx.error.message]));
  sub.on("unsubscribed", (ctx) => refused.push([channel, "unsubscribed", ctx.code]));
  sub.subscribe();
}
await until(() => refused.length >= 4, 5000);
out({ refused: refused.sort() });

await until(() => events.some((e) => e.type === "session_destroyed"));
out({ events: events.map((e) => e.type + (e.name ? ":" + e.name : "")) });
client.disconnect();
