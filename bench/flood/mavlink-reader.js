'use strict';
// The MAVLink side of the flood benchmark (scripts/delivery-flood): node-mavlink's own frame
// splitter and parser reading a UDP socket on 127.0.0.1, decoding every HEARTBEAT, without a
// graph. Prints "port <n>" once bound; each line on standard input prints
// "count <heartbeats decoded> cpu_us <processor time of this process>"; ends at end of input.
//
//   node bench/flood/mavlink-reader.js   (node-mavlink from drone-commons/tests/peer)

const dgram = require('dgram');
const path = require('path');
const readline = require('readline');
const { PassThrough } = require('stream');
const mavlink = require(require.resolve('node-mavlink', {
  paths: [path.join(__dirname, '..', '..', 'drone-commons', 'tests', 'peer')],
}));

const REGISTRY = { ...mavlink.minimal.REGISTRY, ...mavlink.common.REGISTRY };
let count = 0;
const input = new PassThrough();
input
  .pipe(new mavlink.MavLinkPacketSplitter())
  .pipe(new mavlink.MavLinkPacketParser())
  .on('data', (packet) => {
    const clazz = REGISTRY[packet.header.msgid];
    if (!clazz) return;
    packet.protocol.data(packet.payload, clazz);
    if (clazz === mavlink.minimal.Heartbeat) count += 1;
  });
// The system's default receive buffer, as the agent's socket has it.
const socket = dgram.createSocket({ type: 'udp4' });
socket.on('message', (buffer) => input.write(buffer));
socket.bind(0, '127.0.0.1', () => console.log(`port ${socket.address().port}`));
readline.createInterface({ input: process.stdin }).on('line', () => {
  const u = process.cpuUsage();
  console.log(`count ${count} cpu_us ${u.user + u.system}`);
}).on('close', () => {
  socket.close();
  process.exit(0);
});
