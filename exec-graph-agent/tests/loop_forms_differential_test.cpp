// The loop shapes of bench/loops in every form a person draws them (constants on the pins,
// literal nodes, local variables set before the loop, the version-1 variable nodes, graph
// variables, a custom node, a function graph called with its operands), and loops whose operands cannot be read
// like constants (a bound the loop changes, operands of another type, an overflow at the top
// of the integers, a parameter that is unset), run under the fused driver and the stepwise
// reference: the result or error, the steps count, the debug log, the value table, the node
// memory, the global variables and the activation counts must be the same. Every form of a
// shape must also give the constant form's result.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "exec-graph-agent/project/project.hpp"
#include "exec-graph-agent/tests/engine_runs.hpp"
#include "exec-graph-runner/graph/program.hpp"
#include "exec-graph-runner/registry/macros.hpp"
#include "support/tests/scratch_directory.hpp"

namespace exec_graph_connector::testing {
namespace {

const char* const shapes[] = {"for_count", "while_count", "nested",    "float_sum",
                              "branch",    "string_build", "array_sum", "benchmark_loop"};
const char* const event_forms[] = {"", "-literal", "-local", "-v1"};
// Counts around the edges of the loops (none, one, an inner loop's length) and past them.
const std::int64_t counts[] = {0, 1, 2, 99, 100, 101, 257};

TEST(LoopFormsDifferential, EveryFormOfEveryShapeRunsAlikeAndGivesTheConstantFormsResult) {
    int compared = 0;
    for (const char* shape : shapes) {
        for (const std::int64_t n : counts) {
            SCOPED_TRACE(fmt::format("{} n {}", shape, n));
            const std::string base = loops_dir() + "/" + shape;
            std::string expected;
            for (const char* form : event_forms) {
                SCOPED_TRACE(form);
                const std::string text = with_count(read_text(base + form + ".json"), n);
                ASSERT_FALSE(text.empty()) << "no " << base << form << ".json";
                const RunRecord reference = run_event(text, Driver::Stepwise);
                const RunRecord fused = run_event(text, Driver::Fused);
                EXPECT_EQ(fused, reference) << "fused:\n" << show(fused) << "reference:\n" << show(reference);
                if (expected.empty()) expected = result_text(reference);
                EXPECT_EQ(result_text(reference), expected);
                EXPECT_TRUE(reference.result.starts_with("0 ")) << "not a value logged: " << reference.result;
                ++compared;
            }
            // The function form, called with its operands.
            const std::string fn = with_count(read_text(base + "-function.json"), n);
            const std::vector<core::Value> arguments =
                read_arguments(with_count(read_text(base + "-function.args"), n));
            const RunRecord reference = run_call(fn, arguments, Driver::Stepwise);
            const RunRecord fused = run_call(fn, arguments, Driver::Fused);
            EXPECT_EQ(fused, reference) << "fused:\n" << show(fused) << "reference:\n" << show(reference);
            EXPECT_EQ(result_text(reference), expected) << reference.result;
            ++compared;
        }
    }
    EXPECT_EQ(compared, 8 * 7 * 5);
}

// An on-start program built with `registry` (which holds the custom nodes it calls), run.
template <class Registry>
RunRecord run_built(const std::string& text, const Registry& registry, Driver driver) {
    auto doc = exec_graph_toolbox::versions::parse_graph_document<GraphV6>(text);
    if (!doc.has_value()) {
        ADD_FAILURE() << "the document does not parse";
        return {};
    }
    Built b;
    b.resources = gr::GraphResources::make();
    auto built = gr::load_and_build_graph(std::move(*doc), registry, b.resources, 0);
    if (!built.has_value()) {
        ADD_FAILURE() << built.error().report();
        return {};
    }
    b.graph = std::move(*built);
    return run_event(b, driver);
}

// The loops that no other shape matches (their constant form only), at counts around their
// edges: custom_call's custom node is registered from its own document first.
TEST(LoopFormsDifferential, LoopsNoOtherShapeMatchesRunAlike) {
    const char* const others[] = {"branch_local", "triangle", "custom_call", "concat_build", "float_trig", "array_build"};
    auto registry = nodes::new_agent_registry();
    auto body = exec_graph_toolbox::versions::upgrade_document_text(read_text(loops_dir() + "/custom_call-body.json"));
    ASSERT_TRUE(body.has_value()) << body.error().report();
    ASSERT_TRUE(exec_graph_runner::registry::register_macro_locked(registry, *body).has_value());
    for (const char* shape : others) {
        for (const std::int64_t n : {0, 1, 2, 9, 100}) {
            SCOPED_TRACE(fmt::format("{} n {}", shape, n));
            const std::string text = with_count(read_text(loops_dir() + "/" + shape + ".json"), n);
            ASSERT_FALSE(text.empty());
            std::vector<RunRecord> runs;
            for (const Driver driver : {Driver::Stepwise, Driver::Fused}) runs.push_back(run_built(text, registry, driver));
            EXPECT_EQ(runs[1], runs[0]) << "fused:\n" << show(runs[1]) << "reference:\n" << show(runs[0]);
            EXPECT_TRUE(runs[0].result.starts_with("0 ")) << runs[0].result;
        }
    }
}

// The global form of every shape that has one (its local variables and constant arrays held
// in graph variables): alike under both drivers, and the constant form's result.
TEST(LoopFormsDifferential, GlobalFormsRunAlikeAndGiveTheConstantFormsResult) {
    auto registry = nodes::new_agent_registry();
    auto body = exec_graph_toolbox::versions::upgrade_document_text(read_text(loops_dir() + "/custom_call-body.json"));
    ASSERT_TRUE(body.has_value()) << body.error().report();
    ASSERT_TRUE(exec_graph_runner::registry::register_macro_locked(registry, *body).has_value());
    auto run = [&](const std::string& text, Driver driver) { return run_built(text, registry, driver); };
    int compared = 0;
    for (const char* shape : {"string_build", "array_sum", "branch_local", "triangle", "custom_call", "concat_build",
                              "float_trig", "array_build"}) {
        for (const std::int64_t n : {0, 1, 2, 99, 100, 101}) {
            SCOPED_TRACE(fmt::format("{} n {}", shape, n));
            const std::string base = loops_dir() + "/" + shape;
            const std::string text = with_count(read_text(base + "-global.json"), n);
            ASSERT_FALSE(text.empty()) << "no " << base << "-global.json";
            const RunRecord reference = run(text, Driver::Stepwise);
            const RunRecord fused = run(text, Driver::Fused);
            EXPECT_EQ(fused, reference) << "fused:\n" << show(fused) << "reference:\n" << show(reference);
            EXPECT_EQ(result_text(reference), result_text(run(with_count(read_text(base + ".json"), n), Driver::Stepwise)));
            EXPECT_TRUE(reference.result.starts_with("0 ")) << reference.result;
            ++compared;
        }
    }
    EXPECT_EQ(compared, 8 * 6);
}

// The project form: an on-start program calling the function form as a custom node, the
// operands on the custom node's pins (the macro's expansion feeds them in).
TEST(LoopFormsDifferential, ShapesCalledAsCustomNodesRunAlike) {
    const support::testing::ScratchDirectory scratch("loop-forms");
    const std::string dir = scratch.path().string();
    for (const char* shape : shapes) {
        SCOPED_TRACE(shape);
        const std::int64_t n = 101;
        for (const std::string& name : {std::string(shape) + "-project", std::string(shape) + "-project-body"})
            std::ofstream(dir + "/" + name + ".json") << with_count(read_text(loops_dir() + "/" + name + ".json"), n);
        const RunRecord constant = run_event(with_count(read_text(loops_dir() + "/" + shape + ".json"), n), Driver::Stepwise);
        auto project = project::load_local_project(dir + "/" + shape + "-project.json");
        ASSERT_TRUE(project.has_value()) << project.error().message();
        std::vector<RunRecord> runs;
        for (const Driver driver : {Driver::Stepwise, Driver::Fused}) {
            auto registry = nodes::new_agent_registry();
            auto loaded = project::load_project(*project, registry, project::active_graph_name(*project));
            ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
            Built b;
            b.resources = gr::GraphResources::make();
            auto built = gr::load_and_build_graph(*loaded->main, registry, b.resources, 0);
            ASSERT_TRUE(built.has_value()) << built.error().report();
            b.graph = std::move(*built);
            runs.push_back(run_event(b, driver));
        }
        EXPECT_EQ(runs[1], runs[0]) << "fused:\n" << show(runs[1]) << "reference:\n" << show(runs[0]);
        EXPECT_EQ(result_text(runs[0]), result_text(constant));
    }
}

// `i < n` while the loop counts `i` up and `n` down: the bound is a local variable the loop
// writes, read again at every test.
std::string bound_changed_in_the_loop() {
    Doc d;
    d.node("start", "event/on_start", {}, {{"out", "flow", ""}})
        .set_local("init_n", "n", "i64", "10")
        .set_local("init_i", "i", "i64", "0")
        .node("loop", "flow/while_loop", {{"flow", "flow", ""}, {"Condition", "boolean", ""}},
              {{"Loop Body", "flow", ""}, {"Completed", "flow", ""}})
        .get_local("i", "i", "i64")
        .get_local("n", "n", "i64")
        .binary("test", "compare/less", "i64", "boolean")
        .get_local("i2", "i", "i64")
        .literal("one", "i64", "1")
        .binary("next_i", "math/integer/add", "i64", "i64")
        .set_local("set_i", "i", "i64")
        .get_local("n2", "n", "i64")
        .binary("next_n", "math/integer/sub", "i64", "i64", "1")
        .set_local("set_n", "n", "i64")
        .get_local("result", "i", "i64")
        .link("start", 0, "init_n", 0)
        .link("init_n", 0, "init_i", 0)
        .link("init_i", 0, "loop", 0)
        .link("i", 0, "test", 0)
        .link("n", 0, "test", 1)
        .link("test", 0, "loop", 1)
        .link("loop", 0, "set_i", 0)
        .link("i2", 0, "next_i", 0)
        .link("one", 0, "next_i", 1)
        .link("next_i", 0, "set_i", 2)
        .link("set_i", 0, "set_n", 0)
        .link("n2", 0, "next_n", 0)
        .link("next_n", 0, "set_n", 2)
        .log_and_halt("loop", 1, "result", "i64");
    return d.text();
}

// The flow from `from` into the node "loop", through a node "init" that sets the graph variable
// `name` to `initial` (a JSON text of type `initial_type`) first; straight in, leaving the
// variable unset, when `initial` is empty.
void enter_loop(Doc& d, const std::string& from, const std::string& name, const std::string& initial,
                const std::string& initial_type) {
    if (initial.empty()) {
        d.link(from, 0, "loop", 0);
        return;
    }
    d.node("init", "variable/set/2",
           {{"flow", "flow", ""}, {"Name", "var_name", "\"" + name + "\""}, {"Value", initial_type, initial}},
           {{"flow", "flow", ""}})
        .link(from, 0, "init", 0)
        .link("init", 0, "loop", 0);
}

// A for loop from `first` to `last` (JSON texts, or the outputs of literal nodes when
// `literals`) summing its index into a graph variable, whose last index is a local variable
// the body lowers by `lower` each time when `lower` is not empty. The variable is set to
// `initial` (a JSON text of type `initial_type`) before the loop; it is left unset when
// `initial` is empty.
std::string summing_for_loop(const std::string& first, const std::string& last, bool literals,
                             const std::string& lower = "", const std::string& initial = "0",
                             const std::string& initial_type = "i64") {
    Doc d;
    d.node("start", "event/on_start", {}, {{"out", "flow", ""}})
        .set_local("init_last", "last", "i64", last)
        .node("loop", "flow/for_loop",
              {{"flow", "flow", ""}, {"First Index", "i64", literals ? "" : first}, {"Last Index", "i64", ""}},
              {{"Loop Body", "flow", ""}, {"Index", "i64", ""}, {"Completed", "flow", ""}})
        .node("get", "variable/get/2", {{"Name", "var_name", "\"total\""}}, {{"Value", "i64", ""}})
        .binary("sum", "math/integer/add", "i64", "i64")
        .node("set", "variable/set/2", {{"flow", "flow", ""}, {"Name", "var_name", "\"total\""}, {"Value", "i64", ""}},
              {{"flow", "flow", ""}})
        .node("result", "variable/get/2", {{"Name", "var_name", "\"total\""}}, {{"Value", "i64", ""}})
        .link("start", 0, "init_last", 0)
        .link("loop", 0, "set", 0)
        .link("get", 0, "sum", 0)
        .link("loop", 1, "sum", 1)
        .link("sum", 0, "set", 2)
        .log_and_halt("loop", 2, "result", "i64");
    enter_loop(d, "init_last", "total", initial, initial_type);
    if (literals) {
        d.literal("first", "i64", first).literal("last", "i64", last).link("first", 0, "loop", 1).link("last", 0, "loop", 2);
    } else {
        d.get_local("last", "last", "i64").link("last", 0, "loop", 2);
    }
    if (!lower.empty()) {
        d.get_local("last2", "last", "i64")
            .binary("lowered", "math/integer/sub", "i64", "i64", lower)
            .set_local("set_last", "last", "i64")
            .link("set", 0, "set_last", 0)
            .link("last2", 0, "lowered", 0)
            .link("lowered", 0, "set_last", 2);
    }
    return d.text();
}

// A for loop from 1 to `top / d`, where the body counts the local variable `d` down from
// `d`: the last index is computed anew at each test, until the division fails on a zero.
std::string divided_bound_loop(const std::string& top, const std::string& d) {
    Doc d_;
    d_.node("start", "event/on_start", {}, {{"out", "flow", ""}})
        .set_local("init", "d", "i64", d)
        .node("loop", "flow/for_loop", {{"flow", "flow", ""}, {"First Index", "i64", "1"}, {"Last Index", "i64", ""}},
              {{"Loop Body", "flow", ""}, {"Index", "i64", ""}, {"Completed", "flow", ""}})
        .node("bound", "math/integer/div", {{"A", "i64", top}, {"B", "i64", ""}}, {{"Result", "i64", ""}})
        .get_local("d", "d", "i64")
        .get_local("d2", "d", "i64")
        .binary("lower", "math/integer/sub", "i64", "i64", "1")
        .set_local("set", "d", "i64")
        .get_local("result", "d", "i64")
        .link("start", 0, "init", 0)
        .link("init", 0, "loop", 0)
        .link("d", 0, "bound", 1)
        .link("bound", 0, "loop", 2)
        .link("loop", 0, "set", 0)
        .link("d2", 0, "lower", 0)
        .link("lower", 0, "set", 2)
        .log_and_halt("loop", 2, "result", "i64");
    return d_.text();
}

// A for loop from `first` to `last` whose body only stores a literal in a local variable, or
// stores it and then logs the index (a node that runs its executor with the loop's re-entry on
// the stack).
std::string constant_store_loop(const std::string& first, const std::string& last, bool log_each) {
    Doc d;
    d.node("start", "event/on_start", {}, {{"out", "flow", ""}})
        .set_local("init", "c", "i64", "3")
        .node("loop", "flow/for_loop",
              {{"flow", "flow", ""}, {"First Index", "i64", first}, {"Last Index", "i64", last}},
              {{"Loop Body", "flow", ""}, {"Index", "i64", ""}, {"Completed", "flow", ""}})
        .literal("eight", "i64", "8")
        .set_local("set", "c", "i64")
        .get_local("result", "c", "i64")
        .link("start", 0, "init", 0)
        .link("init", 0, "loop", 0)
        .link("loop", 0, "set", 0)
        .link("eight", 0, "set", 2)
        .log_and_halt("loop", 2, "result", "i64");
    if (log_each) {
        d.node("each", "debug/log", {{"in", "flow", ""}, {"value", "i64", ""}}, {{"out", "flow", ""}})
            .link("set", 0, "each", 0)
            .link("loop", 1, "each", 1);
    }
    return d.text();
}

// A for loop from 1 to `last` whose body is a branch inside a sequence, as a person draws what
// goes on after an if: the sequence's first output sets the local `c` to 8 where the index is
// even and adds the index to it where not; its second adds `c` to `total`. Where `nested`, the
// even way is itself such a sequence, whose second output then sets `d` to 5 and adds `d` to
// `total`.
std::string sequence_branch_loop(const std::string& last, bool nested) {
    Doc d;
    d.node("start", "event/on_start", {}, {{"out", "flow", ""}})
        .set_local("init_c", "c", "i64", "3")
        .set_local("init_d", "d", "i64", "0")
        .set_local("init_total", "total", "i64", "0")
        .node("loop", "flow/for_loop",
              {{"flow", "flow", ""}, {"First Index", "i64", "1"}, {"Last Index", "i64", last}},
              {{"Loop Body", "flow", ""}, {"Index", "i64", ""}, {"Completed", "flow", ""}})
        .node("seq", "flow/sequence", {{"flow", "flow", ""}}, {{"Then 0", "flow", ""}, {"Then 1", "flow", ""}})
        .binary("half", "math/integer/rem", "i64", "i64", "2")
        .binary("even", "compare/equal", "i64", "boolean", "0")
        .node("branch", "flow/branch", {{"flow", "flow", ""}, {"Condition", "boolean", ""}},
              {{"True", "flow", ""}, {"False", "flow", ""}})
        .set_local("set_eight", "c", "i64", "8")
        .get_local("c", "c", "i64")
        .binary("grown", "math/integer/add", "i64", "i64")
        .set_local("set_grown", "c", "i64")
        .get_local("total", "total", "i64")
        .get_local("c2", "c", "i64")
        .binary("sum", "math/integer/add", "i64", "i64")
        .set_local("set_total", "total", "i64")
        .get_local("result", "total", "i64")
        .link("start", 0, "init_c", 0)
        .link("init_c", 0, "init_d", 0)
        .link("init_d", 0, "init_total", 0)
        .link("init_total", 0, "loop", 0)
        .link("loop", 0, "seq", 0)
        .link("seq", 0, "branch", 0)
        .link("loop", 1, "half", 0)
        .link("half", 0, "even", 0)
        .link("even", 0, "branch", 1)
        .link("branch", 1, "set_grown", 0)
        .link("c", 0, "grown", 0)
        .link("loop", 1, "grown", 1)
        .link("grown", 0, "set_grown", 2)
        .link("seq", 1, "set_total", 0)
        .link("total", 0, "sum", 0)
        .link("c2", 0, "sum", 1)
        .link("sum", 0, "set_total", 2)
        .log_and_halt("loop", 2, "result", "i64");
    if (!nested) {
        d.link("branch", 0, "set_eight", 0);
        return d.text();
    }
    d.node("inner", "flow/sequence", {{"flow", "flow", ""}}, {{"Then 0", "flow", ""}, {"Then 1", "flow", ""}})
        .set_local("set_five", "d", "i64", "5")
        .get_local("total2", "total", "i64")
        .get_local("d2", "d", "i64")
        .binary("more", "math/integer/add", "i64", "i64")
        .set_local("set_more", "total", "i64")
        .link("branch", 0, "inner", 0)
        .link("inner", 0, "set_eight", 0)
        .link("inner", 1, "set_five", 0)
        .link("set_five", 0, "set_more", 0)
        .link("total2", 0, "more", 0)
        .link("d2", 0, "more", 1)
        .link("more", 0, "set_more", 2);
    return d.text();
}

// Nested for loops: the outer one from 1 to `outer` sets the local `m` to its index, the inner
// one runs from 1 to `m % 4 + 1` adding its index to `total`; where `bumped`, the inner body
// also adds 1 to `m`, so that the inner last index grows while the inner loop runs.
std::string bound_from_local_loop(const std::string& outer, bool bumped) {
    Doc d;
    d.node("start", "event/on_start", {}, {{"out", "flow", ""}})
        .set_local("init_m", "m", "i64", "0")
        .set_local("init_total", "total", "i64", "0")
        .node("outer", "flow/for_loop",
              {{"flow", "flow", ""}, {"First Index", "i64", "1"}, {"Last Index", "i64", outer}},
              {{"Loop Body", "flow", ""}, {"Index", "i64", ""}, {"Completed", "flow", ""}})
        .set_local("set_m", "m", "i64")
        .node("inner", "flow/for_loop", {{"flow", "flow", ""}, {"First Index", "i64", "1"}, {"Last Index", "i64", ""}},
              {{"Loop Body", "flow", ""}, {"Index", "i64", ""}, {"Completed", "flow", ""}})
        .get_local("m", "m", "i64")
        .binary("rem", "math/integer/rem", "i64", "i64", "4")
        .binary("bound", "math/integer/add", "i64", "i64", "1")
        .get_local("total", "total", "i64")
        .binary("sum", "math/integer/add", "i64", "i64")
        .set_local("set_total", "total", "i64")
        .get_local("result", "total", "i64")
        .link("start", 0, "init_m", 0)
        .link("init_m", 0, "init_total", 0)
        .link("init_total", 0, "outer", 0)
        .link("outer", 0, "set_m", 0)
        .link("outer", 1, "set_m", 2)
        .link("set_m", 0, "inner", 0)
        .link("m", 0, "rem", 0)
        .link("rem", 0, "bound", 0)
        .link("bound", 0, "inner", 2)
        .link("inner", 0, "set_total", 0)
        .link("total", 0, "sum", 0)
        .link("inner", 1, "sum", 1)
        .link("sum", 0, "set_total", 2)
        .log_and_halt("outer", 2, "result", "i64");
    if (bumped) {
        d.get_local("m2", "m", "i64")
            .binary("bump", "math/integer/add", "i64", "i64", "1")
            .set_local("set_bump", "m", "i64")
            .link("set_total", 0, "set_bump", 0)
            .link("m2", 0, "bump", 0)
            .link("bump", 0, "set_bump", 2);
    }
    return d.text();
}

// The round of `loop` goes on to `set`; where `alias`, it first sets the graph variable `copy` to the
// graph variable `var`'s value (of `type`), so that `var`'s value has another holder when `set` runs.
void round_through_copy(Doc& d, bool alias, const std::string& var, const std::string& type) {
    if (!alias) {
        d.link("loop", 0, "set", 0);
        return;
    }
    d.node("copy_of", "variable/get/2", {{"Name", "var_name", "\"" + var + "\""}}, {{"Value", type, ""}})
        .node("copy", "variable/set/2", {{"flow", "flow", ""}, {"Name", "var_name", "\"copy\""}, {"Value", type, ""}},
              {{"flow", "flow", ""}})
        .link("loop", 0, "copy", 0)
        .link("copy_of", 0, "copy", 2)
        .link("copy", 0, "set", 0);
}

// A for loop from 1 to `last` growing the text in the graph variable `s` by "ab" at each step
// (the text grown in place, its value lent by the variable), then logging the text's length.
// The variable is set to `initial` (a JSON text of type `initial_type`) before the loop; it is
// left unset when `initial` is empty. Where `index_text`, the piece is the index's text instead
// (a value function's call between the load and the growth); where `alias`, every round first
// sets the graph variable `copy` to the text, so that the growth cannot change it in place.
std::string growing_text_loop(const std::string& last, const std::string& initial,
                              const std::string& initial_type = "string", bool index_text = false, bool alias = false) {
    Doc d;
    d.node("start", "event/on_start", {}, {{"out", "flow", ""}})
        .node("loop", "flow/for_loop",
              {{"flow", "flow", ""}, {"First Index", "i64", "1"}, {"Last Index", "i64", last}},
              {{"Loop Body", "flow", ""}, {"Index", "i64", ""}, {"Completed", "flow", ""}})
        .node("get", "variable/get/2", {{"Name", "var_name", "\"s\""}}, {{"Value", "string", ""}})
        .node("grow", "string/concat", {{"A", "string", ""}, {"B", "string", index_text ? "" : "\"ab\""}},
              {{"Result", "string", ""}})
        .node("set", "variable/set/2", {{"flow", "flow", ""}, {"Name", "var_name", "\"s\""}, {"Value", "string", ""}},
              {{"flow", "flow", ""}})
        .node("result", "variable/get/2", {{"Name", "var_name", "\"s\""}}, {{"Value", "string", ""}})
        .node("length", "string/byte_length", {{"String", "string", ""}}, {{"Length", "i64", ""}})
        .link("get", 0, "grow", 0)
        .link("grow", 0, "set", 2)
        .link("result", 0, "length", 0)
        .log_and_halt("loop", 2, "length", "i64");
    if (index_text)
        d.node("text", "convert/to_string", {{"Value", "i64", ""}}, {{"Result", "string", ""}})
            .link("loop", 1, "text", 0)
            .link("text", 0, "grow", 1);
    round_through_copy(d, alias, "s", "string");
    enter_loop(d, "start", "s", initial, initial_type);
    return d.text();
}

// `x = x + step` while `x < bound`, over floats fed by literal nodes (no integer comparison).
std::string float_while_loop(const std::string& bound, const std::string& step) {
    Doc d;
    d.node("start", "event/on_start", {}, {{"out", "flow", ""}})
        .set_local("init", "x", "f64", "0.0")
        .node("loop", "flow/while_loop", {{"flow", "flow", ""}, {"Condition", "boolean", ""}},
              {{"Loop Body", "flow", ""}, {"Completed", "flow", ""}})
        .get_local("x", "x", "f64")
        .literal("bound", "f64", bound)
        .binary("test", "compare/less", "f64", "boolean")
        .get_local("x2", "x", "f64")
        .literal("step", "f64", step)
        .binary("next", "math/float/add", "f64", "f64")
        .set_local("set", "x", "f64")
        .get_local("result", "x", "f64")
        .link("start", 0, "init", 0)
        .link("init", 0, "loop", 0)
        .link("x", 0, "test", 0)
        .link("bound", 0, "test", 1)
        .link("test", 0, "loop", 1)
        .link("loop", 0, "set", 0)
        .link("x2", 0, "next", 0)
        .link("step", 0, "next", 1)
        .link("next", 0, "set", 2)
        .log_and_halt("loop", 1, "result", "f64");
    return d.text();
}

// `i < a + b` (two literal nodes), counting `i` up by one.
std::string bound_of_two_literals(const std::string& a, const std::string& b) {
    Doc d;
    d.node("start", "event/on_start", {}, {{"out", "flow", ""}})
        .set_local("init", "i", "i64", "0")
        .node("loop", "flow/while_loop", {{"flow", "flow", ""}, {"Condition", "boolean", ""}},
              {{"Loop Body", "flow", ""}, {"Completed", "flow", ""}})
        .get_local("i", "i", "i64")
        .literal("a", "i64", a)
        .literal("b", "i64", b)
        .binary("bound", "math/integer/add", "i64", "i64")
        .binary("test", "compare/less", "i64", "boolean")
        .get_local("i2", "i", "i64")
        .binary("next", "math/integer/add", "i64", "i64", "1")
        .set_local("set", "i", "i64")
        .get_local("result", "i", "i64")
        .link("start", 0, "init", 0)
        .link("init", 0, "loop", 0)
        .link("a", 0, "bound", 0)
        .link("b", 0, "bound", 1)
        .link("i", 0, "test", 0)
        .link("bound", 0, "test", 1)
        .link("test", 0, "loop", 1)
        .link("loop", 0, "set", 0)
        .link("i2", 0, "next", 0)
        .link("next", 0, "set", 2)
        .log_and_halt("loop", 1, "result", "i64");
    return d.text();
}

constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();

// What the build computes once: the outputs of literal nodes and of value functions of
// constants (not those whose call fails), and the parameters the compiled code reads
// (checked once when it is entered, not by each block).
TEST(LoopFormsDifferential, TheBuildFoldsValueFunctionsOfConstants) {
    struct Case {
        const char* name;
        std::string document;
        std::size_t folded;
        std::size_t entry_slots;
    };
    const std::vector<Case> cases = {
        {"the constant form", with_count(read_text(loops_dir() + "/for_count.json"), 5), 0, 0},
        {"three literal nodes", with_count(read_text(loops_dir() + "/for_count-literal.json"), 5), 3, 0},
        {"seven literals and their division", with_count(read_text(loops_dir() + "/nested-literal.json"), 5), 8, 0},
        {"an add of two literals", bound_of_two_literals("40", "2"), 3, 0},
        {"an add of two literals that overflows", bound_of_two_literals(std::to_string(top), "1"), 2, 0},
        {"a literal beside local variables", bound_changed_in_the_loop(), 1, 0},
        {"parameters", with_count(read_text(loops_dir() + "/for_count-function.json"), 5), 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Built b = build_text(c.document);
        ASSERT_TRUE(b.graph.has_value()) << b.error;
        EXPECT_EQ(b.graph->program->folded.size(), c.folded);
        EXPECT_EQ(b.graph->program->entry_checks.size(), c.entry_slots);
    }
}

// `total += i` for i from 1 to `last - 1`, `last` the function's parameter: the bound is a
// value function of a parameter, computed once per call.
std::string sum_below_parameter() {
    Doc d;
    d.node("start", "function/entry", {}, {{"out", "flow", ""}, {"last", "i64", ""}})
        .set_local("init", "total", "i64", "0")
        .binary("bound", "math/integer/sub", "i64", "i64", "1")
        .node("loop", "flow/for_loop", {{"flow", "flow", ""}, {"First Index", "i64", "1"}, {"Last Index", "i64", ""}},
              {{"Loop Body", "flow", ""}, {"Index", "i64", ""}, {"Completed", "flow", ""}})
        .get_local("get", "total", "i64")
        .binary("sum", "math/integer/add", "i64", "i64")
        .set_local("set", "total", "i64")
        .get_local("result", "total", "i64")
        .node("return", "function/return", {{"in", "flow", ""}, {"result", "i64", ""}}, {})
        .link("start", 0, "init", 0)
        .link("init", 0, "loop", 0)
        .link("start", 1, "bound", 0)
        .link("bound", 0, "loop", 2)
        .link("loop", 0, "set", 0)
        .link("get", 0, "sum", 0)
        .link("loop", 1, "sum", 1)
        .link("sum", 0, "set", 2)
        .link("loop", 2, "return", 0)
        .link("result", 0, "return", 1);
    return d.text();
}

// Calls on one state, one after the other, with each argument: what each returned, and the
// record of the state after the last.
RunRecord run_calls(const std::string& text, const std::vector<core::Value>& arguments, Driver driver) {
    RunRecord r;
    const Built b = build_text(text);
    if (!b.graph) {
        r.result = b.error;
        return r;
    }
    const gr::Graph& g = *b.graph;
    EXPECT_EQ(g.program->invariants.size(), 1u);
    gr::GraphState s = gr::GraphState::for_graph(g);
    for (const core::Value& a : arguments) {
        auto out = gr::Runner::call(g, s, *g.meta->nodes.node_key_by_name("start"), {a}, driver);
        r.result += out ? (out->empty() ? std::string("nothing") : text_of(out->front())) : out.error().report();
        r.result += "; ";
    }
    record(g, s, r);
    return r;
}

// The value function of a parameter is computed again for each call; one that fails (at
// the bottom of the integers) leaves the call to the stepper's order, and the next call runs
// fast again.
TEST(LoopFormsDifferential, ValuesComputedFromParametersRunAlike) {
    constexpr std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
    const std::string text = sum_below_parameter();
    struct Case {
        const char* name;
        std::vector<core::Value> arguments;
        std::string results;
    };
    auto i = [](std::int64_t v) { return core::Value::make(v); };
    const std::vector<Case> cases = {
        {"one call", {i(5)}, "10; "},
        {"calls with other bounds", {i(5), i(9), i(1), i(2)}, "10; 36; 0; 1; "},
        {"a bound that overflows, between two that do not", {i(4), i(bottom), i(4)},
         "6; Error: function did not return, make sure flow ends at a return node\n; 6; "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunRecord reference = run_calls(text, c.arguments, Driver::Stepwise);
        const RunRecord fused = run_calls(text, c.arguments, Driver::Fused);
        EXPECT_EQ(fused, reference) << "fused:\n" << show(fused) << "reference:\n" << show(reference);
        EXPECT_EQ(reference.result, c.results);
    }
}

// A document run by both drivers, and what the reference's last log line says (level and text).
struct LoggedCase {
    const char* name;
    std::string document;
    std::string logged;
};

// Each case's runs under the fused driver and the stepper are alike, and the reference logged last what the
// case says.
void expect_alike_and_logging(const std::vector<LoggedCase>& cases) {
    for (const LoggedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RunRecord reference = run_event(c.document, Driver::Stepwise);
        const RunRecord fused = run_event(c.document, Driver::Fused);
        EXPECT_EQ(fused, reference) << "fused:\n" << show(fused) << "reference:\n" << show(reference);
        ASSERT_FALSE(reference.log.empty()) << reference.result;
        EXPECT_EQ(reference.log.back().substr(reference.log.back().find(' ') + 1), c.logged);
    }
}

// Loops whose operands cannot all be read like constants, or whose fast forms stop: the
// fused driver must fall back to the stepper's order and give its outcome exactly.
TEST(LoopFormsDifferential, FallbacksRunAlike) {
    const std::vector<LoggedCase> cases = {
        {"a bound the loop lowers", bound_changed_in_the_loop(), "0 5"},
        {"a last index the body lowers", summing_for_loop("1", "20", false, "1"), "0 55"},
        {"a last index the body leaves", summing_for_loop("1", "20", false), "0 210"},
        {"a last index the body raises past its first value", summing_for_loop("5", "3", false, "-1"), "0 0"},
        {"float operands from literal nodes", float_while_loop("10.5", "0.75"), "0 10.5"},
        {"float operands past the bound", float_while_loop("10.6", "0.75"), "0 11.25"},
        {"a float bound that is never reached", float_while_loop("0.0", "1.0"), "0 0.0"},
        {"a for loop up to the top of the integers", summing_for_loop(std::to_string(top - 2), std::to_string(top), true),
         "1 integer overflow"},
        {"a for loop that ends just below the top", summing_for_loop("-3", std::to_string(3), true), "0 0"},
        {"a bound of two literals", bound_of_two_literals("40", "2"), "0 42"},
        {"a bound of two literals that overflows", bound_of_two_literals(std::to_string(top), "1"), "1 integer overflow"},
        // The graph variable the loop adds to, which the compiled loop keeps in a register while
        // it holds the variables' lock, empty or of another type when the loop starts.
        {"a sum into a graph variable never set", summing_for_loop("1", "20", false, "", ""), "0 210"},
        {"a sum into a graph variable that holds a text", summing_for_loop("1", "20", false, "", "\"x\"", "string"),
         "1 invalid input type"},
        // The text grown in place in a graph variable, which lends it to the loop, set, never set
        // or holding an integer when the loop starts.
        {"a text grown in a graph variable", growing_text_loop("20", "\"x\""), "0 41"},
        {"a text grown in a graph variable never set", growing_text_loop("20", ""), "0 40"},
        {"a text grown in a graph variable that holds an integer", growing_text_loop("20", "5", "i64"),
         "1 invalid input type"},
        // The same grown by the index's text, which a value function's call computes with the
        // variables' lock held between the load and the growth: "x" and 9 one-digit and 11
        // two-digit indices.
        {"a text grown by the index's text", growing_text_loop("20", "\"x\"", "string", true), "0 32"},
        {"the same, the text held by another variable too", growing_text_loop("20", "\"x\"", "string", true, true),
         "0 32"},
        {"the same, never set", growing_text_loop("20", "", "string", true), "0 31"},
        {"the same, holding an integer", growing_text_loop("20", "5", "i64", true), "1 invalid input type"},
    };
    expect_alike_and_logging(cases);
}

// A for loop from 1 to `last` whose body sets the graph variable `x` (set to `initial` before
// the loop) to what `update` computes from the load `get` and the index `loop` (output 1): the
// id of the node whose output 0 is the new value. Where `log_each`, the body then logs `x`; where
// `store_index`, it then sets `x` to the index, with no load of its own.
template <class Update>
std::string graph_variable_loop(const std::string& last, const std::string& initial, Update update, bool log_each,
                                bool store_index) {
    Doc d;
    d.node("start", "event/on_start", {}, {{"out", "flow", ""}})
        .node("init", "variable/set/2", {{"flow", "flow", ""}, {"Name", "var_name", "\"x\""}, {"Value", "i64", initial}},
              {{"flow", "flow", ""}})
        .node("loop", "flow/for_loop",
              {{"flow", "flow", ""}, {"First Index", "i64", "1"}, {"Last Index", "i64", last}},
              {{"Loop Body", "flow", ""}, {"Index", "i64", ""}, {"Completed", "flow", ""}})
        .node("get", "variable/get/2", {{"Name", "var_name", "\"x\""}}, {{"Value", "i64", ""}})
        .node("set", "variable/set/2", {{"flow", "flow", ""}, {"Name", "var_name", "\"x\""}, {"Value", "i64", ""}},
              {{"flow", "flow", ""}})
        .node("result", "variable/get/2", {{"Name", "var_name", "\"x\""}}, {{"Value", "i64", ""}})
        .link("start", 0, "init", 0)
        .link("init", 0, "loop", 0)
        .link("loop", 0, "set", 0)
        .link(update(d), 0, "set", 2)
        .log_and_halt("loop", 2, "result", "i64");
    std::string after = "set";
    if (log_each) {
        d.node("shown", "variable/get/2", {{"Name", "var_name", "\"x\""}}, {{"Value", "i64", ""}})
            .node("each", "debug/log", {{"in", "flow", ""}, {"value", "i64", ""}}, {{"out", "flow", ""}})
            .link(after, 0, "each", 0)
            .link("shown", 0, "each", 1);
        after = "each";
    }
    if (store_index) {
        d.node("set_index", "variable/set/2",
               {{"flow", "flow", ""}, {"Name", "var_name", "\"x\""}, {"Value", "i64", ""}}, {{"flow", "flow", ""}})
            .link(after, 0, "set_index", 0)
            .link("loop", 1, "set_index", 2);
    }
    return d.text();
}

// A graph variable that the compiled loop keeps in a register, with the kernel of a value
// function in the block that updates it (run with the variables' lock held, reading the
// register, succeeding or failing), and with nodes after the update that let the lock go every
// round (a log), read the variable again and store into it without loading it.
TEST(LoopFormsDifferential, GraphVariablesKeptInRegistersRunAlike) {
    // x = |x - 3i| + i
    const auto distance = [](Doc& d) -> std::string {
        d.node("thrice", "math/integer/mul", {{"A", "i64", ""}, {"B", "i64", "3"}}, {{"Result", "i64", ""}})
            .binary("minus", "math/integer/sub", "i64", "i64")
            .node("abs", "math/integer/abs", {{"A", "i64", ""}}, {{"Result", "i64", ""}})
            .binary("plus", "math/integer/add", "i64", "i64")
            .link("loop", 1, "thrice", 0)
            .link("get", 0, "minus", 0)
            .link("thrice", 0, "minus", 1)
            .link("minus", 0, "abs", 0)
            .link("abs", 0, "plus", 0)
            .link("loop", 1, "plus", 1);
        return "plus";
    };
    // x = x^2 + i, which overflows a few rounds in.
    const auto squared = [](Doc& d) -> std::string {
        d.node("pow", "math/integer/pow", {{"Base", "i64", ""}, {"Exp", "i64", "2"}}, {{"Result", "i64", ""}})
            .binary("plus", "math/integer/add", "i64", "i64")
            .link("get", 0, "pow", 0)
            .link("pow", 0, "plus", 0)
            .link("loop", 1, "plus", 1);
        return "plus";
    };
    // x = x + i
    const auto sum = [](Doc& d) -> std::string {
        d.binary("plus", "math/integer/add", "i64", "i64").link("get", 0, "plus", 0).link("loop", 1, "plus", 1);
        return "plus";
    };
    const std::vector<LoggedCase> cases = {
        {"a value function's kernel on the variable", graph_variable_loop("20", "5", distance, false, false), "0 41"},
        {"the same, logged every round", graph_variable_loop("20", "5", distance, true, false), "0 41"},
        {"a value function's kernel that fails", graph_variable_loop("20", "2", squared, false, false),
         "1 integer overflow"},
        {"a sum logged every round", graph_variable_loop("20", "0", sum, true, false), "0 210"},
        {"a sum, logged and then set to the index", graph_variable_loop("20", "0", sum, true, true), "0 20"},
        {"a sum set to the index at once", graph_variable_loop("20", "0", sum, false, true), "0 20"},
    };
    expect_alike_and_logging(cases);
}

// A for loop from 1 to `last` that appends its index to the graph variable `arr` (an empty array
// of integers before the loop, or `initial` of type `initial_type`), then sums
// the array into the graph variable `total` with an array loop, every round; logs `total` at the
// end. The array is lent to the loop's append and to its array loop, and stays lent from one to
// the other while the loop holds the variables' lock. Where `reset_every` is not 0, every round
// whose index it divides sets `arr` to an empty array after the append (another value in the
// variable that the array loop's register no longer borrows); where `alias`, every round first
// sets the graph variable `copy` to `arr`'s value, so that the append cannot change it in place;
// where `unset_addend`, the element appended is the index plus the graph variable `e`, never set
// (so 0), whose load takes the rare path between the array's load and the append.
std::string lent_array_loop(const std::string& last, int reset_every, bool alias, const std::string& initial = "[]",
                            const std::string& initial_type = "array<i64>", bool unset_addend = false) {
    Doc d;
    d.node("start", "event/on_start", {}, {{"out", "flow", ""}})
        .node("init", "variable/set/2", {{"flow", "flow", ""}, {"Name", "var_name", "\"arr\""}, {"Value", initial_type, initial}},
              {{"flow", "flow", ""}})
        .node("init_total", "variable/set/2", {{"flow", "flow", ""}, {"Name", "var_name", "\"total\""}, {"Value", "i64", "0"}},
              {{"flow", "flow", ""}})
        .node("loop", "flow/for_loop", {{"flow", "flow", ""}, {"First Index", "i64", "1"}, {"Last Index", "i64", last}},
              {{"Loop Body", "flow", ""}, {"Index", "i64", ""}, {"Completed", "flow", ""}})
        .node("get", "variable/get/2", {{"Name", "var_name", "\"arr\""}}, {{"Value", "array<i64>", ""}})
        .node("add", "array/add", {{"Array", "array<i64>", ""}, {"Element", "i64", ""}},
              {{"Result", "array<i64>", ""}, {"Index", "i64", ""}})
        .node("set", "variable/set/2", {{"flow", "flow", ""}, {"Name", "var_name", "\"arr\""}, {"Value", "array<i64>", ""}},
              {{"flow", "flow", ""}})
        .node("all", "variable/get/2", {{"Name", "var_name", "\"arr\""}}, {{"Value", "array<i64>", ""}})
        .node("each", "array/for_each", {{"flow", "flow", ""}, {"Array", "array<i64>", ""}, {"Break", "flow", ""}},
              {{"Element", "i64", ""}, {"Loop Body", "flow", ""}, {"Index", "i64", ""}, {"Completed", "flow", ""}})
        .node("get_total", "variable/get/2", {{"Name", "var_name", "\"total\""}}, {{"Value", "i64", ""}})
        .binary("plus", "math/integer/add", "i64", "i64")
        .node("set_total", "variable/set/2", {{"flow", "flow", ""}, {"Name", "var_name", "\"total\""}, {"Value", "i64", ""}},
              {{"flow", "flow", ""}})
        .node("result", "variable/get/2", {{"Name", "var_name", "\"total\""}}, {{"Value", "i64", ""}})
        .link("start", 0, "init", 0)
        .link("init", 0, "init_total", 0)
        .link("init_total", 0, "loop", 0)
        .link("get", 0, "add", 0)
        .link("add", 0, "set", 2)
        .link("all", 0, "each", 1)
        .link("each", 1, "set_total", 0)
        .link("get_total", 0, "plus", 0)
        .link("each", 0, "plus", 1)
        .link("plus", 0, "set_total", 2)
        .log_and_halt("loop", 2, "result", "i64");
    if (unset_addend) {
        d.node("get_e", "variable/get/2", {{"Name", "var_name", "\"e\""}}, {{"Value", "i64", ""}})
            .binary("plus_e", "math/integer/add", "i64", "i64")
            .link("get_e", 0, "plus_e", 0)
            .link("loop", 1, "plus_e", 1)
            .link("plus_e", 0, "add", 1);
    } else {
        d.link("loop", 1, "add", 1);
    }
    round_through_copy(d, alias, "arr", "array<i64>");
    if (reset_every != 0) {
        d.node("rem", "math/integer/rem", {{"A", "i64", ""}, {"B", "i64", std::to_string(reset_every)}}, {{"Result", "i64", ""}})
            .node("test", "compare/equal", {{"A", "i64", ""}, {"B", "i64", "0"}}, {{"Result", "boolean", ""}})
            .node("branch", "flow/branch", {{"flow", "flow", ""}, {"Condition", "boolean", ""}},
                  {{"True", "flow", ""}, {"False", "flow", ""}})
            .node("reset", "variable/set/2", {{"flow", "flow", ""}, {"Name", "var_name", "\"arr\""}, {"Value", "array<i64>", "[]"}},
                  {{"flow", "flow", ""}})
            .link("loop", 1, "rem", 0)
            .link("rem", 0, "test", 0)
            .link("test", 0, "branch", 1)
            .link("set", 0, "branch", 0)
            .link("branch", 0, "reset", 0)
            .link("reset", 0, "each", 0)
            .link("branch", 1, "each", 0);
    } else {
        d.link("set", 0, "each", 0);
    }
    return d.text();
}

// A for loop from 1 to 5 appending the graph variable `e` (0.5 before the loop) to the graph
// variable `arr` (an empty array of floats before it), which the variable alone holds from the
// first append on (that append copies the constant); the fourth round first sets `e` to 7, an
// integer the array cannot hold. Then logs the array's length.
std::string float_appends_then_an_integer() {
    Doc d;
    d.node("start", "event/on_start", {}, {{"out", "flow", ""}})
        .node("init", "variable/set/2", {{"flow", "flow", ""}, {"Name", "var_name", "\"arr\""}, {"Value", "array<f64>", "[]"}},
              {{"flow", "flow", ""}})
        .node("init_e", "variable/set/2", {{"flow", "flow", ""}, {"Name", "var_name", "\"e\""}, {"Value", "f64", "0.5"}},
              {{"flow", "flow", ""}})
        .node("loop", "flow/for_loop", {{"flow", "flow", ""}, {"First Index", "i64", "1"}, {"Last Index", "i64", "5"}},
              {{"Loop Body", "flow", ""}, {"Index", "i64", ""}, {"Completed", "flow", ""}})
        .node("fourth", "compare/equal", {{"A", "i64", ""}, {"B", "i64", "4"}}, {{"Result", "boolean", ""}})
        .node("branch", "flow/branch", {{"flow", "flow", ""}, {"Condition", "boolean", ""}},
              {{"True", "flow", ""}, {"False", "flow", ""}})
        .node("set_e", "variable/set/2", {{"flow", "flow", ""}, {"Name", "var_name", "\"e\""}, {"Value", "i64", "7"}},
              {{"flow", "flow", ""}})
        .node("get", "variable/get/2", {{"Name", "var_name", "\"arr\""}}, {{"Value", "array<f64>", ""}})
        .node("get_e", "variable/get/2", {{"Name", "var_name", "\"e\""}}, {{"Value", "f64", ""}})
        .node("add", "array/add", {{"Array", "array<f64>", ""}, {"Element", "f64", ""}},
              {{"Result", "array<f64>", ""}, {"Index", "i64", ""}})
        .node("set", "variable/set/2", {{"flow", "flow", ""}, {"Name", "var_name", "\"arr\""}, {"Value", "array<f64>", ""}},
              {{"flow", "flow", ""}})
        .node("result", "variable/get/2", {{"Name", "var_name", "\"arr\""}}, {{"Value", "array<f64>", ""}})
        .node("length", "array/length", {{"Array", "array<f64>", ""}}, {{"Result", "i64", ""}})
        .link("start", 0, "init", 0)
        .link("init", 0, "init_e", 0)
        .link("init_e", 0, "loop", 0)
        .link("loop", 0, "branch", 0)
        .link("loop", 1, "fourth", 0)
        .link("fourth", 0, "branch", 1)
        .link("branch", 0, "set_e", 0)
        .link("set_e", 0, "set", 0)
        .link("branch", 1, "set", 0)
        .link("get", 0, "add", 0)
        .link("get_e", 0, "add", 1)
        .link("add", 0, "set", 2)
        .link("result", 0, "length", 0)
        .log_and_halt("loop", 2, "length", "i64");
    return d.text();
}

// A graph variable's array that the compiled loop grows in place and reads with an array loop
// every round, lent to both while the loop holds the variables' lock: replaced by another array
// under the array loop's register between two rounds, held by another variable too (which the
// append must leave as it was), and appended an element the array cannot hold.
TEST(LoopFormsDifferential, GraphVariablesLentAcrossRoundsRunAlike) {
    // total = the sum over rounds i of 1 + ... + i: 1540 for 20 rounds.
    const std::vector<LoggedCase> cases = {
        {"an array grown and summed every round", lent_array_loop("20", 0, false), "0 1540"},
        {"the same, the array set empty every third round", lent_array_loop("20", 3, false), "0 217"},
        {"the same, every round", lent_array_loop("20", 1, false), "0 0"},
        {"an array held by another variable too", lent_array_loop("20", 0, true), "0 1540"},
        {"the same, set empty every fourth round", lent_array_loop("20", 4, true), "0 290"},
        {"an array grown from a value of its own", lent_array_loop("3", 0, false, "[7, 8]"), "0 55"},
        {"an element from a graph variable never set, loaded between the array and the append",
         lent_array_loop("20", 0, false, "[]", "array<i64>", true), "0 1540"},
        {"the same, the array held by another variable too", lent_array_loop("20", 0, true, "[]", "array<i64>", true),
         "0 1540"},
        {"an integer appended to an array of floats", lent_array_loop("20", 0, false, "[1.5]", "array<f64>"),
         "1 invalid type"},
        {"the same, to floats that the variable alone holds, in the fourth round", float_appends_then_an_integer(),
         "1 invalid type"},
    };
    expect_alike_and_logging(cases);
}

// A document run in slices of every length up to a few iterations' steps, counted and not:
// the limit of one slice or another falls at every step of an iteration, including those a
// loop's control makes at once, and the run must come out as the reference's.
void expect_alike_in_slices_of_every_length(const std::string& document) {
    const Built built = build_text(document);
    ASSERT_TRUE(built.graph.has_value()) << built.error;
    const RunRecord reference = run_event(built, Driver::Stepwise);
    RunRecord reference_uncounted = reference;
    reference_uncounted.activations.clear();
    for (std::uint64_t slice = 1; slice <= 48; ++slice) {
        SCOPED_TRACE(fmt::format("slices of {} steps", slice));
        reset_resources(built);
        const RunRecord counted = run_event(built, Driver::Fused, slice);
        EXPECT_EQ(counted, reference) << "fused:\n" << show(counted) << "reference:\n" << show(reference);
        reset_resources(built);
        const RunRecord uncounted = run_event(built, Driver::Fused, slice, false);
        EXPECT_EQ(uncounted, reference_uncounted) << "fused:\n" << show(uncounted);
        if (::testing::Test::HasFailure()) return;
    }
    reset_resources(built);
    EXPECT_EQ(run_event(built, Driver::Fused, 0, false), reference_uncounted);
}

// Counted loops run in slices of every length (see `expect_alike_in_slices_of_every_length`).
TEST(LoopFormsDifferential, CountedLoopsRunAlikeInSlicesOfEveryLength) {
    struct Case {
        const char* name;
        std::string document;
    };
    const std::vector<Case> cases = {
        {"a for loop", summing_for_loop("1", "20", false)},
        {"a for loop up to the top of the integers", summing_for_loop(std::to_string(top - 2), std::to_string(top), true)},
        {"a last index the body lowers", summing_for_loop("1", "20", false, "1")},
        {"a for loop that never runs its body", summing_for_loop("5", "3", false)},
        {"a last index computed at each test", divided_bound_loop("40", "9")},
        {"a last index whose division fails", divided_bound_loop("20", "3")},
        {"nested for loops", with_count(read_text(loops_dir() + "/nested.json"), 300)},
        {"an inner last index the outer body computes", with_count(read_text(loops_dir() + "/triangle.json"), 40)},
        {"a body of one constant store", constant_store_loop("1", "30", false)},
        {"a body that logs each index", constant_store_loop("1", "12", true)},
        {"a body of one constant store up to the top of the integers",
         constant_store_loop(std::to_string(top - 3), std::to_string(top), false)},
        {"an inner last index computed from a local the inner body leaves", bound_from_local_loop("9", false)},
        {"an inner last index computed from a local the inner body raises", bound_from_local_loop("5", true)},
        {"a branch inside a sequence", sequence_branch_loop("30", false)},
        {"a branch inside a sequence on one way of a branch inside a sequence", sequence_branch_loop("30", true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_alike_in_slices_of_every_length(c.document);
        if (HasFailure()) return;
    }
}

// What the body of `summing_array_loop` does after its sum, in the rounds whose element is
// below the bound.
enum class Turn { None, Log, Grow, Replace, Break };

// An array loop over the graph variable `arr` (set to `initial` before it) that sums its
// elements into the graph variable `total`, then logs `total`; where `constant`, over `initial`
// itself on the loop's pin. The variable's array is lent to the loop's register, which stays
// lent from one round to the next while the loop holds the variables' lock. After the sum, a
// round whose element is below `below` does `turn`: logs the element (which lets the lock go),
// appends the element plus 2 to `arr` (which grows the array the loop runs over), or sets `arr`
// to another array under the loop's register; `Break` breaks the loop at the first element
// not below it.
std::string summing_array_loop(const std::string& initial, Turn turn, int below, bool floats = false,
                               bool constant = false) {
    const std::string array = floats ? "array<f64>" : "array<i64>";
    const std::string e = floats ? "f64" : "i64";
    const std::string add = floats ? "math/float/add" : "math/integer/add";
    const auto number = [&](int n) { return floats ? std::to_string(n) + ".5" : std::to_string(n); };
    Doc d;
    d.node("start", "event/on_start", {}, {{"out", "flow", ""}})
        .node("init", "variable/set/2", {{"flow", "flow", ""}, {"Name", "var_name", "\"arr\""}, {"Value", array, initial}},
              {{"flow", "flow", ""}})
        .node("init_total", "variable/set/2",
              {{"flow", "flow", ""}, {"Name", "var_name", "\"total\""}, {"Value", e, floats ? "0.0" : "0"}},
              {{"flow", "flow", ""}})
        .node("all", "variable/get/2", {{"Name", "var_name", "\"arr\""}}, {{"Value", array, ""}})
        .node("each", "array/for_each",
              {{"flow", "flow", ""}, {"Array", array, constant ? initial : ""}, {"Break", "flow", ""}},
              {{"Element", e, ""}, {"Loop Body", "flow", ""}, {"Index", "i64", ""}, {"Completed", "flow", ""}})
        .node("get_total", "variable/get/2", {{"Name", "var_name", "\"total\""}}, {{"Value", e, ""}})
        .binary("plus", add, e, e)
        .node("set_total", "variable/set/2", {{"flow", "flow", ""}, {"Name", "var_name", "\"total\""}, {"Value", e, ""}},
              {{"flow", "flow", ""}})
        .node("result", "variable/get/2", {{"Name", "var_name", "\"total\""}}, {{"Value", e, ""}})
        .link("start", 0, "init", 0)
        .link("init", 0, "init_total", 0)
        .link("init_total", 0, "each", 0)
        .link("each", 1, "set_total", 0)
        .link("get_total", 0, "plus", 0)
        .link("each", 0, "plus", 1)
        .link("plus", 0, "set_total", 2)
        .log_and_halt("each", 3, "result", e);
    if (!constant) d.link("all", 0, "each", 1);
    if (turn == Turn::None) return d.text();
    d.binary("below", "compare/less", e, "boolean", number(below))
        .node("branch", "flow/branch", {{"flow", "flow", ""}, {"Condition", "boolean", ""}},
              {{"True", "flow", ""}, {"False", "flow", ""}})
        .link("each", 0, "below", 0)
        .link("below", 0, "branch", 1)
        .link("set_total", 0, "branch", 0);
    switch (turn) {
        case Turn::Log:
            d.node("shown", "debug/log", {{"in", "flow", ""}, {"value", e, ""}}, {{"out", "flow", ""}})
                .link("branch", 0, "shown", 0)
                .link("each", 0, "shown", 1);
            break;
        case Turn::Grow:
            d.node("get", "variable/get/2", {{"Name", "var_name", "\"arr\""}}, {{"Value", array, ""}})
                .binary("two", add, e, e, floats ? "2.0" : "2")
                .node("add", "array/add", {{"Array", array, ""}, {"Element", e, ""}}, {{"Result", array, ""}, {"Index", "i64", ""}})
                .node("set", "variable/set/2", {{"flow", "flow", ""}, {"Name", "var_name", "\"arr\""}, {"Value", array, ""}},
                      {{"flow", "flow", ""}})
                .link("each", 0, "two", 0)
                .link("get", 0, "add", 0)
                .link("two", 0, "add", 1)
                .link("add", 0, "set", 2)
                .link("branch", 0, "set", 0);
            break;
        case Turn::Replace:
            d.node("replace", "variable/set/2",
                   {{"flow", "flow", ""},
                    {"Name", "var_name", "\"arr\""},
                    {"Value", array, "[" + number(10) + ", " + number(20) + ", " + number(30) + "]"}},
                   {{"flow", "flow", ""}})
                .link("branch", 0, "replace", 0);
            break;
        case Turn::Break:
            d.link("branch", 1, "each", 2);
            break;
        case Turn::None:
            break;
    }
    return d.text();
}

// Array loops, whose next element the chain's end gives at once where the array's register
// stays lent (or the array is the loop's own) and the last round's outputs are as it wrote
// them: over a graph variable's array and a constant one, integers and floats, with rounds that
// let the lock go, grow the array the loop runs over, put another array in the variable, and
// break the loop; each in slices of every length too.
TEST(LoopFormsDifferential, ArrayLoopsRunAlikeInSlicesOfEveryLength) {
    const std::vector<LoggedCase> cases = {
        {"a graph variable's array summed", summing_array_loop("[1, 2, 3, 4, 5]", Turn::None, 0), "0 15"},
        {"an empty array", summing_array_loop("[]", Turn::None, 0), "0 0"},
        {"an array of floats", summing_array_loop("[1.5, 2.5, 3.5]", Turn::None, 0, true), "0 7.5"},
        {"a constant array", summing_array_loop("[1, 2, 3, 4, 5]", Turn::None, 0, false, true), "0 15"},
        {"the elements below 3 logged", summing_array_loop("[1, 2, 3, 4, 5]", Turn::Log, 3), "0 15"},
        // 1 2 3, then 3 4 5 appended by the first three, 5 6 by the next two.
        {"the elements below 5 appended plus 2", summing_array_loop("[1, 2, 3]", Turn::Grow, 5), "0 29"},
        // 1.5 2.5, then 3.5 4.5 appended by them, 5.5 6.5 by those (below 5.5).
        {"the same over floats", summing_array_loop("[1.5, 2.5]", Turn::Grow, 5, true), "0 24.0"},
        // 1, then 20 and 30 of the array put in its place.
        {"the array replaced below 3", summing_array_loop("[1, 2, 3, 4, 5]", Turn::Replace, 3), "0 51"},
        {"the array replaced in every round", summing_array_loop("[1, 2, 3, 4, 5]", Turn::Replace, 100), "0 51"},
        {"a break at the first element not below 4", summing_array_loop("[1, 2, 3, 4, 5]", Turn::Break, 4), "0 10"},
    };
    expect_alike_and_logging(cases);
    for (const LoggedCase& c : cases) {
        SCOPED_TRACE(c.name);
        expect_alike_in_slices_of_every_length(c.document);
        if (HasFailure()) return;
    }
}

// While loops run in slices: each slice that does not end the run stops at its limit or at
// most one round's steps past it (where the loop next looks at it), and the run comes out as
// the reference's. The steps of a round are what two more rounds take.
TEST(LoopFormsDifferential, WhileLoopsStopAtEachSlicesLimit) {
    for (const char* shape : {"while_count", "benchmark_loop"}) {
        SCOPED_TRACE(shape);
        const std::string text = read_text(loops_dir() + "/" + shape + ".json");
        const RunRecord shorter = run_event(with_count(text, 40), Driver::Stepwise);
        const RunRecord reference = run_event(with_count(text, 42), Driver::Stepwise);
        ASSERT_GT(reference.steps, shorter.steps);
        const std::uint64_t round = (reference.steps - shorter.steps) / 2;
        RunRecord reference_uncounted = reference;
        reference_uncounted.activations.clear();
        const Built built = build_text(with_count(text, 42));
        ASSERT_TRUE(built.graph.has_value()) << built.error;
        for (const std::uint64_t slice : {1, 2, 7, 16, 61}) {
            SCOPED_TRACE(fmt::format("slices of {} steps", slice));
            reset_resources(built);
            const gr::Graph& g = *built.graph;
            gr::GraphState s = gr::GraphState::for_graph(g);
            ASSERT_TRUE(gr::Runner::start(g, s, *g.meta->nodes.node_key_by_name("start"), {}));
            RunRecord sliced;
            std::uint64_t stops = 0;
            while (!s.stack.empty()) {
                const std::uint64_t limit = s.steps + slice;
                sliced.uncaught += gr::Runner::run(g, s, nullptr, limit);
                if (s.stack.empty()) break;
                ++stops;
                EXPECT_GE(s.steps, limit);
                EXPECT_LE(s.steps, limit + round);
            }
            record(g, s, sliced);
            if (sliced.result.empty())
                sliced.result = sliced.log.empty() ? "nothing logged" : sliced.log.back().substr(sliced.log.back().find(' ') + 1);
            EXPECT_EQ(sliced, reference_uncounted) << "fused:\n" << show(sliced) << "reference:\n" << show(reference);
            EXPECT_GE(stops, reference.steps / (slice + round));
            if (HasFailure()) return;
        }
    }
}

// A function graph whose bound is its float parameter, called with floats, with an integer
// (refused when the call starts) and with nothing set (the loop's test fails to read it).
TEST(LoopFormsDifferential, FunctionParametersRunAlike) {
    Doc d;
    d.node("start", "function/entry", {}, {{"out", "flow", ""}, {"limit", "f64", ""}})
        .set_local("init", "x", "f64", "0.0")
        .node("loop", "flow/while_loop", {{"flow", "flow", ""}, {"Condition", "boolean", ""}},
              {{"Loop Body", "flow", ""}, {"Completed", "flow", ""}})
        .get_local("x", "x", "f64")
        .binary("test", "compare/less", "f64", "boolean")
        .get_local("x2", "x", "f64")
        .binary("next", "math/float/add", "f64", "f64", "1.0")
        .set_local("set", "x", "f64")
        .get_local("result", "x", "f64")
        .node("return", "function/return", {{"in", "flow", ""}, {"result", "f64", ""}}, {})
        .link("start", 0, "init", 0)
        .link("init", 0, "loop", 0)
        .link("x", 0, "test", 0)
        .link("start", 1, "test", 1)
        .link("test", 0, "loop", 1)
        .link("loop", 0, "set", 0)
        .link("x2", 0, "next", 0)
        .link("next", 0, "set", 2)
        .link("loop", 1, "return", 0)
        .link("result", 0, "return", 1);
    const std::string bounded = d.text();
    // And the same with the integer loop of for_count's function form, called with a float
    // where its last index is an integer.
    const std::string counting = with_count(read_text(loops_dir() + "/for_count-function.json"), 5);
    struct Case {
        const char* name;
        const std::string* document;
        std::vector<core::Value> arguments;
        std::string result;  // a returned value ("0 value") or a part of the error
    };
    std::vector<core::Value> unset(1);
    const std::vector<Case> cases = {
        {"a float", &bounded, {core::Value::make(3.5)}, "0 4.0"},
        {"a float below the start", &bounded, {core::Value::make(-1.0)}, "0 0.0"},
        {"a NaN", &bounded, {core::Value::make(std::numeric_limits<double>::quiet_NaN())}, "0 0.0"},
        {"an integer", &bounded, {core::Value::make(std::int64_t{3})}, "expected input to be of type f64"},
        {"nothing", &bounded, unset, "did not return"},
        {"integers", &counting, {core::Value::make(std::int64_t{0}), core::Value::make(std::int64_t{1}), core::Value::make(std::int64_t{5})}, "0 15"},
        {"a float for an integer", &counting, {core::Value::make(std::int64_t{0}), core::Value::make(std::int64_t{1}), core::Value::make(5.0)},
         "expected input to be of type i64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunRecord reference = run_call(*c.document, c.arguments, Driver::Stepwise);
        const RunRecord fused = run_call(*c.document, c.arguments, Driver::Fused);
        EXPECT_EQ(fused, reference) << "fused:\n" << show(fused) << "reference:\n" << show(reference);
        EXPECT_NE(reference.result.find(c.result), std::string::npos) << reference.result;
    }
}

}  // namespace
}  // namespace exec_graph_connector::testing
