// Function boundaries, the embedded macro graphs and the benchmark graph, loaded, built and
// run through the engine.

#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "exec-graph-runner/graph/benchmark_graph.hpp"
#include "exec-graph-runner/nodes/flow/embedded_macros.hpp"
#include "exec-graph-runner/nodes/variables/global_variables.hpp"
#include "exec-graph-runner/registry/macros.hpp"
#include "exec-graph-runner/tests/core_nodes_support.hpp"
#include "exec-graph-runner/tools/embedded_macro_sources.hpp"
#include "exec-graph-toolbox/versions/catalog.hpp"
#include "exec-graph-toolbox/versions/load.hpp"
#include "support/json/write.hpp"

namespace exec_graph_runner::graph::core_testing {
namespace {

using Marks = std::vector<std::int64_t>;
using Texts = std::vector<std::string>;

// The shared fixture plus one helper, call(), that runs a graph as a function. It relies on the
// graph's entry node having the id "e", as in the documents of this file's function tests.
class BoundaryTest : public CoreNodesTest {
protected:
    // Each call gets a fresh GraphState that is dropped on return, so calls share no flow state
    // through it. Tests that look at the step count or the stack afterwards make their own state
    // and use Runner::call directly.
    std::expected<std::vector<Value>, GraphError> call(const Graph& g, std::vector<Value> args) {
        GraphState s = GraphState::for_graph(g);
        return Runner::call(g, s, key_of(g, "e"), std::move(args));
    }
};

// ---- function entry and return ----

Doc adder() {
    // Pin 0 of the entry and of the return carries the flow, so the two parameters are outputs 1
    // and 2 and the result is input 1.
    Doc d;
    d.node("e", "function/entry", {}, {out(0, "flow"), out(1, "i64"), out(2, "i64")});
    d.node("add", "math/integer/add", {in(0, "i64"), in(1, "i64")}, {out(0, "i64")});
    d.node("r", "function/return", {in(0, "flow"), in(1, "i64")});
    // The flow goes straight from entry to return. "add" has no flow pins and is evaluated only
    // because the return needs its output.
    d.link("e", 0, "r", 0);
    d.link("e", 1, "add", 0);
    d.link("e", 2, "add", 1);
    d.link("add", 0, "r", 1);
    return d;
}

TEST_F(BoundaryTest, AFunctionReturnsItsValuesAndChecksItsArguments) {
    Graph g = build_ok(adder());
    // The arguments match the entry's data outputs in order and leave the flow pin out: 2 goes to
    // output 1, 3 to output 2, and the return hands back 5.
    auto sum = call(g, {Value::make(std::int64_t{2}), Value::make(std::int64_t{3})});
    ASSERT_TRUE(sum) << sum.error().message();
    ASSERT_EQ(sum->size(), 1u);
    EXPECT_EQ((*sum)[0].get<std::int64_t>(), 5);

    GraphState s = GraphState::for_graph(g);
    auto short_call = Runner::call(g, s, key_of(g, "e"), {Value::make(std::int64_t{2})});
    ASSERT_FALSE(short_call);
    // The entry has three outputs, but the message counts 2, because the flow output is not an
    // argument.
    EXPECT_EQ(short_call.error().message(), "expected 2 inputs for e, got 1");
    // No step was counted, so the argument count is checked before any node runs.
    EXPECT_EQ(s.steps, 0u);
}

TEST_F(BoundaryTest, AReturnEndsTheCallAndDropsWhatWaitsOnTheStack) {
    Doc d;
    d.node("e", "function/entry", {}, {out(0, "flow")});
    d.sequence("q", 2);
    // The returned value is a constant on the pin, so the test needs no data link: the call must
    // give 4.
    d.node("r", "function/return", {in(0, "flow"), in(1, "i64", boost::json::value(4))});
    d.mark("never", 1);
    d.link("e", 0, "q", 0);
    d.link("q", 0, "r", 0);
    // The sequence still has this second output to run when its first output reaches the return.
    d.link("q", 1, "never", 0);
    Graph g = build_ok(std::move(d));
    GraphState s = GraphState::for_graph(g);
    auto out = Runner::call(g, s, key_of(g, "e"), {});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->at(0).get<std::int64_t>(), 4);
    EXPECT_EQ(marks(), Marks{});
    // The empty marks only show that "never" did not run. This checks the state itself, where a
    // leftover entry would otherwise go unnoticed.
    EXPECT_TRUE(s.stack.empty());
}

TEST_F(BoundaryTest, FunctionGraphRulesHold) {
    // Neither return is linked, so the rule covers the return nodes present in the graph,
    // reachable or not. They have 2 and 3 inputs, flow included.
    Doc two_counts;
    two_counts.node("e", "function/entry", {}, {out(0, "flow")});
    two_counts.node("r1", "function/return", {in(0, "flow"), in(1, "i64"), in(2, "i64")});
    two_counts.node("r2", "function/return", {in(0, "flow"), in(1, "i64"), in(2, "i64"), in(3, "i64")});
    auto g = build(std::move(two_counts));
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), "function exit nodes must have the same number of inputs");

    // The flow ends somewhere else: with return values expected the call fails, without
    // them it returns nothing.
    for (const bool with_value : {true, false}) {
        Doc d;
        d.node("e", "function/entry", {}, {out(0, "flow")});
        d.mark("m", 1);
        if (with_value) {
            // The return is never linked to the flow. Its mere presence, with a value input, is
            // what makes the call expect a result.
            d.node("r", "function/return", {in(0, "flow"), in(1, "i64")});
        } else {
            d.node("r", "function/return", {in(0, "flow")});
        }
        // The flow stops at "m", which has nothing linked to its output, so the call ends without
        // passing a return node.
        d.link("e", 0, "m", 0);
        Graph built = build_ok(std::move(d));
        auto out = call(built, {});
        if (with_value) {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().message(), "function did not return, make sure flow ends at a return node");
        } else {
            ASSERT_TRUE(out) << out.error().message();
            // A return with only a flow input promises no values, so running out of flow counts as
            // a normal end with an empty result.
            EXPECT_TRUE(out->empty());
        }
    }
}

