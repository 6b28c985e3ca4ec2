// `flow/parallel` and the debug log nodes run through the engine.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec-graph-runner/graph/debug_log.hpp"
#include "exec-graph-runner/nodes/debug_log/debug_log_nodes.hpp"
#include "exec-graph-runner/nodes/flow/parallel_node.hpp"
#include "exec-graph-runner/tests/graph_test_support.hpp"
#include "exec-graph-runner/tests/registry_test_fixture.hpp"

namespace exec_graph_runner::graph::testing {
namespace {

using core::Value;
using registry::testing::id_of;

// Checks that a parallel node turns its linked outflows into pending branches, and that debug log
// nodes write the right text, in the right order, to a log held in the shared resources. Tests
// wire a small graph behind the start node "s", step it to the end with run(), then read the log
// back through log_entries() or look at the GraphState. The state carries the stack, the pending
// futures and the returned values, so a test that wants a second run makes a second state. The
// last test skips the graph and calls an executor on a value table it fills itself.
class FlowDebugExecTest : public GraphFixture {
protected:
    // The order matters: the ids are looked up in the registry made on the first line, i64_array
    // is built from i64, and the signatures below use these ids.
    FlowDebugExecTest() {
        reg_ = std::make_unique<registry::Registry>(registry::testing::scalar_registry());
        i64 = id_of(*reg_, "i64");
        f64 = id_of(*reg_, "f64");
        text = id_of(*reg_, "string");
        boolean = id_of(*reg_, "boolean");
        i64_array = DataTypeId::concrete(i64.scalar(), registry::ContainerKind::Array);
        nodes::flow::register_parallel_node(*reg_);
        nodes::debug_log::register_debug_log_nodes(*reg_);
        // The data outputs here, the values in start_values() and the pins in add_start() must
        // keep the same order: number, text, boolean, array.
        define("t/start", Signature{}.output(flow).output(f64).output(text).output(boolean).output(i64_array),
               [](auto&) { return node::NodeExecutor::event_entry(); });
        // Records its constant mark in the returned list; no flow output.
        define("t/mark", Signature{}.input(flow).input(i64), [](auto&) {
            // Input 0 is the i64 pin, although the flow pin stands first in the signature: flow
            // pins take no place in the data inputs.
            return node::NodeExecutor::sync(node::make_sync([](ExecContext& ctx) -> support::Result<void> {
                auto mark = ctx.input(0);
                if (!mark) return std::unexpected(mark.error());
                ctx.state().returned.push_back(**mark);
                return {};
            }));
        });
        // "boom" comes back twice in the last graph test: as the error that run() collects and as
        // the text of a log entry.
        define("t/fail", Signature{}.input(flow), [](auto&) {
            return node::NodeExecutor::sync(
                node::make_sync([](ExecContext&) -> support::Result<void> { return support::fail("boom"); }));
        });
    }

    // The start node's outputs: 1.5, "abc", true, [1, 2, 3].
    std::vector<Value> start_values() const {
        // One value for each data output of t/start; the flow output has none.
        return {Value::make(1.5), Value::make(std::string("abc")), Value::make(true),
                Value::make(core::Array<std::int64_t>{1, 2, 3})};
    }
    // The key "s" is where run() starts, and the pin names are the ones the tests link to. The pin
    // "out" carries the flow.
    void add_start() {
        add("s", "t/start", {}, {{"out", flow}, {"x", f64}, {"t", text}, {"b", boolean}, {"arr", i64_array}});
    }

    // Steps the run from the start node to its end, applying spawned branches as they come;
    // the messages of the node errors on the way.
    std::vector<std::string> run(const Graph& g, GraphState& s) {
        std::vector<std::string> errors;
        auto started = Runner::start(g, s, key("s"), start_values());
        if (!started) {
            ADD_FAILURE() << started.error().message();
            return errors;
        }
        // The cap keeps a graph that never finishes from hanging the test.
        for (int guard = 0; guard < 1000; ++guard) {
            StepOutcome o = Runner::step(g, s);
            if (o.kind == StepOutcome::Kind::NodeError) errors.push_back(o.message);
            // A node error is noted but does not end the loop; stepping goes on until the engine
            // reports Finished.
            if (o.kind != StepOutcome::Kind::Finished) continue;
            // Finished means that the stack has run dry, not that the run is over: branches may
            // still wait in pending, and applying one gives the next step new work.
            if (s.pending.empty()) break;
            // Taken from the front, so branches are applied in the order they were spawned. The
            // entry is moved out before erase() destroys its place in the list.
            PendingFuture p = std::move(s.pending.front());
            s.pending.erase(s.pending.begin());
            // The loop does not wait for anything, so a future that is not ready here would be a
            // failure.
            EXPECT_TRUE(p.future->is_ready());
            auto applied = Runner::complete_async(g, s, p.node, p.future->take_ready());
            EXPECT_TRUE(applied) << applied.error().message();
        }
        return errors;
    }

