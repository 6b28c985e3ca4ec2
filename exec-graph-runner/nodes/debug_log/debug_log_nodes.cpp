/*
 * Writes the debug text of a node's inputs to the log of the running graph. Both node types build
 * a synchronous closure that reads its inputs, renders them with core::debug_text and passes one
 * message to debug_log_push, which reaches the log through the context's resources. An input that
 * cannot be read ends the activation with its error before anything is logged.
 */
#include "exec-graph-runner/nodes/debug_log/debug_log_nodes.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <memory>
#include <utility>

#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::nodes::debug_log {

using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;
using graph::ExecContext;
using node::DataTypeId;
using node::NodeExecutor;
using node::Signature;

void debug_log_push(const ExecContext& ctx, graph::DebugLogPayload entry) {
    // A graph state may have no resources. The entry is then dropped silently, and the node still
    // succeeds.
    const auto& resources = ctx.state().resources;
    if (resources) graph::debug_log_push(*resources, ctx.node(), std::move(entry));
}

namespace {

// The level of the messages that the log nodes write.
constexpr std::uint8_t debug_level = 0;

}  // namespace

// The second value pin may occur zero or more times, so the number of inputs differs from node to
// node and is known only at build time.
Signature DebugLogNode::signature(const registry::Registry&) const {
    return Signature{}
        .input(DataTypeId::flow())
        .input_pin(PinType{PinCount::one(), PinKind::any(), false, PinContainer::Any})
        .input_pin(PinType{PinCount::zero_or_more(1), PinKind::any(), false, PinContainer::Any})
        .output(DataTypeId::flow());
}

NodeExecutor DebugLogNode::build(const node::BuildContext& build) const {
    // The closure outlives this call, so it captures the plain count and not the `build`
    // reference.
    const std::size_t inputs = build.inputs.size();
    return NodeExecutor::sync(node::make_sync([inputs](ExecContext& ctx) -> support::Result<void> {
        std::string text;
        for (std::size_t i = 0; i < inputs; ++i) {
            auto value = ctx.input(i);
            if (!value) return std::unexpected(std::move(value.error()));
            // The break goes before every value but the first, so three inputs give one message
            // with two separators and none at the end.
            if (i > 0) text += '\n';
            core::debug_text((*value)->ref(), text);
        }
        debug_log_push(ctx, graph::DebugLogMessage{std::move(text), debug_level});
        return {};
    }));
}

Signature DebugLog2Node::signature(const registry::Registry&) const {
    return Signature{}
        .input(DataTypeId::flow())
        .input_pin(PinType{PinCount::one(), PinKind::wildcard(0), false, PinContainer::Any})
        .output(DataTypeId::flow());
}

// The signature has exactly one value pin, so nothing from the build context is needed and the
// closure captures nothing.
NodeExecutor DebugLog2Node::build(const node::BuildContext&) const {
    return NodeExecutor::sync(node::make_sync([](ExecContext& ctx) -> support::Result<void> {
        auto value = ctx.input(0);
        if (!value) return std::unexpected(std::move(value.error()));
        debug_log_push(ctx, graph::DebugLogMessage{core::debug_text((*value)->ref()), debug_level});
        return {};
    }));
}

void register_debug_log_nodes(registry::Registry& registry) {
    constexpr std::string_view help = "Prints the input to the debug log, and visualizes it on the dashboard.";

    // The docs follow the order of the signature's pins: the first data entry describes the
    // required value, the second the repeated one.
    registry::register_node<DebugLogNode>(registry, "debug/log")
        .set_label("Debug Log (legacy)")
        .set_help_text(std::string(help))
        .set_deprecated("Use `debug/log/2` instead.")
        .add_flow_input_doc("flow", "")
        .add_flow_output_doc("flow", "")
        .add_data_input_doc("User Defined", "")
        .add_data_input_doc("User Defined..", "")
        .set_core_category(registry::CoreCategory::Development);

    registry::register_node<DebugLog2Node>(registry, "debug/log/2")
        .set_label("Debug Log")
        .set_help_text(std::string(help))
        .add_flow_input_doc("flow", "")
        .add_flow_output_doc("flow", "")
        .add_data_input_doc("Log", "")
        .set_core_category(registry::CoreCategory::Development);
}

}  // namespace exec_graph_runner::nodes::debug_log
