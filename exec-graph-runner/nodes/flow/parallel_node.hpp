#pragma once
// `flow/parallel`: starts every connected flow output as a branch of its own and ends its
// own chain.

#include "exec-graph-runner/node/definition.hpp"

namespace exec_graph_runner::registry {
class Registry;
}

namespace exec_graph_runner::nodes::flow {

// Captures the node instance's number of flow outputs.
class ParallelNode final : public node::DefinitionBase<ParallelNode> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

// Registers `flow/parallel` with its docs.
void register_parallel_node(registry::Registry& registry);

}  // namespace exec_graph_runner::nodes::flow
