// Debug forms of node ids and of the debug log.

#include <string_view>
#include <variant>

#include "exec-graph-runner/graph/debug_log.hpp"
#include "exec-graph-runner/graph/node_id.hpp"
#include "support/text/debug.hpp"

namespace exec_graph_runner::graph {

namespace {

// A level written as its unit name.
struct LevelForm {
    std::uint8_t level;
};

void debug_fmt(support::text::Formatter& f, LevelForm level) { f.write_str(debug_log_level_name(level.level)); }

// A telemetry sample as the tuple "Telemetry" holding its values.
void telemetry_fmt(support::text::Formatter& f, const std::vector<double>& values) {
    f.debug_tuple("Telemetry").field(values).finish();
}

}  // namespace

void debug_fmt(support::text::Formatter& f, NodeId id) {
    f.debug_tuple("NodeId").field(support::text::SlotKeyForm{id.index, id.version}).finish();
}

std::string_view debug_log_level_name(std::uint8_t level) noexcept { return level == 0 ? "Debug" : "Error"; }

void debug_fmt(support::text::Formatter& f, const DebugLogMessage& message) {
    f.debug_tuple("Message").field(std::string_view(message.text)).field(LevelForm{message.level}).finish();
}

void debug_fmt(support::text::Formatter& f, const DebugLogPayload& payload) {
    if (const auto* message = std::get_if<DebugLogMessage>(&payload)) {
        debug_fmt(f, *message);
    } else {
        telemetry_fmt(f, std::get<std::vector<double>>(payload));
    }
}

void debug_fmt(support::text::Formatter& f, const DebugLogEntry& entry) {
    f.debug_tuple("").field(entry.node).field(entry.payload).finish();
}

namespace {
// The queue as the list of its entries.
struct EntriesForm {
    const std::deque<DebugLogEntry>& entries;
};
void debug_fmt(support::text::Formatter& f, EntriesForm e) {
    auto list = f.debug_list();
    for (const DebugLogEntry& entry : e.entries) list.entry(entry);
    list.finish();
}
}  // namespace

void debug_fmt(support::text::Formatter& f, const DebugLog& log) {
    f.debug_tuple(DebugLog::resource_name).field(EntriesForm{log.entries}).finish();
}

}  // namespace exec_graph_runner::graph
