#pragma once
// `debug/telemetry`: appends its f64 inputs, in order, as one telemetry sample list to the
// graph's `DebugLog`.

#include "exec-graph-runner/node/definition.hpp"

namespace exec_graph_runner::registry {
class Registry;
}

namespace exec_graph_runner::nodes::debug_log {

// Captures the node instance's number of data inputs.
class TelemetryNode final : public node::DefinitionBase<TelemetryNode> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

// Registers `debug/telemetry` with its docs in category Utilities/Development. The f64 data
// type must be registered before its signature is asked for.
void register_telemetry_node(registry::Registry& registry);

}  // namespace exec_graph_runner::nodes::debug_log
