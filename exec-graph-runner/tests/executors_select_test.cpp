// Executors of the value-passing nodes run through the engine: `select/by_index`,
// `select/by_condition`, `literal/string` and `map/position`.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec-graph-runner/geom/types.hpp"
#include "exec-graph-runner/nodes/agent/map_position.hpp"
#include "exec-graph-runner/nodes/select/literal_string.hpp"
#include "exec-graph-runner/nodes/select/select_nodes.hpp"
#include "exec-graph-runner/tests/graph_test_support.hpp"
#include "exec-graph-runner/tests/registry_test_fixture.hpp"

namespace exec_graph_runner::graph::testing {
namespace {

using core::Value;
using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;
using geom::types::Vec2;
using geom::types::Vec3;
using registry::testing::id_of;

// The catalogue's scalar types, vectors, the node types under test, a function entry per
// shape and a return node that hands back every value it is given.
class SelectExecTest : public GraphFixture {
protected:
    // The type ids must exist before the entries are defined, since their signatures use them.
    // That includes the two vectors, which are registered here and are not looked up like the
    // scalars.
    SelectExecTest() {
        reg_ = std::make_unique<registry::Registry>(registry::testing::scalar_registry());
        i64 = id_of(*reg_, "i64");
        text = id_of(*reg_, "string");
        boolean = id_of(*reg_, "boolean");
        vec3 = DataTypeId::concrete(registry::register_type<Vec3>(*reg_, "vec3", "", registry::Color::Red, 2));
        vec2 = DataTypeId::concrete(registry::register_type<Vec2>(*reg_, "vec2", "", registry::Color::Red, 2));
        nodes::select::register_select_nodes(*reg_);
        nodes::select::register_literal_string_node(*reg_);
        nodes::agent::register_map_position_node(*reg_);
        // An index and three options, in the order in which the test passes its values.
        define("t/entry_select", Signature{}.output(flow).output(i64).output(text).output(text).output(text),
               [](auto&) { return node::NodeExecutor::function_entry(); });
        define("t/entry_text", Signature{}.output(flow).output(text),
               [](auto&) { return node::NodeExecutor::function_entry(); });
        define("t/entry_vec3", Signature{}.output(flow).output(vec3),
               [](auto&) { return node::NodeExecutor::function_entry(); });
        define("t/entry_cond", Signature{}.output(flow).output(boolean).output(text).output(text),
               [](auto&) { return node::NodeExecutor::function_entry(); });
        // Accepts values of differing type and number, so one return node serves the text and the
        // vector graphs alike.
        define_return("t/return", Signature{}.input(flow).input_pin(PinType{PinCount::zero_or_more(1), PinKind::any(), false, PinContainer::Any}));
    }

    // Runs the graph from its entry: what it returned, or the message of the first node error.
    struct Outcome {
        std::vector<Value> returned;
        // Empty when the run had no error; with several errors the first is kept.
        std::optional<std::string> error;
    };
    // Makes a new GraphState per call, so nothing computed in one run can be taken for a result of
    // the next. The graph must have its entry under the key "e".
    Outcome run(const Graph& g, std::vector<Value> inputs) {
        GraphState s = GraphState::for_graph(g);
        Outcome out;
        auto started = Runner::start(g, s, key("e"), std::move(inputs));
        if (!started) {
            ADD_FAILURE() << started.error().message();
            return out;
        }
        // Goes on after an error until the engine reports Finished, with a cap so that a run
        // without end cannot hang the test.
        for (int guard = 0; guard < 1000; ++guard) {
            StepOutcome o = Runner::step(g, s);
            if (o.kind == StepOutcome::Kind::Finished) break;
            // Both kinds count, so a failure is caught whether it is reported as an error of the
            // node or of an input.
            if ((o.kind == StepOutcome::Kind::NodeError || o.kind == StepOutcome::Kind::InputError) && !out.error)
                out.error = o.message;
        }
        out.returned = std::move(s.returned);
        return out;
    }

