#pragma once
// The built-in benchmark: the engine alone runs the embedded benchmark graph and reports
// the time and the rate of executed nodes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/graph/model.hpp"
#include "exec-graph-runner/graph/state.hpp"
#include "exec-graph-toolbox/error.hpp"
#include "support/error.hpp"

namespace vantorel_agent {

// Starts the function whose entry node has the document name `name` and runs it to its
// return; an unknown name is the graph error "unknown node" at that name.
[[nodiscard]] std::expected<std::vector<exec_graph_runner::core::Value>, exec_graph_toolbox::error::GraphError>
call_by_name(const exec_graph_runner::graph::Graph& graph, exec_graph_runner::graph::GraphState& state,
             std::string_view name, std::vector<exec_graph_runner::core::Value> inputs);

// "nodes/sec: {rate with two decimals} million\n".
[[nodiscard]] std::string benchmark_rate_line(std::uint64_t steps, std::chrono::nanoseconds elapsed);

// Prints the debug log of the run, "time: {elapsed}" and the rate line.
[[nodiscard]] support::Result<void> benchmark_command(std::uint32_t iterations);

}  // namespace vantorel_agent
