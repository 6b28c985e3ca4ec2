'use strict';
// What the node-mavlink peers share: a UDP socket on 127.0.0.1 with a port chosen by the
// system, sending dialect messages in MAVLink 2 frames, and the messages of every datagram
// received, through node-mavlink's own frame splitter and parser.

const dgram = require('dgram');
const { PassThrough } = require('stream');
const mavlink = require('node-mavlink');

const REGISTRY = { ...mavlink.minimal.REGISTRY, ...mavlink.common.REGISTRY };

class Link {
  constructor(sysid, compid) {
    // Room for seconds of telemetry (hundreds of datagrams a second): a peer that a loaded machine
    // holds up must not lose what the vehicle sent meanwhile (the system caps it at rmem_max).
    this.socket = dgram.createSocket({ type: 'udp4', recvBufferSize: 4 * 1024 * 1024 });
    this.protocol = new mavlink.MavLinkProtocolV2(sysid, compid);
    this.seq = 0;
    this.handlers = [];
    this.from = null; // the address of the last datagram received
    const input = new PassThrough();
    input
      .pipe(new mavlink.MavLinkPacketSplitter())
      .pipe(new mavlink.MavLinkPacketParser())
      .on('data', (packet) => {
        const clazz = REGISTRY[packet.header.msgid];
        if (!clazz) return;
        const data = packet.protocol.data(packet.payload, clazz);
        for (const handler of this.handlers) handler(packet.header, data, clazz);
      });
    this.only = null; // when set, the one address heard
    this.socket.on('message', (buffer, rinfo) => {
      // Tests run side by side on loopback: a port this socket was given may have been another
      // test's, whose vehicle still sends to it for a while.
      if (this.only && (rinfo.address !== this.only.address || rinfo.port !== this.only.port)) return;
      this.from = { address: rinfo.address, port: rinfo.port };
      input.write(buffer);
    });
  }

  // Binds to a port the system chooses; with `only`, hears that address alone.
  bind(only = null) {
    this.only = only;
    return new Promise((resolve) => this.socket.bind(0, '127.0.0.1', () => resolve(this.socket.address().port)));
  }

  on(handler) {
    this.handlers.push(handler);
  }

  send(message, to) {
    const buffer = this.protocol.serialize(message, this.seq);
    this.seq = (this.seq + 1) & 255;
    return new Promise((resolve) => this.socket.send(buffer, to.port, to.address, () => resolve()));
  }

  close() {
    this.socket.close();
  }
}

// A field value as one word: numbers as they print, texts URI-encoded.
function word(value) {
  if (typeof value === 'bigint') return value.toString();
  if (typeof value === 'string') return encodeURIComponent(value.replace(/\0+$/, ''));
  if (Array.isArray(value)) return value.map(word).join(',');
  return String(value);
}

module.exports = { Link, word, mavlink };
