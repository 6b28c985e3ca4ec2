// The interpreter over small graphs of test node types: step outcomes and their order,
// pure evaluation, unwinding, asynchronous completions, branches and function calls.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "exec-graph-runner/graph/debug_log.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/tests/graph_test_support.hpp"

namespace exec_graph_runner::graph::testing {
namespace {

using K = StepOutcome::Kind;
namespace sig = exec_graph_toolbox::signature;

// The index counts data inputs and skips flow pins: `t/record` declares a flow input before its
// f64 and still reads it as 0. The context hands back a pointer to the stored value, so the double
// is copied out here, and a missing or wrongly typed input travels on as the error.
support::Result<double> input_f64(const ExecContext& ctx, std::size_t i) {
    auto v = ctx.input_as<double>(i);
    if (!v) return std::unexpected(v.error());
    return **v;
}

// Registers the node types that the tests wire into graphs. They append to `recorded` or return
// fixed errors, so a test can judge the interpreter by the values recorded, the step outcomes and
// what is left on the stack.
class RunnerTest : public GraphFixture {
protected:
    RunnerTest() {
        // The executors capture this local copy of the shared pointer instead of `this`, so the
        // vector they append to lives as long as they do, whatever happens to the fixture object.
        // The member already has its value here, because default member initializers run before
        // the constructor body.
        auto recorded_log = recorded;
        // An entry has no executor code of its own. Its f64 output is filled by `Runner::start`
        // from the inputs the caller passes, which is why starting with 1.25 makes 1.25 readable
        // at `x`.
        define("t/start", Signature{}.output(flow).output(f64),
               [](auto&) { return node::NodeExecutor::event_entry(); });
        define("t/entry", Signature{}.output(flow).output(f64),
               [](auto&) { return node::NodeExecutor::function_entry(); });
        define_return("t/return", Signature{}.input(flow).input(f64));
        // With no flow pins this type is pure: it is not reached by a flow link but evaluated when
        // a node that reads its output is about to run. The tests use it to provoke `InputPending`
        // steps.
        define("t/add", Signature{}.input(f64).input(f64).output(f64), [](auto&) {
            return node::NodeExecutor::sync(node::make_sync([](ExecContext& ctx) -> support::Result<void> {
                auto a = input_f64(ctx, 0);
                if (!a) return std::unexpected(a.error());
                auto b = input_f64(ctx, 1);
                if (!b) return std::unexpected(b.error());
                return ctx.set_output(0, core::Value::make(*a + *b));
            }));
        });
        // Appends its input to `recorded` and passes the same value on as output 0. It picks no
        // outflow, yet the chain goes on, because the continuation already points at the node's
        // flow output when the executor begins.
        define("t/record", Signature{}.input(flow).input(f64).output(flow).output(f64), [recorded_log](auto&) {
            return node::NodeExecutor::sync(node::make_sync([recorded_log](ExecContext& ctx) -> support::Result<void> {
                auto v = input_f64(ctx, 0);
                if (!v) return std::unexpected(v.error());
                recorded_log->push_back(*v);
                return ctx.set_output(0, core::Value::make(*v));
            }));
        });
        define("t/fail", Signature{}.input(flow).output(flow), [](auto&) {
            return node::NodeExecutor::sync(
                node::make_sync([](ExecContext&) -> support::Result<void> { return support::fail("boom"); }));
        });
        // Pin 0: leaves a catch entry that re-enters at pin 1, then runs outflow 0.
        // Pin 1: runs outflow 1.
        define("t/try", Signature{}.input(flow).output(flow).output(flow), [](auto&) {
            return node::NodeExecutor::sync(node::make_sync([](ExecContext& ctx) -> support::Result<void> {
                if (ctx.pin() == 1) return ctx.outflow(1);
                // The entry names this node at pin 1 as target and this node again as source. The
                // closing 1 marks it as the place where unwinding stops: after an error further up
                // the stack it is the entry that stays, and running it leads to the branch for pin
                // 1 above.
                ctx.state().stack.push_back(StackEntry{ctx.node(), 1, ctx.node(), no_outflow, 1});
                return ctx.outflow(0);
            }));
        });
        define("t/parallel", Signature{}.input(flow).output(flow).output(flow).output(flow), [](auto&) {
            // Each connected outflow becomes a branch of its own in the pending list, and an
            // unconnected one adds nothing. The loop stops at the first spawn that fails and
            // returns its error.
            return node::NodeExecutor::sync(node::make_sync([](ExecContext& ctx) -> support::Result<void> {
                for (std::size_t i = 0; i < ctx.outflows().size(); ++i)
                    if (auto r = ctx.spawn_outflow(i); !r) return r;
                // The continuation is preset to a flow output, so without this reset the main
                // stack would also follow an outflow that was just spawned, and that chain would
                // run twice.
                ctx.continuation().reset();
                return {};
            }));
        });
        // Runs outflow 0 twice (re-entering itself), then outflow 1.
        define("t/loop", Signature{}.input(flow).output(flow).output(flow), [](auto&) {
            // The pass count lives in memory slot 0, which is declared without a starting value,
            // so a null pointer counts as 0. From a fresh state the activations see 0, 1 and 2:
            // the first two store 1 and 2 and run the body, the third leaves through outflow 1.
            return node::NodeExecutor::sync(node::make_sync([](ExecContext& ctx) -> support::Result<void> {
                                                const core::Value* m = ctx.memory(0);
                                                const std::int64_t n = m ? m->get<std::int64_t>() : 0;
                                                // The count goes back to 0 before leaving, so a
                                                // later activation of the same node loops twice
                                                // again instead of going straight to outflow 1.
                                                if (n == 2) {
                                                    (void)ctx.set_memory_i64(0, 0);
                                                    return ctx.outflow(1);
                                                }
                                                (void)ctx.set_memory_i64(0, n + 1);
                                                // The re-entry sits on the stack beneath the body
                                                // chain. It is therefore reached when that chain has
                                                // drained, and the node then runs again at pin 0.
                                                ctx.push_reentry(0);
                                                return ctx.outflow(0);
                                            }),
                                            node::MemorySlots{std::nullopt});
        });
        // Doubles its input after a suspension; chooses outflow `pick` (its constant input).
        define(
            "t/async", Signature{}.input(flow).input(f64).input(i64).output(flow).output(flow).output(f64), [](auto&) {
                // This outer lambda is an ordinary function, not a coroutine, so it reads `ctx` at
                // once. An asio awaitable starts its body lazily, so a coroutine taking the
                // reference would touch `ctx` later, when the activation it belongs to may be
                // over.
                return node::NodeExecutor::async(node::make_async([](ExecContext& ctx) -> node::AsyncTask::Awaitable {
                    AsyncExecContext owned(ctx);
                    // The owned context is a by-value parameter and so lives in the coroutine
                    // frame across the suspension. Nothing is captured on purpose: the closure is
                    // a temporary that is gone before the coroutine body runs.
                    return [](AsyncExecContext c) -> node::AsyncTask::Awaitable {
                        const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
                        boost::asio::steady_timer timer(executor);
                        // The short wait forces a real suspension, so the step has to return with
                        // the work unfinished, and it gives the measured elapsed time something to
                        // be greater than zero.
                        timer.expires_after(std::chrono::milliseconds(1));
                        co_await timer.async_wait(boost::asio::use_awaitable);
                        auto x = c.input_as<double>(0);
                        if (!x) co_return std::unexpected(x.error());
                        auto pick = c.input_as<std::int64_t>(1);
                        if (!pick) co_return std::unexpected(pick.error());
                        if (auto r = c.set_output(0, core::Value::make(**x * 2)); !r)
                            co_return std::unexpected(r.error());
                        // The constant input is used directly as the outflow index: 0 leads to the
                        // first flow output and 1 to the second. An index the node does not have
                        // comes back as an error and fails the activation.
                        if (auto r = c.outflow(static_cast<std::size_t>(**pick)); !r)
                            co_return std::unexpected(r.error());
                        // The context carries the outputs and the chosen outflow back to the
                        // caller. Until a completion built from it is applied, neither is visible
                        // in the graph state.
                        co_return c;
                    }(std::move(owned));
                }));
            });
        // Although it fails without ever suspending, the error does not surface in the step that
        // activates it. That step reports `AsyncStarted`, and the error arrives with the
        // completion.
        define("t/async_fail", Signature{}.input(flow).output(flow), [](auto&) {
            return node::NodeExecutor::async(node::make_async(
                [](ExecContext&) -> node::AsyncTask::Awaitable { co_return support::fail("late boom"); }));
        });
    }

