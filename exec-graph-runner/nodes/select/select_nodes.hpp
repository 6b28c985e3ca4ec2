#pragma once
// The select nodes: `select/by_condition` passes on A or B by a boolean, `select/by_index`
// passes on the option that an index names. Both pass the chosen value on shared, never
// copied; all value pins of a node share wildcard 0.

#include <cstddef>

#include "exec-graph-runner/node/definition.hpp"

namespace exec_graph_runner::registry {
class Registry;
}

namespace exec_graph_runner::nodes::select {

class SelectByConditionNode final : public node::DefinitionBase<SelectByConditionNode> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

// Captures the node instance's number of options (its data inputs less the index).
class SelectByIndexNode final : public node::DefinitionBase<SelectByIndexNode> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

// Registers `select/by_condition` and `select/by_index` with their docs.
void register_select_nodes(registry::Registry& registry);

}  // namespace exec_graph_runner::nodes::select
