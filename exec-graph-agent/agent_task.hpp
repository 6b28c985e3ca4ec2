#pragma once
// The agent task: runs an agent's graph in time. It starts the start events, then waits on
// one task per event source (timers, tick, executor channel, user tasks, asynchronous nodes,
// statistics, debug state) and runs the graph for each event, obeying pause, resume and step,
// until the graph halts, a stop is requested, or no source that could make it run is left.
// After each run it delivers node errors, debug messages, network messages and telemetry
// through the agent's link.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "exec-graph-agent/agent.hpp"
#include "exec-graph-agent/time_driver.hpp"
#include "exec-graph-runner/graph/executor_channel.hpp"
#include "exec-graph-runner/graph/runner.hpp"
#include "exec-graph-runner/graph/state.hpp"
#include "support/async/gate.hpp"
#include "support/async/watch.hpp"

namespace exec_graph_connector::agent_task {

using agent::AgentHandle;
using exec_graph_runner::core::Value;
using exec_graph_runner::graph::Graph;
using exec_graph_runner::graph::GraphState;
using exec_graph_runner::graph::NodeId;
using exec_graph_runner::graph::StateKey;
using exec_graph_toolbox::error::GraphError;
using time_driver::Duration;
using time_driver::TimeDriver;

inline constexpr std::string_view log_target = "exec_graph_connector::agent_task";
inline constexpr std::string_view task_aborted_text = "task aborted";
inline constexpr std::string_view connector_not_found_text = "connector not found";
inline constexpr std::size_t firing_batch_limit = 1024;
// The most executor requests that one wake-up of the channel source takes (the channel holds
// at most `executor_channel_capacity`, so one batch empties it).
inline constexpr std::size_t request_batch_limit = exec_graph_runner::graph::executor_channel_capacity;

// Success carries the halt value (true also when no source is left), or the error that ended
// the task.
using AgentResult = std::expected<bool, GraphError>;

// Whether a run that has ended failed: its task failed, the graph halted with failure, or it
// ended because nothing was left to run after a node error that no catch took (a halt with
// success after such an error is no failure).
[[nodiscard]] bool run_failed(const AgentResult& result, AgentHandle& handle);

// ---- debug state and execution events ----

// The session's debug state: 0 pause, 1 resume, 2 step, 3 and above stop.
using DebugCell = support::async::Watch<std::uint8_t>;

// One execution event of the agent, as the debugger sees it.
struct SessionState {
    enum class Kind : std::uint8_t { running, paused, exec_start, exec_finish, exec_error };
    using Pairs = std::vector<std::pair<std::string, Value>>;

    Kind kind = Kind::running;
    std::optional<std::string> node;      // the node's name in the graph
    std::optional<std::string> exec_pin;  // the label of the flow input it was entered through
    Pairs inputs;
    Pairs outputs;                        // exec_finish
    std::optional<GraphError> error;      // exec_error

