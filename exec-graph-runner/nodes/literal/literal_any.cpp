/*
 * Passes one value of any type from input to output. The signature declares both pins from a
 * single description, and the executor reads input 0 and sets it as output 0. No type is looked up
 * at any stage, so neither the registry nor the build context is used.
 */
#include "exec-graph-runner/nodes/literal/literal_any.hpp"

#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::nodes::literal {

using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;
using graph::ExecContext;
using node::NodeExecutor;
using node::Signature;

Signature LiteralAnyNode::signature(const registry::Registry&) const {
    // Using the same pin for both sides puts input and output on wildcard 0, which ties the output
    // type to the input type.
    const PinType pin{PinCount::one(), PinKind::wildcard(0), false, PinContainer::Any};
    return Signature{}.input_pin(pin).output_pin(pin);
}

NodeExecutor LiteralAnyNode::build(const node::BuildContext&) const {
    return NodeExecutor::sync(node::make_sync([](ExecContext& c) -> support::Result<void> {
        auto value = c.input(0);
        // An input that cannot be read ends the activation with its error, and the output is not
        // set.
        if (!value) return std::unexpected(std::move(value.error()));
        // Passes on the value object itself without looking at its content.
        return c.set_output(0, **value);
    }));
}

void register_literal_any_node(registry::Registry& registry) {
    registry::register_node<LiteralAnyNode>(registry, "literal/any")
        .set_label("Make Value")
        .set_help_text("Creates a literal value of any type.")
        .add_data_input_doc("Value", "")
        .add_data_output_doc("Result", "")
        .set_core_category(registry::CoreCategory::Utilities_Operators);
}

}  // namespace exec_graph_runner::nodes::literal
