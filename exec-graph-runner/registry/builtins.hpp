#pragma once
// The built-in catalogue: what every registry of the program holds before anything else is
// registered into it. `new_with_builtins` is the one way the program makes a registry.
//
// Order of the catalogue (one write lock for steps 1 to 7):
//   1. the 24 core categories and "Unsorted"
//   2. the traits "Default", "Serialize", "Deserialize", "ROS2Type"
//   3. boolean .. f64 with their ROS 2 names and the aliases "integer" and "float"
//   4. the traits "ToString" .. "Bitmask" and the operator records of boolean .. f64
//   5. the 112 casts
//   6. var_name with ToString and Eq
//   7. the node list (`register_builtin_nodes`)
// then, each under a write lock of its own, the JSON catalogue and the embedded macros.
// `new_with_builtins` adds the geometry catalogue after them. The node list, the macros and
// the geometry nodes take their names (and places) at once and are registered, one
// registration function at a time, when one of their names is first looked up or the node
// types are listed (`Registry::defer_nodes`): a start-up pays only for what it uses.

#include <expected>

#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::registry {

// The node types and function nodes of the core catalogue, in catalogue order. The caller
// holds the write lock; the types and traits of steps 1 to 6 must be registered.
void register_builtin_nodes(Registry& registry);

// Steps 1 to 7 on a registry whose write lock the caller holds.
void register_core_catalogue(Registry& registry);

// The JSON catalogue under a write lock of its own: the data type `json` with its operator
// records, then the JSON node types. A poisoned lock fails with "poisoned lock: another
// task failed inside" and registers nothing.
support::Result<void> register_json_nodes(const RegistryHandle& registry);

// The whole built-in catalogue on a freshly made registry. A poisoned lock fails with
// "poisoned lock: another task failed inside" and registers nothing; a failing step ends
// the call with that step's error (what it registered before stays).
std::expected<void, GraphError> register_builtins(const RegistryHandle& registry);

// A new registry with the built-in and the geometry catalogues. A failure of either stops
// the program with the error's text.
[[nodiscard]] RegistryHandle new_with_builtins();

}  // namespace exec_graph_runner::registry