TEST_F(BoundaryTest, AMacroGraphIsNotBuiltAsAGraph) {
    Doc d;
    d.node("in", "macro/entry", {}, {out(0, "flow")});
    d.node("x", "macro/exit", {in(0, "flow")});
    // Entry and exit are properly linked, so the refusal is about the macro boundary nodes and not
    // about a loose end in the document.
    d.link("in", 0, "x", 0);
    auto g = build(std::move(d));
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), "cannot load macro as graph");
}

TEST_F(BoundaryTest, BoundaryAndEventNodesCarryTheirDocs) {
    auto view = handle->read();
    // r is reached through view, so view has to stay in scope as long as r or an entry taken from
    // it is in use.
    const registry::Registry& r = **view;
    struct Row {
        const char* name;
        const char* label;
        const char* category;
    };
    for (const Row& row :
         {Row{"function/entry", "Entry", "Graph/Function"}, Row{"function/return", "Return", "Graph/Function"},
          Row{"macro/entry", "Entry (macro)", "Graph/Macro"}, Row{"macro/exit", "Exit (macro)", "Graph/Macro"},
          Row{"event/on_start", "On Start", "Graph/Events"}, Row{"event/on_timer", "On Timer", "Graph/Events"},
          Row{"debug/telemetry", "Telemetry", "Utilities/Development"},
          Row{"literal/any", "Make Value", "Utilities/Operators"}}) {
        const registry::NodeEntry* entry = r.node_entry(row.name);
        // This has to be an ASSERT, since the next lines dereference the entry. A missing name
        // ends the test here.
        ASSERT_NE(entry, nullptr) << row.name;
        EXPECT_EQ(entry->docs.label, row.label);
        EXPECT_EQ(registry::category_path_text(*entry->docs.category), row.category);
    }
    // The table above already asserted that this name has an entry, so the pointer can be used
    // directly.
    const registry::NodeEntry* timer = r.node_entry("event/on_timer");
    ASSERT_EQ(timer->docs.data_inputs.size(), 1u);
    EXPECT_EQ(timer->docs.data_inputs[0].default_value->get(), boost::json::value(1.0));
    EXPECT_EQ(r.node_entry("event/on_tick")->docs.deprecated, "Use `event/on_timer` instead.");
    EXPECT_EQ(r.get_node("function/return")->type_id(), node::function_return_type_id());
}

// ---- telemetry, literal/any ----

TEST_F(CoreNodesTest, TelemetryAppendsItsSamplesInInputOrder) {
    // The node takes as many samples as it has inputs after the flow pin, so the test runs it with
    // two and with one.
    for (const bool with_b : {true, false}) {
        Doc d;
        d.start("s");
        std::vector<gv6::Socket> inputs = {in(0, "flow"), in(1, "f64", boost::json::value(1.5))};
        if (with_b) inputs.push_back(in(2, "f64", boost::json::value(2.0)));
        d.node("t", "debug/telemetry", std::move(inputs), {out(0, "flow")});
        d.link("s", 0, "t", 0);
        // run() gives back the error messages of the run, so an empty Texts means that nothing
        // failed.
        EXPECT_EQ(run(std::move(d)), Texts{});
        const auto log = take_log(*resources);
        // One activation makes one log entry however many samples it carries: {1.5, 2.0} arrives
        // as a single payload, not as two entries.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].payload, DebugLogPayload(with_b ? std::vector<double>{1.5, 2.0} : std::vector<double>{1.5}));
    }
}

