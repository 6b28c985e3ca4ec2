#pragma once
// The event nodes: entry points of event graphs that the agent runtime starts execution at.
// They never run themselves; starting a run at one sets its outputs and follows its flow.

#include "exec-graph-runner/node/definition.hpp"

namespace exec_graph_runner::registry {
class Registry;
}

namespace exec_graph_runner::nodes::events {

// Started once when the agent begins.
class OnStartNode final : public node::DefinitionBase<OnStartNode> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

// Started every tick with the tick period in seconds ("Delta").
class OnTickNode final : public node::DefinitionBase<OnTickNode> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

// Started every 1 / "Hz" seconds; "Hz" is a constant input.
class OnTimerNode final : public node::DefinitionBase<OnTimerNode> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

// `event/on_start`, `event/on_tick` (deprecated) and `event/on_timer`, in this order, with
// their docs, in category Graph/Events. The f64 data type must be registered before a
// signature is asked for.
void register_event_nodes(registry::Registry& registry);

}  // namespace exec_graph_runner::nodes::events