    // Returns a copy of the entries in log order. If no DebugLog resource exists the result is
    // empty, so a test fails on its count and not on a missing log.
    std::vector<DebugLogEntry> log_entries() {
        auto log = resources->get_resource<DebugLog>();
        if (!log) return {};
        return {(*log)->entries.begin(), (*log)->entries.end()};
    }

    DataTypeId boolean, i64_array;
};

// Run 1 is left without a link on purpose. It must give no branch, yet it must still count when
// the outflows are numbered.
TEST_F(FlowDebugExecTest, ParallelSpawnsEachConnectedOutflowAndContinuesNowhere) {
    begin();
    add_start();
    add("par", "flow/parallel", {{"flow", flow}}, {{"Run 0", flow}, {"Run 1", flow}, {"Run 2", flow}});
    add("m0", "t/mark", {{"in", flow}, {"m", i64}}, {});
    add("m2", "t/mark", {{"in", flow}, {"m", i64}}, {});
    // The marks equal the number of the outflow that leads to them, so the returned list shows
    // which branches ran and in what order.
    constant("m0", "m", 0);
    constant("m2", "m", 2);
    flow_link("s", "out", "par", "flow");
    flow_link("par", "Run 0", "m0", "in");
    flow_link("par", "Run 2", "m2", "in");
    const Graph g = build_ok();
    GraphState s = GraphState::for_graph(g);
    // Started by hand and not through run(), which would apply the branches before they could be
    // looked at.
    ASSERT_TRUE(Runner::start(g, s, key("s"), start_values()));

    // The parallel node's activation: two pending branches, nothing left on the stack.
    const StepOutcome o = Runner::step(g, s);
    ASSERT_EQ(o.kind, StepOutcome::Kind::Executed);
    EXPECT_EQ(o.node, key("par"));
    EXPECT_TRUE(s.stack.empty());
    ASSERT_EQ(s.pending.size(), 2u);
    // Target node and outflow number. The second branch has number 2, not 1, because the unlinked
    // Run 1 keeps its number.
    const std::pair<std::string_view, std::uint64_t> expected[] = {{"m0", 0}, {"m2", 2}};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // The pending entry belongs to the parallel node that spawned it; the target is found in
        // the completion's stack.
        EXPECT_EQ(s.pending[i].node, key("par"));
        ASSERT_TRUE(s.pending[i].future->is_ready());
        AsyncCompletion c = s.pending[i].future->take_ready();
        EXPECT_TRUE(c.branch);
        ASSERT_EQ(c.stack.size(), 1u);
        // For i = 1 this is an entry for m2, reached from par through outflow 2.
        EXPECT_EQ(c.stack[0], (StackEntry{key(expected[i].first), 0, key("par"), expected[i].second, 0}));
    }
    // The completions were taken out above and not handed to complete_async(), so there is nothing
    // to step and no mark was recorded.
    EXPECT_EQ(Runner::step(g, s).kind, StepOutcome::Kind::Finished);
    EXPECT_TRUE(s.returned.empty());

