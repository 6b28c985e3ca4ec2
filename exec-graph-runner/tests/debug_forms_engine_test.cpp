// Debug forms of the engine's shared records: node ids, the debug log with its entries and
// levels, and the graph's random generator.

#include <gtest/gtest.h>

#include "exec-graph-runner/graph/debug_log.hpp"
#include "exec-graph-runner/graph/node_id.hpp"
#include "exec-graph-runner/nodes/random/graph_rng.hpp"
#include "support/text/debug.hpp"

namespace exec_graph_runner::graph {
namespace {

using support::text::debug;
using support::text::FormatSpec;

TEST(EngineDebugForms, NodeIdsInEveryForm) {
    EXPECT_EQ(debug(NodeId{5, 3}), "NodeId(5v3)");
    EXPECT_EQ(debug(NodeId{5, 3}, FormatSpec{.pretty = true}), "NodeId(\n    5v3,\n)");
    EXPECT_EQ(debug(NodeId{255, 1}, FormatSpec{.hex_upper = true}), "NodeId(255v1)");
}

TEST(EngineDebugForms, DebugLogQueueEntriesAndLevels) {
    DebugLog log;
    EXPECT_EQ(debug(log), "[]");
    log.entries.push_back({NodeId{5, 3}, DebugLogMessage{"ready \"now\"\n", 0}});
    log.entries.push_back({NodeId{2, 1}, DebugLogMessage{"failed", 1}});
    log.entries.push_back({NodeId{7, 2}, std::vector<double>{1.0, 2.5}});
    EXPECT_EQ(debug(log),
              "[(NodeId(5v3), Message(\"ready \\\"now\\\"\\n\", Debug)), (NodeId(2v1), Message(\"failed\", Error)), "
              "(NodeId(7v2), Telemetry([1.0, 2.5]))]");
    EXPECT_EQ(debug(log.entries[2], FormatSpec{.pretty = true}),
              "(\n    NodeId(\n        7v2,\n    ),\n    Telemetry(\n        [\n            1.0,\n            2.5,\n"
              "        ],\n    ),\n)");
    EXPECT_EQ(debug_log_level_name(0), "Debug");
    EXPECT_EQ(debug_log_level_name(1), "Error");
}

TEST(EngineDebugForms, GraphRngShowsItsState) {
    EXPECT_EQ(debug(nodes::random::GraphRng(42)), "GraphRng(WyRand { state: 42 })");
    nodes::random::GraphRng rng(42);
    rng.next_u64();
    EXPECT_NE(debug(rng), "GraphRng(WyRand { state: 42 })");
}

}  // namespace
}  // namespace exec_graph_runner::graph
