// Function nodes: the pins that follow from a function's shape, definition identities, the
// executors' read/call/store order and errors, and small graphs run through the engine.

#include <gmock/gmock.h>

#include "exec-graph-runner/tests/fn_support.hpp"
#include "exec-graph-runner/tests/graph_test_support.hpp"

namespace exec_graph_runner::node::fn_testing {
namespace {

using core::Value;
using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;
using graph::testing::flow;

// Adds a boolean type to the types of the graph fixture and sets the call counter to 0 for each
// test. The counter is shared by the test functions, so tests without this fixture have to reset
// it themselves.
class FnNodeTest : public graph::testing::GraphFixture {
protected:
    FnNodeTest() {
        boolean = DataTypeId::concrete(
            registry::register_type<bool>(*reg_, "boolean", "", registry::Color::Red, 0));
        calls = 0;
    }

    // The name must be registered, since the lookup is dereferenced unchecked. The signature is
    // worked out against the registry at this call and not when the function is registered.
    Signature signature_of(std::string_view name) const { return reg_->get_node(name)->signature(*reg_); }

    // Builds the expected pin for the further inputs of a fold or collect node: any number of
    // single values of type t, including none. default_count is compared as well, so it must match
    // the shape: 0 for fold and 2 for collect.
    PinType rest(DataTypeId t, std::uint32_t default_count) const {
        return PinType{PinCount::zero_or_more(default_count), PinKind::data(t.scalar()), false, PinContainer::Single};
    }

