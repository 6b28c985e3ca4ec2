// The make and break nodes of compiled struct types: pins, docs, category, the shared field
// list, a make -> break round trip through the engine, and the stops of the struct step.

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/core/task_id.hpp"
#include "exec-graph-runner/core/text.hpp"
#include "exec-graph-runner/geom/types.hpp"
#include "exec-graph-runner/registry/register_type.hpp"
#include "exec-graph-runner/registry/struct_nodes.hpp"
#include "exec-graph-runner/tests/graph_test_support.hpp"

namespace exec_graph_runner::registry {
namespace {

using namespace geom::types;
using core::Value;
using graph::testing::flow;
using node::NodeExecutor;

class StructNodes : public ::testing::Test {
protected:
    StructNodes() {
        // f64 goes first because each of the following structs resolves its fields to it; without
        // it the registration stops, as a test below shows.
        f64 = DataTypeId::concrete(register_type<double>(r, "f64", "", Color::Green, 1));
        vec2 = DataTypeId::concrete(register_type<Vec2>(r, "vec2", "", Color::Blue, 2));
        bivec2 = DataTypeId::concrete(register_type<Bivec2>(r, "bivec2", "", Color::Blue, 2));
        bivec3 = DataTypeId::concrete(register_type<Bivec3>(r, "bivec3", "", Color::Blue, 2));
        rotor3 = DataTypeId::concrete(register_type<Rotor3>(r, "rotor3", "", Color::Blue, 2));
    }

