/*
 * Defines event nodes that are raised from outside the flow of the graph. Their build() makes no
 * body to run: it takes a sender for the graph's executor channel, checks the node's settings,
 * queues a background task with the agent and returns an event entry. A step that fails gives a
 * failed executor with its text instead, and no task is queued. The task owns what it needs
 * through its coroutine parameters and raises the node by sending a trigger; one kind waits on a
 * timer, the other on a watch cell written by the connector's action callback.
 */
#include "exec-graph-agent/nodes/event_nodes.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "exec-graph-agent/agent.hpp"
#include "exec-graph-agent/connector.hpp"
#include "exec-graph-runner/graph/executor_channel.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/registry/docs.hpp"
#include "support/async/watch.hpp"
#include "support/log.hpp"
#include "support/text/number.hpp"

namespace exec_graph_connector::nodes::events {

namespace asio = boost::asio;
namespace gr = exec_graph_runner::graph;
namespace node = exec_graph_runner::node;
namespace reg = exec_graph_runner::registry;
using exec_graph_toolbox::error::GraphError;
using node::DataTypeId;
using node::NodeExecutor;
using node::Signature;
using time_driver::Duration;

namespace {

// Queues the task for the agent's graph state that the build is for; false when the graph
// has no task list for it.
bool add_agent_task(const node::BuildContext& ctx, agent::UserTask task) {
    // The channel key also selects the graph's channel in the build() methods below, so a task and
    // the sender it holds belong to the same graph.
    return agent::spawn_agent_task(*ctx.resources, gr::StateKey::from_word(ctx.channel_key), std::move(task));
}

// ---- debug emitter ----

// Raises the node (or reports an error against it) once per period of real time, forever.
// Events that find the channel full or closed are dropped.
agent::UserTask emitter_task(Duration period, std::chrono::steady_clock::time_point start, gr::ExecutorSender tx,
                             gr::NodeId node, bool error) {
    // The timer uses the executor the coroutine runs on, so the loop resumes there after each
    // wait.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The loop has no exit of its own. It ends when the task is dropped while suspended, or when
    // the wait fails, which use_awaitable reports by throwing.
    for (;;) {
        // The period counts from this moment, not from the last expiry. At 10 Hz the events are
        // therefore 0.1 s plus the time of one pass apart, and a late pass is not made up for by a
        // burst.
        timer.expires_after(period.as_chrono());
        co_await timer.async_wait(asio::use_awaitable);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
        // The clamp has to come before the cast: -1 ns as an unsigned 64-bit number would be
        // 18446744073709551615 ns, about 584 years.
        const double secs = Duration::from_nanos(static_cast<std::uint64_t>(ns < 0 ? 0 : ns)).as_secs_f64();
        const std::string text = support::text::display_f64(secs);
        support::log::debug(debug_emitter_target, "DebugEmitter: {}", text);
        // The error case carries its text in a log request; the trigger carries no values, because
        // the node's one output is a flow pin.
        if (error)
            (void)tx.try_send(gr::ExecutorRequest(gr::ExecutorLog{node, "Error at " + text}));
        else
            (void)tx.try_send(gr::ExecutorRequest(gr::ExecutorTrigger{node, {}}));
    }
}

// Both inputs are read once, in build(), from the constants on the pins, so the rate and the error
// flag stay fixed for the life of the task.
class DebugEmitterNode final : public node::DefinitionBase<DebugEmitterNode> {
public:
    [[nodiscard]] Signature signature(const reg::Registry& r) const override {
        auto hz = exec_graph_toolbox::signature::PinType::from_data_type(
            node::fn_detail::data_type_or_stop(r, exec_graph_runner::core::type_of<double>()));
        // build() works out the period before the graph runs, so the frequency has to be known by
        // then and the pin is marked constant.
        hz.is_const = true;
        return Signature{}
            .input_pin(hz)
            .input(node::fn_detail::data_type_or_stop(r, exec_graph_runner::core::type_of<bool>()))
            .output(DataTypeId::flow());
    }

