// Array nodes: pins, docs and identities; every node run through the engine on i64 and string
// arrays; bounds, type and read errors; builds without an operation table; the loop node.

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/nodes/containers/array_nodes.hpp"
#include "exec-graph-runner/nodes/containers/array_ops.hpp"
#include "exec-graph-runner/tests/fn_support.hpp"
#include "exec-graph-runner/tests/graph_test_support.hpp"

namespace exec_graph_runner::nodes::containers {
namespace {

using core::Array;
using core::Value;
using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;
using graph::DocPin;
using graph::testing::flow;
using node::NodeExecutor;
using registry::Color;
using ContainerKind = exec_graph_toolbox::registry::ContainerKind;
using exec_graph_toolbox::registry::DataTypeId;
using exec_graph_toolbox::signature::Signature;

using Values = std::vector<Value>;
using Pins = std::vector<DocPin>;

// The parameter type fixes the stored type: a literal such as 3 is converted to a 64-bit integer
// first. Stored as a plain int it would be another type, which the operations refuse.
Value i64v(std::int64_t x) { return Value::make(x); }
Value boolv(bool x) { return Value::make(x); }
template <class T>
Value arr(std::initializer_list<T> xs) {
    // The element type is always named by the caller, so an empty list still gives an array of a
    // definite type.
    return Value::make(Array<T>(xs));
}

// The type path and debug text: the same for values of one type and equal content.
std::string describe(const Value& v) {
    // An unset value has no type to ask for its path, so this test has to come before the next
    // line.
    if (!v.has_value()) return "<unset>";
    return std::string(v.type()->type_path) + " " + core::debug_text(v.ref());
}

// Registers the types, the array nodes and three helper nodes, then lets a test run one array node
// at a time through the engine. The element types differ in how much of them is registered: `f32`
// lacks an operation table and `blob` lacks even an identity, which the build error test depends
// on.
class ArrayNodeTest : public graph::testing::GraphFixture {
protected:
    ArrayNodeTest() {
        // Nodes such as "array/contains" and "array/is_empty" have a boolean pin and look its data
        // type up when asked for their signature; without this registration that lookup stops the
        // program.
        boolean = DataTypeId::concrete(registry::register_type<bool>(*reg_, "boolean", "", Color::Red, 0));
        // The operation tables of the types registered so far (again, where registration did).
        install_array_tables(*reg_);
        // An identity for the array form, but no operation table.
        f32 = DataTypeId::concrete(*reg_->register_type_name("f32"));
        // Comes after the tables were installed. The installation covers the types known at that
        // moment, so the float array form ends up with an identity and no table.
        reg_->add_type_identity(&core::type_of<Array<float>>(), array_of(f32));
        // A name only: no identity for any form.
        blob = DataTypeId::concrete(*reg_->register_type_name("blob"));
        register_array_nodes(*reg_);

        // Stands for any number of pins of any type and container. It lets the entry, the source
        // and the return take whatever pins a test lists, without a helper type per case.
        const PinType any_rest{PinCount::zero_or_more(0), PinKind::any(), false, PinContainer::Any};
        define("t/entry", Signature{}.output(flow).output_pin(any_rest),
               [](auto&) { return NodeExecutor::function_entry(); });
        define_return("t/return", Signature{}.input(flow).input_pin(any_rest));
        // A data node that hands out `fed`, whatever types its pins are given: values of
        // another type than a pin declares reach the node under test unchecked.
        define("t/source", Signature{}.output_pin(any_rest), [this](auto&) {
            // The closure keeps a pointer to the fixture and reads `fed` when the node runs, not
            // when it is built, so the values may be set at any time before the run.
            return NodeExecutor::sync(node::make_sync([this](graph::ExecContext& ctx) -> support::Result<void> {
                // One output per fed value, so the source needs at least as many output pins as
                // there are values; the first slot that cannot be stored ends the step with its
                // error.
                for (std::size_t i = 0; i < fed.size(); ++i)
                    if (auto stored = ctx.set_output(i, fed[i]); !stored) return stored;
                return {};
            }));
        });
    }

    // Keeps the element's scalar id and replaces its container with an array, so the container of
    // the argument is lost.
    static DataTypeId array_of(DataTypeId element) {
        return DataTypeId::concrete(element.scalar(), ContainerKind::Array);
    }

    // Starts a new graph on the frozen registry.
    void next_graph() {
        // The first call sets up the handle; later calls keep it and replace just the builder. One
        // test can thus run many graphs on the same registry, and what it registers itself has to
        // be in place before the first call.
        if (!handle) {
            begin();
        } else {
            builder.emplace(handle);
        }
    }

    // Entry -> return, whose inputs are the outputs of node "n" of `type`; each input of "n"
    // is fed `args[i]` by a source node through a pin of the same declared type.
    std::expected<Values, graph::GraphError> run(std::string_view type, const Pins& ins, const Pins& outs,
                                                 Values args) {
        // Discards the graph of the previous run, so the fixed node names "e", "src", "n" and "r"
        // can be used again for each case.
        next_graph();
        // The source node reads this field during the run, so it must be filled before `drive` is
        // called.
        fed = std::move(args);
        Pins source_outs;
        // The source's pins copy the declared types of the tested node's inputs, so the links fit
        // even when the fed values have other types. That is how a string gets to an integer pin
        // in the error cases.
        for (std::size_t i = 0; i < ins.size(); ++i) source_outs.push_back({"x" + std::to_string(i), ins[i].type});
        Pins return_ins{{"in", flow}};
        for (std::size_t i = 0; i < outs.size(); ++i) return_ins.push_back({"v" + std::to_string(i), outs[i].type});
        add("e", "t/entry", {}, {{"out", flow}});
        add("src", "t/source", {}, source_outs);
        add("n", type, ins, outs);
        add("r", "t/return", return_ins, {});
        // The flow goes from the entry straight to the return. Node "n" has no place in it and is
        // evaluated because the return needs its outputs, so this helper suits nodes without flow
        // pins; the loop node has its own graph in `ArrayLoopTest`.
        flow_link("e", "out", "r", "in");
        // `data_link` names the reading pin first and the pin that supplies the value second, the
        // opposite of `flow_link`, which goes from the source to the target.
        for (std::size_t i = 0; i < ins.size(); ++i) data_link("n", ins[i].name, "src", "x" + std::to_string(i));
        for (std::size_t i = 0; i < outs.size(); ++i) data_link("r", "v" + std::to_string(i), "n", outs[i].name);
        return drive(key("e"), {});
    }

