// The compiled code against the stepwise reference on generated programs: random well-formed
// on-start graphs of local and graph variables (integers, floats, texts, arrays), arithmetic
// that may overflow or divide by zero, branches (rejoining or not), for, while and array
// loops nested up to three deep, catches around failing code, logs, and custom nodes (macros
// with loops of their own). Each runs under the stepper, under the fused driver in one run,
// and under the fused driver in slices of a few steps (as the agent runs a long graph): the
// three records (result or error, steps, debug log, value table, memory, graph variables,
// activation counts) must be the same. It runs twice more in slices without counting (as the
// agent runs a graph nobody watches, which the engine runs by code of its own), in slices of
// a few steps and in slices long enough for loop iterations to run whole between two: the
// same record but for the counts.
//
// The suite runs a fixed seed; by hand, VANTOREL_ENGINE_SEED=<n> VANTOREL_ENGINE_PROGRAMS=<count>
// run others (the seed of a failing program and its documents are printed).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "exec-graph-agent/nodes/connector_nodes.hpp"
#include "exec-graph-agent/tests/engine_runs.hpp"
#include "exec-graph-runner/graph/program.hpp"
#include "exec-graph-runner/registry/macros.hpp"
#include "exec-graph-toolbox/versions/load.hpp"

namespace exec_graph_connector::testing {
namespace {

// splitmix64: the same programs from a seed on every platform.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }

private:
    std::uint64_t state_;
};

// A data output (node, socket) or a flow output to go on from.
struct Out {
    std::string node;
    int socket = 0;
};

// Writes one program (or one custom node's body) into a document.
class ProgramWriter {
public:
    ProgramWriter(Random& random, Doc& doc, std::string prefix, std::vector<std::string> customs, bool in_macro)
        : rng_(random), d_(doc), prefix_(std::move(prefix)), customs_(std::move(customs)), in_macro_(in_macro) {}

    // Statements from `at` on; where the chain goes on after them, or none when it ended.
    std::optional<Out> statements(std::optional<Out> at, int count, int depth) {
        for (int i = 0; i < count && at; ++i) at = statement(*at, depth);
        return at;
    }

    // Sets every variable to a value of its type, from `at` on.
    Out initialise(Out at) {
        for (const char* name : {"a", "b", "c"}) at = set_local(at, name, "i64", constant_int());
        at = set_local(at, "x", "f64", id(node("literal/float", {{"Value", "f64", "1.5"}}, {{"Result", "f64", ""}})));
        at = set_local(at, "t", "string", literal_text("t"));
        at = set_local(at, "arr", "array<i64>", make_array());
        if (!in_macro_) {
            at = set_global(at, "g", "i64", constant_int());
            at = set_global(at, "gt", "string", literal_text("g"));
            at = set_global(at, "ga", "array<i64>", make_array());
        }
        return at;
    }

    // Logs every variable, from `at` on.
    Out log_all(Out at) {
        for (const char* name : {"a", "b", "c"}) at = log(at, get_local(name, "i64"), "i64");
        at = log(at, get_local("x", "f64"), "f64");
        at = log(at, get_local("t", "string"), "string");
        at = log(at, length(get_local("arr", "array<i64>")), "i64");
        at = log(at, id(node("array/get", {{"Array", "array<i64>", ""}, {"Index", "i64", "0"}}, {{"Result", "i64", ""}}),
                        {get_local("arr", "array<i64>")}),
                 "i64");
        if (!in_macro_) {
            at = log(at, get_global("g", "i64"), "i64");
            at = log(at, get_global("gt", "string"), "string");
            at = log(at, length(get_global("ga", "array<i64>")), "i64");
        }
        return at;
    }