    DataTypeId boolean;
};

TEST_F(FnNodeTest, SignaturesFollowTheFunctionShape) {
    register_fold_fn(*reg_, "math/float/mul", &mul_f64);
    register_collect_fn(*reg_, "logic/boolean/and", &all);
    register_collect_fn(*reg_, "string/concat", &concat);
    register_fn(*reg_, "string/concat_array", &concat_array);
    register_fn(*reg_, "math/float/min_of_array", &min_of_array);
    register_fn(*reg_, "math/float/consts/pi", &pi);
    register_fn(*reg_, "math/integer/div", &div_i64);

    // A vector parameter becomes one pin that holds an array, in contrast to the rest pin, which
    // stands for many pins with one value each.
    const PinType string_array{PinCount::one(), PinKind::data(text.scalar()), false, PinContainer::Array};
    const PinType f64_array{PinCount::one(), PinKind::data(f64.scalar()), false, PinContainer::Array};
    const struct {
        std::string_view name;
        Signature expected;
    } cases[] = {
        {"math/float/mul", Signature{}.input(f64).input(f64).input_pin(rest(f64, 0)).output(f64)},
        {"logic/boolean/and", Signature{}.input(boolean).input(boolean).input_pin(rest(boolean, 2)).output(boolean)},
        {"string/concat", Signature{}.input(text).input(text).input_pin(rest(text, 2)).output(text)},
        {"string/concat_array", Signature{}.input_pin(string_array).input(text).output(text)},
        {"math/float/min_of_array", Signature{}.input_pin(f64_array).output(i64).output(f64)},
        {"math/float/consts/pi", Signature{}.output(f64)},
        {"math/integer/div", Signature{}.input(i64).input(i64).output(i64)},
    };
    // Fold and collect nodes have two fixed inputs before the rest pin, so they cannot have fewer
    // than two. A tuple result gives one output per element, as in min_of_array. div can fail, yet
    // it has just its value as output: errors do not show up as a pin.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(signature_of(c.name), c.expected);
        EXPECT_EQ(reg_->get_node(c.name)->kind(), NodeKind::Regular);
    }
}

TEST_F(FnNodeTest, SameShapeSharesTheDefinitionIdentity) {
    register_fn(*reg_, "math/integer/add", &add_i64);
    register_fn(*reg_, "math/integer/div", &div_i64);
    register_fold_fn(*reg_, "math/integer/sub", &sub_i64);
    register_fold_fn(*reg_, "math/float/mul", &mul_f64);
    register_fold_fn(*reg_, "math/float/div", &div_f64);
    register_fn(*reg_, "math/float/plain_mul", &mul_f64);
    // The identity depends on the shape and the types and not on the function. add and div are
    // both plain functions from two i64 to one, so they share it; equal identities therefore do
    // not mean equal behaviour.
    auto id = [&](std::string_view n) { return reg_->get_node(n)->type_id(); };
    EXPECT_EQ(id("math/integer/add"), id("math/integer/div"));
    EXPECT_EQ(id("math/float/mul"), id("math/float/div"));
    // Another element type, and the same function in another shape, are other definitions.
    EXPECT_NE(id("math/integer/sub"), id("math/float/mul"));
    EXPECT_NE(id("math/float/mul"), id("math/float/plain_mul"));
    EXPECT_NE(id("math/integer/add"), id("math/float/plain_mul"));
}

// The fixture has no registered type for float, which is what makes this function unsuitable; its
// body is never reached.
support::Result<float> half(const float& x) { return x / 2; }

using FnNodeDeathTest = FnNodeTest;

// The test framework runs suites whose name ends in DeathTest before the others, which is why the
// fixture gets a second name here.
TEST_F(FnNodeDeathTest, UnregisteredOrUnsuitableTypesStopWhenThePinsAreAsked) {
    // Registering alone looks nothing up.
    register_fn(*reg_, "math/f32/half", &half);
    // The expected text is a regular expression matched against the error output, hence the
    // escaped brackets.
    EXPECT_DEATH((void)signature_of("math/f32/half"), "called `Option::unwrap\\(\\)` on a `None` value");
    // An option form cannot be the element of a list or rest pin.
    const core::TypeInfo& option = core::type_of<core::Option<double>>();
    EXPECT_DEATH((void)fn_detail::list_pin(*reg_, option),
                 "called `Result::unwrap\\(\\)` on an `Err` value: InvalidContainer");
    EXPECT_DEATH((void)fn_detail::rest_pin(*reg_, option, 0),
                 "called `Result::unwrap\\(\\)` on an `Err` value: InvalidContainer");
}

// ---- executors on a hand-made value table ----

NodeExecutor build_with(const NodeDefinition& def, std::size_t n) {
    static const registry::RegistryHandle no_handle;
    static const std::shared_ptr<graph::GraphResources> no_resources;
    std::vector<BuildInput> inputs(n);
    // The registry and the inputs are locals that end with this call, while the executor is
    // returned. It must not keep references into them.
    registry::Registry empty = registry::registry_init();
    const BuildContext ctx{.inputs = inputs,
                           .registry = empty,
                           .registry_handle = no_handle,
                           .resources = no_resources};
    NodeExecutor out = def.build(ctx);
    EXPECT_EQ(out.kind(), NodeExecutor::Kind::Sync);
    // Function nodes finish within the activation and ask for no memory cells, so they carry no
    // state from one activation to the next.
    EXPECT_TRUE(out.memory().empty());
    return out;
}

std::vector<Value> i64s(std::initializer_list<std::int64_t> xs) {
    std::vector<Value> out;
    for (std::int64_t x : xs) out.push_back(Value::make(x));
    return out;
}

TEST(FnExecutorTest, FoldRunsLeftToRightOverEveryInput) {
    const FoldNode<std::int64_t> sub(&sub_i64);
    const struct {
        std::vector<Value> inputs;
        std::int64_t expected;
        int calls;
    } cases[] = {
        {i64s({10, 3}), 7, 1},
        {i64s({10, 3, 2}), 5, 2},
        {i64s({100, 1, 2, 3, 4}), 90, 4},
    };
    // n inputs take n - 1 calls. (10 - 3) - 2 gives 5, while folding from the right would give 10
    // - (3 - 2) = 9, so the results also fix the direction.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inputs.size());
        calls = 0;
        Activation a(c.inputs, 1);
        ASSERT_TRUE(a.run(build_with(sub, c.inputs.size())));
        EXPECT_EQ(a.output(0).get<std::int64_t>(), c.expected);
        EXPECT_EQ(calls, c.calls);
    }
    // Floats too: 8 / 2 / 2.
    const FoldNode<double> div(&div_f64);
    Activation a({Value::make(8.0), Value::make(2.0), Value::make(2.0)}, 1);
    ASSERT_TRUE(a.run(build_with(div, 3)));
    // (8 / 2) / 2 is 2; from the right it would be 8 / (2 / 2) = 8.
    EXPECT_EQ(a.output(0).get<double>(), 2.0);
}

