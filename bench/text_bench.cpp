// Cost of the debug forms of floats and texts, appended to a reused string.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "support/text/debug.hpp"
#include "support/text/number.hpp"

namespace {

// Integral, short and long fractions, tiny and huge magnitudes (scientific forms), negatives.
const std::vector<double>& float_mix() {
    // Built on the first call only and kept until the program ends, so the returned reference
    // stays valid and filling the vector is not timed per value. The literal 9007199254740993.0 is
    // 2^53 + 1, which a double cannot hold, and is stored as 9007199254740992.
    static const std::vector<double> values{0.0,     1.0,    -1.5,        0.1,     2.0 / 3.0, 123456.789,
                                            1e16,    1e-7,   4294967296.0, 1e300,  -2.5e-300, 3.141592653589793,
                                            1e21,    0.0001, 9007199254740993.0, 42.0};
    return values;
}

void BM_DebugF64Mix(benchmark::State& state) {
    const auto& values = float_mix();
    std::string out;
    for (auto _ : state) {
        for (double v : values) {
            // Clearing empties the string but in practice keeps its buffer, so later appends
            // measure formatting rather than allocation.
            out.clear();
            support::text::append_debug_f64(out, v);
            benchmark::DoNotOptimize(out.data());
        }
    }
    // One iteration formats the whole mix of 16 values, so 1000 iterations count as 16000 items.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_DebugF64Mix);

void BM_DisplayF64Mix(benchmark::State& state) {
    const auto& values = float_mix();
    std::string out;
    for (auto _ : state) {
        for (double v : values) {
            out.clear();
            support::text::append_display_f64(out, v);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_DisplayF64Mix);

void BM_DebugStr(benchmark::State& state) {
    // The two escaped bytes at the end are the UTF-8 form of U+0301, a combining accent that
    // follows its base letter as a separate code point.
    const std::string text = "exec_graph_runner::core::Text \"quoted\"\twith a tab, é and a combining e\xCC\x81";
    std::string out;
    for (auto _ : state) {
        out.clear();
        support::text::append_debug_str(out, text);
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput counts the input's UTF-8 bytes, not characters or the escaped output.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DebugStr);

}  // namespace
