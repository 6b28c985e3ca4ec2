// Cost of copying, type-checking and downcasting run-time values.
#include <benchmark/benchmark.h>

#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/core/text.hpp"
#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/geom/types.hpp"

namespace {

using namespace exec_graph_runner::core;
using exec_graph_runner::geom::types::Vec3;

void BM_ValueCopyScalar(benchmark::State& state) {
    const Value v = Value::make(std::int64_t{42});
    for (auto _ : state) {
        // The copy is destroyed at the end of the loop body, so the time covers both making and
        // releasing it.
        Value c = v;
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_ValueCopyScalar);

void BM_ValueCopyHeap(benchmark::State& state) {
    // The same loop as the scalar copy with a text inside, so the difference between the two
    // results is the cost of the payload.
    const Value v = Value::make(Text{"some script text"});
    for (auto _ : state) {
        Value c = v;
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_ValueCopyHeap);

void BM_ValueTypeCheck(benchmark::State& state) {
    const Value v = Value::make(Vec3{1, 2, 3});
    for (auto _ : state) {
        // One matching and one failing check per iteration, so the reported time is for the pair
        // and not for a single check.
        benchmark::DoNotOptimize(v.is<Vec3>());
        benchmark::DoNotOptimize(v.is<double>());
    }
}
BENCHMARK(BM_ValueTypeCheck);

void BM_ValueDowncastScalar(benchmark::State& state) {
    const Value v = Value::make(2.5);
    for (auto _ : state) benchmark::DoNotOptimize(v.get_if<double>());
}
BENCHMARK(BM_ValueDowncastScalar);

void BM_ValueDowncastHeap(benchmark::State& state) {
    const Value v = Value::make(Vec3{1, 2, 3});
    for (auto _ : state) {
        // The value holds the requested type, so only the successful path is timed. The result is
        // kept as a whole in a local for DoNotOptimize, which stops the compiler from dropping the
        // call.
        auto r = downcast_value_or_wrong_type<Vec3>(v.ref());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ValueDowncastHeap);

}  // namespace