    // The initialiser runs before the constructor body, so the registry exists by the time the
    // types are registered there.
    Registry r = registry_init();
    DataTypeId f64, vec2, bivec2, bivec3, rotor3;
};

// Returns the pin names in order and checks on the way that no pin has a description or a default
// value, so every caller gets those checks too.
std::vector<std::string> names_of(const std::vector<DataInputPinDoc>& pins) {
    std::vector<std::string> out;
    for (const auto& p : pins) {
        EXPECT_EQ(p.description, "");
        EXPECT_FALSE(p.default_value);
        out.push_back(p.name);
    }
    return out;
}
// The same for output pins, where there is no default value to check.
std::vector<std::string> names_of(const std::vector<PinDoc>& pins) {
    std::vector<std::string> out;
    for (const auto& p : pins) {
        EXPECT_EQ(p.description, "");
        out.push_back(p.name);
    }
    return out;
}

TEST_F(StructNodes, PinsDocsAndCategoryFollowTheFieldOrder) {
    struct Case {
        const char* name;
        DataTypeId type;
        std::vector<std::string> fields;
        const char* display;
    };
    // Each case has two names: the registered one, used in the node path, and the display name,
    // used in labels and help texts. The make node of vec2 is found under "struct/vec2/make" but
    // labelled "Make Vec2".
    const Case cases[] = {
        {"vec2", vec2, {"x", "y"}, "Vec2"},
        {"bivec2", bivec2, {"xy"}, "Bivec2"},
        {"bivec3", bivec3, {"yz", "zx", "xy"}, "Bivec3"},
        {"rotor3", rotor3, {"s", "yz", "zx", "xy"}, "Rotor3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix = "struct/" + std::string(c.name);
        Signature per_field;
        for (std::size_t i = 0; i < c.fields.size(); ++i) per_field.input(f64);

        const NodeEntry* make = r.node_entry(prefix + "/make");
        ASSERT_NE(make, nullptr);
        // The output is appended to a copy, leaving the collected inputs as they were. For bivec3
        // the result is three f64 inputs followed by one bivec3 output.
        EXPECT_EQ(make->definition->signature(r), Signature(per_field).output(c.type));
        EXPECT_EQ(make->docs.label, "Make " + std::string(c.display));
        EXPECT_EQ(make->docs.help_text, "Creates " + std::string(c.display) + " from its components.");
        EXPECT_EQ(names_of(make->docs.data_inputs), c.fields);
        EXPECT_EQ(names_of(make->docs.data_outputs), std::vector<std::string>{"Result"});
        EXPECT_TRUE(make->docs.flow_inputs.empty() && make->docs.flow_outputs.empty());
        EXPECT_FALSE(make->docs.deprecated);
        EXPECT_EQ(category_path_text(*make->docs.category), "Utilities/Struct");

        const NodeEntry* brk = r.node_entry(prefix + "/break");
        ASSERT_NE(brk, nullptr);
        // The mirror image of the make signature: one struct input, then one f64 output per field.
        Signature split;
        split.input(c.type);
        for (std::size_t i = 0; i < c.fields.size(); ++i) split.output(f64);
        EXPECT_EQ(brk->definition->signature(r), split);
        EXPECT_EQ(brk->docs.label, "Break " + std::string(c.display));
        EXPECT_EQ(brk->docs.help_text, "Breaks " + std::string(c.display) + " into its components.");
        EXPECT_EQ(names_of(brk->docs.data_inputs), std::vector<std::string>{"Value"});
        EXPECT_EQ(names_of(brk->docs.data_outputs), c.fields);
        EXPECT_EQ(category_path_text(*brk->docs.category), "Utilities/Struct");
        EXPECT_NE(make->definition->type_id(), brk->definition->type_id());

        const TypeDocs* docs = r.type_docs(c.type.scalar());
        ASSERT_NE(docs, nullptr);
        EXPECT_EQ(docs->kind, TypeDocsKind::Struct);
        ASSERT_NE(docs->fields, nullptr);
        std::vector<std::string> listed;
        for (const auto& f : *docs->fields) {
            EXPECT_EQ(f.data_type, f64);
            EXPECT_FALSE(f.description);
            listed.push_back(f.name);
        }
        EXPECT_EQ(listed, c.fields);
        // One list, held by the two nodes and the docs.
        const auto* make_def = dynamic_cast<const StructMakeNode*>(make->definition.get());
        const auto* break_def = dynamic_cast<const StructBreakNode*>(brk->definition.get());
        ASSERT_TRUE(make_def && break_def);
        // Compares the shared pointers and not the contents, so a separate list with equal fields
        // would fail.
        EXPECT_EQ(make_def->data().fields, docs->fields);
        EXPECT_EQ(break_def->data().fields, docs->fields);
        // The owners are the make node, the break node and the docs. Code that keeps a further
        // reference to the list, or that copies it for one of the nodes, changes this count.
        EXPECT_EQ(docs->fields.use_count(), 3);
        EXPECT_EQ(make_def->data().type_name, c.name);
        EXPECT_EQ(make_def->data().data_type, c.type);
    }
}

TEST_F(StructNodes, TypesWithoutNamedFieldsGetNoNodes) {
    register_type<core::Text>(r, "text", "", Color::Lime, 1);
    register_type<std::int64_t>(r, "i64", "", Color::Lime, 1);
    register_type<exec_graph_connector::nodes::task::TaskId>(r, "task", "", Color::Lime, 3);
    std::size_t struct_nodes = 0;
    // The comparison yields a bool, which adds 1 for a struct node and 0 for any other.
    r.for_each_node([&](std::string_view name, const NodeEntry&) { struct_nodes += name.starts_with("struct/"); });
    // Four types with two nodes each. The three types registered in this test must not add to it.
    EXPECT_EQ(struct_nodes, 8u);  // the four geometry types of the fixture
    EXPECT_EQ(r.type_docs(r.parse_data_type("text")->scalar())->kind, TypeDocsKind::Plain);
}

TEST_F(StructNodes, FieldTypeMustBeRegisteredFirst) {
    // A registry without f64 is needed here, because the one in the fixture already has the field
    // type and would accept Vec3.
    Registry empty = registry_init();
    EXPECT_DEATH(register_type<Vec3>(empty, "vec3", "", Color::Blue, 2), "subtype not registered");
}

TEST_F(StructNodes, TakenMakeNameStopsBeforeTheBreakNode) {
    // The statement runs in a child process, so the placeholder node never reaches the registry of
    // this test. Only the name is in conflict: the placeholder is a break node with an empty field
    // list, and it still blocks the make name. The error names the make node, which shows that
    // this one is registered first.
    EXPECT_DEATH(
        {
            r.register_node_value("struct/vec3/make", std::make_shared<const StructBreakNode>(
                                                          StructNodeData{"x", vec2, std::make_shared<FieldList::element_type>()}));
            register_type<Vec3>(r, "vec3", "", Color::Blue, 2);
        },
        "node with name `struct/vec3/make` already registered");
}

TEST_F(StructNodes, DuplicateTypeNameStopsWithTheTypeTablesError) {
    // The fixture already holds vec2, so the second registration under the same name stops. On the
    // next line the type is new and the empty name alone is the reason.
    EXPECT_DEATH(register_type<Vec2>(r, "vec2", "", Color::Blue, 2), "DataAlreadyRegistered");
    EXPECT_DEATH(register_type<Vec3>(r, "", "", Color::Blue, 2), "InvalidName");
}

// One activation of a built executor over a fresh value table: the inputs, then the outputs.
std::pair<support::Result<void>, std::vector<Value>> activate(const NodeExecutor& executor, std::vector<Value> inputs,
                                                              std::size_t outputs) {
    graph::GraphState state{graph::RunTemplate{nullptr, 0, 0, 0}};
    // The count is taken before the move on the next line, since the vector cannot be relied on
    // for its size afterwards.
    const std::size_t n = inputs.size();
    state.values = std::move(inputs);
    // The table holds the inputs at 0 to n - 1 and the outputs directly after them, the latter
    // starting out empty. An empty output after the call therefore means that the node wrote
    // nothing there.
    state.values.resize(n + outputs);
    std::optional<graph::StackEntry> continuation;
    // The last four arguments describe that layout as start and count, first of the inputs and
    // then of the outputs. Two inputs and one output give 0, 2, 2, 1.
    graph::ExecContext ctx(graph::NodeId{1, 1}, 0, {}, {}, state, continuation, 0, n, n, outputs);
    auto result = executor.sync_closure()->call(ctx);
    // The outputs are returned even when the call failed, so that callers can check that a failing
    // node left them untouched.
    return {std::move(result), std::vector<Value>(state.values.begin() + static_cast<std::ptrdiff_t>(n),
                                                  state.values.end())};
}

NodeExecutor build_node(const Registry& r, const RegistryHandle& handle, std::string_view name) {
    const std::shared_ptr<graph::GraphResources> resources;
    const node::BuildContext build{
        .node = graph::NodeId{1, 1}, .name = "n", .registry = r, .registry_handle = handle, .resources = resources};
    NodeExecutor executor = r.get_node(name)->build(build);
    // Callers go on to use the synchronous closure, so another kind would not fit. ASSERT cannot
    // be used here because the function returns a value.
    EXPECT_EQ(executor.kind(), NodeExecutor::Kind::Sync);
    return executor;
}

TEST_F(StructNodes, BreakReportsMissingFieldsBeforeWritingAnyOutput) {
    // The break node is built with a null registry handle: it reads the fields from its input and
    // needs no registry while running. The compiled make node below does need one.
    const NodeExecutor executor = build_node(r, nullptr, "struct/vec2/break");
    core::DynamicStruct only_x;
    only_x.insert("x", Value::make(1.0));
    auto [missing, values] = activate(executor, {Value::make(std::move(only_x))}, 2);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "field not found");
    // The field x was present and could have been written. That its output is still empty shows
    // that all fields are looked up before the first output is set.
    EXPECT_FALSE(values[0].has_value());

    auto [not_struct, unused] = activate(executor, {Value::make(std::int64_t{3})}, 2);
    ASSERT_FALSE(not_struct);
    EXPECT_EQ(not_struct.error().message(), "expected struct");

    // The fields are inserted in reverse, but the outputs follow the declared order of Vec2, so x
    // still arrives first.
    core::DynamicStruct both;
    both.insert("y", Value::make(2.0));
    both.insert("x", Value::make(1.0));
    auto [ok, out] = activate(executor, {Value::make(std::move(both))}, 2);
    ASSERT_TRUE(ok);
    EXPECT_EQ(out[0].get<double>(), 1.0);
    EXPECT_EQ(out[1].get<double>(), 2.0);
}

TEST_F(StructNodes, CompiledMakeFillsTheDefaultUnderTheRegistryLock) {
    // The registry moves into the handle, so from here on it is reached only through the handle
    // and no longer through the fixture member.
    const RegistryHandle handle = make_registry_handle(std::move(r));
    NodeExecutor executor;
    {
        // The read access ends with this block. The make node takes the registry lock itself when
        // it runs, and the write access further down could not be granted while this one was still
        // held.
        auto view = handle->read();
        ASSERT_TRUE(view);
        executor = build_node(**view, handle, "struct/vec2/make");
    }
    auto [ok, out] = activate(executor, {Value::make(1.5), Value::make(-2.0)}, 1);
    ASSERT_TRUE(ok) << ok.error().message();
    // The output has to be a real Vec2 and not a dynamic struct, so it is fetched by its compiled
    // type.
    const Vec2* made = out[0].get_if<Vec2>();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->x, 1.5);
    EXPECT_EQ(made->y, -2.0);

