// Readers on large inputs: each time should grow linearly with the input (the reported
// complexity is N, not N^2). A wide expression, a 0.6 document with one node of W connected
// inputs, the pin lookups of a wide node, and a 0.4 document with many distinct types.

#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "exec-graph-runner/graph/meta.hpp"
#include "exec-graph-toolbox/signature.hpp"
#include "exec-graph-toolbox/graphv6.hpp"
#include "exec-graph-toolbox/versions/expr_graph.hpp"
#include "exec-graph-toolbox/versions/load.hpp"

namespace {

namespace versions = exec_graph_toolbox::versions;
using exec_graph_toolbox::graphv6::GraphV6;

// `a+a+…+a` (or `max(a,a,…)`) with n operands.
std::string wide_expression(std::int64_t n, bool call) {
    std::string text = call ? "max(a" : "a";
    text.reserve(static_cast<std::size_t>(n) * 2 + 8);
    for (std::int64_t i = 1; i < n; ++i) text += call ? ",a" : "+a";
    if (call) text += ')';
    return text;
}

void BM_CompileWideSum(benchmark::State& state) {
    const std::string text = wide_expression(state.range(0), false);
    for (auto _ : state) {
        auto graph = versions::compile_expression(text);
        if (!graph) state.SkipWithError(graph.error().message().c_str());
        benchmark::DoNotOptimize(graph);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CompileWideSum)->RangeMultiplier(4)->Range(1 << 10, 1 << 15)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

void BM_CompileWideCall(benchmark::State& state) {
    const std::string text = wide_expression(state.range(0), true);
    for (auto _ : state) {
        auto graph = versions::compile_expression(text);
        if (!graph) state.SkipWithError(graph.error().message().c_str());
        benchmark::DoNotOptimize(graph);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CompileWideCall)->RangeMultiplier(4)->Range(1 << 10, 1 << 15)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

// A source node with one output wired to each of the W inputs of one node.
std::string wide_node_document(std::int64_t width) {
    std::string inputs;
    std::string links;
    for (std::int64_t i = 0; i < width; ++i) {
        if (i > 0) inputs += ',';
        inputs += fmt::format(R"({{"id":"in-{}","label":"I","valueType":"float"}})", i);
        links += fmt::format(
            R"(,{{"ConnectionAdd":{{"source":"src","sourceHandle":"out-0","target":"wide","targetHandle":"in-{}"}}}})", i);
    }
    return fmt::format(
        R"({{"vantorelVersion":"0.6.0","operations":[)"
        R"({{"NodeAdd":{{"id":"src","type":"b/src","position":[0.0,0.0],"inputs":[],)"
        R"("outputs":[{{"id":"out-0","label":"O","valueType":"float"}}]}}}},)"
        R"({{"NodeAdd":{{"id":"wide","type":"b/wide","position":[1.0,0.0],"inputs":[{}],"outputs":[]}}}}{}]}})",
        inputs, links);
}

void BM_LoadWideNodeDocument(benchmark::State& state) {
    const std::string text = wide_node_document(state.range(0));
    for (auto _ : state) {
        auto graph = versions::parse_graph_document<GraphV6>(text);
        if (!graph) {
            state.SkipWithError(graph.error().message().c_str());
            break;
        }
        auto edges = graph->edge_list();
        if (edges.size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("edges lost");
        benchmark::DoNotOptimize(edges);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadWideNodeDocument)->RangeMultiplier(4)->Range(1 << 10, 1 << 15)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

// Every pin of a node of W inputs and W outputs looked up by name, as graph loading does once
// per connection.
void BM_WideNodePinLookups(benchmark::State& state) {
    namespace graph = exec_graph_runner::graph;
    using exec_graph_toolbox::registry::DataTypeId;
    const auto width = static_cast<std::size_t>(state.range(0));
    graph::NodeMeta meta;
    std::vector<std::string> names;
    std::vector<exec_graph_toolbox::signature::TypedPin> pins;
    names.reserve(width);
    for (std::size_t i = 0; i < width; ++i) {
        names.push_back(fmt::format("pin-{}", i));
        const DataTypeId type = i % 8 == 0 ? DataTypeId::flow() : DataTypeId::concrete(exec_graph_toolbox::registry::ScalarDataTypeId{1});
        pins.push_back({type, names.back()});
    }
    meta.assign_pins(pins, pins);  // as a load gives a node its pins
    for (auto _ : state) {
        std::size_t found = 0;
        for (const std::string& name : names) {
            found += meta.find_input_pin(name).has_value() + meta.find_output_pin(name).has_value();
            found += meta.data_input_index(name).has_value() + meta.flow_output_index(name).has_value();
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_WideNodePinLookups)->RangeMultiplier(4)->Range(1 << 10, 1 << 15)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

// A 0.4 document of n nodes, each of its own node type with a socket of its own value type.
std::string distinct_types_v0_4(std::int64_t n) {
    std::string nodes;
    for (std::int64_t i = 0; i < n; ++i) {
        if (i > 0) nodes += ',';
        nodes += fmt::format(
            R"({{"id":"n{0}","spec":{{"type":"custom/t{0}","category":"C","theme":"red","label":"T","inputs":[],"outputs":[]}},)"
            R"("metadata":{{"positionX":0.0,"positionY":0.0}},"inputs":[],)"
            R"("outputs":[{{"id":"out-0","label":"V","valueType":"value{0}"}}]}})",
            i);
    }
    return fmt::format(
        R"({{"vantorelVersion":"0.4.0","metadata":{{"type":"generic","category":"","label":"L","helpText":""}},)"
        R"("nodes":[{}],"edges":[]}})",
        nodes);
}

void BM_MigrateDistinctTypesV04(benchmark::State& state) {
    const std::string text = distinct_types_v0_4(state.range(0));
    for (auto _ : state) {
        auto document = versions::upgrade_document_text(text);
        if (!document) {
            state.SkipWithError(document.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(document);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MigrateDistinctTypesV04)->RangeMultiplier(4)->Range(1 << 10, 1 << 15)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

}  // namespace
