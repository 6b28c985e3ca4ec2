// The geometry function nodes in the registry: one definition per function shape with the
// names that share it, pins, kinds, registration order, the documentation scheme, and the
// stop on a second registration.

#include <algorithm>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-runner/geom/types.hpp"
#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-runner/nodes/geometry/catalogue.hpp"
#include "exec-graph-runner/registry/data_type_catalogue.hpp"
#include "exec-graph-runner/registry/register_type.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::nodes::geometry {
namespace {

using exec_graph_toolbox::registry::DataTypeId;
using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;
using exec_graph_toolbox::signature::Signature;

// What the geometry catalogue relies on: the data traits, the basic types (f64 among
// them) and the operator traits.
registry::Registry base_registry() {
    registry::Registry r = registry::registry_init();
    registry::register_data_traits(r);
    registry::register_builtin_scalar_types(r);
    registry::register_operator_traits(r);
    return r;
}

// The same with the geometry nodes alone, without their data types.
registry::Registry nodes_only_registry() {
    // Works on a registry held by value and calls the node registration directly, so no handle or
    // lock is involved.
    registry::Registry r = base_registry();
    register_geometry_nodes(r);
    return r;
}

// Builds a full catalogue for each test and holds it for reading until the test ends. The data
// members depend on their order: handle is filled first, view then locks it, and reg refers to the
// registry behind view. Destruction runs in reverse, so the guard goes before the handle.
class GeomCatalogueTest : public ::testing::Test {
protected:
    DataTypeId type(std::string_view name) const {
        const auto id = reg.parse_data_type(name);
        // An unknown name is recorded as a failure with the name attached, and a default id is
        // returned so that the rest of the row is still checked.
        EXPECT_TRUE(id.has_value()) << name;
        return id.value_or(DataTypeId{});
    }

    // "vec4 vec4 vec4... -> vec4": inputs, an arrow, outputs; "T..." is a fold's rest input.
    Signature parse(std::string_view text) const {
        // For "vec4 vec4 vec4... -> vec4" this gives two plain inputs, one rest input and one
        // output. Words are split at white space, so the arrow needs a space on both sides.
        std::istringstream in{std::string(text)};
        Signature out;
        bool outputs = false;
        for (std::string word; in >> word;) {
            if (word == "->") {
                // The arrow adds no pin; it only sends the words after it to the outputs.
                outputs = true;
            } else if (outputs) {
                out.output(type(word));
            } else if (word.ends_with("...")) {
                // The three dots are cut before the lookup: "vec4..." has 7 characters, and the
                // first 4 name the type.
                const DataTypeId t = type(word.substr(0, word.size() - 3));
                // Zero or more, because the rest input may stay empty. The two plain inputs before
                // it in each fold row are what makes two operands the least.
                out.input_pin(PinType{PinCount::zero_or_more(0), PinKind::data(t.scalar()), false, PinContainer::Single});
            } else {
                out.input(type(word));
            }
        }
        return out;
    }

    // Returns the names in the order in which the registry visits them, which the order test
    // depends on. The prefix leaves out other nodes, such as the struct nodes that come with the
    // types.
    std::vector<std::string> geometry_names() const {
        std::vector<std::string> out;
        reg.for_each_node([&](std::string_view name, const registry::NodeEntry&) {
            if (name.starts_with("geom/")) out.emplace_back(name);
        });
        return out;
    }

    const registry::NodeDocs& docs(std::string_view name) const {
        const registry::NodeEntry* entry = reg.node_entry(name);
        if (entry == nullptr) ADD_FAILURE() << "no node " << name;
        return entry->docs;
    }

