#pragma once
// The upgrade of 0.3 documents to 0.4: every node gets explicit sockets ("in-<n>",
// "out-<n>") with the literal values of its inputs, its catalogue specification and numeric
// positions; the links of `parameters` and `flows` become one list of edges.

#include <expected>
#include <span>
#include <string_view>
#include <utility>

#include "exec-graph-toolbox/error.hpp"
#include "exec-graph-toolbox/specs.hpp"
#include "exec-graph-toolbox/versions/v0_3.hpp"
#include "exec-graph-toolbox/versions/v0_4.hpp"

namespace exec_graph_toolbox::versions {

// A position text as a float: an optional sign, digits with an optional fraction and
// exponent, or inf, infinity and nan in any case; no blanks. Fails with "cannot parse float
// from empty string" or "invalid float literal".
std::expected<double, error::GraphError> parse_position_text(std::string_view text);

// Both position texts of a node, x first (x is parsed first).
std::expected<std::pair<double, double>, error::GraphError> parse_node_position(std::string_view x,
                                                                                std::string_view y);

// Nodes whose type `catalogue` does not hold are left out (with a warning in the log), and
// so is every link to or from them. Fails only on a position text of a kept node.
std::expected<v0_4::JsonGraph, error::GraphError> migrate_v0_4_0(v0_3::JsonGraph graph,
                                                                 std::span<const specs::v0_4::NodeSpec> catalogue);

// The same with the built-in 0.3 catalogue.
std::expected<v0_4::JsonGraph, error::GraphError> migrate_v0_4_0(v0_3::JsonGraph graph);

}  // namespace exec_graph_toolbox::versions
