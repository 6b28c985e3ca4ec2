#pragma once
// A registry with the built-in scalar types, their traits and ROS 2 names, as the import
// meets it in a real registry.

#include "exec-graph-runner/registry/data_type_catalogue.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace plugin_ros2::testing {

inline exec_graph_runner::registry::Registry builtin_registry() {
    namespace reg = exec_graph_runner::registry;
    reg::Registry r = reg::registry_init();
    r.register_core_categories();
    r.register_default_category();
    reg::register_data_traits(r);
    reg::register_builtin_scalar_types(r);
    reg::register_operator_traits(r);
    reg::install_builtin_operator_records(r);
    return r;
}

}  // namespace plugin_ros2::testing