TEST_F(CoreNodesTest, LiteralAnyHandsOnItsValueWithItsType) {
    Doc d;
    d.node("e", "function/entry", {}, {out(0, "flow")});
    // The node has no flow pins, and its constant is a JSON array. The pins' declared type
    // array<i64> decides what it becomes, which the typed get below relies on.
    d.node("lit", "literal/any", {in(0, "array<i64>", boost::json::value{1, 2, 3})}, {out(0, "array<i64>")});
    d.node("r", "function/return", {in(0, "flow"), in(1, "array<i64>")});
    d.link("e", 0, "r", 0);
    d.link("lit", 0, "r", 1);
    Graph g = build_ok(std::move(d));
    GraphState s = GraphState::for_graph(g);
    auto out = Runner::call(g, s, key_of(g, "e"), {});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->at(0).get<core::Array<std::int64_t>>(), (core::Array<std::int64_t>{1, 2, 3}));
    // The very value of the constant, not a copy.
    EXPECT_TRUE(out->at(0).same_object(*g.constant_input(key_of(g, "lit"), 0)));
}

// ---- embedded macros ----

TEST_F(CoreNodesTest, TheEightMacrosAreRegisteredWithTheirPins) {
    auto view = handle->read();
    const registry::Registry& r = **view;
    // Each name must be found in two ways: as a macro that can be expanded and as a node entry
    // that carries docs.
    for (const std::string_view name : nodes::flow::embedded_macro_names()) {
        EXPECT_NE(registry::find_macro(r, name), nullptr) << name;
        const registry::NodeEntry* entry = r.node_entry(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(registry::category_path_text(*entry->docs.category), "Utilities/Flow Control");
    }
    const registry::NodeDocs& loop = r.node_entry("flow/for_loop")->docs;
    EXPECT_EQ(loop.label, "For Loop");
    EXPECT_EQ(loop.help_text, "Executes Loop Body for each index from First to Last (inclusive).");
    ASSERT_EQ(loop.flow_inputs.size(), 1u);
    EXPECT_EQ(loop.flow_inputs[0].name, "flow");
    ASSERT_EQ(loop.data_inputs.size(), 2u);
    EXPECT_EQ(loop.data_inputs[0].name, "First Index");
    EXPECT_EQ(loop.data_inputs[1].name, "Last Index");
    // The docs list flow and data pins separately, so positions here are not pin numbers.
    // "Completed" is flow output 1 here, but pin 2 on the node, because Index sits between the two
    // flow outputs.
    ASSERT_EQ(loop.flow_outputs.size(), 2u);
    EXPECT_EQ(loop.flow_outputs[0].name, "Loop Body");
    EXPECT_EQ(loop.flow_outputs[0].description, "Triggered for each iteration.");
    EXPECT_EQ(loop.flow_outputs[1].name, "Completed");
    ASSERT_EQ(loop.data_outputs.size(), 1u);
    EXPECT_EQ(loop.data_outputs[0].name, "Index");
    EXPECT_EQ(loop.data_outputs[0].description, "Current index.");
}

// The program registers the macros from documents built in code: they must be what upgrading
// the macros' source documents gives.
TEST(EmbeddedMacros, TheProgramsDocumentsAreTheUpgradedSources) {
    using nodes::flow::embedded_macro_sources;
    // The loop below uses one index for the sources, the names and the built documents, so the
    // counts must agree before it starts.
    ASSERT_EQ(embedded_macro_sources.size(), nodes::flow::embedded_macro_count);
    for (std::size_t i = 0; i < embedded_macro_sources.size(); ++i) {
        SCOPED_TRACE(embedded_macro_sources[i].name);
        // The order is part of the check: entry i must be the same macro in all three lists, or
        // the comparison below would pair different documents.
        EXPECT_EQ(nodes::flow::embedded_macro_names()[i], embedded_macro_sources[i].name);
        // The source text goes through the same upgrade as a stored document, and the result is
        // compared as a whole document, so a change to a source or to an upgrade step shows up
        // here.
        auto upgraded = exec_graph_toolbox::versions::upgrade_document_text(embedded_macro_sources[i].document);
        ASSERT_TRUE(upgraded) << upgraded.error().report();
        EXPECT_TRUE(*upgraded == nodes::flow::embedded_macro_document(i))
            << "the generated documents are out of date: run scripts/gen-embedded-macros";
    }
}

// A for loop instance: inputs flow, First, Last (and Break); outputs Loop Body, Index, Completed.
void for_loop(Doc& d, const std::string& id, std::int64_t first, std::int64_t last, bool with_break = false) {
    // First and Last are constants on the pins, so callers link only the flow input, the outputs
    // and, where it is present, Break.
    std::vector<gv6::Socket> inputs = {in(0, "flow"), in(1, "i64", boost::json::value(first)),
                                       in(2, "i64", boost::json::value(last))};
    // Break comes last, as pin 3, so the flow, First and Last keep the same pin numbers in both
    // loop types.
    if (with_break) inputs.push_back(in(3, "flow"));
    d.node(id, with_break ? "flow/for_loop_break" : "flow/for_loop", std::move(inputs),
           {out(0, "flow"), out(1, "i64"), out(2, "flow")});
}

TEST_F(CoreNodesTest, ForLoopRunsItsBodyForEachIndexThenCompletes) {
    struct Case {
        std::int64_t first, last;
        Marks marks;
    };
    // 3..5 marks 3, 4, 5 and then -1. 5..3 never enters the body but still completes. 2..2 runs
    // the body once, since Last is included.
    for (const Case& c : {Case{3, 5, {3, 4, 5, -1}}, Case{5, 3, {-1}}, Case{2, 2, {2, -1}}}) {
        // The trace belongs to the fixture and outlives one run, so marks from the previous case
        // would otherwise be compared with this one.
        trace->marks.clear();
        Doc d;
        d.start("s");
        for_loop(d, "loop", c.first, c.last);
        d.node("body", "t/mark", {in(0, "flow"), in(1, "i64")}, {out(0, "flow")});
        // No case uses -1 as an index, so this mark can only come from Completed and shows that it
        // fires once, after the last body run.
        d.mark("done", -1);
        d.link("s", 0, "loop", 0);
        d.link("loop", 0, "body", 0);
        d.link("loop", 1, "body", 1);
        d.link("loop", 2, "done", 0);
        EXPECT_EQ(run(std::move(d)), Texts{});
        EXPECT_EQ(marks(), c.marks) << c.first << ".." << c.last;
    }
}

// A constant of the wrong type on a loop's pin is reported at that pin of the user's loop
// first, then at the input inside the macro that it was moved to.
TEST_F(CoreNodesTest, AWrongLoopConstantNamesTheLoopsOwnPinFirst) {
    using exec_graph_toolbox::error::NodeLocation;
    using exec_graph_toolbox::error::PinLocation;
    using exec_graph_toolbox::error::StackTrace;
    // One loop type with its two constants, and the error expected from the build. The locations
    // run from the outside in: the user's node first, then the node inside the macro.
    struct Case {
        const char* type;
        boost::json::value first, last;
        std::string message;
        StackTrace locations;
    };
    // In both loops "Last Index" feeds the comparison's B and "First Index" the set of the
    // index's Value.
    const StackTrace at_last = {NodeLocation{"loop", PinLocation::in("in-2")},
                                NodeLocation{"6ed9eb8a-d782-4258-944b-37ee08d34d2b", PinLocation::in("in-1")}};
    // First Index is pin 1 of the loop but arrives at pin 2 of the inner node, so the two
    // locations differ in pin as well as in node. Both loop types are expected to report the same
    // inner node ids.
    const StackTrace at_first = {NodeLocation{"loop", PinLocation::in("in-1")},
                                 NodeLocation{"e3e307e8-7a9b-45c8-97ac-4885fc28c728", PinLocation::in("in-2")}};
    const Case cases[] = {
        {"flow/for_loop", boost::json::value(1), boost::json::value("five"), R"(invalid type: string "five", expected i64)", at_last},
        {"flow/for_loop", boost::json::value(1.5), boost::json::value(5), "invalid type: floating point `1.5`, expected i64", at_first},
        {"flow/for_loop_break", boost::json::value(1), boost::json::value("five"), R"(invalid type: string "five", expected i64)", at_last},
        {"flow/for_loop_break", boost::json::value(1.5), boost::json::value(5), "invalid type: floating point `1.5`, expected i64", at_first},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + ": " + c.message);
        Doc d;
        d.start("s");
        // The sockets are declared i64 in every case. Only the JSON value is wrong, so the error
        // comes from converting the constant and not from a clash of pin types.
        std::vector<gv6::Socket> inputs = {in(0, "flow"), in(1, "i64", c.first), in(2, "i64", c.last)};
        // The string_view makes this a comparison of the text. Comparing the const char* directly
        // would compare addresses.
        if (std::string_view(c.type) == "flow/for_loop_break") inputs.push_back(in(3, "flow"));
        d.node("loop", c.type, std::move(inputs), {out(0, "flow"), out(1, "i64"), out(2, "flow")});
        d.link("s", 0, "loop", 0);
        auto built = build(std::move(d));
        // The wrong constant must stop the build, before there is a graph to run.
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error().message(), c.message);
        EXPECT_EQ(built.error().locations(), c.locations) << built.error().report();
    }
}