    // Run whole, each branch runs its chain once, in outflow order.
    GraphState again = GraphState::for_graph(g);
    // A new state is needed, as the futures of the first one have been used up.
    EXPECT_TRUE(run(g, again).empty());
    ASSERT_EQ(again.returned.size(), 2u);
    EXPECT_EQ(again.returned[0].get<std::int64_t>(), 0);
    EXPECT_EQ(again.returned[1].get<std::int64_t>(), 2);
}

// With no outflow linked the node must succeed without spawning, and the flow simply stops there:
// no error, no pending branch, no stack entry.
TEST_F(FlowDebugExecTest, ParallelWithNothingConnectedEndsTheFlow) {
    begin();
    add_start();
    add("par", "flow/parallel", {{"flow", flow}}, {{"Run 0", flow}, {"Run 1", flow}});
    flow_link("s", "out", "par", "flow");
    const Graph g = build_ok();
    GraphState s = GraphState::for_graph(g);
    EXPECT_TRUE(run(g, s).empty());
    EXPECT_TRUE(s.pending.empty());
    EXPECT_TRUE(s.stack.empty());
}

// One log node of the chain and the text it must write.
struct LogCase {
    // Serves as the node's key in the graph and as the trace label.
    std::string name;
    std::vector<std::string> pins;  // start outputs linked to the log node, in order
    // The inputs' debug texts joined by a newline, in pin order. Strings appear in quotes, which
    // tells "abc" the text from a bare word.
    std::string text;
};

// The cases share one graph and one run: s, then "three", "one" and "array" in a chain. The
// entries must therefore come out in the order of the table.
TEST_F(FlowDebugExecTest, DebugLogWritesOneEntryOfDebugTextsPerActivation) {
    const LogCase cases[] = {
        {"three", {"x", "t", "b"}, "1.5\n\"abc\"\ntrue"},
        {"one", {"t"}, "\"abc\""},
        {"array", {"arr", "x"}, "[1, 2, 3]\n1.5"},
    };
    const std::pair<std::string_view, DataTypeId> start_pins[] = {
        {"x", f64}, {"t", text}, {"b", boolean}, {"arr", i64_array}};
    auto type_of_pin = [&](std::string_view pin) {
        for (auto [name, type] : start_pins)
            if (name == pin) return type;
        // The fallback type just lets the lambda return; the test has failed by then.
        ADD_FAILURE() << pin;
        return f64;
    };

    begin();
    add_start();
    // The end of the chain so far. The start node's flow output is called "out", while that of a
    // log node is "flow", so the pin name has to move along with the node.
    std::string previous = "s";
    std::string previous_pin = "out";
    for (const LogCase& c : cases) {
        // The flow pin takes index 0, so data pin i is found at inputs[i + 1] when it is linked
        // below.
        std::vector<DocPin> inputs{{"flow", flow}};
        // Builds the names of a repeated pin: for "three" they are "User Defined", "User Defined..
        // 1" and "User Defined.. 2".
        for (std::size_t i = 0; i < c.pins.size(); ++i)
            inputs.push_back({i == 0 ? "User Defined" : fmt::format("User Defined.. {}", i), type_of_pin(c.pins[i])});
        add(c.name, "debug/log", inputs, {{"flow", flow}});
        // data_link() names the receiving pin first and the source second, the reverse of
        // flow_link().
        for (std::size_t i = 0; i < c.pins.size(); ++i) data_link(c.name, inputs[i + 1].name, "s", c.pins[i]);
        flow_link(previous, previous_pin, c.name, "flow");
        previous = c.name;
        previous_pin = "flow";
    }
    const Graph g = build_ok();
    GraphState s = GraphState::for_graph(g);
    EXPECT_TRUE(run(g, s).empty());

    const std::vector<DebugLogEntry> entries = log_entries();
    ASSERT_EQ(entries.size(), std::size(cases));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(entries[i].node, key(cases[i].name));
        EXPECT_EQ(std::get<DebugLogMessage>(entries[i].payload), (DebugLogMessage{cases[i].text, 0}));
    }
}

// Old and new node are chained in pairs over the same source pin, so the log reads old_t, new_t,
// old_arr, new_arr, old_x, new_x.
TEST_F(FlowDebugExecTest, DebugLog2WritesTheSameTextAsTheOldNodeWithOneInput) {
    begin();
    add_start();
    const std::pair<std::string, DataTypeId> inputs[] = {{"t", text}, {"arr", i64_array}, {"x", f64}};
    std::string previous = "s";
    std::string previous_pin = "out";
    for (const auto& [pin, type] : inputs) {
        for (std::string_view kind : {"debug/log", "debug/log/2"}) {
            const std::string name = fmt::format("{}_{}", kind == "debug/log" ? "old" : "new", pin);
            // The two node types name their input pin differently.
            const std::string in = kind == "debug/log" ? "User Defined" : "Log";
            add(name, kind, {{"flow", flow}, {in, type}}, {{"flow", flow}});
            data_link(name, in, "s", pin);
            flow_link(previous, previous_pin, name, "flow");
            previous = name;
            previous_pin = "flow";
        }
    }
    const Graph g = build_ok();
    GraphState s = GraphState::for_graph(g);
    EXPECT_TRUE(run(g, s).empty());

    const std::vector<DebugLogEntry> entries = log_entries();
    ASSERT_EQ(entries.size(), 6u);
    // Walks the pairs: the even entry is the old node's, the odd one the new node's. At i = 4 the
    // input is inputs[2], so the key is new_x.
    for (std::size_t i = 0; i < 6; i += 2) {
        const auto& old_node = std::get<DebugLogMessage>(entries[i].payload);
        const auto& new_node = std::get<DebugLogMessage>(entries[i + 1].payload);
        EXPECT_EQ(old_node, new_node);
        EXPECT_EQ(new_node.level, 0);
        EXPECT_EQ(entries[i + 1].node, key(fmt::format("new_{}", inputs[i / 2].first)));
    }
    // Entry 2 is old_arr. A fixed text here shows that the pairs do not agree merely by being
    // empty.
    EXPECT_EQ(std::get<DebugLogMessage>(entries[2].payload).text, "[1, 2, 3]");
}

