// Import of interface definitions into a registry.

#include <gtest/gtest.h>

#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/graph/state.hpp"
#include "exec-graph-runner/registry/builtins.hpp"
#include "exec-graph-runner/registry/runtime_types.hpp"
#include "plugin-ros2/ext_types/ros2_import.hpp"
#include "plugin-ros2/tests/ros2_import_fixture.hpp"
#include "plugin-ros2/tests/ros2_test_support.hpp"

namespace plugin_ros2::ext_types::ros2_import {
namespace {

namespace reg = exec_graph_runner::registry;
namespace graph = exec_graph_runner::graph;
namespace node = exec_graph_runner::node;
using exec_graph_runner::core::Value;
using exec_graph_toolbox::registry::ContainerKind;
using plugin_ros2::testing::LogCapture;
using support::log::Level;

// Imports small hand-written sets of ROS 2 messages, services and constants into a registry and
// checks the types and nodes that come out, along with the exact errors logged for definitions
// that cannot be mapped. The fixture gives each test a registry of its own with the built-in
// types, and its helpers look up a type, read its struct fields, or build a constant's node and
// activate it once. Where errors matter, a LogCapture has to exist before the import whose
// messages it collects. The last two tests go round the fixture's usual path: one imports through
// the shared handle, the other calls the name mapping directly.
class Ros2Import : public ::testing::Test {
protected:
    plugin_ros2::testing::LockedBuiltins builtins;
    // Bound to a member of builtins, so builtins has to stay declared before it: members are
    // initialized in declaration order.
    Registry& r = builtins.registry;