    Out int_expr(int depth) {
        const int pick = rng_.below(depth >= 3 ? 4 : 13);
        switch (pick) {
            case 0: return constant_int();
            case 1: return get_local(local_int(), "i64");
            case 2: return in_macro_ || indices_.empty() ? get_local("b", "i64") : get_global("g", "i64");
            case 3: return indices_.empty() ? constant_int() : indices_[static_cast<std::size_t>(rng_.below(static_cast<int>(indices_.size())))];
            case 4: return binary("math/integer/add", int_expr(depth + 1), int_expr(depth + 1), "i64", "i64");
            case 5: return binary("math/integer/sub", int_expr(depth + 1), int_expr(depth + 1), "i64", "i64");
            case 6: return binary("math/integer/mul", int_expr(depth + 1), int_expr(depth + 1), "i64", "i64");
            case 7: return binary("math/integer/div", int_expr(depth + 1), int_expr(depth + 1), "i64", "i64");
            case 8: return binary("math/integer/rem", int_expr(depth + 1), small_divisor(), "i64", "i64");
            case 9: return length(array_expr());
            case 10: return id(node("array/get", {{"Array", "array<i64>", ""}, {"Index", "i64", ""}}, {{"Result", "i64", ""}}),
                               {array_expr(), binary("math/integer/rem", int_expr(depth + 1), small_divisor(), "i64", "i64")});
            case 11: return id(node("convert/float/integer", {{"Value", "f64", ""}}, {{"Result", "i64", ""}}), {float_expr(depth + 1)});
            default: {
                // A fold of three.
                const std::string n = node("math/integer/add", {{"A", "i64", ""}, {"B", "i64", ""}, {"C", "i64", ""}},
                                           {{"Result", "i64", ""}});
                return id(n, {int_expr(depth + 1), int_expr(depth + 1), int_expr(depth + 1)});
            }
        }
    }

    Out float_expr(int depth) {
        switch (rng_.below(depth >= 3 ? 2 : 7)) {
            case 0: return get_local("x", "f64");
            case 1: return id(node("convert/integer/float", {{"Value", "i64", ""}}, {{"Result", "f64", ""}}), {int_expr(depth + 1)});
            case 2: return binary("math/float/add", float_expr(depth + 1), float_expr(depth + 1), "f64", "f64");
            case 3: return binary("math/float/mul", float_expr(depth + 1), float_expr(depth + 1), "f64", "f64");
            case 4: return binary("math/float/div", float_expr(depth + 1), float_expr(depth + 1), "f64", "f64");
            case 5: return id(node("math/float/sqrt", {{"A", "f64", ""}}, {{"Result", "f64", ""}}), {float_expr(depth + 1)});
            default: return id(node("math/float/sin", {{"A", "f64", ""}}, {{"Result", "f64", ""}}), {float_expr(depth + 1)});
        }
    }

    Out bool_expr(int depth) {
        static const char* const comparisons[] = {"compare/less", "compare/less_equal", "compare/equal",
                                                  "compare/greater", "compare/not_equal"};
        const char* c = comparisons[rng_.below(5)];
        if (rng_.chance(20)) return binary(c, float_expr(depth + 1), float_expr(depth + 1), "f64", "boolean");
        return binary(c, int_expr(depth + 1), int_expr(depth + 1), "i64", "boolean");
    }

    Out text_expr(int depth) {
        const std::string n = node("convert/to_string", {{"Value", "i64", ""}}, {{"Result", "string", ""}});
        return id(n, {int_expr(depth + 1)});
    }

private:
    Out statement(Out at, int depth) {
        const bool nest = depth < 3;
        const int pick = rng_.below(nest ? 14 : 7);
        switch (pick) {
            case 0: case 1: return set_local(at, local_int(), "i64", int_expr(1));
            case 2: return set_local(at, "x", "f64", float_expr(1));
            case 3: return in_macro_ ? log(at, int_expr(1), "i64") : set_global(at, "g", "i64", int_expr(1));
            case 4: return grow_text(at);
            case 5: return grow_array(at);
            case 6: return customs_.empty() ? log(at, text_expr(1), "string") : call_custom(at);
            case 7: return branch(at, depth);
            case 8: return for_loop(at, depth);
            case 9: return while_loop(at, depth);
            case 10: return for_each(at, depth);
            case 11: return catching(at, depth);
            case 12: return branch(at, depth);
            default: return for_loop(at, depth);
        }
    }

    // `t = t + to_string(e) + ","` (or the graph variable's), a concatenation of three.
    Out grow_text(Out at) {
        const bool global = !in_macro_ && rng_.chance(30);
        const std::string name = global ? "gt" : "t";
        const Out old = global ? get_global(name, "string") : get_local(name, "string");
        const std::string n = node("string/concat", {{"A", "string", ""}, {"B", "string", ""}, {"C", "string", "\",\""}},
                                   {{"Result", "string", ""}});
        const Out grown = id(n, {old, text_expr(1)});
        return global ? set_global(at, name, "string", grown) : set_local(at, name, "string", grown);
    }

