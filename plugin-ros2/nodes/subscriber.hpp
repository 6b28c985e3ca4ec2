#pragma once
// `ros2/topic/subscribe`: a receive task hands each sample of the topic to the graph, which
// starts a run at the node with the message on its `Message` output.

#include "exec-graph-runner/node/definition.hpp"

namespace plugin_ros2::nodes::subscriber {

// The build: the reader made on the graph instance's ROS 2 node and its receive task added
// to the instance's task list. Fails as the publisher's build does, and with "channel is not
// available" or "tasks are not available for this state".
[[nodiscard]] exec_graph_runner::node::NodeExecutor create_ros2_subscriber(
    const exec_graph_runner::node::BuildContext& ctx);

}  // namespace plugin_ros2::nodes::subscriber