    // Steps until the stack is empty and returns the kinds seen, leaving out the closing
    // `Finished`. Pending asynchronous work is not waited for. The bound of 1000 steps turns an
    // endless graph into a test failure instead of a hang, so longer runs need their own loop.
    std::vector<K> drain(const Graph& g, GraphState& s) {
        std::vector<K> kinds;
        for (int guard = 0; guard < 1000; ++guard) {
            StepOutcome o = Runner::step(g, s);
            if (o.kind == K::Finished) return kinds;
            kinds.push_back(o.kind);
        }
        ADD_FAILURE() << "graph did not finish";
        return kinds;
    }

    // The log may not exist as a resource until something has been logged, so a failed lookup
    // counts as an empty log.
    std::size_t debug_log_size() {
        auto log = resources->get_resource<DebugLog>();
        return log ? (*log)->entries.size() : 0;
    }

    // Shared with the executors registered in the constructor. Values stand in the order in which
    // record nodes ran, across every run and state of one test.
    std::shared_ptr<std::vector<double>> recorded = std::make_shared<std::vector<double>>();
};

TEST_F(RunnerTest, FreshStateOfEmptyGraphFinishesWithoutSteps) {
    begin();
    Graph g = build_ok();
    GraphState s = GraphState::for_graph(g);
    EXPECT_TRUE(s.values.empty());
    // `Finished` is an answer, not a step: the counter checked next stays at 0.
    EXPECT_EQ(Runner::step(g, s).kind, K::Finished);
    EXPECT_EQ(s.steps, 0u);
}

TEST_F(RunnerTest, FlowChainRunsInOrderAndSnapshotsValues) {
    begin();
    add("s", "t/start", {}, {{"out", flow}, {"x", f64}});
    add("a", "t/record", {{"in", flow}, {"v", f64}}, {{"out", flow}, {"r", f64}});
    add("b", "t/record", {{"in", flow}, {"v", f64}}, {{"out", flow}, {"r", f64}});
    flow_link("s", "out", "a", "in");
    flow_link("a", "out", "b", "in");
    // The helpers take their ends in opposite order: `flow_link` names the source first,
    // `data_link` the target first. This line makes `a.v` read `s.x`.
    data_link("a", "v", "s", "x");
    constant("b", "v", 7.5);
    const NodeId start = key("s"), a = key("a");
    Graph g = build_ok();
    GraphState s = GraphState::for_graph(g);
    EXPECT_EQ(s.values.size(), 3u);  // s.x, a.r, b.r
    ASSERT_TRUE(Runner::start(g, s, start, {core::Value::make(1.25)}));
    StepOutcome first = Runner::step(g, s);
    // Starting placed the flow at `a`, not at the entry, so the first step already runs a record
    // node. Its outcome holds copies of the inputs and outputs, which remain readable after the
    // state has moved on.
    EXPECT_EQ(first.kind, K::Executed);
    EXPECT_EQ(first.node, a);
    EXPECT_EQ(first.pin, 0u);
    ASSERT_EQ(first.values.size(), 1u);
    EXPECT_EQ(first.values[0].get<double>(), 1.25);
    ASSERT_EQ(first.outputs.size(), 1u);
    EXPECT_EQ(first.outputs[0].get<double>(), 1.25);
    EXPECT_EQ(drain(g, s), std::vector<K>{K::Executed});
    EXPECT_EQ(*recorded, (std::vector<double>{1.25, 7.5}));
    // One step for `a` and one for `b`. The entry itself does not count, since `start` fills its
    // output without running a step.
    EXPECT_EQ(s.steps, 2u);
    EXPECT_EQ(s.values.size(), 3u);  // cut back to the fixed region
    // The plain form performs the same steps without snapshots.
    ASSERT_TRUE(Runner::start(g, s, start, {core::Value::make(2.0)}));
    StepOutcome plain = Runner::step_plain(g, s);
    EXPECT_EQ(plain.kind, K::Executed);
    EXPECT_TRUE(plain.values.empty());
    EXPECT_TRUE(plain.outputs.empty());
}

TEST_F(RunnerTest, PureNodeIsEvaluatedOnDemandForEveryFlowActivation) {
    begin();
    add("s", "t/start", {}, {{"out", flow}, {"x", f64}});
    add("plus", "t/add", {{"a", f64}, {"b", f64}}, {{"sum", f64}});
    add("r1", "t/record", {{"in", flow}, {"v", f64}}, {{"out", flow}, {"r", f64}});
    add("r2", "t/record", {{"in", flow}, {"v", f64}}, {{"out", flow}, {"r", f64}});
    flow_link("s", "out", "r1", "in");
    flow_link("r1", "out", "r2", "in");
    data_link("plus", "a", "s", "x");
    constant("plus", "b", 2.0);
    data_link("r1", "v", "plus", "sum");
    data_link("r2", "v", "plus", "sum");
    const NodeId start = key("s"), plus = key("plus"), r1 = key("r1");
    Graph g = build_ok();
    // A pure node gets no place in the fixed value region. Its result goes into a temporary part
    // behind that region, which is cut off once the activation that needed it is over.
    EXPECT_EQ(g.node(plus)->output_base, no_output_base);
    EXPECT_TRUE(g.node(plus)->pure);
    GraphState s = GraphState::for_graph(g);
    ASSERT_TRUE(Runner::start(g, s, start, {core::Value::make(1.0)}));

    StepOutcome o1 = Runner::step(g, s);
    // `r1` cannot run yet because its input comes from `plus`. The step pushes `plus` on top, with
    // `r1` as its source, and leaves `r1` waiting beneath, so the next steps run `plus` and then
    // `r1`.
    EXPECT_EQ(o1.kind, K::InputPending);
    EXPECT_EQ(o1.node, r1);
    ASSERT_FALSE(s.stack.empty());
    EXPECT_EQ(s.stack.back(), (StackEntry{plus, pure_pin, r1, no_outflow, 0}));
    StepOutcome o2 = Runner::step(g, s);
    EXPECT_EQ(o2.kind, K::Executed);
    EXPECT_EQ(o2.node, plus);
    EXPECT_EQ(o2.pin, pure_pin);
    StepOutcome o3 = Runner::step(g, s);
    EXPECT_EQ(o3.kind, K::Executed);
    EXPECT_EQ(o3.node, r1);
    // The pending outcome counts as a step too: one for finding the input missing, one for `plus`,
    // one for `r1`. The second record node repeats the pattern, which gives the 6 below.
    EXPECT_EQ(s.steps, 3u);
    // The next flow activation evaluates the pure node again.
    EXPECT_EQ(drain(g, s), (std::vector<K>{K::InputPending, K::Executed, K::Executed}));
    // 1.0 from the entry plus the constant 2.0, computed afresh for both record nodes.
    EXPECT_EQ(*recorded, (std::vector<double>{3.0, 3.0}));
    EXPECT_EQ(s.steps, 6u);
}

// The counts keep the list a take hands out and reuse it: each take holds what was counted
// since the one before, in the order of first activation, and nothing left of a longer one.
TEST_F(RunnerTest, EachTakeOfTheActivationCountsHoldsWhatWasCountedSinceTheLastOne) {
    using A = ActivationCounts::Activations;
    begin();
    add("s", "t/start", {}, {{"out", flow}, {"x", f64}});
    add("r1", "t/record", {{"in", flow}, {"v", f64}}, {{"out", flow}, {"r", f64}});
    add("r2", "t/record", {{"in", flow}, {"v", f64}}, {{"out", flow}, {"r", f64}});
    flow_link("s", "out", "r1", "in");
    flow_link("r1", "out", "r2", "in");
    data_link("r1", "v", "s", "x");
    data_link("r2", "v", "r1", "r");
    const NodeId start = key("s"), r1 = key("r1"), r2 = key("r2");
    // An index this far behind the last node names nothing in the graph. The counts must still
    // keep such an id, in its place among the known ones.
    const NodeId stale{r2.index + 100, 1};
    Graph g = build_ok();
    GraphState s = GraphState::for_graph(g);
    ActivationCounts counts;
    counts.prepare(g);
    // The span points into a list that the counts keep and reuse, so its content is copied out
    // before the next take can overwrite it.
    auto taken = [&counts] {
        const std::span<const A> view = counts.take();
        return std::vector<A>(view.begin(), view.end());
    };
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Runner::start(g, s, start, {core::Value::make(1.0 + i)}));
        EXPECT_EQ(Runner::run(g, s, &counts), 0u);
    }
    // Three runs follow two links each: start to `r1` and `r1` to `r2`. The flow output of `r2` is
    // not linked, so `r2` does not appear as a source.
    EXPECT_EQ(taken(), (std::vector<A>{{start, 0, 3}, {r1, 0, 3}}));
    EXPECT_TRUE(counts.empty());