    // An empty value stands for an input that was never set. The node reports it as an error and
    // does not fall back to the field default of 0.
    auto [unset, none] = activate(executor, {Value::make(1.5), Value()}, 1);
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().message(), "input is not set");

    try {
        // The exception leaves the block while the write guard is alive, and unwinding past the
        // guard is what poisons the lock. Throwing before the guard exists would leave the lock
        // usable.
        auto guard = *handle->write();
        throw std::runtime_error("writer fails");
    } catch (const std::runtime_error&) {
    }
    // The same inputs succeeded earlier, so the failure comes from the lock alone, and the output
    // stays empty.
    auto [poisoned, nothing] = activate(executor, {Value::make(1.5), Value::make(-2.0)}, 1);
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error().message(), "registry lock poisoned");
    EXPECT_FALSE(nothing[0].has_value());
}

// ---- through the engine ----

class StructGraph : public graph::testing::GraphFixture {
protected:
    StructGraph() {
        // Relies on the base fixture having registered f64 in its registry, since the fields of
        // vec3 are resolved to it.
        vec3 = DataTypeId::concrete(register_type<Vec3>(*reg_, "vec3", "", Color::Blue, 2));
        // The entry supplies the flow and one number. The return node takes the struct and three
        // loose numbers, so one run can check both the made value and its parts.
        define("t/entry", Signature{}.output(flow).output(f64), [](auto&) { return NodeExecutor::function_entry(); });
        define_return("t/return", Signature{}.input(flow).input(vec3).input(f64).input(f64).input(f64));
    }
    DataTypeId vec3;
};

