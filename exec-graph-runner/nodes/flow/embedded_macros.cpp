/*
 * Hands the registry the macro names together with a callback that later turns each built-in
 * document into a graph and registers it.
 */
#include "exec-graph-runner/nodes/flow/embedded_macros.hpp"

#include <string>
#include <utility>

#include "exec-graph-runner/registry/macros.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "support/error.hpp"
#include "exec-graph-toolbox/graphv6.hpp"
#include "exec-graph-toolbox/versions/load.hpp"

namespace exec_graph_runner::nodes::flow {

namespace {

void replay_embedded_macros(registry::Registry& registry) {
    // One callback serves all the names, so looking up a single macro replays all eight, in index
    // order.
    for (std::size_t i = 0; i < embedded_macro_count; ++i) {
        auto graph = exec_graph_toolbox::versions::replay_operations<exec_graph_toolbox::graphv6::GraphV6>(
            embedded_macro_document(i));
        if (!graph) support::fatal(graph.error().message());
        // The graph is moved into the registry and must not be used after this call.
        if (auto registered = registry::register_macro(registry, std::move(*graph)); !registered)
            support::fatal(registered.error().message());
    }
}

}  // namespace

void register_embedded_macros(registry::Registry& registry) {
    registry.defer_nodes(embedded_macro_names(), &replay_embedded_macros, /*macros=*/true);
}

}  // namespace exec_graph_runner::nodes::flow
