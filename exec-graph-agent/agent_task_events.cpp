// Execution events, statistics, the outbox and the pause flag of the agent task.

#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "exec-graph-agent/agent_task.hpp"
#include "exec-graph-runner/graph/debug_log.hpp"
#include "exec-graph-runner/graph/model.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "support/async/task.hpp"
#include "support/log.hpp"
#include "support/text/echo.hpp"

namespace exec_graph_connector::agent_task {

namespace gr = exec_graph_runner::graph;
using exec_graph_toolbox::error::split_node_path;
using exec_graph_toolbox::error::StackTrace;

std::optional<std::string> exec_pin_label(const Graph& graph, NodeId node, std::uint64_t pin) {
    // The all-ones pin stands for "entered through no flow input" and is no index, so it is turned
    // away before the cast and the lookup.
    if (pin == gr::pure_pin || !graph.meta) return std::nullopt;
    auto name = graph.meta->nodes.flow_input_name(node, static_cast<std::size_t>(pin));
    if (!name) return std::nullopt;
    return std::string(*name);
}

// Without graph metadata the event still carries its kind and error, but no node name, pin label,
// inputs or outputs.
SessionState build_exec_event(SessionState::Kind kind, const Graph& graph, NodeId node, std::uint64_t pin,
                              const std::vector<Value>& inputs, const std::vector<Value>& outputs,
                              std::optional<GraphError> error) {
    SessionState event;
    event.kind = kind;
    if (graph.meta) {
        if (auto name = graph.meta->nodes.node_name_of(node)) event.node = std::string(*name);
    }
    event.exec_pin = exec_pin_label(graph, node, pin);
    // Values are matched to labels by their position in the full list, so a skipped value does not
    // shift the ones after it: inputs {3, none, 5} under the labels a, b, c give a=3 and c=5.
    auto pairs = [&](const std::vector<Value>& values, bool input) {
        SessionState::Pairs out;
        out.reserve(4);
        if (!graph.meta) return out;
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (!values[i].has_value()) continue;
            auto label = input ? graph.meta->nodes.data_input_name(node, i) : graph.meta->nodes.data_output_name(node, i);
            if (!label) continue;
            out.emplace_back(std::string(*label), values[i]);
        }
        return out;
    };
    event.inputs = pairs(inputs, true);
    event.outputs = pairs(outputs, false);
    event.error = std::move(error);
    return event;
}

// ---- statistics ----

void count_link(ExecutionStats& stats, NodeId source, std::uint64_t outflow, std::uint64_t n) {
    // The first activation of a link creates its entry with a count of zero, which the next lines
    // raise.
    std::uint32_t& held = stats.period.link_counts[LinkKey{source, outflow}];
    constexpr std::uint32_t most = std::numeric_limits<std::uint32_t>::max();
    // Compares `n` with the room that is left, because adding first could wrap around. With
    // 4294967290 held the room is 5: n = 4 gives 4294967294, while n = 5 or more gives the largest
    // value. The cast loses nothing, since `n` is then below that room.
    held = n >= most - held ? most : held + static_cast<std::uint32_t>(n);
}

// The node goes into two sets: `running` lasts across periods until the node finishes, while
// `active_nodes` belongs to the current period alone. No function of this group takes a lock, so
// statistics held in a `SharedStats` need its mutex held around the call.
void mark_async_started(ExecutionStats& stats, NodeId node) {
    stats.running.insert(node);
    stats.period.active_nodes.insert(node);
}

void add_node_time(ExecutionStats& stats, NodeId node, Duration time) {
    // Only `running` forgets the node. It stays in the period's `active_nodes`, so the snapshot
    // that shows its time also shows it as active.
    stats.running.erase(node);
    NodeTime& t = stats.period.node_times[node];
    t.total = t.total + time;
    ++t.count;
}

// A node that starts in the first period and finishes in the third is active in all three
// snapshots, but its time appears only in the third, the period in which `add_node_time` was
// called.
StatsSnapshot take_stats(ExecutionStats& stats) {
    StatsSnapshot out = std::move(stats.period);
    // A moved-from container may still hold anything, so the period is reset explicitly before the
    // running nodes are put into it.
    stats.period = StatsSnapshot{};
    stats.period.active_nodes.insert(stats.running.begin(), stats.running.end());
    return out;
}

// ---- the outbox ----

namespace {

struct Link {
    connector::SharedConnectorHandle link;
    agent::Uuid id;
};

// Copies the connector handle and the agent id out of the resource, so that the caller can send
// without holding on to the resource, and the connector stays alive meanwhile.
std::optional<Link> link_of(const GraphState& state) {
    auto res = state.resources->get_resource<connector::ConnectorResource>();
    if (!res) return std::nullopt;
    return Link{(*res)->connector, (*res)->agent_id};
}

GraphError connector_not_found() { return GraphError(std::string(connector_not_found_text)); }

// A time too large for 64-bit microseconds throws; it is never cut down to a wrong timestamp.
std::uint64_t micros_or_die(Duration t) {
    auto us = t.as_micros();
    if (!us) throw std::overflow_error("internal error: agent time does not fit in microseconds");
    return *us;
}

// The result is a view and not a copy, so it must not be kept longer than the graph's metadata.
std::optional<std::string_view> node_name(const Graph& graph, NodeId node) {
    if (!graph.meta) return std::nullopt;
    return graph.meta->nodes.node_name_of(node);
}

}  // namespace

