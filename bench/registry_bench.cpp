// Registry lookups on the hot paths of graph builds: casts, type data, serialization.
#include <benchmark/benchmark.h>

#include <boost/json/value.hpp>

#include "exec-graph-runner/registry/builtins.hpp"
#include "exec-graph-runner/registry/casts.hpp"
#include "exec-graph-runner/registry/register_type.hpp"
#include "exec-graph-runner/registry/serialize.hpp"
#include "exec-graph-runner/registry/traits.hpp"

namespace {

using namespace exec_graph_runner;
using namespace exec_graph_runner::registry;

// The lambda initializes a function-local static, so the registry is built once, on the first
// call, and every later call returns a reference to the same object. The benchmarks using it call
// this before their timing loops, which keeps the setup out of the measurements.
Registry& scalar_registry() {
    static Registry r = [] {
        Registry out = registry_init();
        register_trait<DefaultFn>(out, "Default");
        register_trait<SerializeFn>(out, "Serialize");
        register_trait<DeserializeFn>(out, "Deserialize");
        register_type<bool>(out, "boolean", "", Color::Green, 1);
        register_type<std::uint8_t>(out, "u8", "", Color::Green, 1);
        register_type<std::int8_t>(out, "i8", "", Color::Green, 1);
        register_type<std::uint16_t>(out, "u16", "", Color::Green, 1);
        register_type<std::int16_t>(out, "i16", "", Color::Green, 1);
        register_type<std::uint32_t>(out, "u32", "", Color::Green, 1);
        register_type<std::int32_t>(out, "i32", "", Color::Green, 1);
        register_type<std::uint64_t>(out, "u64", "", Color::Green, 1);
        register_type<std::int64_t>(out, "i64", "", Color::Green, 1);
        register_type<core::u128>(out, "u128", "", Color::Green, 1);
        register_type<core::i128>(out, "i128", "", Color::Green, 1);
        register_type<float>(out, "f32", "", Color::Green, 1);
        register_type<double>(out, "f64", "", Color::Green, 1);
        register_builtin_casts(out);
        return out;
    }();
    return r;
}

void BM_RegistryGetCast(benchmark::State& state) {
    const Registry& r = scalar_registry();
    // The parse results are dereferenced unchecked, so a name used here has to be one that
    // scalar_registry() can resolve.
    const DataTypeId from = *r.parse_data_type("i64");
    const DataTypeId to = *r.parse_data_type("u8");
    // Times finding the cast only; the function found is never called here.
    for (auto _ : state) benchmark::DoNotOptimize(get_cast(r, from, to));
}
BENCHMARK(BM_RegistryGetCast);

void BM_RegistryApplyCast(benchmark::State& state) {
    const Registry& r = scalar_registry();
    // Lookup happens once, ahead of the loop, so that just the call through the cast is timed. The
    // input -42 fits in an i64, so narrowing from 128 bits loses nothing.
    CastFn cast = get_cast(r, *r.parse_data_type("i128"), *r.parse_data_type("i64"));
    const core::Value in = core::Value::make(core::i128{-42});
    for (auto _ : state) benchmark::DoNotOptimize((*cast)(in));
}
BENCHMARK(BM_RegistryApplyCast);

void BM_RegistryGetTypeData(benchmark::State& state) {
    const Registry& r = scalar_registry();
    // A composite type: scalar_registry() registers f64 by name, but no array of it.
    const DataTypeId id = *r.parse_data_type("array<f64>");
    for (auto _ : state) benchmark::DoNotOptimize(get_type_data<SerializeFn>(r, id));
}
BENCHMARK(BM_RegistryGetTypeData);

void BM_RegistrySerializeValue(benchmark::State& state) {
    const Registry& r = scalar_registry();
    const DataTypeId id = *r.parse_data_type("f64");
    const core::Value v = core::Value::make(1.5);
    for (auto _ : state) benchmark::DoNotOptimize(serialize_value(r, id, v.ref()));
}
BENCHMARK(BM_RegistrySerializeValue);

void BM_RegistryParseDataType(benchmark::State& state) {
    const Registry& r = scalar_registry();
    // Parsing is itself the timed work here, whereas the benchmarks above parse their names once
    // before the loop.
    for (auto _ : state) benchmark::DoNotOptimize(r.parse_data_type("option<integer>"));
}
BENCHMARK(BM_RegistryParseDataType);

// A whole registry as every session and command makes one: the built-in and geometry catalogues.
void BM_RegistryNewWithBuiltins(benchmark::State& state) {
    for (auto _ : state) {
        // The handle leaves scope at the end of each iteration, so giving the registry up is timed
        // together with building it.
        RegistryHandle handle = new_with_builtins();
        benchmark::DoNotOptimize(handle.get());
    }
}
BENCHMARK(BM_RegistryNewWithBuiltins)->Unit(benchmark::kMicrosecond);

}  // namespace
