// Graph variables written by loops that the fused driver runs on several threads at once.
// The compiled code keeps a variable's lock from a block's load of it to the block's store and
// across the writes that follow: concurrent loops must lose no update, and a thread waiting
// for the lock must get it while a loop still runs. A state bound ahead of its first event runs
// as one bound by its first run.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/nodes/variables/global_variables.hpp"
#include "exec-graph-runner/tests/core_nodes_support.hpp"

namespace exec_graph_runner::graph::core_testing {
namespace {

using nodes::variables::GlobalVariables;

// An integer add that wraps around where the catalogue's fails: the engine's add runs it, and
// its overflow (the operation's rare path) goes to this function, which succeeds.
support::Result<std::int64_t> wrapping_add(const std::int64_t& a, const std::int64_t& b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// The same add as a value function of its own whose kernel leaves the adds that overflow to
// its call: the loop runs the kernel, and its general step where the kernel declines.
class DecliningAdd final : public node::SyncClosure {
public:
    support::Result<void> call(ExecContext& ctx) const override {
        const core::InputRefs inputs = ctx.inputs();
        if (inputs.size() < 2) return support::fail("two inputs");
        const auto* a = inputs[0].get_if<std::int64_t>();
        const auto* b = inputs[1].get_if<std::int64_t>();
        if (a == nullptr || b == nullptr) return support::fail("invalid input type");
        return ctx.set_output(0, Value::make(*wrapping_add(*a, *b)));
    }
    [[nodiscard]] node::FastKernel fast_kernel() const noexcept override { return &fast; }
    [[nodiscard]] bool value_function() const noexcept override { return true; }

private:
    static std::uint32_t fast(const node::SyncClosure&, const node::FastFrame& f) {
        const auto* a = f.inputs[0]->get_if<std::int64_t>();
        const auto* b = f.inputs[1]->get_if<std::int64_t>();
        std::int64_t sum = 0;
        if (a == nullptr || b == nullptr || __builtin_add_overflow(*a, *b, &sum)) return node::fast_declined;
        f.outputs[0].set_inline(sum);
        return 0;
    }
};

class FastLoopCellsTest : public CoreNodesTest {
protected:
    FastLoopCellsTest() {
        auto guard = handle->write();
        if (!guard) return;
        registry::Registry& r = **guard;
        const auto i64 = registry::testing::id_of(r, "i64");
        r.register_node_value(
            "t/wrapping_add",
            std::make_shared<graph::testing::TestDef>(node::Signature{}.input(i64).input(i64).output(i64), [](auto&) {
                using Fold = node::FoldExecutorOf<node::FixedCall<&wrapping_add>, std::int64_t>;
                return node::NodeExecutor::sync(
                    std::make_shared<const Fold>(node::FixedCall<&wrapping_add>{}, 2, node::FastCode::Op::AddI64));
            }));
        r.register_node_value(
            "t/declining_add",
            std::make_shared<graph::testing::TestDef>(node::Signature{}.input(i64).input(i64).output(i64), [](auto&) {
                return node::NodeExecutor::sync(std::make_shared<const DecliningAdd>());
            }));
    }

    // What two threads that each start `g`'s event at "s" `events` times at once, on states of
    // their own, left: starts refused, and entries left on their stacks once each run ended.
    struct TwoRuns {
        int failed_starts = 0;
        int left_on_stack = 0;
    };
    static TwoRuns run_on_two_threads(const Graph& g, std::int64_t events = 1) {
        std::atomic<int> failed_starts{0};
        std::atomic<int> left_on_stack{0};
        std::vector<std::thread> runs;
        for (int t = 0; t < 2; ++t)
            runs.emplace_back([&] {
                GraphState s = GraphState::for_graph(g);
                for (std::int64_t i = 0; i < events; ++i) {
                    if (!Runner::start(g, s, key_of(g, "s"), {})) {
                        ++failed_starts;
                        return;
                    }
                    Runner::run(g, s);
                    left_on_stack += static_cast<int>(s.stack.size());
                }
            });
        for (std::thread& t : runs) t.join();
        return {failed_starts.load(), left_on_stack.load()};
    }

    // A counted loop `for (i = first; i <= last; ++i)` with the catalogue's macro, or the
    // macro with a Break input.
    static void counted_loop(Doc& d, const std::string& id, std::int64_t first, std::int64_t last,
                             bool with_break = false) {
        std::vector<gv6::Socket> inputs = {in(0, "flow"), in(1, "i64", boost::json::value(first)),
                                           in(2, "i64", boost::json::value(last))};
        if (with_break) inputs.push_back(in(3, "flow"));
        d.node(id, with_break ? "flow/for_loop_break" : "flow/for_loop", std::move(inputs),
               {out(0, "flow"), out(1, "i64"), out(2, "flow")});
    }
    static void get_global(Doc& d, const std::string& id, const std::string& name) {
        d.node(id, "variable/get/2", {in(0, "var_name", boost::json::value(name))}, {out(0, "i64")});
    }
    static void set_global(Doc& d, const std::string& id, const std::string& name,
                           std::optional<std::int64_t> value = std::nullopt) {
        std::optional<boost::json::value> constant;
        if (value) constant = boost::json::value(*value);
        d.node(id, "variable/set/2",
               {in(0, "flow"), in(1, "var_name", boost::json::value(name)), in(2, "i64", std::move(constant))},
               {out(0, "flow")});
    }
    // The set node `id` of `name` = `name` + 1.
    static void increment(Doc& d, const std::string& id, const std::string& name) {
        set_global(d, id, name);
        get_global(d, id + "_get", name);
        d.node(id + "_add", "math/integer/add", {in(0, "i64"), in(1, "i64", boost::json::value(1))}, {out(0, "i64")});
        d.link(id + "_get", 0, id + "_add", 0);
        d.link(id + "_add", 0, id, 2);
    }

    void waiting_thread_gets_the_lock(bool array);

    std::int64_t global(const std::string& name) {
        const std::optional<Value> v = resources->resource<GlobalVariables>()->get(name);
        return v && v->is<std::int64_t>() ? v->get<std::int64_t>() : -1;
    }
};

// Two threads run the same counting loop over one variable, each with a state of its own:
// every increment of both is in the result. The increment is `count + 1`, or `|count| + 1`
// through the kernel of a value function, which the loop runs holding the variables' lock.
TEST_F(FastLoopCellsTest, ConcurrentLoopsUpdatingOneVariableLoseNoUpdate) {
    constexpr std::int64_t each = 20000;
    for (const bool through_kernel : {false, true}) {
        SCOPED_TRACE(through_kernel ? "|count| + 1" : "count + 1");
        Doc d;
        d.start("s");
        counted_loop(d, "loop", 1, each);
        if (through_kernel) {
            set_global(d, "count", "count");
            get_global(d, "count_get", "count");
            d.node("count_abs", "math/integer/abs", {in(0, "i64")}, {out(0, "i64")});
            d.node("count_add", "math/integer/add", {in(0, "i64"), in(1, "i64", boost::json::value(1))}, {out(0, "i64")});
            d.link("count_get", 0, "count_abs", 0);
            d.link("count_abs", 0, "count_add", 0);
            d.link("count_add", 0, "count", 2);
        } else {
            increment(d, "count", "count");
        }
        d.link("s", 0, "loop", 0);
        d.link("loop", 0, "count", 0);
        const Graph g = build_ok(std::move(d));
        ASSERT_TRUE(g.meta);
        resources->resource<GlobalVariables>()->set("count", Value::make(std::int64_t{0}));

        const TwoRuns runs = run_on_two_threads(g);
        EXPECT_EQ(runs.failed_starts, 0);
        EXPECT_EQ(runs.left_on_stack, 0);
        EXPECT_EQ(global("count"), 2 * each);
    }
}

// Two threads run the same loop `count = count + step`, whose add wraps around: `step` is a
// third of the integers' range, so that every third add overflows and takes a rare path, which
// runs the node's own function. The add is the engine's (its overflow goes to the node's
// kernel), or a value function's kernel (which declines the overflow to its call). No update
// of either thread is lost there.
TEST_F(FastLoopCellsTest, ConcurrentLoopsLoseNoUpdateOnAnOperationsRarePath) {
    constexpr std::int64_t each = 30000;
    constexpr std::int64_t step = 0x5555555555555555;
    for (const char* add : {"t/wrapping_add", "t/declining_add"}) {
        SCOPED_TRACE(add);
        Doc d;
        d.start("s");
        counted_loop(d, "loop", 1, each);
        set_global(d, "count", "count");
        get_global(d, "count_get", "count");
        d.node("count_add", add, {in(0, "i64"), in(1, "i64", boost::json::value(step))}, {out(0, "i64")});
        d.link("count_get", 0, "count_add", 0);
        d.link("count_add", 0, "count", 2);
        d.link("s", 0, "loop", 0);
        d.link("loop", 0, "count", 0);
        const Graph g = build_ok(std::move(d));
        ASSERT_TRUE(g.meta);
        resources->resource<GlobalVariables>()->set("count", Value::make(std::int64_t{0}));

        const TwoRuns runs = run_on_two_threads(g);
        EXPECT_EQ(runs.failed_starts, 0);
        EXPECT_EQ(runs.left_on_stack, 0);
        // A lost update leaves the sum short by a multiple of the odd `step`, never 0 modulo 2^64.
        EXPECT_EQ(global("count"), static_cast<std::int64_t>(2 * static_cast<std::uint64_t>(each) *
                                                              static_cast<std::uint64_t>(step)));
    }
}

// Two threads each start an event many times, each start a run of its own, whose flow
// increments one variable and then another: every increment of both is in the results. The
// first block is entered from the stack, so a hold of the variables' lock begins at its load;
// the second follows it in line (its load gone past, its register filled by its reader). Each
// increment as `v + 1`, or as `|v| + 1` through a value function's kernel.
TEST_F(FastLoopCellsTest, ConcurrentEventsUpdatingVariablesLoseNoUpdate) {
    constexpr std::int64_t each = 3000;
    for (const bool through_kernel : {false, true}) {
        SCOPED_TRACE(through_kernel ? "|v| + 1" : "v + 1");
        Doc d;
        d.start("s");
        for (const std::string name : {"first", "second"}) {
            if (!through_kernel) {
                increment(d, name, name);
                continue;
            }
            set_global(d, name, name);
            get_global(d, name + "_get", name);
            d.node(name + "_abs", "math/integer/abs", {in(0, "i64")}, {out(0, "i64")});
            d.node(name + "_add", "math/integer/add", {in(0, "i64"), in(1, "i64", boost::json::value(1))},
                   {out(0, "i64")});
            d.link(name + "_get", 0, name + "_abs", 0);
            d.link(name + "_abs", 0, name + "_add", 0);
            d.link(name + "_add", 0, name, 2);
        }
        d.link("s", 0, "first", 0);
        d.link("first", 0, "second", 0);
        const Graph g = build_ok(std::move(d));
        ASSERT_TRUE(g.meta);
        resources->resource<GlobalVariables>()->set("first", Value::make(std::int64_t{0}));
        resources->resource<GlobalVariables>()->set("second", Value::make(std::int64_t{0}));

        const TwoRuns runs = run_on_two_threads(g, each);
        EXPECT_EQ(runs.failed_starts, 0);
        EXPECT_EQ(runs.left_on_stack, 0);
        EXPECT_EQ(global("first"), 2 * each);
        EXPECT_EQ(global("second"), 2 * each);
    }
}

// A state whose compiled code is bound ahead of its first event (as the agent binds it before
// a timer's first firing) runs as one bound by its first run: a loop that increments a
// variable, over two events. Binding ahead does bind: the state holds its binding before any run.
TEST_F(FastLoopCellsTest, AStateBoundAheadOfItsFirstEventRunsAsOneThatWasNot) {
    constexpr std::int64_t rounds = 50;
    Doc d;
    d.start("s");
    counted_loop(d, "loop", 1, rounds);
    increment(d, "count", "count");
    d.link("s", 0, "loop", 0);
    d.link("loop", 0, "count", 0);
    const Graph g = build_ok(std::move(d));
    ASSERT_TRUE(g.meta);
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "bound ahead" : "bound by the first run");
        resources->resource<GlobalVariables>()->set("count", Value::make(std::int64_t{0}));
        GraphState s = GraphState::for_graph(g);
        if (ahead) {
            Runner::prepare(g, s);
            EXPECT_NE(s.compiled, nullptr);
        }
        for (std::int64_t event = 1; event <= 2; ++event) {
            ASSERT_TRUE(Runner::start(g, s, key_of(g, "s"), {}));
            Runner::run(g, s);
            EXPECT_TRUE(s.stack.empty());
            EXPECT_EQ(global("count"), event * rounds);
        }
    }
}

// A loop grows an array in a graph variable, `arr = array/add(arr, i)`, while another thread
// reads the variable and keeps some of the arrays it got: each kept array stays as it was when
// read (the loop copies an array another holder holds, and grows only its own in place), and
// the variable ends with every element.
TEST_F(FastLoopCellsTest, AnArrayGrownInPlaceStaysAsItWasForAnotherThreadThatHoldsIt) {
    constexpr std::int64_t n = 20000;
    constexpr std::size_t most_kept = 200;
    Doc d;
    d.start("s");
    counted_loop(d, "loop", 1, n);
    d.node("set", "variable/set/2", {in(0, "flow"), in(1, "var_name", boost::json::value("arr")), in(2, "array<i64>")},
           {out(0, "flow")});
    d.node("get", "variable/get/2", {in(0, "var_name", boost::json::value("arr"))}, {out(0, "array<i64>")});
    d.node("add", "array/add", {in(0, "array<i64>"), in(1, "i64")}, {out(0, "array<i64>"), out(1, "i64")});
    d.link("s", 0, "loop", 0);
    d.link("loop", 0, "set", 0);
    d.link("get", 0, "add", 0);
    d.link("loop", 1, "add", 1);
    d.link("add", 0, "set", 2);
    const Graph g = build_ok(std::move(d));
    ASSERT_TRUE(g.meta);
    auto read = [&] { return resources->resource<GlobalVariables>()->get("arr"); };
    resources->resource<GlobalVariables>()->set("arr", Value::make(core::Array<std::int64_t>{}));

    using Kept = std::pair<Value, std::size_t>;  // an array read, and its length then
    std::vector<Kept> kept;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            const std::optional<Value> v = read();
            if (v && kept.size() < most_kept) kept.emplace_back(*v, v->get<core::Array<std::int64_t>>().size());
            std::this_thread::yield();
        }
    });
    GraphState s = GraphState::for_graph(g);
    ASSERT_TRUE(Runner::start(g, s, key_of(g, "s"), {}));
    Runner::run(g, s);
    done.store(true);
    reader.join();
    EXPECT_TRUE(s.stack.empty());
    auto counts_up = [](const core::Array<std::int64_t>& a, std::size_t length) {
        if (a.size() != length) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i] != static_cast<std::int64_t>(i + 1)) return false;
        return true;
    };
    for (const auto& [value, length] : kept)
        EXPECT_TRUE(counts_up(value.get<core::Array<std::int64_t>>(), length)) << "an array read at length " << length;
    const std::optional<Value> final_value = read();
    ASSERT_TRUE(final_value.has_value());
    EXPECT_TRUE(counts_up(final_value->get<core::Array<std::int64_t>>(), static_cast<std::size_t>(n)));
}