// Works in two directions: line ends are collected from the bottom of the report upwards, node
// paths are built from the outermost location inwards, and the last loop pairs the two lists in
// opposite order.
std::string logged_report(const Graph& graph, const GraphError& error) {
    std::string report = error.report();
    // With the final line feed gone, the report's size is the end of the last location's line,
    // which is where the upward walk starts.
    if (!report.empty() && report.back() == '\n') report.pop_back();
    const auto& locations = error.locations();
    if (locations.empty() || !graph.meta) return report;
    // The report's last lines are its locations, one each, in order (the message before them
    // may span lines of its own). Each gets the type of the node its path names.
    std::vector<std::size_t> line_ends;
    // For "boom\n  a\n  b" with two locations the walk records 12, the end of the text, then 8,
    // the line feed after "a", and stops at the feed after "boom".
    for (std::size_t at = report.size(), n = 0; n < locations.size(); ++n) {
        line_ends.push_back(at);
        const std::size_t feed = report.rfind('\n', at - 1);
        // Fewer line feeds than locations means the text is not laid out one line per location, so
        // the report is returned without types.
        if (feed == std::string::npos) return report;
        at = feed;
    }
    std::string path;
    std::vector<std::string> types(locations.size());
    for (std::size_t i = 0; i < locations.size(); ++i) {
        // Each location is named relative to the one before it, so the path grows: locations a and
        // b are looked up as "a" and then "a::b".
        path = i == 0 ? locations[i].node : path + "::" + locations[i].node;
        const auto key = graph.meta->nodes.node_key_by_name(path);
        // An unknown node leaves its type text empty, and the insertion below then adds nothing to
        // its line. The path still keeps the name for the locations that follow.
        if (!key) continue;
        if (const auto type = graph.meta->nodes.node_type_name(*key)) types[i] = fmt::format(" ({})", support::text::echo(*type));
    }
    // line_ends[0] ends the last location's line: insert from the end backwards.
    for (std::size_t n = 0; n < locations.size(); ++n) report.insert(line_ends[n], types[locations.size() - 1 - n]);
    return report;
}

std::expected<void, GraphError> send_agent_log(const Graph& graph, const GraphState& state, std::uint64_t time_us,
                                               const GraphError& error) {
    // The level is asked first because building the report costs a metadata lookup per location.
    // This comes before the link is looked up, so an error reaches the program log even when there
    // is no connector.
    if (support::log::enabled(support::log::Level::error, log_target))
        support::log::write_text(support::log::Level::error, log_target, logged_report(graph, error));
    auto link = link_of(state);
    if (!link) return std::unexpected(connector_not_found());
    connector::Connector& to = link->link->connector();
    // A connector that takes no logs counts as success, not as an error.
    if (!to.takes_logs()) return {};
    return to.send_log(link->id, time_us, error.message(), error.locations(), true);
}

std::expected<void, GraphError> send_agent_debug_log(const Graph& graph, const GraphState& state,
                                                     std::uint64_t time_us, std::string message, NodeId node) {
    // Must come before the send below, which moves the message away.
    support::log::log_text(support::log::Level::info, log_target, message);
    auto link = link_of(state);
    if (!link) return std::unexpected(connector_not_found());
    connector::Connector& to = link->link->connector();
    if (!to.takes_logs()) return {};
    const std::optional<std::string_view> name = node_name(graph, node);
    // A node without a name is sent with an empty stack trace.
    return to.send_log(link->id, time_us, std::move(message), name ? split_node_path(*name) : StackTrace{}, false);
}

namespace {

// The queues a delivery takes out, kept per thread: a delivery swaps the graph's full queues
// for these emptied ones, so the blocks of a queue are allocated once and not at every
// delivery. A delivery that starts while another runs on the same thread takes fresh ones.
struct OutboxScratch {
    std::deque<gr::DebugLogEntry> log;
    std::vector<agent::OutgoingNetworkMessage> messages;
    std::vector<agent::TelemetryRecord> records;
    bool busy = false;
};

thread_local OutboxScratch outbox_scratch;

// This thread's scratch queues, empty, for one delivery.
class ScratchUse {
public:
    // `own_` stays null when this delivery uses the thread's queues; only then does it set the
    // busy flag, and only then may it clear it. A nested delivery therefore leaves the outer one's
    // claim alone.
    ScratchUse() : own_(outbox_scratch.busy ? std::make_unique<OutboxScratch>() : nullptr) {
        if (!own_) outbox_scratch.busy = true;
    }
    ScratchUse(const ScratchUse&) = delete;
    ScratchUse& operator=(const ScratchUse&) = delete;
    // Runs on early returns and exceptions too. The queues must be empty before the next delivery,
    // as its swap hands them to the graph, and leftovers would be delivered a second time.
    ~ScratchUse() {
        OutboxScratch& s = get();
        s.log.clear();
        s.messages.clear();
        s.records.clear();
        if (!own_) s.busy = false;
    }
    OutboxScratch& get() { return own_ ? *own_ : outbox_scratch; }

private:
    std::unique_ptr<OutboxScratch> own_;
};

}  // namespace

