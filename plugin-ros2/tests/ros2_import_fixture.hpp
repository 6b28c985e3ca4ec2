#pragma once
// A registry with the built-in catalogue, as the import meets it in the program, held under
// its write lock for the test's lifetime.

#include "exec-graph-runner/registry/builtins.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace plugin_ros2::testing {

struct LockedBuiltins {
    exec_graph_runner::registry::RegistryHandle handle = exec_graph_runner::registry::new_with_builtins();
    exec_graph_runner::registry::RegistryWriteGuard guard = *handle->write();
    exec_graph_runner::registry::Registry& registry = *guard;
};

}  // namespace plugin_ros2::testing