// A loop appends to a graph variable that holds a text made from bytes (its characters in its value's
// block), `t = concat(t, "x")`: the text grows, in place once it is the loop's alone, to the text and every
// "x"; a copy held outside from before the run stays as it was.
TEST_F(FastLoopCellsTest, ATextMadeFromBytesGrowsInAVariableAndACopyHeldElsewhereStays) {
    constexpr std::int64_t rounds = 40;
    Doc d;
    d.start("s");
    counted_loop(d, "loop", 1, rounds);
    d.node("set", "variable/set/2", {in(0, "flow"), in(1, "var_name", boost::json::value("t")), in(2, "string")},
           {out(0, "flow")});
    d.node("get", "variable/get/2", {in(0, "var_name", boost::json::value("t"))}, {out(0, "string")});
    d.node("cat", "string/concat", {in(0, "string"), in(1, "string", boost::json::value("x"))}, {out(0, "string")});
    d.link("s", 0, "loop", 0);
    d.link("loop", 0, "set", 0);
    d.link("get", 0, "cat", 0);
    d.link("cat", 0, "set", 2);
    const Graph g = build_ok(std::move(d));
    ASSERT_TRUE(g.meta);
    for (const bool held : {false, true})
        for (const std::string& text : {std::string("hello over zenoh"), std::string(300, 'y')}) {
            SCOPED_TRACE(std::to_string(text.size()) + (held ? " characters, a copy held" : " characters"));
            std::optional<Value> copy;
            if (held) copy = Value::make_text(text);
            resources->resource<GlobalVariables>()->set("t", held ? *copy : Value::make_text(text));
            GraphState s = GraphState::for_graph(g);
            ASSERT_TRUE(Runner::start(g, s, key_of(g, "s"), {}));
            Runner::run(g, s);
            EXPECT_TRUE(s.stack.empty());
            const std::optional<Value> t = resources->resource<GlobalVariables>()->get("t");
            ASSERT_TRUE(t && t->is<std::string>());
            EXPECT_EQ(t->get<std::string>(), text + std::string(rounds, 'x'));
            if (held) {
                EXPECT_EQ(copy->get<std::string>(), text);
            }
        }
}

