/*
 * Implements the entry and return nodes of functions and registers them together with the macro
 * boundary nodes. The entry node does no work of its own and hands over a ready-made executor. The
 * return node appends its inputs to the graph state shared through the execution context, then
 * removes what would still run, so the values must be collected before the stack is cleared.
 */
#include "exec-graph-runner/nodes/function/boundary_nodes.hpp"

#include <cstddef>
#include <memory>

#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::nodes::function {

using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;
using graph::ExecContext;
using node::DataTypeId;
using node::NodeExecutor;
using node::Signature;

namespace {
// The user-defined data pins: any number, of any type and container.
PinType user_defined() { return PinType{PinCount::zero_or_more(0), PinKind::any(), false, PinContainer::Any}; }
}  // namespace

Signature FunctionEntryNode::signature(const registry::Registry&) const {
    return Signature{}.output(DataTypeId::flow()).output_pin(user_defined());
}

NodeExecutor FunctionEntryNode::build(const node::BuildContext&) const { return NodeExecutor::function_entry(); }

Signature FunctionReturnNode::signature(const registry::Registry&) const {
    return Signature{}.input(DataTypeId::flow()).input_pin(user_defined());
}

NodeExecutor FunctionReturnNode::build(const node::BuildContext& build) const {
    // The pin count is fixed when the node is built, because the user decides how many data pins a
    // return node has. With no data pins the loop is skipped and the node just ends the call.
    const std::size_t n = build.inputs.size();
    return NodeExecutor::sync(node::make_sync([n](ExecContext& c) -> support::Result<void> {
        graph::GraphState& state = c.state();
        for (std::size_t i = 0; i < n; ++i) {
            auto value = c.input(i);
            // A failing input leaves here with its error, before the stack and the continuation
            // are touched. Values of earlier pins are already in `returned` at that point.
            if (!value) return std::unexpected(std::move(value.error()));
            // Values are appended in pin order, so position i among this node's values belongs to
            // data input i.
            state.returned.push_back(**value);
        }
        // Nothing that waited on the stack runs after a return.
        state.stack.clear();
        // The continuation is held apart from the stack, so clearing the stack alone would still
        // let this node's own chain go on.
        c.continuation().reset();
        return {};
    }));
}

void register_boundary_nodes(registry::Registry& registry) {
    registry::register_node<FunctionEntryNode>(registry, "function/entry")
        .set_help_text("Marks the entry point of a function. Must be only one per function.")
        .add_flow_output_doc("flow", "Starting point for the function flow.")
        .add_data_output_doc("User Defined", "User-defined parameters for the function.")
        .set_core_category(registry::CoreCategory::Graph_Function);

    registry::register_node<FunctionReturnNode>(registry, "function/return")
        .set_help_text(
            "Marks the return point of a function. If it is absent, the function will return nothing. Function can "
            "have multple return nodes as long as they all have the same data types.")
        .add_flow_input_doc("flow", "End point for the function flow.")
        .add_data_input_doc("User Defined", "User-defined return values for the function.")
        .set_core_category(registry::CoreCategory::Graph_Function);

    registry::register_node<node::MacroEntryNode>(registry, "macro/entry")
        .set_help_text("Marks the entry point of a macro.")
        .add_data_output_doc("User Defined", "Inputs for the macro.")
        .set_label("Entry (macro)")
        .set_core_category(registry::CoreCategory::Graph_Macro);

    registry::register_node<node::MacroExitNode>(registry, "macro/exit")
        .set_help_text("Marks the exit point of a macro.")
        .add_data_input_doc("User Defined", "Outputs for the macro.")
        .set_label("Exit (macro)")
        .set_core_category(registry::CoreCategory::Graph_Macro);
}

}  // namespace exec_graph_runner::nodes::function
