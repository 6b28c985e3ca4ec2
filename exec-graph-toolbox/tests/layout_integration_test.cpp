// The layout through the real deno runtime and dagre library, as scripts/setup installs them.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include <unistd.h>

#include <gtest/gtest.h>

#include "exec-graph-toolbox/layout/dagre.hpp"
#include "exec-graph-toolbox/layout/layout.hpp"
#include "exec-graph-toolbox/versions/expr_graph.hpp"

namespace exec_graph_toolbox::layout {
namespace {

namespace fs = std::filesystem;

// The layout script's directory; tests run from the component's directory.
fs::path layout_dir() { return fs::absolute("layout/dagre"); }

// The real runtime and library, when installed (scripts/setup puts them next to the script).
std::string installed_deno() {
    const fs::path local = layout_dir() / "node_modules/deno/deno";
    if (::access(local.c_str(), X_OK) == 0) return local.string();
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / "deno";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    return {};
}

TEST(LayoutIntegration, RealRuntimeLaysOutLeftToRight) {
    const std::string deno = installed_deno();
    if (deno.empty()) GTEST_SKIP() << "deno is not installed";
    DagreRunner r;
    r.program = deno;
    r.working_directory = layout_dir().string();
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