    struct Case {
        const char* name;
        std::vector<A> counted;  // each counted `n` times, in this order
    };
    // The order of the cases matters, because they share one `counts`. The take before them held
    // two entries and the first case holds one, so a leftover from the longer list would show up
    // as an extra entry. The last case checks the same for an empty take.
    const std::vector<Case> cases = {
        {"one node, shorter than the last take", {{r2, no_outflow, 2}}},
        {"a stale id among the known", {{stale, 0, 1}, {r1, 0, 4}, {r2, no_outflow, 1}}},
        {"an outflow past the node's", {{start, 7, 2}}},
        {"nothing", {}},
    };
    for (const Case& c : cases) {
        // Counting one activation at a time shows that repeats of the same source and outflow add
        // up in a single entry instead of making new ones.
        for (const A& a : c.counted)
            for (std::uint64_t k = 0; k < a.n; ++k) counts.count(a.source, a.outflow);
        EXPECT_EQ(taken(), c.counted) << c.name;
        EXPECT_TRUE(counts.empty()) << c.name;
    }
}

TEST_F(RunnerTest, ChainOfPureNodesIsPendingOncePerLevel) {
    begin();
    add("s", "t/start", {}, {{"out", flow}, {"x", f64}});
    add("inner", "t/add", {{"a", f64}, {"b", f64}}, {{"sum", f64}});
    add("outer", "t/add", {{"a", f64}, {"b", f64}}, {{"sum", f64}});
    add("r", "t/record", {{"in", flow}, {"v", f64}}, {{"out", flow}, {"r", f64}});
    flow_link("s", "out", "r", "in");
    data_link("inner", "a", "s", "x");
    constant("inner", "b", 1.0);
    data_link("outer", "a", "inner", "sum");
    constant("outer", "b", 10.0);
    data_link("r", "v", "outer", "sum");
    const NodeId start = key("s"), inner = key("inner"), outer = key("outer"), r = key("r");
    Graph g = build_ok();
    GraphState s = GraphState::for_graph(g);
    ASSERT_TRUE(Runner::start(g, s, start, {core::Value::make(5.0)}));
    std::vector<std::pair<K, NodeId>> seen;
    for (StepOutcome o = Runner::step(g, s); o.kind != K::Finished; o = Runner::step(g, s))
        seen.emplace_back(o.kind, o.node);
    // `r` waits for `outer` and `outer` waits for `inner`, which has both its inputs and runs
    // first. Results then come back outwards: 5 + 1 = 6, 6 + 10 = 16, and 16 is recorded.
    EXPECT_EQ(seen, (std::vector<std::pair<K, NodeId>>{{K::InputPending, r},
                                                       {K::InputPending, outer},
                                                       {K::Executed, inner},
                                                       {K::Executed, outer},
                                                       {K::Executed, r}}));
    EXPECT_EQ(*recorded, std::vector<double>{16.0});
}

// A cycle of data links between pure nodes can never be evaluated: the build refuses it at a
// node of the cycle. A cycle through a flow node reads that node's last outputs and is fine.
TEST_F(RunnerTest, PureNodesThatFeedEachOtherAreABuildError) {
    // `links` are applied in order after the default wiring. The targets in a refused case are
    // exactly the nodes of its cycle, and the check on the error's location relies on that when a
    // case is added.
    struct Case {
        std::vector<std::pair<std::string, std::string>> links;  // (target, source) over "sum"
        bool refused;
    };
    const std::vector<Case> cases = {
        {{{"p0", "p0"}}, true},
        {{{"p0", "p1"}, {"p1", "p0"}}, true},
        {{{"p0", "p1"}, {"p1", "p2"}, {"p2", "p0"}}, true},
        {{{"p0", "p1"}, {"p1", "p2"}}, false},
    };
    begin();
    for (const Case& c : cases) {
        // Each case reuses the same node names, so it needs an empty builder.
        builder.emplace(handle);
        add("s", "t/start", {}, {{"out", flow}, {"x", f64}});
        add("r", "t/record", {{"in", flow}, {"v", f64}}, {{"out", flow}, {"r", f64}});
        for (const char* name : {"p0", "p1", "p2"}) {
            add(name, "t/add", {{"a", f64}, {"b", f64}}, {{"sum", f64}});
            constant(name, "b", 1.0);
            // Each pure node first reads the entry. The links of the case then replace this source
            // for the nodes they target, so nodes outside the case still have a valid input and
            // cannot make the build fail for another reason.
            data_link(name, "a", "s", "x");
        }
        for (const auto& [target, source] : c.links) data_link(target, "a", source, "sum");
        flow_link("s", "out", "r", "in");
        data_link("r", "v", "p0", "sum");
        auto g = build();
        SCOPED_TRACE(c.links.size());
        // Has to be fatal: if a case that should be refused built anyway, or the reverse, the
        // checks that follow would have no meaning for it.
        ASSERT_EQ(!g, c.refused);
        if (!g) {
            EXPECT_EQ(g.error().message(), "data links form a cycle");
            ASSERT_EQ(g.error().locations().size(), 1u);
            const std::string& at = g.error().locations()[0].node;
            // A cycle has no first node, so the build may name whichever member it likes. The test
            // accepts each of them but no node outside the cycle.
            EXPECT_TRUE(std::ranges::any_of(c.links, [&](const auto& l) { return l.first == at; })) << at;
        }
    }

    // Through a flow node: the record node's output feeds the pure node that feeds it.
    builder.emplace(handle);
    add("s", "t/start", {}, {{"out", flow}, {"x", f64}});
    add("r", "t/record", {{"in", flow}, {"v", f64}}, {{"out", flow}, {"r", f64}});
    add("p", "t/add", {{"a", f64}, {"b", f64}}, {{"sum", f64}});
    flow_link("s", "out", "r", "in");
    data_link("p", "a", "r", "r");
    constant("p", "b", 1.0);
    data_link("r", "v", "p", "sum");
    // The graph is built but not run. `r` has no earlier output at first, so the very first
    // activation would find its input unreadable.
    EXPECT_TRUE(build().has_value());
}