// The inner loop's body marks outer * 10 + inner; each instance keeps its own index.
TEST_F(CoreNodesTest, NestedForLoopsCountIndependently) {
    Doc d;
    d.start("s");
    for_loop(d, "outer", 1, 2);
    for_loop(d, "inner", 0, 1);
    d.node("mul", "math/integer/mul", {in(0, "i64"), in(1, "i64", boost::json::value(10))}, {out(0, "i64")});
    d.node("sum", "math/integer/add", {in(0, "i64"), in(1, "i64")}, {out(0, "i64")});
    d.node("body", "t/mark", {in(0, "flow"), in(1, "i64")}, {out(0, "flow")});
    d.link("s", 0, "outer", 0);
    // The inner loop is the outer loop's body. Its Completed output stays unlinked: when the inner
    // loop runs out of flow, the outer loop takes its next index.
    d.link("outer", 0, "inner", 0);
    d.link("outer", 1, "mul", 0);
    d.link("mul", 0, "sum", 0);
    d.link("inner", 1, "sum", 1);
    d.link("inner", 0, "body", 0);
    d.link("sum", 0, "body", 1);
    EXPECT_EQ(run(std::move(d)), Texts{});
    // Outer 1 gives 10 and 11, outer 2 gives 20 and 21. The return from 11 to 20 shows that the
    // inner index starts again at 0 while the outer one has moved on by one.
    EXPECT_EQ(marks(), (Marks{10, 11, 20, 21}));
}