    // An unknown name is recorded as a non-fatal failure and answered with the flow type, so the
    // test goes on to its other checks instead of reading an empty result. An ASSERT macro cannot
    // be used here, because it returns without a value.
    DataTypeId id(std::string_view name) const {
        auto found = r.parse_data_type(name);
        if (!found) ADD_FAILURE() << "no type " << name;
        return found.value_or(DataTypeId::flow());
    }
    // A type without docs and a type whose docs have no fields both give an empty list, so callers
    // assert the size before they index into it.
    std::vector<reg::StructFieldSpec> fields_of(std::string_view name) const {
        const reg::TypeDocs* docs = r.type_docs(id(name).scalar());
        if (docs == nullptr || !docs->fields) return {};
        return *docs->fields;
    }
    // The single output of a constant node, from one activation.
    support::Result<Value> run_constant(std::string_view name) {
        // The handle and the resources are both null, so this helper suits only nodes that need
        // neither to build or run, as a constant does.
        const auto handle = std::shared_ptr<reg::Locked<Registry>>();
        const std::shared_ptr<graph::GraphResources> resources;
        const node::BuildContext build{.node = graph::NodeId{1, 1}, .name = "n", .registry = r,
                                       .registry_handle = handle, .resources = resources};
        const node::NodeDefinition* definition = r.get_node(name);
        if (definition == nullptr) return support::fail("no node");
        node::NodeExecutor executor = definition->build(build);
        if (executor.kind() != node::NodeExecutor::Kind::Sync) return support::fail("not sync");
        graph::GraphState state{graph::RunTemplate{nullptr, 0, 0, 0}};
        // The output slot has to exist before the call: the node writes its single output there
        // and the helper returns slot 0 afterwards.
        state.values.resize(1);
        std::optional<graph::StackEntry> continuation;
        graph::ExecContext ctx(graph::NodeId{1, 1}, 0, {}, {}, state, continuation, 0, 0, 0, 1);
        VR_TRY_VOID(executor.sync_closure()->call(ctx));
        return state.values[0];
    }
};

// The third member of a field says whether it is an array. References between messages are matched
// without regard to case, so geo/point finds geo/Point, but a bare Bool names neither a primitive
// nor a known message and costs geo/Capital its registration.
TEST_F(Ros2Import, MessagesBecomeStructTypesWithRos2Names) {
    Ros2TypeSet set;
    set.messages = {
        {"geo/Point", {{"x", "float64", false}, {"y", "float64", false}}},
        {"geo/Path", {{"pts", "geo/Point", true}, {"ids", "int32", true}, {"label", "string", false},
                      {"flag", "std_msgs/Bool", false}, {"raw", "byte", false}, {"c", "char", false}}},
        {"geo/Lower", {{"p", "geo/point", false}, {"b", "std_msgs/bool", false}}},
        // "Bool" is no primitive: looked up as a message name, and unknown
        {"geo/Capital", {{"b", "Bool", false}}},
    };
    LogCapture logs;
    import_ros2_definitions(r, set);
    // The whole list is compared, so an additional error from one of the other three messages
    // would fail the test too.
    EXPECT_EQ(logs.at(Level::error),
              (std::vector<std::string>{"failed to register ROS2 type `geo/Capital`, unknown type: Bool"}));

    // One message has three spellings: geo/Point in the set, ros2/geo/Point in the registry and
    // geo/msg/Point towards ROS 2.
    const DataTypeId point = id("ros2/geo/Point");
    EXPECT_EQ(get_ros2_type(r, point), "geo/msg/Point");
    // The array shares its scalar id with the message, yet it has no ROS 2 name: the lookup takes
    // the container into account.
    EXPECT_EQ(get_ros2_type(r, DataTypeId::concrete(point.scalar(), ContainerKind::Array)), std::nullopt);
    EXPECT_TRUE(r.types().type_has_trait(point.scalar(), "ROS2Type"));
    const reg::TypeDocs* docs = r.type_docs(point.scalar());
    ASSERT_NE(docs, nullptr);
    EXPECT_EQ(docs->help_text, "Imported ROS2 message type:\ngeo/msg/Point");
    EXPECT_EQ(docs->category, 4);
    EXPECT_TRUE(r.has_node("struct/ros2/geo/Point/make"));
    EXPECT_TRUE(r.has_node("struct/ros2/geo/Point/break"));

    const auto path = fields_of("ros2/geo/Path");
    ASSERT_EQ(path.size(), 6u);
    EXPECT_EQ(path[0].data_type, DataTypeId::concrete(point.scalar(), ContainerKind::Array));
    EXPECT_EQ(path[1].data_type, DataTypeId::concrete(id("i32").scalar(), ContainerKind::Array));
    EXPECT_EQ(path[2].data_type, id("string"));
    EXPECT_EQ(path[3].data_type, id("boolean"));  // the built-in type named std_msgs/msg/Bool
    EXPECT_EQ(path[4].data_type, id("i8"));       // byte is signed here
    EXPECT_EQ(path[5].data_type, id("u8"));       // and char unsigned
    // letter case does not matter for references
    const auto lower = fields_of("ros2/geo/Lower");
    ASSERT_EQ(lower.size(), 2u);
    EXPECT_EQ(lower[0].data_type, point);
    EXPECT_EQ(lower[1].data_type, id("boolean"));
}

// Errors come in the order of the set, and a failure spreads to dependents: p/Wide fails on
// wstring, so it never becomes a known type and p/User then fails with p/Wide as the unknown name.
// The import still carries on to p/Fine at the end.
TEST_F(Ros2Import, UnmappableTypesAndFailedDependenciesAreLogged) {
    Ros2TypeSet set;
    set.messages = {
        {"p/Wide", {{"w", "wstring", false}}},
        {"p/Stamp", {{"t", "time", false}}},
        {"p/Span", {{"d", "duration", true}}},
        {"p/User", {{"w", "p/Wide", false}}},
        {"std_msgs/Bool", {{"data", "bool", false}}},
        {"p/Fine", {{"v", "uint16", false}}},
    };
    LogCapture logs;
    import_ros2_definitions(r, set);
    EXPECT_EQ(logs.at(Level::error), (std::vector<std::string>{
                                         "failed to register ROS2 type `p/Wide`, unknown type: wstring",
                                         "failed to register ROS2 type `p/Stamp`, unknown type: time",
                                         "failed to register ROS2 type `p/Span`, unknown type: duration",
                                         "failed to register ROS2 type `p/User`, unknown type: p/Wide",
                                     }));
    EXPECT_FALSE(r.parse_data_type("ros2/p/Wide"));
    EXPECT_FALSE(r.parse_data_type("ros2/std_msgs/Bool"));  // known already: skipped silently
    EXPECT_TRUE(r.parse_data_type("ros2/p/Fine"));
}

// One service definition yields two struct types with the suffixes _Request and _Response. Their
// ROS 2 names carry srv where messages carry msg, while the help text names the service without a
// suffix.
TEST_F(Ros2Import, ServicesBecomeTwoTypes) {
    Ros2TypeSet set;
    set.services = {{"pkg/AddTwo", {{"a", "int64", false}, {"b", "int64", false}}, {{"sum", "int64", false}}}};
    import_ros2_definitions(r, set);
    const DataTypeId request = id("ros2/pkg/AddTwo_Request");
    const DataTypeId response = id("ros2/pkg/AddTwo_Response");
    EXPECT_EQ(get_ros2_type(r, request), "pkg/srv/AddTwo_Request");
    EXPECT_EQ(get_ros2_type(r, response), "pkg/srv/AddTwo_Response");
    EXPECT_EQ(r.type_docs(request.scalar())->help_text, "Imported ROS2 service request:\npkg/srv/AddTwo");
    EXPECT_EQ(r.type_docs(response.scalar())->help_text, "Imported ROS2 service response:\npkg/srv/AddTwo");
    EXPECT_EQ(fields_of("ros2/pkg/AddTwo_Request").size(), 2u);
}

// Three of the seven constants become nodes named ros2/consts/, then the owning message, then the
// constant. The other four fail for separate reasons: 200 exceeds the signed 8-bit range of byte,
// time has no mapping, [1 is not a complete value, and -1 does not fit uint8.
TEST_F(Ros2Import, ConstantsBecomeNodes) {
    Ros2TypeSet set;
    set.messages = {{"pkg/Lim", {}}};
    set.constants = {
        {"pkg/Lim", "MAX", "uint8", "7"},
        {"pkg/Lim", "NAME", "string", "\"lim\""},
        {"pkg/Lim", "RATIO", "float32", "0.5"},
        {"pkg/Lim", "BIG", "byte", "200"},
        {"pkg/Lim", "WHEN", "time", "1"},
        {"pkg/Lim", "ODD", "int32", "[1"},
        {"pkg/Lim", "NEG", "uint8", "-1"},
    };
    LogCapture logs;
    import_ros2_definitions(r, set);

    const reg::NodeEntry* max = r.node_entry("ros2/consts/pkg/Lim/MAX");
    ASSERT_NE(max, nullptr);
    EXPECT_EQ(max->docs.label, "Get MAX");
    EXPECT_EQ(max->docs.help_text, "MAX = 7\n\nImported ROS2 constant from pkg/Lim");
    ASSERT_EQ(max->docs.data_outputs.size(), 1u);
    EXPECT_EQ(max->docs.data_outputs[0].name, "Result");
    EXPECT_TRUE(max->docs.data_inputs.empty());
    EXPECT_EQ(reg::category_path_text(*max->docs.category), "Robotics/ROS2");
    // The docs and the definition are separate parts of the entry, so the single output and the
    // absent inputs are checked on both.
    const auto signature = max->definition->signature(r);
    ASSERT_EQ(signature.outputs.size(), 1u);
    EXPECT_TRUE(signature.inputs.empty());
    EXPECT_EQ(max->definition->kind(), node::NodeKind::Regular);
    auto value = run_constant("ros2/consts/pkg/Lim/MAX");
    ASSERT_TRUE(value) << value.error().message();
    // A non-null pointer shows that the value is held as uint8 itself, not as a wider integer that
    // happens to equal 7.
    ASSERT_NE(value->get_if<std::uint8_t>(), nullptr);
    EXPECT_EQ(*value->get_if<std::uint8_t>(), 7);

    EXPECT_EQ(r.node_entry("ros2/consts/pkg/Lim/NAME")->docs.help_text,
              "NAME = \"lim\"\n\nImported ROS2 constant from pkg/Lim");
    auto name = run_constant("ros2/consts/pkg/Lim/NAME");
    ASSERT_TRUE(name);
    // The quotes belong to the literal in the definition: the help text keeps them, the value does
    // not.
    EXPECT_EQ(*name->get_if<std::string>(), "lim");
    auto ratio = run_constant("ros2/consts/pkg/Lim/RATIO");
    ASSERT_TRUE(ratio);
    // Exact comparison works because 0.5 has an exact binary representation.
    EXPECT_EQ(*ratio->get_if<float>(), 0.5f);

    const auto errors = logs.at(Level::error);
    // Fatal, because the lines below index the list. The errors follow the order of the constants,
    // and three are compared by prefix only, leaving the reason after the comma open.
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_TRUE(errors[0].starts_with("failed to register ROS2 constant `BIG`, ")) << errors[0];
    EXPECT_EQ(errors[1], "failed to register ROS2 constant `WHEN`, unknown type: time");
    EXPECT_TRUE(errors[2].starts_with("failed to register ROS2 constant `ODD`, ")) << errors[2];
    EXPECT_TRUE(errors[3].starts_with("failed to register ROS2 constant `NEG`, ")) << errors[3];
    EXPECT_FALSE(r.has_node("ros2/consts/pkg/Lim/BIG"));
}

// Importing the same set twice leaves the type and node counts as they were. Known messages and
// services are passed over silently, whereas a constant whose node name exists is reported as an
// error.
TEST_F(Ros2Import, SecondImportSkipsKnownTypesAndNeverStops) {
    Ros2TypeSet set;
    set.messages = {{"pkg/A", {{"x", "int32", false}}}};
    set.services = {{"pkg/S", {}, {}}};
    set.constants = {{"pkg/A", "K", "int32", "1"}};
    import_ros2_definitions(r, set);
    const std::size_t types = r.types().size();
    const std::size_t nodes = r.node_count();
    // Created after the first import, so that it holds the messages of the second one alone.
    LogCapture logs;
    import_ros2_definitions(r, set);
    EXPECT_EQ(r.types().size(), types);
    EXPECT_EQ(r.node_count(), nodes);
    EXPECT_EQ(logs.at(Level::error),
              (std::vector<std::string>{
                  "failed to register ROS2 constant `K`, node with name `ros2/consts/pkg/A/K` already registered"}));
}

TEST_F(Ros2Import, NamesRefusedByTheRegistryAreLogged) {
    // a struct type whose make node name is taken, and a type name the grammar refuses
    r.register_node_value("struct/ros2/pkg/Taken/make", std::make_shared<const Ros2ConstantNode>(id("u8"), Value()));
    Ros2TypeSet set;
    // pkg/Ok stands last on purpose: it is registered only if the import goes on after both
    // refusals.
    set.messages = {{"pkg/Taken", {}}, {"pkg/bad name", {}}, {"pkg/Ok", {}}};
    LogCapture logs;
    import_ros2_definitions(r, set);
    const auto errors = logs.at(Level::error);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0],
              "failed to register ROS2 type `pkg/Taken`, node with name `struct/ros2/pkg/Taken/make` already registered");
    EXPECT_TRUE(errors[1].starts_with("failed to register ROS2 type `pkg/bad name`, ")) << errors[1];
    EXPECT_TRUE(r.parse_data_type("ros2/pkg/Ok"));
}