    // `arr = add(arr, e)` or `arr = set(arr, e, i)` (the index may be out of bounds). An array
    // loop reads its array at every round: the array it goes through does not grow.
    Out grow_array(Out at) {
        bool global = !in_macro_ && rng_.chance(30);
        if (iterating(global ? "ga" : "arr")) global = !global;
        if (in_macro_ && global) global = false;
        const std::string name = global ? "ga" : "arr";
        if (iterating(name)) return log(at, length(get_local("arr", "array<i64>")), "i64");
        const Out old = global ? get_global(name, "array<i64>") : get_local(name, "array<i64>");
        Out changed;
        if (rng_.chance(70)) {
            const std::string n = node("array/add", {{"Array", "array<i64>", ""}, {"Element", "i64", ""}},
                                       {{"Result", "array<i64>", ""}, {"Index", "i64", ""}});
            changed = id(n, {old, int_expr(1)});
        } else {
            const std::string n = node("array/set", {{"Array", "array<i64>", ""}, {"Element", "i64", ""}, {"Index", "i64", ""}},
                                       {{"Result", "array<i64>", ""}});
            changed = id(n, {old, int_expr(1), binary("math/integer/rem", int_expr(2), small_divisor(), "i64", "i64")});
        }
        return global ? set_global(at, name, "array<i64>", changed) : set_local(at, name, "array<i64>", changed);
    }

    Out call_custom(Out at) {
        const std::string& type = customs_[static_cast<std::size_t>(rng_.below(static_cast<int>(customs_.size())))];
        const std::string n = node(type, {{"flow", "flow", ""}, {"p0", "i64", ""}, {"p1", "i64", ""}},
                                   {{"flow", "flow", ""}, {"r", "i64", ""}});
        feed(n, 1, int_expr(1));
        feed(n, 2, int_expr(1));
        flow(at, n);
        return set_local(Out{n, 0}, local_int(), "i64", Out{n, 1});
    }

    // if (c) { ... } else { ... }: the two chains go on at one node, or each ends and a
    // sequence goes on after them.
    Out branch(Out at, int depth) {
        const std::string n = node("flow/branch", {{"flow", "flow", ""}, {"Condition", "boolean", ""}},
                                   {{"True", "flow", ""}, {"False", "flow", ""}});
        feed(n, 1, bool_expr(1));
        if (rng_.chance(50)) {
            flow(at, n);
            const std::optional<Out> yes = statements(Out{n, 0}, 1 + rng_.below(2), depth + 1);
            const std::optional<Out> no = statements(Out{n, 1}, rng_.below(2), depth + 1);
            const Out join = log(yes.value_or(Out{n, 0}), get_local("a", "i64"), "i64");
            if (no) flow(*no, join.node);
            return join;
        }
        const std::string seq = sequence(at);
        flow(Out{seq, 0}, n);
        statements(Out{n, 0}, 1 + rng_.below(2), depth + 1);
        statements(Out{n, 1}, rng_.below(2), depth + 1);
        return Out{seq, 1};
    }

    Out for_loop(Out at, int depth) {
        const std::string n = node("flow/for_loop", {{"flow", "flow", ""}, {"First Index", "i64", ""}, {"Last Index", "i64", ""}},
                                   {{"Loop Body", "flow", ""}, {"Index", "i64", ""}, {"Completed", "flow", ""}});
        feed(n, 1, small_int());
        // The last index: a small number, the index of an enclosing loop (a triangle), or a
        // remainder of anything.
        if (!indices_.empty() && rng_.chance(30))
            feed(n, 2, indices_.back());
        else if (rng_.chance(30))
            feed(n, 2, binary("math/integer/rem", int_expr(2), small_divisor(), "i64", "i64"));
        else
            feed(n, 2, small_int());
        flow(at, n);
        indices_.push_back(Out{n, 1});
        statements(Out{n, 0}, 1 + rng_.below(3), depth + 1);
        return Out{n, 2};
    }

    Out while_loop(Out at, int depth) {
        const std::string counter = fmt::format("w{}", ids_);
        at = set_local(at, counter, "i64", constant("0"));
        const std::string n = node("flow/while_loop", {{"flow", "flow", ""}, {"Condition", "boolean", ""}},
                                   {{"Loop Body", "flow", ""}, {"Completed", "flow", ""}});
        feed(n, 1, binary("compare/less", get_local(counter, "i64"), small_int(), "i64", "boolean"));
        flow(at, n);
        const std::optional<Out> end = statements(Out{n, 0}, 1 + rng_.below(2), depth + 1);
        if (end) set_local(*end, counter, "i64", binary("math/integer/add", get_local(counter, "i64"), constant("1"), "i64", "i64"));
        return Out{n, 1};
    }

