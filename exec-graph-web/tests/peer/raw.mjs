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
  unreadable: [1, 9],
}[kind] ?? [];
const waiting = new Set(awaited);
// Built before the connection opens, so that it goes out as soon as it is open.
const oversized = kind === "oversized" ? Buffer.from(JSON.stringify({ id: 1, connect: { token } }) + " ".repeat(65 << 20)) : null;
const ws = new WebSocket(url, { maxPayload: 1 << 20 });
const lines = [];
let replies = 0;
ws.on("message", (m) => {
  if (kind === "never-read") {
    replies += String(m).split("\n").filter((l) => l.startsWith('{"id":') && !l.startsWith('{"id":1,')).length;
    return;
  }
  lines.push(String(m));
  for (const line of String(m).split("\n")) {
    let id;
    try {
      id = JSON.parse(line).id;
    } catch {
      continue;
    }
    if (kind === "garbage" && id === 1) ws.send(JSON.stringify({ id: 3, rpc: { method: "graphs.list" } }));
    if (kind === "many-subscriptions" && id === 1) {
      const cmds = [];
      for (let i = 0; i < 129; i++) cmds.push({ id: i + 2, subscribe: { channel: "session_" + "0".repeat(8) + "-0000-4000-8000-" + String(i).padStart(12, "0") } });
      ws.send(cmds.map((c) => JSON.stringify(c)).join("\n"));
    }
    // A command that does not read, alone in its message, then a call that does.
    if (kind === "unreadable" && id === 1) {
      ws.send(rest[0].startsWith("binary:") ? Buffer.from(rest[0].slice(7)) : rest[0]);
      setTimeout(() => ws.send(JSON.stringify({ id: 9, rpc: { method: "macro.list" } })), 300);
    }
    if (waiting.delete(id) && waiting.size === 0) ws.close(1000);
  }
});
ws.on("close", (code, reason) => {
  if (kind === "never-read") console.log(`replies ${replies}`);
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
  if (kind === "unreadable") ws.send(JSON.stringify({ id: 1, connect: { token } }));
  // Before connect: a message larger than any connect command, and a connect command padded past it.
  if (kind === "big-before-connect") ws.send("x".repeat(8192));
  if (kind === "big-connect") ws.send(JSON.stringify({ id: 1, connect: { token, name: " ".repeat(5000) } }));
  // Calls for large replies that it does not read for two seconds: rest = [count, graph name].
  if (kind === "never-read") {
    ws.send(JSON.stringify({ id: 1, connect: { token } }));
    ws._socket.pause();
    const calls = [];
    for (let i = 0; i < Number(rest[0]); i++) calls.push(JSON.stringify({ id: i + 2, rpc: { method: "graph.load", data: { name: rest[1] } } }));
    ws.send(calls.join("\n"));
    setTimeout(() => ws._socket.resume(), 2000);
  }
  if (kind === "rpc-first") ws.send(JSON.stringify({ id: 1, rpc: { method: "graphs.list" } }));
  if (kind === "connect-twice")
    ws.send(JSON.stringify({ id: 1, connect: { token } }) + "\n" + JSON.stringify({ id: 2, connect: { token } }));
  if (kind === "list")
    ws.send(JSON.stringify({ id: 1, connect: { token } }) + "\n" + JSON.stringify({ id: 2, rpc: { method: "graphs.list" } }));
  if (kind === "two-per-message")
    ws.send([{ id: 1, connect: { token } }, { id: 2, rpc: { method: "macro.list" } }, { id: 3, rpc: { method: "nope" } }]
      .map((c) => JSON.stringify(c)).join("\n"));
  if (kind === "oversized") ws.send(oversized, { binary: false });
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
  // rest = [milliseconds to wait, past the deadline]
  if (kind === "late-connect") setTimeout(() => ws.send(JSON.stringify({ id: 1, connect: { token } })), Number(rest[0]));
  // Connected at once, then quiet past the connect deadline: still served. rest = [milliseconds to wait]
  if (kind === "connect-then-wait") {
    ws.send(JSON.stringify({ id: 1, connect: { token } }));
    setTimeout(() => ws.send(JSON.stringify({ id: 2, rpc: { method: "macro.list" } })), Number(rest[0]));
  }
  // Connected, then silent: the server's pings go unanswered.
  if (kind === "silent-after-connect") ws.send(JSON.stringify({ id: 1, connect: { token } }));
  // Connected, answering each ping with a pong; closes itself after the number of pings given
  // after the kind.
  if (kind === "answer-pings") {
    ws.send(JSON.stringify({ id: 1, connect: { token } }));
    let pings = 0;
    ws.on("message", (m) => {
      if (String(m) !== "{}") return;
      ws.send("{}");
      if (++pings < Number(rest[0])) return;
      console.log(`answered ${pings} pings`);
      ws.close(1000);
    });
  }
  // Connected first (the first message is only read up to the size of a connect), then 129
  // subscriptions in one message.
  if (kind === "many-subscriptions") ws.send(JSON.stringify({ id: 1, connect: { token } }));
  setTimeout(() => ws.close(1000), 10000);  // a bound, should a reply never come
});
