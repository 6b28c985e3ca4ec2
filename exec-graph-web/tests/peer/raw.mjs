// Raw WebSocket cases: commands the published client never sends. Prints how each connection ended.
import WebSocket from "ws";

const [url, token, kind, ...rest] = process.argv.slice(2);
// The replies after which the peer closes (the other kinds end with the server closing). After
// "garbage" a command of its own comes in a later message: once its reply is in, the command
// cut from the garbled message was never going to be answered.
const awaited = {
  list: [1, 2],
  "two-per-message": [1, 2, 3],
  garbage: [1, 3],
  "subscribe-twice": [1, 2, 3],
  "many-subscriptions": [1, 130],
  "connect-then-wait": [1, 2],
  call: [1, 2],
}[kind] ?? [];
const waiting = new Set(awaited);
const ws = new WebSocket(url, { maxPayload: 1 << 20 });
const lines = [];
ws.on("message", (m) => {
  lines.push(String(m));
  for (const line of String(m).split("\n")) {
    let id;
    try {
      id = JSON.parse(line).id;
    } catch {
      continue;
    }
    if (kind === "garbage" && id === 1) ws.send(JSON.stringify({ id: 3, rpc: { method: "graphs.list" } }));
    if (waiting.delete(id) && waiting.size === 0) ws.close(1000);
  }
});
ws.on("close", (code, reason) => {
  for (const l of lines) console.log("message " + l);
  console.log(`closed ${code} ${reason}`);
  process.exit(0);
});
ws.on("error", (e) => console.log("error " + e.message));
ws.on("open", () => {
  // One call, its method and data given (as JSON) after the kind.
  if (kind === "call")
    ws.send(JSON.stringify({ id: 1, connect: { token } }) + "\n" +
      JSON.stringify({ id: 2, rpc: { method: rest[0], data: JSON.parse(rest[1]) } }));
  if (kind === "rpc-first") ws.send(JSON.stringify({ id: 1, rpc: { method: "graphs.list" } }));
  if (kind === "connect-twice")
    ws.send(JSON.stringify({ id: 1, connect: { token } }) + "\n" + JSON.stringify({ id: 2, connect: { token } }));
  if (kind === "list")
    ws.send(JSON.stringify({ id: 1, connect: { token } }) + "\n" + JSON.stringify({ id: 2, rpc: { method: "graphs.list" } }));
  if (kind === "two-per-message")
    ws.send([{ id: 1, connect: { token } }, { id: 2, rpc: { method: "macro.list" } }, { id: 3, rpc: { method: "nope" } }]
      .map((c) => JSON.stringify(c)).join("\n"));
  if (kind === "oversized") ws.send(JSON.stringify({ id: 1, connect: { token } }) + " ".repeat(65 << 20));
  if (kind === "garbage")
    ws.send(JSON.stringify({ id: 1, connect: { token } }) + "\nnot json\n" + JSON.stringify({ id: 2, rpc: { method: "macro.list" } }));
  if (kind === "subscribe-twice")
    ws.send([{ id: 1, connect: { token } }, { id: 2, subscribe: { channel: "event_channel" } },
      { id: 3, subscribe: { channel: "event_channel" } }].map((c) => JSON.stringify(c)).join("\n"));
  // Not connected by the deadline, whatever comes meanwhile: nothing, junk lines and binary
  // messages (none of them a command), or a connect that comes too late.
  if (kind === "junk") {
    const junk = setInterval(() => {
      ws.send("not json");
      ws.send(Buffer.from([0, 1, 2]));
      ws.ping();
    }, 100);
    ws.on("close", () => clearInterval(junk));
  }
  if (kind === "late-connect") setTimeout(() => ws.send(JSON.stringify({ id: 1, connect: { token } })), 1500);
  // Connected at once, then quiet past the connect deadline: still served.
  if (kind === "connect-then-wait") {
    ws.send(JSON.stringify({ id: 1, connect: { token } }));
    setTimeout(() => ws.send(JSON.stringify({ id: 2, rpc: { method: "macro.list" } })), 1500);
  }
  // Connected, then silent: the server's pings go unanswered.
  if (kind === "silent-after-connect") ws.send(JSON.stringify({ id: 1, connect: { token } }));
  // Connected, answering each ping with a pong; closes itself after the fourth ping.
  if (kind === "answer-pings") {
    ws.send(JSON.stringify({ id: 1, connect: { token } }));
    let pings = 0;
    ws.on("message", (m) => {
      if (String(m) !== "{}") return;
      ws.send("{}");
      if (++pings === 4) ws.close(1000, "four pings");
    });
  }
  if (kind === "many-subscriptions") {
    const cmds = [{ id: 1, connect: { token } }];
    for (let i = 0; i < 129; i++) cmds.push({ id: i + 2, subscribe: { channel: "session_" + "0".repeat(8) + "-0000-4000-8000-" + String(i).padStart(12, "0") } });
    ws.send(cmds.map((c) => JSON.stringify(c)).join("\n"));
  }
  setTimeout(() => ws.close(1000), 10000);  // a bound, should a reply never come
});
