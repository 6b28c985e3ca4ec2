#pragma once
// The records of the Zenoh key space (keys.hpp) other than `Command`: what the agent service answers and
// publishes, the vehicle telemetry that the hub reads, and the hub's fleet summaries. Each has its Protocol
// Buffers form (`encode`) and its JSON twin (`to_json`, compact); the records that others send us have
// readers (`decode_*`).
//
//   record           fields (number, wire type)
//   AgentGraph       name 1, graph 2, error 3, project_uri 4: strings
//   MapFeatures      features 1: repeated MapFeature; error 2: string
//   MapFeature       node 1 string; type 2 int32; points 3: repeated MapPoint
//   MapPoint         x 1, y 2, z 3: floats
//   CommandResponse  the choice `response`: Error 1 or Uuid 2, strings
//   GlobalPosition   lat 1, lon 2, alt 3, hdg 8, vel 100: floats
//   VehicleState     type 2, mode 3, state 4: int32
//   BatteryStatus    battery_remaining 8: uint32
//   GpsStatus        satellites_visible 9: uint32
//   AgentPositions   positions 1: map<string, GlobalPosition>
//   AgentStates      states 1: map<string, AgentState>
//   AgentState       type 2, mode 3, state 4: int32; last_seen 5: uint64; gps_sat 6, battery 7: uint32
//
// Protocol Buffers: proto3, fields in number order; an empty string, a zero number and a float whose bits are
// zero are left out (a chosen Error or Uuid is written even when empty), and so is a map entry's value whose
// fields are all left out. Map keys are agent UUIDs in their hyphenated lower-case form. JSON: every field
// always present, in the order above; a float is its shortest 32-bit digits ("0.0" for zero), null when it is
// infinite or not a number.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "exec-graph-runner/core/uuid.hpp"
#include "support/error.hpp"

namespace exec_graph_proto::zenoh {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using exec_graph_runner::core::Uuid;

// The graph that the agent runs.
struct AgentGraph {
    std::string name;         // the active graph's name; "<none>" without a session
    std::string graph;        // the graph document as compact JSON text
    std::string error;        // the failure text; name and graph are empty then
    std::string project_uri;  // the link the project came from, empty without one
    friend bool operator==(const AgentGraph&, const AgentGraph&) = default;
};

struct MapPoint {
    float x = 0.0F;
    float y = 0.0F;
    float z = 0.0F;
    friend bool operator==(const MapPoint&, const MapPoint&) = default;
};

// `type`: 1 a position (one point), 2 a trajectory, 3 an area (the points of its outline).
struct MapFeature {
    std::string node;
    std::int32_t type = 0;
    std::vector<MapPoint> points;
    friend bool operator==(const MapFeature&, const MapFeature&) = default;
};

// The map features of the agent's graph, in the graph's node order.
struct MapFeatures {
    std::vector<MapFeature> features;
    std::string error;  // features is empty when it is set
    friend bool operator==(const MapFeatures&, const MapFeatures&) = default;
};

// The answer to a command: an error, the UUID of a session the command created, or nothing.
struct CommandResponse {
    enum class Kind : std::uint8_t { none, error, uuid };
    Kind kind = Kind::none;
    std::string text;

    [[nodiscard]] static CommandResponse error(std::string text) { return {Kind::error, std::move(text)}; }
    [[nodiscard]] static CommandResponse uuid(const Uuid& id) { return {Kind::uuid, id.to_string()}; }
    friend bool operator==(const CommandResponse&, const CommandResponse&) = default;
};

struct GlobalPosition {
    float lat = 0.0F;
    float lon = 0.0F;
    float alt = 0.0F;
    float hdg = 0.0F;
    float vel = 0.0F;
};

struct VehicleState {
    std::int32_t type = 0;
    std::int32_t mode = 0;
    std::int32_t state = 0;
    friend bool operator==(const VehicleState&, const VehicleState&) = default;
};

struct BatteryStatus {
    std::uint32_t battery_remaining = 0;
};

struct GpsStatus {
    std::uint32_t satellites_visible = 0;
};

// One agent in the hub's state summary.
struct AgentState {
    std::int32_t type = 0;
    std::int32_t mode = 0;
    std::int32_t state = 0;
    std::uint64_t last_seen = 0;  // whole seconds since 1970
    std::uint32_t gps_sat = 0;
    std::uint32_t battery = 0;
    friend bool operator==(const AgentState&, const AgentState&) = default;
};

// The fleet summaries, one entry per agent (in no particular order).
struct AgentPositions {
    std::vector<std::pair<Uuid, GlobalPosition>> positions;
};
struct AgentStates {
    std::vector<std::pair<Uuid, AgentState>> states;
};

[[nodiscard]] Bytes encode(const AgentGraph& record);
[[nodiscard]] Bytes encode(const MapFeatures& record);
[[nodiscard]] Bytes encode(const CommandResponse& record);
[[nodiscard]] Bytes encode(const GlobalPosition& record);
[[nodiscard]] Bytes encode(const VehicleState& record);
[[nodiscard]] Bytes encode(const BatteryStatus& record);
[[nodiscard]] Bytes encode(const GpsStatus& record);
[[nodiscard]] Bytes encode(const AgentPositions& record);
[[nodiscard]] Bytes encode(const AgentStates& record);

[[nodiscard]] std::string to_json(const AgentGraph& record);
[[nodiscard]] std::string to_json(const MapFeatures& record);
[[nodiscard]] std::string to_json(const CommandResponse& record);
[[nodiscard]] std::string to_json(const AgentPositions& record);
[[nodiscard]] std::string to_json(const AgentStates& record);

// Readers of the Protocol Buffers forms; unknown fields are skipped, absent ones read as their defaults. The
// error is the wire reader's ("failed to decode Protobuf message: ...", exec-graph-proto/wire.hpp).
[[nodiscard]] support::Result<AgentGraph> decode_agent_graph(ByteView bytes);
[[nodiscard]] support::Result<MapFeatures> decode_map_features(ByteView bytes);
[[nodiscard]] support::Result<CommandResponse> decode_command_response(ByteView bytes);
[[nodiscard]] support::Result<GlobalPosition> decode_global_position(ByteView bytes);
[[nodiscard]] support::Result<VehicleState> decode_vehicle_state(ByteView bytes);
[[nodiscard]] support::Result<BatteryStatus> decode_battery_status(ByteView bytes);
[[nodiscard]] support::Result<GpsStatus> decode_gps_status(ByteView bytes);

}  // namespace exec_graph_proto::zenoh