// The body marks the index and, at index 4, triggers Break.
TEST_F(CoreNodesTest, ForLoopWithBreakStopsAfterTheBreakingIndex) {
    Doc d;
    d.start("s");
    for_loop(d, "loop", 3, 6, true);
    d.node("body", "t/mark", {in(0, "flow"), in(1, "i64")}, {out(0, "flow")});
    d.node("eq", "compare/equal", {in(0, "i64"), in(1, "i64", boost::json::value(4))}, {out(0, "boolean")});
    d.node("b", "flow/branch", {in(0, "flow"), in(1, "boolean")}, {out(0, "flow"), out(1, "flow")});
    d.mark("done", -1);
    d.link("s", 0, "loop", 0);
    d.link("loop", 0, "body", 0);
    d.link("loop", 1, "body", 1);
    d.link("loop", 1, "eq", 0);
    // The branch comes after the mark, so the breaking index itself is still marked.
    d.link("body", 0, "b", 0);
    d.link("eq", 0, "b", 1);
    // This link leads from inside the body back to the loop's Break pin, so the macro is entered a
    // second time while its loop is still under way.
    d.link("b", 0, "loop", 3);
    d.link("loop", 2, "done", 0);
    EXPECT_EQ(run(std::move(d)), Texts{});
    // Index 3 takes the unlinked false output and the loop goes on. Index 4 is marked and then
    // breaks, so 5 and 6 never run. Completed fires after a break too, hence the -1.
    EXPECT_EQ(marks(), (Marks{3, 4, -1}));
}

TEST_F(CoreNodesTest, AssertMacrosFailWithTheirMessage) {
    struct Case {
        const char* type;
        std::int64_t actual, expected;
        std::vector<std::string> errors;
        Marks marks;
    };
    // The failure text is the given message followed by the relation that should have held, with
    // the actual value on the left: "m: 2 == 3" means that 2 was expected to equal 3.
    const Case cases[] = {
        {"flow/assert/equal", 2, 2, {}, {1}},
        {"flow/assert/equal", 2, 3, {"m: 2 == 3"}, {}},
        {"flow/assert/not_equal", 2, 3, {}, {1}},
        {"flow/assert/not_equal", 3, 3, {"m: 3 != 3"}, {}},
    };
    for (const Case& c : cases) {
        trace->marks.clear();
        Doc d;
        d.start("s");
        d.node("a", c.type,
               {in(0, "flow"), in(1, "i64", boost::json::value(c.actual)), in(2, "i64", boost::json::value(c.expected)),
                in(3, "string", boost::json::value("m"))},
               {out(0, "flow")});
        d.mark("after", 1);
        d.link("s", 0, "a", 0);
        d.link("a", 0, "after", 0);
        EXPECT_EQ(run(std::move(d)), c.errors) << c.type << " " << c.actual << " " << c.expected;
        // "after" is linked to the assert's output, so its mark appears only when the assert
        // passes.
        EXPECT_EQ(marks(), c.marks);
    }
    for (const bool condition : {true, false}) {
        trace->marks.clear();
        Doc d;
        d.start("s");
        d.node("a", "flow/assert",
               {in(0, "flow"), in(1, "boolean", boost::json::value(condition)),
                in(2, "string", boost::json::value("not ready"))},
               {out(0, "flow")});
        d.mark("after", 1);
        d.link("s", 0, "a", 0);
        d.link("a", 0, "after", 0);
        // The plain assert has no values to show, so its message is reported as given, without
        // anything added.
        EXPECT_EQ(run(std::move(d)), condition ? Texts{} : Texts{"not ready"});
        EXPECT_EQ(marks(), condition ? Marks{1} : Marks{});
    }
}

