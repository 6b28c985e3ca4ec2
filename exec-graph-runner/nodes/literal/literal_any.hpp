#pragma once
// `literal/any`: hands its input on as its output, the same shared value, whatever its type.

#include "exec-graph-runner/node/definition.hpp"

namespace exec_graph_runner::registry {
class Registry;
}

namespace exec_graph_runner::nodes::literal {

class LiteralAnyNode final : public node::DefinitionBase<LiteralAnyNode> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

// Registers `literal/any` with its docs in category Utilities/Operators.
void register_literal_any_node(registry::Registry& registry);

}  // namespace exec_graph_runner::nodes::literal
