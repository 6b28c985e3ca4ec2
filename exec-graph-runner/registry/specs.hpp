#pragma once
// The catalogue records of registered node types and data types. Readers only; the caller
// holds the registry's lock.

#include <string>
#include <string_view>
#include <vector>

#include "exec-graph-runner/registry/registry.hpp"
#include "exec-graph-toolbox/specs.hpp"

namespace exec_graph_runner::registry {

// "node not found", "input docs missing for {name}: {P} != {D}", "output docs missing ...".
// Docs whose split between flow and data pins does not match the signature stop the program.
[[nodiscard]] support::Result<exec_graph_toolbox::specs::NodeSpec> node_spec(const Registry& registry,
                                                                             std::string_view name,
                                                                             std::vector<std::string> agent_types);

// "missing type registration: {name}", "invalid data type: {debug form}", "missing docs for {name}".
[[nodiscard]] support::Result<exec_graph_toolbox::specs::DataTypeSpec> data_type_docs(
    const Registry& registry, std::string_view name, std::vector<std::string> agent_types);

// The editor colour of a category path.
[[nodiscard]] Color category_theme(const std::vector<std::string_view>& path);

}  // namespace exec_graph_runner::registry
