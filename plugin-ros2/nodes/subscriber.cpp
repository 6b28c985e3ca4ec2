#include "plugin-ros2/nodes/subscriber.hpp"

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

struct ReceiveState {
    utils::node::Ros2NodePtr ros2_node;  // first: the participant outlives the reader
    sample::WireTypePtr layout;
    dds::Reader reader;
    gr::ExecutorSender events;
    gr::NodeId node;
};

// The event of one taken sample: the decoded message, or why it was not one.
gr::ExecutorRequest sample_event(const ReceiveState& s, const dds::Sample& taken) {
    auto value = sample::ros2_sample_to_value(*s.layout, taken.data(), taken.size());
    if (!value) return gr::ExecutorLog{s.node, value.error().message()};
    std::vector<exec_graph_runner::core::Value> outputs;
    outputs.push_back(std::move(*value));
    return gr::ExecutorTrigger{s.node, std::move(outputs)};
}

// Takes every sample as it comes and hands it to the graph; ends when the graph's event
// channel is closed.
agent::UserTask run_ros2_subscribe(std::shared_ptr<ReceiveState> s) {
    for (;;) {
        auto taken = s->reader.take();
        if (taken && !*taken) {
            co_await s->reader.data_available().notified();
            continue;
        }
        gr::ExecutorRequest event = taken ? sample_event(*s, **taken) : gr::ExecutorLog{s->node, taken.error().message()};
        const bool sent = co_await s->events.send(std::move(event));
        if (!sent) co_return std::unexpected(GraphError("channel closed"));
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
    dds::Reader reader = VR_TRY(ros2_node->reader(std::move(dds_topic), dds_name));
    return std::make_shared<ReceiveState>(
        ReceiveState{std::move(ros2_node), std::move(layout), std::move(reader), std::move(*events), ctx.node});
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