// A chain of pure nodes far deeper than the native stack allows runs under both drivers, with
// the same steps.
TEST_F(RunnerTest, DeepChainOfPureNodesRunsUnderBothDrivers) {
    // A chain this long costs 100,001 steps: 50,000 pending outcomes on the way in, 50,000
    // additions on the way out and the record node. Evaluating it by recursion would need a native
    // stack frame for each level.
    constexpr int depth = 50'000;
    begin();
    add("s", "t/start", {}, {{"out", flow}, {"x", f64}});
    add("r", "t/record", {{"in", flow}, {"v", f64}}, {{"out", flow}, {"r", f64}});
    flow_link("s", "out", "r", "in");
    std::string previous = "s", output = "x";
    for (int i = 0; i < depth; ++i) {
        const std::string name = "p" + std::to_string(i);
        add(name, "t/add", {{"a", f64}, {"b", f64}}, {{"sum", f64}});
        data_link(name, "a", previous, output);
        constant(name, "b", 1.0);
        previous = name;
        output = "sum";
    }
    data_link("r", "v", previous, "sum");
    const NodeId start = key("s");
    Graph g = build_ok();

    // Both drivers run on the same graph but in states of their own, so that their step counters
    // can be compared at the end.
    GraphState fused = GraphState::for_graph(g);
    ASSERT_TRUE(Runner::start(g, fused, start, {core::Value::make(0.5)}));
    EXPECT_EQ(Runner::run(g, fused), 0u);
    GraphState stepped = GraphState::for_graph(g);
    ASSERT_TRUE(Runner::start(g, stepped, start, {core::Value::make(0.5)}));
    // `drain` cannot be used here, because its limit of 1000 steps is far below what this chain
    // needs.
    while (Runner::step_plain(g, stepped).kind != K::Finished) {
    }
    // The sum is exact: adding 1.0 repeatedly to 0.5 stays well within what a double represents
    // without rounding, so comparing for equality is sound.
    EXPECT_EQ(*recorded, (std::vector<double>{depth + 0.5, depth + 0.5}));
    EXPECT_EQ(fused.steps, stepped.steps);
}

TEST_F(RunnerTest, StaleStackEntriesAreDroppedWithoutCountingSteps) {
    begin();
    add("s", "t/start", {}, {{"out", flow}, {"x", f64}});
    add("r", "t/record", {{"in", flow}, {"v", f64}}, {{"out", flow}, {"r", f64}});
    constant("r", "v", 1.0);
    const NodeId r = key("r");
    Graph g = build_ok();
    GraphState s = GraphState::for_graph(g);
    // The valid entry goes in first and so lies at the bottom. One call to `step` must drop the
    // stale ones above it and still run this one, and the counter shows 1.
    s.stack.push_back(StackEntry{r, 0, r, no_outflow, 0});
    s.stack.push_back(StackEntry{NodeId{0, 0}, 0, r, no_outflow, 0});        // version 0
    s.stack.push_back(StackEntry{NodeId{99, 1}, 0, r, no_outflow, 0});       // beyond the table
    s.stack.push_back(StackEntry{NodeId{r.index, 2}, 0, r, no_outflow, 0});  // other version
    EXPECT_EQ(Runner::step(g, s).kind, K::Executed);
    EXPECT_EQ(s.steps, 1u);
    EXPECT_TRUE(s.stack.empty());
}

TEST_F(RunnerTest, UnreadableInputsUnwindWithoutLogging) {
    begin();
    add("s", "t/start", {}, {{"out", flow}, {"x", f64}});
    add("early", "t/record", {{"in", flow}, {"v", f64}}, {{"out", flow}, {"r", f64}});
    add("late", "t/record", {{"in", flow}, {"v", f64}}, {{"out", flow}, {"r", f64}});
    flow_link("s", "out", "early", "in");
    constant("late", "v", 0.0);
    data_link("early", "v", "late", "r");  // `late` has not run yet
    const NodeId start = key("s"), early = key("early");
    Graph g = build_ok();
    GraphState s = GraphState::for_graph(g);
    ASSERT_TRUE(Runner::start(g, s, start, {core::Value::make(0.0)}));
    StepOutcome o = Runner::step(g, s);
    // The output slot of `late` exists but is empty, because no flow reaches that node. Reading it
    // fails before the executor of `early` is entered, so nothing is recorded, and with no catch
    // entry the whole stack is dropped.
    EXPECT_EQ(o.kind, K::InputError);
    EXPECT_EQ(o.message, "unable to get input");
    EXPECT_EQ(o.node, early);
    // The location names the reading node and its input pin, not `late`, where the value is
    // missing.
    EXPECT_EQ(GraphError(o.message, o.path).report(), "Error: unable to get input\n  early in@v\n");
    EXPECT_TRUE(s.stack.empty());
    // An input that cannot be read is reported through the outcome alone. A failure inside an
    // executor also writes to the log, as the tests with `t/fail` show.
    EXPECT_EQ(debug_log_size(), 0u);

    // An input left unbound reads as "input is not set".
    Graph& mutable_graph = g;
    // The built graph is changed in place: `inputs_begin` is where the data inputs of `early`
    // start in the shared table, so this entry is its pin `v`. The reference in use must be
    // replaced before the next start, which then runs in the state left by the first failure.
    mutable_graph.inputs[mutable_graph.node(early)->inputs_begin] = InputRef::unset();
    ASSERT_TRUE(Runner::start(g, s, start, {core::Value::make(0.0)}));
    // `run_step` turns an error outcome into an error result with message and path, where `step`
    // returns it as a kind.
    auto result = Runner::run_step(g, s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "input is not set");
    EXPECT_EQ(Runner::step(g, s).kind, K::Finished);
}

TEST_F(RunnerTest, NodeErrorUnwindsToTheNearestCatchAndLogs) {
    begin();
    add("s", "t/start", {}, {{"out", flow}, {"x", f64}});
    add("try", "t/try", {{"in", flow}}, {{"try", flow}, {"catch", flow}});
    add("loop", "t/loop", {{"in", flow}}, {{"body", flow}, {"done", flow}});
    // The `::` in the name splits into separate lines in the report, so the error appears under
    // `m` and then `bad`.
    add("m::bad", "t/fail", {{"in", flow}}, {{"out", flow}});
    add("caught", "t/record", {{"in", flow}, {"v", f64}}, {{"out", flow}, {"r", f64}});
    flow_link("s", "out", "try", "in");
    flow_link("try", "try", "loop", "in");
    flow_link("loop", "body", "m::bad", "in");
    flow_link("try", "catch", "caught", "in");
    constant("caught", "v", 99.0);
    const NodeId start = key("s"), tr = key("try"), bad = key("m::bad");
    Graph g = build_ok();
    GraphState s = GraphState::for_graph(g);
    ASSERT_TRUE(Runner::start(g, s, start, {core::Value::make(0.0)}));
    EXPECT_EQ(Runner::step(g, s).kind, K::Executed);  // try: catch entry, then loop
    EXPECT_EQ(Runner::step(g, s).kind, K::Executed);  // loop: re-entry, then bad
    ASSERT_EQ(s.stack.size(), 3u);                    // catch, re-entry, bad
    StepOutcome o = Runner::step(g, s);
    EXPECT_EQ(o.kind, K::NodeError);
    EXPECT_EQ(o.node, bad);
    EXPECT_EQ(o.message, "boom");
    EXPECT_EQ(GraphError(o.message, o.path).report(), "Error: boom\n  m\n  bad\n");
    // Unwinding drops the re-entry of the loop along with the failed node and stops at the catch
    // entry without running it. The loop is therefore not resumed after the error.
    ASSERT_EQ(s.stack.size(), 1u);
    EXPECT_EQ(s.stack.back(), (StackEntry{tr, 1, tr, no_outflow, 1}));
    ASSERT_EQ(debug_log_size(), 1u);
    {
        auto log = resources->get_resource<DebugLog>();
        const DebugLogEntry& e = (*log)->entries.front();
        EXPECT_EQ(e.node, bad);
        EXPECT_EQ(std::get<DebugLogMessage>(e.payload), (DebugLogMessage{"boom", 1}));
    }
    StepOutcome next = Runner::step(g, s);
    // Taking the catch entry activates the try node a second time, now at pin 1, and that
    // activation sends the flow on to `caught`.
    EXPECT_EQ(next.node, tr);
    EXPECT_EQ(next.pin, 1u);
    EXPECT_EQ(drain(g, s), std::vector<K>{K::Executed});
    EXPECT_EQ(*recorded, std::vector<double>{99.0});
}

