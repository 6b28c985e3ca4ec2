// "zenoh/subscribe_str": an event node. Its build declares a subscriber on `Key` and adds a task to the agent
// that starts the graph at the node once per sample, with the payload as text on `Data`.

#include "exec-graph-agent/agent.hpp"
#include "exec-graph-connector/zenoh/node_common.hpp"
#include "exec-graph-runner/graph/executor_channel.hpp"
#include "zenoh/session.hpp"

namespace exec_graph_connector::zenoh::detail {

namespace {

namespace gr = exec_graph_runner::graph;
namespace node = exec_graph_runner::node;
using exec_graph_runner::core::Value;
using exec_graph_toolbox::error::GraphError;
using exec_graph_toolbox::registry::DataTypeId;

// One event per sample, in arrival order. A full executor channel is waited for (the subscriber's own queue
// holds what arrives meanwhile); nothing is dropped here.
agent::UserTask subscription_task(::zenoh::Subscriber subscriber, gr::ExecutorSender events, gr::NodeId node) {
    for (;;) {
        std::optional<::zenoh::Sample> sample = co_await subscriber.recv();
        if (!sample) co_return std::unexpected(GraphError("receiving on a closed channel"));
        auto text = utf8_text(sample->payload);
        // A payload that is no text is logged against the node; the log's report adds "Error: "
        // and the node's location itself, so the event carries the reason alone.
        gr::ExecutorRequest event = text ? gr::ExecutorRequest(gr::ExecutorTrigger{node, {Value::make(std::move(*text))}})
                                         : gr::ExecutorRequest(gr::ExecutorLog{node, text.error().message()});
        // This task only moves samples on: the graph's loop runs on this thread next.
        const bool sent = co_await events.send(std::move(event), support::async::Wake::after_this);
        if (!sent) co_return std::unexpected(GraphError("channel closed"));
    }
}

class SubscribeNode final : public node::DefinitionBase<SubscribeNode> {
public:
    [[nodiscard]] node::Signature signature(const exec_graph_runner::registry::Registry& r) const override {
        return node::Signature{}.input_pin(key_pin(r)).output(DataTypeId::flow()).output(string_type(r));
    }

    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override {
        auto events = gr::graph_channel(*ctx.resources, ctx.channel_key);
        if (!events) return node::NodeExecutor::failed(events.error().message());
        boost::asio::any_io_executor source;
        auto declare = [&source](::zenoh::Session& session, const std::string& key) {
            source = session.executor();
            return session.declare_subscriber(key);
        };
        auto subscriber = declare_on_key(ctx, "subscriber", declare);
        if (!subscriber) return node::NodeExecutor::failed(subscriber.error());
        // The task runs on the session's own executor: a sample's wake-up resumes it on the thread that
        // delivered it, and only the graph's loop is woken on another.
        agent::UserTask task = subscription_task(std::move(*subscriber), std::move(*events), ctx.node);
        if (!agent::spawn_agent_task_on(*ctx.resources, gr::StateKey::from_word(ctx.channel_key), std::move(source),
                                        std::move(task)))
            return node::NodeExecutor::failed(std::string(agent::tasks_not_available_text));
        return node::NodeExecutor::event_entry();
    }
};

}  // namespace

std::shared_ptr<const node::NodeDefinition> subscribe_node() { return std::make_shared<const SubscribeNode>(); }

}  // namespace exec_graph_connector::zenoh::detail
