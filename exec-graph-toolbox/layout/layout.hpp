#pragma once
// Automatic layout of an editable graph: every node gets the position of a layered
// left-to-right layout computed by the dagre runner (dagre.hpp).

#include "exec-graph-toolbox/graphv6.hpp"
#include "exec-graph-toolbox/layout/dagre.hpp"
#include "support/error.hpp"

namespace exec_graph_toolbox::layout {

// The box a node is laid out with: width max(150, 10 × (in + out)) where `in` is the longest
// input label in bytes (plus 10 when the input holds a constant) and `out` the longest output
// label; height 40 × max(inputs, outputs) + 30.
[[nodiscard]] NodeSize node_size(const graphv6::GraphV6& graph, const graphv6::GraphNode& node);

// Moves every node to its laid-out place through the graph's move operation. A graph without
// nodes is done without starting the runner; on a failure before the moves the graph is
// unchanged.
[[nodiscard]] support::Result<void> auto_layout(graphv6::GraphV6& graph,
                                                const DagreRunner& runner = installed_layout_runner());

}  // namespace exec_graph_toolbox::layout