bool agent_outbox_may_hold(const GraphState& state) {
    // The change count means something only for the resources object it was read from, so a
    // replaced object counts as undelivered even when its count happens to be equal.
    return state.delivered_from != state.resources.get() || state.delivered_at_change != state.resources->changes();
}

std::expected<void, GraphError> flush_agent_outbox(const Graph& graph, GraphState& state, Duration now) {
    // Converted first, so that a time that does not fit throws before any queue has been taken.
    const std::uint64_t time_us = micros_or_die(now);
    gr::GraphResources& resources = *state.resources;
    // Nothing written since the last delivery: nothing queued. The count is read before the
    // queues are taken, so a write that comes meanwhile moves it for the next delivery.
    if (!agent_outbox_may_hold(state)) return {};
    state.delivered_from = &resources;
    state.delivered_at_change = resources.changes();

    // Each queue is taken out before anything is sent: a guard holds its shard's lock.
    ScratchUse scratch;
    // Each queue that is there is taken under one lock of its shard.
    if (auto log = resources.drain_if_present<gr::DebugLog>()) {
        std::deque<gr::DebugLogEntry>& entries = scratch.get().log;
        entries.swap((*log)->entries);
        // The guard is released before the loop, because the sends go back to the resources
        // through `link_of`.
        log.reset();
        for (gr::DebugLogEntry& entry : entries) {
            auto* message = std::get_if<gr::DebugLogMessage>(&entry.payload);
            if (message == nullptr) continue;  // telemetry of debug nodes: not reported here
            // Level 1 is reported as an error located at the node, and any other level as a debug
            // message. Send results are ignored, so a missing connector does not stop the
            // remaining entries or the queues below.
            if (message->level == 1) {
                const std::optional<std::string_view> name = node_name(graph, entry.node);
                (void)send_agent_log(graph, state, time_us,
                                     GraphError(std::move(message->text), split_node_path(name.value_or(""))));
            } else {
                (void)send_agent_debug_log(graph, state, time_us, std::move(message->text), entry.node);
            }
        }
    }

    if (auto box = resources.drain_if_present<agent::NetworkOutbox>()) {
        std::vector<agent::OutgoingNetworkMessage>& messages = scratch.get().messages;
        messages.swap((*box)->messages);
        box.reset();
        // The link is needed only when something waits, so an agent without a connector delivers
        // an empty outbox successfully.
        if (!messages.empty()) {
            auto link = link_of(state);
            if (!link) return std::unexpected(connector_not_found());
            for (agent::OutgoingNetworkMessage& m : messages)
                connector::broadcast_network_message(*link->link, link->id, m.target, m.channel, std::move(m.values));
        }
    }

    if (auto box = resources.drain_if_present<agent::TelemetryOutbox>()) {
        std::vector<agent::TelemetryRecord>& records = scratch.get().records;
        records.swap((*box)->records);
        box.reset();
        if (!records.empty()) {
            auto link = link_of(state);
            if (!link) return std::unexpected(connector_not_found());
            for (agent::TelemetryRecord& r : records) {
                auto sent = link->link->connector().send_telemetry(time_us, link->id, r.type, std::move(r.value));
                // A record that fails is logged and the remaining ones are still sent; the
                // delivery as a whole still succeeds.
                if (!sent) support::log::error(log_target, "failed to send telemetry: {}", sent.error().report());
            }
        }
    }
    return {};
}

// ---- pause flag ----

PauseFlag::PauseFlag(bool paused) : gate_(!paused), cell_(support::async::Watch<bool>::channel(paused).first) {}

// The two orders mirror each other. Pausing closes the gate before the flag is published, so
// whoever sees true finds the sources already held. Resuming publishes false before the gate
// opens, so released work does not still read the old true.
void PauseFlag::set(bool paused) {
    if (paused) {
        gate_.pause();
        (void)cell_.send(true);
    } else {
        (void)cell_.send(false);
        gate_.resume();
    }
}

boost::asio::any_io_executor PauseFlag::wrap(const boost::asio::any_io_executor& ex) const {
    return support::async::gated_executor(gate_, ex);
}

}  // namespace exec_graph_connector::agent_task
