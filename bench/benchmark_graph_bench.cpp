// The built-in benchmark graph called through the interpreter: time per call of its counting
// loop and node activations per second. Each iteration runs the sequence, both global
// variable sets, the branch and the pure gets, adds and compare they pull in.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/graph/benchmark_graph.hpp"
#include "exec-graph-runner/graph/load.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/graph/runner.hpp"
#include "exec-graph-runner/registry/builtins.hpp"

namespace {

namespace g = exec_graph_runner::graph;
namespace core = exec_graph_runner::core;

void BM_BenchmarkGraphCall(benchmark::State& state) {
    const auto handle = exec_graph_runner::registry::new_with_builtins();
    auto graph = g::load_and_build_graph(g::benchmark_graph(), handle, g::GraphResources::make(), 0);
    if (!graph) std::abort();
    const g::NodeId entry = *graph->meta->nodes.node_key_by_name(g::benchmark_entry_id);
    const std::int64_t a = state.range(0);
    std::uint64_t steps = 0;
    for (auto _ : state) {
        g::GraphState s = g::GraphState::for_graph(*graph);
        auto out = g::Runner::call(*graph, s, entry, {core::Value::make(a)});
        benchmark::DoNotOptimize(out);
        steps += s.steps;
    }
    state.counters["steps/s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BenchmarkGraphCall)->Arg(1000)->Arg(100000);

}  // namespace
