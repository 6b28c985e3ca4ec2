#pragma once
// The ROS 2 plugin's vocabulary: the value types `ros2_qos`, `ros2_topic` and
// `ros2_service`, the node category Robotics/ROS2 and the node types `ros2/topic/publish`,
// `ros2/topic/subscribe` and `ros2/service/client`; and the plugin's initialisation into a
// registry, which adds that vocabulary and then imports the loaded interface definitions.

#include <memory>
#include <optional>
#include <string_view>

#include "exec-graph-runner/registry/docs.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "plugin-ros2/ext_types/ros2_read.hpp"
#include "support/error.hpp"

namespace plugin_ros2 {

using exec_graph_runner::registry::Registry;
using exec_graph_runner::registry::RegistryHandle;

inline constexpr std::string_view ros2_category_path = "Robotics/ROS2";

// The category object of every ROS 2 node type: the path "Robotics", "ROS2".
[[nodiscard]] std::unique_ptr<const exec_graph_runner::registry::Category> make_ros2_category();

// Under the registry's write lock, held to the end. A registry that has the vocabulary
// already fails with "data type `ros2_qos` already registered" and is left unchanged.
[[nodiscard]] support::Result<void> register_ros2_plugin(const RegistryHandle& registry);
// The same on a registry the caller has locked.
[[nodiscard]] support::Result<void> register_ros2_plugin(Registry& registry);

// The plugin's initialisation: the vocabulary, then (when a set was loaded) the import.
[[nodiscard]] support::Result<void> register_ros2_and_import(const std::optional<ext_types::Ros2TypeSet>& types,
                                                             const RegistryHandle& registry);

}  // namespace plugin_ros2
