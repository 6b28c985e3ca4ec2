#pragma once
// `ros2/topic/publish`: one sample per activation on the topic of its `Topic` constant.

#include <string>

#include "exec-graph-runner/node/definition.hpp"
#include "support/error.hpp"

namespace plugin_ros2::nodes::publisher {

// The build: the topic and the message type resolved, the writer made on the graph
// instance's ROS 2 node. Fails with "`Topic` missing", "`Topic` is not string", "type {} is
// not a ROS2 message", "invalid ROS2 message type name `{}`", "invalid ROS2 topic name `{}`: {}",
// the node's failures and CycloneDDS's.
[[nodiscard]] exec_graph_runner::node::NodeExecutor create_ros2_publisher(
    const exec_graph_runner::node::BuildContext& ctx);

// The text of a build's constant topic input `index`: "`Topic` missing" without a constant,
// "`Topic` is not string" for one that is not a `ros2_topic`.
[[nodiscard]] support::Result<std::string> topic_constant(const exec_graph_runner::node::BuildContext& ctx,
                                                          std::size_t index);

}  // namespace plugin_ros2::nodes::publisher
