#pragma once
// "flow/task": runs another graph of the project as a child task inside the running agent
// and continues at "On Success" or "On Failure" according to how the child halted.

#include <string_view>

#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_connector::nodes::task {

inline constexpr std::string_view task_definition_missing_text = "task definition missing";
inline constexpr std::string_view task_definition_invalid_text = "task definition is not valid";
inline constexpr std::string_view task_already_running_text = "task is already running";
inline constexpr std::string_view cannot_load_macro_text = "cannot load macro as graph";

// Registers "flow/task" with its docs, label and category. The caller holds the write lock.
void register_task_node(exec_graph_runner::registry::Registry& registry);

}  // namespace exec_graph_connector::nodes::task