TEST_F(RunnerTest, NodeErrorWithoutCatchEndsTheRun) {
    begin();
    add("s", "t/start", {}, {{"out", flow}, {"x", f64}});
    add("bad", "t/fail", {{"in", flow}}, {{"out", flow}});
    flow_link("s", "out", "bad", "in");
    const NodeId start = key("s");
    Graph g = build_ok();
    GraphState s = GraphState::for_graph(g);
    ASSERT_TRUE(Runner::start(g, s, start, {core::Value::make(0.0)}));
    auto r = Runner::run_step(g, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().report(), "Error: boom\n  bad\n");
    // With no catch entry to stop at, unwinding empties the stack. The error is reported once, and
    // the next call finds nothing to do and says `Finished` instead of failing again.
    EXPECT_TRUE(s.stack.empty());
    EXPECT_EQ(Runner::run_step(g, s), StepKind::Finished);
}

TEST_F(RunnerTest, ReentryRunsAfterTheChosenChainDrains) {
    begin();
    add("s", "t/start", {}, {{"out", flow}, {"x", f64}});
    add("loop", "t/loop", {{"in", flow}}, {{"body", flow}, {"done", flow}});
    add("body", "t/record", {{"in", flow}, {"v", f64}}, {{"out", flow}, {"r", f64}});
    add("done", "t/record", {{"in", flow}, {"v", f64}}, {{"out", flow}, {"r", f64}});
    flow_link("s", "out", "loop", "in");
    flow_link("loop", "body", "body", "in");
    flow_link("loop", "done", "done", "in");
    constant("body", "v", 1.0);
    constant("done", "v", 2.0);
    const NodeId start = key("s");
    Graph g = build_ok();
    GraphState s = GraphState::for_graph(g);
    ASSERT_TRUE(Runner::start(g, s, start, {core::Value::make(0.0)}));
    drain(g, s);
    // The re-entry waits under the body chain, so the body records 1.0 in both passes before the
    // third activation of the loop moves on to `done`.
    EXPECT_EQ(*recorded, (std::vector<double>{1.0, 1.0, 2.0}));
    EXPECT_EQ(s.steps, 6u);  // loop, body, loop, body, loop, done
}

class AsyncRunnerTest : public RunnerTest {
protected:
    // `pick` decides which record node follows the asynchronous one. `r0` records the doubled
    // value and `r1` a constant -1.0, so the recorded number alone tells which outflow was taken
    // and whether the output arrived. Tests must call this first, since it fills the members
    // below.
    void make_graph(std::int64_t pick) {
        begin();
        add("s", "t/start", {}, {{"out", flow}, {"x", f64}});
        add("a", "t/async", {{"in", flow}, {"x", f64}, {"pick", i64}}, {{"zero", flow}, {"one", flow}, {"y", f64}});
        add("r0", "t/record", {{"in", flow}, {"v", f64}}, {{"out", flow}, {"r", f64}});
        add("r1", "t/record", {{"in", flow}, {"v", f64}}, {{"out", flow}, {"r", f64}});
        flow_link("s", "out", "a", "in");
        flow_link("a", "zero", "r0", "in");
        flow_link("a", "one", "r1", "in");
        data_link("a", "x", "s", "x");
        constant("a", "pick", pick);
        data_link("r0", "v", "a", "y");
        constant("r1", "v", -1.0);
        start = key("s");
        async_node = key("a");
        graph = build_ok();
    }
    NodeId start, async_node;
    Graph graph;
};

TEST_F(AsyncRunnerTest, CompletionResumesAtTheChosenOutflowWithItsOutputs) {
    make_graph(0);
    GraphState s = GraphState::for_graph(graph);
    ASSERT_TRUE(Runner::start(graph, s, start, {core::Value::make(4.0)}));
    StepOutcome o = Runner::step(graph, s);
    // Starting the task takes the activation off the stack, marks the node as running and puts a
    // future into the pending list. The state does not drive that future itself: the caller has
    // to.
    EXPECT_EQ(o.kind, K::AsyncStarted);
    EXPECT_TRUE(s.stack.empty());
    EXPECT_TRUE(s.is_running(async_node));
    ASSERT_EQ(s.pending.size(), 1u);
    EXPECT_EQ(s.pending[0].node, async_node);
    // `Finished` speaks for the stack alone. It is returned here while a task is still pending, so
    // a caller must look at the pending list too before treating the run as over.
    EXPECT_EQ(Runner::step(graph, s).kind, K::Finished);
    // Running the future yields a completion but changes nothing in the state. `complete_async`
    // then stores the output, clears the running mark and puts the chosen outflow on the stack for
    // the steps that follow.
    AsyncCompletion c = run_pending(s.pending[0]);
    s.pending.clear();
    EXPECT_FALSE(c.error);
    EXPECT_GT(c.elapsed.count(), 0);
    ASSERT_TRUE(Runner::complete_async(graph, s, async_node, std::move(c)));
    EXPECT_FALSE(s.is_running(async_node));
    drain(graph, s);
    // The entry's 4.0 is doubled by the task and read by `r0` through `a.y`.
    EXPECT_EQ(*recorded, std::vector<double>{8.0});
}

TEST_F(AsyncRunnerTest, OutflowOneIsFollowedAfterCompletion) {
    make_graph(1);
    GraphState s = GraphState::for_graph(graph);
    ASSERT_TRUE(Runner::start(graph, s, start, {core::Value::make(4.0)}));
    EXPECT_EQ(Runner::step(graph, s).kind, K::AsyncStarted);
    AsyncCompletion c = run_pending(s.pending[0]);
    ASSERT_TRUE(Runner::complete_async(graph, s, async_node, std::move(c)));
    drain(graph, s);
    EXPECT_EQ(*recorded, std::vector<double>{-1.0});
}

TEST_F(AsyncRunnerTest, SecondActivationWhileRunningFailsAndUnwinds) {
    make_graph(0);
    GraphState s = GraphState::for_graph(graph);
    ASSERT_TRUE(Runner::start(graph, s, start, {core::Value::make(1.0)}));
    EXPECT_EQ(Runner::step(graph, s).kind, K::AsyncStarted);
    // The second start is accepted, because it checks the entry and not what lies behind it. The
    // refusal comes when the flow reaches the node that is still running.
    ASSERT_TRUE(Runner::start(graph, s, start, {core::Value::make(2.0)}));
    auto r = Runner::run_step(graph, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "node is already running");
    EXPECT_TRUE(r.error().locations().empty());
    // The refused activation unwinds its own stack, while the task of the first one stays pending
    // and can still be completed.
    EXPECT_TRUE(s.stack.empty());
    EXPECT_EQ(s.pending.size(), 1u);
}

