// The loop shapes of bench/loops through the engine, beside the same programs in CPython and
// Lua 5.4, in one run.
//
// - BM_LoopShape/<shape>/<N>: the project's on-start program built with the agent's
//   registry and run from its start to its end as the agent's free run drives it
//   (`Runner::run`, the fused driver), N loop iterations.
// - BM_LoopShapeOnce/<shape>/<N>: one run each, for instruction counts under callgrind (the
//   difference between two counts divided by the difference of the iterations).
// - BM_LoopShapeCall/<shape>/<N>: the shape as a function graph (<shape>-function.json), its
//   constant operands its parameters, called through `Runner::call` with the arguments of
//   <shape>-function.args; BM_LoopShapeCallOnce/<shape>/<N>: one call each, for instruction
//   counts and processor times of the whole process (scripts/engine-loop-shapes).
// - BM_LoopShapeReference/<shape>/<python3|lua5.4>/<N>: the shape's program in that
//   interpreter, timing its own loop in processor time.
//
// Every benchmark reports `items_per_second` with one item per loop iteration.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "exec-graph-agent/nodes/connector_nodes.hpp"
#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/graph/load.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/graph/runner.hpp"
#include "exec-graph-toolbox/graphv6.hpp"
#include "exec-graph-toolbox/versions/load.hpp"

namespace {

namespace g = exec_graph_runner::graph;

const char* const shapes[] = {"for_count", "while_count", "nested",   "float_sum",
                              "branch",    "string_build", "array_sum", "benchmark_loop"};

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Shape {
    std::optional<g::Graph> graph;
    g::NodeId start;
    std::vector<exec_graph_runner::core::Value> arguments;  // the function form's
};

// `text` with the iteration count's stand-in replaced by `n`.
std::string with_count(std::string text, std::int64_t n) {
    for (std::size_t at = text.find("1000003"); at != std::string::npos; at = text.find("1000003", at))
        text.replace(at, 7, std::to_string(n));
    return text;
}

// The function form's arguments: one line each, a type and a value (a string in quotes).
std::optional<std::vector<exec_graph_runner::core::Value>> read_arguments(const std::string& text) {
    namespace core = exec_graph_runner::core;
    std::vector<core::Value> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) return std::nullopt;
        const std::string type = line.substr(0, space);
        const std::string value = line.substr(space + 1);
        if (type == "i64")
            out.push_back(core::Value::make(static_cast<std::int64_t>(std::stoll(value))));
        else if (type == "f64")
            out.push_back(core::Value::make(std::stod(value)));
        else if (type == "boolean")
            out.push_back(core::Value::make(value == "true"));
        else if (type == "string" && value.size() >= 2 && value.front() == '"' && value.back() == '"')
            out.push_back(core::Value::make(value.substr(1, value.size() - 2)));
        else
            return std::nullopt;
    }
    return out;
}

// The shape's graph (`form` "" for the on-start program, "-function" for the function form)
// with N iterations; built once per (shape, form, N).
const Shape* shape_graph(const std::string& name, std::int64_t n, const std::string& form = "") {
    static std::map<std::pair<std::string, std::int64_t>, std::unique_ptr<Shape>> cache;
    auto& slot = cache[{name + form, n}];
    if (slot) return slot.get();
    const std::string base = std::string(VANTOREL_LOOPS_DIR) + "/" + name + form;
    std::string text = with_count(read_file(base + ".json"), n);
    std::optional<std::vector<exec_graph_runner::core::Value>> arguments;
    if (!form.empty()) {
        arguments = read_arguments(with_count(read_file(base + ".args"), n));
        if (!arguments) return nullptr;
    }
    auto doc = exec_graph_toolbox::versions::parse_graph_document<exec_graph_toolbox::graphv6::GraphV6>(text);
    if (!doc) return nullptr;
    auto built = g::load_and_build_graph(std::move(*doc), exec_graph_connector::nodes::new_agent_registry(),
                                         g::GraphResources::make(), 0);
    if (!built) return nullptr;
    slot = std::make_unique<Shape>();
    slot->start = *built->meta->nodes.node_key_by_name("start");
    slot->graph = std::move(*built);
    if (arguments) slot->arguments = std::move(*arguments);
    return slot.get();
}

