// Trait operator nodes: their pins, docs and shared identities, the operation that each
// build selects for the resolved type, small graphs through the engine, the executors'
// read order and errors, and the build's failures.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>

#include "exec-graph-runner/core/text.hpp"
#include "exec-graph-runner/core/uuid.hpp"
#include "exec-graph-runner/geom/types.hpp"
#include "exec-graph-runner/node/trait_node.hpp"
#include "exec-graph-runner/nodes/json/json_value.hpp"
#include "exec-graph-runner/nodes/operators/records.hpp"
#include "exec-graph-runner/nodes/trait_ops/trait_ops.hpp"
#include "exec-graph-runner/nodes/variables2/var_name.hpp"
#include "exec-graph-runner/registry/runtime_types.hpp"
#include "exec-graph-runner/registry/serialize.hpp"
#include "exec-graph-runner/tests/fn_support.hpp"
#include "exec-graph-runner/tests/graph_test_support.hpp"
#include "exec-graph-runner/tests/registry_test_fixture.hpp"

namespace exec_graph_runner::node {
namespace {

using core::Value;
using node::EnumVariantSpec;
using node::new_enum_variant;
using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;
using geom::types::Rotor2;
using geom::types::Rotor3;
using geom::types::Vec3;
using graph::testing::flow;
using registry::testing::id_of;
using ::testing::HasSubstr;
namespace ops = nodes::operators;

// NaN is unequal to everything, itself included, so a NaN result has to be checked through is_nan
// and not by comparing.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// The wildcard pins of these signatures all use number 0, the number named by constraint(0,
// trait), so a single constraint covers A, B and an interpolation's result.
constexpr PinType wildcard{PinCount::one(), PinKind::wildcard(0), false, PinContainer::Single};
// Lets the entry node of a test graph have as many value outputs as the operator under test needs.
constexpr PinType any_out{PinCount::zero_or_more(0), PinKind::any(), false, PinContainer::Any};
constexpr PinType any_in{PinCount::one(), PinKind::any(), false, PinContainer::Any};

// The scalar catalogue's types and traits plus json and geometry, their operator records,
// and the eleven node types.
registry::Registry operator_registry(bool with_nodes = true) {
    using namespace geom::types;
    using registry::Color;
    // Passing false for with_nodes leaves out the operator nodes alone, so that a test can
    // register them itself and see exactly what was added.
    registry::Registry r = registry::testing::scalar_registry();
    registry::register_type<nodes::variables2::VarName>(r, "var_name", "", Color::Green, 1);
    registry::register_type<nodes::json::JsonValue>(r, "json", "", Color::Green, 1);
    registry::register_type<Vec2>(r, "vec2", "", Color::Blue, 1);
    registry::register_type<Vec3>(r, "vec3", "", Color::Blue, 1);
    registry::register_type<Vec4>(r, "vec4", "", Color::Blue, 1);
    registry::register_type<Bivec2>(r, "bivec2", "", Color::Blue, 1);
    registry::register_type<Bivec3>(r, "bivec3", "", Color::Blue, 1);
    registry::register_type<Rotor2>(r, "rotor2", "", Color::Blue, 1);
    registry::register_type<Rotor3>(r, "rotor3", "", Color::Blue, 1);
    ops::install_scalar_operator_records(r);
    ops::install_var_name_operator_records(r);
    ops::install_geometry_operator_records(r);
    ops::install_json_operator_records(r);
    if (with_nodes) nodes::trait_ops::register_trait_operator_nodes(r);
    return r;
}

// ---- registration ----

class TraitRegistrationTest : public ::testing::Test {
protected:
    registry::Registry r = operator_registry();
    // The signature is computed from the registry at the moment of the call, so later changes to
    // the registry show up in it. The name must be registered, since the node is dereferenced
    // unchecked.
    Signature signature_of(std::string_view name) const { return r.get_node(name)->signature(r); }
};

TEST_F(TraitRegistrationTest, SignaturesOfTheElevenNodes) {
    const DataTypeId boolean = id_of(r, "boolean");
    const DataTypeId text = id_of(r, "string");
    const DataTypeId f64 = id_of(r, "f64");
    const auto compare = [&](std::string_view trait) {
        return Signature{}.input_pin(wildcard).input_pin(wildcard).output(boolean).constraint(0, trait);
    };
    const auto unary = [&](DataTypeId out, std::string_view trait) {
        return Signature{}.input_pin(wildcard).output(out).constraint(0, trait);
    };
    // Alpha is a fixed f64 whatever type is interpolated, while the result is a wildcard like A
    // and B and therefore keeps their type.
    const auto interpolation = [&](std::string_view trait) {
        return Signature{}.input_pin(wildcard).input_pin(wildcard).input(f64).output_pin(wildcard).constraint(0, trait);
    };
    // Nodes that differ only in their operation, such as less and greater, have equal signatures;
    // the build tests below tell them apart.
    const struct {
        std::string_view name;
        Signature expected;
    } cases[] = {
        {"convert/to_string", unary(text, "ToString")},
        {"compare/equal", compare("Eq")},
        {"compare/not_equal", compare("Eq")},
        {"compare/greater", compare("Ord")},
        {"compare/greater_equal", compare("Ord")},
        {"compare/less", compare("Ord")},
        {"compare/less_equal", compare("Ord")},
        {"math/lerp", interpolation("Lerp")},
        {"math/slerp", interpolation("Slerp")},
        {"math/is_nan", unary(boolean, "NaN")},
        {"math/is_finite", unary(boolean, "NaN")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(signature_of(c.name), c.expected);
        EXPECT_EQ(r.get_node(c.name)->kind(), NodeKind::Regular);
    }
    // The constraint carries the name the trait is registered under, whatever it is.
    registry::register_trait<registry::ReflectOrd>(r, "Ordering");
    // The signature is made anew here and picks up the new name, which shows that the node finds
    // the trait by its C++ type and not by a fixed string.
    EXPECT_EQ(signature_of("compare/less").constraints.at(0).trait, "Ordering");
}

TEST_F(TraitRegistrationTest, NodesOfOneTraitShareTheDefinitionIdentity) {
    // Nodes that share a type id are one definition with a different operation selected, so the id
    // alone does not tell less from greater.
    const auto id = [&](std::string_view n) { return r.get_node(n)->type_id(); };
    const std::vector<std::vector<std::string_view>> groups = {
        {"convert/to_string"},
        {"compare/equal", "compare/not_equal"},
        {"compare/greater", "compare/greater_equal", "compare/less", "compare/less_equal"},
        {"math/lerp"},
        {"math/slerp"},
        {"math/is_nan", "math/is_finite"},
    };
    // Each name is compared with the first of its group, and then the first names of the groups
    // with each other. Starting h at g + 1 visits each pair of groups once.
    for (std::size_t g = 0; g < groups.size(); ++g) {
        for (std::string_view name : groups[g]) EXPECT_EQ(id(name), id(groups[g].front())) << name;
        for (std::size_t h = g + 1; h < groups.size(); ++h)
            EXPECT_NE(id(groups[g].front()), id(groups[h].front())) << groups[g].front() << " " << groups[h].front();
    }
}

TEST_F(TraitRegistrationTest, DocsLabelsAndOrder) {
    const std::string lerp_help =
        "Linearly interpolates between A and B based on Alpha (result is A when Alpha=0, and B when Alpha=1).";
    const std::string slerp_help =
        "Spherically interpolates between A and B based on Alpha (result is A when Alpha=0, and B when Alpha=1).";
    // The order of the rows matters, because the expected registration order below is taken from
    // this table.
    const struct {
        std::string_view name;
        std::string_view label;
        std::string help;
        std::vector<std::string> inputs;
    } cases[] = {
        {"convert/to_string", "ToString", "Converts any value to a string.", {"Value"}},
        {"compare/equal", "==", "Returns true if the two values are equal (A == B).", {"A", "B"}},
        {"compare/not_equal", "!=", "Returns true if the two values are not equal (A != B).", {"A", "B"}},
        {"compare/greater", ">", "Returns true if A is greater than B (A > B).", {"A", "B"}},
        {"compare/greater_equal", ">=", "Returns true if A is greater than or equal to B (A >= B).", {"A", "B"}},
        {"compare/less", "<", "Returns true if A is less than B (A < B).", {"A", "B"}},
        {"compare/less_equal", "<=", "Returns true if A is less than or equal to B (A <= B).", {"A", "B"}},
        {"math/lerp", "Lerp", lerp_help, {"A", "B", "Alpha"}},
        {"math/slerp", "Slerp", slerp_help, {"A", "B", "Alpha"}},
        {"math/is_nan", "Is NaN",
         "Returns true if the value is NaN (for scalars), or any of its components are NaN (for vectors).",
         {"Value"}},
        {"math/is_finite", "Is Finite",
         "Returns true if the value is finite (for scalars), or all of its components are finite (for vectors).",
         {"Value"}},
    };
    // The eleven come in this order and nothing else is registered with them.
    registry::Registry fresh = operator_registry(false);
    // Remembers how many nodes were there before the eleven, whatever that number is.
    const std::size_t before = fresh.node_count();
    nodes::trait_ops::register_trait_operator_nodes(fresh);
    std::vector<std::string_view> order;
    fresh.for_each_node([&](std::string_view name, const registry::NodeEntry&) { order.push_back(name); });
    // for_each_node visits nodes in the order of registration, so the first `before` names are the
    // old ones. Comparing the whole rest with the table also catches a missing or an additional
    // node.
    order.erase(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<std::string_view> expected_order;
    for (const auto& c : cases) expected_order.push_back(c.name);
    EXPECT_EQ(order, expected_order);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const registry::NodeDocs& docs = r.node_entry(c.name)->docs;
        EXPECT_EQ(docs.label, c.label);
        EXPECT_EQ(docs.help_text, c.help);
        EXPECT_EQ(registry::category_path_text(*docs.category), "Utilities/Operators");
        EXPECT_EQ(docs.category->debug_name(), "Utilities_Operators");
        // The operators have data pins only, which is why the test graphs further down run their
        // flow straight from the entry node to the return node.
        EXPECT_TRUE(docs.flow_inputs.empty() && docs.flow_outputs.empty());
        ASSERT_EQ(docs.data_inputs.size(), c.inputs.size());
        for (std::size_t i = 0; i < c.inputs.size(); ++i) {
            EXPECT_EQ(docs.data_inputs[i].name, c.inputs[i]);
            EXPECT_EQ(docs.data_inputs[i].description, "");
            // Alpha is the one input with a default, 0.5, which lies halfway between A and B. For
            // the others the docs must state that there is none.
            if (c.inputs[i] == "Alpha") {
                ASSERT_TRUE(docs.data_inputs[i].default_value.has_value());
                EXPECT_EQ(docs.data_inputs[i].default_value->get(), boost::json::value(0.5));
            } else {
                EXPECT_FALSE(docs.data_inputs[i].default_value.has_value());
            }
        }
        ASSERT_EQ(docs.data_outputs.size(), 1u);
        EXPECT_EQ(docs.data_outputs[0], (registry::PinDoc{"Result", ""}));
        EXPECT_FALSE(docs.deprecated.has_value());
    }
}

TEST(TraitRegistrationDeathTest, UnregisteredTraitOrTypeStopsWhenThePinsAreAsked) {
    // Types without the traits: registering looks nothing up.
    registry::Registry bare = registry::registry_init();
    // The types are registered by hand because the usual fixture would bring the traits along. f64
    // is left out for the second check.
    registry::register_type<bool>(bare, "boolean", "", registry::Color::Red, 0);
    registry::register_type<std::string>(bare, "string", "", registry::Color::Red, 0);
    nodes::trait_ops::register_trait_operator_nodes(bare);
    // EXPECT_DEATH runs the statement in a child process, so the registry here stays usable
    // afterwards. The text is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH((void)bare.get_node("compare/less")->signature(bare), "called `Option::unwrap\\(\\)` on a `None`");
    // The trait without f64: the interpolation pins need it.
    registry::register_trait<registry::ReflectLerp>(bare, "Lerp");
    // The Lerp trait is found now, and the pins fail one step later at the missing f64. The
    // message is the same for both causes.
    EXPECT_DEATH((void)bare.get_node("math/lerp")->signature(bare), "called `Option::unwrap\\(\\)` on a `None`");
}

// ---- builds ----

class TraitBuildTest : public TraitRegistrationTest {
protected:
    // Calls a node's build directly, without a graph and so without its check of the signature.
    // That makes it possible to try types that the constraint would refuse. The types stand for
    // the input pins in order, and `inputs` is local, so the context is good for the duration of
    // the build call only.
    NodeExecutor build(std::string_view name, std::vector<DataTypeId> types,
                       const registry::RegistryHandle& handle = {}) {
        // The builds get no graph resources. The pointer is static, so it also outlives a context
        // that might only refer to it.
        static const std::shared_ptr<graph::GraphResources> no_resources;
        std::vector<BuildInput> inputs;
        for (DataTypeId t : types) inputs.push_back(BuildInput{t, "pin"});
        const BuildContext ctx{.inputs = inputs, .registry = r, .registry_handle = handle, .resources = no_resources};
        return r.get_node(name)->build(ctx);
    }
    // Gives the function pointer that a synchronous executor holds, so that a test can compare it
    // with an entry of the trait record. Executor must be the exact closure class of the node; for
    // another class the cast gives null, which is reported and returned without being
    // dereferenced.
    template <class Executor>
    auto operation_of(const NodeExecutor& e) {
        // The streamed part is evaluated only when the check fails, so error() is not called on an
        // executor that was built correctly.
        EXPECT_EQ(e.kind(), NodeExecutor::Kind::Sync) << e.error().message();
        // The operators keep nothing between runs, so their executors ask for no memory.
        EXPECT_TRUE(e.memory().empty());
        const auto* closure = dynamic_cast<const Executor*>(e.sync_closure().get());
        EXPECT_NE(closure, nullptr);
        return closure ? closure->operation() : nullptr;
    }
};

// Comparing function pointers proves which operation was chosen, which a comparison of results
// could miss. With two equal numbers, for instance, less_equal and greater_equal both give true.
TEST_F(TraitBuildTest, EachNodeHoldsTheSelectedOperationOfItsTypesRecord) {
    using namespace registry;
    const DataTypeId i64 = id_of(r, "i64");
    const DataTypeId text = id_of(r, "string");
    const DataTypeId f64 = id_of(r, "f64");
    const DataTypeId rotor3 = id_of(r, "rotor3");
    const auto* ord_i64 = find_trait_data<ReflectOrd>(r, i64);
    const auto* ord_text = find_trait_data<ReflectOrd>(r, text);
    const auto* eq_text = find_trait_data<ReflectEq>(r, text);
    const auto* nan_f64 = find_trait_data<ReflectCheckNaN>(r, f64);
    // The table below reads through these pointers, so the test must stop here if a record is
    // missing.
    ASSERT_TRUE(ord_i64 && ord_text && eq_text && nan_f64);
    // Only input 0 selects the record: B's type is not consulted.
    const struct {
        // The mixed rows show the rule: less on {i64, text} holds the i64 operation, and not_equal
        // on {text, i64} holds the one for text.
        std::string_view name;
        std::vector<DataTypeId> types;
        TraitPredicate2 expected;
    } binary[] = {
        {"compare/less", {i64, i64}, ord_i64->lt},       {"compare/less_equal", {i64, i64}, ord_i64->le},
        {"compare/greater", {i64, i64}, ord_i64->gt},    {"compare/greater_equal", {i64, i64}, ord_i64->ge},
        {"compare/less", {text, text}, ord_text->lt},    {"compare/less", {i64, text}, ord_i64->lt},
        {"compare/equal", {text, text}, eq_text->eq},    {"compare/not_equal", {text, i64}, eq_text->ne},
    };
    for (const auto& c : binary) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(operation_of<TraitBinaryExecutor>(build(c.name, c.types)), c.expected);
    }
    EXPECT_EQ(operation_of<TraitUnaryExecutor<bool>>(build("math/is_nan", {f64})), nan_f64->is_nan);
    EXPECT_EQ(operation_of<TraitUnaryExecutor<bool>>(build("math/is_finite", {f64})), nan_f64->is_finite);
    EXPECT_EQ(operation_of<TraitUnaryExecutor<std::string>>(build("convert/to_string", {text})),
              find_trait_data<ReflectToString>(r, text)->to_string);
    // The types of B and Alpha are wrong here and the build still succeeds. A wrong Alpha is
    // reported later, when the executor reads its value.
    EXPECT_EQ(operation_of<TraitInterpolationExecutor>(build("math/lerp", {f64, text, i64})),
              find_trait_data<ReflectLerp>(r, f64)->lerp);
    EXPECT_EQ(operation_of<TraitInterpolationExecutor>(build("math/slerp", {rotor3, rotor3, f64})),
              find_trait_data<ReflectSlerp>(r, rotor3)->slerp);
}

TEST_F(TraitBuildTest, FailuresOfTheBuild) {
    using namespace registry;
    // No record in either store.
    for (auto [name, type] : {std::pair{"compare/equal", "uuid"}, std::pair{"math/slerp", "vec3"},
                              std::pair{"math/is_nan", "i64"}, std::pair{"compare/less", "vec2"}}) {
        // Two types are passed whatever the node's number of pins. That does no harm, as the build
        // selects the record by the first one.
        const NodeExecutor e = build(name, {id_of(r, type), id_of(r, type)});
        EXPECT_EQ(e.kind(), NodeExecutor::Kind::Failed) << name;
        EXPECT_EQ(e.error().message(), "missing trait registration") << name;
    }
    // A record without the selected operation is refused too.
    insert_type_data(r, id_of(r, "u8"), ReflectOrd{});
    // The empty record in the type data table is found first, and its lt is null. The build must
    // report this, because an executor with a null operation would crash when called.
    EXPECT_EQ(build("compare/less", {id_of(r, "u8"), id_of(r, "u8")}).error().message(),
              "missing trait registration");

    // A poisoned lock: only the flag is checked, the builder holds the lock already.
    const RegistryHandle handle = make_registry_handle(registry_init());
    // The same build succeeds while the lock is sound, so the later failure can only come from the
    // poisoning.
    EXPECT_EQ(build("compare/less", {id_of(r, "i64"), id_of(r, "i64")}, handle).kind(), NodeExecutor::Kind::Sync);
    try {
        // The exception leaves this block while the write guard is alive, and destroying the guard
        // during unwinding is what marks the lock as poisoned. Releasing the guard before the
        // throw would leave the flag unset.
        auto guard = handle->write();
        ASSERT_TRUE(guard.has_value());
        throw std::runtime_error("writer fails");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(handle->poisoned());
    // The failure is carried in the returned executor as an error and is not thrown.
    const NodeExecutor poisoned = build("compare/less", {id_of(r, "i64"), id_of(r, "i64")}, handle);
    EXPECT_EQ(poisoned.kind(), NodeExecutor::Kind::Failed);
    EXPECT_EQ(poisoned.error().message(), "registry lock poisoned");
}

// ---- executors on a hand-made value table ----

TEST_F(TraitBuildTest, ExecutorsReadInOrderAndStopAtTheFirstError) {
    using fn_testing::Activation;
    // Runs the executors without an engine, on slots filled by hand, which allows states such as a
    // missing slot or a value of the wrong type.
    const DataTypeId i64 = id_of(r, "i64");
    const DataTypeId f64 = id_of(r, "f64");
    const Value one = Value::make(std::int64_t{1});
    const Value two = Value::make(std::int64_t{2});
    const Value half = Value::make(0.5);
    const Value word = Value::make(std::string("x"));
    // The overflow row works out as min + 1.5 * (max - min). With max - min near 1.84e19 the
    // result is also near 1.84e19, about twice the i64 limit of 9.22e18.
    const struct {
        std::string_view what;
        std::string_view node;
        // The types given to the build, which select the record. The values in `inputs` may differ
        // from them on purpose, as in the row that feeds an i32 to the i64 record.
        std::vector<DataTypeId> built_for;
        std::vector<Value> inputs;
        // The number of output slots. With 0 the operation has nowhere to put its result and must
        // report an invalid output index.
        std::size_t outputs;
        std::string_view error;
    } cases[] = {
        // A is checked before Alpha is read, whatever Alpha holds.
        {"lerp A unset", "math/lerp", {i64, i64, f64}, {Value{}, two, word}, 1, "input is not set"},
        {"lerp B unset", "math/lerp", {i64, i64, f64}, {one, Value{}, word}, 1, "input is not set"},
        {"lerp Alpha unset", "math/lerp", {i64, i64, f64}, {one, two, Value{}}, 1, "input is not set"},
        {"lerp Alpha not f64", "math/lerp", {i64, i64, f64}, {one, two, word}, 1, "invalid input type"},
        {"lerp no Alpha slot", "math/lerp", {i64, i64, f64}, {one, two}, 1, "invalid input index"},
        {"lerp overflow", "math/lerp", {i64, i64, f64},
         {Value::make(std::numeric_limits<std::int64_t>::min()), Value::make(std::numeric_limits<std::int64_t>::max()),
          Value::make(1.5)}, 1, "integer overflow"},
        {"less one slot", "compare/less", {i64, i64}, {one}, 1, "invalid input index"},
        {"less no slot", "compare/less", {i64, i64}, {}, 1, "invalid input index"},
        {"less B unset", "compare/less", {i64, i64}, {one, Value{}}, 1, "input is not set"},
        // The record checks its operands: an i32 is not an i64.
        {"less other type", "compare/less", {i64, i64}, {one, Value::make(std::int32_t{2})}, 1, "invalid type"},
        {"to_string unset", "convert/to_string", {i64}, {Value{}}, 1, "input is not set"},
        {"to_string no output", "convert/to_string", {i64}, {one}, 0, "invalid output index"},
        {"is_nan other type", "math/is_nan", {f64}, {one}, 1, "invalid type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const NodeExecutor e = build(c.node, c.built_for);
        ASSERT_EQ(e.kind(), NodeExecutor::Kind::Sync);
        Activation a(c.inputs, c.outputs);
        // Marks the output with a double that none of the operations would produce here. It must
        // still be there after the error, so a failed run does not leave a partial result.
        if (c.outputs > 0) a.output(0) = Value::make(-7.0);
        auto result = a.run(e);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.error);
        if (c.outputs > 0) {
            EXPECT_EQ(a.output(0).get<double>(), -7.0);
        }
    }
}

// ---- graphs through the engine ----

// Runs one operator node fed from a function entry; the node's output goes to a return node.
class TraitGraphTest : public graph::testing::GraphFixture {
protected:
    // The registry stays open in reg_ until the first call of make. Tests that add types, traits
    // or records must do so before that call.
    TraitGraphTest() {
        reg_ = std::make_unique<registry::Registry>(operator_registry());
        // The entry node passes the graph's arguments on through its value pins, after the flow
        // pin.
        define("t/entry", Signature{}.output(flow).output_pin(any_out),
               [](auto&) { return NodeExecutor::function_entry(); });
        define_return("t/return", Signature{}.input(flow).input_pin(any_in));
    }

    // Works both before and after the registry is frozen: once a handle exists the id is read
    // through it, otherwise from reg_. The read guard is a temporary that lives until the end of
    // the return expression, long enough for the lookup, and the id is returned by value.
    DataTypeId type(std::string_view name) const { return id_of(handle ? *handle->read().value() : *reg_, name); }

    // Starts a new graph on the frozen registry: entry -> node -> return.
    std::expected<void, graph::GraphError> make(std::string_view node_type, const std::vector<Value>& values,
                                                const std::vector<std::string_view>& pins,
                                                std::vector<DataTypeId> input_types, DataTypeId output_type) {
        // The registry is frozen once per test. Further calls of make reuse the handle and replace
        // just the builder, so a test can run many graphs in a loop.
        if (!handle) begin();
        builder.emplace(handle);
        // The read guard is held to the end of make, because each node creation and connection
        // below looks things up through it.
        auto view = handle->read();
        std::vector<graph::DocPin> entry_out{{"out", flow}};
        std::vector<graph::DocPin> node_in;
        // Pins and types are read by the same index, so input_types must be at least as long as
        // pins. For pins A and B the entry node gets v0 and v1, and v0 will feed A. The number of
        // values is not compared with them.
        for (std::size_t i = 0; i < pins.size(); ++i) {
            entry_out.push_back({"v" + std::to_string(i), input_types[i]});
            node_in.push_back({std::string(pins[i]), input_types[i]});
        }
        // The three nodes must exist before they are connected. The first failing step ends the
        // function with its error, and a type without the required trait is refused when op is
        // created.
        if (auto ok = create_node(*builder, **view, "e", "t/entry", {}, entry_out); !ok) return ok;
        if (auto ok = create_node(*builder, **view, "op", node_type, node_in, {{"Result", output_type}}); !ok)
            return ok;
        if (auto ok = create_node(*builder, **view, "ret", "t/return", {{"in", flow}, {"v", output_type}}, {}); !ok)
            return ok;
        for (std::size_t i = 0; i < pins.size(); ++i) {
            // The receiving side comes first here: pin A of op takes its value from v0 of e.
            auto ok = connect_pins(*builder, **view, "op", pins[i], "e", "v" + std::to_string(i));
            if (!ok) return ok;
        }
        // connect_flow takes the source first, the reverse of connect_pins. The flow bypasses op,
        // which is reached through the value that ret needs.
        if (auto ok = connect_flow(*builder, "e", "out", "ret", "in"); !ok) return ok;
        if (auto ok = connect_pins(*builder, **view, "ret", "v", "op", "Result"); !ok) return ok;
        // Stored only once the graph is complete; run hands these values to the entry node.
        inputs = values;
        return {};
    }

    // Builds and runs the graph made by `make`: the returned value, or the node's error.
    std::expected<Value, std::string> run() {
        // Needs a successful make before it, since both the builder and `inputs` are filled there.
        entry = key("e");
        auto g = build();
        if (!g) return std::unexpected(g.error().report());
        // The state belongs to this run alone, so nothing carries over from an earlier graph of
        // the same test.
        graph::GraphState s = graph::GraphState::for_graph(*g);
        if (auto started = graph::Runner::start(*g, s, entry, inputs); !started)
            return std::unexpected(started.error().report());
        // The limit keeps a graph that does not finish from hanging the test. After 100 steps the
        // loop ends, and without a returned value the check below turns that into an error.
        for (int guard = 0; guard < 100; ++guard) {
            graph::StepOutcome o = graph::Runner::step(*g, s);
            if (o.kind == graph::StepOutcome::Kind::Finished) break;
            // Of the three nodes only the operator is expected to fail. Its bare message is
            // returned, so tests can compare it as exact text.
            if (o.kind == graph::StepOutcome::Kind::NodeError) {
                EXPECT_EQ(g->node_name(o.node), "op");
                return std::unexpected(o.message);
            }
        }
        // Also catches a graph that finishes without reaching the return node, as well as one that
        // returns more than once.
        if (s.returned.size() != 1) return std::unexpected("no value returned");
        return s.returned[0];
    }

    // A one- or two-input node on values of one type.
    std::expected<Value, std::string> apply(std::string_view node_type, std::string_view type_name,
                                            std::vector<Value> values, std::string_view output) {
        // All inputs share this one type; only the output type is given separately, because
        // comparisons give a boolean and to_string a string.
        const DataTypeId t = type(type_name);
        // The number of values decides the pin names: one value goes to Value, otherwise the pins
        // are A and B. Nodes with Alpha have to go through interpolate.
        const std::vector<std::string_view> pins =
            values.size() == 1 ? std::vector<std::string_view>{"Value"} : std::vector<std::string_view>{"A", "B"};
        auto made = make(node_type, values, pins, std::vector<DataTypeId>(values.size(), t), type(output));
        if (!made) return std::unexpected(made.error().report());
        return run();
    }

    std::expected<Value, std::string> interpolate(std::string_view node_type, std::string_view type_name, Value a,
                                                  Value b, Value alpha) {
        // A, B and the result have the named type, and Alpha is connected as f64 in each case.
        const DataTypeId t = type(type_name);
        auto made =
            make(node_type, {std::move(a), std::move(b), std::move(alpha)}, {"A", "B", "Alpha"}, {t, t, type("f64")}, t);
        if (!made) return std::unexpected(made.error().report());
        return run();
    }

    // Written by make and read by run, which sets `entry` itself.
    std::vector<Value> inputs;
    graph::NodeId entry;
};

// Wraps the parsed text in the node's own JSON type, so that the value matches the registered json
// type. boost::json::parse throws on malformed text.
Value json(const char* text) { return Value::make(nodes::json::JsonValue(boost::json::parse(text))); }

TEST_F(TraitGraphTest, ComparisonsPerType) {
    using std::int64_t;
    // The strings are chosen so that length and order disagree: "b" is shorter than "abc" but
    // sorts after it, since the first differing character decides.
    const Value s_abc = Value::make(std::string("abc"));
    const Value s_abd = Value::make(std::string("abd"));
    const Value s_b = Value::make(std::string("b"));
    // Rows with NaN matter most for f64: the ordered comparison and equal are false, while
    // not_equal is true. An operation written as the negation of its opposite, such as less_equal
    // as not greater, would give true for NaN. For json the order of keys is ignored and the order
    // of array elements is not, and 1 differs from 1.0 because an integer and a double are
    // different kinds of number.
    const struct {
        std::string_view node;
        std::string_view type;
        Value a, b;
        bool expected;
    } cases[] = {
        {"compare/less", "i64", Value::make(int64_t{1}), Value::make(int64_t{2}), true},
        {"compare/less", "i64", Value::make(int64_t{2}), Value::make(int64_t{1}), false},
        {"compare/less", "i64", Value::make(int64_t{-5}), Value::make(int64_t{-5}), false},
        {"compare/less_equal", "i64", Value::make(int64_t{-5}), Value::make(int64_t{-5}), true},
        {"compare/greater", "i64", Value::make(int64_t{3}), Value::make(int64_t{-3}), true},
        {"compare/greater_equal", "i64", Value::make(int64_t{2}), Value::make(int64_t{3}), false},
        {"compare/less", "f64", Value::make(-0.5), Value::make(0.25), true},
        {"compare/greater", "f64", Value::make(2.5), Value::make(2.5), false},
        {"compare/greater_equal", "f64", Value::make(2.5), Value::make(2.5), true},
        {"compare/less_equal", "f64", Value::make(nan), Value::make(1.0), false},
        {"compare/greater", "f64", Value::make(inf), Value::make(1e308), true},
        {"compare/less", "string", s_abc, s_abd, true},
        {"compare/less", "string", s_b, s_abc, false},
        {"compare/greater_equal", "string", s_abd, s_abc, true},
        {"compare/less", "boolean", Value::make(false), Value::make(true), true},
        {"compare/equal", "i64", Value::make(int64_t{7}), Value::make(int64_t{7}), true},
        {"compare/not_equal", "i64", Value::make(int64_t{7}), Value::make(int64_t{7}), false},
        {"compare/equal", "f64", Value::make(nan), Value::make(nan), false},
        {"compare/not_equal", "f64", Value::make(nan), Value::make(nan), true},
        {"compare/equal", "string", s_abc, s_abc, true},
        {"compare/equal", "json", json(R"({"a":1,"b":[true,null]})"), json(R"({"b":[true,null],"a":1})"), true},
        {"compare/equal", "json", json("1"), json("1.0"), false},
        {"compare/not_equal", "json", json("[1,2]"), json("[2,1]"), true},
        {"compare/equal", "vec3", Value::make(Vec3{1, 2, 3}), Value::make(Vec3{1, 2, 3}), true},
        {"compare/not_equal", "vec3", Value::make(Vec3{1, 2, 3}), Value::make(Vec3{1, 2, 4}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} on {}", c.node, c.type));
        auto out = apply(c.node, c.type, {c.a, c.b}, "boolean");
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ(out->get<bool>(), c.expected);
    }
}

TEST_F(TraitGraphTest, ToStringUsesTheTextRecordNotTheDebugText) {
    // Numbers are written without an exponent, so 1.5e-7 becomes 0.00000015. The f32 row must give
    // 0.1: widened to double first, the same value would show further digits, beginning
    // 0.10000000149. The string row has inner quotes, which come out neither escaped nor wrapped
    // in another pair.
    const struct {
        std::string_view type;
        Value value;
        std::string_view expected;
    } cases[] = {
        {"f64", Value::make(1.0), "1"},
        {"f64", Value::make(0.1), "0.1"},
        {"f64", Value::make(-2.5), "-2.5"},
        {"f64", Value::make(1e21), "1000000000000000000000"},
        {"f64", Value::make(1.5e-7), "0.00000015"},
        {"f32", Value::make(0.1f), "0.1"},
        {"i64", Value::make(std::int64_t{-42}), "-42"},
        {"boolean", Value::make(true), "true"},
        {"string", Value::make(std::string("say \"hi\"")), "say \"hi\""},
        {"json", json(R"({"a":[1,2.5,"x"]})"), R"({"a":[1,2.5,"x"]})"},
        {"vec3", Value::make(Vec3{1, 2.5, -3}), "X=1, Y=2.5, Z=-3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto out = apply("convert/to_string", c.type, {c.value}, "string");
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ(out->get<std::string>(), c.expected);
    }
}

TEST_F(TraitGraphTest, NanAndFiniteChecks) {
    // Negative infinity is the case that separates the two checks, as it is neither NaN nor
    // finite. So is_finite cannot be the plain opposite of is_nan.
    const struct {
        std::string_view type;
        Value value;
        bool is_nan, is_finite;
    } cases[] = {
        {"f64", Value::make(nan), true, false},       {"f64", Value::make(-inf), false, false},
        {"f64", Value::make(1.5), false, true},       {"f64", Value::make(-0.0), false, true},
        {"f32", Value::make(std::nanf("")), true, false}, {"f32", Value::make(3.0f), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << " " << c.is_nan << c.is_finite);
        // Each check is a graph of its own. The second call of apply replaces the first graph but
        // uses the same frozen registry.
        auto n = apply("math/is_nan", c.type, {c.value}, "boolean");
        ASSERT_TRUE(n.has_value()) << n.error();
        EXPECT_EQ(n->get<bool>(), c.is_nan);
        auto f = apply("math/is_finite", c.type, {c.value}, "boolean");
        ASSERT_TRUE(f.has_value()) << f.error();
        EXPECT_EQ(f->get<bool>(), c.is_finite);
    }
}

TEST_F(TraitGraphTest, LerpKeepsTheTypeAndReachesBothEnds) {
    const Vec3 a{1, -2, 4};
    const Vec3 b{3, 2, -4};
    // The numbers are exact in binary, so the results can be compared without a tolerance. For
    // alpha 0.25: 1 + 0.25 * 2 = 1.5, -2 + 0.25 * 4 = -1 and 4 + 0.25 * -8 = 2.
    const struct {
        double alpha;
        Vec3 expected;
    } vec_cases[] = {{0.0, a}, {1.0, b}, {0.25, Vec3{1.5, -1, 2}}, {0.5, Vec3{2, 0, 0}}};
    for (const auto& c : vec_cases) {
        SCOPED_TRACE(c.alpha);
        auto out = interpolate("math/lerp", "vec3", Value::make(a), Value::make(b), Value::make(c.alpha));
        ASSERT_TRUE(out.has_value()) << out.error();
        // get_if gives null for another type, so this checks the type of the result before its
        // numbers are read.
        const Vec3* v = out->get_if<Vec3>();
        ASSERT_NE(v, nullptr) << "the output keeps the vec3 type";
        EXPECT_EQ(v->x, c.expected.x);
        EXPECT_EQ(v->y, c.expected.y);
        EXPECT_EQ(v->z, c.expected.z);
    }
    auto f = interpolate("math/lerp", "f64", Value::make(1.0), Value::make(3.0), Value::make(0.5));
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_EQ(f->get<double>(), 2.0);
    // -10 + 0.75 * 20 = 5, and the result is still an i64 and not a double.
    auto i = interpolate("math/lerp", "i64", Value::make(std::int64_t{-10}), Value::make(std::int64_t{10}),
                         Value::make(0.75));
    ASSERT_TRUE(i.has_value()) << i.error();
    EXPECT_EQ(i->get<std::int64_t>(), 5);
    // The integer record computes wide and fails only when the result does not fit.
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // The distance from -max to max is twice the i64 limit, yet the result at alpha 1 is max
    // itself and fits.
    auto wide = interpolate("math/lerp", "i64", Value::make(-max), Value::make(max), Value::make(1.0));
    ASSERT_TRUE(wide.has_value()) << wide.error();
    EXPECT_EQ(wide->get<std::int64_t>(), max);
    // Alpha is not limited to the range from 0 to 1. At 2.0 the result would be 2 * max, which
    // does not fit, and it must fail instead of wrapping or being cut to max.
    auto over = interpolate("math/lerp", "i64", Value::make(std::int64_t{0}), Value::make(max), Value::make(2.0));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "integer overflow");
}

TEST_F(TraitGraphTest, SlerpOfRotors) {
    // The two rotor2 values are 90 degrees apart, so halfway is 45 degrees, where cosine and sine
    // are both sqrt(0.5), about 0.7071. Mixing the components directly would give 0.5 for each.
    const double h = std::sqrt(0.5);
    // A quarter turn of the half-angle rotor: halfway is the eighth turn.
    auto r2 = interpolate("math/slerp", "rotor2", Value::make(Rotor2{1, 0}), Value::make(Rotor2{0, 1}),
                          Value::make(0.5));
    ASSERT_TRUE(r2.has_value()) << r2.error();
    const Rotor2* v2 = r2->get_if<Rotor2>();
    ASSERT_NE(v2, nullptr);
    EXPECT_NEAR(v2->s, h, 1e-15);
    EXPECT_NEAR(v2->xy, h, 1e-15);
    // rotor3 about z, a third of the way from the identity to a half turn.
    auto r3 = interpolate("math/slerp", "rotor3", Value::make(Rotor3{1, 0, 0, 0}), Value::make(Rotor3{0, 0, 0, 1}),
                          Value::make(1.0 / 3.0));
    ASSERT_TRUE(r3.has_value()) << r3.error();
    const Rotor3* v3 = r3->get_if<Rotor3>();
    ASSERT_NE(v3, nullptr);
    // The two rotors are a quarter circle apart, and a third of that is 30 degrees or pi / 6, so s
    // is about 0.8660 and xy is 0.5. The initialisers above show that xy is the last component of
    // Rotor3, not the second.
    EXPECT_NEAR(v3->s, std::cos(M_PI / 6), 1e-15);
    EXPECT_NEAR(v3->xy, std::sin(M_PI / 6), 1e-15);
    // Exact zero is expected here, since both ends have zero in these components.
    EXPECT_EQ(v3->yz, 0.0);
    EXPECT_EQ(v3->zx, 0.0);
}

TEST_F(TraitGraphTest, TypesWithoutTheTraitAreRefusedWhenTheNodeIsCreated) {
    const struct {
        std::string_view node;
        std::string_view type;
        // The number of pins the node really has: 1 means Value, 2 means A and B, and 3 adds
        // Alpha.
        int inputs;
        std::string_view output;
        std::string_view trait;
    } cases[] = {
        {"compare/equal", "uuid", 2, "boolean", "Eq"},      {"compare/greater", "vec3", 2, "boolean", "Ord"},
        {"convert/to_string", "uuid", 1, "string", "ToString"}, {"math/is_nan", "i64", 1, "boolean", "NaN"},
        {"math/slerp", "vec3", 3, "vec3", "Slerp"},         {"math/lerp", "boolean", 3, "boolean", "Lerp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        const DataTypeId t = type(c.type);
        std::vector<std::string_view> pins = c.inputs == 1 ? std::vector<std::string_view>{"Value"}
                                                            : std::vector<std::string_view>{"A", "B"};
        std::vector<DataTypeId> types(pins.size(), t);
        // Alpha gets its correct type f64, so that the missing trait is the only reason left for a
        // refusal.
        if (c.inputs == 3) {
            pins.push_back("Alpha");
            types.push_back(type("f64"));
        }
        // No values are passed, because the graph is refused while it is being made and does not
        // run.
        auto made = make(c.node, {}, pins, types, c.output == c.type ? t : type(c.output));
        ASSERT_FALSE(made.has_value());
        EXPECT_THAT(made.error().report(),
                    HasSubstr(fmt::format("type `{}` does not implement `{}`", c.type, c.trait)));
    }
}

TEST_F(TraitGraphTest, TypeMarkedWithTheTraitButWithoutARecordFailsItsBuild) {
    // Past the signature check, but neither store holds an Eq record for uuid.
    reg_->types().add_type_trait(id_of(*reg_, "uuid").scalar(), "Eq");
    // The mark above had to be set before this call, which freezes the registry. make succeeds
    // because the constraint looks at the mark alone, and the missing record is noticed
    // afterwards.
    auto made = make("compare/equal", {Value::make(core::Uuid{}), Value::make(core::Uuid{})}, {"A", "B"},
                     {type("uuid"), type("uuid")}, type("boolean"));
    ASSERT_TRUE(made.has_value()) << made.error().report();
    auto out = run();
    ASSERT_FALSE(out.has_value());
    EXPECT_THAT(out.error(), HasSubstr("failed to build node: missing trait registration"));
}

TEST_F(TraitGraphTest, TheTypeDataTableIsConsultedBeforeTheReflectionRegistration) {
    // A run-time record for i64 that orders backwards.
    registry::ReflectOrd backwards = ops::ord_record<std::int64_t>();
    // Only lt is exchanged; the other operations of the record stay as they are, so the test has
    // to use compare/less.
    backwards.lt = ops::ord_record<std::int64_t>().gt;
    registry::insert_type_data(*reg_, id_of(*reg_, "i64"), backwards);
    // With the exchanged operation 1 < 2 is answered as 1 > 2, which is false. The ordinary i64
    // record would give true, so the result shows which of the two was used.
    auto out = apply("compare/less", "i64", {Value::make(std::int64_t{1}), Value::make(std::int64_t{2})}, "boolean");
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_FALSE(out->get<bool>());
}

TEST_F(TraitGraphTest, RunTimeEnumTypesUseTheirRecordsFromTheTypeData) {
    const EnumVariantSpec variants[] = {new_enum_variant("Idle", 1), new_enum_variant("Armed", 2),
                                        new_enum_variant("Flying", 7)};
    // The type is added to reg_ while that is still open; the first apply below freezes it.
    const DataTypeId mode =
        DataTypeId::concrete(registry::register_enum_type(*reg_, std::nullopt, "mode", "", variants, 0).value());
    // Makes an enum value from its number through the type's own deserializer, which ties it to
    // the registered variants. It reads reg_, so all values must be made before the first apply.
    // On an error it returns an empty Value instead of reading a result that is not there.
    const auto value = [&](std::uint64_t n) {
        auto v = registry::deserialize_value(*reg_, mode, boost::json::value(n));
        EXPECT_TRUE(v.has_value()) << v.error().message();
        return v ? *v : Value{};
    };
    const Value idle = value(1);
    const Value flying = value(7);
    const struct {
        std::string_view node;
        Value a, b;
        bool expected;
    } cases[] = {
        {"compare/less", idle, flying, true},          {"compare/less", flying, idle, false},
        {"compare/greater_equal", flying, flying, true}, {"compare/equal", idle, idle, true},
        {"compare/not_equal", idle, flying, true},
    };
    // The later rounds look up mode through the handle, so these also show that the run-time type
    // is still there after freezing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        auto out = apply(c.node, "mode", {c.a, c.b}, "boolean");
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ(out->get<bool>(), c.expected);
    }
    auto text = apply("convert/to_string", "mode", {flying}, "string");
    ASSERT_TRUE(text.has_value()) << text.error();
    // The name is found by the number 7 and not by position, as Flying is the third variant in the
    // list.
    EXPECT_EQ(text->get<std::string>(), "Flying");
}

}  // namespace
}  // namespace exec_graph_runner::node
