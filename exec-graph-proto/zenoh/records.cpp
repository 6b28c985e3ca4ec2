/*
 * Turns agent records into Protocol Buffers bytes, writes some of them as JSON as well, and reads
 * all but the two fleet summaries back from bytes. Encoders append to a local buffer through a
 * Writer, with nested messages bracketed by begin and end. Decoders share decode_with, which
 * passes each field key to a merge function that stores the value or skips an unknown number. The
 * field numbers stand separately in the writing and reading code, so both sides must change
 * together.
 */
#include "exec-graph-proto/zenoh/records.hpp"

#include <bit>

#include "exec-graph-proto/wire.hpp"
#include "support/json/write.hpp"

namespace exec_graph_proto::zenoh {

namespace {

using wire::Key;
using wire::Reader;
using wire::Writer;

void write_fields(Writer& w, const MapPoint& p) {
    w.float_field_if_set(1, p.x);
    w.float_field_if_set(2, p.y);
    w.float_field_if_set(3, p.z);
}

// Writes bare fields with no tag or length around them, so the same function serves a whole
// GlobalPosition message and the value of a map entry.
void write_fields(Writer& w, const GlobalPosition& p) {
    w.float_field_if_set(1, p.lat);
    w.float_field_if_set(2, p.lon);
    w.float_field_if_set(3, p.alt);
    w.float_field_if_set(8, p.hdg);
    // Field numbers above 15 need a longer key: 100 with the 32-bit wire type is 805, sent as the
    // two bytes A5 06, where lat's key is the single byte 0D.
    w.float_field_if_set(100, p.vel);
}

// Numbers 2 to 4 carry the same three values as in the VehicleState encoder, and the counters
// follow from 5.
void write_fields(Writer& w, const AgentState& s) {
    w.int32_field_if_set(2, s.type);
    w.int32_field_if_set(3, s.mode);
    w.int32_field_if_set(4, s.state);
    w.uint64_field_if_set(5, s.last_seen);
    w.uint64_field_if_set(6, s.gps_sat);
    w.uint64_field_if_set(7, s.battery);
}

// A proto3 map<string, V> keyed by UUID: one entry message per element, its value left out when empty.
template <class V>
Bytes encode_map(const std::vector<std::pair<Uuid, V>>& entries) {
    Bytes out;
    Writer w(out);
    // Both buffers live outside the loop so their storage is reused; each must be cleared before
    // an element is written, or it would carry over the previous one.
    std::string key;
    Bytes value;
    for (const auto& [id, v] : entries) {
        key.clear();
        id.append_to(key);
        value.clear();
        // The value goes to its own buffer first, because whether field 2 is written at all
        // depends on whether any of its fields produced bytes.
        Writer vw(value);
        write_fields(vw, v);
        const auto entry = w.begin(1);
        // The key is written unconditionally, so an agent whose values are all at their defaults
        // still gets an entry, holding the key alone. Entries keep the vector's order and
        // duplicates are not merged.
        w.string_field(1, key);
        if (!value.empty()) w.bytes_field(2, value);
        w.end(entry);
    }
    return out;
}

// ---- JSON ----

using JsonWriter = support::json::Writer;

// Owns the output string for the time of the call: fill receives a writer bound to it and must
// close every object and array it opens.
template <class Fill>
std::string json_text(Fill fill) {
    std::string out;
    JsonWriter j(out);
    fill(j);
    return out;
}

// Unlike the binary form, the JSON form writes every field, including those at their defaults.
void write_json(JsonWriter& j, const GlobalPosition& p) {
    j.begin_object();
    j.key("lat").f32(p.lat).key("lon").f32(p.lon).key("alt").f32(p.alt).key("hdg").f32(p.hdg).key("vel").f32(p.vel);
    j.end_object();
}

void write_json(JsonWriter& j, const AgentState& s) {
    j.begin_object();
    j.key("type").i64(s.type).key("mode").i64(s.mode).key("state").i64(s.state);
    j.key("last_seen").u64(s.last_seen).key("gps_sat").u64(s.gps_sat).key("battery").u64(s.battery);
    j.end_object();
}

// Gives {"positions": {uuid: {...}}} for the name "positions". The keys come from the same
// append_to as in encode_map, so both forms name an agent with the same text. A UUID that occurs
// twice in the vector is written as a key twice.
template <class V>
std::string map_json(std::string_view name, const std::vector<std::pair<Uuid, V>>& entries) {
    return json_text([&](JsonWriter& j) {
        std::string key;
        j.begin_object().key(name).begin_object();
        for (const auto& [id, value] : entries) {
            key.clear();
            id.append_to(key);
            j.key(key);
            write_json(j, value);
        }
        j.end_object().end_object();
    });
}

// ---- reading ----

template <class R, class Merge>
support::Result<R> decode_with(ByteView bytes, Merge merge) {
    // Value-initialised, so a field that never appears in the input keeps its default; this is the
    // counterpart of the encoders leaving defaults out.
    R record{};
    Reader r(bytes);
    // On failure the half-filled record is dropped and only the reader's error goes back, so merge
    // functions may change the record before their read has succeeded.
    if (!r.fields([&](Reader& rr, Key k) { return merge(rr, record, k); })) return std::unexpected(r.take_error());
    return record;
}

// In each case `at` runs only when the read has failed, and names the message and field. Nested
// readers fail from the inside out, so a bad x is named first as MapPoint x, then as MapFeature
// points, then as MapFeatures features.
bool merge_point_field(Reader& r, MapPoint& p, Key k) {
    switch (k.field) {
    case 1: return r.read_float(k, p.x) || r.at("MapPoint", "x");
    case 2: return r.read_float(k, p.y) || r.at("MapPoint", "y");
    case 3: return r.read_float(k, p.z) || r.at("MapPoint", "z");
    default: return r.skip(k);
    }
}

bool merge_feature_field(Reader& r, MapFeature& f, Key k) {
    switch (k.field) {
    case 1: return r.read_string(k, f.node) || r.at("MapFeature", "node");
    case 2: return r.read_int32(k, f.type) || r.at("MapFeature", "type");
    case 3: {
        // Each occurrence of field 3 adds one point, so the wire order is kept and an empty
        // sub-message still counts as a point at the defaults. The reference stays valid while the
        // point is read, since merge_point_field changes only that point and never the vector.
        MapPoint& p = f.points.emplace_back();
        return r.message(k, [&](Reader& rr, Key kk) { return merge_point_field(rr, p, kk); }) ||
               r.at("MapFeature", "points");
    }
    default: return r.skip(k);
    }
}

}  // namespace

// ---- AgentGraph ----

Bytes encode(const AgentGraph& g) {
    Bytes out;
    Writer w(out);
    w.string_field_if_set(1, g.name);
    w.string_field_if_set(2, g.graph);
    w.string_field_if_set(3, g.error);
    w.string_field_if_set(4, g.project_uri);
    return out;
}

std::string to_json(const AgentGraph& g) {
    return json_text([&](JsonWriter& j) {
        j.begin_object();
        j.key("name").string(g.name).key("graph").string(g.graph).key("error").string(g.error);
        j.key("project_uri").string(g.project_uri);
        j.end_object();
    });
}

support::Result<AgentGraph> decode_agent_graph(ByteView bytes) {
    return decode_with<AgentGraph>(bytes, [](Reader& r, AgentGraph& g, Key k) {
        switch (k.field) {
        case 1: return r.read_string(k, g.name) || r.at("AgentGraph", "name");
        case 2: return r.read_string(k, g.graph) || r.at("AgentGraph", "graph");
        case 3: return r.read_string(k, g.error) || r.at("AgentGraph", "error");
        case 4: return r.read_string(k, g.project_uri) || r.at("AgentGraph", "project_uri");
        default: return r.skip(k);
        }
    });
}

// ---- MapFeatures ----

Bytes encode(const MapFeatures& m) {
    Bytes out;
    Writer w(out);
    for (const MapFeature& f : m.features) {
        const auto feature = w.begin(1);
        w.string_field_if_set(1, f.node);
        w.int32_field_if_set(2, f.type);
        for (const MapPoint& p : f.points) {
            // Opened and closed inside the feature's own begin and end; the inner message has to
            // be closed first. A point at the origin has no fields but is still framed, so the
            // number of points survives.
            const auto point = w.begin(3);
            write_fields(w, p);
            w.end(point);
        }
        w.end(feature);
    }
    w.string_field_if_set(2, m.error);
    return out;
}

std::string to_json(const MapFeatures& m) {
    return json_text([&](JsonWriter& j) {
        j.begin_object().key("features").begin_array();
        for (const MapFeature& f : m.features) {
            j.begin_object().key("node").string(f.node).key("type").i64(f.type).key("points").begin_array();
            for (const MapPoint& p : f.points)
                j.begin_object().key("x").f32(p.x).key("y").f32(p.y).key("z").f32(p.z).end_object();
            j.end_array().end_object();
        }
        j.end_array().key("error").string(m.error).end_object();
    });
}

support::Result<MapFeatures> decode_map_features(ByteView bytes) {
    return decode_with<MapFeatures>(bytes, [](Reader& r, MapFeatures& m, Key k) {
        switch (k.field) {
        case 1: {
            // Safe to hold by reference during the nested read: merge_feature_field grows this
            // feature's points, not the list of features.
            MapFeature& f = m.features.emplace_back();
            return r.message(k, [&](Reader& rr, Key kk) { return merge_feature_field(rr, f, kk); }) ||
                   r.at("MapFeatures", "features");
        }
        case 2: return r.read_string(k, m.error) || r.at("MapFeatures", "error");
        default: return r.skip(k);
        }
    });
}

// ---- CommandResponse ----

Bytes encode(const CommandResponse& c) {
    Bytes out;
    Writer w(out);
    // Uses string_field rather than the if_set form because the field's presence carries the
    // choice. An error with empty text is sent as 0A 00 and reads back as an error, while kind
    // none writes no bytes at all.
    if (c.kind == CommandResponse::Kind::error) w.string_field(1, c.text);
    if (c.kind == CommandResponse::Kind::uuid) w.string_field(2, c.text);
    return out;
}

std::string to_json(const CommandResponse& c) {
    return json_text([&](JsonWriter& j) {
        j.begin_object().key("response");
        // The choice becomes null or an object with one key, such as
        // {"response":{"Error":"text"}}.
        if (c.kind == CommandResponse::Kind::none)
            j.null();
        else
            j.begin_object().key(c.kind == CommandResponse::Kind::error ? "Error" : "Uuid").string(c.text).end_object();
        j.end_object();
    });
}

support::Result<CommandResponse> decode_command_response(ByteView bytes) {
    return decode_with<CommandResponse>(bytes, [](Reader& r, CommandResponse& c, Key k) {
        switch (k.field) {
        // Both members share `text`, so if the input holds both fields, the kind follows the one
        // that comes last.
        case 1: c.kind = CommandResponse::Kind::error; return r.read_string(k, c.text) || r.at("CommandResponse", "Error");
        case 2: c.kind = CommandResponse::Kind::uuid; return r.read_string(k, c.text) || r.at("CommandResponse", "Uuid");
        default: return r.skip(k);
        }
    });
}

// ---- telemetry ----

Bytes encode(const GlobalPosition& p) {
    Bytes out;
    Writer w(out);
    write_fields(w, p);
    return out;
}

Bytes encode(const VehicleState& s) {
    Bytes out;
    Writer w(out);
    w.int32_field_if_set(2, s.type);
    w.int32_field_if_set(3, s.mode);
    w.int32_field_if_set(4, s.state);
    return out;
}

Bytes encode(const BatteryStatus& s) {
    Bytes out;
    Writer w(out);
    // The decoder reads this field as uint32. Both widths use the same varint form, so a given
    // value has the same bytes either way: 75 is 4B.
    w.uint64_field_if_set(8, s.battery_remaining);
    return out;
}

Bytes encode(const GpsStatus& s) {
    Bytes out;
    Writer w(out);
    w.uint64_field_if_set(9, s.satellites_visible);
    return out;
}

support::Result<GlobalPosition> decode_global_position(ByteView bytes) {
    return decode_with<GlobalPosition>(bytes, [](Reader& r, GlobalPosition& p, Key k) {
        switch (k.field) {
        case 1: return r.read_float(k, p.lat) || r.at("GlobalPosition", "lat");
        case 2: return r.read_float(k, p.lon) || r.at("GlobalPosition", "lon");
        case 3: return r.read_float(k, p.alt) || r.at("GlobalPosition", "alt");
        case 8: return r.read_float(k, p.hdg) || r.at("GlobalPosition", "hdg");
        case 100: return r.read_float(k, p.vel) || r.at("GlobalPosition", "vel");
        default: return r.skip(k);
        }
    });
}

support::Result<VehicleState> decode_vehicle_state(ByteView bytes) {
    return decode_with<VehicleState>(bytes, [](Reader& r, VehicleState& s, Key k) {
        switch (k.field) {
        case 2: return r.read_int32(k, s.type) || r.at("VehicleState", "type");
        case 3: return r.read_int32(k, s.mode) || r.at("VehicleState", "mode");
        case 4: return r.read_int32(k, s.state) || r.at("VehicleState", "state");
        default: return r.skip(k);
        }
    });
}

support::Result<BatteryStatus> decode_battery_status(ByteView bytes) {
    return decode_with<BatteryStatus>(bytes, [](Reader& r, BatteryStatus& s, Key k) {
        // A single known field needs no switch; any other number is skipped, as in the other
        // decoders.
        if (k.field == 8) return r.read_uint32(k, s.battery_remaining) || r.at("BatteryStatus", "battery_remaining");
        return r.skip(k);
    });
}

support::Result<GpsStatus> decode_gps_status(ByteView bytes) {
    return decode_with<GpsStatus>(bytes, [](Reader& r, GpsStatus& s, Key k) {
        if (k.field == 9) return r.read_uint32(k, s.satellites_visible) || r.at("GpsStatus", "satellites_visible");
        return r.skip(k);
    });
}

// ---- the hub's summaries ----

Bytes encode(const AgentPositions& p) { return encode_map(p.positions); }
// The map sits in field 1, the number encode_map writes for each entry, and is the summary's sole
// field, so the map's bytes are the whole message.
Bytes encode(const AgentStates& s) { return encode_map(s.states); }
std::string to_json(const AgentPositions& p) { return map_json("positions", p.positions); }
std::string to_json(const AgentStates& s) { return map_json("states", s.states); }

}  // namespace exec_graph_proto::zenoh