// Each decorator wraps a child that marks 1 and then fails or not; "after" marks 2.
TEST_F(CoreNodesTest, DecoratorMacrosFailFlipAndSucceed) {
    struct Case {
        const char* type;
        bool child_fails;
        std::vector<std::string> errors;
        Marks marks;
    };
    // A failing child's "boom" is reported under every decorator, also under "succeed", and is
    // then the only error. "fail" and "flip" add their own text only when the child did not fail.
    const Case cases[] = {
        {"flow/decorators/fail", false, {"Explicit fail"}, {1}},
        {"flow/decorators/fail", true, {"boom"}, {1}},
        {"flow/decorators/flip", false, {"Child node succeeded"}, {1}},
        {"flow/decorators/flip", true, {"boom"}, {1}},
        {"flow/decorators/succeed", false, {}, {1}},
        {"flow/decorators/succeed", true, {"boom"}, {1}},
    };
    for (const Case& c : cases) {
        trace->marks.clear();
        Doc d;
        d.start("s");
        // Output 0 runs the decorator and output 1 runs "after", so mark 2 tells whether the
        // decorator let the sequence continue.
        d.sequence("q", 2);
        d.node("dec", c.type, {in(0, "flow")}, {out(0, "flow")});
        d.mark("child", 1);
        d.node("f", "t/fail", {in(0, "flow")}, {out(0, "flow")});
        d.mark("after", 2);
        d.link("s", 0, "q", 0);
        d.link("q", 0, "dec", 0);
        d.link("dec", 0, "child", 0);
        // "f" is in the graph in every case, but is reached only when linked. Otherwise the child
        // ends normally after its mark.
        if (c.child_fails) d.link("child", 0, "f", 0);
        d.link("q", 1, "after", 0);
        EXPECT_EQ(run(std::move(d)), c.errors) << c.type << (c.child_fails ? " failing child" : "");
        // A decorator that ends without error lets the sequence go on.
        Marks expected = c.marks;
        // "fail" always ends in an error, "flip" only when its child succeeded. In the other cases
        // the sequence reaches "after", even though a failing child has already reported "boom".
        const bool macro_fails = std::string_view(c.type) == "flow/decorators/fail" ||
                                 (std::string_view(c.type) == "flow/decorators/flip" && !c.child_fails);
        if (!macro_fails) expected.push_back(2);
        EXPECT_EQ(marks(), expected) << c.type;
    }
}

// ---- the benchmark graph ----

