#pragma once
// The debug log nodes: `debug/log` (any number of inputs, deprecated) and `debug/log/2`
// (one input) append the debug text of their input values to the graph's `DebugLog`.

#include "exec-graph-runner/graph/debug_log.hpp"
#include "exec-graph-runner/node/definition.hpp"

namespace exec_graph_runner::registry {
class Registry;
}

namespace exec_graph_runner::nodes::debug_log {

// Appends an entry for the activation's node to the log of the running graph's resources.
void debug_log_push(const graph::ExecContext& ctx, graph::DebugLogPayload entry);

// Captures the node instance's number of data inputs.
class DebugLogNode final : public node::DefinitionBase<DebugLogNode> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

class DebugLog2Node final : public node::DefinitionBase<DebugLog2Node> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

// Registers `debug/log` and `debug/log/2` with their docs.
void register_debug_log_nodes(registry::Registry& registry);

}  // namespace exec_graph_runner::nodes::debug_log
