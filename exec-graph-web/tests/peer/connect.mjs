// Connects with the given token and tells how the connection went, then closes.
import { Centrifuge } from "centrifuge";
import WebSocket from "ws";

const [url, token] = process.argv.slice(2);
const client = new Centrifuge(url, { token, websocket: WebSocket, minReconnectDelay: 60000 });
let finished = false;
const done = (text) => {
  if (finished) return;
  finished = true;
  console.log(text);
  client.disconnect();
  process.exit(0);
};
client.on("connected", () => done("connected"));
client.on("disconnected", (ctx) => done(`disconnected ${ctx.code} ${ctx.reason}`));
client.connect();
setTimeout(() => done("timeout"), 10000);