    Out for_each(Out at, int depth) {
        const std::string n = node("array/for_each", {{"flow", "flow", ""}, {"Array", "array<i64>", ""}, {"Break", "flow", ""}},
                                   {{"Element", "i64", ""}, {"Loop Body", "flow", ""}, {"Index", "i64", ""}, {"Completed", "flow", ""}});
        const bool global = !in_macro_ && rng_.chance(30);
        const std::string name = global ? "ga" : "arr";
        feed(n, 1, global ? get_global(name, "array<i64>") : get_local(name, "array<i64>"));
        flow(at, n);
        indices_.push_back(Out{n, 0});
        indices_.push_back(Out{n, 2});
        iterating_.push_back(name);
        statements(Out{n, 1}, 1 + rng_.below(2), depth + 1);
        iterating_.pop_back();
        return Out{n, 3};
    }
    [[nodiscard]] bool iterating(const std::string& name) const {
        return std::find(iterating_.begin(), iterating_.end(), name) != iterating_.end();
    }

    // try { ... }: a failure in it logs and goes on.
    Out catching(Out at, int depth) {
        const std::string seq = sequence(at);
        const std::string n = node("flow/try", {{"flow", "flow", ""}}, {{"flow", "flow", ""}, {"Success", "flow", ""}, {"Failure", "flow", ""}});
        flow(Out{seq, 0}, n);
        statements(Out{n, 0}, 1 + rng_.below(3), depth + 1);
        log(Out{n, 2}, literal_text("caught"), "string");
        return Out{seq, 1};
    }

    std::string sequence(Out at) {
        const std::string n = node("flow/sequence", {{"flow", "flow", ""}}, {{"Then 0", "flow", ""}, {"Then 1", "flow", ""}});
        flow(at, n);
        return n;
    }

    Out log(Out at, Out value, const std::string& type) {
        const std::string n = node("debug/log", {{"in", "flow", ""}, {"value", type, ""}}, {{"out", "flow", ""}});
        feed(n, 1, value);
        flow(at, n);
        return Out{n, 0};
    }

    Out set_local(Out at, const std::string& name, const std::string& type, Out value) {
        const std::string n = node("variable/set/local/2",
                                   {{"flow", "flow", ""}, {"Name", "var_name", Doc::quoted(name)}, {"Value", type, ""}},
                                   {{"flow", "flow", ""}});
        feed(n, 2, value);
        flow(at, n);
        return Out{n, 0};
    }
    Out set_global(Out at, const std::string& name, const std::string& type, Out value) {
        const std::string n = node("variable/set/2", {{"flow", "flow", ""}, {"Name", "var_name", Doc::quoted(name)}, {"Value", type, ""}},
                                   {{"flow", "flow", ""}});
        feed(n, 2, value);
        flow(at, n);
        return Out{n, 0};
    }
    Out get_local(const std::string& name, const std::string& type) {
        return Out{node("variable/get/local/2", {{"Name", "var_name", Doc::quoted(name)}}, {{"Value", type, ""}}), 0};
    }
    Out get_global(const std::string& name, const std::string& type) {
        return Out{node("variable/get/2", {{"Name", "var_name", Doc::quoted(name)}}, {{"Value", type, ""}}), 0};
    }

    Out binary(const char* type, Out a, Out b, const std::string& operands, const std::string& result) {
        return id(node(type, {{"A", operands, ""}, {"B", operands, ""}}, {{"Result", result, ""}}), {a, b});
    }
    Out length(Out array) {
        return id(node("array/length", {{"Array", "array<i64>", ""}}, {{"Result", "i64", ""}}), {array});
    }
    Out array_expr() {
        if (!in_macro_ && rng_.chance(30)) return get_global("ga", "array<i64>");
        return get_local("arr", "array<i64>");
    }
    Out make_array() {
        return id(node("array/make", {{"A", "i64", "1"}, {"B", "i64", "2"}}, {{"Result", "array<i64>", ""}}));
    }
    Out literal_text(const std::string& text) {
        return id(node("literal/string", {{"Value", "string", Doc::quoted(text)}}, {{"Result", "string", ""}}));
    }

