// The graph random generator's draws, and the random nodes run through the engine against
// a reference generator started from the same state.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-runner/nodes/random/graph_rng.hpp"
#include "exec-graph-runner/nodes/random/random_nodes.hpp"
#include "exec-graph-runner/tests/graph_test_support.hpp"
#include "exec-graph-runner/tests/registry_test_fixture.hpp"

namespace exec_graph_runner::graph::testing {
namespace {

using core::Value;
using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;
using nodes::random::GraphRng;
using registry::testing::id_of;

// Pins down a seeded random generator and then the graph nodes that draw from it. The first tests
// tie the raw steps to fixed numbers and check the ranges, limits and spread of the derived draws.
// The node tests put one generator in the resources and start a second one from the same seed; for
// each evaluation they make the same draw on the second and compare. The two stay level only if a
// node takes the expected number of steps in the expected order, so one missing or extra step
// shows up in later values or in the final state.
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();

// ---- the generator ----

TEST(GraphRngTest, StepsAreWyrand) {
    // Computed once with an independent implementation of the published algorithm.
    GraphRng rng(42);
    // Each call moves the state on, so these four values are one sequence and hold just in this
    // order.
    EXPECT_EQ(rng.next_u64(), 0xae4a7cbfdda9b434ull);
    EXPECT_EQ(rng.next_u64(), 0xe9cc09d33d38d9d2ull);
    EXPECT_EQ(rng.next_u64(), 0xcb5756512b93433aull);
    EXPECT_EQ(rng.next_u64(), 0xeb29b2a1320e1a71ull);
}

TEST(GraphRngTest, InclusiveRangeKeepsToItsEndsAndReachesBoth) {
    // The ranges next to i64_min and i64_max are there for overflow when a width is computed or an
    // offset added; the others cross zero or end at it.
    const struct {
        std::int64_t lo, hi;
    } ranges[] = {{0, 100}, {-3, 2}, {i64_min, i64_min + 4}, {i64_max - 4, i64_max}, {-1, 0}};
    GraphRng rng(7);
    for (const auto& r : ranges) {
        SCOPED_TRACE(r.lo);
        bool saw_lo = false, saw_hi = false;
        // The widest range has 101 values, so each end is expected about 198 times in 20000 draws.
        // The seed is fixed, which makes the outcome the same on each run.
        for (int i = 0; i < 20000; ++i) {
            const std::int64_t x = rng.in_range(r.lo, r.hi);
            ASSERT_GE(x, r.lo);
            ASSERT_LE(x, r.hi);
            saw_lo |= x == r.lo;
            saw_hi |= x == r.hi;
        }
        EXPECT_TRUE(saw_lo);
        EXPECT_TRUE(saw_hi);
    }
}

// Results alone cannot show how many steps were taken, so the states are compared as well.
TEST(GraphRngTest, OnePointRangeAndTheFullRangeTakeOneStep) {
    GraphRng rng(99);
    GraphRng reference(99);
    // The result is forced, yet a step is still taken; the reference has to follow with one of its
    // own.
    EXPECT_EQ(rng.in_range(5, 5), 5);
    (void)reference.next_u64();
    EXPECT_EQ(rng.state(), reference.state());
    // The whole 64-bit range is one raw step, offset from the lowest integer.
    const std::uint64_t raw = reference.next_u64();
    // Flipping the top bit maps raw 0 to i64_min, raw 2^63 to 0 and the highest raw value to
    // i64_max. This range needs care because it has 2^64 values, a count that wraps to 0 in 64
    // bits.
    EXPECT_EQ(rng.in_range(i64_min, i64_max), static_cast<std::int64_t>(raw ^ (std::uint64_t{1} << 63)));
    EXPECT_EQ(rng.state(), reference.state());
}

TEST(GraphRngTest, BoundedDrawsAreUniform) {
    GraphRng rng(2024);
    int counts[3] = {};
    for (int i = 0; i < 30000; ++i) {
        const std::uint64_t k = rng.below(3);
        ASSERT_LT(k, 3u);
        ++counts[k];
    }
    for (int c : counts) {
        // About 10000 draws are expected per value with a standard deviation near 82, so the
        // margin of 500 is some six deviations wide.
        EXPECT_GT(c, 9500);
        EXPECT_LT(c, 10500);
    }
    for (int i = 0; i < 100; ++i) ASSERT_EQ(rng.below(1), 0u);
    // No number lies below 0, so this fixes the answer for an empty range: 0.
    EXPECT_EQ(rng.below(0), 0u);
    // Near the top of the range the rejection must still keep the result below n.
    const std::uint64_t n = (std::uint64_t{1} << 63) + 1;
    // Here 2^64 holds n just once, with 2^63 - 1 raw values left over, so nearly half of them have
    // no even share.
    for (int i = 0; i < 1000; ++i) ASSERT_LT(rng.below(n), n);
}

TEST(GraphRngTest, UnitFloatsStayBelowOne) {
    GraphRng rng(5);
    // Starting values from the opposite ends, so that the first draw replaces both.
    double lowest = 1.0, highest = 0.0;
    for (int i = 0; i < 10000; ++i) {
        const double x = rng.unit_f64();
        ASSERT_GE(x, 0.0);
        ASSERT_LT(x, 1.0);
        lowest = std::min(lowest, x);
        highest = std::max(highest, x);
    }
    // Around 100 of the 10000 draws should fall below 0.01 and as many above 0.99, which shows
    // that the draws fill the interval.
    EXPECT_LT(lowest, 0.01);
    EXPECT_GT(highest, 0.99);
}

// ---- the nodes ----

class RandomExecTest : public GraphFixture {
protected:
    // Sets up two entries with a pair of values each and a return node that takes a varying number
    // of values. The generator goes into the shared resources, so its state carries on from one
    // run to the next within a test.
    RandomExecTest() {
        reg_ = std::make_unique<registry::Registry>(registry::testing::scalar_registry());
        i64 = id_of(*reg_, "i64");
        f64 = id_of(*reg_, "f64");
        boolean = id_of(*reg_, "boolean");
        nodes::random::register_random_nodes(*reg_);
        define("t/entry_ii", Signature{}.output(flow).output(i64).output(i64),
               [](auto&) { return node::NodeExecutor::function_entry(); });
        define("t/entry_ff", Signature{}.output(flow).output(f64).output(f64),
               [](auto&) { return node::NodeExecutor::function_entry(); });
        define_return("t/return", Signature{}.input(flow).input_pin(PinType{PinCount::zero_or_more(1), PinKind::any(), false, PinContainer::Any}));
        resources->insert(GraphRng(seed));
    }

