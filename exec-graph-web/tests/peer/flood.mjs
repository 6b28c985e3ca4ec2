// One address holds open as many idle sockets as it can and dials again as each closes (a
// refused one after a short pause): plain TCP that sends nothing, a request dripped a byte at a
// time, WebSockets that send junk and never connect. A socket the agent took stays until its
// deadline (seconds), a WebSocket until its junk (closed with 3501 "bad request"); one it
// refused is closed at once.
//
// The flood runs on a thread of its own, as another machine's would: its hundreds of sockets on
// the event loop of the browser driver beside it held every step the driver waits for behind
// their callbacks (on two busy cores the driver's loop fell up to seconds behind).
import net from "node:net";
import { isMainThread, Worker, workerData } from "node:worker_threads";
import WebSocket from "ws";

// The counters the flooding thread keeps and the journey reads, in one shared array.
const names = ["refused", "httpCut", "junkClosed"];
const running = names.length;

// Starts the flood; its counters (`refused`, `httpCut`, `junkClosed`) read as they are now, and
// `stop()` ends the dialling again. A failure of the flooding thread is thrown by the next read.
export function flood(from, port, sockets) {
  const counters = new Int32Array(new SharedArrayBuffer(4 * (names.length + 1)));
  counters[running] = 1;
  let failed = null;
  const worker = new Worker(new URL(import.meta.url), { workerData: { from, port, sockets, counters } });
  worker.on("error", (e) => (failed = e));
  worker.unref(); // its sockets never keep the journey's process alive
  const stats = { stop: () => Atomics.store(counters, running, 0) };
  names.forEach((name, i) =>
    Object.defineProperty(stats, name, {
      get: () => {
        if (failed) throw new Error(`the flood stopped: ${failed.message}`);
        return Atomics.load(counters, i);
      },
    }));
  return stats;
}

function dial({ from, port, sockets, counters }) {
  const count = (name) => Atomics.add(counters, names.indexOf(name), 1);
  const goesOn = () => Atomics.load(counters, running) === 1;
  const request = `GET /api/token?sid=flood HTTP/1.1\r\nhost: 127.0.0.1:${port}\r\n\r\n`;
  const refusedSince = (at) => at === undefined || performance.now() - at < 2000;
  const raw = (drip) => {
    let connected;
    let sent = 0;
    const s = net.connect({ host: "127.0.0.1", port, localAddress: from });
    const timer = drip ? setInterval(() => sent < request.length && s.write(request[sent++]), 200) : null;
    s.on("connect", () => (connected = performance.now()));
    s.on("error", () => {});
    s.on("close", () => {
      clearInterval(timer);
      const refused = refusedSince(connected);
      if (refused) count("refused");
      else if (drip) count("httpCut");
      if (goesOn()) setTimeout(() => raw(drip), refused ? 250 : 20);
    });
  };
  const junk = () => {
    let opened;
    let timer = null;
    const ws = new WebSocket(`ws://127.0.0.1:${port}/connection/websocket`, { localAddress: from });
    ws.on("open", () => {
      opened = performance.now();
      timer = setInterval(() => ws.send("not a command"), 200);
    });
    ws.on("error", () => {});
    ws.on("close", (code) => {
      clearInterval(timer);
      const refused = code !== 3501 && refusedSince(opened);
      if (code === 3501) count("junkClosed");
      else if (refused) count("refused");
      if (goesOn()) setTimeout(junk, refused || code === 3501 ? 250 : 20);
    });
  };
  for (let i = 0; i < sockets; i++) [() => raw(false), () => raw(true), junk][i % 3]();
}

if (!isMainThread) dial(workerData);
