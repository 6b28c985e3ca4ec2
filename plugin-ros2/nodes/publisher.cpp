/*
 * Publishes one message for each activation of the node. The build does the costly work once: it
 * reads the constant topic, derives the wire layout from the type of the message input and makes a
 * DDS writer on the shared ROS 2 node. The result is an immutable `Publisher` that the closure and
 * its running tasks share. An activation then only encodes input 1, writes the bytes and lets the
 * flow go on.
 */
#include "plugin-ros2/nodes/publisher.hpp"

#include <fmt/format.h>

#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/node/async.hpp"
#include "plugin-ros2/dds/naming.hpp"
#include "plugin-ros2/nodes/sample.hpp"
#include "plugin-ros2/nodes/utils/node.hpp"
#include "plugin-ros2/types.hpp"
#include "support/log.hpp"
#include "support/text/echo.hpp"

namespace plugin_ros2::nodes::publisher {

namespace gr = exec_graph_runner::graph;
namespace node = exec_graph_runner::node;
using node::NodeExecutor;

namespace {

struct Publisher {
    utils::node::Ros2NodePtr ros2_node;  // first: the participant outlives the writer
    sample::WireTypePtr layout;
    dds::Writer writer;
};

// Both parameters are taken by value because they move into the coroutine's frame: a task that is
// still running keeps the publisher alive even if the closure has gone.
node::AsyncTask::Awaitable run_ros2_publish(gr::AsyncExecContext ctx, std::shared_ptr<const Publisher> p) {
    auto message = ctx.input(1);
    if (!message) co_return std::unexpected(std::move(message.error()));
    // The cause of an encoding failure goes to the debug log only; the graph sees the same short
    // text as for a failed write.
    auto bytes = sample::value_to_ros2_sample(*p->layout, (*message)->ref());
    if (!bytes) {
        support::log::debug("plugin_ros2::nodes::publisher", "failed to encode a message: {}", bytes.error().message());
        co_return support::fail("serialization failed");
    }
    if (auto written = p->writer.write(std::move(*bytes)); !written) {
        support::log::debug("plugin_ros2::nodes::publisher", "{}", written.error().message());
        co_return support::fail("serialization failed");
    }
    // Reached only after a successful write, so nodes downstream do not run for a message that was
    // not handed to DDS.
    if (auto flowed = ctx.outflow(0); !flowed) co_return std::unexpected(std::move(flowed.error()));
    co_return std::move(ctx);
}

class PublishClosure final : public node::AsyncClosure {
public:
    explicit PublishClosure(std::shared_ptr<const Publisher> p) : p_(std::move(p)) {}
    node::AsyncTask call(gr::ExecContext& ctx) const override {
        return node::AsyncTask(run_ros2_publish(gr::AsyncExecContext(ctx), p_));
    }

private:
    std::shared_ptr<const Publisher> p_;
};

support::Result<std::shared_ptr<const Publisher>> build(const node::BuildContext& ctx) {
    const std::string topic = VR_TRY(topic_constant(ctx, 0));
    // The node's signature declares two data inputs, so fewer of them is a programming error and
    // not a user's.
    if (ctx.inputs.size() < 2) support::fatal("ros2/topic/publish built without its message input");
    const sample::MessageType type = VR_TRY(sample::message_type_of(ctx.registry, ctx.inputs[1].type));
    sample::WireTypePtr layout = VR_TRY(sample::wire_type_of(ctx.registry, ctx.inputs[1].type));
    utils::node::Ros2NodePtr ros2_node = VR_TRY(utils::node::get_or_create_ros2_node(ctx));

    // Held until the return, over every use of the ROS 2 node. The lock is declared after
    // `ros2_node`, so on an early return it is released while the node still exists; on success
    // the returned publisher owns the node by then.
    std::lock_guard lock(ros2_node->mutex);
    auto full = dds::expand_name(topic, dds::NameKind::topic, ros2_node->name(), ros2_node->ns());
    if (!full)
        return support::fail(
            fmt::format("invalid ROS2 topic name `{}`: {}", support::text::echo(topic), full.error().message()));
    support::log::info("plugin_ros2::nodes::publisher", "Creating publisher for topic: {}", *full);
    const std::string dds_name = dds::topic_dds_name(*full);
    dds::Topic dds_topic = VR_TRY(ros2_node->topic(dds_name, dds::dds_type_name(type.package, "msg", type.name)));
    dds::Writer writer = VR_TRY(ros2_node->writer(std::move(dds_topic), dds_name));
    auto p = std::make_shared<Publisher>();
    p->layout = std::move(layout);
    p->writer = std::move(writer);
    p->ros2_node = std::move(ros2_node);
    return std::shared_ptr<const Publisher>(std::move(p));
}

}  // namespace

support::Result<std::string> topic_constant(const node::BuildContext& ctx, std::size_t index) {
    // An index past the end, a null constant and a constant without a value all count as missing.
    if (ctx.inputs.size() <= index || ctx.inputs[index].constant == nullptr ||
        !ctx.inputs[index].constant->has_value())
        return support::fail("`Topic` missing");
    const auto* topic = ctx.inputs[index].constant->get_if<types::RosTopic>();
    if (topic == nullptr) return support::fail("`Topic` is not string");
    return topic->value;
}

NodeExecutor create_ros2_publisher(const node::BuildContext& ctx) {
    auto p = build(ctx);
    // A failed build still yields an executor, one that carries the error.
    if (!p) return NodeExecutor::failed(std::move(p.error()));
    return NodeExecutor::async(std::make_shared<const PublishClosure>(std::move(*p)));
}

}  // namespace plugin_ros2::nodes::publisher
