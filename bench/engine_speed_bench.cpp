// The interpreter's speed against two reference interpreters, in one run.
//
// - BM_EngineLoop/<driver>/<A>: the built-in benchmark graph's counting loop (A - 1
//   iterations) through `Runner::call`, with the stepwise reference driver and the fused one.
// - BM_ReferenceLoop/<python3|lua5.4>/<A>: the same loop with its two variables in a hash
//   table, run by the reference interpreter; each run times its own loop in processor time
//   and reports it, so start-up is not counted. Compare it with the engine's CPU column.
// - BM_PureChain/<driver>/<N>: a function whose return pulls a chain of N pure integer adds.
//
// Every benchmark reports `items_per_second` with one item per loop iteration (or per add);
// the time per iteration is its inverse.

#include <benchmark/benchmark.h>

#include <boost/json/value.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/graph/benchmark_graph.hpp"
#include "exec-graph-runner/graph/builder.hpp"
#include "exec-graph-runner/graph/load.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/graph/runner.hpp"
#include "exec-graph-runner/registry/builtins.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace {

namespace g = exec_graph_runner::graph;
namespace core = exec_graph_runner::core;

struct Loaded {
    std::optional<g::Graph> graph;
    g::NodeId entry;
};

const Loaded& benchmark_graph() {
    static const Loaded loaded = [] {
        Loaded l;
        const auto handle = exec_graph_runner::registry::new_with_builtins();
        auto graph = g::load_and_build_graph(g::benchmark_graph(), handle, g::GraphResources::make(), 0);
        if (!graph) std::abort();
        l.entry = *graph->meta->nodes.node_key_by_name(g::benchmark_entry_id);
        l.graph = std::move(*graph);
        return l;
    }();
    return loaded;
}

void run_loop(benchmark::State& state, g::Driver driver) {
    const Loaded& l = benchmark_graph();
    const std::int64_t a = state.range(0);
    for (auto _ : state) {
        g::GraphState s = g::GraphState::for_graph(*l.graph);
        auto out = g::Runner::call(*l.graph, s, l.entry, {core::Value::make(a)}, driver);
        // The counter is a global variable of the graph's resources: every call adds A - 1.
        if (!out || out->size() != 1 || !out->front().is<std::int64_t>() ||
            out->front().get<std::int64_t>() % (a - 1) != 0) {
            state.SkipWithError("wrong result");
            return;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * (a - 1));
}
void BM_EngineLoop_Stepwise(benchmark::State& state) { run_loop(state, g::Driver::Stepwise); }
void BM_EngineLoop_Fused(benchmark::State& state) { run_loop(state, g::Driver::Fused); }
BENCHMARK(BM_EngineLoop_Stepwise)->Arg(100000);
BENCHMARK(BM_EngineLoop_Fused)->Arg(100000);
// One call each, for instruction counts under callgrind: the difference between the two
// sizes divided by 10000 is the cost of one loop iteration.
BENCHMARK(BM_EngineLoop_Stepwise)->Name("BM_EngineLoopOnce_Stepwise")->Arg(1001)->Arg(11001)->Iterations(1);
BENCHMARK(BM_EngineLoop_Fused)->Name("BM_EngineLoopOnce_Fused")->Arg(1001)->Arg(11001)->Iterations(1);

// The loop in each reference language; argv/arg A; prints the loop's own seconds.
constexpr const char* python_loop = R"(
import sys, time
def run(a):
    v = {"index": 2, "var": 0}
    while v["index"] <= a:
        v["var"] = v["var"] + 1
        v["index"] = v["index"] + 1
    return v["var"]
a = int(sys.argv[1])
t = time.process_time()
r = run(a)
t = time.process_time() - t
assert r == a - 1
print(t)
)";

constexpr const char* lua_loop = R"(
local function run(a)
  local v = {index = 2, var = 0}
  while v.index <= a do
    v.var = v.var + 1
    v.index = v.index + 1
  end
  return v.var
end
local a = tonumber(arg[1])
local t = os.clock()
local r = run(a)
t = os.clock() - t
assert(r == a - 1)
print(string.format("%.9f", t))
)";

