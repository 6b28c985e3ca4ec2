// The layout through the real deno runtime and dagre library, as scripts/setup installs them.

#include <chrono>
#include <string>
#include <unordered_map>

#include <gtest/gtest.h>

#include "exec-graph-toolbox/layout/dagre.hpp"
#include "exec-graph-toolbox/layout/layout.hpp"
#include "exec-graph-toolbox/versions/expr_graph.hpp"

namespace exec_graph_toolbox::layout {
namespace {

// The installed runtime and library (scripts/setup puts them in the layout directory), run
// offline as the agent runs them.
TEST(LayoutIntegration, RealRuntimeLaysOutLeftToRight) {
    DagreRunner r = installed_layout_runner();
    ASSERT_NE(r.program, "deno") << "the layout runtime is missing: scripts/setup installs it";
    r.timeout = std::chrono::milliseconds(120'000);

    auto graph = versions::compile_expression("a + 2 * sin(b)");
    ASSERT_TRUE(graph.has_value());
    auto laid = auto_layout(*graph, r);
    ASSERT_TRUE(laid.has_value()) << laid.error().message();
    // Every value flows left to right: a source lies left of its target.
    std::unordered_map<std::string, versions::Position> at;
    for (const auto entry : graph->nodes()) at.emplace(entry.node.id, entry.node.position);
    for (const auto& edge : graph->edge_list()) EXPECT_LT(at[edge.source].x, at[edge.target].x);

    // Ranks come back as dagre computed them: each step along an edge goes up.
    const NodeSize sizes[] = {{150.0, 30.0}, {150.0, 70.0}, {150.0, 70.0}};
    const LayoutEdge edges[] = {{0, 1}, {1, 2}};
    auto positions = run_dagre(sizes, edges, r);
    ASSERT_TRUE(positions.has_value()) << positions.error().message();
    ASSERT_EQ(positions->size(), 3u);
    EXPECT_LT((*positions)[0].rank, (*positions)[1].rank);
    EXPECT_LT((*positions)[1].rank, (*positions)[2].rank);
    EXPECT_EQ((*positions)[0].y, (*positions)[1].y);  // a chain stays on one line
}

}  // namespace
}  // namespace exec_graph_toolbox::layout
