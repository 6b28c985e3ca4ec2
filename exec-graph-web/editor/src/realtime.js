// The real-time client: JSON commands over one WebSocket, each with an id that its reply
// carries back; publications of subscribed channels arrive as pushes. The server's ping is an
// empty message, answered with one. Messages are read and written by json.js, so integers of
// any size pass exactly.
//
// Once connected, the client stays so by itself: when the socket closes (the agent restarted,
// the network went, the server closed a connection it found silent) it reconnects with back-off
// (0.5 s doubling to 8 s, with some jitter), subscribes again to every channel it followed and
// then calls `onreconnect`. A connection that hears nothing, not even a ping, for the server's
// ping interval and a margin is taken for dead and replaced. While it is not connected every
// command fails at once with an error that says so.
import { parse, stringify } from "./json.js";

const firstDelay = 500;
const maxDelay = 8000;
// A socket that is neither connected (its connect command answered) nor closed by then is given
// up and tried again: a port that takes the connection and never answers would hold it forever.
const handshakeLimit = 10000;

export class OfflineError extends Error {}

export class Realtime {
  constructor(url, token) {
    this.url = url;
    this.token = token;
    this.nextId = 1;
    this.pending = new Map();
    this.channels = new Map(); // channel -> {onItem, onEnd}: resubscribed after a reconnection
    this.connected = false;
    this.closed = false; // by close(): no reconnection
    this.delay = firstDelay;
    this.timer = null;
    this.watchdog = null;
    this.pingSeconds = 25;
    this.onstatus = null; // (status: "online" | "offline" | "connecting") => void
    this.onreconnect = null; // after a reconnection and its subscriptions
  }

  // The first connection: resolves once connected, rejects when refused (a stale token, say).
  open() {
    return this.connect();
  }

  close() {
    this.closed = true;
    clearTimeout(this.timer);
    clearTimeout(this.watchdog);
    if (this.ws) this.ws.close();
  }

  status(s) {
    if (this.onstatus) this.onstatus(s);
  }

  connect() {
    return new Promise((resolve, reject) => {
      const ws = (this.ws = new WebSocket(this.url));
      let settled = false;
      let opened = false;
      const handshake = setTimeout(() => !settled && this.drop(ws, "no answer to the connection"), handshakeLimit);
      ws.onopen = () => {
        opened = true;
        this.command({ connect: { token: this.token, name: "vantorel-editor" } }, true).then((reply) => {
          settled = true;
          this.connected = true;
          this.delay = firstDelay;
          if (reply.connect && reply.connect.ping) this.pingSeconds = Number(reply.connect.ping);
          this.heard();
          this.status("online");
          resolve(reply);
        }, (e) => {
          settled = true;
          reject(e);
        });
      };
      ws.onmessage = (m) => {
        if (ws !== this.ws) return;
        this.heard();
        for (const line of String(m.data).split("\n")) if (line.trim()) this.receive(parse(line));
      };
      ws.onclose = (e) => {
        clearTimeout(handshake);
        if (ws !== this.ws || ws.ended) return;
        ws.ended = true;
        const was = this.connected;
        this.connected = false;
        clearTimeout(this.watchdog);
        const reason = e.reason || "connection closed";
        for (const p of this.pending.values()) p.reject(new OfflineError(`the connection to the agent was lost (${reason})`));
        this.pending.clear();
        if (!settled) {
          settled = true;
          // Never opened: nothing answered (the agent is down or out of reach), which is no refusal.
          reject(opened ? new Error(reason) : new OfflineError(`the agent cannot be reached (${reason})`));
        }
        // Only a connection that was once made comes back by itself; the first is the caller's.
        if (this.closed || (!was && !this.reconnecting)) return;
        this.status("offline");
        this.retry();
      };
    });
  }

  // Nothing heard for the ping interval and a margin: the connection is dead though not closed.
  heard() {
    clearTimeout(this.watchdog);
    this.watchdog = setTimeout(() => this.ws && this.drop(this.ws, "no answer"), (this.pingSeconds + 10) * 1000);
  }

  // Closes a socket taken for dead; one that cannot even close in time is ended here, once.
  drop(ws, reason) {
    ws.close();
    setTimeout(() => ws === this.ws && !ws.ended && ws.onclose && ws.onclose({ reason }), 2000);
  }

  retry() {
    clearTimeout(this.timer);
    const wait = this.delay * (0.8 + 0.4 * Math.random());
    this.delay = Math.min(maxDelay, this.delay * 2);
    this.reconnecting = true;
    this.timer = setTimeout(async () => {
      this.status("connecting");
      try {
        await this.connect();
      } catch {
        return; // its close schedules the next try
      }
      this.reconnecting = false;
      for (const [channel, h] of this.channels) {
        if (h.onAgain) h.onAgain();
        await this.command({ subscribe: { channel } }).catch(() => {
          const h = this.channels.get(channel);
          this.channels.delete(channel);
          if (h && h.onEnd) h.onEnd();
        });
      }
      if (this.onreconnect) this.onreconnect();
    }, wait);
  }

  command(body, connecting = false) {
    if (!connecting && !this.connected)
      return Promise.reject(new OfflineError("offline: the agent cannot be reached; the page reconnects by itself"));
    const id = this.nextId++;
    this.ws.send(stringify({ id, ...body }));
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }

  receive(msg) {
    if (!msg.id && !msg.push) return this.ws.send("{}");
    if (msg.push) {
      const handler = this.channels.get(msg.push.channel);
      if (handler && msg.push.pub) handler.onItem(msg.push.pub.data);
      if (msg.push.unsubscribe) {
        this.channels.delete(msg.push.channel);
        if (handler && handler.onEnd) handler.onEnd();
      }
      return;
    }
    const p = this.pending.get(msg.id);
    if (!p) return;
    this.pending.delete(msg.id);
    if (msg.error) p.reject(Object.assign(new Error(msg.error.message), { code: msg.error.code }));
    else p.resolve(msg);
  }

  async rpc(method, data) {
    const reply = await this.command({ rpc: { method, data } });
    return reply.rpc ? reply.rpc.data : undefined;
  }

  // `onItem` gets each publication's data; `onEnd` runs when the server ends the channel (or it
  // cannot be subscribed again after a reconnection); `onAgain` before it is subscribed again,
  // when what it sends first comes once more.
  async subscribe(channel, onItem, onEnd, onAgain) {
    this.channels.set(channel, { onItem, onEnd, onAgain });
    try {
      await this.command({ subscribe: { channel } });
    } catch (e) {
      this.channels.delete(channel);
      throw e;
    }
  }

  async unsubscribe(channel) {
    if (!this.channels.delete(channel)) return;
    await this.command({ unsubscribe: { channel } }).catch(() => {});
  }
}
