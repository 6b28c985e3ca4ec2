#pragma once
// The agent's own data type `task` (a task identifier, `TaskId`) with its option and array
// forms, its ToString and Eq records, and the two node categories of the agent's node
// types. Called first when the agent's node types are added to a registry, under the
// registry's write lock, after the built-in catalogue.

#include <cstdint>
#include <memory>

#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::registry {

enum class ConnectorCategory : std::uint8_t { Robotics_Map = 0, Robotics_Network = 1 };
inline constexpr std::uint8_t connector_category_count = 2;

// A new category object of the value: path Robotics/Map or Robotics/Network.
[[nodiscard]] std::unique_ptr<const Category> make_category(ConnectorCategory value);

// Returns the scalar id of `task`.
ScalarDataTypeId register_task_type(Registry& registry);

}  // namespace exec_graph_runner::registry
