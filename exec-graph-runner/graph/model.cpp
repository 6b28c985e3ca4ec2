/*
 * Looks up single nodes of a built graph by key: a stale key is fatal for constants, but names
 * fall back to a placeholder.
 */
#include "exec-graph-runner/graph/model.hpp"

#include <fmt/format.h>

#include "support/error.hpp"

namespace exec_graph_runner::graph {

std::string to_string(NodeId id) { return fmt::format("NodeId({}v{})", id.index, id.version); }

std::optional<core::Value> Graph::constant_input(NodeId id, std::size_t input) const {
    const NodeSlot* slot = node(id);
    if (slot == nullptr) support::fatal("invalid node id");
    if (input >= slot->inputs_count) support::fatal("invalid input index");
    // The bounds check above matters: `inputs` is shared, so an index past the count would read
    // another node's input.
    const InputRef& in = inputs[slot->inputs_begin + input];
    if (in.kind != InputRef::Kind::Constant) return std::nullopt;
    return in.constant;
}

std::string_view Graph::node_name(NodeId id) const {
    if (meta) {
        if (auto name = meta->nodes.node_name_of(id)) return *name;
    }
    return "<unknown>";
}

}  // namespace exec_graph_runner::graph
