'use strict';
// The outside peer of the dialect's integration test: reads MAVLink frames (one hex line each)
// from the file named by the first argument, and for each prints one line with what
// node-mavlink makes of it, fields separated by blanks:
//   <id> <known 0|1> <crc extra> <payload length> <checksum holds 0|1> <frame it serializes>
//   followed by <dialect field name>=<value> for every field, where a value is a number in
//   JavaScript's shortest form, a list of them joined by ",", or "s" and the hex bytes of a
//   text (a character array read up to its first NUL).

const fs = require('fs');
const mavlink = require('node-mavlink');

const registry = {
  ...mavlink.development.REGISTRY,
  ...mavlink.standard.REGISTRY,
  ...mavlink.minimal.REGISTRY,
  ...mavlink.common.REGISTRY,
};

function text(value, field) {
  if (typeof value === 'bigint') return value.toString();
  if (Array.isArray(value)) return value.map((v) => text(v, field)).join(',');
  if (typeof value === 'string') {
    if (field.type === 'char') return String(value.length ? value.charCodeAt(0) : 0);
    return 's' + Buffer.from(value, 'latin1').toString('hex');
  }
  return String(value);
}

const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
const out = [];
for (const line of lines) {
  const buffer = Buffer.from(line, 'hex');
  const v1 = buffer[0] === mavlink.MavLinkProtocolV1.START_BYTE;
  const protocol = v1 ? new mavlink.MavLinkProtocolV1() : new mavlink.MavLinkProtocolV2();
  const header = protocol.header(buffer);
  const clazz = registry[header.msgid];
  if (!clazz) {
    out.push(`${header.msgid} 0`);
    continue;
  }
  const crcOk = protocol.crc(buffer) === mavlink.x25crc(buffer, 1, 2, clazz.MAGIC_NUMBER);
  const data = protocol.data(protocol.payload(buffer), clazz);
  const again = v1
    ? new mavlink.MavLinkProtocolV1(header.sysid, header.compid)
    : new mavlink.MavLinkProtocolV2(header.sysid, header.compid);
  const frame = again.serialize(data, header.seq).toString('hex');
  const fields = clazz.FIELDS.map((field) => `${field.source}=${text(data[field.name], field)}`);
  out.push([header.msgid, 1, clazz.MAGIC_NUMBER, clazz.PAYLOAD_LENGTH, crcOk ? 1 : 0, frame, ...fields].join(' '));
}
process.stdout.write(out.join('\n') + '\n');
