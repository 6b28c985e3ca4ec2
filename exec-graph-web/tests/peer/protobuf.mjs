// The real-time endpoint in the protocol's binary form: the published client's Protobuf build
// (which asks for it by subprotocol), then a raw peer that asks by query parameter and sends
// what that client never does. One JSON object per line.
import { Centrifuge } from "centrifuge/build/protobuf";
import WebSocket from "ws";

const [url, token] = process.argv.slice(2);
const out = (o) => console.log(JSON.stringify(o));
const encode = (value) => new TextEncoder().encode(JSON.stringify(value));
const decode = (bytes) => (bytes && bytes.length ? JSON.parse(new TextDecoder().decode(bytes)) : "<empty>");

async function until(check, ms = 10000) {
  const end = performance.now() + ms;
  while (!check() && performance.now() < end) await new Promise((r) => setTimeout(r, 20));
  return check();
}

const client = new Centrifuge(url, { token, websocket: WebSocket, protocol: "protobuf", minReconnectDelay: 60000 });
client.on("disconnected", (ctx) => out({ disconnected: ctx.code, reason: ctx.reason }));
client.connect();
await client.ready(5000);
out({ connected: true });

async function call(method, data) {
  try {
    const r = await client.rpc(method, data === undefined ? new Uint8Array() : encode(data));
    out({ method, data: decode(r.data) });
  } catch (e) {
    out({ method, error: e.code, message: e.message });
  }
}

const events = [];
const sub = client.newSubscription("event_channel");
sub.on("publication", (ctx) => events.push(decode(ctx.data)));
sub.subscribe();
await sub.ready(5000);

await call("graph.create", { vantorelVersion: "0.6.0", operations: [] });
await call("graphs.list");
await call("graph.load", { name: "../x" });
await call("graphs.lists");
await until(() => events.some((e) => e.type === "graph_created"));
out({ event: events.find((e) => e.type === "graph_created") });

const refused = client.newSubscription("no_such_channel");
const refusal = new Promise((resolve) => refused.on("unsubscribed", (ctx) => resolve(ctx.code)));
refused.subscribe();
out({ unknownChannel: await refusal });
client.disconnect();

// ---- a raw peer: length-delimited commands written by hand

function varint(n) {
  const bytes = [];
  while (n >= 0x80) {
    bytes.push((n & 0x7f) | 0x80);
    n >>>= 7;
  }
  bytes.push(n);
  return bytes;
}
const field = (number, payload) => [...varint((number << 3) | 2), ...varint(payload.length), ...payload];
const text = (s) => [...new TextEncoder().encode(s)];
const command = (id, number, body) => {
  const message = [8, id, ...field(number, body)];
  return [...varint(message.length), ...message];
};
const connect = command(1, 4, field(1, text(token)));
const rpc = (id, method) => command(id, 13, field(2, text(method)));
const presence = command(3, 8, field(1, text("event_channel")));

const raw = new WebSocket(url + "?cf_protocol=protobuf");
raw.binaryType = "arraybuffer";
const received = [];
raw.on("message", (data, isBinary) => received.push({ isBinary, bytes: [...new Uint8Array(data)] }));
const closed = new Promise((resolve) => raw.on("close", (code) => resolve(code)));
await new Promise((resolve) => raw.on("open", resolve));
out({ rawProtocol: raw.protocol });
raw.send(Uint8Array.from(connect));
// Two calls in one message; once they are answered, a message that breaks off inside its second
// command, which ends the connection (3501): the text and the call after it are not read.
raw.send(Uint8Array.from([...rpc(2, "graphs.list"), ...presence]));
// Each reply: its id and the number of its result field, with an error's code and message.
function fields(bytes) {
  const list = [];
  let at = 0;
  const readVarint = () => {
    let n = 0;
    for (let shift = 0; ; shift += 7) {
      const b = bytes[at++];
      n += (b & 0x7f) * 2 ** shift;
      if (b < 0x80) return n;
    }
  };
  while (at < bytes.length) {
    const key = readVarint();
    if ((key & 7) === 0) list.push([key >> 3, readVarint()]);
    else {
      const n = readVarint();
      list.push([key >> 3, bytes.slice(at, at + n)]);
      at += n;
    }
  }
  return list;
}
function replies(bytes) {
  const all = [];
  for (let at = 0; at < bytes.length; ) {
    let n = 0, shift = 0, b;
    do {
      b = bytes[at++];
      n += (b & 0x7f) << shift;
      shift += 7;
    } while (b >= 0x80);
    const reply = { id: 0 };
    for (const [number, value] of fields(bytes.slice(at, at + n))) {
      if (number === 1) reply.id = value;
      else if (number === 2) {
        const error = Object.fromEntries(fields(value));
        reply.error = [error[1], new TextDecoder().decode(Uint8Array.from(error[2]))];
      } else reply.result = number;
    }
    all.push(reply);
    at += n;
  }
  return all;
}
const got = () => received.flatMap((m) => replies(m.bytes));
const answered = (ids) => ids.every((id) => got().some((r) => r.id === id));
await until(() => answered([1, 2, 3]), 5000);
raw.send(Uint8Array.from([...rpc(4, "nope"), ...varint(40), 8, 5]));
raw.send("{\"id\":6,\"rpc\":{\"method\":\"graphs.list\"}}");
raw.send(Uint8Array.from(rpc(7, "nope")));
// Calls of one connection are answered as they finish: the replies are listed by id.
const code = await Promise.race([closed, new Promise((resolve) => setTimeout(() => resolve("open"), 10000))]);
out({ rawBinary: received.every((m) => m.isBinary),
      rawReplies: got().sort((a, b) => a.id - b.id).map((r) => JSON.stringify(r)), rawClosed: code });
process.exit(0);
