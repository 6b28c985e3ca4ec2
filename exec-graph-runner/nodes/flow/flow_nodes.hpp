#pragma once
// The flow control nodes: `flow/branch`, `flow/sequence`, `flow/selector`, `flow/lotto`,
// `flow/while_loop`, `flow/throw` and `flow/try` (`flow/parallel` is in parallel_node.hpp).
//
// Loops and the behaviour-tree nodes run on the engine's execution stack alone: a node that
// must come back after the chain of one of its outputs pushes a re-entry entry for itself
// (pin `reentry_pin`) below its continuation, and the nodes that recover from errors push a
// catch entry (catch flag set) that the engine's unwinding stops at. Sequence and selector
// keep the index of the output in progress in memory slot 0, as an unsigned 64-bit value.

#include <cstdint>
#include <string_view>

#include "exec-graph-runner/node/definition.hpp"

namespace exec_graph_runner::registry {
class Registry;
}

namespace exec_graph_runner::nodes::flow {

// The pins these nodes re-enter themselves at.
inline constexpr std::uint64_t reentry_pin = ~std::uint64_t{0};      // the chain ended normally
inline constexpr std::uint64_t failure_pin = ~std::uint64_t{0} - 1;  // selector: an error reached its catch entry
inline constexpr std::uint64_t try_success_pin = 1;
inline constexpr std::uint64_t try_failure_pin = 2;

inline constexpr std::string_view all_branches_failed_text = "All branches have failed";
inline constexpr std::string_view stack_corrupted_text = "execution stack corrupted";

class BranchNode final : public node::DefinitionBase<BranchNode> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

// Captures the node instance's number of flow outputs.
class SequenceNode final : public node::DefinitionBase<SequenceNode> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

// Captures its own node id and its number of flow outputs.
class SelectorNode final : public node::DefinitionBase<SelectorNode> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

// Captures the node instance's number of flow outputs.
class LottoNode final : public node::DefinitionBase<LottoNode> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

class WhileLoopNode final : public node::DefinitionBase<WhileLoopNode> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

class ThrowNode final : public node::DefinitionBase<ThrowNode> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

// Captures its own node id.
class TryNode final : public node::DefinitionBase<TryNode> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

// Each registers its node type with its docs in category Utilities/Flow Control. The
// boolean and string data types must be registered before a signature is asked for.
void register_branch_node(registry::Registry& registry);
void register_sequence_node(registry::Registry& registry);
void register_selector_node(registry::Registry& registry);
void register_lotto_node(registry::Registry& registry);
void register_while_loop_node(registry::Registry& registry);
void register_throw_node(registry::Registry& registry);
void register_try_node(registry::Registry& registry);

// All eight flow nodes in catalogue order: branch, sequence, selector, parallel, lotto,
// while loop, throw, try.
void register_flow_control_nodes(registry::Registry& registry);

}  // namespace exec_graph_runner::nodes::flow
