/*
 * Turns a graph into an agent bound to a connector link, and lets its nodes spawn tasks or halt
 * the run. Both ways of creating an agent claim an id at the link, fill a set of resources, run
 * the plugin setup, build the graph and sort its event nodes into start, tick and timer lists.
 * Those resources are the shared ground: task lists, halt outcome and time driver are looked up
 * there by type. The AgentHandle that results owns the agent and tells the link when it goes.
 */
#include "exec-graph-agent/agent.hpp"

#include <sys/random.h>

#include <cerrno>
#include <new>
#include <charconv>
#include <cmath>

#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/graph/load.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "support/async/task.hpp"
#include "support/log.hpp"

namespace exec_graph_connector::agent {

namespace gr = exec_graph_runner::graph;

namespace {

// 16 bytes from the kernel's random source with `byte6` in byte 6 and the variant bits 1, 0 at the
// top of byte 8.
Uuid random_id(std::uint8_t byte6) {
    Uuid id;
    std::size_t filled = 0;
    // A signal that arrives before any byte gives EINTR and the call is repeated; a short count
    // only moves `filled` on.
    while (filled < id.bytes.size()) {
        const ssize_t n = getrandom(id.bytes.data() + filled, id.bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            support::fatal("the kernel's random source is not available");
        }
        filled += static_cast<std::size_t>(n);
    }
    // Fixing byte 6 and two bits of byte 8 leaves 118 random bits. In byte 8 the low six bits
    // survive: 0xff becomes 0xbf, 0x12 becomes 0x92.
    id.bytes[6] = byte6;
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
    return id;
}

}  // namespace

// Byte 6 is 0x87 here and 0x80 in new_router_uuid(), so the two never make equal ids.
Uuid new_agent_id() { return random_id(0x87); }

Uuid new_router_uuid() { return random_id(0x80); }

// Only queues the task. False means that there is no task list for `key`, and the task is dropped.
bool spawn_agent_task(GraphResources& resources, StateKey key, UserTask task) {
    if (!resources.contains_resource(gr::resource_key<ExecutorTasks>())) return false;
    auto tasks = resources.resource<ExecutorTasks>();
    std::vector<UserTask>* list = tasks->entries.get(key);
    if (list == nullptr) return false;
    list->push_back(std::move(task));
    return true;
}

namespace {

// Runs `task` on `source` and hands its end back on the agent's executor. When the agent cancels this
// task (its graph ended), dropping the handle aborts the carried task on its own executor, where its
// cancellation may run.
UserTask carried_on(boost::asio::any_io_executor source, UserTask task) {
    support::async::JoinHandle<std::expected<void, GraphError>> handle =
        support::async::spawn(source, std::move(task));
    // Two results are nested here: the outer one tells whether join() got a result at all, the
    // inner one is what the task returned. An outer failure becomes a GraphError; an inner error
    // passes through unchanged.
    support::async::TaskResult<std::expected<void, GraphError>> ended = co_await handle.join();
    if (!ended) co_return std::unexpected(GraphError(ended.error().message()));
    co_return std::move(*ended);
}

}  // namespace

// The list of `key` gets the wrapper, so the agent holds one ordinary task, whichever executor
// does the work.
bool spawn_agent_task_on(GraphResources& resources, StateKey key, boost::asio::any_io_executor source, UserTask task) {
    return spawn_agent_task(resources, key, carried_on(std::move(source), std::move(task)));
}

// Three answers: nothing for no halt, else true or false for its success. Testing only whether the
// optional holds a value asks "has it halted", not "did it succeed".
std::optional<bool> halt_result(const GraphResources& resources) {
    auto halt = resources.get_resource<Halt>();
    if (!halt) return std::nullopt;
    return (*halt)->success;
}

std::optional<bool> HaltCheck::operator()(const GraphResources& resources) {
    // The count is read before the look: a halt inserted meanwhile moves it for the next call.
    const std::uint64_t additions = resources.additions();
    // Nothing was added since the last look found no halt, so the lookup is skipped. With none
    // found at count 7, calls return here until the count moves. The address is compared too,
    // since another set of resources has its own count.
    if (of_ == &resources && none_at_ == additions) return std::nullopt;
    std::optional<bool> halted = halt_result(resources);
    if (halted) {
        of_ = nullptr;
    } else {
        of_ = &resources;
        none_at_ = additions;
    }
    return halted;
}

// Emptying the stack and the continuation leaves the run nothing to go on with. A halt with
// success = false still returns without an error; the outcome travels in the Halt resource, where
// halt_result() finds it.
support::Result<void> halt_node_exec(gr::ExecContext& ctx, bool success) {
    ctx.state().resources->insert(Halt{success});
    ctx.state().stack.clear();
    ctx.continuation().reset();
    return {};
}

AgentHandle::AgentHandle(std::unique_ptr<Agent> agent, SharedConnectorHandle connector, Uuid agent_id)
    : agent_(std::move(agent)), connector_(std::move(connector)), agent_id_(agent_id) {}
AgentHandle::AgentHandle(AgentHandle&&) noexcept = default;
// Written out because the agent held so far must be reported as disconnected before its id and
// connector are overwritten. Without the self-check, assigning a handle to itself would report a
// running agent as gone.
AgentHandle& AgentHandle::operator=(AgentHandle&& other) noexcept {
    if (this != &other) {
        if (connector_ && agent_) connector::agent_disconnected(*connector_, agent_id_);
        agent_ = std::move(other.agent_);
        connector_ = std::move(other.connector_);
        agent_id_ = other.agent_id_;
    }
    return *this;
}
AgentHandle::~AgentHandle() {
    // A moved-from handle has a null agent_, so it reports nothing; the handle that took the agent
    // over does.
    if (connector_ && agent_) connector::agent_disconnected(*connector_, agent_id_);
}

Agent& current_agent(AgentHandle& handle) {
    if (!handle.agent_) support::fatal("agent is running");
    return *handle.agent_;
}

TimeDriver agent_time_driver(AgentHandle& handle) {
    Agent& agent = current_agent(handle);
    auto time = agent.state.resources->get_resource<TimeResource>();
    if (!time) support::fatal("time driver not found");
    return (*time)->driver;
}

// "123" and "+123" give 123; "main", "12a", a lone "+" and values above 2^64 - 1 give 0. The name
// "0" gives 0 as well, so the result cannot tell it from a name without a number.
std::uint64_t graph_name_timestamp(std::string_view name) {
    if (!name.empty() && name.front() == '+') name.remove_prefix(1);
    if (name.empty()) return 0;
    for (char c : name)
        if (c < '0' || c > '9') return 0;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
    if (ec != std::errc() || ptr != name.data() + name.size()) return 0;
    return value;
}

namespace {

enum class EventType { start, tick, timer, other };

// The event node types, by their registered names.
EventType event_type_of(const Graph& graph, NodeId node) {
    if (!graph.meta) return EventType::other;
    const gr::NodeMeta* meta = graph.meta->nodes.get(node);
    if (meta == nullptr) return EventType::other;
    if (meta->type_name == "event/on_start") return EventType::start;
    if (meta->type_name == "event/on_tick") return EventType::tick;
    if (meta->type_name == "event/on_timer") return EventType::timer;
    return EventType::other;
}

// The rate must be a constant because the period is fixed here, before the graph runs. 50 Hz gives
// 0.02 s.
std::expected<Duration, std::string> timer_period(const Graph& graph, NodeId node) {
    const gr::NodeSlot* slot = graph.node(node);
    if (slot == nullptr || slot->inputs_count == 0) return std::unexpected("frequency must be constant");
    const std::optional<exec_graph_runner::core::Value> hz = graph.constant_input(node, 0);
    if (!hz) return std::unexpected("frequency must be constant");
    const double* f = hz->get_if<double>();
    if (f == nullptr) return std::unexpected("unable to get frequency");
    // Written as a negation so that NaN is refused too.
    if (!(*f > 0.0)) return std::unexpected("invalid frequency, must be > 0");
    const std::optional<Duration> period = Duration::from_secs_f64(1.0 / *f);
    if (!period) return std::unexpected("invalid frequency, must be > 0");
    // An infinite rate makes 1 / f zero, and a period of zero would leave no time between two
    // firings.
    if (period->is_zero()) return std::unexpected("invalid frequency, period rounds to zero");
    return *period;
}

}  // namespace

// Nodes keep the order of `entries` within each list, and nodes of other types are skipped. One
// bad timer fails the whole schedule. A function graph has no event list, so its entry becomes the
// only start node.
std::expected<Agent, GraphError> prepare_event_schedule(std::uint64_t timestamp, std::shared_ptr<const Graph> graph) {
    Agent agent{graph, GraphState::for_graph(*graph), {}, {}, {}, timestamp};
    if (const auto* events = std::get_if<gr::EventKind>(&graph->kind)) {
        for (NodeId node : events->entries) {
            switch (event_type_of(*graph, node)) {
                case EventType::start:
                    agent.on_start.push_back(node);
                    break;
                case EventType::tick:
                    agent.on_tick.push_back(node);
                    break;
                case EventType::timer: {
                    auto period = timer_period(*graph, node);
                    if (!period) return std::unexpected(GraphError::at_node(std::move(period.error()), graph->node_name(node)));
                    agent.on_timer.emplace_back(node, *period);
                    break;
                }
                case EventType::other:
                    break;
            }
        }
        return agent;
    }
    if (const auto* function = std::get_if<gr::FunctionKind>(&graph->kind)) {
        agent.on_start.push_back(function->entry);
        return agent;
    }
    return std::unexpected(GraphError("can only execute event graphs"));
}

std::shared_ptr<GraphResources> new_agent_resources(const SharedConnectorHandle& link, const Uuid& id,
                                                    std::optional<TimeDriver> driver) {
    auto resources = GraphResources::make();
    resources->insert(connector::ConnectorResource{link, id});
    resources->insert(NetworkAgentId{id});
    resources->insert(NetworkOutbox{});
    resources->insert(TimeResource{driver ? std::move(*driver) : time_driver::new_time_driver()});
    resources->insert(TelemetryOutbox{});
    gr::ExecutorChannel channel;
    channel.entries.insert(gr::agent_state_key, gr::ExecutorChannelEntry::make());
    ExecutorTasks tasks;
    // spawn_agent_task() looks lists up but creates none, so without this entry it would refuse
    // tasks for the agent's key.
    tasks.entries.insert(gr::agent_state_key, {});
    resources->insert(std::move(channel));
    resources->insert(std::move(tasks));
    return resources;
}

std::expected<LoadedProject, GraphError> load_project(const project::Project& project, const RegistryHandle& registry,
                                                      std::string_view graph_name) {
    // A document can ask for more memory than there is (a large constant in a macro used many
    // times): that is its failure, reported as any other, not the agent's end.
    try {
        auto loaded = project::load_project(project, registry, graph_name);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        // Only `main` becomes a builder; the `tasks` graphs travel beside it and end up in the
        // ProjectGraphs resource.
        auto builder = gr::load_graph(*loaded->main, registry);
        if (!builder) return std::unexpected(std::move(builder.error()));
        return LoadedProject{std::move(loaded->tasks), std::move(*builder)};
    } catch (const std::bad_alloc&) {
        return std::unexpected(GraphError(std::string(exec_graph_toolbox::error::out_of_memory_text)));
    }
}

namespace {

struct Prepared {
    Uuid id;
    std::shared_ptr<GraphResources> resources;
};

// Steps shared by both forms: the id, the link's record of it, the resources, the plugins.
boost::asio::awaitable<std::expected<Prepared, GraphError>> prepare_agent(
    const SharedConnectorHandle& link, const RegistryHandle& registry,
    const std::shared_ptr<const AgentEnvironment>& environment) {
    const Uuid id = environment ? environment->agent_id : new_agent_id();
    // This claims the id at the link. An id from the environment may be in use already, so the
    // claim comes before resources and plugins are set up.
    if (!connector::agent_connected(*link, id))
        co_return std::unexpected(GraphError(fmt::format("agent {} already exists", id.to_string())));
    Prepared p{id, new_agent_resources(link, id, environment ? environment->time_driver : std::nullopt)};
    if (environment && environment->init_plugins) co_await environment->init_plugins(registry);
    co_return std::move(p);
}

// Builds the loaded graph; load and build errors go to the link as an error log.
boost::asio::awaitable<std::expected<AgentHandle, GraphError>> finish_agent(
    const SharedConnectorHandle& link, Prepared prepared, std::expected<gr::GraphBuilder, GraphError> loaded,
    std::uint64_t timestamp) {
    std::expected<Graph, GraphError> built = std::unexpected(GraphError(""));
    if (!loaded) {
        built = std::unexpected(std::move(loaded.error()));
    } else if (gr::graph_is_macro(*loaded)) {
        built = std::unexpected(GraphError("cannot load macro as graph"));
    } else {
        // A catch block cannot contain co_await, so the handler only stores the error and the
        // common path below reports it.
        try {
            built = co_await gr::build_graph(std::move(*loaded), prepared.resources, 0, gr::agent_state_key.word());
        } catch (const std::bad_alloc&) {
            built = std::unexpected(GraphError(std::string(exec_graph_toolbox::error::out_of_memory_text)));
        }
    }
    // The log goes first, since its message and locations are read from the error that is then
    // moved out. The result of sending is ignored, so the caller still gets the original error.
    if (!built) {
        (void)connector::connector_send_log(*link, prepared.id, timestamp, built.error().message(),
                                            built.error().locations(), true);
        co_return std::unexpected(std::move(built.error()));
    }
    auto agent = prepare_event_schedule(timestamp, std::make_shared<const Graph>(std::move(*built)));
    if (!agent) co_return std::unexpected(std::move(agent.error()));
    co_return AgentHandle(std::make_unique<Agent>(std::move(*agent)), link, prepared.id);
}

}  // namespace

// Parameters are taken by value so that they live in the coroutine while it is suspended; the
// helpers can take references because they are awaited at once.
boost::asio::awaitable<std::expected<AgentHandle, GraphError>> create_agent(
    SharedConnectorHandle link, RegistryHandle registry, std::shared_ptr<const AgentEnvironment> environment,
    std::optional<std::string> graph_name) {
    auto prepared = co_await prepare_agent(link, registry, environment);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    const std::string name = graph_name ? *graph_name : connector::active_graph_name(*link);
    const std::uint64_t timestamp = graph_name_timestamp(name);
    auto loaded = agent::load_project(link->project(), registry, name);
    std::expected<gr::GraphBuilder, GraphError> builder = std::unexpected(GraphError(""));
    if (loaded) {
        prepared->resources->insert(ProjectGraphs{std::move(loaded->graphs)});
        builder = std::move(loaded->builder);
    } else {
        // A load failure is not returned at once: finish_agent() also sends it to the link's log.
        builder = std::unexpected(std::move(loaded.error()));
    }
    auto handle = co_await finish_agent(link, std::move(*prepared), std::move(builder), timestamp);
    co_return handle;
}

// The caller's builder replaces project loading, so no ProjectGraphs resource is added here, and
// `graph_name` serves only for the timestamp: "+42" gives 42.
boost::asio::awaitable<std::expected<AgentHandle, GraphError>> create_agent_from_builder(
    SharedConnectorHandle link, RegistryHandle registry, std::shared_ptr<const AgentEnvironment> environment,
    gr::GraphBuilder builder, std::string graph_name) {
    auto prepared = co_await prepare_agent(link, registry, environment);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    const std::uint64_t timestamp = graph_name_timestamp(graph_name);
    auto handle = co_await finish_agent(link, std::move(*prepared), std::move(builder), timestamp);
    co_return handle;
}

}  // namespace exec_graph_connector::agent
