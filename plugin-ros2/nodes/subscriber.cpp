#include "plugin-ros2/nodes/subscriber.hpp"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "exec-graph-agent/agent.hpp"
#include "exec-graph-runner/graph/executor_channel.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "plugin-ros2/dds/naming.hpp"
#include "plugin-ros2/nodes/publisher.hpp"
#include "plugin-ros2/nodes/sample.hpp"
#include "plugin-ros2/nodes/utils/node.hpp"
#include "support/log.hpp"
#include "support/text/echo.hpp"

namespace plugin_ros2::nodes::subscriber {

namespace gr = exec_graph_runner::graph;
namespace node = exec_graph_runner::node;
namespace agent = exec_graph_connector::agent;
using exec_graph_toolbox::error::GraphError;
using node::NodeExecutor;

namespace {

// Hands the subscription's samples to the graph's event channel as they arrive. The DDS
// implementation's thread takes them (the reader's data callback), so that a graph busy with
// earlier samples loses none of a burst to the reader's history. Once the channel is full, the
// sample taken last waits here and the next ones in the DDS reader (whose history decides what
// stays) until the receive task has sent it. One taker at a time (the mutex) keeps the order.
struct Intake {
    Intake(sample::WireTypePtr l, gr::ExecutorSender e, gr::NodeId n)
        : layout(std::move(l)), events(std::move(e)), node(n) {}

    sample::WireTypePtr layout;
    gr::ExecutorSender events;
    gr::NodeId node;
    std::mutex mutex;
    std::optional<gr::ExecutorRequest> waiting;  // taken; no room in the channel for it yet
    bool closed = false;                         // the channel is closed: the task ends

    // The event of one taken sample: the decoded message, or why it was not one.
    gr::ExecutorRequest event_of(const dds::Sample& taken) const {
        auto value = sample::ros2_sample_to_value(*layout, taken.data(), taken.size());
        if (!value) return gr::ExecutorLog{node, value.error().message()};
        gr::EventValues outputs;
        outputs.push_back(std::move(*value));
        return gr::ExecutorTrigger{node, std::move(outputs)};
    }

    // Takes and queues samples until none is left, the channel is full or it is closed; true
    // when the receive task has work (a waiting sample, or the end).
    bool drain(dds::Handle reader) {
        std::lock_guard lock(mutex);
        while (!waiting && !closed) {
            auto taken = dds::take_sample(reader);
            if (taken && !*taken) return false;
            gr::ExecutorRequest event = taken ? event_of(**taken) : gr::ExecutorLog{node, taken.error().message()};
            switch (events.try_send_keeping(event)) {
                case support::async::SendStatus::ok: break;
                case support::async::SendStatus::full: waiting = std::move(event); break;
                case support::async::SendStatus::closed: closed = true; break;
            }
            if (!taken) break;  // a reader that fails to take is not asked again until more data come
        }
        return waiting || closed;
    }
};

struct ReceiveState {
    utils::node::Ros2NodePtr ros2_node;  // first: the participant outlives the reader
    std::shared_ptr<Intake> intake;
    dds::Reader reader;
};

// Sends the sample that waits for room in the channel, and takes what came meanwhile; ends
// when the graph's event channel is closed.
agent::UserTask run_ros2_subscribe(std::shared_ptr<ReceiveState> s) {
    Intake& in = *s->intake;
    for (;;) {
        (void)in.drain(s->reader.handle());
        std::optional<gr::ExecutorRequest> next;
        {
            std::lock_guard lock(in.mutex);
            if (in.closed) co_return std::unexpected(GraphError("channel closed"));
            if (in.waiting) next = std::move(*in.waiting);  // `waiting` stays set: no one overtakes it
        }
        if (!next) {
            co_await s->reader.data_available().notified();
            continue;
        }
        const bool sent = co_await in.events.send(std::move(*next));
        std::lock_guard lock(in.mutex);
        in.waiting.reset();
        if (!sent) in.closed = true;
    }
}

support::Result<std::shared_ptr<ReceiveState>> build(const node::BuildContext& ctx) {
    if (!ctx.resources) return support::fail(std::string(gr::channel_not_available_text));
    auto events = gr::graph_channel(*ctx.resources, ctx.channel_key);
    if (!events) return support::fail(events.error().message());
    const std::string topic = VR_TRY(publisher::topic_constant(ctx, 0));
    if (ctx.outputs.empty()) support::fatal("ros2/topic/subscribe built without its message output");
    const sample::MessageType type = VR_TRY(sample::message_type_of(ctx.registry, ctx.outputs[0].type));
    sample::WireTypePtr layout = VR_TRY(sample::wire_type_of(ctx.registry, ctx.outputs[0].type));
    utils::node::Ros2NodePtr ros2_node = VR_TRY(utils::node::get_or_create_ros2_node(ctx));

    std::lock_guard lock(ros2_node->mutex);
    auto full = dds::expand_name(topic, dds::NameKind::topic, ros2_node->name(), ros2_node->ns());
    if (!full)
        return support::fail(
            fmt::format("invalid ROS2 topic name `{}`: {}", support::text::echo(topic), full.error().message()));
    support::log::info("plugin_ros2::nodes::subscriber", "Creating subscriber for topic: {}", *full);
    const std::string dds_name = dds::topic_dds_name(*full);
    dds::Topic dds_topic = VR_TRY(ros2_node->topic(dds_name, dds::dds_type_name(type.package, "msg", type.name)));
    auto intake = std::make_shared<Intake>(std::move(layout), std::move(*events), ctx.node);
    dds::Reader reader = VR_TRY(ros2_node->reader(std::move(dds_topic), dds_name, {},
                                                  [intake](dds::Handle r) { return intake->drain(r); }));
    return std::make_shared<ReceiveState>(ReceiveState{std::move(ros2_node), std::move(intake), std::move(reader)});
}

}  // namespace

NodeExecutor create_ros2_subscriber(const node::BuildContext& ctx) {
    auto state = build(ctx);
    if (!state) return NodeExecutor::failed(std::move(state.error()));
    if (!agent::spawn_agent_task(*ctx.resources, gr::StateKey::from_word(ctx.channel_key),
                                 run_ros2_subscribe(std::move(*state))))
        return NodeExecutor::failed(std::string(agent::tasks_not_available_text));
    return NodeExecutor::event_entry();
}

}  // namespace plugin_ros2::nodes::subscriber