    // Constants: small ones, and some that make products and sums overflow.
    Out constant_int() {
        static const char* const values[] = {"0", "1", "2", "3", "-1", "7", "-5", "100", "3037000500", "4611686018427387904",
                                             "9223372036854775807", "-9223372036854775808"};
        const int pick = rng_.chance(95) ? rng_.below(8) : 8 + rng_.below(4);
        if (rng_.chance(30)) return id(node("literal/integer", {{"Value", "i64", values[pick]}}, {{"Result", "i64", ""}}));
        return constant(values[pick]);
    }
    Out small_int() { return constant(std::to_string(rng_.below(5) - 1)); }
    // Now and then 0: a division by zero.
    Out small_divisor() { return constant(std::to_string(rng_.chance(10) ? 0 : 1 + rng_.below(3))); }
    // A constant operand: the value on the pin, through a node that passes its input on.
    Out constant(const std::string& value) {
        return id(node("math/integer/add", {{"A", "i64", value}, {"B", "i64", "0"}}, {{"Result", "i64", ""}}));
    }
    std::string local_int() {
        static const char* const names[] = {"a", "b", "c"};
        return names[rng_.below(3)];
    }

    std::string node(const std::string& type, const std::vector<Doc::Pin>& inputs, const std::vector<Doc::Pin>& outputs) {
        std::string n = fmt::format("{}n{}", prefix_, ids_++);
        d_.node(n, type, inputs, outputs);
        return n;
    }
    // Output 0 of `n`, its data inputs fed from `values` in order (after its flow input, if any).
    Out id(const std::string& n, const std::vector<Out>& values = {}) {
        for (std::size_t i = 0; i < values.size(); ++i) feed(n, static_cast<int>(i), values[i]);
        return Out{n, 0};
    }
    void feed(const std::string& n, int input, Out value) { d_.link(value.node, value.socket, n, input); }
    void flow(Out at, const std::string& n) { d_.link(at.node, at.socket, n, 0); }

    Random& rng_;
    Doc& d_;
    std::string prefix_;
    std::vector<std::string> customs_;
    bool in_macro_;
    int ids_ = 0;
    std::vector<Out> indices_;  // integer outputs of the loops made so far
    std::vector<std::string> iterating_;  // the arrays of the array loops around the statement
};

struct Program {
    std::vector<std::pair<std::string, std::string>> macros;  // name, document
    std::string main;
};

Program generate(std::uint64_t seed) {
    Random rng(seed);
    Program p;
    std::vector<std::string> customs;
    const int macros = rng.below(3);
    for (int m = 0; m < macros; ++m) {
        const std::string name = fmt::format("custom/gen_{}_{}", seed, m);
        Doc d;
        ProgramWriter w(rng, d, "m", {}, true);
        d.node("entry", "macro/entry", {}, {{"out", "flow", ""}, {"p0", "i64", ""}, {"p1", "i64", ""}});
        Out at = w.initialise(Out{"entry", 0});
        // acc = p0; a loop of p1 % 4 rounds of random statements; r = a.
        d.node("acc", "variable/set/local/2", {{"flow", "flow", ""}, {"Name", "var_name", "\"a\""}, {"Value", "i64", ""}},
               {{"flow", "flow", ""}});
        d.link(at.node, at.socket, "acc", 0).link("entry", 1, "acc", 2);
        d.node("rounds", "math/integer/rem", {{"A", "i64", ""}, {"B", "i64", "4"}}, {{"Result", "i64", ""}});
        d.link("entry", 2, "rounds", 0);
        d.node("loop", "flow/for_loop", {{"flow", "flow", ""}, {"First Index", "i64", "1"}, {"Last Index", "i64", ""}},
               {{"Loop Body", "flow", ""}, {"Index", "i64", ""}, {"Completed", "flow", ""}});
        d.link("acc", 0, "loop", 0).link("rounds", 0, "loop", 2);
        w.statements(Out{"loop", 0}, 1 + rng.below(3), 1);
        d.node("result", "variable/get/local/2", {{"Name", "var_name", "\"a\""}}, {{"Value", "i64", ""}});
        d.node("exit", "macro/exit", {{"in", "flow", ""}, {"r", "i64", ""}}, {});
        d.link("loop", 2, "exit", 0).link("result", 0, "exit", 1);
        p.macros.emplace_back(name, d.text(name));
        customs.push_back(name);
    }
    Doc d;
    ProgramWriter w(rng, d, "", customs, false);
    d.node("start", "event/on_start", {}, {{"out", "flow", ""}});
    Out at = w.initialise(Out{"start", 0});
    if (const std::optional<Out> end = w.statements(at, 2 + rng.below(5), 0)) w.log_all(*end);
    p.main = d.text();
    return p;
}

// Registers the program's custom nodes (their names are the program's own).
std::optional<std::string> register_macros(const Program& p, const exec_graph_runner::registry::RegistryHandle& registry) {
    for (const auto& [name, text] : p.macros) {
        auto document = exec_graph_toolbox::versions::upgrade_document_text(text);
        if (!document) return "macro " + name + ": " + document.error().report();
        if (auto r = exec_graph_runner::registry::register_macro_locked(registry, *document); !r)
            return "macro " + name + ": " + r.error().report();
    }
    return std::nullopt;
}

Built build_program(const Program& p, const exec_graph_runner::registry::RegistryHandle& registry) {
    Built b;
    b.resources = gr::GraphResources::make();
    auto doc = exec_graph_toolbox::versions::parse_graph_document<GraphV6>(p.main);
    if (!doc) {
        b.error = "the document does not load: " + doc.error().report();
        return b;
    }
    auto built = gr::load_and_build_graph(std::move(*doc), registry, b.resources, 0);
    if (!built) {
        b.error = built.error().report();
        return b;
    }
    b.graph = std::move(*built);
    return b;
}

std::uint64_t from_environment(const char* name, std::uint64_t otherwise) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : otherwise;
}

