// The generic enum and bitmask conversion nodes: integer round trips through the engine,
// the executors' type checks and the builds' checks of the resolved type.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec-graph-runner/node/enum_value.hpp"
#include "exec-graph-runner/nodes/enum_bitmask/enum_bitmask_nodes.hpp"
#include "exec-graph-runner/registry/runtime_types.hpp"
#include "exec-graph-runner/registry/traits.hpp"
#include "exec-graph-runner/tests/graph_test_support.hpp"
#include "exec-graph-runner/tests/registry_test_fixture.hpp"

namespace exec_graph_runner::graph::testing {
namespace {

using core::Value;
using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;
using node::BitmaskValue;
using node::EnumValue;
using node::new_enum_variant;
using registry::testing::id_of;

// Sets up one enum type, one bitmask type, the conversion nodes and a small entry and return node.
// Tests that need more type data add it to `reg_` before `begin()`; after it, they read the
// registry through `handle`.
class EnumBitmaskExecTest : public GraphFixture {
protected:
    EnumBitmaskExecTest() {
        reg_ = std::make_unique<registry::Registry>(registry::testing::scalar_registry());
        i64 = id_of(*reg_, "i64");
        f64 = id_of(*reg_, "f64");
        // The variants are out of numeric order and B and C share the number 2, so the list can't
        // be assumed sorted or free of duplicates.
        const node::EnumVariantSpec variants[] = {new_enum_variant("B", 2), new_enum_variant("A", 1),
                                                  new_enum_variant("C", 2)};
        mode = DataTypeId::concrete(
            registry::register_enum_type(*reg_, std::nullopt, "mode", "", variants, 0).value());
        // RW is 3, the combination of READ (1) and WRITE (2), so a flag may cover more than one
        // bit.
        const node::EnumVariantSpec flags[] = {new_enum_variant("READ", 1), new_enum_variant("WRITE", 2),
                                               new_enum_variant("RW", 3)};
        access = DataTypeId::concrete(
            registry::register_bitmask_type(*reg_, std::nullopt, "access", "", flags, 0).value());
        nodes::enum_bitmask::register_enum_bitmask_nodes(*reg_);
        // The integer passed to the graph call leaves this node through its second output, next to
        // the flow.
        define("t/entry", Signature{}.output(flow).output(i64),
               [](auto&) { return node::NodeExecutor::function_entry(); });
        // One input pin takes values of any type and repeats, so the same node can return an enum
        // or bitmask value together with an integer.
        define_return("t/return", Signature{}.input(flow).input_pin(PinType{PinCount::zero_or_more(1), PinKind::any(), false, PinContainer::Any}));
    }

    // entry -> {kind}/from_int -> {kind}/to_int; returns the made value and the integer.
    Graph round_trip_graph(std::string_view kind, DataTypeId type) {
        // The two node families differ in the name of their value pin, and the links below must
        // use the matching one.
        const std::string value_pin = kind == "enum" ? "Enum" : "Bits";
        add("e", "t/entry", {}, {{"out", flow}, {"x", i64}});
        add("from", fmt::format("{}/from_int", kind), {{"Int", i64}}, {{value_pin, type}});
        add("to", fmt::format("{}/to_int", kind), {{value_pin, type}}, {{"Int", i64}});
        // The order of these pins sets the order of the results: `v`, the made value, is result 0
        // and `n`, the integer, is result 1.
        add("ret", "t/return", {{"in", flow}, {"v", type}, {"n", i64}}, {});
        // Data links name the receiving node and pin first and the source second; the flow link
        // below goes the other way, from source to receiver.
        data_link("from", "Int", "e", "x");
        data_link("to", value_pin, "from", value_pin);
        flow_link("e", "out", "ret", "in");
        // The made value feeds both `to` and the return node, so a test sees the value itself as
        // well as the integer read from it.
        data_link("ret", "v", "from", value_pin);
        data_link("ret", "n", "to", "Int");
        return build_ok();
    }