TEST_F(AsyncRunnerTest, CompletionErrors) {
    make_graph(0);
    GraphState s = GraphState::for_graph(graph);
    // Not running.
    auto not_running = Runner::complete_async(graph, s, async_node, AsyncCompletion{});
    ASSERT_FALSE(not_running);
    EXPECT_EQ(not_running.error().message(), "internal error: node is expected to be running, but is not");
    // Output count.
    ASSERT_TRUE(Runner::start(graph, s, start, {core::Value::make(1.0)}));
    EXPECT_EQ(Runner::step(graph, s).kind, K::AsyncStarted);
    // A completion made by hand stands in for the task's result, with one output more than the
    // node declares. The real future remains in the pending list and is not run.
    AsyncCompletion c;
    c.outputs = {core::Value::make(1.0), core::Value::make(2.0)};
    auto mismatch = Runner::complete_async(graph, s, async_node, std::move(c));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().report(), "Error: mismatched output count, 1 != 2\n  a\n");
    // The count is checked before anything is stored, so a mismatched completion leaves the output
    // slot empty instead of half applied.
    EXPECT_FALSE(s.values[graph.node(async_node)->output_base].has_value());
}

TEST_F(RunnerTest, AsynchronousErrorUnwindsItsSavedStackToTheNearestCatch) {
    begin();
    add("s", "t/start", {}, {{"out", flow}, {"x", f64}});
    add("try", "t/try", {{"in", flow}}, {{"try", flow}, {"catch", flow}});
    add("late", "t/async_fail", {{"in", flow}}, {{"out", flow}});
    add("caught", "t/record", {{"in", flow}, {"v", f64}}, {{"out", flow}, {"r", f64}});
    flow_link("s", "out", "try", "in");
    flow_link("try", "try", "late", "in");
    flow_link("try", "catch", "caught", "in");
    constant("caught", "v", 5.0);
    const NodeId start = key("s"), late = key("late");
    Graph g = build_ok();
    GraphState s = GraphState::for_graph(g);
    ASSERT_TRUE(Runner::start(g, s, start, {core::Value::make(0.0)}));
    // The catch entry left by the try node travels with the suspended activation. Had it stayed on
    // the main stack, this drain would have gone on to run it after `AsyncStarted`.
    EXPECT_EQ(drain(g, s), (std::vector<K>{K::Executed, K::AsyncStarted}));
    AsyncCompletion c = run_pending(s.pending[0]);
    s.pending.clear();
    ASSERT_TRUE(c.error);
    auto r = Runner::complete_async(g, s, late, std::move(c));
    // The result is an error even though a catch exists: the caller learns of the failure, and the
    // saved stack, unwound to its catch entry, is back in the state. The drain below runs the try
    // node at pin 1 and then `caught`.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().report(), "Error: late boom\n  late\n");
    EXPECT_EQ(drain(g, s), (std::vector<K>{K::Executed, K::Executed}));
    EXPECT_EQ(*recorded, std::vector<double>{5.0});
}

TEST_F(RunnerTest, ParallelBranchesRunInCallFunction) {
    begin();
    add("s", "t/start", {}, {{"out", flow}, {"x", f64}});
    add("p", "t/parallel", {{"in", flow}}, {{"a", flow}, {"b", flow}, {"c", flow}});
    for (const char* n : {"ra", "rb", "rc"})
        add(n, "t/record", {{"in", flow}, {"v", f64}}, {{"out", flow}, {"r", f64}});
    flow_link("s", "out", "p", "in");
    flow_link("p", "a", "ra", "in");
    flow_link("p", "b", "rb", "in");
    flow_link("p", "c", "rc", "in");
    constant("ra", "v", 1.0);
    constant("rb", "v", 2.0);
    constant("rc", "v", 3.0);
    const NodeId start = key("s"), p = key("p");
    Graph g = build_ok();
    GraphState s = GraphState::for_graph(g);
    ASSERT_TRUE(Runner::start(g, s, start, {core::Value::make(0.0)}));
    EXPECT_EQ(Runner::step(g, s).kind, K::Executed);
    // One future for each outflow, in pin order. They are ready at once, since a branch only
    // carries the stack it should start with and has no work to wait for.
    ASSERT_EQ(s.pending.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s.pending[i].node, p);
        ASSERT_TRUE(s.pending[i].future->is_ready());
    }
    EXPECT_TRUE(s.stack.empty());
    // Unlike `drain`, `call_function` also takes up pending work, so the branches run here and the
    // pending list ends empty. The graph has no return node, hence the empty result.
    auto result = Runner::call_function(g, s);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
    EXPECT_EQ(*recorded, (std::vector<double>{1.0, 2.0, 3.0}));
    EXPECT_TRUE(s.pending.empty());
}

TEST_F(RunnerTest, BranchCompletionAppliesWithoutRunningCheck) {
    begin();
    add("s", "t/start", {}, {{"out", flow}, {"x", f64}});
    add("p", "t/parallel", {{"in", flow}}, {{"a", flow}, {"b", flow}, {"c", flow}});
    add("ra", "t/record", {{"in", flow}, {"v", f64}}, {{"out", flow}, {"r", f64}});
    flow_link("s", "out", "p", "in");
    flow_link("p", "b", "ra", "in");  // a and c unconnected: no branch
    constant("ra", "v", 1.0);
    const NodeId start = key("s"), p = key("p");
    Graph g = build_ok();
    GraphState s = GraphState::for_graph(g);
    ASSERT_TRUE(Runner::start(g, s, start, {core::Value::make(0.0)}));
    EXPECT_EQ(Runner::step(g, s).kind, K::Executed);
    ASSERT_EQ(s.pending.size(), 1u);
    AsyncCompletion c = run_pending(s.pending[0]);
    // The branch brings the stack it will run: `ra` at pin 0, reached from `p` through outflow 1,
    // because `b` is the second flow output. The last field is 0, as this is no catch entry.
    EXPECT_EQ(c.stack, (std::vector<StackEntry>{{key("ra"), 0, p, 1, 0}}));
    // `p` finished its activation in the step that spawned the branch and is not marked as
    // running. A completion that carries a branch is accepted all the same, where one for an idle
    // asynchronous node is an error.
    ASSERT_TRUE(Runner::complete_async(g, s, p, std::move(c)));
    drain(g, s);
    EXPECT_EQ(*recorded, std::vector<double>{1.0});
}

class FunctionTest : public RunnerTest {
protected:
    // Builds a function that adds 0.5 to its argument. The sum goes either to a return node, which
    // gives the function an f64 output, or to a record node, which leaves it with no outputs at
    // all. Tests must call this before using `entry` or `graph`.
    void make(bool with_return) {
        begin();
        add("e", "t/entry", {}, {{"out", flow}, {"x", f64}});
        add("plus", "t/add", {{"a", f64}, {"b", f64}}, {{"sum", f64}});
        data_link("plus", "a", "e", "x");
        constant("plus", "b", 0.5);
        if (with_return) {
            add("ret", "t/return", {{"in", flow}, {"v", f64}}, {});
            flow_link("e", "out", "ret", "in");
            data_link("ret", "v", "plus", "sum");
        } else {
            add("r", "t/record", {{"in", flow}, {"v", f64}}, {{"out", flow}, {"r", f64}});
            flow_link("e", "out", "r", "in");
            data_link("r", "v", "plus", "sum");
        }
        entry = key("e");
        graph = build_ok();
    }
    NodeId entry;
    Graph graph;
};

TEST_F(FunctionTest, CallReturnsWhatTheReturnNodeGot) {
    make(true);
    const auto& f = std::get<FunctionKind>(graph.kind);
    EXPECT_EQ(f.input_types, std::vector<DataTypeId>{f64});
    EXPECT_EQ(f.output_types, std::vector<DataTypeId>{f64});
    GraphState s = GraphState::for_graph(graph);
    auto out = Runner::call(graph, s, entry, {core::Value::make(2.0)});
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].get<double>(), 2.5);
    // The returned values are moved out to the caller, so the state can serve another call without
    // handing out old results.
    EXPECT_TRUE(s.returned.empty());
    // The return node finds its input pending, `plus` runs, and then the return node runs.
    EXPECT_EQ(s.steps, 3u);
}