    // Builds the graph and runs it from `entry` until it finishes (giving what reached the
    // return node) or a step fails (giving that step's error).
    std::expected<Values, graph::GraphError> drive(graph::NodeId entry, Values args) {
        // An error from building the graph comes back the same way as one from a step, so tests of
        // build failures and of run failures can share `run`.
        auto g = build();
        if (!g) return std::unexpected(std::move(g.error()));
        graph::GraphState s = graph::GraphState::for_graph(*g);
        // A start that fails is reported like a build error, before any step is made.
        if (auto started = graph::Runner::start(*g, s, entry, std::move(args)); !started)
            return std::unexpected(std::move(started.error()));
        // The limit of 1000 steps turns a graph that goes round without end into a failed test
        // instead of one that hangs. The loops here have at most four elements and two rounds.
        for (int guard = 0; guard < 1000; ++guard) {
            graph::StepOutcome o = graph::Runner::step(*g, s);
            if (o.kind == graph::StepOutcome::Kind::Finished) return std::move(s.returned);
            // An outcome that is neither finished nor an error just means there is more to do, and
            // the next pass makes the next step.
            if (std::optional<graph::GraphError> error = graph::outcome_to_error(o)) return std::unexpected(*error);
        }
        // Marks the test as failed but does not leave it, so an empty list is still returned and
        // the caller's checks run on it.
        ADD_FAILURE() << "the graph did not finish";
        return Values{};
    }

