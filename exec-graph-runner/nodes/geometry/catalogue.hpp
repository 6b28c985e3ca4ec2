#pragma once
// The geometry catalogue: vector, bivector and rotor data types and the 66 `geom/<type>/<op>`
// function nodes over them.

#include "exec-graph-runner/registry/registry.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::nodes::geometry {

// The number of function nodes that `register_geometry_nodes` adds.
inline constexpr std::size_t geometry_node_count = 66;

// Registers the 66 function nodes in catalogue order, each with its label, help text, pin
// docs and category. The geometry data types and `f64` must be registered before any of
// their signatures is asked for; a name already registered stops the program.
void register_geometry_nodes(registry::Registry& registry);

// The whole catalogue under one write lock: the seven geometry categories, the data types
// vec2 .. rotor3 with their make and break nodes and operator records, then the 66 nodes
// (registered when one of them is first looked up or the node types are listed).
// `f64` and the operator traits must be registered already. A poisoned lock fails with
// "poisoned lock: another task failed inside" and registers nothing.
support::Result<void> register_geometry(const registry::RegistryHandle& registry);

}  // namespace exec_graph_runner::nodes::geometry
