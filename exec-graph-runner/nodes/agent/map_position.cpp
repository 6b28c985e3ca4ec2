/*
 * Implements a pure node that copies its one Vec3 input to its one output, and registers it with
 * its docs. Asking for the signature stops the program if Vec3 is not yet a registered data type.
 */
#include "exec-graph-runner/nodes/agent/map_position.hpp"

#include <memory>
#include <utility>

#include "exec-graph-runner/geom/types.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::nodes::agent {

using geom::types::Vec3;
using node::DataTypeId;
using node::NodeExecutor;
using node::Signature;

Signature MapPositionNode::signature(const registry::Registry& registry) const {
    const DataTypeId vec3 = node::fn_detail::data_type_or_stop(registry, core::type_of<Vec3>());
    return Signature{}.input(vec3).output(vec3);
}

NodeExecutor MapPositionNode::build(const node::BuildContext&) const {
    return NodeExecutor::sync(node::make_sync([](graph::ExecContext& ctx) -> support::Result<void> {
        auto point = ctx.input_as<Vec3>(0);
        if (!point) return std::unexpected(std::move(point.error()));
        // The first * opens the result and the second follows the pointer in it, so the output is
        // a separate copy of the vector and does not refer to the input value.
        return ctx.set_output(0, core::Value::make(Vec3(**point)));
    }));
}

void register_map_position_node(registry::Registry& registry) {
    registry::register_node<MapPositionNode>(registry, "map/position")
        .set_label("Map Position")
        .set_help_text("Select position on the map.")
        .add_data_input_doc("_", "")
        .add_data_output_doc("position", "");
}

}  // namespace exec_graph_runner::nodes::agent
