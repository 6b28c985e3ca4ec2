// JSON text output of a graph-like document of about 1 MB: our compact and pretty
// writers against Boost's serializer on the same tree (the reference speed; its
// number forms are not ours, so it is never used for output).

#include <cstdint>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>
#include <boost/json/value.hpp>

#include "support/json/write.hpp"

namespace {

namespace bj = boost::json;

// Nodes with ids, names, float positions and nested inputs, then the edges between them.
bj::value make_graph_document(int node_count) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> coord(-5000.0, 5000.0);
    std::uniform_int_distribution<int> small(0, 9);
    const char* types[] = {"math/add", "flow/branch", "vehicle/arm", "array/for_each", "convert/to_string"};

    bj::array nodes;
    nodes.reserve(static_cast<std::size_t>(node_count));
    for (int i = 0; i < node_count; ++i) {
        bj::array inputs;
        for (int k = 0, n = 1 + small(rng) % 4; k < n; ++k) {
            bj::object input;
            input["name"] = "input_" + std::to_string(k);
            switch (small(rng) % 5) {
            case 0:
                input["value"] = small(rng) * 17;
                break;
            case 1:
                input["value"] = coord(rng) / 7.0;
                break;
            case 2:
                input["value"] = "text with \"quotes\" and\ta tab";
                break;
            case 3:
                input["value"] = bj::object{{"x", coord(rng)}, {"y", coord(rng)}, {"z", 0.5}};
                break;
            default:
                input["value"] = nullptr;
                break;
            }
            inputs.push_back(std::move(input));
        }
        bj::object node;
        node["id"] = "node-" + std::to_string(i);
        node["type"] = types[i % 5];
        node["name"] = "Node number " + std::to_string(i);
        node["position"] = bj::array{coord(rng), coord(rng)};
        node["inputs"] = std::move(inputs);
        node["outputs"] = bj::array{};
        node["enabled"] = (i % 3) != 0;
        nodes.push_back(std::move(node));
    }
    bj::array edges;
    for (int i = 1; i < node_count; ++i) {
        edges.push_back(bj::object{{"source", "node-" + std::to_string(i - 1)},
                                   {"sourceHandle", "out"},
                                   {"target", "node-" + std::to_string(i)},
                                   {"targetHandle", "input_0"}});
    }
    return bj::object{{"vantorelVersion", "0.6.0"}, {"nodes", std::move(nodes)}, {"edges", std::move(edges)}};
}

const bj::value& document() {
    static const bj::value doc = [] {
        bj::value d = make_graph_document(3200);
        // Freeing one block larger than any output lifts glibc's dynamic mmap threshold,
        // so the outputs below come from the heap in every benchmark, whichever runs first;
        // otherwise the first one pays fresh page faults for every buffer it grows.
        std::string block(std::size_t{8} << 20, ' ');
        benchmark::DoNotOptimize(block.data());
        return d;
    }();
    return doc;
}

void BM_JsonWriteCompact(benchmark::State& state) {
    const bj::value& doc = document();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = support::json::write_compact_json(doc);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JsonWriteCompact)->Unit(benchmark::kMillisecond);

void BM_JsonWriteCompactReusedBuffer(benchmark::State& state) {
    const bj::value& doc = document();
    std::string text;
    for (auto _ : state) {
        text.clear();
        support::json::write_json(text, doc, support::json::Layout::compact);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonWriteCompactReusedBuffer)->Unit(benchmark::kMillisecond);

void BM_JsonWritePretty(benchmark::State& state) {
    const bj::value& doc = document();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = support::json::write_pretty_json(doc);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JsonWritePretty)->Unit(benchmark::kMillisecond);

// Reference only: the same tree through Boost's compact serializer.
void BM_JsonWriteBoostSerialize(benchmark::State& state) {
    const bj::value& doc = document();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = bj::serialize(doc);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JsonWriteBoostSerialize)->Unit(benchmark::kMillisecond);

// Reference only: Boost's serializer in chunks into a reused buffer.
void BM_JsonWriteBoostSerializerReusedBuffer(benchmark::State& state) {
    const bj::value& doc = document();
    std::string text;
    char chunk[4096];
    for (auto _ : state) {
        text.clear();
        bj::serializer sr;
        sr.reset(&doc);
        while (!sr.done()) {
            const auto piece = sr.read(chunk);
            text.append(piece.data(), piece.size());
        }
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonWriteBoostSerializerReusedBuffer)->Unit(benchmark::kMillisecond);

}  // namespace
