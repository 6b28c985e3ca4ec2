#include "exec-graph-runner/nodes/flow/embedded_macros.hpp"

#include <string>
#include <utility>

#include "exec-graph-runner/registry/macros.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "exec-graph-toolbox/graphv6.hpp"
#include "exec-graph-toolbox/versions/load.hpp"

namespace exec_graph_runner::nodes::flow {

using exec_graph_toolbox::error::GraphError;

std::expected<void, GraphError> register_embedded_macros(
    const std::shared_ptr<registry::Locked<registry::Registry>>& registry) {
    for (std::size_t i = 0; i < embedded_macro_count; ++i) {
        auto graph = exec_graph_toolbox::versions::replay_operations<exec_graph_toolbox::graphv6::GraphV6>(
            embedded_macro_document(i));
        if (!graph) return std::unexpected(std::move(graph.error()));
        auto guard = registry->write();
        if (!guard) return std::unexpected(GraphError(std::string(registry::registry_lock_poisoned_text)));
        auto registered = registry::register_macro(**guard, std::move(*graph));
        if (!registered) return std::unexpected(std::move(registered.error()));
    }
    return {};
}

}  // namespace exec_graph_runner::nodes::flow