    // register_geometry takes the lock itself, so it has to be finished before view locks the
    // handle for reading. The error text is read only when the expectation fails, as gtest
    // evaluates the streamed part just then.
    registry::RegistryHandle handle = [] {
        registry::RegistryHandle h = registry::make_registry_handle(base_registry());
        const support::Result<void> done = register_geometry(h);
        EXPECT_TRUE(done.has_value()) << done.error().message();
        return h;
    }();
    registry::Locked<registry::Registry>::ReadGuard view = handle->read().value();
    // Valid only as long as view lives, since it refers to the registry behind that guard.
    const registry::Registry& reg = *view;
};

// The signature is written in the notation that parse reads. All names in a row must come from the
// same definition type, so a node with equal pins but another definition type cannot join the row.
struct Row {
    std::string_view signature;
    std::vector<std::string_view> names;
};

// One row per function shape, with every name registered through it.
const std::vector<Row>& shape_rows() {
    // Built on the first call and shared afterwards. The views in it point to string literals,
    // which live as long as the program.
    static const std::vector<Row> rows = {
        {"f64 -> vec3", {"geom/vec3/splat"}},
        {"f64 -> vec4", {"geom/vec4/splat"}},
        {"vec4 vec4 vec4... -> vec4", {"geom/vec4/add", "geom/vec4/min", "geom/vec4/max"}},
        {"bivec2 bivec2 bivec2... -> bivec2", {"geom/bivec2/add"}},
        {"bivec3 bivec3 bivec3... -> bivec3", {"geom/bivec3/add"}},
        {"rotor2 rotor2 rotor2... -> rotor2", {"geom/rotor2/add"}},
        {"rotor3 rotor3 rotor3... -> rotor3", {"geom/rotor3/add"}},
        {"vec2 vec2 -> f64", {"geom/vec2/distance", "geom/vec2/dot"}},
        {"vec3 vec3 -> f64", {"geom/vec3/distance", "geom/vec3/dot"}},
        {"vec3 -> vec3", {"geom/vec3/neg", "geom/vec3/normalize"}},
        {"bivec2 -> bivec2", {"geom/bivec2/neg", "geom/bivec2/normalize"}},
        {"bivec3 -> bivec3", {"geom/bivec3/neg", "geom/bivec3/normalize"}},
        {"vec2 -> f64", {"geom/vec2/length"}},
        {"vec3 -> f64", {"geom/vec3/length"}},
        {"bivec2 -> f64", {"geom/bivec2/length"}},
        {"bivec3 -> f64", {"geom/bivec3/length"}},
        {"rotor2 -> f64", {"geom/rotor2/length", "geom/rotor2/to_angle"}},
        {"rotor2 -> rotor2", {"geom/rotor2/normalize"}},
        {"rotor3 -> rotor3", {"geom/rotor3/normalize"}},
        {"bivec2 bivec2 -> f64", {"geom/bivec2/dot"}},
        {"bivec3 bivec3 -> f64", {"geom/bivec3/dot"}},
        {"rotor3 rotor3 -> f64", {"geom/rotor3/dot"}},
        {"vec3 vec3 -> vec3", {"geom/vec3/cross", "geom/vec3/reflect"}},
        {"vec2 vec2 -> bivec2", {"geom/vec2/wedge"}},
        {"vec3 vec3 -> bivec3", {"geom/vec3/wedge"}},
        {"vec2 vec2 -> rotor2", {"geom/vec2/geom", "geom/rotor2/rotation_between"}},
        {"vec2 rotor2 -> vec2", {"geom/vec2/rotate"}},
        {"vec3 rotor3 -> vec3", {"geom/vec3/rotate"}},
        {"rotor2 rotor2 -> rotor2", {"geom/rotor2/rotate"}},
        {"rotor3 rotor3 -> rotor3", {"geom/rotor3/rotate"}},
        {"vec2 vec2 -> vec2", {"geom/vec2/reflect"}},
        {"vec4 vec4 -> vec4", {"geom/vec4/reflect"}},
        {"f64 -> rotor2", {"geom/rotor2/from_angle"}},
        {"f64 f64 f64 -> rotor3", {"geom/rotor3/from_euler"}},
        {"f64 bivec2 -> rotor2", {"geom/rotor2/from_angle_plane"}},
        {"f64 bivec3 -> rotor3", {"geom/rotor3/from_angle_plane"}},
        {"rotor3 -> f64 f64 f64", {"geom/rotor3/to_euler"}},
        // The shapes of the other nineteen names.
        {"f64 -> vec2", {"geom/vec2/splat"}},
        {"vec2 vec2 vec2... -> vec2", {"geom/vec2/add", "geom/vec2/min", "geom/vec2/max"}},
        {"vec3 vec3 vec3... -> vec3", {"geom/vec3/add", "geom/vec3/min", "geom/vec3/max"}},
        {"vec4 vec4 -> f64", {"geom/vec4/distance", "geom/vec4/dot"}},
        {"vec2 -> vec2", {"geom/vec2/neg", "geom/vec2/normalize"}},
        {"vec4 -> vec4", {"geom/vec4/neg", "geom/vec4/normalize"}},
        {"vec4 -> f64", {"geom/vec4/length"}},
        {"rotor3 -> f64", {"geom/rotor3/length"}},
        {"rotor2 rotor2 -> f64", {"geom/rotor2/dot"}},
        {"vec3 vec3 -> rotor3", {"geom/vec3/geom", "geom/rotor3/rotation_between"}},
        {"vec3 -> bivec3", {"geom/bivec3/from_axis"}},
    };
    return rows;
}


// Checks the table and the registry against each other in both directions: each listed name must
// be registered with the pins of its row, and each registered geometry name must be listed.
TEST_F(GeomCatalogueTest, EveryNameHasTheSignatureAndIdentityOfItsShape) {
    // Guards the table itself: a row lost or split by an edit is noticed here before the
    // comparisons start.
    ASSERT_EQ(shape_rows().size(), 48u);
    std::vector<node::DefinitionTypeId> row_ids;
    std::set<std::string_view> seen;
    for (const Row& row : shape_rows()) {
        SCOPED_TRACE(row.signature);
        const Signature expected = parse(row.signature);
        // The first name stands for the row; the others are compared with its definition type.
        const node::NodeDefinition* first = reg.get_node(row.names.front());
        ASSERT_NE(first, nullptr) << row.names.front();
        for (std::string_view name : row.names) {
            SCOPED_TRACE(name);
            const node::NodeDefinition* def = reg.get_node(name);
            ASSERT_NE(def, nullptr);
            EXPECT_EQ(def->signature(reg), expected);
            EXPECT_EQ(def->kind(), node::NodeKind::Regular);
            // Names in a row share one definition type, although each is registered separately
            // with its own documentation.
            EXPECT_EQ(def->type_id(), first->type_id());
            // insert reports false for a name already in the set, which catches a name listed in
            // two rows or twice in one.
            EXPECT_TRUE(seen.insert(name).second) << "listed twice";
        }
        // Rows must differ in definition type, not just in pins. The row's own id is added after
        // the loop, so it is not compared with itself, and each pair of rows is compared once.
        for (const node::DefinitionTypeId& other : row_ids) EXPECT_NE(first->type_id(), other);
        row_ids.push_back(first->type_id());
    }
    // The rows name every geometry node and nothing else.
    EXPECT_EQ(seen.size(), geometry_node_count);
    for (const std::string& name : geometry_names()) EXPECT_TRUE(seen.contains(name)) << name;
}

TEST_F(GeomCatalogueTest, NodesAreRegisteredInCatalogueOrder) {
    const std::vector<std::string> names = geometry_names();
    // The sizes must match before the comparison, because std::equal with three iterators takes
    // its length from the first range and would read past the end of a shorter second one.
    ASSERT_EQ(names.size(), std::size(geometry_node_names));
    EXPECT_TRUE(std::equal(names.begin(), names.end(), std::begin(geometry_node_names)));
}

TEST_F(GeomCatalogueTest, EveryNodeFollowsTheDocumentationScheme) {
    // Goes by index and not by name alone, because the rule for output descriptions depends on the
    // position in the catalogue.
    for (std::size_t i = 0; i < std::size(geometry_node_names); ++i) {
        const std::string_view name = geometry_node_names[i];
        SCOPED_TRACE(name);
        const registry::NodeDocs& d = docs(name);
        const Signature sig = reg.get_node(name)->signature(reg);
        EXPECT_FALSE(d.label.empty());
        // Asserted and not just expected, since the text is read through the optional on the next
        // line.
        ASSERT_TRUE(d.help_text.has_value());
        EXPECT_FALSE(d.help_text->empty());
        EXPECT_FALSE(d.deprecated.has_value());
        EXPECT_TRUE(d.flow_inputs.empty());
        EXPECT_TRUE(d.flow_outputs.empty());
        // One documentation entry per pin. A rest input counts as one pin and so has one entry,
        // however many values it may take.
        ASSERT_EQ(d.data_inputs.size(), sig.inputs.size());
        for (const auto& in : d.data_inputs) {
            EXPECT_FALSE(in.name.empty());
            EXPECT_TRUE(in.description.empty());
            EXPECT_FALSE(in.default_value.has_value());
        }
        // The index starts at 0, so the 51st node has index 50 and the first one with empty
        // descriptions has index 51.
        ASSERT_EQ(d.data_outputs.size(), sig.outputs.size());
        // Outputs are described up to bivec3/from_axis, the 51st node, and not after it.
        for (const auto& out : d.data_outputs) EXPECT_EQ(out.description.empty(), i >= 51) << out.name;
        // The category is that of the type named in the second segment; splat is a conversion.
        const std::string_view type = name.substr(5, name.find('/', 5) - 5);
        // The splat test must come first, or "geom/vec2/splat" would be expected under the 2D
        // vectors. The last branch stands for rotor3 and would also take a type name that is not
        // listed here.
        const std::string_view expected_category = name.ends_with("/splat") ? "Math/Conversions"
                                                   : type == "vec2"         ? "Math/Vectors/2D"
                                                   : type == "vec3"         ? "Math/Vectors/3D"
                                                   : type == "vec4"         ? "Math/Vectors/4D"
                                                   : type == "bivec2"       ? "Math/Bivectors/2D"
                                                   : type == "bivec3"       ? "Math/Bivectors/3D"
                                                   : type == "rotor2"       ? "Math/Rotors/2D"
                                                                            : "Math/Rotors/3D";
        EXPECT_EQ(registry::category_path_text(*d.category), expected_category);
    }
}

TEST_F(GeomCatalogueTest, DocsOfSampleNodes) {
    // Collects the pin names alone, as the input descriptions are empty throughout the catalogue.
    auto inputs = [&](std::string_view name) {
        std::vector<std::string> out;
        for (const auto& in : docs(name).data_inputs) out.push_back(in.name);
        return out;
    };
    auto outputs = [&](std::string_view name) {
        std::vector<std::string> out;
        // Name and description are joined into one string, so an output without a description
        // shows up as its name with a trailing colon and space, as in "Angle: ".
        for (const auto& o : docs(name).data_outputs) out.push_back(o.name + ": " + o.description);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(docs("geom/vec2/add").label, "+ (Vec2)");
    EXPECT_EQ(docs("geom/vec2/add").help_text, "Element-wise vector addition.");
    // The rest input of a fold is documented under a name with a leading @, after the two plain
    // operands.
    EXPECT_EQ(inputs("geom/vec2/add"), (V{"A", "B", "@C"}));
    EXPECT_EQ(outputs("geom/vec2/add"), (V{"Result: Result = [A.x+B.x, A.y+B.y, ..]"}));
    // Rotor and bivector texts list the planes as xy, zx, yz. The middle one is zx and not xz,
    // which matters for the sign when a value is written out by hand.
    EXPECT_EQ(outputs("geom/rotor3/add"), (V{"Result: Result = [A.s+B.s, A.xy+B.xy, A.zx+B.zx, A.yz+B.yz, ..]"}));
    EXPECT_EQ(docs("geom/vec4/splat").label, "Float to Vec4");
    EXPECT_EQ(inputs("geom/vec4/splat"), (V{"Value"}));
    EXPECT_EQ(outputs("geom/vec4/splat"), (V{"Result: 4D vector with all components set to the input value."}));
    EXPECT_EQ(outputs("geom/vec4/distance"),
              (V{"Result: Result = sqrt((A.x-B.x)^2 + (A.y-B.y)^2 + (A.z-B.z)^2 + (A.w-B.w)^2)"}));
    EXPECT_EQ(docs("geom/bivec3/neg").label, "Negate Bivec3");
    EXPECT_EQ(outputs("geom/bivec3/neg"), (V{"Result: Result = [-A.xy, ..]"}));
    EXPECT_EQ(docs("geom/vec3/max").help_text, "Find maximum elements between vector components.");
    EXPECT_EQ(docs("geom/rotor2/normalize").help_text,
              "Normalizes a rotor to unit length, returns NaN if the rotor is zero.");
    EXPECT_EQ(outputs("geom/bivec3/dot"), (V{"Result: Result = A.xy*B.xy + A.zx*B.zx + A.yz*B.yz"}));
    EXPECT_EQ(docs("geom/vec3/geom").label, "Geometric Product");
    EXPECT_EQ(outputs("geom/bivec3/from_axis"), (V{"Result: Result = [Axis.yz, -Axis.zx, Axis.xy]"}));
    EXPECT_EQ(docs("geom/bivec3/from_axis").label, "Bivec3 from Axis");
    EXPECT_EQ(inputs("geom/vec2/rotate"), (V{"Vector", "Rotor"}));
    // This node comes after the described part of the catalogue, so nothing follows the colon.
    EXPECT_EQ(outputs("geom/vec2/rotate"), (V{"Result: "}));
    EXPECT_EQ(docs("geom/rotor3/rotate").help_text, "Compose two 3d rotations.");
    EXPECT_EQ(inputs("geom/vec4/reflect"), (V{"Vector", "Normal"}));
    EXPECT_EQ(docs("geom/rotor2/from_angle_plane").label, "from Angle+Plane");
    EXPECT_EQ(inputs("geom/rotor3/from_euler"), (V{"Yaw", "Pitch", "Roll"}));
    // The two literals are joined by the compiler, so the space at the end of the first one
    // belongs to the expected text.
    EXPECT_EQ(docs("geom/rotor3/rotation_between").help_text,
              "Creates a 3D rotor representing the minimal rotation between two vectors. Returns NaN if either vector "
              "is zero, or vectors are colinear.");
    EXPECT_EQ(docs("geom/rotor2/to_angle").label, "to Angle");
    EXPECT_EQ(outputs("geom/rotor2/to_angle"), (V{"Angle: "}));
    // The output names must stay in this order, which is also the order of the inputs of
    // from_euler.
    EXPECT_EQ(outputs("geom/rotor3/to_euler"), (V{"Yaw: ", "Pitch: ", "Roll: "}));
}

TEST_F(GeomCatalogueTest, CatalogueAddsTheGeometryCategoriesAndTypes) {
    const std::string_view paths[] = {"Math/Vectors/2D",   "Math/Vectors/3D", "Math/Vectors/4D", "Math/Bivectors/2D",
                                      "Math/Bivectors/3D", "Math/Rotors/2D",  "Math/Rotors/3D"};
    for (std::string_view path : paths) {
        // The path is turned into a category and back into text, so a wrong split between its
        // segments would show as well as a missing category.
        const auto category = reg.make_category(path);
        ASSERT_NE(category, nullptr) << path;
        EXPECT_EQ(registry::category_path_text(*category), path);
    }
    // The types come with their struct nodes.
    EXPECT_TRUE(reg.has_node("struct/rotor3/make"));
    // Ties the registered name to the C++ type by the address of its type description, so a
    // different type under the same name would fail.
    EXPECT_EQ(reg.type_id_of(type("rotor3")), &core::type_of<geom::types::Rotor3>());
}

// A lock left behind by a failed writer must come back from the catalogue registration as an error
// value, not as an exception or a stop.
TEST(GeomCatalogueLockTest, PoisonedLockFailsTheCatalogue) {
    registry::RegistryHandle handle = registry::make_registry_handle(base_registry());
    try {
        // The guard has to be alive when the exception is thrown: unwinding destroys it, and that
        // is what marks the lock as poisoned.
        auto guard = handle->write();
        throw std::runtime_error("failed inside");
    } catch (const std::runtime_error&) {
    }
    // The handle itself remains usable after the exception; it is taking the lock that now fails.
    const support::Result<void> done = register_geometry(handle);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "poisoned lock: another task failed inside");
}

TEST(GeomCatalogueDeathTest, SecondRegistrationStopsAtTheFirstName) {
    registry::Registry r = nodes_only_registry();
    // The nodes are registered in catalogue order, so the second run collides at the very first
    // name. gtest runs the statement in a child process, which leaves r in the test process
    // unchanged.
    EXPECT_DEATH(register_geometry_nodes(r), "node with name `geom/vec2/splat` already registered");
}

TEST(GeomCatalogueDeathTest, SignaturesNeedTheGeometryTypes) {
    // Registering looks nothing up; asking for pins of an unregistered type stops.
    const registry::Registry r = nodes_only_registry();
    // The node can be found and its kind read without the vec2 type, since neither needs the data
    // types.
    EXPECT_EQ(r.get_node("geom/vec2/length")->kind(), node::NodeKind::Regular);
    // The expected text is a regular expression, so the parentheses after unwrap are escaped to be
    // taken literally.
    EXPECT_DEATH((void)r.get_node("geom/vec2/length")->signature(r), "called `Option::unwrap\\(\\)` on a `None` value");
}

}  // namespace
}  // namespace exec_graph_runner::nodes::geometry
