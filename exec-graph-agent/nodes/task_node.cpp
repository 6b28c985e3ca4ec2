#include "exec-graph-agent/nodes/task_node.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "exec-graph-agent/agent.hpp"
#include "exec-graph-agent/agent_task.hpp"
#include "exec-graph-agent/connector.hpp"
#include "exec-graph-runner/core/task_id.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/graph/executor_channel.hpp"
#include "exec-graph-runner/graph/load.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/node/async.hpp"
#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/registry/docs.hpp"

namespace exec_graph_connector::nodes::task {

namespace gr = exec_graph_runner::graph;
namespace node = exec_graph_runner::node;
namespace reg = exec_graph_runner::registry;
using agent_task::DebugCell;
using exec_graph_toolbox::error::GraphError;
using node::DataTypeId;
using node::NodeExecutor;
using node::Signature;

namespace {

// The command codes of the child's command cell.
enum Command : std::uint8_t { pause = 0, resume = 1, abort = 3 };

// Hands out the state keys of child graphs: each task node's child gets a key of its own, so
// that its event nodes reach its own agent task and not the parent's.
struct ChildStateKeys {
    static constexpr std::string_view resource_name = "ChildStateKeys";
    std::uint32_t next = 1;
};

// A fresh key, or a key that names no entry (the child's event nodes then fail to build) when
// the graph has no executor channel or task table.
gr::StateKey new_child_key(gr::GraphResources& resources) {
    if (!resources.contains_resource(gr::resource_key<gr::ExecutorChannel>()) ||
        !resources.contains_resource(gr::resource_key<agent::ExecutorTasks>()))
        return gr::StateKey{0, 0};
    auto keys = resources.resource<ChildStateKeys>();
    return gr::StateKey{keys->next++, 1};
}

// Gives the key a new executor channel and an empty task list, which the child's next build
// fills and its next run takes.
void open_child_key(gr::GraphResources& resources, gr::StateKey key) {
    if (key == gr::StateKey{0, 0}) return;
    resources.resource<gr::ExecutorChannel>()->entries.insert(key, gr::ExecutorChannelEntry::make());
    resources.resource<agent::ExecutorTasks>()->entries.insert(key, {});
}

// What builds the child: its document, name and registry, the parent's resources and run tag,
// and the child's own state key.
struct ChildSource {
    std::shared_ptr<const exec_graph_toolbox::graphv6::GraphV6> document;
    std::string name;
    reg::RegistryHandle registry;
    std::shared_ptr<gr::GraphResources> resources;
    std::uint64_t run_tag = 0;
    gr::StateKey key;
};

// Loads and builds the child graph on the parent's resources and prepares its event schedule.
// The build gives the child's event nodes their sources (tasks and channel), which serve one
// run: every run has a build of its own.
boost::asio::awaitable<std::expected<agent::Agent, std::string>> build_child(const ChildSource& c) {
    auto loaded = gr::load_graph(*c.document, c.registry);
    if (!loaded) co_return std::unexpected(loaded.error().message());
    if (gr::graph_is_macro(*loaded)) co_return std::unexpected(std::string(cannot_load_macro_text));
    open_child_key(*c.resources, c.key);
    auto built = co_await gr::build_graph(std::move(*loaded), c.resources, c.run_tag, c.key.word());
    if (!built) co_return std::unexpected(built.error().message());
    auto child = agent::prepare_event_schedule(agent::graph_name_timestamp(c.name),
                                               std::make_shared<const gr::Graph>(std::move(*built)));
    if (!child) co_return std::unexpected(child.error().message());
    co_return std::move(*child);
}

// What every activation of one node instance shares. `child` and `built` are touched only by
// the run that holds the permit.
struct TaskState {
    TaskState(DebugCell::Sender c, agent::Agent a, ChildSource s)
        : command(std::move(c)), child(std::move(a)), source(std::move(s)) {}

