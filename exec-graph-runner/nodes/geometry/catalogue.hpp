#pragma once
// The geometry catalogue: vector, bivector and rotor data types and the 66 `geom/<type>/<op>`
// function nodes over them.

#include <iterator>
#include <string_view>

#include "exec-graph-runner/registry/registry.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::nodes::geometry {

// The function nodes' names, in the order `register_geometry_nodes` registers them (which
// `register_geometry` announces them in before it registers them, when one is first used).
inline constexpr std::string_view geometry_node_names[] = {
    "geom/vec2/splat", "geom/vec3/splat", "geom/vec4/splat", "geom/vec2/add", "geom/vec3/add", "geom/vec4/add",
    "geom/bivec2/add", "geom/bivec3/add", "geom/rotor2/add", "geom/rotor3/add", "geom/vec2/distance",
    "geom/vec3/distance", "geom/vec4/distance", "geom/vec2/neg", "geom/vec3/neg", "geom/vec4/neg", "geom/bivec2/neg",
    "geom/bivec3/neg", "geom/vec2/min", "geom/vec2/max", "geom/vec3/min", "geom/vec3/max", "geom/vec4/min",
    "geom/vec4/max", "geom/vec2/length", "geom/vec3/length", "geom/vec4/length", "geom/bivec2/length",
    "geom/bivec3/length", "geom/rotor2/length", "geom/rotor3/length", "geom/vec2/normalize", "geom/vec3/normalize",
    "geom/vec4/normalize", "geom/bivec2/normalize", "geom/bivec3/normalize", "geom/rotor2/normalize",
    "geom/rotor3/normalize", "geom/vec2/dot", "geom/vec3/dot", "geom/vec4/dot", "geom/bivec2/dot", "geom/bivec3/dot",
    "geom/rotor2/dot", "geom/rotor3/dot", "geom/vec3/cross", "geom/vec2/wedge", "geom/vec3/wedge", "geom/vec2/geom",
    "geom/vec3/geom", "geom/bivec3/from_axis", "geom/vec2/rotate", "geom/vec3/rotate", "geom/rotor2/rotate",
    "geom/rotor3/rotate", "geom/vec2/reflect", "geom/vec3/reflect", "geom/vec4/reflect", "geom/rotor2/from_angle",
    "geom/rotor3/from_euler", "geom/rotor2/from_angle_plane", "geom/rotor3/from_angle_plane",
    "geom/rotor2/rotation_between", "geom/rotor3/rotation_between", "geom/rotor2/to_angle", "geom/rotor3/to_euler"
};

// The number of function nodes that `register_geometry_nodes` adds.
inline constexpr std::size_t geometry_node_count = std::size(geometry_node_names);
static_assert(geometry_node_count == 66);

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
