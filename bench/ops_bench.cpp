// Operator records: one call through a record slot, with the operand type checks.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/geom/types.hpp"
#include "exec-graph-runner/nodes/operators/records.hpp"

namespace {

using namespace exec_graph_runner;
namespace ops = nodes::operators;

// The record and both operands are built before the loop, leaving only the call through the slot
// to be timed. The operands differ, so this is the unequal case.
void BM_OpsEqF64(benchmark::State& state) {
    const auto rec = ops::eq_record<double>();
    const core::Value a = core::Value::make(1.5);
    const core::Value b = core::Value::make(2.5);
    for (auto _ : state) benchmark::DoNotOptimize(rec.eq(a.ref(), b.ref()));
}
BENCHMARK(BM_OpsEqF64);

// The first string is a prefix of the second: all 17 shared characters match and only the length
// tells them apart, so no early mismatch can shorten the comparison.
void BM_OpsLtString(benchmark::State& state) {
    const auto rec = ops::ord_record<std::string>();
    const core::Value a = core::Value::make(std::string("the first operand"));
    const core::Value b = core::Value::make(std::string("the first operand, longer"));
    for (auto _ : state) benchmark::DoNotOptimize(rec.lt(a.ref(), b.ref()));
}
BENCHMARK(BM_OpsLtString);

// 0.1 has no exact binary form, which makes it a less trivial value to format than a whole number.
void BM_OpsToStringF64(benchmark::State& state) {
    const auto rec = ops::to_string_record<double>();
    const core::Value a = core::Value::make(0.1);
    for (auto _ : state) benchmark::DoNotOptimize(rec.to_string(a.ref()));
}
BENCHMARK(BM_OpsToStringF64);

// The span is 1001000, so the point at 0.37 lies at -1000 + 370370 = 369370.
void BM_OpsLerpI64(benchmark::State& state) {
    const auto rec = ops::lerp_record<std::int64_t>();
    const core::Value a = core::Value::make(std::int64_t{-1000});
    const core::Value b = core::Value::make(std::int64_t{1000000});
    for (auto _ : state) benchmark::DoNotOptimize(rec.lerp(a.ref(), b.ref(), 0.37));
}
BENCHMARK(BM_OpsLerpI64);

// Each component pair is 3 apart, so linear interpolation at 0.37 lands near (2.11, 3.11, 4.11).
void BM_OpsLerpVec3(benchmark::State& state) {
    const auto rec = ops::lerp_record<geom::types::Vec3>();
    const core::Value a = core::Value::make(geom::types::Vec3{1, 2, 3});
    const core::Value b = core::Value::make(geom::types::Vec3{4, 5, 6});
    for (auto _ : state) benchmark::DoNotOptimize(rec.lerp(a.ref(), b.ref(), 0.37));
}
BENCHMARK(BM_OpsLerpVec3);

}  // namespace
