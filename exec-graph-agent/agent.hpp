#pragma once
// An agent: one built graph with its state, its event lists and the resources through which
// its node types reach the agent (its id, clock, link, outboxes, executor channel and user
// tasks). `create_agent` makes one; `run_agent_task` (agent_task.hpp) runs it.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exec-graph-agent/connector.hpp"
#include "exec-graph-agent/project/project.hpp"
#include "exec-graph-agent/time_driver.hpp"
#include "exec-graph-runner/graph/builder.hpp"
#include "exec-graph-runner/graph/executor_channel.hpp"
#include "exec-graph-runner/graph/model.hpp"
#include "exec-graph-runner/graph/state.hpp"

namespace exec_graph_runner::graph {
class ExecContext;
}

namespace exec_graph_connector::agent {

using connector::ChannelKey;
using connector::SharedConnectorHandle;
using exec_graph_runner::core::Uuid;
using exec_graph_runner::graph::Graph;
using exec_graph_runner::graph::GraphResources;
using exec_graph_runner::graph::GraphState;
using exec_graph_runner::graph::NodeId;
using exec_graph_runner::graph::StateKey;
using exec_graph_runner::registry::RegistryHandle;
using exec_graph_toolbox::error::GraphError;
using time_driver::Duration;
using time_driver::TimeDriver;

inline constexpr std::string_view log_target = "exec_graph_connector::agent";
inline constexpr std::string_view tasks_not_available_text = "tasks are not available for this state";

// ---- identifiers ----

// A new random identifier in UUID form from the kernel's random source: byte 6 is 0x87 and the
// two top bits of byte 8 are 1 and 0.
[[nodiscard]] Uuid new_agent_id();
// The same with byte 6 set to 0x80: the identity of a hub's router started without --zid.
[[nodiscard]] Uuid new_router_uuid();

// ---- resources ----

// The agent's id.
struct NetworkAgentId {
    static constexpr std::string_view resource_name = "NetworkAgentId";
    Uuid id;
};

// The agent's clock and timers.
struct TimeResource {
    static constexpr std::string_view resource_name = "TimeResource";
    TimeDriver driver;
};

// One message that a send node queued for the agents of the link.
struct OutgoingNetworkMessage {
    ChannelKey channel = 0;
    std::vector<boost::json::value> values;
    std::optional<Uuid> target;  // none: every receiver
};

struct NetworkOutbox {
    static constexpr std::string_view resource_name = "NetworkOutbox";
    std::vector<OutgoingNetworkMessage> messages;
};

struct TelemetryRecord {
    exec_graph_toolbox::registry::DataTypeId type;
    exec_graph_runner::core::Value value;
};

struct TelemetryOutbox {
    static constexpr std::string_view resource_name = "TelemetryOutbox";
    std::vector<TelemetryRecord> records;
};

// Work that node types hand to the agent task: it runs beside the graph while the agent task
// runs and ends with success or a graph error. Nothing runs before the agent task starts it.
using UserTask = boost::asio::awaitable<std::expected<void, GraphError>>;

// The user tasks registered for each graph state of the agent, in registration order.
struct ExecutorTasks {
    static constexpr std::string_view resource_name = "ExecutorTasks";
    exec_graph_runner::graph::SecondaryMap<std::vector<UserTask>> entries;
};

// The project's graphs by name, for nodes that start child graphs.
struct ProjectGraphs {
    static constexpr std::string_view resource_name = "ProjectGraphs";
    project::GraphMap graphs;
};

// How the graph halted: success or failure. Absent while it runs.
struct Halt {
    static constexpr std::string_view resource_name = "Halt";
    bool success = false;
};

// Queues a user task for the graph state `key`; false (the task dropped) when the graph has no
// task table, or the key names no live entry.
bool spawn_agent_task(GraphResources& resources, StateKey key, UserTask task);

// The same for a task that carries what an I/O source delivers into the graph's executor channel: it
// runs on `source` (the executor that source wakes its readers on), so that an item's wake-up resumes
// the task where it was delivered instead of on another thread, and the graph's loop is the only one
// woken across threads. The graph itself still runs on the agent's own executor. Ending the graph
// cancels the task there as it cancels any other.
bool spawn_agent_task_on(GraphResources& resources, StateKey key, boost::asio::any_io_executor source, UserTask task);

// none while the graph runs; true after `flow/halt_success`, false after `flow/halt_failure`.
[[nodiscard]] std::optional<bool> halt_result(const GraphResources& resources);

// `halt_result` for one who asks after every run: the resources are looked up again only when one
// was added since the last look found no halt (a halt is only ever inserted, which adds one), so
// that a run that halts nothing costs an atomic load, however much it writes to the resources.
class HaltCheck {
public:
    [[nodiscard]] std::optional<bool> operator()(const GraphResources& resources);
    // False when the last look was at `resources` and found no halt, and their count of additions
    // (`GraphResources::additions`, read by the caller) is still `additions`: the call would find
    // none. A caller that asks in line calls only when this is true.
    [[nodiscard]] bool may_find(const GraphResources& resources, std::uint64_t additions) const noexcept {
        return of_ != &resources || none_at_ != additions;
    }

private:
    const GraphResources* of_ = nullptr;
    std::uint64_t none_at_ = 0;  // the resources' count of additions when `of_` held no halt
};

// The body of the halt nodes: records the outcome, empties the execution stack (so that no
// waiting entry runs, enclosing catch handlers included) and continues nowhere.
support::Result<void> halt_node_exec(exec_graph_runner::graph::ExecContext& ctx, bool success);

// ---- the agent ----

// The process-wide environment of agents: the agent id and the plugins, which are initialised
// into every agent's registry.
struct AgentEnvironment {
    Uuid agent_id;
    // Loads what is not loaded yet and initialises every plugin into the registry; logs and
    // skips what fails. Serialises itself. Empty: no plugins.
    std::function<boost::asio::awaitable<void>(const RegistryHandle&)> init_plugins;
    // The clock of the agent made with this environment; a new one when empty. A command that
    // runs its one agent in simulated time makes it first, so that the plugins loaded for the
    // agent can keep to it.
    std::optional<TimeDriver> time_driver;
};

struct Agent {
    std::shared_ptr<const Graph> graph;
    GraphState state;
    std::vector<NodeId> on_start;
    std::vector<NodeId> on_tick;
    std::vector<std::pair<NodeId, Duration>> on_timer;
    std::uint64_t timestamp = 0;
    // The node errors that no catch took while `run_agent_task` ran the agent, and the events
    // that failed to start.
    std::uint64_t uncaught_errors = 0;
};

// What `create_agent` returns. Releasing it disconnects the agent from its link.
class AgentHandle {
public:
    AgentHandle(std::unique_ptr<Agent> agent, SharedConnectorHandle connector, Uuid agent_id);
    AgentHandle(AgentHandle&&) noexcept;
    AgentHandle& operator=(AgentHandle&&) noexcept;
    ~AgentHandle();