    DataTypeId boolean, vec3, vec2;
};

// Moves the text into a new Value. Tests that compare identity keep that Value in a variable, as a
// second call with the same text would make a different object.
Value str(std::string s) { return Value::make(std::move(s)); }

// The select node sits between entry and return as a pure data node: the flow runs from e to ret,
// and the choice is made when ret asks for its value.
TEST_F(SelectExecTest, ByIndexPassesTheChosenOptionOnSharedOrFailsOutOfRange) {
    begin();
    add("e", "t/entry_select", {}, {{"out", flow}, {"i", i64}, {"a", text}, {"b", text}, {"c", text}});
    add("sel", "select/by_index", {{"Index", i64}, {"Option 0", text}, {"Option 1", text}, {"Option 2", text}},
        {{"Result", text}});
    add("ret", "t/return", {{"in", flow}, {"v", text}}, {});
    data_link("sel", "Index", "e", "i");
    data_link("sel", "Option 0", "e", "a");
    data_link("sel", "Option 1", "e", "b");
    data_link("sel", "Option 2", "e", "c");
    flow_link("e", "out", "ret", "in");
    data_link("ret", "v", "sel", "Result");
    const Graph g = build_ok();

    // Made once, outside the loops, so that the result can be compared with the original objects
    // and not just with their text.
    const Value options[] = {str("option zero, long enough to live on the heap"),
                             str("option one, long enough to live on the heap"),
                             str("option two, long enough to live on the heap")};
    for (std::int64_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Outcome out = run(g, {Value::make(i), options[0], options[1], options[2]});
        ASSERT_FALSE(out.error) << *out.error;
        ASSERT_EQ(out.returned.size(), 1u);
        // Identity, not equality: for i = 1 the very object given as Option 1 must arrive, without
        // a copy.
        EXPECT_TRUE(out.returned[0].same_object(options[i]));
    }

    // The first index past the end, and negatives down to the lowest integer. The messages must
    // show the signed number, so -1 may not turn into a huge unsigned one.
    const struct {
        std::int64_t index;
        std::string message;
    } failures[] = {
        {3, "index 3 is out of range"},
        {-1, "index -1 is out of range"},
        {std::numeric_limits<std::int64_t>::min(), "index -9223372036854775808 is out of range"},
        {std::numeric_limits<std::int64_t>::max(), "index 9223372036854775807 is out of range"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.index);
        Outcome out = run(g, {Value::make(f.index), options[0], options[1], options[2]});
        EXPECT_EQ(out.error, f.message);
        // With its input missing, the return node hands nothing back.
        EXPECT_TRUE(out.returned.empty());
    }
}

// The executor on a hand-made value table: the chosen option alone is read, and a node
// without options refuses every index.
TEST_F(SelectExecTest, ByIndexReadsOnlyTheChosenOption) {
    begin();
    // Stays in scope while def and the build contexts refer to the registry read through it.
    auto view = handle->read();
    const node::NodeDefinition* def = (**view).get_node("select/by_index");
    ASSERT_NE(def, nullptr);
    const Value a = str("option zero, long enough to live on the heap");
    // The same table {a, unset} passes for index 0 and fails for index 1, which shows that an
    // unset neighbour does no harm. With no options even index 0 is out of range.
    const struct {
        std::vector<Value> options;  // an empty value is an unset slot
        std::int64_t index;
        std::optional<std::string> error;  // none: the result is `a`
    } cases[] = {
        {{a, Value()}, 0, std::nullopt},
        {{a, Value()}, 1, "input is not set"},
        {{Value(), a}, 1, std::nullopt},
        {{}, 0, "index 0 is out of range"},
        {{}, -1, "index -1 is out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        // Sized for the index plus the options, filled as options first; the next line then turns
        // entry 0 into the index.
        std::vector<node::BuildInput> inputs(c.options.size() + 1, node::BuildInput{text, "Option"});
        inputs[0] = {i64, "Index"};
        const node::BuildContext build{.inputs = inputs, .registry = **view, .registry_handle = handle,
                                       .resources = resources};
        const node::NodeExecutor exec = def->build(build);
        ASSERT_EQ(exec.kind(), node::NodeExecutor::Kind::Sync);
        // The node keeps no memory slots, so its result depends on this call's values.
        EXPECT_TRUE(exec.memory().empty());

        // One slot per input and one more for the result. Two options make three inputs and four
        // slots, with the result in slot 3.
        GraphState s(RunTemplate{resources, 0, inputs.size() + 1, 0});
        s.values[0] = Value::make(c.index);
        // Shifted by one because slot 0 holds the index.
        for (std::size_t i = 0; i < c.options.size(); ++i) s.values[i + 1] = c.options[i];
        std::optional<StackEntry> continuation;
        // The last four numbers describe the layout: inputs start at slot 0, their count, the
        // output's slot right behind them, and one output.
        ExecContext ctx({}, 0, {}, {}, s, continuation, 0, inputs.size(), inputs.size(), 1);
        auto r = exec.sync_closure()->call(ctx);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), *c.error);
            // A failed call must leave the result slot unset, or a later reader could take it for
            // a value.
            EXPECT_FALSE(s.values[inputs.size()].has_value());
        } else {
            ASSERT_TRUE(r) << r.error().message();
            // Two rows choose the same object from different positions, so this holds for option 0
            // and for option 1.
            EXPECT_TRUE(s.values[inputs.size()].same_object(a));
        }
    }
}

