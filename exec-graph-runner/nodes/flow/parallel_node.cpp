/*
 * Turns one incoming flow into one spawned branch per flow output. The signature declares the
 * repeatable output pin, the build step counts how many outputs this instance has, and the
 * executor spawns them in index order at run time.
 */
#include "exec-graph-runner/nodes/flow/parallel_node.hpp"

#include <cstddef>
#include <memory>

#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::nodes::flow {

using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;
using node::DataTypeId;
using node::NodeExecutor;
using node::Signature;

Signature ParallelNode::signature(const registry::Registry&) const {
    return Signature{}
        .input(DataTypeId::flow())
        .output_pin(PinType{PinCount::zero_or_more(2), PinKind::flow(), false, PinContainer::Single});
}

NodeExecutor ParallelNode::build(const node::BuildContext& build) const {
    // Only the count is captured, by value, so the executor holds no reference to the build
    // context once build has returned.
    const std::size_t outflows = build.flow_outputs.size();
    return NodeExecutor::sync(node::make_sync([outflows](graph::ExecContext& ctx) -> support::Result<void> {
        for (std::size_t i = 0; i < outflows; ++i) {
            auto spawned = ctx.spawn_outflow(i);
            // A failed spawn ends the loop with its error: outputs with a lower index have been
            // spawned by then, and the continuation has not been reset.
            if (!spawned) return spawned;
        }
        // Every output, the first included, runs only as its own branch.
        ctx.continuation().reset();
        return {};
    }));
}

void register_parallel_node(registry::Registry& registry) {
    registry::register_node<ParallelNode>(registry, "flow/parallel")
        .set_label("Parallel")
        .set_help_text("Executes a series of actions in parallel.")
        .add_flow_input_doc("flow", "")
        .add_flow_output_doc("Run @0", "")
        .set_core_category(registry::CoreCategory::FlowControl);
}

}  // namespace exec_graph_runner::nodes::flow
