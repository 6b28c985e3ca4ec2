// Saves a graph of about MB megabytes through the real-time endpoint and stops the agent in the
// middle: the save's message is sent in two fragments, and once the agent has read the first
// (it has answered a ping sent after it) the agent gets SIGNAL. Prints the save's answer and how
// the connection ended.
//
//     node save-then-stop.mjs http://127.0.0.1:PORT PID SIGTERM 2
import WebSocket from "ws";

const [base, pid, signal, mb] = process.argv.slice(2);
const token = await (await fetch(`${base}/api/token?sid=stop`)).text();
const operations = [];
for (let i = 0; i < Math.ceil((Number(mb) * 1e6) / 3200); i++)
  operations.push({ NodeAdd: { id: `n${i}`, type: "literal/string", position: [i, 0],
    inputs: [{ id: "in-0", label: "v", valueType: "string", value: "y".repeat(3000) }],
    outputs: [{ id: "out-0", label: "o", valueType: "string" }] } });
const save = JSON.stringify({ id: 2, rpc: { method: "graph.save",
  data: { name: "big", graph: { vantorelVersion: "0.6.0", operations } } } });
const half = Math.floor(save.length / 2);

const ws = new WebSocket(base.replace("http", "ws") + "/connection/websocket");
ws.on("open", () => ws.send(JSON.stringify({ id: 1, connect: { token } })));
ws.on("message", (m) => {
  for (const line of String(m).split("\n")) {
    const id = JSON.parse(line).id;
    if (id === 1) {
      ws.send(save.slice(0, half), { fin: false });
      ws.ping();
    }
    if (id === 2) console.log("answer " + line);
  }
});
ws.on("pong", () => {
  process.kill(Number(pid), signal);
  ws.send(save.slice(half), { fin: true });
});
ws.on("close", (code, reason) => {
  console.log(`closed ${code} ${reason}`);
  process.exit(0);
});
ws.on("error", (e) => console.log("error " + e.message));
setTimeout(() => {
  console.log("no end");
  process.exit(0);
}, 60000);