    // The executor the definition builds for one input and one output of the given types.
    node::NodeExecutor build_node(std::string_view name, DataTypeId in, DataTypeId out) {
        // The node is looked up in the registry behind `view` and built against it, so `view` has
        // to last until the build returns.
        auto view = handle->read();
        const node::BuildInput inputs[] = {{in, "in"}};
        const node::BuildOutput outputs[] = {{out, "out"}};
        const node::BuildContext build{.inputs = inputs, .outputs = outputs, .registry = **view,
                                       .registry_handle = handle, .resources = resources};
        // This calls the node's build directly, without creating a graph node, so the build's own
        // type checks are what a test sees.
        return (**view).get_node(name)->build(build);
    }

    // Runs a sync executor on one input value; its error, or its output.
    support::Result<Value> call(const node::NodeExecutor& exec, Value input) {
        // The input is put in value slot 0 and the result is read from slot 1.
        GraphState s(RunTemplate{resources, 0, 2, 0});
        s.values[0] = std::move(input);
        std::optional<StackEntry> continuation;
        ExecContext ctx({}, 0, {}, {}, s, continuation, 0, 1, 1, 1);
        // Callers must make sure the executor is of the Sync kind first, since this goes straight
        // to its sync closure.
        auto r = exec.sync_closure()->call(ctx);
        // On an error the output slot is not read; the error goes to the caller unchanged.
        if (!r) return std::unexpected(r.error());
        return s.values[1];
    }

    DataTypeId mode, access;
};

// Integers in, the 32-bit number kept, and the zero-extended number out.
const struct {
    std::int64_t in;
    // The expected number is `in` modulo 2^32, so it lies between 0 and 4294967295: 4294967297
    // leaves 1, -1 leaves 4294967295, and the smallest 64-bit integer, whose low half is zero,
    // leaves 0.
    std::int64_t out;
} round_trips[] = {
    {0, 0},
    {1, 1},
    {2, 2},
    {3, 3},  // names no variant, kept
    {-1, 4294967295},
    {4294967295, 4294967295},
    {4294967296, 0},
    {4294967297, 1},
    {std::numeric_limits<std::int64_t>::min(), 0},
};

TEST_F(EnumBitmaskExecTest, EnumFromIntKeepsTheLow32BitsAndToIntZeroExtends) {
    begin();
    const Graph g = round_trip_graph("enum", mode);
    // Fetched from the registry so that the value made by the node can be compared with the list
    // that belongs to `mode`.
    const node::VariantList list = registry::enum_variants_of(**handle->read(), mode);
    ASSERT_TRUE(list);
    for (const auto& c : round_trips) {
        SCOPED_TRACE(c.in);
        // Each case starts from a new state, so no value from an earlier integer can stand in for
        // a missing one.
        GraphState s = GraphState::for_graph(g);
        auto out = Runner::call(g, s, key("e"), {Value::make(c.in)});
        ASSERT_TRUE(out) << out.error().message();
        ASSERT_EQ(out->size(), 2u);
        // `get_if` gives null when the value has a different type, so the check below must come
        // before the pointer is used.
        const EnumValue* value = (*out)[0].get_if<EnumValue>();
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->value, static_cast<std::uint32_t>(c.out));
        EXPECT_EQ(value->variants, list);  // the type's own shared list
        // The -1 case tells zero extension from sign extension: the kept bits 0xFFFFFFFF must come
        // out as 4294967295 and not as -1.
        EXPECT_EQ((*out)[1].get<std::int64_t>(), c.out);
    }
}

// The same table applies to bitmasks. Here 3 is the flag RW, while 4294967295 sets bits that no
// flag names, and these are kept too.
TEST_F(EnumBitmaskExecTest, BitmaskFromIntKeepsTheLow32BitsAndToIntZeroExtends) {
    begin();
    const Graph g = round_trip_graph("bitmask", access);
    const node::VariantList list = registry::bitmask_flags_of(**handle->read(), access);
    ASSERT_TRUE(list);
    for (const auto& c : round_trips) {
        SCOPED_TRACE(c.in);
        GraphState s = GraphState::for_graph(g);
        auto out = Runner::call(g, s, key("e"), {Value::make(c.in)});
        ASSERT_TRUE(out) << out.error().message();
        ASSERT_EQ(out->size(), 2u);
        const BitmaskValue* value = (*out)[0].get_if<BitmaskValue>();
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->bits, static_cast<std::uint32_t>(c.out));
        EXPECT_EQ(value->flags, list);
        EXPECT_EQ((*out)[1].get<std::int64_t>(), c.out);
    }
}

