'use strict';
// A vehicle written with node-mavlink, playing one of the ways a vehicle can let a ground
// station down: `late <ms>` acknowledges every command <ms> late, `refuse` denies arming and
// temporarily rejects everything else, `vanish` falls silent after the first command. It prints
// its port first, learns the ground station's address from its first datagram, sends a
// heartbeat every second (until it vanishes) and ends two seconds after the ground station's
// last heartbeat (or a minute after its start), printing one line per command received:
// "command <number> <param1>".

const { Link, mavlink } = require('./link');
const { minimal, common } = mavlink;

const mode = process.argv[2];
const delay = Number(process.argv[3] || 0);
const link = new Link(1, 1);
let gcs = null;
let armed = false;
let silent = false;
// Intervals on the monotonic clock: the wall clock can be stepped while a test runs.
let lastGcsHeartbeat = performance.now();
const commands = [];
const started = performance.now();

function heartbeat() {
  const hb = new minimal.Heartbeat();
  hb.type = minimal.MavType.QUADROTOR;
  hb.autopilot = minimal.MavAutopilot.PX4;
  hb.baseMode = armed ? 0x9d : 0x1d;
  hb.customMode = 0x03040000;
  hb.systemStatus = armed ? minimal.MavState.ACTIVE : minimal.MavState.STANDBY;
  hb.mavlinkVersion = 3;
  return hb;
}

function acknowledge(header, command, result) {
  const ack = new common.CommandAck();
  ack.command = command;
  ack.result = result;
  ack.progress = 0;
  ack.resultParam2 = 0;
  ack.targetSystem = header.sysid;
  ack.targetComponent = header.compid;
  if (!silent) link.send(ack, gcs);
}

link.on((header, data, clazz) => {
  if (gcs === null) {
    gcs = link.from;
    lastGcsHeartbeat = performance.now();
  }
  if (clazz === minimal.Heartbeat) lastGcsHeartbeat = performance.now();
  if (clazz !== common.CommandLong && clazz !== common.CommandInt) return;
  commands.push(`command ${data.command} ${data._param1}`);
  if (mode === 'vanish') {
    silent = true;
    return;
  }
  if (mode === 'refuse') {
    const denied = data.command === common.MavCmd.COMPONENT_ARM_DISARM;
    acknowledge(header, data.command, denied ? common.MavResult.DENIED : common.MavResult.TEMPORARILY_REJECTED);
    return;
  }
  setTimeout(() => {
    if (data.command === common.MavCmd.COMPONENT_ARM_DISARM) armed = data._param1 !== 0;
    acknowledge(header, data.command, common.MavResult.ACCEPTED);
  }, delay);
});

link.bind().then((port) => {
  process.stdout.write(`${port}\n`);
  setInterval(() => {
    if (gcs !== null && !silent) link.send(heartbeat(), gcs);
    // the two seconds count from the ground station's first datagram: an agent may take its time to start
    const now = performance.now();
    if ((gcs !== null && now - lastGcsHeartbeat > 2000) || now - started > 60000) {
      process.stdout.write(commands.join('\n') + (commands.length ? '\n' : ''), () => process.exit(0));
    }
  }, 1000);
});