    DebugCell::Sender command;
    std::atomic<bool> running{false};
    agent::Agent child;
    // Whether `child` is a build that no run has used yet.
    bool built = true;
    ChildSource source;
};

// Gives the run permit back however the run ends.
struct Permit {
    std::atomic<bool>* flag;
    ~Permit() { flag->store(false); }
};

node::AsyncTask::Awaitable abort_task(std::shared_ptr<TaskState> s, gr::AsyncExecContext ctx) {
    // Only a run holds a reader of the command cell.
    if (s->command.receiver_count() > 0) (void)s->command.send(abort);
    ctx.continuation().reset();
    co_return std::move(ctx);
}

node::AsyncTask::Awaitable run_task(std::shared_ptr<TaskState> s, gr::AsyncExecContext ctx) {
    // The activation's task may be started inline, inside the parent's run. The child waits
    // for the next turn, so that the parent ends that run before a halt of the child is
    // recorded: the parent then follows "On Success" or "On Failure" before it ends.
    const auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    bool idle = false;
    if (!s->running.compare_exchange_strong(idle, true)) co_return support::fail(std::string(task_already_running_text));
    const Permit permit{&s->running};

    if (!s->built) {
        auto rebuilt = co_await build_child(s->source);
        if (!rebuilt) co_return support::fail(std::move(rebuilt.error()));
        s->child = std::move(*rebuilt);
    }
    s->built = false;
    s->child.state = gr::GraphState::for_graph(*s->child.graph);
    (void)s->command.send(resume);
    const std::shared_ptr<gr::GraphResources>& resources = s->source.resources;
    std::optional<bool> halted = agent::halt_result(*resources);
    if (!halted) {
        DebugCell::Receiver reader = s->command.subscribe();
        agent_task::PauseFlag pause(true);
        std::optional<connector::ConnectorResource> link;
        if (auto res = resources->get_resource<connector::ConnectorResource>()) link.emplace(**res);
        if (!link) co_return support::fail(std::string(agent_task::connector_not_found_text));
        connector::connector_send_info(*link->connector, link->agent_id);
        std::optional<time_driver::TimeDriver> driver;
        if (auto res = resources->get_resource<agent::TimeResource>()) driver.emplace((*res)->driver);
        if (!driver) co_return support::fail("timestamp not found");

        agent_task::AgentTaskInputs in;
        in.on_start = s->child.on_start;
        in.on_timer = s->child.on_timer;
        in.on_tick = s->child.on_tick;
        in.graph = s->child.graph.get();
        in.state = &s->child.state;
        in.key = s->source.key;
        in.debug_rx = &reader;
        in.pause = &pause;
        in.driver = std::move(driver);
        in.tick_period = time_driver::Duration::seconds(1);
        agent_task::AgentResult ended = co_await agent_task::agent_task_main(std::move(in));
        if (!ended) co_return support::fail(ended.error().message());
        halted = *ended;
    }
    if (auto flowed = ctx.outflow(*halted ? 0 : 1); !flowed) co_return std::unexpected(std::move(flowed.error()));
    co_return std::move(ctx);
}

class TaskClosure final : public node::AsyncClosure {
public:
    explicit TaskClosure(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}
    node::AsyncTask call(gr::ExecContext& ctx) const override {
        // Flow input 0 ("flow") starts a run; input 1 ("Abort") asks a running child to stop.
        if (ctx.pin() == 0) return node::AsyncTask(run_task(state_, gr::AsyncExecContext(ctx)));
        return node::AsyncTask(abort_task(state_, gr::AsyncExecContext(ctx)));
    }

private:
    std::shared_ptr<TaskState> state_;
};

// The deferred part of the build: builds the child for its first run, which reports the
// child's faults at the parent's build.
node::DeferredBuild::Awaitable initialise(ChildSource source) {
    source.key = new_child_key(*source.resources);
    auto child = co_await build_child(source);
    if (!child) co_return NodeExecutor::failed(std::move(child.error()));
    auto cell = DebugCell::channel(pause);
    auto state = std::make_shared<TaskState>(std::move(cell.first), std::move(*child), std::move(source));
    co_return NodeExecutor::async(std::make_shared<const TaskClosure>(std::move(state)));
}

class TaskNode final : public node::DefinitionBase<TaskNode> {
public:
    [[nodiscard]] Signature signature(const reg::Registry& r) const override {
        using exec_graph_connector::nodes::task::TaskId;
        auto task = exec_graph_toolbox::signature::PinType::from_data_type(
            node::fn_detail::data_type_or_stop(r, exec_graph_runner::core::type_of<TaskId>()));
        task.is_const = true;
        return Signature{}
            .input(DataTypeId::flow())
            .input_pin(task)
            .input(DataTypeId::flow())
            .output(DataTypeId::flow())
            .output(DataTypeId::flow());
    }

    [[nodiscard]] NodeExecutor build(const node::BuildContext& ctx) const override {
        if (ctx.inputs.empty() || ctx.inputs[0].constant == nullptr)
            return NodeExecutor::failed(std::string(task_definition_missing_text));
        const TaskId* id = ctx.inputs[0].constant->get_if<TaskId>();
        if (id == nullptr) return NodeExecutor::failed(std::string(task_definition_invalid_text));
        std::string name = id->name.value_or(std::string());

        std::shared_ptr<const exec_graph_toolbox::graphv6::GraphV6> document;
        if (auto project = ctx.resources->get_resource<agent::ProjectGraphs>()) {
            if (auto it = (*project)->graphs.find(name); it != (*project)->graphs.end()) document = it->second;
        }
        if (!document) return NodeExecutor::failed(fmt::format("task `{}` is not loaded", name));
        ChildSource source{std::move(document), std::move(name), ctx.registry_handle, ctx.resources, ctx.run_tag, {}};
        return NodeExecutor::deferred(node::DeferredBuild(initialise(std::move(source))));
    }
};

}  // namespace

void register_task_node(reg::Registry& r) {
    reg::register_node<TaskNode>(r, "flow/task")
        .set_label("Task")
        .set_help_text("Subtask that'll be executed independently.")
        .add_flow_input_doc("flow", "")
        .add_flow_input_doc("Abort", "Abort the task.")
        .add_flow_output_doc("On Success", "Triggered when the task is successful.")
        .add_flow_output_doc("On Failure", "Triggered when the task fails.")
        .add_data_input_doc("task", "Task to be executed.")
        .set_core_category(reg::CoreCategory::FlowControl);
}

}  // namespace exec_graph_connector::nodes::task
