/*
 * Measures the engine by running the embedded benchmark graph once from start to finish.
 * benchmark_command builds the graph against the built-in registry, and call_by_name finds its
 * entry node and starts it with a single integer. One GraphState serves the whole run, and its
 * step counter later becomes the rate in benchmark_rate_line. The debug log is written out before
 * the result is checked, and the timing lines come last, only for a result that passed.
 */
#include "exec-graph-bin/benchmark.hpp"

#include <chrono>
#include <cstdio>

#include <fmt/core.h>

#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/graph/benchmark_graph.hpp"
#include "exec-graph-runner/graph/debug_log.hpp"
#include "exec-graph-runner/graph/load.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/graph/runner.hpp"
#include "exec-graph-runner/graph/state.hpp"
#include "exec-graph-runner/registry/builtins.hpp"
#include "support/text/duration.hpp"

namespace vantorel_agent {

namespace graph = exec_graph_runner::graph;

std::expected<std::vector<exec_graph_runner::core::Value>, exec_graph_toolbox::error::GraphError> call_by_name(
    const graph::Graph& built, graph::GraphState& state, std::string_view name,
    std::vector<exec_graph_runner::core::Value> inputs) {
    // A node id pairs a slot's index with that slot's version, so it is rebuilt from the slot
    // itself. Slots for which node() gives null are passed over, and the first matching name wins.
    for (std::uint32_t i = 0; i < built.nodes.size(); ++i) {
        const graph::NodeId id{i, built.nodes[i].version};
        if (built.node(id) == nullptr || built.node_name(id) != name) continue;
        return graph::Runner::call(built, state, id, std::move(inputs));
    }
    return std::unexpected(exec_graph_toolbox::error::GraphError::at_node("unknown node", name));
}

std::string benchmark_rate_line(std::uint64_t steps, std::chrono::nanoseconds elapsed) {
    const auto secs = static_cast<std::uint64_t>(elapsed.count() / 1'000'000'000);
    const auto nanos = static_cast<std::uint32_t>(elapsed.count() % 1'000'000'000);
    // With 1'500'000'000 ns the parts are 1 and 0.5, so 3'000'000 steps give 2.00 million. The
    // elapsed time must be above zero for the rate to be finite.
    const double seconds = static_cast<double>(secs) + static_cast<double>(nanos) / 1000000000.0;
    const double rate = static_cast<double>(steps) / seconds / 1000000.0;
    return fmt::format("nodes/sec: {:.2f} million\n", rate);
}

support::Result<void> benchmark_command(std::uint32_t iterations) {
    auto registry = exec_graph_runner::registry::new_with_builtins();
    auto resources = graph::GraphResources::make();
    auto built = graph::load_and_build_graph(graph::benchmark_graph(), registry, resources, 0);
    if (!built) return support::fail(built.error().message());
    graph::GraphState state = graph::GraphState::for_graph(*built);

    const auto start = std::chrono::steady_clock::now();
    std::vector<exec_graph_runner::core::Value> inputs;
    // The graph gets iterations + 1 and must return iterations. Widening before the addition keeps
    // 4294967295 from wrapping to 0.
    inputs.push_back(exec_graph_runner::core::Value::make(static_cast<std::int64_t>(iterations) + 1));
    auto result = call_by_name(*built, state, graph::benchmark_entry_id, std::move(inputs));
    if (!result) return support::fail(result.error().message());

    std::string out;
    {
        // Entries that hold no message are not printed, but they are cleared with the rest.
        auto log = resources->resource<graph::DebugLog>();
        for (const auto& entry : log->entries)
            if (const auto* message = std::get_if<graph::DebugLogMessage>(&entry.payload))
                out += graph::to_string(entry.node) + ": " + message->text + "\n";
        log->entries.clear();
    }
    std::fwrite(out.data(), 1, out.size(), stdout);

    if (result->size() != 1) support::fatal(fmt::format("assertion failed: result.len() == 1 (got {})", result->size()));
    const auto* value = (*result)[0].get_if<std::int64_t>();
    if (value == nullptr) support::fatal("assertion failed: the result is a 64-bit signed integer");
    if (*value != static_cast<std::int64_t>(iterations))
        support::fatal(fmt::format("assertion failed: result == iterations ({} != {})", *value, iterations));

    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::string time_line = "time: " + support::text::debug_duration(elapsed) + "\n";
    std::fwrite(time_line.data(), 1, time_line.size(), stdout);
    // The clock is read again, so the rate also covers the writing of the time line.
    const auto rate_elapsed = std::chrono::steady_clock::now() - start;
    std::string rate_line = benchmark_rate_line(state.steps, rate_elapsed);
    std::fwrite(rate_line.data(), 1, rate_line.size(), stdout);
    std::fflush(stdout);
    return {};
}

}  // namespace vantorel_agent
