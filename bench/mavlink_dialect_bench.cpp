// The MAVLink definition reader on crafted input: an enum defined in two files with n entries
// each (half of them shared), whose merge costs the entries it brings (the figure per entry
// stays flat as n grows: Complexity reports O(N)).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "plugin-mavlink/ext_types/mavlink.hpp"
#include "support/log.hpp"

namespace {

namespace mx = plugin_mavlink::ext_types::mavlink;

std::string enum_file(std::size_t first, std::size_t count) {
    std::string xml = R"(<?xml version="1.0"?><mavlink><enums><enum name="E">)";
    for (std::size_t i = first; i < first + count; ++i) xml += fmt::format(R"(<entry name="E_{}" value="{}"/>)", i, i);
    return xml + "</enum></enums></mavlink>";
}

void BM_MavlinkEnumMerge(benchmark::State& state) {
    support::log::install(support::log::Filter::parse("error"), false);
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::string a = enum_file(0, n);
    const std::string b = enum_file(n / 2, n);
    for (auto _ : state) {
        mx::DialectTables tables;
        (void)mx::read_definition_file("a", a, tables);
        (void)mx::read_definition_file("b", b, tables);
        benchmark::DoNotOptimize(tables.enums.front().entries.size());
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(2 * n));
}
BENCHMARK(BM_MavlinkEnumMerge)->RangeMultiplier(10)->Range(1'000, 100'000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