void run_shape(benchmark::State& state, const std::string& name) {
    const std::int64_t n = state.range(0);
    const Shape* shape = shape_graph(name, n);
    if (shape == nullptr) {
        state.SkipWithError("the shape does not build");
        return;
    }
    for (auto _ : state) {
        g::GraphState s = g::GraphState::for_graph(*shape->graph);
        if (!g::Runner::start(*shape->graph, s, shape->start, {})) {
            state.SkipWithError("the shape does not start");
            return;
        }
        g::Runner::run(*shape->graph, s);
        benchmark::DoNotOptimize(s.steps);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void call_shape(benchmark::State& state, const std::string& name) {
    const std::int64_t n = state.range(0);
    const Shape* shape = shape_graph(name, n, "-function");
    if (shape == nullptr) {
        state.SkipWithError("the function form does not build");
        return;
    }
    for (auto _ : state) {
        g::GraphState s = g::GraphState::for_graph(*shape->graph);
        auto returned = g::Runner::call(*shape->graph, s, shape->start, shape->arguments);
        if (!returned || returned->empty()) {
            state.SkipWithError(returned ? "the function returned nothing" : returned.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(s.steps);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// The reference program's own loop time, or nothing when the interpreter fails.
std::optional<double> reference_seconds(const std::string& interpreter, const std::string& name, std::int64_t n) {
    const std::string script = std::string(VANTOREL_LOOPS_DIR) + "/" + name + (interpreter == "lua5.4" ? ".lua" : ".py");
    // The system's CPython itself, not a wrapper script that may stand in front of it.
    const std::string program = interpreter == "python3" && std::ifstream("/usr/bin/python3") ? "/usr/bin/python3" : interpreter;
    const std::string command = program + " " + script + " " + std::to_string(n) + " time 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    double t = 0;
    const bool read = std::fscanf(p, "%lf", &t) == 1;
    if (pclose(p) != 0 || !read) return std::nullopt;
    return t;
}

void run_reference(benchmark::State& state, const std::string& interpreter, const std::string& name) {
    const std::int64_t n = state.range(0);
    for (auto _ : state) {
        const std::optional<double> t = reference_seconds(interpreter, name, n);
        if (!t) {
            state.SkipWithError((interpreter + " is not available").c_str());
            return;
        }
        state.SetIterationTime(*t);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Strings are built to 200,000 bytes (Lua copies the string at every step); the other loops
// run 2,000,000 iterations.
std::int64_t iterations_of(const std::string& name) { return name == "string_build" ? 200000 : 2000000; }

const bool registered = [] {
    for (const char* shape : shapes) {
        const std::string name = shape;
        const std::int64_t n = iterations_of(name);
        benchmark::RegisterBenchmark(("BM_LoopShape/" + name).c_str(), [name](benchmark::State& s) { run_shape(s, name); })
            ->Arg(n);
        benchmark::RegisterBenchmark(("BM_LoopShapeOnce/" + name).c_str(),
                                     [name](benchmark::State& s) { run_shape(s, name); })
            ->Arg(20000)
            ->Arg(120000)
            ->Iterations(1);
        benchmark::RegisterBenchmark(("BM_LoopShapeCall/" + name).c_str(),
                                     [name](benchmark::State& s) { call_shape(s, name); })
            ->Arg(n);
        benchmark::RegisterBenchmark(("BM_LoopShapeCallOnce/" + name).c_str(),
                                     [name](benchmark::State& s) { call_shape(s, name); })
            ->Arg(2000)
            ->Arg(12000)
            ->Arg(20000)
            ->Arg(120000)
            ->Arg(1000000)
            ->Arg(11000000)
            ->Iterations(1);
        for (const char* interpreter : {"python3", "lua5.4"}) {
            benchmark::RegisterBenchmark(("BM_LoopShapeReference/" + name + "/" + interpreter).c_str(),
                                         [name, interpreter = std::string(interpreter)](benchmark::State& s) {
                                             run_reference(s, interpreter, name);
                                         })
                ->Arg(n)
                ->UseManualTime()
                ->Iterations(3);
        }
    }
    return true;
}();

}  // namespace