TEST_F(FunctionTest, FlowThatMissesTheReturnNode) {
    make(true);
    // Cut the entry's flow: the function never reaches its return node.
    graph.outflows[graph.node(entry)->outflows_begin] = Outflow{};
    GraphState s = GraphState::for_graph(graph);
    auto out = Runner::call(graph, s, entry, {core::Value::make(2.0)});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "function did not return, make sure flow ends at a return node");
}

TEST_F(FunctionTest, FunctionWithoutOutputsReturnsNothing) {
    make(false);
    // Here an empty result is success: with no outputs declared, running out of flow is a valid
    // way for the function to end. The recorded 2.5 shows that the body did run.
    EXPECT_TRUE(std::get<FunctionKind>(graph.kind).output_types.empty());
    GraphState s = GraphState::for_graph(graph);
    auto out = Runner::call(graph, s, entry, {core::Value::make(2.0)});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
    EXPECT_EQ(*recorded, std::vector<double>{2.5});
}

TEST_F(FunctionTest, StartChecksNodeKindCountAndTypes) {
    make(true);
    GraphState s = GraphState::for_graph(graph);
    auto not_entry = Runner::start(graph, s, key("plus"), {});
    ASSERT_FALSE(not_entry);
    EXPECT_EQ(not_entry.error().message(), "can only start execution with entry nodes");
    auto count = Runner::start(graph, s, entry, {core::Value::make(1.0), core::Value::make(2.0)});
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().report(), "Error: expected 1 inputs for e, got 2\n  e\n");
    auto type = Runner::start(graph, s, entry, {core::Value::make(std::string("x"))});
    ASSERT_FALSE(type);
    // The location is the output pin of the entry, because a function's arguments appear in the
    // graph as the outputs of its entry node.
    EXPECT_EQ(type.error().report(), "Error: expected input to be of type f64, got string\n  e out@x\n");
    // The checks come before the entry is pushed, so a refused start leaves nothing on the stack
    // to run by accident.
    EXPECT_TRUE(s.stack.empty());
}

// A start remembers the value types it checked against the entry's pins; what the registry or another value
// type changes is checked again. `f32` is unknown to the registry (and so let through) until a step registers it.
TEST_F(FunctionTest, StartChecksTypesAgainAfterTheRegistryChanged) {
    make(true);
    struct Case {
        const char* what;
        bool register_f32_before;
        core::Value value;
        const char* error;  // nullptr: started
    };
    // The cases run in order on one state and one registry, and several depend on what an earlier
    // one left behind. A float passes while `f32` is unknown and is refused after the
    // registration, so they cannot be reordered freely.
    std::vector<Case> cases;
    cases.push_back({"the pin's type", false, core::Value::make(1.0), nullptr});
    cases.push_back({"the same type again", false, core::Value::make(2.0), nullptr});
    cases.push_back({"another registered type after it", false, core::Value::make(std::string("x")),
                     "expected input to be of type f64, got string"});
    cases.push_back({"a type the registry does not know", false, core::Value::make(1.5f), nullptr});
    cases.push_back({"that type once registered", true, core::Value::make(2.5f),
                     "expected input to be of type f64, got f32"});
    cases.push_back({"the pin's type after the change", false, core::Value::make(3.0), nullptr});
    GraphState s = GraphState::for_graph(graph);
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.register_f32_before) {
            // The write guard must be released before the start below, which reads the same
            // registry. The enclosing block ends its life in time.
            auto w = handle->write();
            ASSERT_TRUE(w);
            registry::register_type<float>(**w, "f32", "", registry::Color::Red, 0);
        }
        // A start that succeeds leaves its flow on the stack, and nothing here runs it, so the
        // stack is cleared between cases.
        s.stack.clear();
        auto started = Runner::start(graph, s, entry, {std::move(c.value)});
        if (c.error == nullptr) {
            EXPECT_TRUE(started) << started.error().message();
        } else {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().message(), c.error);
        }
    }
}

// A start that repeats the last one (the same entry of the same graph, values of the same types) passes the
// checks that start passed without making them again: it still takes its own values, and what its checks read
// changing (the inputs, the node, the registry, which a failed writer poisons) is checked whole.
TEST_F(FunctionTest, AStartRepeatingTheLastOneTakesItsValuesAndIsCheckedAgainWhenItsChecksWouldFail) {
    make(true);
    GraphState s = GraphState::for_graph(graph);
    // Repeated calls with the same types may skip the checks but not the values: the results are
    // 1.5, 2.5 and -3.5.
    for (const double x : {1.0, 2.0, -4.0}) {
        auto out = Runner::call(graph, s, entry, {core::Value::make(x)});
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ((*out)[0].get<double>(), x + 0.5);
    }
    auto count = Runner::start(graph, s, entry, {});
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().message(), "expected 1 inputs for e, got 0");
    auto not_entry = Runner::start(graph, s, key("plus"), {core::Value::make(1.0)});
    ASSERT_FALSE(not_entry);
    EXPECT_EQ(not_entry.error().message(), "can only start execution with entry nodes");
    // The same graph at another address is checked whole, and is then the one kept.
    const Graph copy = graph;
    auto out = Runner::call(copy, s, entry, {core::Value::make(8.0)});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ((*out)[0].get<double>(), 8.5);
    try {
        auto guard = handle->write();
        ASSERT_TRUE(guard.has_value());
        // The exception has to leave the block while the guard is alive. Its destructor then runs
        // during unwinding, and that is what poisons the lock.
        throw std::runtime_error("writer fails");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(handle->poisoned());
    // `copy` was started last and would count as a repeat, while `graph` needs the full checks.
    // Both routes must notice the poisoned registry.
    for (const Graph* g : std::initializer_list<const Graph*>{&copy, &graph}) {
        auto poisoned = Runner::start(*g, s, entry, {core::Value::make(3.0)});
        ASSERT_FALSE(poisoned);
        EXPECT_EQ(poisoned.error().message(), "registry lock poisoned");
    }
    EXPECT_TRUE(s.stack.empty());
}

