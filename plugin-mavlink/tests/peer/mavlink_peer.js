'use strict';
// The outside MAVLink peer of the plugin's end-to-end tests, on node-mavlink (installed by
// scripts/setup into mavlink-dialects/tests/peer). On 127.0.0.1:
//
//   node mavlink_peer.js talk <port> <1|2> <replies> <timeout ms>
//     sends HEARTBEAT, then NAMED_VALUE_FLOAT "speed" = 2.5, to <port> from a socket of its
//     own, then prints each message it gets back until <replies> came or the time is up;
//   node mavlink_peer.js listen <count> <timeout ms>
//     prints "port <n>" for a socket of its own, then each message it gets;
//   node mavlink_peer.js pace <port> <count> <per second>
//     sends <count> HEARTBEATs to <port> on a fixed schedule, sequence numbers 0, 1, 2 ...,
//     then prints "sent <count>".
//
// A message is printed as one JSON line: {"version", "msgid", "seq", "sysid", "compid",
// "crc" (whether its checksum holds), "fields" (by dialect field name)}.

const dgram = require('dgram');
const path = require('path');
const mavlink = require(path.join(__dirname, '../../../mavlink-dialects/tests/peer/node_modules/node-mavlink'));

const registry = { ...mavlink.minimal.REGISTRY, ...mavlink.common.REGISTRY };

function plain(value) {
  if (typeof value === 'bigint') return value.toString();
  if (Array.isArray(value)) return value.map(plain);
  return value;
}

function describe(buffer) {
  const v1 = buffer[0] === mavlink.MavLinkProtocolV1.START_BYTE;
  const protocol = v1 ? new mavlink.MavLinkProtocolV1() : new mavlink.MavLinkProtocolV2();
  const header = protocol.header(buffer);
  const out = { version: v1 ? 1 : 2, msgid: header.msgid, seq: header.seq, sysid: header.sysid, compid: header.compid };
  const clazz = registry[header.msgid];
  if (!clazz) return out;
  out.crc = protocol.crc(buffer) === mavlink.x25crc(buffer, 1, 2, clazz.MAGIC_NUMBER);
  const data = protocol.data(protocol.payload(buffer), clazz);
  out.fields = {};
  for (const field of clazz.FIELDS) out.fields[field.source] = plain(data[field.name]);
  return out;
}

function print(buffer) {
  process.stdout.write(JSON.stringify(describe(buffer)) + '\n');
}

const [mode, ...args] = process.argv.slice(2);
const socket = dgram.createSocket('udp4');

if (mode === 'talk') {
  const [port, version, replies, timeout] = args.map(Number);
  const protocol = version === 1 ? new mavlink.MavLinkProtocolV1(42, 7) : new mavlink.MavLinkProtocolV2(42, 7);
  const heartbeat = new mavlink.minimal.Heartbeat();
  heartbeat.type = mavlink.minimal.MavType.QUADROTOR;
  heartbeat.autopilot = mavlink.minimal.MavAutopilot.PX4;
  heartbeat.baseMode = 81;
  heartbeat.customMode = 65536;
  heartbeat.systemStatus = mavlink.minimal.MavState.STANDBY;
  heartbeat.mavlinkVersion = 3;
  const value = new mavlink.common.NamedValueFloat();
  value.timeBootMs = 1234;
  value.name = 'speed';
  value.value = 2.5;
  let got = 0;
  socket.on('message', (buffer) => {
    print(buffer);
    if (++got >= replies) process.exit(0);
  });
  socket.bind(0, '127.0.0.1', () => {
    socket.send(protocol.serialize(heartbeat, 1), port, '127.0.0.1');
    socket.send(protocol.serialize(value, 2), port, '127.0.0.1');
    if (replies === 0) setTimeout(() => process.exit(0), 200);
  });
  setTimeout(() => process.exit(0), timeout);
} else if (mode === 'pace') {
  const [port, count, rate] = args.map(Number);
  const protocol = new mavlink.MavLinkProtocolV2(42, 7);
  const heartbeat = new mavlink.minimal.Heartbeat();
  heartbeat.type = mavlink.minimal.MavType.QUADROTOR;
  heartbeat.autopilot = mavlink.minimal.MavAutopilot.PX4;
  heartbeat.systemStatus = mavlink.minimal.MavState.ACTIVE;
  heartbeat.mavlinkVersion = 3;
  socket.bind(0, '127.0.0.1', async () => {
    const start = performance.now();
    for (let i = 0; i < count; i++) {
      const due = start + (i * 1000) / rate;
      const wait = due - performance.now();
      if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
      await new Promise((resolve) => socket.send(protocol.serialize(heartbeat, i & 255), port, '127.0.0.1', resolve));
    }
    process.stdout.write(`sent ${count}\n`);
    process.exit(0);
  });
} else if (mode === 'listen') {
  const [count, timeout] = args.map(Number);
  let got = 0;
  socket.on('message', (buffer) => {
    print(buffer);
    if (++got >= count) process.exit(0);
  });
  socket.bind(0, '127.0.0.1', () => process.stdout.write(`port ${socket.address().port}\n`));
  setTimeout(() => process.exit(0), timeout);
} else {
  process.stderr.write('usage: mavlink_peer.js talk <port> <1|2> <replies> <timeout ms> | listen <count> <timeout ms> | pace <port> <count> <per second>\n');
  process.exit(2);
}
