// Parsing a graph document of about 1 MB into a tree: our parser (with positions for
// failures and the repeated-key rule) against Boost's own parser on the same text.

#include <cstdint>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "support/json/parse.hpp"

namespace {

// Nodes with ids, names, float positions and nested input and output sockets, then edges;
// written with two-space indentation like a saved document.
const std::string& graph_document() {
    // Built once, on the first call, which both benchmarks make before their timed loop, so they
    // parse the same bytes and generation is not measured.
    static const std::string text = [] {
        // The fixed seed repeats the text from run to run. Draws inside one format call happen in
        // an order the compiler chooses, so another compiler may produce a different document.
        std::mt19937_64 rng(7);
        auto id = [&] {
            return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", rng() & 0xffffffff, rng() & 0xffff,
                               rng() & 0xffff, rng() & 0xffff, rng() & 0xffffffffffff);
        };
        // Gives -1000.0 to 999.999 in steps of a thousandth: a draw of 1234567 becomes 1234.567,
        // then about 234.567. The subtraction can leave rounding digits, so some numbers print
        // with more than three decimals.
        auto real = [&] { return static_cast<double>(rng() % 2000000) / 1000.0 - 1000.0; };
        const char* types[] = {"math/add", "flow/branch", "geom/vec3/make", "drone/takeoff", "string/concat"};
        // Indexed by vt, so the order must match the branches that write the value below: 2 is the
        // string, 3 the x, y, z object.
        const char* value_types[] = {"f64", "bool", "string", "exec_graph_runner::geom::types::Vec3", "u32"};
        std::string s = "{\n  \"vantorelVersion\": \"0.6.0\",\n  \"nodes\": [\n";
        std::vector<std::string> ids;
        // The size is checked before each node, so the nodes end a little past 850000 bytes and
        // the edges add the rest.
        for (int n = 0; s.size() < 850000; ++n) {
            ids.push_back(id());
            if (n) s += ",\n";
            s += fmt::format("    {{\n      \"id\": \"{}\",\n      \"type\": \"{}\",\n      \"name\": \"Node {} \\u00e9\",\n"
                             "      \"position\": [{}, {}],\n      \"inputs\": [\n",
                             ids.back(), types[rng() % 5], n, real(), real());
            // One to four inputs, never none, because each edge below targets in-0.
            const int inputs = 1 + static_cast<int>(rng() % 4);
            for (int i = 0; i < inputs; ++i) {
                const auto vt = rng() % 5;
                // Raw JSON text, pasted in without quotes, so the string branch brings its own.
                std::string value = vt == 0   ? fmt::format("{}", real())
                                    : vt == 1 ? (rng() % 2 ? "true" : "false")
                                    : vt == 2 ? fmt::format("\"text {} with \\\"quotes\\\"\"", rng() % 1000)
                                    : vt == 3 ? fmt::format("{{\"x\": {}, \"y\": {}, \"z\": {}}}", real(), real(), real())
                                              : fmt::format("{}", rng() % 100000);
                s += fmt::format("        {{\"id\": \"in-{}\", \"label\": \"Input {}\", \"valueType\": \"{}\", "
                                 "\"value\": {}}}{}\n",
                                 i, i, value_types[vt], value, i + 1 < inputs ? "," : "");
            }
            s += "      ],\n      \"outputs\": [{\"id\": \"out-0\", \"label\": \"Result\", \"valueType\": \"f64\", "
                 "\"value\": null}]\n    }";
        }
        s += "\n  ],\n  \"edges\": [\n";
        // Links each node to the next, so 3 nodes give 2 edges.
        for (std::size_t e = 0; e + 1 < ids.size(); ++e) {
            if (e) s += ",\n";
            s += fmt::format("    {{\"source\": \"{}\", \"sourceHandle\": \"out-0\", \"target\": \"{}\", "
                             "\"targetHandle\": \"in-0\"}}",
                             ids[e], ids[e + 1]);
        }
        s += "\n  ]\n}\n";
        return s;
    }();
    return text;
}

void BM_JsonParseGraphDocument(benchmark::State& state) {
    const std::string& text = graph_document();
    for (auto _ : state) {
        // The tree is destroyed at the end of each iteration, so freeing it is part of the time,
        // here and in the Boost run.
        auto v = support::json::parse(text);
        if (!v) state.SkipWithError(v.error().message().c_str());
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseGraphDocument)->Unit(benchmark::kMicrosecond);

void BM_JsonParseGraphDocumentBoost(benchmark::State& state) {
    const std::string& text = graph_document();
    for (auto _ : state) {
        // This overload throws on bad text, so there is no result to check.
        auto v = boost::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseGraphDocumentBoost)->Unit(benchmark::kMicrosecond);

}  // namespace
