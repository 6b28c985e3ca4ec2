/*
 * Measures each node of a graph from its socket labels, has run_dagre place the resulting boxes
 * and moves the nodes there. Sizes, ids, edge ends and positions share one numbering, the
 * iteration order of graph.nodes().
 */
#include "exec-graph-toolbox/layout/layout.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace exec_graph_toolbox::layout {

// Longest labels of 12 and 8 bytes without a constant give width 200; three inputs and one output
// give height 150.
NodeSize node_size(const graphv6::GraphV6& graph, const graphv6::GraphNode& node) {
    std::size_t in = 0;
    for (std::size_t i = 0; i < node.inputs.size(); ++i)
        in = std::max(in, graph.socket_origin(node, true, i).label.size() + (node.inputs[i].value ? 10 : 0));
    std::size_t out = 0;
    for (std::size_t i = 0; i < node.outputs.size(); ++i)
        out = std::max(out, graph.socket_origin(node, false, i).label.size());
    const double width = std::max(150.0, 10.0 * static_cast<double>(in + out));
    const double height = 40.0 * static_cast<double>(std::max(node.inputs.size(), node.outputs.size())) + 30.0;
    return {width, height};
}

support::Result<void> auto_layout(graphv6::GraphV6& graph, const DagreRunner& runner) {
    std::unordered_map<std::string, std::uint64_t> numbers;
    std::vector<NodeSize> sizes;
    std::vector<std::string> ids;
    for (const auto entry : graph.nodes()) {
        numbers.emplace(entry.node.id, sizes.size());
        sizes.push_back(node_size(graph, entry.node));
        ids.push_back(entry.node.id);
    }
    if (sizes.empty()) return {};

    std::vector<LayoutEdge> edges;
    // `at` throws std::out_of_range when an edge names a node that was not listed above.
    for (const auto& edge : graph.edge_list()) edges.push_back({numbers.at(edge.source), numbers.at(edge.target)});

    auto positions = run_dagre(sizes, edges, runner);
    if (!positions) return support::fail(std::move(positions.error()));
    // run_dagre has checked that the counts match. A refused move returns at once, leaving earlier
    // moves in place.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const LayoutPosition& p = (*positions)[i];
        auto moved = graph.move_node(versions::NodeMove{ids[i], versions::Position{p.x, p.y}});
        if (!moved) return support::fail(moved.error().report());
    }
    return {};
}

}  // namespace exec_graph_toolbox::layout
