/*
 * Turns vehicle telemetry records into their two published forms: Protocol Buffers bytes through
 * `encode` and compact JSON text through `to_json`. Every function hands a lambda to `bytes_of` or
 * `json_of`, which own the output buffer and its writer, so the lambda only lists fields. The two
 * forms treat defaults differently: the bytes leave zeros and empty strings out, while the JSON
 * names every field. Nothing is shared between calls.
 */
#include "exec-graph-proto/zenoh/telemetry.hpp"

#include "exec-graph-proto/wire.hpp"
#include "support/json/write.hpp"

namespace exec_graph_proto::zenoh {

namespace {

using wire::Writer;
using JsonWriter = support::json::Writer;

// proto3: zero values are left out (a float of either sign; NaN is written).
void put_float(Writer& w, std::uint32_t field, float v) {
    // The test is by value, so -0.0 is dropped like 0.0, while NaN, unequal to everything, passes.
    if (v != 0.0F) w.float_field(field, v);
}

// `out` is declared before the writer because the writer works on it. `fill` must add its fields
// in number order, as nothing here sorts them.
template <class Fill>
Bytes bytes_of(Fill fill) {
    Bytes out;
    Writer w(out);
    fill(w);
    return out;
}

// `fill` adds only keys and values, as the braces come from here. The reserved 128 bytes save
// early reallocations and are no limit: a long status message makes the string grow.
template <class Fill>
std::string json_of(Fill fill) {
    std::string out;
    out.reserve(128);
    JsonWriter j(out);
    j.begin_object();
    fill(j);
    j.end_object();
    return out;
}

}  // namespace

Bytes encode(const Attitude& a) {
    return bytes_of([&](Writer& w) {
        put_float(w, 1, a.roll);
        put_float(w, 2, a.pitch);
        put_float(w, 3, a.yaw);
        put_float(w, 4, a.rollspeed);
        put_float(w, 5, a.pitchspeed);
        put_float(w, 6, a.yawspeed);
    });
}

Bytes encode(const LocalPosition& p) {
    return bytes_of([&](Writer& w) {
        put_float(w, 1, p.x);
        put_float(w, 2, p.y);
        put_float(w, 3, p.z);
        put_float(w, 4, p.vx);
        put_float(w, 5, p.vy);
        put_float(w, 6, p.vz);
    });
}

Bytes encode(const LinkStatus& s) {
    return bytes_of([&](Writer& w) {
        w.uint32_field_if_set(8, s.messages_sent);
        w.uint32_field_if_set(9, s.messages_received);
    });
}

// A record with severity 0 and an empty message adds no field here, while its JSON twin still has
// both keys.
Bytes encode(const StatusText& s) {
    return bytes_of([&](Writer& w) {
        if (s.severity != 0) w.int32_field(2, s.severity);
        if (!s.message.empty()) w.string_field(3, s.message);
    });
}

// Only the JSON twin of this record is made here; its `encode` is declared in records.hpp, as are
// those of `GlobalPosition`, `BatteryStatus` and `GpsStatus`.
std::string to_json(const VehicleState& s) {
    return json_of([&](JsonWriter& j) { j.key("type").i64(s.type).key("mode").i64(s.mode).key("state").i64(s.state); });
}

std::string to_json(const Attitude& a) {
    return json_of([&](JsonWriter& j) {
        j.key("roll").f32(a.roll).key("pitch").f32(a.pitch).key("yaw").f32(a.yaw);
        j.key("rollspeed").f32(a.rollspeed).key("pitchspeed").f32(a.pitchspeed).key("yawspeed").f32(a.yawspeed);
    });
}

std::string to_json(const GlobalPosition& p) {
    return json_of([&](JsonWriter& j) {
        j.key("lat").f32(p.lat).key("lon").f32(p.lon).key("alt").f32(p.alt).key("hdg").f32(p.hdg).key("vel").f32(p.vel);
    });
}

std::string to_json(const LocalPosition& p) {
    return json_of([&](JsonWriter& j) {
        j.key("x").f32(p.x).key("y").f32(p.y).key("z").f32(p.z);
        j.key("vx").f32(p.vx).key("vy").f32(p.vy).key("vz").f32(p.vz);
    });
}

std::string to_json(const BatteryStatus& s) {
    return json_of([&](JsonWriter& j) { j.key("battery_remaining").u64(s.battery_remaining); });
}

std::string to_json(const GpsStatus& s) {
    return json_of([&](JsonWriter& j) { j.key("satellites_visible").u64(s.satellites_visible); });
}

std::string to_json(const LinkStatus& s) {
    return json_of([&](JsonWriter& j) {
        j.key("messages_sent").u64(s.messages_sent).key("messages_received").u64(s.messages_received);
    });
}

std::string to_json(const StatusText& s) {
    return json_of([&](JsonWriter& j) { j.key("severity").i64(s.severity).key("message").string(s.message); });
}

}  // namespace exec_graph_proto::zenoh
