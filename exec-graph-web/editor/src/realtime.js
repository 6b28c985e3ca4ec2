// The real-time client: JSON commands over one WebSocket, each with an id that its reply
// carries back; publications of subscribed channels arrive as pushes. The server's ping is an
// empty message, answered with one.

export class Realtime {
  constructor(url, token) {
    this.url = url;
    this.token = token;
    this.nextId = 1;
    this.pending = new Map();
    this.channels = new Map();
    this.onclose = null;
  }

  open() {
    return new Promise((resolve, reject) => {
      const ws = (this.ws = new WebSocket(this.url));
      ws.onopen = () => this.command({ connect: { token: this.token, name: "vantorel-editor" } }).then(resolve, reject);
      ws.onmessage = (m) => {
        for (const line of String(m.data).split("\n")) if (line.trim()) this.receive(JSON.parse(line));
      };
      ws.onclose = (e) => {
        for (const p of this.pending.values()) p.reject(new Error(e.reason || "connection closed"));
        this.pending.clear();
        reject(new Error(e.reason || "connection closed"));
        if (this.onclose) this.onclose(e);
      };
    });
  }

  command(body) {
    const id = this.nextId++;
    this.ws.send(JSON.stringify({ id, ...body }));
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

  // `onItem` gets each publication's data; `onEnd` runs when the server ends the channel.
  async subscribe(channel, onItem, onEnd) {
    this.channels.set(channel, { onItem, onEnd });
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
