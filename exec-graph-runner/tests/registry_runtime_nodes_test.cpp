/*
 * Runs the node types that come with bitmask, enum and struct types registered at run time. Each
 * test registers a type, then uses an Activation to build the executor of a node type such as
 * `bitmask/f/make` and call it once on given inputs. Inputs and outputs share one value table,
 * inputs first, and a switch reports the flow it took through the continuation. Failures are
 * checked by the message of the returned error.
 */
#include <gtest/gtest.h>

#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/graph/state.hpp"
#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-runner/registry/runtime_types.hpp"
#include "exec-graph-runner/tests/registry_test_fixture.hpp"

namespace exec_graph_runner::registry {
namespace {

using core::Value;
using node::new_enum_variant;

// One activation of a registered node type's executor over a fresh value table.
struct Activation {
    // The first three members are set in this order by the tests' brace lists: inputs, number of
    // outputs, number of outflows.
    std::vector<Value> inputs;
    std::size_t output_count = 0;
    std::size_t outflow_count = 0;

    graph::GraphState state{graph::RunTemplate{nullptr, 0, 0, 0}};
    std::vector<graph::Outflow> outflows;
    // Stays empty unless the executor picks an outflow to follow.
    std::optional<graph::StackEntry> continuation;

    // Meant for one call per object, since the outflows are appended and the state is kept for
    // output(). The node type must be registered, because its definition is dereferenced directly.
    support::Result<void> run(const Registry& r, std::string_view node_type) {
        state.values = inputs;
        // Adds unset slots for the outputs behind the inputs. With two inputs and one output the
        // result lands in slot 2.
        state.values.resize(inputs.size() + output_count);
        // Outflow i leads to node index 10 + i, so the index of the continuation's target tells
        // which outflow was taken.
        for (std::size_t i = 0; i < outflow_count; ++i)
            outflows.push_back(graph::Outflow{graph::NodeId{static_cast<std::uint32_t>(10 + i), 1}, 0});
        const std::shared_ptr<graph::GraphResources> resources;
        const RegistryHandle handle;
        const node::BuildContext build{
            .node = graph::NodeId{1, 1}, .name = "n", .registry = r, .registry_handle = handle, .resources = resources};
        node::NodeExecutor executor = r.get_node(node_type)->build(build);
        EXPECT_EQ(executor.kind(), node::NodeExecutor::Kind::Sync);
        // The last four numbers are the start and length of the input range and of the output
        // range in the value table.
        graph::ExecContext ctx(graph::NodeId{1, 1}, 0, outflows, {}, state, continuation, 0, inputs.size(),
                               inputs.size(), output_count);
        return executor.sync_closure()->call(ctx);
    }
    // Valid after run(). An index beyond the table throws, because at() checks it.
    const Value& output(std::size_t i) const { return state.values.at(inputs.size() + i); }
};

class RuntimeNodes : public ::testing::Test {
protected:
    Registry r = testing::scalar_registry();
};

TEST_F(RuntimeNodes, BitmaskMakeAndBreak) {
    // Listed out of value order on purpose. The pins follow the values, None, A, B, C, and C
    // overlaps B because 6 contains 2.
    const node::EnumVariantSpec flags[] = {new_enum_variant("A", 1), new_enum_variant("B", 2),
                                           new_enum_variant("C", 6), new_enum_variant("None", 0)};
    ASSERT_TRUE(register_bitmask_type(r, std::nullopt, "f", "", flags, 5));

    // B and C are on: 2 | 6 = 6.
    Activation make{{Value::make(false), Value::make(false), Value::make(true), Value::make(true)}, 1};
    ASSERT_TRUE(make.run(r, "bitmask/f/make"));
    EXPECT_EQ(make.output(0).get<node::BitmaskValue>().bits, 6u);  // None(0), A, B, C in list order

    // A flag is on when all its bits are present. For bits 2, B holds, but C does not, since 2 & 6
    // is 2 and not 6. None has no bits to miss, so it is true for any value.
    const std::pair<std::uint32_t, std::vector<bool>> cases[] = {
        {7, {true, true, true, true}},     // None, A, B, C
        {2, {true, false, true, false}},
        {0, {true, false, false, false}},
    };
    for (const auto& [bits, expected] : cases) {
        // The value carries a null variant list, so the flags must come from the registered type.
        Activation brk{{Value::make(node::BitmaskValue{nullptr, bits})}, 4};
        ASSERT_TRUE(brk.run(r, "bitmask/f/break"));
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(brk.output(i).get<bool>(), expected[i]) << bits << " " << i;
    }
    Activation wrong{{Value::make(node::EnumValue{})}, 4};
    EXPECT_EQ(wrong.run(r, "bitmask/f/break").error().message(), "expected bitmask");
}

TEST_F(RuntimeNodes, EnumSwitchTakesTheFirstMatchingVariant) {
    // Two variants share the value 3, and the list is not in value order. Sorted, the outflows are
    // One, Three, Again, Five, with targets 10 to 13, and the value 3 takes the first of its two.
    const node::EnumVariantSpec variants[] = {new_enum_variant("Five", 5), new_enum_variant("One", 1),
                                              new_enum_variant("Three", 3), new_enum_variant("Again", 3)};
    auto scalar = register_enum_type(r, std::nullopt, "e", "", variants, 5);
    ASSERT_TRUE(scalar);
    const VariantList list = enum_variants_of(r, DataTypeId::concrete(*scalar));

    Activation three{{Value::make(node::EnumValue{list, 3})}, 0, 4};
    ASSERT_TRUE(three.run(r, "enum/e/switch"));
    ASSERT_TRUE(three.continuation);
    EXPECT_EQ(three.continuation->target.index, 11u);  // outflow 1 of 1, 3, 3, 5

    // No variant has the value 7. The run fails and must not leave a continuation behind.
    Activation seven{{Value::make(node::EnumValue{list, 7})}, 0, 4};
    EXPECT_EQ(seven.run(r, "enum/e/switch").error().message(), "variant not found");
    EXPECT_FALSE(seven.continuation);
    // The number matches a variant, but a plain integer is not an enum value and is refused.
    Activation wrong{{Value::make(std::int64_t{3})}, 0, 4};
    EXPECT_EQ(wrong.run(r, "enum/e/switch").error().message(), "expected enum");
}

TEST_F(RuntimeNodes, StructMakeSharesInputsAndBreakCopiesFields) {
    const StructFieldSpec fields[] = {new_struct_field("a", testing::id_of(r, "i64")),
                                      new_struct_field("e", testing::id_of(r, "i64"))};
    ASSERT_TRUE(register_struct_type(r, std::nullopt, "s", "", fields, 0));
    // An enum value cannot be cloned; the make node shares it.
    Activation make{{Value::make(std::int64_t{4}), Value::make(node::EnumValue{})}, 1};
    ASSERT_TRUE(make.run(r, "struct/s/make"));
    const Value made = make.output(0);
    EXPECT_EQ(made.ref().kind(), core::Kind::struct_);

    // Feeds the struct just made into the break node, with one output slot for each of the two
    // fields.
    Activation brk{{made}, 2};
    ASSERT_TRUE(brk.run(r, "struct/s/break"));
    EXPECT_EQ(brk.output(0).get<std::int64_t>(), 4);

    // A default Value counts as not set, so the make node reports an error instead of building a
    // struct with a gap.
    Activation unset{{Value::make(std::int64_t{1}), Value()}, 1};
    EXPECT_EQ(unset.run(r, "struct/s/make").error().message(), "input is not set");
    Activation not_struct{{Value::make(std::int64_t{1})}, 2};
    EXPECT_EQ(not_struct.run(r, "struct/s/break").error().message(), "expected struct");
}

}  // namespace
}  // namespace exec_graph_runner::registry