// Operations of the execution context, checked from inside one activation.
TEST_F(RunnerTest, ExecContextOperations) {
    // The flags begin as true and are expected to be false, so the test also fails if the probe
    // did not run at all.
    struct Seen {
        bool continuation_before = true;
        std::string outflow_error;
        bool continuation_after = true;
        std::string set_output_error;
        std::string memory_error;
        std::string input_type_error;
        std::string input_index_error;
    };
    auto seen = std::make_shared<Seen>();
    // The probe declares one i64 input, one output, no flow output and no memory slots. Each call
    // below that should fail goes just past one of these limits or asks for the wrong type.
    define("t/probe", Signature{}.input(flow).input(i64).output(f64), [seen](auto&) {
        return node::NodeExecutor::sync(node::make_sync([seen](ExecContext& ctx) -> support::Result<void> {
            seen->continuation_before = ctx.continuation().has_value();
            seen->outflow_error = ctx.outflow(0).error().message();
            seen->continuation_after = ctx.continuation().has_value();
            (void)ctx.set_output(0, core::Value::make(1.0));
            seen->set_output_error = ctx.set_output(1, core::Value::make(2.0)).error().message();
            seen->memory_error = ctx.set_memory(0, core::Value::make(1.0)).error().message();
            seen->input_type_error = ctx.input_as<double>(0).error().message();
            seen->input_index_error = ctx.input(1).error().message();
            return {};
        }));
    });
    define("t/switch", Signature{}.input(flow).output(flow).output(flow), [seen](auto&) {
        return node::NodeExecutor::sync(node::make_sync([](ExecContext& ctx) -> support::Result<void> {
            (void)ctx.outflow(0);
            // The first choice is valid and the second is not. A failed call must also clear the
            // earlier choice, otherwise the flow could still go on to the probe.
            return ctx.outflow(5);
        }));
    });
    begin();
    add("s", "t/start", {}, {{"out", flow}, {"x", f64}});
    add("sw", "t/switch", {{"in", flow}}, {{"a", flow}, {"b", flow}});
    add("probe", "t/probe", {{"in", flow}, {"n", i64}}, {{"y", f64}});
    flow_link("s", "out", "sw", "in");
    flow_link("sw", "a", "probe", "in");
    constant("probe", "n", 3);
    const NodeId start = key("s"), probe = key("probe");
    Graph g = build_ok();
    GraphState s = GraphState::for_graph(g);
    ASSERT_TRUE(Runner::start(g, s, start, {core::Value::make(0.0)}));
    StepOutcome sw = Runner::step(g, s);
    EXPECT_EQ(sw.kind, K::NodeError);
    EXPECT_EQ(sw.message, "invalid outflow index");
    EXPECT_TRUE(s.stack.empty());  // the failed outflow left no continuation
    // Run the probe directly.
    s.stack.push_back(StackEntry{probe, 0, probe, no_outflow, 0});
    EXPECT_EQ(Runner::step(g, s).kind, K::Executed);
    EXPECT_FALSE(seen->continuation_before);
    EXPECT_EQ(seen->outflow_error, "invalid outflow index");
    EXPECT_FALSE(seen->continuation_after);
    EXPECT_EQ(seen->set_output_error, "invalid output index");
    EXPECT_EQ(seen->memory_error, "invalid memory slot");
    EXPECT_EQ(seen->input_type_error, "invalid input type");
    EXPECT_EQ(seen->input_index_error, "invalid input index");
    // The rejected write to output 1 did not disturb the value already stored at output 0.
    EXPECT_EQ(s.values[g.node(probe)->output_base].get<double>(), 1.0);
}

TEST_F(RunnerTest, StatesOfOneGraphShareResourcesOnly) {
    begin();
    add("s", "t/start", {}, {{"out", flow}, {"x", f64}});
    const NodeId start = key("s");
    Graph g = build_ok();
    GraphState a = GraphState::for_graph(g);
    GraphState b = GraphState::for_graph(g);
    ASSERT_TRUE(Runner::start(g, a, start, {core::Value::make(1.0)}));
    EXPECT_TRUE(a.values[0].has_value());
    EXPECT_FALSE(b.values[0].has_value());
    // Written into one state and looked up under the same key in the other, where the lookup must
    // give null.
    a.set_memory(MemoryKey{0, 1}, core::Value::make(1.0));
    EXPECT_EQ(b.memory(MemoryKey{0, 1}), nullptr);
    debug_log_push(*a.resources, start, DebugLogMessage{"hi", 0});
    // Both states hold the same resources object, so a log entry pushed through `a` is seen
    // through `b`.
    EXPECT_EQ(b.resources.get(), a.resources.get());
    EXPECT_EQ((*b.resources->get_resource<DebugLog>())->entries.size(), 1u);
}

}  // namespace
}  // namespace exec_graph_runner::graph::testing

namespace exec_graph_runner::graph::testing {
namespace {

TEST_F(RunnerTest, PureOutputsOfAFailedActivationAreDiscardedBeforeTheCatchRuns) {
    // Unlike `t/fail` this type has a data input, so the pure node in front of it is evaluated
    // before the failure and leaves a temporary result behind.
    define("t/fail_with", Signature{}.input(flow).input(f64).output(flow), [](auto&) {
        return node::NodeExecutor::sync(
            node::make_sync([](ExecContext&) -> support::Result<void> { return support::fail("boom"); }));
    });
    begin();
    add("s", "t/start", {}, {{"out", flow}, {"x", f64}});
    add("try", "t/try", {{"in", flow}}, {{"try", flow}, {"catch", flow}});
    add("plus", "t/add", {{"a", f64}, {"b", f64}}, {{"sum", f64}});
    add("bad", "t/fail_with", {{"in", flow}, {"v", f64}}, {{"out", flow}});
    add("caught", "t/record", {{"in", flow}, {"v", f64}}, {{"out", flow}, {"r", f64}});
    flow_link("s", "out", "try", "in");
    flow_link("try", "try", "bad", "in");
    flow_link("try", "catch", "caught", "in");
    data_link("plus", "a", "s", "x");
    constant("plus", "b", 1.0);
    data_link("bad", "v", "plus", "sum");
    data_link("caught", "v", "plus", "sum");
    const NodeId start = key("s"), plus = key("plus"), caught = key("caught");
    Graph g = build_ok();
    GraphState s = GraphState::for_graph(g);
    ASSERT_TRUE(Runner::start(g, s, start, {core::Value::make(1.0)}));
    std::vector<std::pair<K, NodeId>> seen;
    for (StepOutcome o = Runner::step(g, s); o.kind != K::Finished; o = Runner::step(g, s))
        seen.emplace_back(o.kind, o.node);
    // The sequence is try, `bad` pending, `plus`, `bad` failing, try at pin 1, `caught` pending,
    // `plus` again, and `caught`. If the old result had been reused, the last three would shrink
    // to one.
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_EQ(seen[3].first, K::NodeError);
    // The catch target asks for the pure node again instead of reading the failed activation's result.
    EXPECT_EQ(seen[5], (std::pair<K, NodeId>{K::InputPending, caught}));
    EXPECT_EQ(seen[6], (std::pair<K, NodeId>{K::Executed, plus}));
    // No temporary results are left behind the fixed region once the run is over.
    EXPECT_EQ(s.values.size(), s.value_count);
    EXPECT_EQ(*recorded, std::vector<double>{2.0});
}

TEST_F(RunnerTest, AnInputReadingTheNodesOwnOutputKeepsItsValueWhileTheOutputChanges) {
    // The executor replaces its output first and reads its input afterwards: the input still
    // holds what the slot held when the activation began, under either driver.
    auto seen = std::make_shared<std::vector<std::string>>();
    define("t/rewrite", Signature{}.input(flow).input(text).output(flow).output(text), [seen](auto&) {
        return node::NodeExecutor::sync(node::make_sync([seen](ExecContext& ctx) -> support::Result<void> {
            VR_TRY_VOID(ctx.set_output(0, core::Value::make(std::string("new"))));
            // Reading after the write is the point of this order: a context that looked the input
            // up in the slot only now would find "new".
            const std::string* before = VR_TRY(ctx.input_as<std::string>(0));
            seen->push_back(*before);
            return {};
        }));
    });
    begin();
    add("e", "t/start", {}, {{"out", flow}, {"x", f64}});
    add("w", "t/rewrite", {{"in", flow}, {"v", text}}, {{"out", flow}, {"r", text}});
    flow_link("e", "out", "w", "in");
    data_link("w", "v", "w", "r");
    const NodeId entry = key("e"), w = key("w");
    Graph g = build_ok();
    for (const Driver driver : {Driver::Stepwise, Driver::Fused}) {
        GraphState s = GraphState::for_graph(g);
        // The node reads its own output, which is empty in a fresh state. Without a value put
        // there first, the activation would end with an input error before the executor ran.
        s.values[g.node(w)->output_base] = core::Value::make(std::string("old"));
        ASSERT_TRUE(Runner::call(g, s, entry, {core::Value::make(1.0)}, driver));
        EXPECT_EQ(s.values[g.node(w)->output_base].get<std::string>(), "new");
    }
    // One entry for each driver. Both saw the value from before the activation, while the slot
    // itself ended up with "new".
    EXPECT_EQ(*seen, (std::vector<std::string>{"old", "old"}));
}

}  // namespace
}  // namespace exec_graph_runner::graph::testing