TEST(FnExecutorTest, FoldErrorsEndTheActivationWithoutOutput) {
    const FoldNode<std::int64_t> add(&add_i64);
    // max - 5 plus 5 is exactly max and still fits. Adding 1 then overflows in the second call,
    // which is counted too, and the last input is not added any more.
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const struct {
        std::string_view what;
        std::vector<Value> inputs;
        std::size_t n;
        std::string_view error;
        int calls;
    } cases[] = {
        // Inputs 0 and 1 are combined before input 2 turns out unset.
        {"unset rest input", {Value::make(std::int64_t{1}), Value::make(std::int64_t{2}), Value{}}, 3,
         "input is not set", 1},
        {"wrong type first", {Value::make(1.0), Value::make(std::int64_t{2})}, 2, "invalid input type", 0},
        {"unset second", {Value::make(std::int64_t{1}), Value{}}, 2, "input is not set", 0},
        {"overflow in the fold", i64s({max - 5, 5, 1, 1}), 4, "integer overflow", 2},
        // Built for more inputs than the activation has.
        {"missing input", i64s({1, 2}), 3, "invalid input index", 1},
    };
    // A fold reads its inputs as it goes, so a bad input 2 is noticed after one call, while a bad
    // input 0 or 1 is noticed before the first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        calls = 0;
        Activation a(c.inputs, 1);
        // A value placed beforehand makes a stray store visible: a partial result such as 1 + 2 =
        // 3 would replace the -7.
        a.output(0) = Value::make(std::int64_t{-7});
        // The number of inputs the executor is built for is separate from the number the
        // activation holds. With 3 against 2, reading index 2 fails.
        auto r = a.run(build_with(add, c.n));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(a.output(0).get<std::int64_t>(), -7);
    }
}

TEST(FnExecutorTest, CollectCallsOnceWithAllInputsInOrder) {
    const CollectNode<std::string> cat(&concat);
    // Three inputs give "abc" and eleven give "abcdefghijk". Any swapped or dropped input changes
    // the text, and the call count stays 1 for every size.
    for (std::size_t n : {2u, 3u, 8u, 11u}) {
        SCOPED_TRACE(n);
        std::vector<Value> inputs;
        std::string expected;
        for (std::size_t i = 0; i < n; ++i) {
            inputs.push_back(Value::make(std::string(1, static_cast<char>('a' + i))));
            expected += static_cast<char>('a' + i);
        }
        calls = 0;
        Activation a(inputs, 1);
        ASSERT_TRUE(a.run(build_with(cat, n)));
        EXPECT_EQ(a.output(0).get<std::string>(), expected);
        EXPECT_EQ(calls, 1);
    }
    // A failed read leaves the function uncalled.
    calls = 0;
    Activation a({Value::make(std::string("a")), Value::make(std::string("b")), Value::make(1.0)}, 1);
    auto r = a.run(build_with(cat, 3));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid input type");
    // Unlike a fold, a collect node reads all its inputs before the call, so a bad third input
    // means no call at all.
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(a.output(0).has_value());
}

