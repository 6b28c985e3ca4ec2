// "zenoh/subscribe_str": an event node. Its build declares a subscriber on `Key` and adds a task to the agent
// that starts the graph at the node once per sample, with the payload as text on `Data`.

#include "exec-graph-agent/agent.hpp"
#include "exec-graph-connector/zenoh/node_common.hpp"
#include "exec-graph-runner/graph/executor_channel.hpp"
#include "support/text/utf8.hpp"
#include "zenoh/session.hpp"

namespace exec_graph_connector::zenoh::detail {

namespace {

namespace gr = exec_graph_runner::graph;
namespace node = exec_graph_runner::node;
using exec_graph_runner::core::Value;
using exec_graph_toolbox::error::GraphError;
using exec_graph_toolbox::registry::DataTypeId;

// The samples a wake-up takes at most.
constexpr std::size_t sample_batch = 64;

// The payload as a text value (its text copied once, into the value's one allocation), or no value for a payload
// that is no text.
Value payload_text(const ::zenoh::Sample& sample) {
    const std::string_view chars = ::zenoh::as_text(sample.payload);
    if (!support::text::is_valid_utf8(chars)) [[unlikely]]
        return Value();
    return Value::make_text(chars);
}

// One event per sample, in arrival order, made in `event` (a new request: a trigger with no values) from the
// sample's `payload_text`, moved in; a payload that is no text is logged against the node (the log's report adds
// "Error: " and the node's location itself, so the event carries the reason alone).
// A payload that is no text: kept out of `fill_event`, which then keeps no frame for the log it would make.
[[gnu::noinline]] void fill_log(gr::ExecutorRequest& event, gr::NodeId node, const ::zenoh::Sample& sample) {
    event = gr::ExecutorLog{node, utf8_view(sample.payload).error().message()};
}
void fill_event(gr::ExecutorRequest& event, gr::NodeId node, Value& text, const ::zenoh::Sample& sample) {
    if (!text) [[unlikely]] {
        fill_log(event, node, sample);
        return;
    }
    auto& trigger = *std::get_if<gr::ExecutorTrigger>(&event);
    trigger.node = node;
    trigger.values.emplace_back(std::move(text));
}

// Moves samples on to the graph. While the graph's channel has room, a sample goes into it as it is delivered,
// on the thread that read it (the subscriber's pass-on), and this task is not woken for it; its event is made in
// the channel's own slot, and the channel's lock, taken for a network batch's first sample, is kept for the
// rest of the batch's samples (the delivery lets it go). Once the channel is full, samples queue
// in the subscriber and this task takes every sample queued at a wake-up at once and waits for room in the
// channel (the subscriber's own queue holds what arrives meanwhile, and then holds up the link); nothing is
// dropped here. The first event of a batch wakes the graph's loop, which runs on this thread once this task
// waits again; the others go in beside it without a wake-up of their own.
agent::UserTask subscription_task(::zenoh::Subscriber subscriber, gr::ExecutorSender events, gr::NodeId node) {
    subscriber.pass_on([events, node](const ::zenoh::Sample& sample, support::async::HeldWakes& wakes,
                                      support::async::HeldLock& kept) {
        Value text = payload_text(sample);  // made before the channel's lock is taken
        auto fill = [node, &text, &sample](gr::ExecutorRequest& event) { fill_event(event, node, text, sample); };
        return events.try_send_filled(fill, wakes, kept) == support::async::SendStatus::ok;
    });
    std::vector<::zenoh::Sample> samples;
    for (;;) {
        samples = co_await subscriber.refill(std::move(samples), sample_batch);  // hands back the last ones
        if (samples.empty()) co_return std::unexpected(GraphError("receiving on a closed channel"));
        for (std::size_t i = 0; i < samples.size(); ++i) {
            gr::ExecutorRequest event;
            Value text = payload_text(samples[i]);
            fill_event(event, node, text, samples[i]);
            if (i > 0 && events.try_send_keeping(event) == support::async::SendStatus::ok) continue;
            const bool sent = co_await events.send(std::move(event), support::async::Wake::after_this);
            if (!sent) co_return std::unexpected(GraphError("channel closed"));
        }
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