    [[nodiscard]] static SessionState running() { return {}; }
    [[nodiscard]] static SessionState paused() { return {Kind::paused}; }
};

// The session state cell: the latest execution event (null: none yet).
using SessionStateCell = support::async::Watch<std::shared_ptr<const SessionState>>;

// An execution event of `node` entered at `pin` (all ones: none) with these values; the labels
// come from the graph's pin metadata, values without a value or a label are left out.
[[nodiscard]] SessionState build_exec_event(SessionState::Kind kind, const Graph& graph, NodeId node,
                                            std::uint64_t pin, const std::vector<Value>& inputs,
                                            const std::vector<Value>& outputs = {},
                                            std::optional<GraphError> error = std::nullopt);
// The label of the node's flow input `pin`, or none.
[[nodiscard]] std::optional<std::string> exec_pin_label(const Graph& graph, NodeId node, std::uint64_t pin);

// ---- execution statistics ----

struct LinkKey {
    NodeId source;
    std::uint64_t outflow = 0;
    friend bool operator==(const LinkKey&, const LinkKey&) = default;
};
struct LinkKeyHash {
    std::size_t operator()(const LinkKey& k) const noexcept {
        return std::hash<std::uint64_t>{}(k.source.word() * 0x9e3779b97f4a7c15ull ^ k.outflow);
    }
};
struct NodeTime {
    Duration total;
    std::uint32_t count = 0;
    friend bool operator==(const NodeTime&, const NodeTime&) = default;
};

// What one statistics period shows: flow-link activations, the asynchronous nodes active in it
// and the times of those that finished.
struct StatsSnapshot {
    std::unordered_map<LinkKey, std::uint32_t, LinkKeyHash> link_counts;
    std::unordered_set<NodeId> active_nodes;
    std::unordered_map<NodeId, NodeTime> node_times;
};

struct ExecutionStats {
    StatsSnapshot period;
    std::unordered_set<NodeId> running;
};

// The statistics of one agent task, shared with its snapshot publication.
struct SharedStats {
    std::mutex mutex;
    ExecutionStats stats;
};

// The latest snapshot of a session (never null).
using StatsCell = support::async::Watch<std::shared_ptr<const StatsSnapshot>>;

// Counts `n` activations of the link (saturating at the largest u32).
void count_link(ExecutionStats& stats, NodeId source, std::uint64_t outflow, std::uint64_t n = 1);
void mark_async_started(ExecutionStats& stats, NodeId node);
void add_node_time(ExecutionStats& stats, NodeId node, Duration time);
// The current period's snapshot; a new period begins, whose active nodes are those running.
[[nodiscard]] StatsSnapshot take_stats(ExecutionStats& stats);

// ---- the outbox ----

// Logs the error (error level) and sends it through the graph's link (when its connector takes
// logs); "connector not found".
// The logged report names each located node's type after its id: "  wrap (math/float/wrap)".
std::expected<void, GraphError> send_agent_log(const Graph& graph, const GraphState& state, std::uint64_t time_us,
                                               const GraphError& error);
// The report of `error` as the program log shows it: the report form without its final line
// feed, each location line followed by the node's type when the graph has that node.
[[nodiscard]] std::string logged_report(const Graph& graph, const GraphError& error);
// Logs the message (info level) and sends it through the graph's link as a debug record whose
// stack trace is the path of `node`'s name; "connector not found". A link whose connector takes
// no logs is sent nothing, and no record is built for it.
std::expected<void, GraphError> send_agent_debug_log(const Graph& graph, const GraphState& state,
                                                     std::uint64_t time_us, std::string message, NodeId node);
// Delivers what the graph queued during a run: its node log, network messages and telemetry.
std::expected<void, GraphError> flush_agent_outbox(const Graph& graph, GraphState& state, Duration now);
// False while nothing was written to the graph's resources since the outbox was last delivered: then
// nothing waits in it and `flush_agent_outbox` would return at once (so its time need not be read).
[[nodiscard]] bool agent_outbox_may_hold(const GraphState& state);

// ---- signals ----

struct LivenessToken {};
using Token = std::shared_ptr<const LivenessToken>;

// The agent task's pause flag: true while paused. While it is set, every event source of the
// agent task stands still (their work is held at its next resumption); the debug-state watcher
// and the main loop itself are not held.
class PauseFlag {
public:
    explicit PauseFlag(bool paused);
    PauseFlag(const PauseFlag&) = delete;
    PauseFlag& operator=(const PauseFlag&) = delete;