TEST(FnExecutorTest, PlainFunctionsReadCallAndStoreInOrder) {
    // The result is a tuple of index and value; element 0 goes to output 0 and element 1 to output
    // 1. For 4.0, -1.5, 3.0 these are 1 and -1.5.
    const FunctionNode<std::tuple<std::int64_t, double>, std::vector<double>> min(&min_of_array);
    {
        Activation a({Value::make(std::vector<double>{4.0, -1.5, 3.0})}, 2);
        ASSERT_TRUE(a.run(build_with(min, 1)));
        EXPECT_EQ(a.output(0).get<std::int64_t>(), 1);
        EXPECT_EQ(a.output(1).get<double>(), -1.5);
    }
    // Output 1 missing: output 0 is stored, then the store fails.
    {
        Activation a({Value::make(std::vector<double>{4.0, -1.5})}, 1);
        auto r = a.run(build_with(min, 1));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "invalid output index");
        // Outputs are stored one after the other and not taken back, so a failed store can leave
        // the earlier ones changed.
        EXPECT_EQ(a.output(0).get<std::int64_t>(), 1);
    }
    // The function's own error changes no output.
    {
        Activation a({Value::make(std::vector<double>{})}, 2);
        // The 9.0 shows that an error of the function leaves old output values in place instead of
        // clearing them.
        a.output(1) = Value::make(9.0);
        auto r = a.run(build_with(min, 1));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "array is empty");
        EXPECT_FALSE(a.output(0).has_value());
        EXPECT_EQ(a.output(1).get<double>(), 9.0);
    }
    // A list input must hold an array of the element type; input 1 is never read.
    {
        const FunctionNode<std::string, std::vector<std::string>, std::string> join(&concat_array);
        calls = 0;
        // Both inputs are unusable, but in different ways. Getting the type error and not "input
        // is not set" shows that input 0 is read first and ends the activation.
        Activation a({Value::make(std::string("x")), Value{}}, 1);
        auto r = a.run(build_with(join, 2));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "invalid input type");
        EXPECT_EQ(calls, 0);
        Activation ok({Value::make(std::vector<std::string>{"a", "b", "c"}), Value::make(std::string("-"))}, 1);
        ASSERT_TRUE(ok.run(build_with(join, 2)));
        EXPECT_EQ(ok.output(0).get<std::string>(), "a-b-c");
    }
    // No inputs.
    {
        const FunctionNode<double> constant(&pi);
        Activation a({}, 1);
        ASSERT_TRUE(a.run(build_with(constant, 0)));
        EXPECT_EQ(a.output(0).get<double>(), 3.141592653589793);
    }
}

// ---- graphs through the engine ----

class FnGraphTest : public FnNodeTest {
protected:
    // Registers the types of nodes the graphs need: an entry that starts the flow and hands out
    // the argument x, one return node per result type, and the functions under test. The registry
    // has to know them before a graph is built.
    FnGraphTest() {
        define("t/entry", Signature{}.output(flow).output(i64),
               [](auto&) { return NodeExecutor::function_entry(); });
        for (auto [name, type] : {std::pair{"t/return_i64", i64}, std::pair{"t/return_f64", f64}}) {
            define_return(name, Signature{}.input(flow).input(type));
        }
        register_fn(*reg_, "math/integer/add", &add_i64);
        register_fn(*reg_, "math/integer/div", &div_i64);
        register_fold_fn(*reg_, "math/float/mul", &mul_f64);
    }

    // Builds the graph from the document made so far and runs it in a fresh state. The nodes and
    // links must be in place and entry must be set before the call, because the run starts there.
    std::expected<std::vector<Value>, graph::GraphError> call(std::int64_t x) {
        graph::Graph g = build_ok();
        graph::GraphState s = graph::GraphState::for_graph(g);
        return graph::Runner::call(g, s, entry, {Value::make(x)});
    }

    graph::NodeId entry;
};

TEST_F(FnGraphTest, IntegerAddFeedsTheReturnNode) {
    begin();
    add("e", "t/entry", {}, {{"out", flow}, {"x", i64}});
    add("plus", "math/integer/add", {{"a", i64}, {"b", i64}}, {{"sum", i64}});
    add("ret", "t/return_i64", {{"in", flow}, {"v", i64}}, {});
    // The function node has no flow pins. It is evaluated because the return node, reached by the
    // flow link, needs its sum: 2 from the caller plus the constant 40 gives 42.
    data_link("plus", "a", "e", "x");
    constant("plus", "b", 40);
    flow_link("e", "out", "ret", "in");
    data_link("ret", "v", "plus", "sum");
    entry = key("e");
    auto out = call(2);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].get<std::int64_t>(), 42);
}