    [[nodiscard]] NodeExecutor build(const node::BuildContext& ctx) const override {
        auto tx = gr::graph_channel(*ctx.resources, ctx.channel_key);
        if (!tx) return NodeExecutor::failed(tx.error().message());
        // A null pointer stands for both a pin that is not there and a pin without a constant, so
        // one check covers the two. The error flag is read the same way.
        const exec_graph_runner::core::Value* hz = ctx.inputs.size() > 0 ? ctx.inputs[0].constant : nullptr;
        if (hz == nullptr) return NodeExecutor::failed(std::string(frequency_missing_text));
        const double* frequency = hz->get_if<double>();
        if (frequency == nullptr) return NodeExecutor::failed(std::string(frequency_not_float_text));
        // 1/0 is infinite and 1/-0 minus infinite: neither converts, like a negative period.
        const std::optional<Duration> period = Duration::from_secs_f64(1.0 / *frequency);
        if (!period) return NodeExecutor::failed(std::string(invalid_frequency_text));
        // An infinite frequency, for one, gets this far, as 1/inf is 0. With a zero period the
        // timer would expire at once on each pass and the loop would flood the channel.
        if (period->is_zero()) return NodeExecutor::failed(std::string(period_rounds_to_zero_text));
        const exec_graph_runner::core::Value* error = ctx.inputs.size() > 1 ? ctx.inputs[1].constant : nullptr;
        if (error == nullptr) return NodeExecutor::failed(std::string(error_missing_text));
        const bool* error_flag = error->get_if<bool>();
        if (error_flag == nullptr) return NodeExecutor::failed(std::string(error_not_bool_text));

        // Taken before the task is queued, so the reported seconds include any time the task waits
        // for its first run.
        const auto start = std::chrono::steady_clock::now();
        // Queued after the last check, so a node with a bad setting leaves no task behind. The
        // sender is moved away here and must not be used afterwards.
        if (!add_agent_task(ctx, emitter_task(*period, start, std::move(*tx), ctx.node, *error_flag)))
            return NodeExecutor::failed(std::string(agent::tasks_not_available_text));
        return NodeExecutor::event_entry();
    }
};

// ---- user actions ----

// Takes the action's registration back when the task ends (the agent dropped its tasks), so
// that a link outliving its agents keeps no callback of theirs.
struct ActionRegistration {
    // Weak, so that a waiting task does not keep the connector alive. If the connector has gone,
    // there is no registration left to take back.
    std::weak_ptr<connector::SharedConnector> link;
    std::string name;
    std::uint64_t id = 0;
    // Runs when the task returns and also when its suspended coroutine is destroyed. Construct the
    // struct in place: a copy would unregister the same id a second time.
    ~ActionRegistration() {
        if (auto l = link.lock()) connector::unregister_action(*l, name, id);
    }
};

// Registers the action under its name on its first run, then raises the node each time the
// action is triggered. Ends with "action channel closed" once the link drops the action.
agent::UserTask action_task(std::string name, connector::SharedConnectorHandle link, gr::ExecutorSender tx,
                            gr::NodeId node) {
    using Cell = support::async::Watch<std::uint64_t>;
    // The number in the cell means nothing: it starts as 0 and fire sends 0 again. The send itself
    // is the signal that changed() waits for.
    auto cell = Cell::channel(0);
    Cell::Receiver triggered = std::move(cell.second);
    // std::function needs a copyable callable, and a captured shared_ptr is copyable whatever the
    // sender allows.
    auto writer = std::make_shared<const Cell::Sender>(std::move(cell.first));
    std::function<void()> fire = [writer] { (void)writer->send(0); };
    // From here on the callback alone owns the sender. When the link drops the callback, the
    // sender goes with it and changed() returns false; a pointer kept here would leave the task
    // waiting forever.
    writer.reset();
    const std::uint64_t id = connector::register_action(*link, name, std::move(fire));
    // The name is moved here, after its last use in register_action. Being declared after the
    // receiver, this object is destroyed first, so the callback is withdrawn while the receiver
    // still exists.
    const ActionRegistration registration{link, std::move(name), id};
    // The coroutine's parameters live as long as the task. Without this reset the task would hold
    // the connector that it expects to see go away.
    link.reset();
    for (;;) {
        const bool alive = co_await triggered.changed();
        if (!alive) co_return std::unexpected(GraphError(std::string(action_channel_closed_text)));
        (void)tx.try_send(gr::ExecutorRequest(gr::ExecutorTrigger{node, {}}));
    }
}

class OnActionNode final : public node::DefinitionBase<OnActionNode> {
public:
    [[nodiscard]] Signature signature(const reg::Registry&) const override {
        return Signature{}.output(DataTypeId::flow());
    }

    [[nodiscard]] NodeExecutor build(const node::BuildContext& ctx) const override {
        auto tx = gr::graph_channel(*ctx.resources, ctx.channel_key);
        if (!tx) return NodeExecutor::failed(tx.error().message());
        connector::SharedConnectorHandle link;
        // A missing resource and a resource with an empty handle both leave link null and end in
        // the same failure below.
        if (auto res = ctx.resources->get_resource<connector::ConnectorResource>()) link = (*res)->connector;
        if (!link) return NodeExecutor::failed("connector not found");
        // The node's name in the graph: a node copied out of a macro instance carries the
        // instance's path before "::".
        if (!add_agent_task(ctx, action_task(std::string(ctx.name), std::move(link), std::move(*tx), ctx.node)))
            return NodeExecutor::failed(std::string(agent::tasks_not_available_text));
        return NodeExecutor::event_entry();
    }
};

}  // namespace

// The input documented as "Hz" is the one that build()'s failure texts call `Frequency`.
void register_debug_emitter_node(reg::Registry& r) {
    reg::register_node<DebugEmitterNode>(r, "flow/debug_emitter")
        .set_label("Debug Emitter")
        .set_help_text("Used for internal testing. Periodically emits a debug message. You should probably use On "
                       "Timer instead.")
        .add_flow_output_doc("flow", "")
        .add_data_input_doc("Hz", "Timer frequency (in Hz).", exec_graph_toolbox::specs::JsonBox(boost::json::value(1.0)))
        .add_data_input_doc("Error", "Send error instead")
        .set_deprecated("internal testing only")
        .set_core_category(reg::CoreCategory::FlowControl);
}

// The node has no pin for the action's name: build() takes it from the node's own name in the
// graph, so renaming the node changes the action it listens to.
void register_on_action_node(reg::Registry& r) {
    reg::register_node<OnActionNode>(r, "event/on_action")
        .set_help_text("Event is triggered by a user action.")
        .add_flow_output_doc("flow", "")
        .set_core_category(reg::CoreCategory::Graph_Events);
}

}  // namespace exec_graph_connector::nodes::events
