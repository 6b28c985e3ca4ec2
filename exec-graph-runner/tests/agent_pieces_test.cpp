// The halt build, the send-all signature and the error record of a link between pins of
// different types.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-runner/graph/builder.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/graph/state.hpp"
#include "exec-graph-runner/nodes/agent/halt_send_all.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::nodes::agent {
namespace {

using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;
using graph::NodeId;
using graph::StackEntry;

// Runs the executor once on a run whose stack holds two entries; gives back the state.
struct HaltRun {
    graph::GraphState state{graph::RunTemplate{graph::GraphResources::make(), 0, 0, 0}};
    // Set at the start, so that an empty continuation after a run can only come from the executor.
    std::optional<StackEntry> continuation = StackEntry{NodeId{9, 1}, 0, NodeId{1, 1}, 0, 0};

    // The context is given `state` and `continuation` of this object, so what the closure changes
    // is visible here afterwards. The stack is refilled on each call, which gives a second halt
    // two entries to clear again; the continuation is not refilled and stays empty after the first
    // halt.
    support::Result<void> run(const node::NodeExecutor& executor) {
        state.stack = {StackEntry{NodeId{2, 1}, 0, NodeId{1, 1}, 0, 1}, StackEntry{NodeId{3, 1}, 0, NodeId{1, 1}, 0, 0}};
        graph::ExecContext ctx(NodeId{1, 1}, 0, {}, {}, state, continuation, 0, 0, 0, 0);
        return executor.sync_closure()->call(ctx);
    }
    // Unset as long as no halt has stored a result, which keeps "has not halted" apart from
    // "halted with failure".
    std::optional<bool> halted_with_success() const {
        auto result = state.resources->get_resource<HaltResult>();
        if (!result) return std::nullopt;
        return (*result)->success;
    }
};

TEST(HaltBuild, EndsTheRunAndRecordsTheResult) {
    static const registry::RegistryHandle no_handle;
    static const std::shared_ptr<graph::GraphResources> no_resources;
    // A freshly initialised registry, an empty handle and no resources are enough: the halt build
    // succeeds with none of the agent's types registered.
    registry::Registry empty = registry::registry_init();
    const std::vector<node::BuildInput> one_input(1);
    const node::NodeExecutor a = build_halt_success(
        node::BuildContext{.registry = empty, .registry_handle = no_handle, .resources = no_resources});
    // Differs from the first context in its inputs and its node, the two things a closure made per
    // node would depend on.
    const node::NodeExecutor b = build_halt_success(node::BuildContext{
        .inputs = one_input, .node = NodeId{4, 2}, .registry = empty, .registry_handle = no_handle, .resources = no_resources});
    ASSERT_EQ(a.kind(), node::NodeExecutor::Kind::Sync);
    EXPECT_TRUE(a.memory().empty());
    EXPECT_EQ(a.sync_closure(), b.sync_closure());  // built from different contexts, the same closure

    HaltRun run;
    // Checked before the run, so that the result seen later is known to come from the halt.
    EXPECT_EQ(run.halted_with_success(), std::nullopt);
    ASSERT_TRUE(run.run(a));
    EXPECT_TRUE(run.state.stack.empty());
    EXPECT_FALSE(run.continuation.has_value());
    EXPECT_EQ(run.halted_with_success(), true);
    // A later halt replaces the earlier result.
    ASSERT_TRUE(run.run(build_halt_failure(
        node::BuildContext{.registry = empty, .registry_handle = no_handle, .resources = no_resources})));
    EXPECT_EQ(run.halted_with_success(), false);
    EXPECT_TRUE(run.state.stack.empty());
}

TEST(SendAllSignature, OneFlowInAnyNumberOfAnyDataAndOneFlowOut) {
    const node::Signature s = send_all_signature();
    ASSERT_EQ(s.inputs.size(), 2u);
    ASSERT_EQ(s.outputs.size(), 1u);
    EXPECT_EQ(s.inputs[0], (PinType{PinCount::one(), PinKind::flow(), false, PinContainer::Single}));
    EXPECT_EQ(s.inputs[1], (PinType{PinCount::zero_or_more(1), PinKind::any(), false, PinContainer::Any}));
    EXPECT_EQ(s.outputs[0], (PinType{PinCount::one(), PinKind::flow(), false, PinContainer::Single}));
    // With no constraints, the signature does not tie the types of several data inputs to one
    // another.
    EXPECT_TRUE(s.constraints.empty());
}

// The node id is split at "::" and each segment gets its own indented line, with the pin on the
// last: "a::b" and "x" give "a", then "b in@x". An empty id still counts as one segment, an empty
// one, which leaves three spaces before "in@p".
TEST(PinPathEntry, LocatesTheInputPinUnderEveryNodeIdSegment) {
    const struct {
        const char* node;
        const char* pin;
        const char* report;
    } cases[] = {
        {"a::b", "x", "Error: type mismatch: f64 != i64\n  a\n  b in@x\n"},
        {"n", "In", "Error: type mismatch: f64 != i64\n  n in@In\n"},
        {"", "p", "Error: type mismatch: f64 != i64\n   in@p\n"},
    };
    for (const auto& c : cases) {
        const exec_graph_toolbox::error::GraphError error =
            graph::pin_path_entry_new("type mismatch: f64 != i64", c.node, c.pin);
        // The message stays the bare text; the path to the pin shows up only in the formatted
        // report.
        EXPECT_EQ(error.message(), "type mismatch: f64 != i64");
        std::string report;
        exec_graph_toolbox::error::format_graph_errors(error, report);
        EXPECT_EQ(report, c.report) << c.node;
    }
}

}  // namespace
}  // namespace exec_graph_runner::nodes::agent
