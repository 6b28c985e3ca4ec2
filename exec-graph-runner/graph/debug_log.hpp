#pragma once
// The node log of a graph: a queue of entries that the interpreter (error messages, level 1)
// and the log nodes (level 0, telemetry) append and the agent and the tools drain.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "exec-graph-runner/graph/node_id.hpp"

namespace support::text {
class Formatter;
}

namespace exec_graph_runner::graph {

class GraphResources;

struct DebugLogMessage {
    std::string text;
    std::uint8_t level = 0;
    friend bool operator==(const DebugLogMessage&, const DebugLogMessage&) = default;
};

using DebugLogPayload = std::variant<DebugLogMessage, std::vector<double>>;

struct DebugLogEntry {
    NodeId node;
    DebugLogPayload payload;
};

struct DebugLog {
    static constexpr std::string_view resource_name = "DebugLog";
    std::deque<DebugLogEntry> entries;
};

// Debug forms: the level as the unit "Debug" (0) or "Error" (any other); an entry as the
// pair of its node and its payload, the payload as the tuple "Message" (text, level) or
// "Telemetry" (list of values); the log as the tuple "DebugLog" holding the list of its
// entries, front first.
//   DebugLog([(NodeId(5v3), Message("ready", Debug)), (NodeId(2v1), Telemetry([1.0, 2.5]))])
[[nodiscard]] std::string_view debug_log_level_name(std::uint8_t level) noexcept;
void debug_fmt(support::text::Formatter& f, const DebugLogMessage& message);
void debug_fmt(support::text::Formatter& f, const DebugLogPayload& payload);
void debug_fmt(support::text::Formatter& f, const DebugLogEntry& entry);
void debug_fmt(support::text::Formatter& f, const DebugLog& log);

// Appends one entry to the graph's log, creating the log on first use.
void debug_log_push(GraphResources& resources, NodeId node, DebugLogPayload payload);

}  // namespace exec_graph_runner::graph
