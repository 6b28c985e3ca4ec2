// Catalogue nodes inside a built graph: pure function nodes with variable input groups and
// a cast node feed a function's return node; their failures stop the call with their text.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-runner/graph/debug_log.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/graph/runner.hpp"
#include "exec-graph-runner/registry/builtins.hpp"
#include "exec-graph-runner/tests/graph_test_support.hpp"

namespace exec_graph_runner::graph::testing {
namespace {

using core::Value;

// Adds a registry with the core catalogue and two test nodes to the graph fixture. Each test then
// builds its own graph, so one can also describe a graph that must not build.
class CatalogueGraphTest : public GraphFixture {
protected:
    CatalogueGraphTest() {
        // The type ids are read before the registry is moved into reg_, because r must not be used
        // after the move. define and define_return come last, once reg_ and the ids they use are
        // set.
        registry::Registry r = registry::registry_init();
        registry::register_core_catalogue(r);
        i64 = *r.parse_data_type("i64");
        f64 = *r.parse_data_type("f64");
        u8 = *r.parse_data_type("u8");
        reg_ = std::make_unique<registry::Registry>(std::move(r));
        define("t/entry", Signature{}.output(flow).output(i64), [](auto&) { return node::NodeExecutor::function_entry(); });
        // The return node takes one flow input and two data inputs, so a successful call yields
        // two values: the byte first, then the quarter.
        define_return("t/return", Signature{}.input(flow).input(u8).input(f64));
    }

    // x -> pow(x, 3) + 1 + -1 -> u8, and x -> float(x) / 2 / 2.
    void build_graph() {
        begin();
        add("e", "t/entry", {}, {{"out", flow}, {"x", i64}});
        add("pow", "math/integer/pow", {{"Base", i64}, {"Exp", i64}}, {{"Result", i64}});
        add("sum", "math/integer/add", {{"A", i64}, {"B", i64}, {"C", i64}}, {{"Result", i64}});
        // The requested output type selects the conversion, here from i64 to u8, which fails at
        // run time for a value outside 0 to 255.
        add("narrow", "convert/any/2", {{"In", i64}}, {{"Out", u8}});
        add("float", "convert/integer/float", {{"Value", i64}}, {{"Result", f64}});
        add("half", "math/float/div", {{"A", f64}, {"B", f64}, {"C", f64}}, {{"Result", f64}});
        add("ret", "t/return", {{"in", flow}, {"byte", u8}, {"quarter", f64}}, {});
        data_link("pow", "Base", "e", "x");
        constant("pow", "Exp", 3);
        data_link("sum", "A", "pow", "Result");
        // The two constants cancel out, so the sum equals the power while the fold still runs over
        // three inputs.
        constant("sum", "B", 1);
        constant("sum", "C", -1);
        data_link("narrow", "In", "sum", "Result");
        data_link("float", "Value", "e", "x");
        data_link("half", "A", "float", "Result");
        // Folding from the left gives 5 / 2 / 2 = 1.25 for x = 5, whereas grouping from the right
        // would give 5 / (2 / 2) = 5.
        constant("half", "B", 2.0);
        constant("half", "C", 2.0);
        // This is the only flow link. The nodes between have no flow pins and are reached through
        // the return node's data inputs.
        flow_link("e", "out", "ret", "in");
        data_link("ret", "byte", "narrow", "Out");
        data_link("ret", "quarter", "half", "Result");
        entry = key("e");
        graph = build_ok();
    }

    // Each call starts with a fresh state, so a failed call leaves no stack or values behind for
    // the next one. The graph must have been built first.
    std::expected<std::vector<Value>, GraphError> call(std::int64_t x) {
        GraphState s = GraphState::for_graph(graph);
        return Runner::call(graph, s, entry, {Value::make(x)});
    }

    DataTypeId u8;
    NodeId entry;
    Graph graph;
};

TEST_F(CatalogueGraphTest, PureNodesFeedTheReturnNode) {
    build_graph();
    auto out = call(5);
    ASSERT_TRUE(out) << out.error().report();
    ASSERT_EQ(out->size(), 2u);
    // 5 to the power of 3 is 125, plus 1 and minus 1 is still 125, which fits a u8.
    EXPECT_EQ((*out)[0].get<std::uint8_t>(), 125);
    EXPECT_EQ((*out)[1].get<double>(), 1.25);
}

TEST_F(CatalogueGraphTest, NodeFailuresReachTheDebugLogAndEndTheCall) {
    build_graph();
    // The last entry of the graph's debug log: the failing node and its message.
    const auto last_error = [&]() -> std::pair<NodeId, DebugLogMessage> {
        // With no log or an empty one the result is a default pair, which makes the comparisons
        // below fail instead of reading a missing entry. Only the newest entry is read, so what an
        // earlier call logged does not matter.
        auto log = resources->get_resource<DebugLog>();
        if (!log || (*log)->entries.empty()) return {};
        const DebugLogEntry& entry = (*log)->entries.back();
        return {entry.node, std::get<DebugLogMessage>(entry.payload)};
    };
    auto too_big = call(7);  // 343 does not fit a u8
    ASSERT_FALSE(too_big);
    // The caller learns only that no return node was reached. The node that failed and its reason
    // are found in the debug log alone.
    EXPECT_EQ(too_big.error().message(), "function did not return, make sure flow ends at a return node");
    EXPECT_EQ(last_error().first, key("narrow"));
    EXPECT_EQ(last_error().second, (DebugLogMessage{"out of range integral type conversion attempted", 1}));

    // The cube of 2^21 is 2^63, one more than the largest i64, so pow fails before the sum or the
    // narrowing gets a value.
    auto overflow = call(std::int64_t{1} << 21);  // 2^63
    ASSERT_FALSE(overflow);
    EXPECT_EQ(last_error().first, key("pow"));
    EXPECT_EQ(last_error().second, (DebugLogMessage{"integer overflow", 1}));
}

TEST_F(CatalogueGraphTest, ACastBetweenUnconvertibleTypesFailsTheBuild) {
    begin();
    add("e", "t/entry", {}, {{"out", flow}, {"x", i64}});
    // Input and output are both i64, a pair for which this node has no conversion. The types are
    // known when the graph is built, so the build fails and no call is needed.
    add("narrow", "convert/any/2", {{"In", i64}}, {{"Out", i64}});
    auto g = build();
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), "failed to build node: conversion not implemented for those types");
}

}  // namespace
}  // namespace exec_graph_runner::graph::testing
