// The flow control nodes run through real graphs: branches, nested sequences, selectors and
// tries catching errors of synchronous and asynchronous nodes, while loops, throw and lotto.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-runner/tests/core_nodes_support.hpp"

namespace exec_graph_runner::graph::core_testing {
namespace {

using Marks = std::vector<std::int64_t>;
using Texts = std::vector<std::string>;

// Returns the texts of the level 1 messages in log order. The payload is a variant, so an entry of
// another kind gives a null pointer and is skipped, as is a message of another level. An empty log
// gives an empty list.
std::vector<std::string> error_messages(GraphResources& resources) {
    std::vector<std::string> out;
    for (const DebugLogEntry& e : take_log(resources)) {
        const auto* m = std::get_if<DebugLogMessage>(&e.payload);
        if (m != nullptr && m->level == 1) out.push_back(m->text);
    }
    return out;
}

TEST_F(CoreNodesTest, BranchFollowsTheCondition) {
    for (const bool condition : {true, false}) {
        // The marks live in the fixture's trace and not in the graph, so both passes append to the
        // same list. Without this reset the second pass would compare 1, 2 with the expected 2.
        trace->marks.clear();
        Doc d;
        d.start("s");
        // Pin 1 carries the condition as a constant of the node, so no data link is needed. True
        // leaves through output 0 and marks 1, false leaves through output 1 and marks 2.
        d.node("b", "flow/branch", {in(0, "flow"), in(1, "boolean", boost::json::value(condition))},
               {out(0, "flow"), out(1, "flow")});
        d.mark("t", 1);
        d.mark("f", 2);
        d.link("s", 0, "b", 0);
        d.link("b", 0, "t", 0);
        d.link("b", 1, "f", 0);
        EXPECT_EQ(run(std::move(d)), Texts{});
        EXPECT_EQ(marks(), condition ? Marks{1} : Marks{2});
    }
}

// Outer sequence: Then 0 marks 1, Then 1 is unconnected, Then 2 runs an inner sequence
// marking 2 and 3; the outer sequence's own chain (after the inner one) marks nothing else.
TEST_F(CoreNodesTest, NestedSequencesRunEveryChainToItsEndInOrder) {
    Doc d;
    d.start("s");
    d.sequence("outer", 3);
    d.sequence("inner", 2);
    d.mark("m1", 1);
    d.mark("m2", 2);
    d.mark("m3", 3);
    d.mark("m4", 4);
    d.link("s", 0, "outer", 0);
    d.link("outer", 0, "m1", 0);
    // Output 1 of outer has no link. The sequence has to step over it to output 2 rather than end
    // there.
    d.link("outer", 2, "inner", 0);
    d.link("inner", 0, "m2", 0);
    // m4 hangs behind m2, inside the chain of inner's output 0. Mark 4 therefore comes before mark
    // 3: inner may dispatch output 1 only once the chain m2, m4 has run to its end.
    d.link("m2", 0, "m4", 0);
    d.link("inner", 1, "m3", 0);
    Graph g = build_ok(std::move(d));
    // The state is made here and handed to the run, so that its stack and memory can still be
    // looked at afterwards.
    GraphState s = GraphState::for_graph(g);
    EXPECT_EQ(run_from(g, s, "s"), Texts{});
    EXPECT_EQ(marks(), (Marks{1, 2, 4, 3}));
    EXPECT_TRUE(s.stack.empty());
    // Both sequences dispatched their last output: their indexes are cleared.
    for (const char* id : {"outer", "inner"}) {
        const NodeSlot* slot = g.node(key_of(g, id));
        ASSERT_EQ(slot->memory_count, 1u);
        // The one memory cell of a sequence keeps its index between activations. Null means that
        // no index is stored, so nothing of the finished pass is left for a later one.
        EXPECT_EQ(s.memory(g.memory_of(*slot)[0]), nullptr) << id;
    }
}

TEST_F(CoreNodesTest, SequenceWithoutOutputsDoesNothing) {
    Doc d;
    d.start("s");
    d.sequence("q", 0);
    d.link("s", 0, "q", 0);
    // No outputs counts as success for a sequence: the run ends without an error. A selector
    // without outputs fails instead.
    EXPECT_EQ(run(std::move(d)), Texts{});
    EXPECT_EQ(marks(), Marks{});
}

// A sequence whose last output loops back to a branch in front of it (the shape of a counting
// loop): every pass dispatches the last output and leaves no entry behind.
TEST_F(CoreNodesTest, LoopThroughTheLastOutputOfASequenceKeepsTheStackBounded) {
    Doc d;
    d.start("s");
    // Stores i = 0 before the branch is reached for the first time. The loop goes back to b and
    // not to this node, so the start value is written once.
    d.node("set0", "variable/set/local",
           {in(0, "flow"), in(1, "string", boost::json::value("i")), in(2, "i64", boost::json::value(0))},
           {out(0, "flow")});
    // get, lt and inc have no flow pins; they are evaluated when a flow node needs their value.
    // The condition has to be computed anew in every pass: a result kept from the first one, 0 <
    // 2000, would hold forever.
    d.node("get", "variable/get/local", {in(0, "string", boost::json::value("i"))}, {out(0, "i64")});
    d.node("lt", "compare/less", {in(0, "i64"), in(1, "i64", boost::json::value(2000))}, {out(0, "boolean")});
    d.node("b", "flow/branch", {in(0, "flow"), in(1, "boolean")}, {out(0, "flow"), out(1, "flow")});
    d.sequence("q", 2);
    d.node("inc", "math/integer/add", {in(0, "i64"), in(1, "i64", boost::json::value(1))}, {out(0, "i64")});
    d.node("set", "variable/set/local", {in(0, "flow"), in(1, "string", boost::json::value("i")), in(2, "i64")},
           {out(0, "flow")});
    d.mark("done", 7);
    d.link("s", 0, "set0", 0);
    d.link("set0", 0, "b", 0);
    d.link("get", 0, "lt", 0);
    d.link("lt", 0, "b", 1);
    d.link("b", 0, "q", 0);
    d.link("get", 0, "inc", 0);
    d.link("inc", 0, "set", 2);
    // Only output 1, the last one, is linked, and its chain leads back to b. Control thus reaches
    // q again before this chain has come to an end, so an entry left by the last output would pile
    // up once per pass.
    d.link("q", 1, "set", 0);
    d.link("set", 0, "b", 0);
    d.link("b", 1, "done", 0);
    Graph g = build_ok(std::move(d));
    GraphState s = GraphState::for_graph(g);
    ASSERT_TRUE(Runner::start(g, s, key_of(g, "s"), {}));
    std::size_t max_stack = 0;
    EXPECT_EQ(drain(g, s, &max_stack), Texts{});
    EXPECT_EQ(marks(), Marks{7});
    // The body runs 2000 times, for i = 0 to 1999. One entry left behind per pass would take the
    // stack to about 2000, while the entries in use within a single pass fit into 4.
    EXPECT_LE(max_stack, 4u);
}

// Try 0 throws, Try 1 marks, Try 2 is never reached.
TEST_F(CoreNodesTest, SelectorStopsAtTheFirstOutputThatSucceeds) {
    Doc d;
    d.start("s");
    d.node("sel", "flow/selector", {in(0, "flow")}, {out(0, "flow"), out(1, "flow"), out(2, "flow")});
    d.throw_node("t", "first fails");
    d.mark("m1", 1);
    d.mark("m2", 2);
    d.mark("after", 9);
    d.link("s", 0, "sel", 0);
    d.link("sel", 0, "t", 0);
    d.link("sel", 1, "m1", 0);
    d.link("sel", 2, "m2", 0);
    // The returned texts include errors that a node has caught, so a text here does not mean that
    // the run was broken off. After "first fails" the selector goes on to output 1, whose chain
    // ends without an error, and output 2 is not tried.
    EXPECT_EQ(run(std::move(d)), Texts{"first fails"});
    EXPECT_EQ(marks(), Marks{1});
    EXPECT_EQ(error_messages(*resources), Texts{"first fails"});
}

// Every output fails (one of them in an asynchronous node): each failure is logged, then the
// selector fails and its own error reaches the enclosing try.
TEST_F(CoreNodesTest, SelectorWhoseOutputsAllFailFailsIntoTheEnclosingTry) {
    Doc d;
    d.start("s");
    d.node("try", "flow/try", {in(0, "flow")}, {out(0, "flow"), out(1, "flow"), out(2, "flow")});
    d.node("sel", "flow/selector", {in(0, "flow")}, {out(0, "flow"), out(1, "flow"), out(2, "flow")});
    d.throw_node("t", "one");
    d.node("f", "t/fail", {in(0, "flow")}, {out(0, "flow")});
    // True on pin 1 makes this asynchronous node fail, so the last output fails as well and the
    // selector has nothing left to try.
    d.node("a", "t/async", {in(0, "flow"), in(1, "boolean", boost::json::value(true))}, {out(0, "flow")});
    d.mark("ok", 1);
    d.mark("failed", 2);
    d.link("s", 0, "try", 0);
    d.link("try", 0, "sel", 0);
    d.link("sel", 0, "t", 0);
    d.link("sel", 1, "f", 0);
    d.link("sel", 2, "a", 0);
    d.link("try", 1, "ok", 0);
    d.link("try", 2, "failed", 0);
    Graph g = build_ok(std::move(d));
    GraphState s = GraphState::for_graph(g);
    // The order of the texts follows the path: outputs 0, 1 and 2 fail in turn, and only then does
    // the selector raise its own error. The try catches that last one, so mark 2 is set once and
    // not once per failed output.
    EXPECT_EQ(run_from(g, s, "s"), (Texts{"one", "boom", "async boom", "All branches have failed"}));
    EXPECT_EQ(marks(), Marks{2});
    // The catch entries of both the selector and the try have to be gone when the run is over.
    EXPECT_TRUE(s.stack.empty());
}

TEST_F(CoreNodesTest, SelectorWithoutOutputsFails) {
    Doc d;
    d.start("s");
    d.node("sel", "flow/selector", {in(0, "flow")}, {});
    d.link("s", 0, "sel", 0);
    // With no output that could succeed, the selector fails at once, with the same text as when
    // all its outputs were tried in vain.
    EXPECT_EQ(run(std::move(d)), Texts{"All branches have failed"});
}

// The inner try catches the inner error; the outer try then succeeds.
TEST_F(CoreNodesTest, NestedTriesCatchAtTheInnermost) {
    Doc d;
    d.start("s");
    for (const char* id : {"outer", "inner"})
        d.node(id, "flow/try", {in(0, "flow")}, {out(0, "flow"), out(1, "flow"), out(2, "flow")});
    d.node("f", "t/fail", {in(0, "flow")}, {out(0, "flow")});
    d.mark("inner_ok", 1);
    d.mark("inner_failed", 2);
    d.mark("outer_ok", 3);
    d.mark("outer_failed", 4);
    d.link("s", 0, "outer", 0);
    d.link("outer", 0, "inner", 0);
    d.link("inner", 0, "f", 0);
    d.link("inner", 1, "inner_ok", 0);
    d.link("inner", 2, "inner_failed", 0);
    d.link("outer", 1, "outer_ok", 0);
    d.link("outer", 2, "outer_failed", 0);
    // The path is outer, inner, f. The error goes to inner's output 2, which sets mark 2. The
    // error is then dealt with, so when that chain ends outer sees a success and takes output 1,
    // which sets mark 3. Mark 4 would mean that the error had also reached outer.
    EXPECT_EQ(run(std::move(d)), Texts{"boom"});
    EXPECT_EQ(marks(), (Marks{2, 3}));
}

TEST_F(CoreNodesTest, TryCatchesTheErrorOfAnAsynchronousNode) {
    for (const bool fail : {true, false}) {
        trace->marks.clear();
        Doc d;
        d.start("s");
        d.node("try", "flow/try", {in(0, "flow")}, {out(0, "flow"), out(1, "flow"), out(2, "flow")});
        d.node("a", "t/async", {in(0, "flow"), in(1, "boolean", boost::json::value(fail))}, {out(0, "flow")});
        d.mark("in_chain", 5);
        d.mark("ok", 1);
        d.mark("failed", 2);
        d.link("s", 0, "try", 0);
        d.link("try", 0, "a", 0);
        d.link("a", 0, "in_chain", 0);
        d.link("try", 1, "ok", 0);
        d.link("try", 2, "failed", 0);
        // The catch entry has to outlast the wait for the asynchronous node. On failure the rest
        // of the chain is dropped, so mark 5 is missing and only 2 is set. On success the chain
        // goes on to mark 5 first, and the try takes output 1 after it.
        EXPECT_EQ(run(std::move(d)), fail ? Texts{"async boom"} : Texts{});
        EXPECT_EQ(marks(), fail ? Marks{2} : (Marks{5, 1}));
    }
}

TEST_F(CoreNodesTest, TryWithAnUnconnectedFlowSucceedsAtOnce) {
    Doc d;
    d.start("s");
    d.node("try", "flow/try", {in(0, "flow")}, {out(0, "flow"), out(1, "flow"), out(2, "flow")});
    d.mark("ok", 1);
    d.link("s", 0, "try", 0);
    // Output 0 has no link, so the guarded chain is empty and cannot fail. The try still has to
    // come back and take output 1.
    d.link("try", 1, "ok", 0);
    EXPECT_EQ(run(std::move(d)), Texts{});
    EXPECT_EQ(marks(), Marks{1});
}

// while (i < limit) { mark i; i = i + 1 } mark 99
void while_doc(Doc& d, std::int64_t limit) {
    // Adds the nodes of the loop to an empty document. No node sets i before the loop, and the
    // tests expect the first mark to be 0, so a variable that was not set has to read as 0 here.
    d.start("s");
    d.node("w", "flow/while_loop", {in(0, "flow"), in(1, "boolean")}, {out(0, "flow"), out(1, "flow")});
    d.node("get", "variable/get/local/2", {in(0, "var_name", boost::json::value("i"))}, {out(0, "i64")});
    d.node("lt", "compare/less", {in(0, "i64"), in(1, "i64", boost::json::value(limit))}, {out(0, "boolean")});
    d.node("body", "t/mark", {in(0, "flow"), in(1, "i64")}, {out(0, "flow")});
    d.node("inc", "math/integer/add", {in(0, "i64"), in(1, "i64", boost::json::value(1))}, {out(0, "i64")});
    d.node("set", "variable/set/local/2", {in(0, "flow"), in(1, "var_name", boost::json::value("i")), in(2, "i64")},
           {out(0, "flow")});
    d.mark("done", 99);
    d.link("s", 0, "w", 0);
    d.link("get", 0, "lt", 0);
    // The condition hangs on get through lt, so each return to w must read i again. That is how
    // the assignment made in the body can end the loop.
    d.link("lt", 0, "w", 1);
    d.link("w", 0, "body", 0);
    d.link("get", 0, "body", 1);
    // The body marks i before set raises it, so the marks start at 0 and not at 1. The flow output
    // of set has no link: the chain ends there, and the loop's own entry on the stack brings
    // control back to w.
    d.link("body", 0, "set", 0);
    d.link("get", 0, "inc", 0);
    d.link("inc", 0, "set", 2);
    d.link("w", 1, "done", 0);
}

TEST_F(CoreNodesTest, WhileLoopRepeatsItsBodyWhileTheConditionHolds) {
    Doc d;
    while_doc(d, 3);
    EXPECT_EQ(run(std::move(d)), Texts{});
    // With limit 3 the body runs for i = 0, 1 and 2. At i = 3 the test 3 < 3 is false and output 1
    // sets mark 99 once.
    EXPECT_EQ(marks(), (Marks{0, 1, 2, 99}));
}

TEST_F(CoreNodesTest, WhileLoopWithAFalseConditionGoesStraightToCompleted) {
    Doc d;
    while_doc(d, 0);
    EXPECT_EQ(run(std::move(d)), Texts{});
    // The condition is tested before the first pass: 0 < 0 is false, so the body does not run even
    // once.
    EXPECT_EQ(marks(), Marks{99});
}

// An error in the body abandons the loop: its re-entry is unwound with the rest.
TEST_F(CoreNodesTest, WhileLoopIsAbandonedByAnErrorInItsBody) {
    Doc d;
    d.start("s");
    // The condition is a constant true, so nothing but the error can end this run. If the loop's
    // entry stayed on the stack, "boom" would come again and again instead of once.
    d.node("w", "flow/while_loop", {in(0, "flow"), in(1, "boolean", boost::json::value(true))},
           {out(0, "flow"), out(1, "flow")});
    d.node("f", "t/fail", {in(0, "flow")}, {out(0, "flow")});
    d.link("s", 0, "w", 0);
    d.link("w", 0, "f", 0);
    EXPECT_EQ(run(std::move(d)), Texts{"boom"});
}

TEST_F(CoreNodesTest, ThrowFailsWithItsTextAndDocumentsItsDefault) {
    {
        // The view lives only in this block, so it is no longer held when the graphs below are
        // built and run.
        auto view = handle->read();
        const registry::NodeEntry* entry = (*view)->node_entry("flow/throw");
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(entry->docs.data_inputs.size(), 1u);
        ASSERT_TRUE(entry->docs.data_inputs[0].default_value.has_value());
        EXPECT_EQ(entry->docs.data_inputs[0].default_value->get(), boost::json::value("Assertion failed"));
    }
    // The default as the editor writes it into a new node, and a text of its own.
    for (const char* text : {"Assertion failed", "speed too high"}) {
        Doc d;
        d.start("s");
        d.throw_node("t", text);
        d.link("s", 0, "t", 0);
        EXPECT_EQ(run(std::move(d)), Texts{text});
        // Equality with a single text also shows, in the second pass, that the log holds nothing
        // of the first one.
        EXPECT_EQ(error_messages(*resources), Texts{text});
    }
}

TEST_F(CoreNodesTest, LottoPicksEveryOutputEvenlyAndNothingWithoutOutputs) {
    Doc d;
    d.start("s");
    d.node("l", "flow/lotto", {in(0, "flow")}, {out(0, "flow"), out(1, "flow"), out(2, "flow")});
    for (int k = 0; k < 3; ++k) {
        d.mark("m" + std::to_string(k), k);
        d.link("l", k, "m" + std::to_string(k), 0);
    }
    d.link("s", 0, "l", 0);
    Graph g = build_ok(std::move(d));
    // Each output is expected 1000 times in 3000 runs. The standard deviation is the root of 3000
    // * 1/3 * 2/3, about 26, so the limits of 150 to either side are more than five deviations
    // wide and an even choice practically never fails here.
    constexpr int runs = 3000;
    for (int r = 0; r < runs; ++r) {
        // The graph is shared by the runs, but each one gets a state of its own, so no run can
        // carry anything over to the next through it.
        GraphState s = GraphState::for_graph(g);
        ASSERT_EQ(run_from(g, s, "s"), Texts{});
    }
    // The marks of all runs add up in the trace. A total equal to the number of runs rules out
    // draws that pick nothing or more than one output on average.
    ASSERT_EQ(marks().size(), static_cast<std::size_t>(runs));
    std::map<std::int64_t, int> counts;
    for (std::int64_t m : marks()) ++counts[m];
    for (int k = 0; k < 3; ++k) {
        EXPECT_GT(counts[k], 850) << k;
        EXPECT_LT(counts[k], 1150) << k;
    }

    Doc none;
    none.start("s");
    none.node("l", "flow/lotto", {in(0, "flow")}, {});
    none.link("s", 0, "l", 0);
    // Without outputs there is nothing to draw from; the node ends quietly, like a sequence and
    // unlike a selector.
    EXPECT_EQ(run(std::move(none)), Texts{});
}

// The entries each node leaves below its continuation after its first activation on pin 0.
TEST_F(CoreNodesTest, LoopAndCatchNodesPushTheirEntriesBelowTheContinuation) {
    // The pin number with all bits set marks a node's re-entry, and the one below it the
    // selector's catch entry. Both lie far above the numbers of real pins.
    constexpr std::uint64_t all = ~std::uint64_t{0};
    struct Case {
        const char* type;
        std::vector<gv6::Socket> inputs;
        int outputs;
        // (pin, catch flag) of the node's own entries, bottom first
        std::vector<std::pair<std::uint64_t, std::uint8_t>> own;
    };
    // A sequence leaves a re-entry only while outputs remain, so with one output it leaves none.
    // Selector and try put the catch entry at the bottom and the success re-entry above it:
    // success pops the re-entry first and finds its catch entry next, while an error unwinds down
    // to the flagged entry. For the try these are its real outputs, 2 for failure and 1 for
    // success.
    const Case cases[] = {
        {"flow/sequence", {in(0, "flow")}, 2, {{all, 0}}},
        {"flow/sequence", {in(0, "flow")}, 1, {}},
        {"flow/selector", {in(0, "flow")}, 2, {{all - 1, 1}, {all, 0}}},
        {"flow/try", {in(0, "flow")}, 3, {{2, 1}, {1, 0}}},
        {"flow/while_loop", {in(0, "flow"), in(1, "boolean", boost::json::value(true))}, 2, {{all, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " with " + std::to_string(c.outputs) + " outputs");
        Doc d;
        d.start("s");
        std::vector<gv6::Socket> outs;
        for (int k = 0; k < c.outputs; ++k) outs.push_back(out(k, "flow"));
        d.node("n", c.type, c.inputs, std::move(outs));
        d.mark("m", 1);
        d.link("s", 0, "n", 0);
        d.link("n", 0, "m", 0);
        Graph g = build_ok(std::move(d));
        GraphState s = GraphState::for_graph(g);
        ASSERT_TRUE(Runner::start(g, s, key_of(g, "s"), {}));
        // After the start the first step is already the activation of n, so the stack now shows
        // what this one activation pushed.
        ASSERT_EQ(Runner::step_plain(g, s).kind, StepOutcome::Kind::Executed);
        const NodeId n = key_of(g, "n");
        ASSERT_EQ(s.stack.size(), c.own.size() + 1);
        for (std::size_t i = 0; i < c.own.size(); ++i) {
            // The entry names the node and pin to enter, then the node and output it came from,
            // then the catch flag. A node's own entries come from itself and through no output.
            EXPECT_EQ(s.stack[i], (StackEntry{n, c.own[i].first, n, no_outflow, c.own[i].second})) << i;
        }
        // The continuation has to lie on top, since the top entry runs next: m must run before n
        // is entered again.
        EXPECT_EQ(s.stack.back(), (StackEntry{key_of(g, "m"), 0, n, 0, 0}));
    }
}

// A success re-entry that does not find its catch entry on top of the stack.
TEST_F(CoreNodesTest, SuccessReentryWithoutItsCatchEntryIsAnError) {
    struct Case {
        const char* type;
        std::uint64_t pin;
        const char* error;
    };
    for (const Case& c : {Case{"flow/try", 1, "execution stack corrupted"},
                          Case{"flow/selector", ~std::uint64_t{0}, "All branches have failed"}}) {
        Doc d;
        d.start("s");
        d.node("n", c.type, {in(0, "flow")}, {out(0, "flow"), out(1, "flow"), out(2, "flow")});
        d.link("s", 0, "n", 0);
        Graph g = build_ok(std::move(d));
        GraphState s = GraphState::for_graph(g);
        const NodeId n = key_of(g, "n");
        // The re-entry is put on the stack by hand, with no start and no catch entry below it. The
        // try notices the missing entry. The selector has not run in this fresh state and so has
        // no index, which it reports as all branches having failed.
        s.stack.push_back(StackEntry{n, c.pin, n, no_outflow, 0});
        EXPECT_EQ(drain(g, s), Texts{c.error}) << c.type;
    }
    // A selector whose index is set (it ran) but whose catch entry is gone.
    Doc d;
    d.start("s");
    d.node("n", "flow/selector", {in(0, "flow")}, {out(0, "flow")});
    d.link("s", 0, "n", 0);
    Graph g = build_ok(std::move(d));
    GraphState s = GraphState::for_graph(g);
    ASSERT_TRUE(Runner::start(g, s, key_of(g, "s"), {}));
    ASSERT_EQ(Runner::step_plain(g, s).kind, StepOutcome::Kind::Executed);
    // Output 0 has no link, so there is no continuation, just the catch entry at the bottom and
    // the success re-entry above it.
    ASSERT_EQ(s.stack.size(), 2u);
    s.stack.erase(s.stack.begin());  // drop the catch entry
    EXPECT_EQ(drain(g, s), Texts{"execution stack corrupted"});
}

TEST_F(CoreNodesTest, FlowNodesCarryTheirDocsAndCategory) {
    auto view = handle->read();
    struct Row {
        const char* name;
        const char* label;
        std::size_t flow_outputs;
    };
    // Sequence, selector and lotto document a single flow output although graphs give them any
    // number, zero included: the one entry stands for the whole repeated pin.
    for (const Row& row : {Row{"flow/branch", "Branch", 2}, Row{"flow/sequence", "Sequence", 1},
                           Row{"flow/selector", "Selector", 1}, Row{"flow/lotto", "Lotto", 1},
                           Row{"flow/while_loop", "While Loop", 2}, Row{"flow/throw", "Throw", 0},
                           Row{"flow/try", "Try", 3}}) {
        const registry::NodeEntry* entry = (*view)->node_entry(row.name);
        ASSERT_NE(entry, nullptr) << row.name;
        EXPECT_EQ(entry->docs.label, row.label);
        EXPECT_EQ(registry::category_path_text(*entry->docs.category), "Utilities/Flow Control");
        EXPECT_EQ(entry->docs.flow_outputs.size(), row.flow_outputs) << row.name;
        ASSERT_EQ(entry->docs.flow_inputs.size(), 1u);
        EXPECT_EQ(entry->docs.flow_inputs[0].name, "flow");
    }
}

}  // namespace
}  // namespace exec_graph_runner::graph::core_testing
