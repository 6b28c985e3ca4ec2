#pragma once
// The boundary nodes of graphs used as units: `function/entry` and `function/return` make a
// graph a function that the engine calls, `macro/entry` and `macro/exit` (node/definition.hpp)
// are the pin nodes of a macro graph. All four have user-defined pin lists.

#include "exec-graph-runner/node/definition.hpp"

namespace exec_graph_runner::registry {
class Registry;
}

namespace exec_graph_runner::nodes::function {

// Its build gives the function-entry executor: a call starts here.
class FunctionEntryNode final : public node::DefinitionBase<FunctionEntryNode> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

// Hands its data inputs back as the call's returned values and ends the call: the whole
// execution stack is cleared. The graph builder recognises it by its identity.
class FunctionReturnNode final : public node::NodeDefinition {
public:
    [[nodiscard]] node::DefinitionTypeId type_id() const noexcept override { return node::function_return_type_id(); }
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

// `function/entry`, `function/return` (Graph/Function), `macro/entry` and `macro/exit`
// (Graph/Macro, labelled "Entry (macro)" and "Exit (macro)"), in this order, with their docs.
void register_boundary_nodes(registry::Registry& registry);

}  // namespace exec_graph_runner::nodes::function
