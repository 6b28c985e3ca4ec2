/*
 * Walks each input socket of the graph, resolves its type name against the registry and
 * trial-reads the stored constant, turning the first refusal into an error placed at that pin.
 */
#include "exec-graph-runner/graph/constants.hpp"

#include <boost/json/value.hpp>

#include "exec-graph-runner/registry/serialize.hpp"

namespace exec_graph_runner::graph {

namespace gv6 = exec_graph_toolbox::graphv6;
using exec_graph_toolbox::error::GraphError;
using exec_graph_toolbox::error::PinDirection;

std::expected<void, GraphError> check_constants(const gv6::GraphV6& graph, const registry::Registry& view) {
    for (const auto& entry : graph.nodes()) {
        for (const gv6::GraphSocket& socket : entry.node.inputs) {
            if (!socket.value) continue;
            const auto type = gv6::resolve_type_name(view.types(), socket.data_type);
            // An unresolved or non-concrete type is skipped, so success here does not mean that
            // every constant was read.
            if (!type || !type->is_concrete()) continue;
            // The value read is dropped; just the error matters.
            auto read = registry::read_constant(view, *type, socket.value->get());
            if (!read) {
                return std::unexpected(
                    GraphError::at_pin(read.error().message(), entry.node.id, PinDirection::In, socket.id));
            }
        }
    }
    return {};
}

}  // namespace exec_graph_runner::graph
