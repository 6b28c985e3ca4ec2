/*
 * Implements and registers two nodes that forward one of several inputs to output 0. Each executor
 * first reads input 0, the selector, turns it into an input position and lets a common helper
 * fetch and store that input. Options start at input 1, so positions in the signatures and in the
 * executors must stay in step. Options that are not chosen are not read.
 */
#include "exec-graph-runner/nodes/select/select_nodes.hpp"

#include <cstdint>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::nodes::select {

namespace {

using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;
using graph::ExecContext;
using node::NodeExecutor;
using node::Signature;
using node::fn_detail::data_type_or_stop;

// The fixed wildcard number is what ties a node's value pins to one another; another number on one
// pin would separate its type from the rest.
PinType wildcard_pin(PinCount count = PinCount::one()) {
    return PinType{count, PinKind::wildcard(0), false, PinContainer::Single};
}

// Stores input `i` in output 0 as the same shared value.
support::Result<void> pass_on(const ExecContext& ctx, std::size_t i) {
    auto chosen = ctx.input(i);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    return ctx.set_output(0, **chosen);
}

}  // namespace

Signature SelectByConditionNode::signature(const registry::Registry& registry) const {
    return Signature{}
        .input(data_type_or_stop(registry, core::type_of<bool>()))
        .input_pin(wildcard_pin())
        .input_pin(wildcard_pin())
        .output_pin(wildcard_pin());
}

NodeExecutor SelectByConditionNode::build(const node::BuildContext&) const {
    return NodeExecutor::sync(node::make_sync([](ExecContext& ctx) -> support::Result<void> {
        auto pick_a = ctx.input_as<bool>(0);
        if (!pick_a) return std::unexpected(std::move(pick_a.error()));
        // Input 0 is the condition, so true picks A at input 1 and false picks B at input 2.
        return pass_on(ctx, **pick_a ? 1 : 2);
    }));
}

Signature SelectByIndexNode::signature(const registry::Registry& registry) const {
    return Signature{}
        .input(data_type_or_stop(registry, core::type_of<std::int64_t>()))
        .input_pin(wildcard_pin())
        .input_pin(wildcard_pin())
        .input_pin(wildcard_pin(PinCount::zero_or_more(2)))
        .output_pin(wildcard_pin());
}

NodeExecutor SelectByIndexNode::build(const node::BuildContext& build) const {
    // The index pin is not an option: 4 inputs give 3 options. The test for an empty list keeps
    // the unsigned subtraction from wrapping round to a huge count.
    const std::uint64_t options = build.inputs.empty() ? 0 : build.inputs.size() - 1;
    // The count is captured by value because the executor runs after the build context's call has
    // ended.
    return NodeExecutor::sync(node::make_sync([options](ExecContext& ctx) -> support::Result<void> {
        auto index = ctx.input_as<std::int64_t>(0);
        if (!index) return std::unexpected(std::move(index.error()));
        const std::int64_t i = **index;
        // The sign is tested before the cast, which would turn -1 into a huge unsigned number.
        // With 3 options, 0 to 2 pass and 3 fails; the message shows the signed index as given.
        if (i < 0 || static_cast<std::uint64_t>(i) >= options) return support::fail(fmt::format("index {} is out of range", i));
        // Steps over the index pin: index 2 reads input 3.
        return pass_on(ctx, static_cast<std::size_t>(i) + 1);
    }));
}

void register_select_nodes(registry::Registry& registry) {
    registry::register_node<SelectByConditionNode>(registry, "select/by_condition")
        .set_help_text("Select A or B based on the condition.")
        .add_data_input_doc("Pick A", "")
        .add_data_input_doc("A", "")
        .add_data_input_doc("B", "")
        .add_data_output_doc("Result", "")
        .set_core_category(registry::CoreCategory::Utilities_Select);

    registry::register_node<SelectByIndexNode>(registry, "select/by_index")
        .set_help_text("Select Nth input.")
        .add_data_input_doc("Index", "")
        .add_data_input_doc("Option 0", "")
        .add_data_input_doc("Option 1", "")
        .add_data_input_doc("Option @2", "")
        .add_data_output_doc("Result", "")
        .set_core_category(registry::CoreCategory::Utilities_Select);
}

}  // namespace exec_graph_runner::nodes::select