    struct Outcome {
        std::vector<Value> returned;
        // Empty when no node failed; otherwise the first message.
        std::optional<std::string> error;
    };
    // The caller's state is reused over many runs, so the method hands over the returned values
    // and leaves the list empty for the next one.
    Outcome run(const Graph& g, GraphState& s, std::vector<Value> inputs) {
        Outcome out;
        auto started = Runner::start(g, s, key("e"), std::move(inputs));
        if (!started) {
            ADD_FAILURE() << started.error().message();
            return out;
        }
        // Steps on after an error until the engine reports Finished; the cap stops a run that
        // would not end.
        for (int guard = 0; guard < 1000; ++guard) {
            StepOutcome o = Runner::step(g, s);
            if (o.kind == StepOutcome::Kind::Finished) break;
            if (o.kind == StepOutcome::Kind::NodeError && !out.error) out.error = o.message;
        }
        out.returned = std::move(s.returned);
        // A moved-from vector has no promised content, so it is emptied explicitly.
        s.returned.clear();
        return out;
    }
    // Reads the state without drawing, so a check does not disturb the sequence.
    std::uint64_t graph_rng_state() { return resources->resource<GraphRng>()->state(); }

    // Entry (two values) -> node -> return.
    Graph two_input_graph(std::string_view type, DataTypeId in, DataTypeId out) {
        begin();
        // The entry type follows the input type: the i64 pair for i64, otherwise the f64 pair.
        add("e", in == i64 ? "t/entry_ii" : "t/entry_ff", {}, {{"out", flow}, {"a", in}, {"b", in}});
        add("r", type, {{"Min", in}, {"Max", in}}, {{"Value", out}});
        add("ret", "t/return", {{"in", flow}, {"v", out}}, {});
        data_link("r", "Min", "e", "a");
        data_link("r", "Max", "e", "b");
        // The flow goes straight from entry to return. The random node has no flow pin and is
        // evaluated because the return node needs its value.
        flow_link("e", "out", "ret", "in");
        data_link("ret", "v", "r", "Value");
        return build_ok();
    }

