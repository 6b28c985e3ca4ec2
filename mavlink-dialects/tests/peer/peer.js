'use strict';
// The outside peer of the dialect's integration test: reads MAVLink frames (one hex line each)
// from the file named by the first argument, and for each prints one JSON line with what
// node-mavlink makes of it: whether it knows the message, whether the checksum holds, the
// decoded fields by their dialect names, and the frame it serializes from those fields.

const fs = require('fs');
const mavlink = require('node-mavlink');

const registry = {
  ...mavlink.development.REGISTRY,
  ...mavlink.standard.REGISTRY,
  ...mavlink.minimal.REGISTRY,
  ...mavlink.common.REGISTRY,
};

function plain(value, field) {
  if (typeof value === 'bigint') return value.toString();
  if (Array.isArray(value)) return value.map((v) => plain(v, field));
  if (field.type === 'char' && typeof value === 'string') return value.length ? value.charCodeAt(0) : 0;
  return value;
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
    out.push({ id: header.msgid, known: false });
    continue;
  }
  const crcOk = protocol.crc(buffer) === mavlink.x25crc(buffer, 1, 2, clazz.MAGIC_NUMBER);
  const data = protocol.data(protocol.payload(buffer), clazz);
  const fields = {};
  for (const field of clazz.FIELDS) fields[field.source] = plain(data[field.name], field);
  const again = v1
    ? new mavlink.MavLinkProtocolV1(header.sysid, header.compid)
    : new mavlink.MavLinkProtocolV2(header.sysid, header.compid);
  out.push({
    id: header.msgid,
    known: true,
    magic: clazz.MAGIC_NUMBER,
    length: clazz.PAYLOAD_LENGTH,
    crc_ok: crcOk,
    fields,
    frame: again.serialize(data, header.seq).toString('hex'),
  });
}
process.stdout.write(out.map((o) => JSON.stringify(o)).join('\n') + '\n');