    DataTypeId boolean, f32, blob;
    Values fed;
};

// ---- pins, docs, identities ----

TEST_F(ArrayNodeTest, SignaturesUseOneWildcardForElementsAndArrays) {
    // The three pin types share wildcard 0. Whatever the first of them is bound to in a node holds
    // for the others, so an array of strings admits only string elements.
    const PinType t{PinCount::one(), PinKind::wildcard(0), false, PinContainer::Single};
    const PinType ts{PinCount::one(), PinKind::wildcard(0), false, PinContainer::Array};
    const PinType rest{PinCount::zero_or_more(2), PinKind::wildcard(0), false, PinContainer::Single};
    const struct {
        std::string_view name;
        Signature expected;
    } cases[] = {
        {"array/make", Signature{}.input_pin(rest).output_pin(ts)},
        {"array/for_each",
         Signature{}.input(flow).input_pin(ts).input(flow).output_pin(t).output(flow).output(i64).output(flow)},
        {"array/add", Signature{}.input_pin(ts).input_pin(t).output_pin(ts).output(i64)},
        {"array/append", Signature{}.input_pin(ts).input_pin(ts).output_pin(ts)},
        {"array/contains", Signature{}.input_pin(ts).input_pin(t).output(boolean)},
        {"array/find", Signature{}.input_pin(ts).input_pin(t).output(i64)},
        {"array/get", Signature{}.input_pin(ts).input(i64).output_pin(t)},
        {"array/equals", Signature{}.input_pin(ts).input_pin(ts).output(boolean)},
        {"array/insert", Signature{}.input_pin(ts).input_pin(t).input(i64).output_pin(ts)},
        {"array/is_empty", Signature{}.input_pin(ts).output(boolean)},
        {"array/is_not_empty", Signature{}.input_pin(ts).output(boolean)},
        {"array/is_valid_index", Signature{}.input_pin(ts).input(i64).output(boolean)},
        {"array/length", Signature{}.input_pin(ts).output(i64)},
        {"array/remove_index", Signature{}.input_pin(ts).input(i64).output_pin(ts)},
        {"array/remove", Signature{}.input_pin(ts).input_pin(t).output_pin(ts).output(boolean)},
        {"array/reverse", Signature{}.input_pin(ts).output_pin(ts)},
        // Array, Element, Index.
        {"array/set", Signature{}.input_pin(ts).input_pin(t).input(i64).output_pin(ts)},
        {"array/swap", Signature{}.input_pin(ts).input(i64).input(i64).output_pin(ts)},
    };
    std::vector<std::string_view> order;
    // Collects the names in registration order. The filter drops the helper nodes, whose names
    // begin with "t/".
    reg_->for_each_node([&](std::string_view name, const auto&) {
        if (name.starts_with("array/")) order.push_back(name);
    });
    // Must stop the test on a mismatch: the loop below uses one index for both lists and would
    // read past the end of the shorter one.
    ASSERT_EQ(order.size(), std::size(cases));
    std::set<std::pair<std::uint64_t, std::uint64_t>> identities;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(order[i], c.name);  // registration follows the catalogue order
        const node::NodeDefinition* def = reg_->get_node(c.name);
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(def->signature(*reg_), c.expected);
        EXPECT_EQ(def->kind(), node::NodeKind::Regular);
        // Collected over the whole loop and counted after it; a set smaller than the table means
        // that two node types share an identity.
        identities.insert({def->type_id().lo, def->type_id().hi});
        const registry::NodeEntry* entry = reg_->node_entry(c.name);
        EXPECT_EQ(registry::category_path_text(*entry->docs.category), "Utilities/Array");
        EXPECT_TRUE(entry->docs.help_text.has_value());
    }
    EXPECT_EQ(identities.size(), std::size(cases));
}

// A label is derived from the last part of the name unless one is given: "array/remove_index"
// becomes "Remove Index", while "array/make" and "array/for_each" carry the given labels "Make
// Array" and "For Each Loop".
TEST_F(ArrayNodeTest, DocsListPinsByKindWithLabelsFromTheNameUnlessSet) {
    const registry::NodeDocs& set = reg_->node_entry("array/set")->docs;
    EXPECT_EQ(set.label, "Set");
    EXPECT_EQ(set.help_text, "Sets the element at the given index.");
    // Stops the test if the count is off, since the next lines index up to the third pin.
    ASSERT_EQ(set.data_inputs.size(), 3u);
    EXPECT_EQ(set.data_inputs[1].name, "Element");
    EXPECT_EQ(set.data_inputs[2].name, "Index");
    EXPECT_EQ(set.data_inputs[2].description, "The index to set the element at.");
    EXPECT_FALSE(set.data_inputs[2].default_value.has_value());
    EXPECT_EQ(reg_->node_entry("array/is_not_empty")->docs.label, "Is Not Empty");
    EXPECT_EQ(reg_->node_entry("array/remove_index")->docs.label, "Remove Index");
    EXPECT_EQ(reg_->node_entry("array/make")->docs.label, "Make Array");

    const registry::NodeDocs& loop = reg_->node_entry("array/for_each")->docs;
    EXPECT_EQ(loop.label, "For Each Loop");
    const auto names = [](const auto& pins) {
        std::vector<std::string> out;
        for (const auto& p : pins) out.push_back(p.name);
        return out;
    };
    // The loop's inputs are declared as flow, array, flow. The docs sort them by kind and keep the
    // declared order within a kind, so "flow" and "Break" are neighbours here although "Array"
    // lies between them in the signature.
    EXPECT_THAT(names(loop.flow_inputs), ::testing::ElementsAre("flow", "Break"));
    EXPECT_THAT(names(loop.data_inputs), ::testing::ElementsAre("Array"));
    EXPECT_THAT(names(loop.flow_outputs), ::testing::ElementsAre("Loop Body", "Completed"));
    EXPECT_THAT(names(loop.data_outputs), ::testing::ElementsAre("Element", "Index"));
    EXPECT_EQ(loop.flow_inputs[0].description, "");
}

// GoogleTest runs suites whose name ends in "DeathTest" ahead of the others. Registration itself
// works on a registry without any data types; the lookup happens when a signature is asked for,
// and only for nodes that have an integer or boolean pin.
TEST(ArrayNodeDeathTest, PinsOfIntegersAndBooleansNeedTheirDataTypes) {
    registry::Registry bare = registry::registry_init();
    register_array_nodes(bare);
    // No integer or boolean pin: nothing to look up.
    const PinType ts{PinCount::one(), PinKind::wildcard(0), false, PinContainer::Array};
    EXPECT_EQ(bare.get_node("array/append")->signature(bare), Signature{}.input_pin(ts).input_pin(ts).output_pin(ts));
    // Each death check runs its statement in a child process, so the program's stop does not keep
    // the next check from running. The expected text is a regular expression, hence the escaped
    // parentheses.
    EXPECT_DEATH((void)bare.get_node("array/get")->signature(bare), "called `Option::unwrap\\(\\)` on a `None` value");
    EXPECT_DEATH((void)bare.get_node("array/is_empty")->signature(bare),
                 "called `Option::unwrap\\(\\)` on a `None` value");
}

// ---- every node through the engine ----

struct Case {
    std::string what;
    // A view is enough because the names in the tables are string literals, which live as long as
    // the program.
    std::string_view node;
    Pins ins;
    Pins outs;
    Values args;
    Values expected;
};

// The same cases for any element type, given four distinct elements.
template <class T>
std::vector<Case> cases_for(DataTypeId e, DataTypeId i64, DataTypeId boolean, T a, T b, T c, T z) {
    // `a`, `b` and `c` fill the arrays, while `z` is in none of the input arrays: it serves as the
    // new element to add, insert or set and as the one that is not found. The four must differ, or
    // the results for "contains not" and "remove nothing" would change.
    const DataTypeId ts = DataTypeId::concrete(e.scalar(), ContainerKind::Array);
    // Takes the element as a `T`, so a string is stored as a string object and not as a pointer to
    // characters.
    const auto el = [](T x) { return Value::make(std::move(x)); };
    const auto A = [&](std::initializer_list<T> xs) { return arr<T>(xs); };
    const Pins array_element{{"Array", ts}, {"Element", e}};
    const Pins array_index{{"Array", ts}, {"Index", i64}};
    const Pins array_element_index{{"Array", ts}, {"Element", e}, {"Index", i64}};
    const Pins two_arrays{{"Array1", ts}, {"Array2", ts}};
    const Pins array_only{{"Array", ts}};
    const Pins result_array{{"Result", ts}};
    const Pins result_bool{{"Result", boolean}};
    const Pins result_i64{{"Result", i64}};
    const Pins result_index{{"Result", ts}, {"Index", i64}};
    // Edges worth knowing: "find" gives the first match, so `a` in {b, a, a} is at 1, and -1 when
    // there is none. "insert" accepts an index equal to the length, 2 for two elements, whereas
    // "is_valid_index" refuses 3 for three. "remove" takes out each equal element, so {a, b, a}
    // without `a` is {b}, and tells through its flag whether it removed anything.
    return {
        {"make three", "array/make", {{"A", e}, {"B", e}, {"C", e}}, result_array, {el(a), el(b), el(c)},
         {A({a, b, c})}},
        {"make none", "array/make", {}, result_array, {}, {A({})}},
        {"add", "array/add", array_element, result_index, {A({a, b}), el(z)}, {A({a, b, z}), i64v(2)}},
        {"add to empty", "array/add", array_element, result_index, {A({}), el(z)}, {A({z}), i64v(0)}},
        {"append", "array/append", two_arrays, result_array, {A({a}), A({b, c})}, {A({a, b, c})}},
        {"contains", "array/contains", array_element, result_bool, {A({a, b}), el(b)}, {boolv(true)}},
        {"contains not", "array/contains", array_element, result_bool, {A({a, b}), el(z)}, {boolv(false)}},
        {"find first", "array/find", array_element, result_i64, {A({b, a, a}), el(a)}, {i64v(1)}},
        {"find none", "array/find", array_element, result_i64, {A({b, a}), el(z)}, {i64v(-1)}},
        {"get", "array/get", array_index, {{"Result", e}}, {A({a, b, c}), i64v(2)}, {el(c)}},
        {"equals", "array/equals", two_arrays, result_bool, {A({a, b}), A({a, b})}, {boolv(true)}},
        {"equals order", "array/equals", two_arrays, result_bool, {A({a, b}), A({b, a})}, {boolv(false)}},
        {"equals length", "array/equals", two_arrays, result_bool, {A({a}), A({a, a})}, {boolv(false)}},
        {"insert", "array/insert", array_element_index, result_array, {A({a, b}), el(z), i64v(1)}, {A({a, z, b})}},
        {"insert at length", "array/insert", array_element_index, result_array, {A({a, b}), el(z), i64v(2)},
         {A({a, b, z})}},
        {"is_empty", "array/is_empty", array_only, result_bool, {A({})}, {boolv(true)}},
        {"is_empty not", "array/is_empty", array_only, result_bool, {A({a})}, {boolv(false)}},
        {"is_not_empty", "array/is_not_empty", array_only, result_bool, {A({a})}, {boolv(true)}},
        {"is_not_empty not", "array/is_not_empty", array_only, result_bool, {A({})}, {boolv(false)}},
        {"valid 0", "array/is_valid_index", array_index, result_bool, {A({a, b, c}), i64v(0)}, {boolv(true)}},
        {"valid last", "array/is_valid_index", array_index, result_bool, {A({a, b, c}), i64v(2)}, {boolv(true)}},
        {"valid length", "array/is_valid_index", array_index, result_bool, {A({a, b, c}), i64v(3)}, {boolv(false)}},
        {"valid -1", "array/is_valid_index", array_index, result_bool, {A({a, b, c}), i64v(-1)}, {boolv(false)}},
        {"valid min", "array/is_valid_index", array_index, result_bool,
         {A({a}), i64v(std::numeric_limits<std::int64_t>::min())}, {boolv(false)}},
        {"valid empty", "array/is_valid_index", array_index, result_bool, {A({}), i64v(0)}, {boolv(false)}},
        {"length", "array/length", array_only, result_i64, {A({a, b, c})}, {i64v(3)}},
        {"length empty", "array/length", array_only, result_i64, {A({})}, {i64v(0)}},
        {"remove_index", "array/remove_index", array_index, result_array, {A({a, b, c}), i64v(1)}, {A({a, c})}},
        {"remove", "array/remove", array_element, {{"Result", ts}, {"Removed", boolean}}, {A({a, b, a}), el(a)},
         {A({b}), boolv(true)}},
        {"remove nothing", "array/remove", array_element, {{"Result", ts}, {"Removed", boolean}},
         {A({a, b, a}), el(z)}, {A({a, b, a}), boolv(false)}},
        {"reverse", "array/reverse", array_only, result_array, {A({a, b, c})}, {A({c, b, a})}},
        {"set", "array/set", array_element_index, result_array, {A({a, b, c}), el(z), i64v(1)}, {A({a, z, c})}},
        {"swap", "array/swap", {{"Array", ts}, {"Index1", i64}, {"Index2", i64}}, result_array,
         {A({a, b, c}), i64v(0), i64v(2)}, {A({c, b, a})}},
        {"swap same", "array/swap", {{"Array", ts}, {"Index1", i64}, {"Index2", i64}}, result_array,
         {A({a, b}), i64v(1), i64v(1)}, {A({a, b})}},
    };
}

TEST_F(ArrayNodeTest, EveryNodeOnIntegerAndStringArrays) {
    // Element and index have the same type in this half, so a node that confused the two pins
    // would not be caught by its types; the string half below tells them apart.
    std::vector<Case> all = cases_for<std::int64_t>(i64, i64, boolean, 1, 2, 3, 9);
    // The explicit template argument converts the literals to strings. The list returned by the
    // call lives until the loop ends, so its cases can be moved out one by one.
    for (Case& c : cases_for<std::string>(text, i64, boolean, "a", "b", "c", "z")) all.push_back(std::move(c));
    for (Case& c : all) {
        // "make none" has no arguments, so the first one may be named only after the list was
        // found not to be empty.
        SCOPED_TRACE(std::string(c.node) + ": " + c.what + (c.args.empty() ? "" : " on " + describe(c.args[0])));
        // The inputs afterwards: the operations build new arrays and leave theirs alone.
        std::vector<std::string> before;
        for (const Value& v : c.args) before.push_back(describe(v));
        // `run` takes its values by value and moves them into the fixture; this copy stays behind
        // for the comparison after the run.
        const Values args = c.args;
        auto out = run(c.node, c.ins, c.outs, args);
        // Has to stop the test on an error, because the lines below read the result.
        ASSERT_TRUE(out.has_value()) << out.error().report();
        // Guards the index in the next loop: a return with fewer values than expected must not be
        // read past its end.
        ASSERT_EQ(out->size(), c.expected.size());
        // Compared as text, so a result with the right content but another type, say an array of
        // strings for one of integers, fails as well.
        for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(describe((*out)[i]), describe(c.expected[i]));
        for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(describe(args[i]), before[i]);
    }
}

TEST_F(ArrayNodeTest, OperationErrorsEndTheRun) {
    const DataTypeId ts = array_of(i64);
    const DataTypeId strings = array_of(text);
    const Pins array_index{{"Array", ts}, {"Index", i64}};
    const Pins array_element_index{{"Array", ts}, {"Element", i64}, {"Index", i64}};
    const Pins swap_pins{{"Array", ts}, {"Index1", i64}, {"Index2", i64}};
    // Three elements, so 3 is the first index that "get" and "set" refuse. "insert" would still
    // accept 3 as the end of the array, which is why its case uses 4.
    const Value abc = arr<std::int64_t>({1, 2, 3});
    const Value s = Value::make(std::string("x"));
    // Two messages for a wrong type tell where it was noticed: "invalid type" comes from the
    // operation, "invalid input type" from the node as it reads an index. A string in an element
    // pin gives the first, a string in an index pin the second.
    const struct {
        std::string what;
        std::string_view node;
        Pins ins;
        Pins outs;
        Values args;
        std::string_view error;
    } cases[] = {
        {"get -1", "array/get", array_index, {{"Result", i64}}, {abc, i64v(-1)}, "index out of bounds"},
        {"get at length", "array/get", array_index, {{"Result", i64}}, {abc, i64v(3)}, "index out of bounds"},
        {"get from empty", "array/get", array_index, {{"Result", i64}}, {arr<std::int64_t>({}), i64v(0)},
         "index out of bounds"},
        {"remove_index -1", "array/remove_index", array_index, {{"Result", ts}}, {abc, i64v(-1)},
         "index out of bounds"},
        {"insert past length", "array/insert", array_element_index, {{"Result", ts}}, {abc, i64v(7), i64v(4)},
         "index out of bounds"},
        {"insert -1", "array/insert", array_element_index, {{"Result", ts}}, {abc, i64v(7), i64v(-1)},
         "index out of bounds"},
        {"set at length", "array/set", array_element_index, {{"Result", ts}}, {abc, i64v(9), i64v(3)},
         "index out of bounds"},
        {"set -1", "array/set", array_element_index, {{"Result", ts}}, {abc, i64v(9), i64v(-1)},
         "index out of bounds"},
        {"swap -1", "array/swap", swap_pins, {{"Result", ts}}, {abc, i64v(0), i64v(-1)}, "index out of bounds"},
        // Values of another type than the pins declare reach the operation, which refuses them.
        {"add a string", "array/add", {{"Array", ts}, {"Element", i64}}, {{"Result", ts}, {"Index", i64}}, {abc, s},
         "invalid type"},
        {"set a string", "array/set", array_element_index, {{"Result", ts}}, {abc, s, i64v(0)}, "invalid type"},
        {"get from strings", "array/get", array_index, {{"Result", i64}},
         {arr<std::string>({"a"}), i64v(0)}, "invalid type"},
        {"append strings", "array/append", {{"Array1", ts}, {"Array2", ts}}, {{"Result", ts}},
         {abc, arr<std::string>({"a"})}, "invalid type"},
        {"length of a string", "array/is_valid_index", array_index, {{"Result", boolean}}, {s, i64v(0)},
         "invalid type"},
        {"contains a string", "array/contains", {{"Array", strings}, {"Element", text}}, {{"Result", boolean}},
         {arr<std::string>({"a"}), i64v(1)}, "invalid type"},
        // An index is read as an integer by the node itself.
        {"string index", "array/get", array_index, {{"Result", i64}}, {abc, s}, "invalid input type"},
        {"string index of is_valid_index", "array/is_valid_index", array_index, {{"Result", boolean}}, {abc, s},
         "invalid input type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto out = run(c.node, c.ins, c.outs, c.args);
        // Needed before the error is read: a run that succeeds holds a value and has no error to
        // look at.
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().message(), c.error);
    }
}

TEST_F(ArrayNodeTest, SetTakesElementBeforeIndex) {
    // Strings make the order visible. In an array of integers the element and the index have the
    // same type, and swapping them would still fit the pins.
    const DataTypeId strings = array_of(text);
    auto ok = run("array/set", {{"Array", strings}, {"Element", text}, {"Index", i64}}, {{"Result", strings}},
                  {arr<std::string>({"a", "b", "c"}), Value::make(std::string("z")), i64v(1)});
    ASSERT_TRUE(ok.has_value()) << ok.error().report();
    EXPECT_EQ(describe((*ok)[0]), describe(arr<std::string>({"a", "z", "c"})));
    // The index in second place does not fit the node's pins.
    next_graph();
    // Keeps the read access in a local for as long as `create_node` uses the registry reached
    // through it.
    auto view = handle->read();
    // Asks for the node directly instead of through `run`, since the pins are already checked when
    // the node is created and no build or step is needed.
    auto swapped = graph::create_node(*builder, **view, "n", "array/set",
                                      {{"Array", strings}, {"Index", i64}, {"Element", text}}, {{"Result", strings}});
    // The array pin has bound the wildcard to string, so the second place expects a string. The
    // integer pin `Index` stands there, and the message names it by the name the caller gave.
    ASSERT_FALSE(swapped.has_value());
    EXPECT_EQ(swapped.error().message(),
              "invalid signature for array/set: wrong type for input `Index`: expected string, got i64");
}

TEST_F(ArrayNodeTest, BuildNeedsAnOperationTableForTheArrayType) {
    // The identity is looked up before the table: `blob` has neither and reports an unknown type,
    // `f32` has an identity and fails one stage later. "array/make" has no array input to go by,
    // so its message speaks of the output instead.
    const struct {
        std::string what;
        std::string_view node;
        Pins ins;
        Pins outs;
        std::string_view error;
    } cases[] = {
        {"no identity", "array/get", {{"Array", array_of(blob)}, {"Index", i64}}, {{"Result", blob}},
         "failed to build node: unknown type"},
        {"no table", "array/get", {{"Array", array_of(f32)}, {"Index", i64}}, {{"Result", f32}},
         "failed to build node: input is not an array"},
        {"no table, length", "array/length", {{"Array", array_of(f32)}}, {{"Result", i64}},
         "failed to build node: input is not an array"},
        {"make, no identity", "array/make", {{"A", blob}}, {{"Result", array_of(blob)}},
         "failed to build node: unknown type"},
        {"make, no table", "array/make", {{"A", f32}}, {{"Result", array_of(f32)}},
         "failed to build node: output is not an array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Unset values, one per input pin. They are not read, because the build fails before the
        // first step.
        Values args(c.ins.size());
        auto out = run(c.node, c.ins, c.outs, args);
        ASSERT_FALSE(out.has_value());
        // The prefix "failed to build node" is added on the way through the graph; the loop build
        // test further down asks the node itself and gets the bare message.
        EXPECT_EQ(out.error().message(), c.error);
    }
}

// ---- executors on a hand-made value table ----

class ArrayExecutorTest : public ArrayNodeTest {
protected:
    // The executor of `name` built for i64 elements.
    NodeExecutor build_for_i64(std::string_view name, std::size_t inputs) {
        // Both are empty: these builds get by with the registry alone.
        static const registry::RegistryHandle no_handle;
        static const std::shared_ptr<graph::GraphResources> no_resources;
        // Each input is declared as an array of integers, even where the node takes an element or
        // an index, and the build accepts that. The list and the context end with this function
        // while the executor is run later, so a build must not keep references to them.
        std::vector<node::BuildInput> in(inputs, node::BuildInput{array_of(i64), "", nullptr});
        const node::BuildContext ctx{.inputs = in, .registry = *reg_, .registry_handle = no_handle,
                                     .resources = no_resources};
        NodeExecutor out = reg_->get_node(name)->build(ctx);
        EXPECT_EQ(out.kind(), NodeExecutor::Kind::Sync);
        // An array operation keeps nothing between two runs; the loop node is the one that asks
        // for a memory slot.
        EXPECT_TRUE(out.memory().empty());
        return out;
    }
};

// Calls executors directly on a table of values, without a graph. This makes states possible that
// `run` does not produce, such as an input that is unset or missing from the table altogether.
TEST_F(ArrayExecutorTest, InputsAreReadInPinOrderAndTheFirstFailureWins) {
    const Value abc = arr<std::int64_t>({1, 2, 3});
    const Value s = Value::make(std::string("x"));
    // Most cases hold two faults at once, so the message shows which was met first. For
    // "array/swap" with index 5 and an unset second index the answer is "input is not set": both
    // indices are read before either is compared with the length.
    const struct {
        std::string what;
        std::string_view node;
        Values inputs;
        std::string_view error;
    } cases[] = {
        // An unset element is found before the index is read as an integer.
        {"insert: unset element, bad index", "array/insert", {abc, Value{}, s}, "input is not set"},
        // A wrong element passes the node; the bad index fails before the operation is called.
        {"insert: bad element, bad index", "array/insert", {abc, s, s}, "invalid input type"},
        {"set: bad element, bad index", "array/set", {abc, s, s}, "invalid input type"},
        {"set: unset array", "array/set", {Value{}, s, s}, "input is not set"},
        {"swap: bad second index", "array/swap", {abc, i64v(0), s}, "invalid input type"},
        {"add: missing element", "array/add", {abc}, "invalid input index"},
        {"swap: first index out of range, second unset", "array/swap", {abc, i64v(5), Value{}}, "input is not set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The second argument is the number of output slots. Two are enough for the nodes with two
        // outputs, so a missing slot cannot be the cause of the errors here.
        node::fn_testing::Activation a(c.inputs, 2);
        // Built for three inputs in each case, also for "array/add", which takes two; its error
        // comes from the value table, which holds just the array.
        auto r = a.run(build_for_i64(c.node, 3));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        // A failed run must leave the first output unset, so nothing half done is passed on.
        EXPECT_FALSE(a.output(0).has_value());
    }
}

TEST_F(ArrayExecutorTest, TwoOutputsAreStoredInOrder) {
    // One output slot only: the array is stored, then the flag or index has nowhere to go.
    for (std::string_view name : {"array/add", "array/remove"}) {
        SCOPED_TRACE(name);
        // One pair of inputs serves both nodes: adding 2 to {1, 2} gives {1, 2, 2}, removing 2
        // from it gives {1}.
        node::fn_testing::Activation a({arr<std::int64_t>({1, 2}), i64v(2)}, 1);
        auto r = a.run(build_for_i64(name, 2));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "invalid output index");
        // The array is there although the run failed: the first output is not taken back when
        // storing the second one fails.
        EXPECT_EQ(describe(a.output(0)),
                  describe(name == "array/add" ? arr<std::int64_t>({1, 2, 2}) : arr<std::int64_t>({1})));
    }
    // An operation error stores nothing.
    node::fn_testing::Activation a({arr<std::int64_t>({1}), i64v(1)}, 1);
    // A value that "array/get" could not have produced from {1}. If it is still there after the
    // error, the node did not touch its output; an unset slot would not show whether it had been
    // cleared.
    a.output(0) = i64v(-7);
    auto r = a.run(build_for_i64("array/get", 2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "index out of bounds");
    EXPECT_EQ(describe(a.output(0)), describe(i64v(-7)));
}

// ---- the loop ----

class ArrayLoopTest : public ArrayNodeTest {
protected:
    // Adds the nodes that record and steer a loop. They read the fixture's fields when they run,
    // so a test may set `stop_at` and `rounds` after this constructor, up to the start of the run.
    ArrayLoopTest() {
        // Records the index it is given; continues on "stop" at `stop_at`, on "go" otherwise.
        define("t/visit", Signature{}.input(flow).input(i64).input(text).output(flow).output(flow), [this](auto&) {
            return NodeExecutor::sync(node::make_sync([this](graph::ExecContext& ctx) -> support::Result<void> {
                const std::int64_t i = **ctx.input_as<std::int64_t>(0);
                // The entry has the form "index:element", so one comparison of the list checks the
                // order, the indices and the elements together.
                visits.push_back(std::to_string(i) + ":" + **ctx.input_as<std::string>(1));
                // The number selects the flow output by position: 0 is "go", 1 is "stop". "go" has
                // no link in `add_loop`, so that path ends and the loop goes on with its next
                // element.
                return ctx.outflow(i == stop_at ? 1 : 0);
            }));
        });
        // The same for an element of any type, recorded with its type.
        const PinType any_one{PinCount::one(), PinKind::any(), false, PinContainer::Any};
        define("t/visit_any", Signature{}.input(flow).input(i64).input_pin(any_one).output(flow).output(flow),
               [this](auto&) {
                   return NodeExecutor::sync(node::make_sync([this](graph::ExecContext& ctx) -> support::Result<void> {
                       const std::int64_t i = **ctx.input_as<std::int64_t>(0);
                       // Read as an untyped value because the pin takes any type. The error is
                       // handed on explicitly, since the value has to be unwrapped before it can
                       // be described.
                       auto element = ctx.input(1);
                       if (!element) return std::unexpected(std::move(element.error()));
                       visits.push_back(std::to_string(i) + ":" + describe(**element));
                       return ctx.outflow(i == stop_at ? 1 : 0);
                   }));
               });
        // Continues on "again" the first `rounds - 1` times, then on "done".
        define("t/again", Signature{}.input(flow).output(flow).output(flow), [this](auto&) {
            return NodeExecutor::sync(node::make_sync([this](graph::ExecContext& ctx) -> support::Result<void> {
                // Counted before the comparison. With `rounds` 2 the first completion gives 1 < 2
                // and takes "again", the second gives 2 < 2, which is false, and takes "done";
                // with `rounds` 1 the first one already ends the run.
                ++completions;
                return ctx.outflow(completions < rounds ? 0 : 1);
            }));
        });
    }

    // entry -> loop over the argument, an array of `element`s; body -> `visit` (stop -> Break);
    // Completed -> again (again -> loop, done -> return of the loop's last Index).
    void add_loop(DataTypeId element, const char* visit) {
        next_graph();
        // Unlike in `run`, the entry has a data output: the array comes in as an argument of the
        // start and not from a source node.
        add("e", "t/entry", {}, {{"out", flow}, {"x", array_of(element)}});
        // The pins are listed in the order of the node's signature, where flow and data alternate;
        // their names are those of the docs.
        add("loop", "array/for_each", {{"flow", flow}, {"Array", array_of(element)}, {"Break", flow}},
            {{"Element", element}, {"Loop Body", flow}, {"Index", i64}, {"Completed", flow}});
        add("visit", visit, {{"in", flow}, {"i", i64}, {"s", element}}, {{"go", flow}, {"stop", flow}});
        add("again", "t/again", {{"in", flow}}, {{"again", flow}, {"done", flow}});
        add("r", "t/return", {{"in", flow}, {"v", i64}}, {});
        flow_link("e", "out", "loop", "flow");
        data_link("loop", "Array", "e", "x");
        flow_link("loop", "Loop Body", "visit", "in");
        data_link("visit", "i", "loop", "Index");
        data_link("visit", "s", "loop", "Element");
        // Leads from inside the body back into the loop node, through its third input. The loop
        // then goes to "Completed" without visiting the remaining elements.
        flow_link("visit", "stop", "loop", "Break");
        flow_link("loop", "Completed", "again", "in");
        // Enters through the same input as the first start, so a new round begins at index 0 with
        // the same array.
        flow_link("again", "again", "loop", "flow");
        flow_link("again", "done", "r", "in");
        // Read after the loop has ended: the output keeps the last index written, 2 for three
        // elements, and stays unset if there was no element.
        data_link("r", "v", "loop", "Index");
    }

    // The loop over an array of strings, stepwise.
    std::expected<Values, graph::GraphError> loop(Value array) {
        add_loop(text, "t/visit");
        // The array is the entry's one data output, so it is the single start argument.
        return drive(key("e"), {std::move(array)});
    }

    // The loop over an array of `element`s, run as a call with `driver`.
    std::expected<Values, graph::GraphError> loop_with(Value array, DataTypeId element, graph::Driver driver) {
        add_loop(element, "t/visit_any");
        auto g = build();
        if (!g) return std::unexpected(std::move(g.error()));
        // A new state per call, so nothing of a previous run, such as the loop's position, is
        // carried into the next one.
        graph::GraphState s = graph::GraphState::for_graph(*g);
        // Lets the runner go through the whole call with the given driver, where `drive` makes the
        // steps itself.
        return graph::Runner::call(*g, s, key("e"), {std::move(array)}, driver);
    }

    // GoogleTest creates a new fixture for each test, so the record starts out empty; a test that
    // runs several graphs has to clear it itself.
    std::vector<std::string> visits;
    // No index is -1, so by default the body does not break off.
    std::int64_t stop_at = -1;
    int rounds = 1;
    int completions = 0;
};

TEST_F(ArrayLoopTest, RunsTheBodyOncePerElementThenCompletes) {
    // Twice: an activation through "flow" after "Completed" starts again at index 0.
    rounds = 2;
    auto out = loop(arr<std::string>({"a", "b", "c"}));
    ASSERT_TRUE(out.has_value()) << out.error().report();
    EXPECT_THAT(visits, ::testing::ElementsAre("0:a", "1:b", "2:c", "0:a", "1:b", "2:c"));
    EXPECT_EQ(completions, 2);
    // Checked before the next line reads the first value.
    ASSERT_EQ(out->size(), 1u);
    // The last index written in the second round, not the number of elements: 2 for three of them.
    EXPECT_EQ(describe((*out)[0]), describe(i64v(2)));
}

TEST_F(ArrayLoopTest, EmptyArrayGoesStraightToCompletedWithIndexUnset) {
    auto out = loop(arr<std::string>({}));
    // The return node's input is the loop's never-written Index.
    ASSERT_FALSE(out.has_value());
    // The error arises at the return node, after the loop itself has ended normally; the single
    // completion counted below shows that "Completed" was reached.
    EXPECT_EQ(out.error().message(), "unable to get input");
    EXPECT_TRUE(visits.empty());
    EXPECT_EQ(completions, 1);
}

TEST_F(ArrayLoopTest, BreakEndsTheLoopAtCompletedAndFlowRestartsIt) {
    // Four elements with a stop at index 1 leave two that must not be visited, so a break that
    // came too late would show up in the record.
    stop_at = 1;
    rounds = 2;
    auto out = loop(arr<std::string>({"a", "b", "c", "d"}));
    ASSERT_TRUE(out.has_value()) << out.error().report();
    // Each round stops after index 1; the second activation through "flow" starts at 0.
    EXPECT_THAT(visits, ::testing::ElementsAre("0:a", "1:b", "0:a", "1:b"));
    EXPECT_EQ(completions, 2);
    ASSERT_EQ(out->size(), 1u);
    // After a break the output still holds the index at which the body stopped, not the one that
    // would have followed.
    EXPECT_EQ(describe((*out)[0]), describe(i64v(1)));
}

// Arrays of integers and of floats (whose loop the fused driver runs as its own operation)
// and of strings (through the node's kernel), run through, broken off and started again:
// both drivers visit the same elements in the same order and end with the same Index.
TEST_F(ArrayLoopTest, BothDriversRunTheLoopAlikeOnEveryElementType) {
    struct Case {
        const char* what;
        Value array;
        DataTypeId element;
        // Three elements over two rounds make 6; the empty array makes 0.
        std::size_t visited;  // over two rounds without a break
    };
    const Case cases[] = {
        {"integers", arr<std::int64_t>({5, -3, 7}), i64, 6},
        {"floats", arr<double>({0.5, -2.25, 8.0}), f64, 6},
        {"strings", arr<std::string>({"a", "b", "c"}), text, 6},
        {"no integers", arr<std::int64_t>({}), i64, 0},
    };
    for (const Case& c : cases) {
        // -1 lets the loop run through, 1 breaks it off in its second pass.
        for (const std::int64_t stop : {std::int64_t{-1}, std::int64_t{1}}) {
            SCOPED_TRACE(std::string(c.what) + (stop < 0 ? "" : ", broken off at 1"));
            std::vector<std::string> seen[2];
            std::string result[2];
            const graph::Driver drivers[2] = {graph::Driver::Stepwise, graph::Driver::Fused};
            for (int d = 0; d < 2; ++d) {
                // Both drivers write to the same fields, so these are reset before each call. With
                // `completions` left at 2, the next count would be 3, "done" would be taken at
                // once, and the second driver would make one round instead of two.
                visits.clear();
                completions = 0;
                rounds = 2;
                stop_at = stop;
                auto out = loop_with(c.array, c.element, drivers[d]);
                // The empty array ends in an error, since its index is unset. The error's full
                // report is kept as the result in that case, which makes the drivers agree on
                // failures too.
                result[d] = out ? (out->size() == 1 ? describe((*out)[0]) : "?") : out.error().report();
                seen[d] = visits;
                // Holds for the empty array as well: its loop completes at once in each of the two
                // rounds.
                EXPECT_EQ(completions, 2);
            }
            // Index 0 is the stepwise driver and serves as the reference for the fused one.
            EXPECT_EQ(seen[1], seen[0]);
            EXPECT_EQ(result[1], result[0]);
            // A break at index 1 leaves two visits per round, 4 in two rounds. The empty array
            // stays at 0 whether or not a stop is set.
            EXPECT_EQ(seen[0].size(), stop < 0 || c.visited == 0 ? c.visited : 4u);
            if (!seen[0].empty()) {
                // Agreement between the drivers would not reveal a fault they share, so the first
                // visit is also compared with a known value, type included.
                EXPECT_EQ(seen[0][0], "0:" + describe(c.element == i64   ? i64v(5)
                                                      : c.element == f64 ? Value::make(0.5)
                                                                         : Value::make(std::string("a"))));
                // The return gives the last index: 2 after running through three elements, 1 after
                // a break. Left out for the empty array, whose result is an error text.
                EXPECT_EQ(result[0], describe(i64v(stop < 0 ? 2 : 1)));
            }
        }
    }
}

TEST_F(ArrayLoopTest, LoopBuildKeepsOneMemorySlot) {
    static const registry::RegistryHandle no_handle;
    static const std::shared_ptr<graph::GraphResources> no_resources;
    std::vector<node::BuildInput> in{{array_of(text), "", nullptr}};
    const node::BuildContext ctx{.inputs = in, .registry = *reg_, .registry_handle = no_handle,
                                 .resources = no_resources};
    NodeExecutor ex = reg_->get_node("array/for_each")->build(ctx);
    EXPECT_EQ(ex.kind(), NodeExecutor::Kind::Sync);
    // The loop must remember something from one activation to the next, so it asks for one slot,
    // which is unset until the loop first runs.
    ASSERT_EQ(ex.memory().size(), 1u);
    EXPECT_FALSE(ex.memory()[0].has_value());
    // The context refers to this list instead of holding a copy, so the second build sees the
    // changed type. An array of `f32` has an identity but no table, and the build gives back an
    // executor that carries the error.
    in[0].type = array_of(f32);
    EXPECT_EQ(reg_->get_node("array/for_each")->build(ctx).error().message(), "input is not an array");
}

}  // namespace
}  // namespace exec_graph_runner::nodes::containers