    // Shared by the graph's generator and the references in the tests. A new generator's state
    // equals its seed, which lets a test compare the state with this number.
    static constexpr std::uint64_t seed = 0x5eed;
    DataTypeId boolean;
};

TEST_F(RandomExecTest, IntegerDrawsFromTheGraphGeneratorWithinItsBounds) {
    const Graph g = two_input_graph("random/integer", i64, i64);
    GraphState s = GraphState::for_graph(g);
    GraphRng reference(seed);
    // Both generators carry on from case to case, so a surplus step in one case would upset the
    // following ones too.
    const struct {
        std::int64_t min, max;
        int runs;
    } cases[] = {{5, 5, 3}, {0, 100, 300}, {-2, 2, 100}, {i64_min, i64_max, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.min);
        for (int i = 0; i < c.runs; ++i) {
            Outcome out = run(g, s, {Value::make(c.min), Value::make(c.max)});
            ASSERT_FALSE(out.error) << *out.error;
            ASSERT_EQ(out.returned.size(), 1u);
            const std::int64_t x = out.returned[0].get<std::int64_t>();
            // The very same number is expected, not just one in range; the bounds below then hold
            // for the reference as well.
            EXPECT_EQ(x, reference.in_range(c.min, c.max));
            EXPECT_GE(x, c.min);
            EXPECT_LE(x, c.max);
        }
        // One draw per evaluation, Min == Max included.
        EXPECT_EQ(graph_rng_state(), reference.state());
    }
}

// The check of the bounds must come before the draw: after the failure the state is still the
// seed. The second pair is the widest possible reversal.
TEST_F(RandomExecTest, IntegerWithMinAboveMaxFailsWithoutDrawing) {
    const Graph g = two_input_graph("random/integer", i64, i64);
    GraphState s = GraphState::for_graph(g);
    for (auto [min, max] : {std::pair{std::int64_t{1}, std::int64_t{0}}, std::pair{i64_max, i64_min}}) {
        Outcome out = run(g, s, {Value::make(min), Value::make(max)});
        // Comparing the optional itself also covers a run without an error, which simply compares
        // unequal.
        EXPECT_EQ(out.error, "min > max");
        EXPECT_TRUE(out.returned.empty());
        EXPECT_EQ(graph_rng_state(), seed);
    }
}

TEST_F(RandomExecTest, FloatRangeScalesTheUnitDraw) {
    const Graph g = two_input_graph("random/float/range", f64, f64);
    GraphState s = GraphState::for_graph(g);
    GraphRng reference(seed);
    // Unlike the integer node, a minimum above the maximum is accepted: for {3, 1} a draw of 0.25
    // gives (1 - 3) * 0.25 + 3 = 2.5.
    const struct {
        double min, max;
    } cases[] = {{5.0, 5.0}, {0.0, 1.0}, {-10.0, 10.0}, {3.0, 1.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.min);
        Outcome out = run(g, s, {Value::make(c.min), Value::make(c.max)});
        ASSERT_FALSE(out.error) << *out.error;
        const double x = reference.unit_f64();
        // Exact equality works because the formula has the same operations in the same order; a
        // rearranged one could round differently.
        EXPECT_EQ(out.returned.at(0).get<double>(), (c.max - c.min) * x + c.min);
    }
    Outcome same = run(g, s, {Value::make(5.0), Value::make(5.0)});
    // With equal bounds the factor is 0, so the result is 5.0 whatever was drawn.
    EXPECT_EQ(same.returned.at(0).get<double>(), 5.0);
}

TEST_F(RandomExecTest, WeightedBooleanComparesTheWeightWithAUnitDraw) {
    begin();
    // The entry type supplies two numbers, so the second gets a pin that is linked to nothing.
    add("e", "t/entry_ff", {}, {{"out", flow}, {"w", f64}, {"unused", f64}});
    add("r", "random/boolean/weighted", {{"Weight", f64}}, {{"Value", boolean}});
    add("ret", "t/return", {{"in", flow}, {"v", boolean}}, {});
    data_link("r", "Weight", "e", "w");
    flow_link("e", "out", "ret", "in");
    data_link("ret", "v", "r", "Value");
    const Graph g = build_ok();
    GraphState s = GraphState::for_graph(g);
    GraphRng reference(seed);
    // The comparison is strict and draws lie in [0, 1): weight 0 or less gives false, 1 or more
    // gives true, and NaN compares false. The 0.5 comes last, where the outcome varies and a lost
    // step would show.
    const double weights[] = {0.0, -1.0, 1.0, 2.0, std::nan(""), 0.5};
    for (double w : weights) {
        SCOPED_TRACE(w);
        for (int i = 0; i < 50; ++i) {
            Outcome out = run(g, s, {Value::make(w), Value::make(0.0)});
            ASSERT_FALSE(out.error) << *out.error;
            // The reference draws even when the weight alone settles the answer, so the node must
            // take its step in those cases too.
            const bool expected = w > reference.unit_f64();
            ASSERT_EQ(out.returned.at(0).get<bool>(), expected);
            if (std::isnan(w) || w <= 0.0) {
                ASSERT_FALSE(expected);
            }
            if (w >= 1.0) {
                ASSERT_TRUE(expected);
            }
        }
    }
}

// Two different node types draw in turn from one generator, so each sees the state the other left
// behind.
TEST_F(RandomExecTest, NodesOfOneGraphShareTheGenerator) {
    begin();
    add("e", "t/entry_ii", {}, {{"out", flow}, {"a", i64}, {"b", i64}});
    add("b", "random/boolean", {}, {{"Value", boolean}});
    add("f", "random/float", {}, {{"Value", f64}});
    add("ret", "t/return", {{"in", flow}, {"x", boolean}, {"y", f64}}, {});
    flow_link("e", "out", "ret", "in");
    // x comes before y in the return node's pins, which decides who draws first; swapping the pins
    // would mean swapping the reference calls below.
    data_link("ret", "x", "b", "Value");
    data_link("ret", "y", "f", "Value");
    const Graph g = build_ok();
    GraphState s = GraphState::for_graph(g);
    GraphRng reference(seed);
    for (int i = 0; i < 20; ++i) {
        // The two integers are not linked to a node; the entry type needs them.
        Outcome out = run(g, s, {Value::make(std::int64_t{0}), Value::make(std::int64_t{0})});
        ASSERT_FALSE(out.error) << *out.error;
        ASSERT_EQ(out.returned.size(), 2u);
        // The inputs are evaluated in pin order: the boolean's step, then the float's.
        EXPECT_EQ(out.returned[0].get<bool>(), reference.boolean());
        EXPECT_EQ(out.returned[1].get<double>(), reference.unit_f64());
    }
    EXPECT_EQ(graph_rng_state(), reference.state());
}

TEST_F(RandomExecTest, IntegerDefaultsAreTheDocumentedRange) {
    // No graph is built here, but begin() still has to come before the handle is read.
    begin();
    const registry::NodeEntry* entry = (**handle->read()).node_entry("random/integer");
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->docs.data_inputs.size(), 2u);
    EXPECT_EQ(entry->docs.data_inputs[0].default_value->get(), boost::json::value(std::int64_t{0}));
    EXPECT_EQ(entry->docs.data_inputs[1].default_value->get(), boost::json::value(std::int64_t{100}));
    // The equality above would also accept an unsigned JSON number of the same value, so the
    // signed kind is checked apart.
    EXPECT_TRUE(entry->docs.data_inputs[1].default_value->get().is_int64());
}

}  // namespace
}  // namespace exec_graph_runner::graph::testing