TEST_F(StructGraph, MakeThenBreakRoundTrip) {
    begin();
    add("e", "t/entry", {}, {{"out", flow}, {"x", f64}});
    add("make", "struct/vec3/make", {{"x", f64}, {"y", f64}, {"z", f64}}, {{"Result", vec3}});
    add("break", "struct/vec3/break", {{"Value", vec3}}, {{"x", f64}, {"y", f64}, {"z", f64}});
    add("ret", "t/return", {{"in", flow}, {"v", vec3}, {"a", f64}, {"b", f64}, {"c", f64}}, {});
    // One field arrives over a link and the other two are constants, so both ways of feeding a pin
    // are covered.
    data_link("make", "x", "e", "x");
    constant("make", "y", 2.0);
    constant("make", "z", -3.5);
    data_link("break", "Value", "make", "Result");
    // The flow goes straight from entry to return. Make and break have no flow pins and are
    // evaluated because the return node needs their data.
    flow_link("e", "out", "ret", "in");
    data_link("ret", "v", "make", "Result");
    // The parts are returned in the order z, y, x. Since the three values differ, outputs that
    // were swapped or shifted would show up in the results below.
    data_link("ret", "a", "break", "z");
    data_link("ret", "b", "break", "y");
    data_link("ret", "c", "break", "x");
    const graph::NodeId entry = key("e");
    graph::Graph g = build_ok();
    graph::GraphState s = graph::GraphState::for_graph(g);
    auto out = graph::Runner::call(g, s, entry, {Value::make(1.25)});
    ASSERT_TRUE(out) << out.error().message();
    // The flow pin of the return node carries no value, so its five inputs give four results.
    ASSERT_EQ(out->size(), 4u);
    const Vec3* made = (*out)[0].get_if<Vec3>();  // a value of the compiled type, not a dynamic struct
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->x, 1.25);
    EXPECT_EQ(made->y, 2.0);
    EXPECT_EQ(made->z, -3.5);
    EXPECT_EQ((*out)[1].get<double>(), -3.5);
    EXPECT_EQ((*out)[2].get<double>(), 2.0);
    EXPECT_EQ((*out)[3].get<double>(), 1.25);
}

}  // namespace
}  // namespace exec_graph_runner::registry
