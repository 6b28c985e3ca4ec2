// The benchmark's pieces: calling a function by its entry's name and the rate line.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-bin/benchmark.hpp"
#include "exec-graph-runner/graph/benchmark_graph.hpp"
#include "exec-graph-runner/graph/load.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/registry/builtins.hpp"

namespace vantorel_agent {
namespace {

namespace graph = exec_graph_runner::graph;
using exec_graph_runner::core::Value;

// Checks the benchmark's rate line and the calling of a graph function through its entry's name.
// The call test builds the benchmark graph from the built-in registry, makes a state for that
// graph, passes one integer and reads back the result or the error. Graph and state are made anew
// for each input, so a run cannot inherit what an earlier one left.
TEST(Benchmark, RateLineHasTwoDecimals) {
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    EXPECT_EQ(benchmark_rate_line(12'500'000, std::chrono::seconds(1)), "nodes/sec: 12.50 million\n");
    EXPECT_EQ(benchmark_rate_line(0, milliseconds(3)), "nodes/sec: 0.00 million\n");
    // 3,000,000 nodes in 1.5 s are 2,000,000 a second, hence 2.00. The duration has to keep its
    // fraction: cut to whole seconds it would give 3.00.
    EXPECT_EQ(benchmark_rate_line(3'000'000, milliseconds(1500)), "nodes/sec: 2.00 million\n");
    EXPECT_EQ(benchmark_rate_line(1, nanoseconds(1)), "nodes/sec: 1000.00 million\n");
}

TEST(Benchmark, CallByNameRunsTheFunctionOrNamesTheUnknownNode) {
    auto registry = exec_graph_runner::registry::new_with_builtins();
    auto build = [&] {
        // the counter is a global variable of the graph's resources: fresh ones per run
        auto built = graph::load_and_build_graph(graph::benchmark_graph(), registry, graph::GraphResources::make(), 0);
        if (!built) ADD_FAILURE() << built.error().message();
        return std::move(*built);
    };
    for (std::int64_t input : {1, 2, 11}) {
        auto built = build();
        graph::GraphState state = graph::GraphState::for_graph(built);
        std::vector<Value> inputs;
        inputs.push_back(Value::make(input));
        auto result = call_by_name(built, state, graph::benchmark_entry_id, std::move(inputs));
        ASSERT_TRUE(result) << result.error().message();
        ASSERT_EQ(result->size(), 1u);
        // Input 1 must give 0 and input 11 must give 10.
        EXPECT_EQ((*result)[0].get<std::int64_t>(), input - 1);
        EXPECT_GT(state.steps, 0u);
    }
    auto built = build();
    graph::GraphState state = graph::GraphState::for_graph(built);
    auto unknown = call_by_name(built, state, "outer::missing", {});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown node");
    // The name is split at "::", so "outer::missing" yields two locations, outermost first, while
    // the message itself carries no name.
    ASSERT_EQ(unknown.error().locations().size(), 2u);
    EXPECT_EQ(unknown.error().locations()[0].node, "outer");
    EXPECT_EQ(unknown.error().locations()[1].node, "missing");
}

}  // namespace
}  // namespace vantorel_agent
