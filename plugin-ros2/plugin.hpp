#pragma once
// The ROS 2 plugin as the plugin host loads it.

#include <optional>
#include <string>

#include "exec-graph-connector/plugins/host.hpp"

namespace plugin_ros2 {

// The load of the ROS 2 plugin: the interface packages under `path` read (none without a
// path); "failed to load types: {path}, error: {cause}" when they cannot be.
[[nodiscard]] exec_graph_connector::plugins::PluginLoad load_ros2_types_task(std::optional<std::string> path);

}  // namespace plugin_ros2