// The stored document holds the counting function and nothing else: from the entry (one integer
// parameter A) "index" is set to 2; a branch on `index <= A` runs a sequence whose first branch
// sets "var" to var + 1 and whose second sets "index" to index + 1 and leads back to the branch;
// when the comparison is false the function returns "var".
TEST(BenchmarkGraph, TheDocumentHoldsTheCountingFunction) {
    const gv6::GraphV6 g = benchmark_graph();
    // Links are counted at the outputs only. The inputs hold them as well, as follow() relies on
    // when it walks backwards, so counting both sides would count each link twice.
    std::size_t links = 0;
    for (const auto& [key, node] : g.nodes())
        for (const auto& socket : node.outputs) links += socket.links.size();
    EXPECT_EQ(g.nodes().size(), 14u);
    // The 15 links are 7 flow links, including the one that loops back to the branch, and 8 data
    // links.
    EXPECT_EQ(links, 15u);

    // The node at the other end of the one link of a socket, which must arrive at `far_pin`.
    const auto follow = [&g](const gv6::GraphNode* node, std::string_view socket, bool output,
                             std::string_view far_pin) -> const gv6::GraphNode* {
        // A null node passes through, so a chain of steps after a broken link ends in failed
        // comparisons instead of a crash.
        if (node == nullptr) return nullptr;
        const gv6::GraphSocket* s = output ? node->output(socket) : node->input(socket);
        // A socket with several links has no single far end. The branch's flow input is one, with
        // links from the first set and from the loop, so the walk reaches the branch only from the
        // other side.
        if (s == nullptr || s->links.size() != 1) {
            ADD_FAILURE() << node->type << " " << socket << ": expected one link";
            return nullptr;
        }
        EXPECT_EQ(s->links[0].pin, far_pin) << node->type << " " << socket;
        return g.node(s->links[0].node);
    };
    // to() walks downstream from an output and from() upstream from an input. The default far
    // pins, in-0 and out-0, fit most links, so only the exceptions are spelled out.
    const auto to = [&](const gv6::GraphNode* n, std::string_view out, std::string_view in = "in-0") {
        return follow(n, out, true, in);
    };
    const auto from = [&](const gv6::GraphNode* n, std::string_view in, std::string_view out = "out-0") {
        return follow(n, in, false, out);
    };
    // The node's type and the constants of its inputs, "type(in-1=value, ...)".
    const auto shape = [](const gv6::GraphNode* n) {
        // A readable placeholder lets a missing node fail as a text mismatch that shows what was
        // expected.
        if (n == nullptr) return std::string("<none>");
        // Linked inputs are left out, and each constant is followed by a comma, the last one too.
        // That is why the expected texts below end in ",)".
        std::string text = n->type + "(";
        for (const auto& socket : n->inputs)
            if (socket.value && socket.links.empty())
                text += socket.id + "=" + support::json::write_compact_json(socket.value->get()) + ",";
        return text + ")";
    };

    const gv6::GraphNode* entry = g.node(benchmark_entry_id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(shape(entry), "function/entry()");
    ASSERT_EQ(entry->outputs.size(), 2u);
    EXPECT_TRUE(entry->outputs[0].is_flow());
    EXPECT_EQ(g.socket_origin(*entry, false, 1).label, "A");
    EXPECT_EQ(entry->outputs[1].data_type, gv6::DataTypeName::named("i64"));

    const gv6::GraphNode* first = to(entry, "out-0");
    EXPECT_EQ(shape(first), R"(variable/set(in-1="index",in-2=2,))");
    const gv6::GraphNode* branch = to(first, "out-0");
    EXPECT_EQ(shape(branch), "flow/branch()");
    const gv6::GraphNode* compare = from(branch, "in-1");
    EXPECT_EQ(shape(compare), "compare/less_equal()");
    EXPECT_EQ(shape(from(compare, "in-0")), R"(variable/get(in-0="index",))");
    // The limit is read from the entry's second output on each comparison, so A is never copied
    // into a variable. Comparing pointers checks that it is this very node.
    EXPECT_EQ(from(compare, "in-1", "out-1"), entry);

    const gv6::GraphNode* sequence = to(branch, "out-0");
    EXPECT_EQ(shape(sequence), "flow/sequence()");
    struct Step {
        std::string_view out;
        std::string_view variable;
    };
    // Both steps have the same form, a set fed by an add of 1 to a get of the same variable. The
    // names include their quotes because shape() prints the constants as JSON.
    for (const Step& step : {Step{"out-0", R"("var")"}, Step{"out-1", R"("index")"}}) {
        SCOPED_TRACE(step.variable);
        const gv6::GraphNode* set = to(sequence, step.out);
        EXPECT_EQ(shape(set), fmt::format("variable/set(in-1={},)", step.variable));
        const gv6::GraphNode* add = from(set, "in-2");
        EXPECT_EQ(shape(add), "math/integer/add(in-1=1,)");
        EXPECT_EQ(shape(from(add, "in-0")), fmt::format("variable/get(in-0={},)", step.variable));
    }
    const gv6::GraphNode* set_var = to(sequence, "out-0");
    ASSERT_NE(set_var, nullptr);
    EXPECT_TRUE(set_var->outputs.at(0).links.empty()) << "the sequence goes on after the first branch";
    // The same pointer as the branch found from the entry means that the flow really closes a loop
    // and does not lead to a second, similar branch.
    EXPECT_EQ(to(to(sequence, "out-1"), "out-0"), branch) << "the second branch loops back";

    const gv6::GraphNode* ret = to(branch, "out-1");
    EXPECT_EQ(ret != nullptr ? ret->type : "", "function/return");
    EXPECT_EQ(shape(from(ret, "in-1")), R"(variable/get(in-0="var",))");

    auto text = exec_graph_toolbox::versions::inflate_raw(benchmark_graph_deflated(), benchmark_graph_inflated_size());
    ASSERT_TRUE(text);
    // The inflated size is stored apart from the compressed data and is passed to the inflation,
    // so the two must agree exactly.
    EXPECT_EQ(text->size(), benchmark_graph_inflated_size());
}

TEST(BenchmarkGraph, ACallWithAReturnsTheLoopCountAndKeepsTheStackBounded) {
    const registry::RegistryHandle handle = registry::new_with_builtins();
    struct Case {
        std::int64_t a, result;
    };
    // The index runs from 2 to A, so the body runs A - 1 times, and not at all below 2. For A = 3
    // it runs at 2 and 3, giving 2. For 0 and 1 "var" is never set and reads as 0.
    for (const Case& c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{3, 2}, Case{100'000, 99'999}}) {
        SCOPED_TRACE(c.a);
        // Each case builds with new resources. The variables live there, so reusing them would
        // carry "var" over from the previous case.
        auto g = load_and_build_graph(benchmark_graph(), handle, GraphResources::make(), 0);
        ASSERT_TRUE(g) << g.error().report();
        ASSERT_TRUE(std::holds_alternative<FunctionKind>(g->kind));
        GraphState s = GraphState::for_graph(*g);
        const NodeId entry = key_of(*g, benchmark_entry_id);
        // start() only sets the call up with its argument. drain() below runs it to the end and
        // records the greatest stack depth.
        ASSERT_TRUE(Runner::start(*g, s, entry, {Value::make(c.a)}));
        std::size_t max_stack = 0;
        EXPECT_EQ(drain(*g, s, &max_stack), Texts{});
        // The same limit holds for no iterations and for 99,999, so looping back to the branch
        // must not leave an entry behind on each round.
        EXPECT_LE(max_stack, 4u);
        ASSERT_EQ(s.returned.size(), 1u);
        EXPECT_EQ(s.returned[0].get<std::int64_t>(), c.result);

        // The same through the function call of the engine, on the same resources: "var"
        // goes on counting from where the first run left it.
        GraphState again = GraphState::for_graph(*g);
        auto out = Runner::call(*g, again, entry, {Value::make(c.a)});
        ASSERT_TRUE(out) << out.error().message();
        // The graph sets "index" back to 2 at its start but never resets "var". For A = 3 the
        // first run leaves 2, and the second adds 2 more and returns 4.
        EXPECT_EQ(out->at(0).get<std::int64_t>(), 2 * c.result);
    }
}

