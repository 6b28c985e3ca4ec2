#pragma once
// The trait operator nodes of the core catalogue: conversion to text, the six comparisons,
// linear and spherical interpolation and the two float checks.

namespace exec_graph_runner::registry {
class Registry;
}

namespace exec_graph_runner::nodes::trait_ops {

// Registers the eleven node types with their docs, in category Utilities/Operators, in
// this order: convert/to_string, compare/equal, compare/not_equal, compare/greater,
// compare/greater_equal, compare/less, compare/less_equal, math/lerp, math/slerp,
// math/is_nan, math/is_finite. The traits and the data types `boolean`, `string` and
// `f64` need to be registered before any of their signatures is asked for, not before
// this call.
void register_trait_operator_nodes(registry::Registry& registry);

}  // namespace exec_graph_runner::nodes::trait_ops