    [[nodiscard]] bool paused() const { return cell_.borrow(); }
    // Stores the value as a new version and holds or releases the sources.
    void set(bool paused);
    [[nodiscard]] support::async::Watch<bool>::Receiver subscribe() const { return cell_.subscribe(); }
    // `ex` seen through the flag: work submitted to it runs only while the flag is false.
    [[nodiscard]] boost::asio::any_io_executor wrap(const boost::asio::any_io_executor& ex) const;

private:
    support::async::Gate gate_;
    support::async::Watch<bool>::Sender cell_;
};

// ---- the agent task ----

// What the agent task runs with. Pointers are borrowed for the whole task.
struct AgentTaskInputs {
    std::vector<NodeId> on_start;
    std::vector<std::pair<NodeId, Duration>> on_timer;
    std::vector<NodeId> on_tick;
    const Graph* graph = nullptr;
    GraphState* state = nullptr;
    StateKey key = exec_graph_runner::graph::agent_state_key;
    const DebugCell::Sender* debug_tx = nullptr;
    DebugCell::Receiver* debug_rx = nullptr;  // none: never debugged
    const SessionStateCell::Sender* session_state = nullptr;
    std::shared_ptr<SharedStats> stats;
    PauseFlag* pause = nullptr;
    std::optional<TimeDriver> driver;
    Duration tick_period = Duration::seconds(1);
    std::optional<StatsCell::Sender> stats_cell;
    // Where the event sources run; empty: the executor beneath the task's own.
    boost::asio::any_io_executor executor;
    // Counts the node errors that no catch took (the stack was empty after them) and the events
    // that failed to start; none: not counted.
    std::uint64_t* uncaught_errors = nullptr;
    // How stretches that no debugger steps through run: the fused driver, or the stepwise
    // reference (which the tests compare it with).
    exec_graph_runner::graph::Driver run_driver = exec_graph_runner::graph::Driver::Fused;
};

[[nodiscard]] boost::asio::awaitable<AgentResult> agent_task_main(AgentTaskInputs inputs);

// The cells of a session agent; all optional.
struct SessionCells {
    std::shared_ptr<const DebugCell::Sender> debug;
    std::shared_ptr<const SessionStateCell::Sender> state;
    std::optional<StatsCell::Sender> stats;
    // The driver of the stretches that no debugger steps through (`AgentTaskInputs::run_driver`).
    exec_graph_runner::graph::Driver run_driver = exec_graph_runner::graph::Driver::Fused;
};

// Runs the agent made by `create_agent` (borrowed for the whole run) with a tick period of one
// second. A graph that halted already returns its result at once. "connector not found",
// "timestamp not found" when the agent lacks its link or time driver.
[[nodiscard]] boost::asio::awaitable<AgentResult> run_agent_task(AgentHandle& handle, SessionCells cells = {});

// Runs the agent in real time: starts its time driver task beside the agent task; a driver
// task that fails (its sleep thread cannot start) ends the agent with that error.
// The agent is shared with the tasks, so that aborting this call leaves nothing dangling.
[[nodiscard]] boost::asio::awaitable<AgentResult> run_agent_real_time(std::shared_ptr<AgentHandle> handle,
                                                                      SessionCells cells = {});

// Runs the agent in stepped time on a context of its own: every poll runs what is ready;
// advancing sets the agent's clock, which fires the timers that fell due, and polls.
class SteppedRun {
public:
    explicit SteppedRun(AgentHandle& handle, SessionCells cells = {});
    SteppedRun(const SteppedRun&) = delete;
    SteppedRun& operator=(const SteppedRun&) = delete;
    ~SteppedRun();

    // Runs everything ready; true once the agent task has ended.
    bool poll();
    bool advance_to(Duration t);
    bool advance_by(Duration d);
    [[nodiscard]] Duration now() const;
    [[nodiscard]] bool finished() const;
    [[nodiscard]] const std::optional<AgentResult>& result() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

inline constexpr std::string_view invalid_speed_text = "simulation speed must be a positive, finite number";

// The simulated-time run: polls, then repeatedly waits `step` / `speed` in real time on a
// timer of the calling executor, polls (taking in what arrived meanwhile), waits, polling every
// `catch_up_poll_period`, until what moves with the clock has caught up with it
// (`time_driver_caught_up`, for at most `catch_up_limit`), advances the clock by `step` and
// polls, until the agent task ends. The agent makes progress only at these polls.
inline constexpr std::chrono::microseconds catch_up_poll_period{200};
inline constexpr std::chrono::seconds catch_up_limit{2};
[[nodiscard]] boost::asio::awaitable<AgentResult> run_agent_simulated(AgentHandle& handle, double speed,
                                                                      Duration step = Duration::millis(500));

}  // namespace exec_graph_connector::agent_task
