// Cost of log calls that the filter drops, and of one that passes into a discarding writer.

#include <benchmark/benchmark.h>

#include "support/log.hpp"

namespace {

using namespace support::log;

void BM_LogDroppedByMaxLevel(benchmark::State& state) {
    install(Filter::with_default(Level::info), false);
    int x = 42;
    for (auto _ : state) {
        debug("exec_graph_runner::graph::runner", "step {} of {}", x, 1.5);
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(BM_LogDroppedByMaxLevel);

void BM_LogDroppedByTargetDirective(benchmark::State& state) {
    // debug is enabled for one target, so the level check alone cannot drop the record
    install(Filter::parse("info,exec_graph_connector=debug,exec_graph_runner::graph=warn"), false);
    int x = 42;
    for (auto _ : state) {
        debug("exec_graph_runner::graph::runner", "step {} of {}", x, 1.5);
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(BM_LogDroppedByTargetDirective);

void BM_LogWrittenToDiscardingWriter(benchmark::State& state) {
    install(Filter::with_default(Level::info), false);
    set_writer([](Level, std::string_view line) { benchmark::DoNotOptimize(line.data()); });
    int x = 42;
    for (auto _ : state) info("exec_graph_runner::graph::runner", "step {} of {}", x, 1.5);
    set_writer({});
}
BENCHMARK(BM_LogWrittenToDiscardingWriter);

}  // namespace