TEST(BenchmarkGraph, BothDriversCountTheSameStepsAndLeaveTheSameVariables) {
    // Each run gets fresh resources, so both start from unset variables. `foreign`: the state
    // runs under resources other than the ones the graph was built with, where the variable
    // nodes look their entries up by name instead of using the ones resolved at build.
    const registry::RegistryHandle handle = registry::new_with_builtins();
    // What one run leaves behind, for comparing the drivers. A run that fails returns early with
    // zeros, after its failure has been recorded.
    struct Run {
        std::int64_t result = 0;
        std::uint64_t steps = 0;
        std::size_t variables = 0;
    };
    auto run = [&](std::int64_t a, Driver driver, bool foreign) {
        Run r;
        auto g = load_and_build_graph(benchmark_graph(), handle, GraphResources::make(), 0);
        // EXPECT with an early return stands in for ASSERT, which cannot be used in a lambda that
        // returns a value.
        EXPECT_TRUE(g);
        if (!g) return r;
        GraphState s = GraphState::for_graph(*g);
        // The swap has to come before the call, so that the whole run sees only the foreign
        // resources.
        if (foreign) s.resources = GraphResources::make();
        auto out = Runner::call(*g, s, key_of(*g, benchmark_entry_id), {Value::make(a)}, driver);
        EXPECT_TRUE(out) << out.error().message();
        if (!out) return r;
        r.result = out->at(0).get<std::int64_t>();
        // Steps are compared exactly, so the fused driver must count every step it merges. This
        // also allows the last check: A = 51 gives 50 iterations and A = 1 none, so the difference
        // drops the fixed cost and leaves 17 * 50 = 850.
        r.steps = s.steps;
        // The variables are counted in the state's resources, not the graph's, so in a foreign run
        // this looks where the state points.
        r.variables = s.resources->resource<nodes::variables::GlobalVariables>()->size();
        return r;
    };
    for (const bool foreign : {false, true}) {
        // 0 and 1 skip the loop body, 2 runs it once and 50 runs it 49 times, so the drivers are
        // compared with and without iterations.
        for (const std::int64_t a : {0, 1, 2, 50}) {
            SCOPED_TRACE(::testing::Message() << "a " << a << (foreign ? " foreign" : ""));
            const Run stepwise = run(a, Driver::Stepwise, foreign);
            const Run fused = run(a, Driver::Fused, foreign);
            EXPECT_EQ(fused.result, stepwise.result);
            // Agreement alone would also hold if both drivers were wrong in the same way, so the
            // value is checked too. The lower bound of 0 matters for a = 0, where a - 1 would be
            // -1.
            EXPECT_EQ(fused.result, std::max<std::int64_t>(a - 1, 0));
            EXPECT_EQ(fused.steps, stepwise.steps);
            EXPECT_EQ(fused.variables, stepwise.variables);
        }
    }
    // 17 steps per loop iteration: 11 activations and 6 re-gatherings for pure inputs.
    EXPECT_EQ(run(51, Driver::Fused, false).steps - run(1, Driver::Fused, false).steps, 17u * 50);
}

}  // namespace
}  // namespace exec_graph_runner::graph::core_testing