    [[nodiscard]] const SharedConnectorHandle& connector() const noexcept { return connector_; }
    [[nodiscard]] const Uuid& agent_id() const noexcept { return agent_id_; }
    // The state key of the agent's own graph state.
    [[nodiscard]] StateKey key() const noexcept { return exec_graph_runner::graph::agent_state_key; }

private:
    friend Agent& current_agent(AgentHandle& handle);
    std::unique_ptr<Agent> agent_;
    SharedConnectorHandle connector_;
    Uuid agent_id_;
};

// The agent of the handle; a handle without one is a broken invariant ("agent is running").
[[nodiscard]] Agent& current_agent(AgentHandle& handle);
// The agent's time driver ("time driver not found" stops the program).
[[nodiscard]] TimeDriver agent_time_driver(AgentHandle& handle);

// The graph name read as an unsigned decimal number (an optional leading "+"), 0 otherwise.
[[nodiscard]] std::uint64_t graph_name_timestamp(std::string_view name);

// The start, tick and timed event nodes of a built graph, with its fresh state. A function
// graph starts at its entry node. Errors: "can only execute event graphs", "frequency must be
// constant", "unable to get frequency", "invalid frequency, must be > 0", and "invalid
// frequency, period rounds to zero" for a frequency above about 2e9 Hz, each at the node.
[[nodiscard]] std::expected<Agent, GraphError> prepare_event_schedule(std::uint64_t timestamp,
                                                                    std::shared_ptr<const Graph> graph);

// The fresh resources of an agent: its link, id, outboxes, time driver, executor channel and
// user task list.
[[nodiscard]] std::shared_ptr<GraphResources> new_agent_resources(const SharedConnectorHandle& link, const Uuid& id,
                                                                  std::optional<TimeDriver> driver = std::nullopt);

// Creates the agent of the link's active graph (or of `graph_name`): its id (the
// environment's, or a new one), its resources, the plugins, the graph's load and build, and
// its event schedule. "agent {} already exists" when the link serves that id already; load
// and build errors are also reported through the link.
[[nodiscard]] boost::asio::awaitable<std::expected<AgentHandle, GraphError>> create_agent(
    SharedConnectorHandle link, RegistryHandle registry, std::shared_ptr<const AgentEnvironment> environment,
    std::optional<std::string> graph_name);

// The same for a graph that the caller has loaded itself (programs that make graphs in code).
[[nodiscard]] boost::asio::awaitable<std::expected<AgentHandle, GraphError>> create_agent_from_builder(
    SharedConnectorHandle link, RegistryHandle registry, std::shared_ptr<const AgentEnvironment> environment,
    exec_graph_runner::graph::GraphBuilder builder, std::string graph_name);

// The project prepared for the named graph (custom types and custom nodes registered, see
// `project::load_project`): its task graphs and the loaded definition of the named graph.
struct LoadedProject {
    project::GraphMap graphs;
    exec_graph_runner::graph::GraphBuilder builder;
};
[[nodiscard]] std::expected<LoadedProject, GraphError> load_project(const project::Project& project,
                                                                    const RegistryHandle& registry,
                                                                    std::string_view graph_name);

}  // namespace exec_graph_connector::agent