// A loop writes a variable once and then goes round without writing any: another thread that
// waits for the variables' lock (to read, then to write one) gets it while the loop runs, and
// the loop sees the write:
//
//   rounds = 0; started = 1; while (stop * most + rounds < most) rounds = rounds + 1
//
// The loop ends when it sees `stop` written, or after `most` rounds: a loop that kept the lock
// to its end would only then let the other thread write. `stop` is an integer, or the length
// of an array: a heap value, which the loop reads under the lock and keeps it.
TEST_F(FastLoopCellsTest, AThreadWaitingForTheLockGetsItWhileALoopRuns) {
    for (const bool array : {false, true}) {
        SCOPED_TRACE(array ? "stop: the length of an array" : "stop: an integer");
        waiting_thread_gets_the_lock(array);
    }
}

void FastLoopCellsTest::waiting_thread_gets_the_lock(bool array) {
    constexpr std::int64_t most = 50'000'000;
    auto local = [](Doc& d, const std::string& id, bool set) {
        if (set)
            d.node(id, "variable/set/local/2", {in(0, "flow"), in(1, "var_name", boost::json::value("rounds")), in(2, "i64")},
                   {out(0, "flow")});
        else
            d.node(id, "variable/get/local/2", {in(0, "var_name", boost::json::value("rounds"))}, {out(0, "i64")});
    };
    auto binary = [](Doc& d, const std::string& id, const std::string& type, std::optional<std::int64_t> b) {
        std::optional<boost::json::value> constant;
        if (b) constant = boost::json::value(*b);
        d.node(id, type, {in(0, "i64"), in(1, "i64", std::move(constant))}, {out(0, type == "compare/less" ? "boolean" : "i64")});
    };
    Doc d;
    d.start("s");
    d.node("init", "variable/set/local/2",
           {in(0, "flow"), in(1, "var_name", boost::json::value("rounds")), in(2, "i64", boost::json::value(0))},
           {out(0, "flow")});
    d.link("s", 0, "init", 0);
    set_global(d, "started", "started", 1);
    d.link("init", 0, "started", 0);
    // The condition: one test of `stop` through a multiply and an add of the local `rounds`.
    if (array) {
        d.node("stop_array", "variable/get/2", {in(0, "var_name", boost::json::value("stop"))}, {out(0, "array<i64>")});
        d.node("stop", "array/length", {in(0, "array<i64>")}, {out(0, "i64")});
        d.link("stop_array", 0, "stop", 0);
    } else {
        get_global(d, "stop", "stop");
    }
    binary(d, "times", "math/integer/mul", most);
    binary(d, "plus", "math/integer/add", std::nullopt);
    local(d, "rounds_now", false);
    binary(d, "test", "compare/less", most);
    d.link("stop", 0, "times", 0);
    d.link("times", 0, "plus", 0);
    d.link("rounds_now", 0, "plus", 1);
    d.link("plus", 0, "test", 0);
    d.node("loop", "flow/while_loop", {in(0, "flow"), in(1, "boolean")}, {out(0, "flow"), out(1, "flow")});
    d.link("started", 0, "loop", 0);
    d.link("test", 0, "loop", 1);
    // The body: rounds = rounds + 1; at the end: the variable `rounds` = rounds.
    local(d, "step", true);
    local(d, "rounds_before", false);
    binary(d, "next", "math/integer/add", 1);
    d.link("rounds_before", 0, "next", 0);
    d.link("next", 0, "step", 2);
    d.link("loop", 0, "step", 0);
    set_global(d, "report", "rounds");
    local(d, "rounds_after", false);
    d.link("rounds_after", 0, "report", 2);
    d.link("loop", 1, "report", 0);
    const Graph g = build_ok(std::move(d));
    ASSERT_TRUE(g.meta);
    // Each case starts afresh: the previous case's variables are still there.
    auto set = [&](const char* name, Value v) { resources->resource<GlobalVariables>()->set(name, std::move(v)); };
    set("started", Value::make(std::int64_t{0}));
    set("rounds", Value::make(std::int64_t{-1}));
    set("stop", array ? Value::make(core::Array<std::int64_t>{}) : Value::make(std::int64_t{0}));

    std::thread waiter([&] {
        // Waits (reading under the lock) until the loop has written its variable, then
        // writes the one the loop reads.
        while (global("started") != 1) std::this_thread::yield();
        set("stop", array ? Value::make(core::Array<std::int64_t>{7}) : Value::make(std::int64_t{1}));
    });
    GraphState s = GraphState::for_graph(g);
    ASSERT_TRUE(Runner::start(g, s, key_of(g, "s"), {}));
    Runner::run(g, s);
    waiter.join();
    EXPECT_TRUE(s.stack.empty());
    const std::int64_t rounds = global("rounds");
    EXPECT_GE(rounds, 0) << "the loop did not report its rounds";
    EXPECT_LT(rounds, most) << "the loop kept the lock to its end";
}