// Both value types wrap a 32-bit number, but neither node accepts the other's: the held type
// decides, not the number.
TEST_F(EnumBitmaskExecTest, ToIntRefusesValuesOfTheOtherKind) {
    begin();
    const node::VariantList variants = registry::enum_variants_of(**handle->read(), mode);
    const node::VariantList flags = registry::bitmask_flags_of(**handle->read(), access);
    const node::NodeExecutor enum_to_int = build_node("enum/to_int", mode, i64);
    const node::NodeExecutor bitmask_to_int = build_node("bitmask/to_int", access, i64);
    // `call` uses the sync closure, so the kind is settled here before any case runs.
    ASSERT_EQ(enum_to_int.kind(), node::NodeExecutor::Kind::Sync);
    ASSERT_EQ(bitmask_to_int.kind(), node::NodeExecutor::Kind::Sync);

    // An unset value has an error of its own, apart from the one for a wrong type. The large
    // inputs have their top bit set: 0x80000003 must come out as the positive 2147483651.
    const struct {
        const node::NodeExecutor* exec;
        Value input;
        std::string error;  // empty: succeeds with `out`
        // Compared only when `error` is empty; the failing rows carry 0 as a filler.
        std::int64_t out;
    } cases[] = {
        {&enum_to_int, Value::make(EnumValue{variants, 0xFFFFFFFFu}), "", 4294967295},
        {&enum_to_int, Value::make(BitmaskValue{flags, 1}), "expected enum", 0},
        {&enum_to_int, Value::make(std::int64_t{1}), "expected enum", 0},
        {&enum_to_int, Value(), "input is not set", 0},
        {&bitmask_to_int, Value::make(BitmaskValue{flags, 0x80000003u}), "", 2147483651},
        {&bitmask_to_int, Value::make(EnumValue{variants, 1}), "expected bitmask", 0},
        {&bitmask_to_int, Value::make(1.0), "expected bitmask", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto r = call(*c.exec, c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->get<std::int64_t>(), c.out);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST_F(EnumBitmaskExecTest, BuildsCheckTheResolvedType) {
    // A plain type marked as enum and bitmask without being a run-time one.
    registry::insert_type_data(*reg_, f64, registry::EnumMarker{});
    // With both markers, f64 gets past the trait check, and the build reaches the later check for
    // a real enum or bitmask type. They are inserted before `begin()`, while the test still works
    // on `reg_`.
    registry::insert_type_data(*reg_, f64, registry::BitmaskMarker{});
    begin();
    // The to_int nodes check their input type and the from_int nodes their output type. A type
    // without the marker gives "missing trait registration", as when the bitmask `access` is used
    // for an enum; f64 has the marker and gives "invalid enum" or "invalid bitmask".
    const struct {
        std::string_view node;
        DataTypeId in, out;
        std::string error;
    } cases[] = {
        {"enum/to_int", i64, i64, "missing trait registration"},
        {"enum/to_int", access, i64, "missing trait registration"},
        {"bitmask/to_int", mode, i64, "missing trait registration"},
        {"enum/from_int", i64, i64, "missing trait registration"},
        {"enum/from_int", i64, access, "missing trait registration"},
        {"enum/from_int", i64, f64, "invalid enum"},
        {"bitmask/from_int", i64, mode, "missing trait registration"},
        {"bitmask/from_int", i64, f64, "invalid bitmask"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        const node::NodeExecutor exec = build_node(c.node, c.in, c.out);
        // A refused build still returns an executor: its kind is Failed and it carries the error.
        ASSERT_EQ(exec.kind(), node::NodeExecutor::Kind::Failed);
        EXPECT_EQ(exec.error().message(), c.error);
    }
}

// Here the type is refused when the node is created in the graph, a step that `build_node` skips
// in the test above.
TEST_F(EnumBitmaskExecTest, GraphRefusesATypeWithoutTheTrait) {
    begin();
    add("e", "t/entry", {}, {{"out", flow}, {"x", i64}});
    auto view = handle->read();
    // `access` is a registered type and the pin names are right, but it is a bitmask and lacks the
    // enum trait.
    auto r = create_node(*builder, **view, "to", "enum/to_int", {{"Enum", access}}, {{"Int", i64}});
    EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace exec_graph_runner::graph::testing
