#pragma once
// The agent's event node types that raise their node from a background task of the agent:
// "flow/debug_emitter" (periodically, for tests) and "event/on_action" (when a user triggers
// the action of the node's name).

#include <string_view>

#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_connector::nodes::events {

inline constexpr std::string_view debug_emitter_target = "exec_graph_connector::nodes::debug_emitter";
inline constexpr std::string_view frequency_missing_text = "`Frequency` missing";
inline constexpr std::string_view frequency_not_float_text = "`Frequency` is not a float";
inline constexpr std::string_view invalid_frequency_text = "invalid frequency, must be > 0";
inline constexpr std::string_view period_rounds_to_zero_text = "invalid frequency, period rounds to zero";
inline constexpr std::string_view error_missing_text = "`Error` missing";
inline constexpr std::string_view error_not_bool_text = "`Error` is not a bool";
inline constexpr std::string_view action_channel_closed_text = "action channel closed";

// Each registers its node type with docs, label and category; the caller holds the write lock.
void register_debug_emitter_node(exec_graph_runner::registry::Registry& registry);
void register_on_action_node(exec_graph_runner::registry::Registry& registry);

}  // namespace exec_graph_connector::nodes::events
