#pragma once
// The seventeen px4 node types, under Robotics/PX4: `px4/initialize`, the nine
// `px4/command/*` nodes and the seven telemetry and log nodes.

#include "exec-graph-runner/registry/registry.hpp"

namespace plugin_px4::nodes {

// Registers the node types with their docs, in the editor's order; the caller holds the write lock.
void register_px4_nodes(exec_graph_runner::registry::Registry& registry);

}  // namespace plugin_px4::nodes