// The log keeps the order of execution, and a failing node adds an entry of its own although it is
// not a log node.
TEST_F(FlowDebugExecTest, DebugEntryPrecedesTheErrorOfTheNextNode) {
    begin();
    add_start();
    add("log", "debug/log/2", {{"flow", flow}, {"Log", f64}}, {{"flow", flow}});
    add("fail", "t/fail", {{"in", flow}}, {});
    data_link("log", "Log", "s", "x");
    flow_link("s", "out", "log", "flow");
    flow_link("log", "flow", "fail", "in");
    const Graph g = build_ok();
    GraphState s = GraphState::for_graph(g);
    EXPECT_EQ(run(g, s), std::vector<std::string>{"boom"});

    const std::vector<DebugLogEntry> entries = log_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].node, key("log"));
    EXPECT_EQ(std::get<DebugLogMessage>(entries[0].payload), (DebugLogMessage{"1.5", 0}));
    EXPECT_EQ(entries[1].node, key("fail"));
    // Level 1 marks the entry of a node error; the log nodes write level 0.
    EXPECT_EQ(std::get<DebugLogMessage>(entries[1].payload), (DebugLogMessage{"boom", 1}));
}

// The executor on a hand-made value table (an empty value is an unset slot).
TEST_F(FlowDebugExecTest, DebugLogExecutorLogsAllInputsOrNothing) {
    begin();
    // Kept in scope for the whole test, since def and the build contexts refer to the registry
    // read through it.
    auto view = handle->read();
    const node::NodeDefinition* def = (**view).get_node("debug/log");
    // With no inputs the node still logs, with an empty text. One unset input, first or last, must
    // keep the whole entry out.
    const struct {
        std::vector<Value> inputs;
        std::optional<std::string> text;  // none: fails with "input is not set"
    } cases[] = {
        {{}, ""},
        {{Value::make(1.5)}, "1.5"},
        {{Value::make(1.5), Value()}, std::nullopt},
        {{Value(), Value::make(1.5)}, std::nullopt},
    };
    // An arbitrary id; what counts is that it reappears in the entry.
    const NodeId node{3, 1};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inputs.size());
        std::vector<node::BuildInput> inputs(c.inputs.size(), node::BuildInput{f64, "User Defined"});
        const node::BuildContext build{.inputs = inputs, .registry = **view, .registry_handle = handle,
                                       .resources = resources};
        const node::NodeExecutor exec = def->build(build);
        ASSERT_EQ(exec.kind(), node::NodeExecutor::Kind::Sync);
        // The executor asks for no memory of its own.
        EXPECT_TRUE(exec.memory().empty());

        // A fresh log per case, because the checks below count entries from zero.
        resources->insert(DebugLog{});
        // One value slot per input and none for a result, as the node has no data output.
        GraphState s(RunTemplate{resources, 0, c.inputs.size(), 0});
        for (std::size_t i = 0; i < c.inputs.size(); ++i) s.values[i] = c.inputs[i];
        std::optional<StackEntry> continuation;
        // The last four numbers lay out the slots: inputs from 0, how many, outputs from there on,
        // and 0 outputs.
        ExecContext ctx(node, 0, {}, {}, s, continuation, 0, c.inputs.size(), c.inputs.size(), 0);
        auto r = exec.sync_closure()->call(ctx);
        const std::vector<DebugLogEntry> entries = log_entries();
        if (c.text) {
            ASSERT_TRUE(r) << r.error().message();
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].node, node);
            EXPECT_EQ(std::get<DebugLogMessage>(entries[0].payload), (DebugLogMessage{*c.text, 0}));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "input is not set");
            // In the case {1.5, unset} the first input could have been written, but a partial
            // entry is not allowed.
            EXPECT_TRUE(entries.empty());
        }
    }
}

}  // namespace
}  // namespace exec_graph_runner::graph::testing