TEST(EngineGeneratedDifferential, GeneratedProgramsRunAlikeUnderEveryDriver) {
    const std::uint64_t first = from_environment("VANTOREL_ENGINE_SEED", 74);
    const std::uint64_t programs = from_environment("VANTOREL_ENGINE_PROGRAMS", 200);
    const auto registry = nodes::new_agent_registry();
    std::uint64_t ran = 0, failed_runs = 0, compiled = 0, steps = 0;
    for (std::uint64_t seed = first; seed < first + programs; ++seed) {
        const Program p = generate(seed);
        const std::optional<std::string> refused = register_macros(p, registry);
        ASSERT_FALSE(refused) << "seed " << seed << ": " << *refused;
        // One build, run four times from fresh states and emptied resources.
        const Built built = build_program(p, registry);
        ASSERT_TRUE(built.graph.has_value()) << "seed " << seed << ": " << built.error << "\n" << p.main;
        compiled += built.graph->program && !built.graph->program->blocks.empty() ? 1 : 0;
        const RunRecord reference = run_event(built, Driver::Stepwise);
        reset_resources(built);
        const RunRecord fused = run_event(built, Driver::Fused);
        reset_resources(built);
        const RunRecord sliced = run_event(built, Driver::Fused, 1 + seed % 7);
        reset_resources(built);
        const RunRecord uncounted = run_event(built, Driver::Fused, 1 + seed % 5, false);
        reset_resources(built);
        // Slices long enough for whole loop iterations to run between the limits.
        const RunRecord uncounted_long = run_event(built, Driver::Fused, 20 + seed % 97, false);
        RunRecord reference_uncounted = reference;
        reference_uncounted.activations.clear();
        const bool same = fused == reference && sliced == reference && uncounted == reference_uncounted &&
                          uncounted_long == reference_uncounted;
        EXPECT_TRUE(same) << "seed " << seed << "\nreference:\n" << show(reference) << "fused:\n" << show(fused)
                          << "sliced:\n" << show(sliced) << "uncounted:\n" << show(uncounted)
                          << "uncounted in long slices:\n" << show(uncounted_long) << "program:\n" << p.main
                          << "\n"
                          << fmt::format("{}", fmt::join(p.macros, "\n"));
        if (!same) break;
        ++ran;
        failed_runs += reference.result.starts_with("1 ") ? 1 : 0;
        steps += reference.steps;
    }
    std::printf("%llu programs from seed %llu: %llu failed, %llu steps in all\n", static_cast<unsigned long long>(ran),
                static_cast<unsigned long long>(first), static_cast<unsigned long long>(failed_runs),
                static_cast<unsigned long long>(steps));
    EXPECT_EQ(ran, programs);
    // The generator reaches both ends: programs that fail, and programs that run to the end.
    EXPECT_GT(failed_runs, 0u);
    EXPECT_LT(failed_runs, ran);
    EXPECT_EQ(compiled, ran);
}

}  // namespace
}  // namespace exec_graph_connector::testing
