// Remote node servers for the plugin host's tests, written with the npm package `ws`.
//
//     node server.mjs <mode> [--tls]
//
// Listens on 127.0.0.1 on a port the system chooses and prints "PORT <n>"; prints every
// request it receives as "REQ <json>" and every connection it closes as "CLOSED"; runs until
// its standard input ends. With --tls it speaks wss:// with the certificate in tls/ (for
// localhost and 127.0.0.1, signed by tls/ca.pem).
//
// Modes:
//   nodes           a friendly server with the node types below
//   chatty          the same with time-outs of 30 s (for remote/chatty on a busy machine)
//   silent          accepts WebSocket connections and never answers
//   no-handshake    accepts TCP connections and never answers the WebSocket handshake
//   discovery-error answers discovery with an error
//   discovery-junk  answers discovery with garbage, a reply to another id, then nothing
//
// Node types of "nodes" (their init and exec):
//   remote/add          A + B -> Sum (B defaults to 1.5); sends a debug message while it inits
//   remote/pair         makes a remote_pair (a struct type of this server) of A and B
//   remote/fail         exec answers with an error
//   remote/silent_exec  exec is never answered
//   remote/close_exec   the connection is closed in the middle of exec
//   remote/junk_exec    exec is answered with garbage and a reply to another id, then nothing
//   remote/huge_exec    exec is answered with a 100 MB message
//   remote/wrong_node   init is answered for another node
//   remote/silent_init  init is never answered
//   remote/chatty       sends 50,000 debug messages (1,000 lines a message) while it inits; exec answers at once

import { readFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { createServer as createHttpsServer } from "node:https";
import { createServer as createTcpServer } from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { WebSocketServer } from "ws";

const mode = process.argv[2];
const tls = process.argv.includes("--tls");
const here = dirname(fileURLToPath(import.meta.url));

const f64 = { data: "f64" };
const flow = "flow";
const flowNode = (type, label) => ({
  type,
  label,
  inputs: [{ label: "in", type: flow }],
  outputs: [{ label: "out", type: flow }],
});

const discovery = {
  // Long enough for a loaded machine to open a wss:// connection and pass a large message within
  // them; the silent node types wait them out. The chatty server's flood takes longer still.
  options: mode === "chatty" ? { init_timeout: 30, exec_timeout: 30 } : { init_timeout: 5, exec_timeout: 5 },
  types: [{ type: "remote_pair", description: "Two numbers.", fields: [["a", "f64"], ["b", "f64"]] }],
  nodes: [
    {
      type: "remote/add",
      label: "Remote Add",
      description: "Adds two numbers far away.",
      inputs: [
        { label: "in", type: flow },
        { label: "A", type: f64 },
        { label: "B", type: f64, default: 1.5, description: "The other number." },
      ],
      outputs: [
        { label: "out", type: flow },
        { label: "Sum", type: f64 },
      ],
    },
    {
      type: "remote/pair",
      label: "Remote Pair",
      inputs: [
        { label: "in", type: flow },
        { label: "A", type: f64 },
        { label: "B", type: f64 },
      ],
      outputs: [
        { label: "out", type: flow },
        { label: "Pair", type: { data: "remote_pair" } },
      ],
    },
    flowNode("remote/fail", "Fail"),
    flowNode("remote/silent_exec", "Silent Exec"),
    flowNode("remote/close_exec", "Close Exec"),
    flowNode("remote/junk_exec", "Junk Exec"),
    flowNode("remote/huge_exec", "Huge Exec"),
    flowNode("remote/wrong_node", "Wrong Node"),
    flowNode("remote/silent_init", "Silent Init"),
    flowNode("remote/chatty", "Chatty"),
  ],
};

// The 100 MB text of remote/huge_exec, made once.
const huge = mode === "nodes" ? Buffer.alloc(100 * 1024 * 1024, "x") : null;

function send(ws, message) {
  ws.send(JSON.stringify(message));
}

// The node types of the instances inited on one connection, by node handle.
function answer(ws, request, types) {
  const { id, node } = request;
  if ("discovery" in request) {
    if (mode === "discovery-error") return send(ws, { id, error: "not today" });
    if (mode === "discovery-junk") {
      ws.send("this is not json\n{\"id\":99,\"init_ok\":{}}");
      return;
    }
    return send(ws, { id, discovery_ok: discovery });
  }
  if ("init" in request) {
    const type = request.init.node_type;
    types.set(node, type);
    if (type === "remote/silent_init") return;
    if (type === "remote/wrong_node") return send(ws, { id, node: node + 2, init_ok: {} });
    if (type === "remote/add") send(ws, { id: 0, node, debug_message: `ready ${request.init.node_id}` });
    if (type === "remote/chatty")
      for (let i = 0; i < 50000; i += 1000) {
        const lines = [];
        for (let j = i; j < i + 1000; j++) lines.push(JSON.stringify({ id: 0, node, debug_message: `chatter ${j}` }));
        ws.send(lines.join("\n"));
      }
    return send(ws, { id, init_ok: {} });
  }
  const exec = request.exec;
  switch (types.get(node)) {
    case "remote/add":
      return send(ws, { id, node, exec_ok: { exec_id: 0, outputs: [exec.inputs[0] + exec.inputs[1]] } });
    case "remote/chatty":
      return send(ws, { id, exec_ok: { exec_id: 0, outputs: [] } });
    case "remote/pair":
      return send(ws, { id, exec_ok: { exec_id: 0, outputs: [{ a: exec.inputs[0], b: exec.inputs[1] }] } });
    case "remote/fail":
      return send(ws, { id, error: "the server says no" });
    case "remote/close_exec":
      ws.close();
      return;
    case "remote/junk_exec":
      ws.send(`{"id":${id}, "exec_ok":`);
      send(ws, { id: id + 100, exec_ok: { exec_id: 0, outputs: [] } });
      return;
    case "remote/huge_exec":
      ws.send(huge, { binary: false });
      return;
    default:
      return; // silent_exec
  }
}

function serve(server) {
  const wss = new WebSocketServer({ server });
  wss.on("connection", (ws) => {
    const types = new Map();
    ws.on("message", (data) => {
      const text = data.toString();
      process.stdout.write(`REQ ${text}\n`);
      if (mode === "silent") return;
      answer(ws, JSON.parse(text), types);
    });
    ws.on("close", () => process.stdout.write("CLOSED\n"));
    ws.on("error", () => {});
  });
}

let listener;
if (mode === "no-handshake") {
  const sockets = [];
  listener = createTcpServer((socket) => sockets.push(socket));
} else if (tls) {
  listener = createHttpsServer({
    key: readFileSync(join(here, "tls", "server-key.pem")),
    cert: readFileSync(join(here, "tls", "server.pem")),
  });
  serve(listener);
} else {
  listener = createHttpServer();
  serve(listener);
}
listener.listen(0, "127.0.0.1", () => process.stdout.write(`PORT ${listener.address().port}\n`));
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