TEST(Ros2ImportHandle, ThroughTheSharedHandle) {
    auto handle = reg::new_with_builtins();
    Ros2TypeSet set;
    set.messages = {{"pkg/A", {}}};
    import_ros2_definitions(handle, set);
    // The view is checked first, then unwrapped twice: once for the result and once for the guard
    // that leads to the registry.
    auto view = handle->read();
    ASSERT_TRUE(view);
    EXPECT_TRUE((**view).parse_data_type("ros2/pkg/A"));
}

// Keys of the known types are lower case and the name is lowered for that lookup, so PKG/Point
// finds pkg/point. Primitive names are matched as written: Float32 is not float32, finds no known
// type either, and the error repeats the caller's spelling.
TEST_F(Ros2Import, MapPrimitives) {
    KnownTypes known{{"pkg/point", id("u8").scalar()}};
    EXPECT_EQ(map_ros2_primitive("float32", r, known).value(), id("f32").scalar());
    EXPECT_EQ(map_ros2_primitive("PKG/Point", r, known).value(), id("u8").scalar());
    EXPECT_EQ(map_ros2_primitive("Float32", r, known).error().message(), "unknown type: Float32");
    EXPECT_EQ(map_ros2_primitive("wstring", r, known).error().message(), "unknown type: wstring");
    // a registry that does not know the mapped name falls through to the known types
    Registry bare = reg::registry_init();
    // The id comes back exactly as this map holds it, which shows that the answer came from here
    // and not from the registry.
    KnownTypes floats{{"float32", ScalarDataTypeId{7}}};
    EXPECT_EQ(map_ros2_primitive("float32", bare, floats).value(), ScalarDataTypeId{7});
}

}  // namespace
}  // namespace plugin_ros2::ext_types::ros2_import