// A loop counts a variable up while another thread reads it without taking the lock as long
// as it can, as every reader of a variable does:
//
//   count = 0; started = 1; while (stop * most + count < most) count = count + 1
//
// The loop keeps the variables' lock across its rounds and writes `count` without marking
// each write to such readers: they must still get only values the loop wrote, in order, and
// values it wrote while it ran, not the one it found. The reader sets `stop` once it has seen
// the count grow `enough` times; a reader that saw only stale values would let the loop run
// its `most` rounds.
TEST_F(FastLoopCellsTest, AThreadReadingAVariableSeesTheLoopsWritesWhileItRuns) {
    constexpr std::int64_t most = 50'000'000;
    constexpr int enough = 100;
    Doc d;
    d.start("s");
    set_global(d, "started", "started", 1);
    d.link("s", 0, "started", 0);
    get_global(d, "stop", "stop");
    get_global(d, "count_now", "count");
    d.node("times", "math/integer/mul", {in(0, "i64"), in(1, "i64", boost::json::value(most))}, {out(0, "i64")});
    d.node("plus", "math/integer/add", {in(0, "i64"), in(1, "i64")}, {out(0, "i64")});
    d.node("test", "compare/less", {in(0, "i64"), in(1, "i64", boost::json::value(most))}, {out(0, "boolean")});
    d.link("stop", 0, "times", 0);
    d.link("times", 0, "plus", 0);
    d.link("count_now", 0, "plus", 1);
    d.link("plus", 0, "test", 0);
    d.node("loop", "flow/while_loop", {in(0, "flow"), in(1, "boolean")}, {out(0, "flow"), out(1, "flow")});
    d.link("started", 0, "loop", 0);
    d.link("test", 0, "loop", 1);
    increment(d, "count", "count");
    d.link("loop", 0, "count", 0);
    const Graph g = build_ok(std::move(d));
    ASSERT_TRUE(g.meta);
    auto set = [&](const char* name, std::int64_t v) { resources->resource<GlobalVariables>()->set(name, Value::make(v)); };
    set("started", 0);
    set("stop", 0);
    set("count", 0);

    std::atomic<bool> done{false};
    std::int64_t last = 0;  // the reader's latest value
    int grew = 0;           // how often it was greater than the one before
    std::string wrong;      // the first value out of order or of another type
    std::thread reader([&] {
        while (global("started") != 1 && !done.load()) std::this_thread::yield();
        while (!done.load() && wrong.empty()) {
            const std::int64_t v = global("count");
            if (v < last) wrong = std::to_string(v) + " after " + std::to_string(last);
            if (v > last && ++grew == enough) set("stop", 1);
            last = v;
        }
    });
    GraphState s = GraphState::for_graph(g);
    ASSERT_TRUE(Runner::start(g, s, key_of(g, "s"), {}));
    Runner::run(g, s);
    done.store(true);
    reader.join();
    EXPECT_TRUE(s.stack.empty());
    EXPECT_EQ(wrong, "") << "a value out of order, or not the variable's integer";
    EXPECT_GE(grew, enough) << "the reader saw too few of the loop's writes while it ran";
    const std::int64_t count = global("count");
    EXPECT_LT(count, most) << "the loop ran to its end: the reader's stop came late";
    EXPECT_GE(count, last);
}

}  // namespace
}  // namespace exec_graph_runner::graph::core_testing
