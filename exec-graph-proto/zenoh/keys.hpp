#pragma once
// The Zenoh key space of agents and of the hub:
//
//   vantorel/{prefix}/agents/{agent}/{leaf}    agent keys: the agent's UUID as 32 lower-case hex digits, or "*"
//   vantorel/{prefix}/map/{leaf}               the hub's fleet summaries
//
// The prefix is always "0". Every leaf but `heartbeat` carries Protocol Buffers and has a JSON twin, the same
// leaf with "_json". These functions only format and read text; whoever declares or publishes turns the text
// into a key expression (which fails for text that is not one).

#include <optional>
#include <string>
#include <string_view>

#include "exec-graph-runner/core/uuid.hpp"

namespace exec_graph_proto::zenoh {

using exec_graph_runner::core::Uuid;

inline constexpr std::string_view key_prefix = "0";
inline constexpr std::string_view json_suffix = "_json";

// The leaves of the key space.
namespace leaf {
inline constexpr std::string_view heartbeat = "heartbeat";
inline constexpr std::string_view command = "command";
inline constexpr std::string_view command_json = "command_json";
inline constexpr std::string_view graph = "graph";
inline constexpr std::string_view graph_json = "graph_json";
inline constexpr std::string_view map_features = "map_features";
inline constexpr std::string_view map_features_json = "map_features_json";
inline constexpr std::string_view status = "status";
inline constexpr std::string_view global_position = "global_position";
inline constexpr std::string_view battery_status = "battery_status";
inline constexpr std::string_view gps_status = "gps_status";
inline constexpr std::string_view agent_positions = "agent_positions";
inline constexpr std::string_view agent_positions_json = "agent_positions_json";
inline constexpr std::string_view agent_states = "agent_states";
inline constexpr std::string_view agent_states_json = "agent_states_json";
}  // namespace leaf

// The agent segment: the UUID's 16 bytes in order, two lower-case hex digits each, no hyphens
// (0a1b2c3d-0000-4000-8000-00000000000f gives 0a1b2c3d00004000800000000000000f).
[[nodiscard]] std::string agent_id_text(const Uuid& id);

// "vantorel/{prefix}/agents/{agent}/{leaf}"; `agent` is `agent_id_text` of a UUID or "*".
[[nodiscard]] std::string agent_key(std::string_view prefix, std::string_view agent, std::string_view leaf);
// "vantorel/{prefix}/map/{leaf}".
[[nodiscard]] std::string map_key(std::string_view prefix, std::string_view leaf);

// The agent of a key under "vantorel/0/agents/": its segment read as a UUID in any standard text form; none
// for any other key or a segment that is not a UUID.
[[nodiscard]] std::optional<Uuid> sys_id_from_key(std::string_view key);

}  // namespace exec_graph_proto::zenoh