// The boolean counterpart of selection by index: true passes A on, false passes B, and there is no
// failing choice.
TEST_F(SelectExecTest, ByConditionPassesAOrBOnShared) {
    begin();
    add("e", "t/entry_cond", {}, {{"out", flow}, {"p", boolean}, {"a", text}, {"b", text}});
    add("sel", "select/by_condition", {{"Pick A", boolean}, {"A", text}, {"B", text}}, {{"Result", text}});
    add("ret", "t/return", {{"in", flow}, {"v", text}}, {});
    data_link("sel", "Pick A", "e", "p");
    data_link("sel", "A", "e", "a");
    data_link("sel", "B", "e", "b");
    flow_link("e", "out", "ret", "in");
    data_link("ret", "v", "sel", "Result");
    const Graph g = build_ok();

    // The texts differ, so a failure message can tell which side arrived.
    const Value a = str("the value connected to A, on the heap");
    const Value b = str("the value connected to B, on the heap");
    for (bool pick_a : {true, false}) {
        SCOPED_TRACE(pick_a);
        Outcome out = run(g, {Value::make(pick_a), a, b});
        ASSERT_FALSE(out.error) << *out.error;
        ASSERT_EQ(out.returned.size(), 1u);
        // Checks that the chosen object itself comes through and not an equal copy.
        EXPECT_TRUE(out.returned[0].same_object(pick_a ? a : b));
    }
}

// In contrast to the select nodes, this node builds its own string, so the content must match
// while the object must not.
TEST_F(SelectExecTest, LiteralStringOutputsANewEqualString) {
    begin();
    add("e", "t/entry_text", {}, {{"out", flow}, {"s", text}});
    add("lit", "literal/string", {{"Value", text}}, {{"Result", text}});
    add("ret", "t/return", {{"in", flow}, {"v", text}}, {});
    data_link("lit", "Value", "e", "s");
    flow_link("e", "out", "ret", "in");
    data_link("ret", "v", "lit", "Result");
    const Graph g = build_ok();

    // The empty text must still give a value, and the other one has a character of more than one
    // byte that must come through whole.
    for (std::string s : {std::string(), std::string("é and a text long enough to live on the heap")}) {
        const Value in = str(s);
        Outcome out = run(g, {in});
        ASSERT_FALSE(out.error) << *out.error;
        ASSERT_EQ(out.returned.size(), 1u);
        EXPECT_EQ(out.returned[0].get<std::string>(), s);
        // Holds for the empty string as well, so a new Value is made even when there is no content
        // to copy.
        EXPECT_FALSE(out.returned[0].same_object(in));
    }
}

TEST_F(SelectExecTest, MapPositionOutputsAnEqualButSeparateVec3) {
    begin();
    add("e", "t/entry_vec3", {}, {{"out", flow}, {"p", vec3}});
    // The input pin is really named "_", and the links must use that name.
    add("map", "map/position", {{"_", vec3}}, {{"position", vec3}});
    add("ret", "t/return", {{"in", flow}, {"v", vec3}}, {});
    data_link("map", "_", "e", "p");
    flow_link("e", "out", "ret", "in");
    data_link("ret", "v", "map", "position");
    const Graph g = build_ok();

    // These components have exact binary forms, so the comparisons below can ask for equality
    // without a tolerance.
    const Value in = Value::make(Vec3{1.5, 2.25, -3.0});
    Outcome out = run(g, {in});
    ASSERT_FALSE(out.error) << *out.error;
    ASSERT_EQ(out.returned.size(), 1u);
    const Vec3* p = out.returned[0].get_if<Vec3>();
    // get_if() gives null when the value holds another type, so this must pass before the fields
    // are read.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->x, 1.5);
    EXPECT_EQ(p->y, 2.25);
    EXPECT_EQ(p->z, -3.0);
    EXPECT_FALSE(out.returned[0].same_object(in));
}

// Calls the executor directly, which lets values of a wrong type reach it without a graph that
// links such pins.
TEST_F(SelectExecTest, MapPositionRefusesEveryOtherType) {
    begin();
    auto view = handle->read();
    // No inputs are described: the type is judged from the value when the closure runs, not when
    // the executor is built.
    const node::BuildContext build{.registry = **view, .registry_handle = handle, .resources = resources};
    const node::NodeExecutor exec = (**view).get_node("map/position")->build(build);
    ASSERT_EQ(exec.kind(), node::NodeExecutor::Kind::Sync);

    // A vector of another size, a plain number, and a text that merely spells the type's name.
    const Value others[] = {Value::make(Vec2{1.0, 2.0}), Value::make(1.5), str("vec3")};
    for (const Value& other : others) {
        // Slot 0 is the input and slot 1 the result; the context below is given the same layout. A
        // new state per value keeps the slots apart.
        GraphState s(RunTemplate{resources, 0, 2, 0});
        s.values[0] = other;
        std::optional<StackEntry> continuation;
        ExecContext ctx({}, 0, {}, {}, s, continuation, 0, 1, 1, 1);
        auto r = exec.sync_closure()->call(ctx);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "invalid input type");
        // The refusal must come before anything is written to the output.
        EXPECT_FALSE(s.values[1].has_value());
    }
}

}  // namespace
}  // namespace exec_graph_runner::graph::testing
