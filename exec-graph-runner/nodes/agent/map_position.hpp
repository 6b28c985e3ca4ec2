#pragma once
// `map/position`: a pure node that hands on the point selected on the map in the editor
// (its one `vec3` input) as a new `vec3` value.

#include "exec-graph-runner/node/definition.hpp"

namespace exec_graph_runner::registry {
class Registry;
}

namespace exec_graph_runner::nodes::agent {

class MapPositionNode final : public node::DefinitionBase<MapPositionNode> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

// Registers `map/position` with its label, help text and pin docs.
void register_map_position_node(registry::Registry& registry);

}  // namespace exec_graph_runner::nodes::agent
