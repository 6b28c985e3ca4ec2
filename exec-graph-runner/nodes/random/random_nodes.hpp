#pragma once
// The random value nodes: `random/boolean`, `random/boolean/weighted`, `random/float`,
// `random/float/range` and `random/integer`. Pure nodes that draw from the graph's
// `GraphRng` each time they are evaluated.

#include <string_view>

#include "exec-graph-runner/node/definition.hpp"

namespace exec_graph_runner::registry {
class Registry;
}

namespace exec_graph_runner::nodes::random {

inline constexpr std::string_view min_above_max_text = "min > max";

class RandomBooleanNode final : public node::DefinitionBase<RandomBooleanNode> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

class RandomBooleanWeightedNode final : public node::DefinitionBase<RandomBooleanWeightedNode> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

class RandomFloatNode final : public node::DefinitionBase<RandomFloatNode> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

class RandomFloatRangeNode final : public node::DefinitionBase<RandomFloatRangeNode> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

// Min > Max fails the activation with "min > max".
class RandomIntegerNode final : public node::DefinitionBase<RandomIntegerNode> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

// Registers the five node types with their docs, in catalogue order.
void register_random_nodes(registry::Registry& registry);

}  // namespace exec_graph_runner::nodes::random