// Writes the script once to a temporary file and runs it; nullopt when the interpreter is
// missing or fails.
std::optional<double> run_reference(const std::string& interpreter, const char* script, std::int64_t a) {
    char path[] = "/tmp/engine-speed-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return std::nullopt;
    FILE* f = fdopen(fd, "w");
    if (f == nullptr) return std::nullopt;
    std::fputs(script, f);
    std::fclose(f);
    const std::string command = interpreter + " " + path + " " + std::to_string(a) + " 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    std::optional<double> seconds;
    if (p != nullptr) {
        double t = 0;
        if (std::fscanf(p, "%lf", &t) == 1) seconds = t;
        if (pclose(p) != 0) seconds.reset();
    }
    std::remove(path);
    return seconds;
}

void run_reference_loop(benchmark::State& state, const std::string& interpreter, const char* script) {
    const std::int64_t a = state.range(0);
    for (auto _ : state) {
        const std::optional<double> t = run_reference(interpreter, script, a);
        if (!t) {
            state.SkipWithError((interpreter + " is not available").c_str());
            return;
        }
        state.SetIterationTime(*t);
    }
    state.SetItemsProcessed(state.iterations() * (a - 1));
}
void BM_ReferenceLoop_Python(benchmark::State& state) { run_reference_loop(state, "python3", python_loop); }
void BM_ReferenceLoop_Lua(benchmark::State& state) { run_reference_loop(state, "lua5.4", lua_loop); }
BENCHMARK(BM_ReferenceLoop_Python)->Arg(1000000)->UseManualTime()->Iterations(5);
BENCHMARK(BM_ReferenceLoop_Lua)->Arg(1000000)->UseManualTime()->Iterations(5);

// entry(x) -> add_1(x, 1) -> add_2(add_1, 1) -> ... -> add_n -> return.
const Loaded& pure_chain(std::int64_t n) {
    static std::map<std::int64_t, std::unique_ptr<Loaded>> cache;
    if (auto it = cache.find(n); it != cache.end()) return *it->second;
    auto l = std::make_unique<Loaded>();
    const auto handle = exec_graph_runner::registry::new_with_builtins();
    g::GraphBuilder builder(handle);
    {
        auto view = handle->read();
        if (!view) std::abort();
        const exec_graph_runner::registry::Registry& reg = **view;
        const auto i64 = *reg.parse_data_type("i64");
        const auto flow = *reg.parse_data_type("flow");
        auto ok = [](const auto& r) {
            if (!r) std::abort();
        };
        ok(g::create_node(builder, reg, "entry", "function/entry", {}, {{"out-0", flow}, {"out-1", i64}}));
        std::string previous = "entry", previous_pin = "out-1";
        for (std::int64_t i = 1; i <= n; ++i) {
            const std::string id = "add_" + std::to_string(i);
            ok(g::create_node(builder, reg, id, "math/integer/add", {{"in-0", i64}, {"in-1", i64}}, {{"out-0", i64}}));
            ok(g::connect_pins(builder, reg, id, "in-0", previous, previous_pin));
            ok(g::set_constant_input(builder, reg, id, "in-1", boost::json::value(1)));
            previous = id;
            previous_pin = "out-0";
        }
        ok(g::create_node(builder, reg, "return", "function/return", {{"in-0", flow}, {"in-1", i64}}, {}));
        ok(g::connect_flow(builder, "entry", "out-0", "return", "in-0"));
        ok(g::connect_pins(builder, reg, "return", "in-1", previous, previous_pin));
    }
    auto graph = g::build_graph_now(std::move(builder), g::GraphResources::make(), 0);
    if (!graph) std::abort();
    l->entry = *graph->meta->nodes.node_key_by_name("entry");
    l->graph = std::move(*graph);
    return *cache.emplace(n, std::move(l)).first->second;
}

void run_chain(benchmark::State& state, g::Driver driver) {
    const std::int64_t n = state.range(0);
    const Loaded& l = pure_chain(n);
    for (auto _ : state) {
        g::GraphState s = g::GraphState::for_graph(*l.graph);
        auto out = g::Runner::call(*l.graph, s, l.entry, {core::Value::make(std::int64_t{0})}, driver);
        if (!out || out->size() != 1 || out->front().get<std::int64_t>() != n) {
            state.SkipWithError("wrong result");
            return;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
void BM_PureChain_Stepwise(benchmark::State& state) { run_chain(state, g::Driver::Stepwise); }
void BM_PureChain_Fused(benchmark::State& state) { run_chain(state, g::Driver::Fused); }
BENCHMARK(BM_PureChain_Stepwise)->Arg(64);
BENCHMARK(BM_PureChain_Fused)->Arg(64);

}  // namespace
