'use strict';
// A ground station written with node-mavlink, against the emulated vehicle at 127.0.0.1:<port>.
// It sends a heartbeat every second; once the vehicle's first heartbeat has come it arms the
// vehicle and, once that is acknowledged, orders a take-off; then it listens until it has seen
// <beats> more heartbeats and ends. Every message received is one output line:
//   <ms since start> <name> <system id> <component id> <field>=<value> ...

const { Link, word, mavlink } = require('./link');
const { minimal, common } = mavlink;

const vehicle = { address: '127.0.0.1', port: Number(process.argv[2]) };
const beats = Number(process.argv[3] || 4);
const link = new Link(255, 190);
const start = performance.now();  // monotonic: the wall clock can be stepped
let armSent = false;
let takeoffSent = false;
let heartbeatsAfterTakeoff = -1;

function heartbeat() {
  const hb = new minimal.Heartbeat();
  hb.type = minimal.MavType.GCS;
  hb.autopilot = minimal.MavAutopilot.INVALID;
  hb.baseMode = 192;
  hb.customMode = 0;
  hb.systemStatus = minimal.MavState.ACTIVE;
  hb.mavlinkVersion = 3;
  return hb;
}

function commandLong(command, param1) {
  const c = new common.CommandLong();
  c.targetSystem = 1;
  c.targetComponent = 1;
  c.command = command;
  c.confirmation = 0;
  c._param1 = param1;
  c._param2 = 0;
  c._param3 = 0;
  c._param4 = 0;
  c._param5 = 0;
  c._param6 = 0;
  c._param7 = 0;
  return c;
}

const lines = [];
link.on((header, data, clazz) => {
  const fields = clazz.FIELDS.map((f) => `${f.source}=${word(data[f.name])}`);
  lines.push([Math.round(performance.now() - start), clazz.MSG_NAME, header.sysid, header.compid, ...fields].join(' '));
  if (clazz === minimal.Heartbeat) {
    if (!armSent) {
      armSent = true;
      link.send(commandLong(common.MavCmd.COMPONENT_ARM_DISARM, 1), vehicle);
    }
    if (heartbeatsAfterTakeoff >= 0 && ++heartbeatsAfterTakeoff > beats) finish(0);
  }
  if (clazz === common.CommandAck && data.command === common.MavCmd.COMPONENT_ARM_DISARM && !takeoffSent) {
    takeoffSent = true;
    link.send(commandLong(common.MavCmd.NAV_TAKEOFF, 0), vehicle);
  }
  if (clazz === common.CommandAck && data.command === common.MavCmd.NAV_TAKEOFF && heartbeatsAfterTakeoff < 0) {
    heartbeatsAfterTakeoff = 0;
  }
});

function finish(code) {
  process.stdout.write(lines.join('\n') + '\n', () => process.exit(code));
}

link.bind(vehicle).then(() => {
  link.send(heartbeat(), vehicle);
  setInterval(() => link.send(heartbeat(), vehicle), 1000);
  setTimeout(() => finish(1), 30000); // never more than this
});
