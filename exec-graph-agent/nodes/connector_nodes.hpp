#pragma once
// The agent's node types and data type, added to every registry the agent makes, and the
// registry that every run, session and command starts from.

#include "exec-graph-runner/registry/registry.hpp"
#include "support/error.hpp"

namespace exec_graph_connector::nodes {

// Adds the data type "task", the categories "Robotics/Map" and "Robotics/Network" and the
// agent's node types, in catalogue order, under one write lock. A poisoned lock fails with
// "poisoned lock: another task failed inside" and registers nothing.
support::Result<void> register_connector_nodes(const exec_graph_runner::registry::RegistryHandle& registry);

// A new registry with the built-in catalogue followed by the agent's node types. A failure
// stops the program.
[[nodiscard]] exec_graph_runner::registry::RegistryHandle new_agent_registry();

}  // namespace exec_graph_connector::nodes