TEST_F(FnGraphTest, FoldOverFiveInputsUsesEveryInstanceOfTheRestPin) {
    begin();
    add("e", "t/entry", {}, {{"out", flow}, {"x", i64}});
    add("mul", "math/float/mul", {{"a", f64}, {"b", f64}, {"c", f64}, {"d", f64}, {"e", f64}}, {{"product", f64}});
    add("ret", "t/return_f64", {{"in", flow}, {"v", f64}}, {});
    // The product goes 3, 9, 36, 18. These values are exact in binary, so the result can be
    // compared for equality.
    const double factors[] = {1.5, 2.0, 3.0, 4.0, 0.5};
    const char* pins[] = {"a", "b", "c", "d", "e"};
    for (int i = 0; i < 5; ++i) constant("mul", pins[i], factors[i]);
    flow_link("e", "out", "ret", "in");
    data_link("ret", "v", "mul", "product");
    entry = key("e");
    calls = 0;
    auto out = call(0);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].get<double>(), 18.0);
    // Five inputs take four calls. A higher number would mean that the node was evaluated more
    // than once for the one value it feeds.
    EXPECT_EQ(calls, 4);
}

TEST_F(FnGraphTest, FunctionErrorBecomesTheActivationError) {
    begin();
    add("e", "t/entry", {}, {{"out", flow}, {"x", i64}});
    add("quot", "math/integer/div", {{"a", i64}, {"b", i64}}, {{"q", i64}});
    add("ret", "t/return_i64", {{"in", flow}, {"v", i64}}, {});
    constant("quot", "a", 7);
    data_link("quot", "b", "e", "x");
    flow_link("e", "out", "ret", "in");
    data_link("ret", "v", "quot", "q");
    entry = key("e");
    graph::Graph g = build_ok();
    // One graph serves both calls, each with its own state. 7 / 2 is 3, cut off toward zero, and 7
    // / -7 is -1.
    for (auto [x, expected] : {std::pair{std::int64_t{2}, std::int64_t{3}}, std::pair{std::int64_t{-7}, std::int64_t{-1}}}) {
        graph::GraphState s = graph::GraphState::for_graph(g);
        auto out = graph::Runner::call(g, s, entry, {Value::make(x)});
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ((*out)[0].get<std::int64_t>(), expected);
    }
    // Dividing by zero: the step that evaluates the node reports the function's error at it.
    graph::GraphState s = graph::GraphState::for_graph(g);
    // Started by hand instead of through call, so that the outcome of the failing step itself can
    // be examined.
    ASSERT_TRUE(graph::Runner::start(g, s, entry, {Value::make(std::int64_t{0})}));
    std::optional<graph::StepOutcome> failed;
    // The limit of 100 steps keeps a run that neither finishes nor fails from hanging the test. In
    // that case, and when the run finishes, failed stays empty and the assertion below reports it.
    for (int guard = 0; guard < 100 && !failed; ++guard) {
        graph::StepOutcome o = graph::Runner::step(g, s);
        if (o.kind == graph::StepOutcome::Kind::Finished) break;
        if (o.kind == graph::StepOutcome::Kind::NodeError) failed = std::move(o);
    }
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->message, "division by zero");
    const std::optional<graph::GraphError> error = graph::outcome_to_error(*failed);
    ASSERT_TRUE(error.has_value());
    // The message alone does not say where the error arose; the report has to name the function
    // node, not the return node that asked for its value.
    EXPECT_THAT(error->report(), ::testing::HasSubstr("quot"));
}

}  // namespace
}  // namespace exec_graph_runner::node::fn_testing
