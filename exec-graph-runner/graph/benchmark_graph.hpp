#pragma once
// The built-in benchmark graph: a function graph with one integer parameter A whose loop
// counts the global variable "var" up once for each index from 2 to A (A - 1 times, not at
// all when A < 2) and returns it; with fresh graph resources a call returns max(A - 1, 0).
// Each iteration runs about a dozen node activations (sequence, two sets, branch and the
// pure gets, adds and compare they pull in), which makes it the yardstick of the
// interpreter's speed. The document is stored in the program as a raw DEFLATE stream of a
// 0.4 graph document (scripts/gen-benchmark-graph writes it).

#include <cstddef>
#include <span>
#include <string_view>

#include "exec-graph-toolbox/graphv6.hpp"

namespace exec_graph_runner::graph {

// The document id of the graph's `function/entry` node, where a call starts.
inline constexpr std::string_view benchmark_entry_id = "550d0279-54e0-4ae6-9520-bc0caf8b9c1a";

// The stored document: its compressed bytes and the length of its text.
[[nodiscard]] std::span<const unsigned char> benchmark_graph_deflated() noexcept;
[[nodiscard]] std::size_t benchmark_graph_inflated_size() noexcept;

// The document inflated, checked as UTF-8, parsed, upgraded to the current format and
// replayed into an editable graph. The document is part of the program: any failure stops
// the program with the failed step's error.
[[nodiscard]] exec_graph_toolbox::graphv6::GraphV6 benchmark_graph();

}  // namespace exec_graph_runner::graph
