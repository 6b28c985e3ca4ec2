// The built-in data types: names, ids, help texts, colours and groups, the three forms of
// each with their type identities, entries and tables, the traits their records mark and
// the catalogue entries that result.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/core/text.hpp"
#include "exec-graph-runner/core/uuid.hpp"
#include "exec-graph-runner/geom/types.hpp"
#include "exec-graph-runner/graph/catalogue.hpp"
#include "exec-graph-runner/nodes/containers/array_ops.hpp"
#include "exec-graph-runner/nodes/containers/option_ops.hpp"
#include "exec-graph-runner/nodes/json/json_value.hpp"
#include "exec-graph-runner/nodes/variables2/var_name.hpp"
#include "exec-graph-runner/registry/casts.hpp"
#include "exec-graph-runner/registry/data_type_catalogue.hpp"
#include "exec-graph-runner/registry/serialize.hpp"
#include "exec-graph-runner/registry/specs.hpp"
#include "exec-graph-runner/registry/traits.hpp"

namespace exec_graph_runner::registry {
namespace {

using containers_option = nodes::containers::ReflectOption;
using containers_array = nodes::containers::ReflectArray;
using Forms = std::array<const core::TypeInfo*, 3>;

// The order of the three identities is the order of the ContainerKind values Single, Option and
// Array. The row test depends on it when it casts the index 0, 1 or 2 to a kind, so the entries
// must not be swapped.
template <class T>
Forms forms() {
    return {&core::type_of<T>(), &core::type_of<core::Option<T>>(), &core::type_of<core::Array<T>>()};
}

// The data types of the built-in catalogue in their order, as the catalogue functions run.
Registry catalogue_registry() {
    // The sequence of calls is part of what is tested. Scalar ids are handed out in registration
    // order, and the row test expects the type in table row i to have id i + 1, so moving a call
    // that registers types shifts the ids after it. The data traits come before the scalar types
    // because a type is marked only with traits that the registry already knows. The geometry
    // types come after the scalars because their fields are looked up as f64.
    Registry r = registry_init();
    r.register_core_categories();
    r.register_default_category();
    register_data_traits(r);
    register_builtin_scalar_types(r);
    register_operator_traits(r);
    install_builtin_operator_records(r);
    register_builtin_casts(r);
    register_var_name_type(r);
    register_json_type(r);
    r.register_geometry_categories();
    register_geometry_types(r);
    return r;
}

// One expected catalogue entry. The position of a row in the table matters as well as its
// contents, because the scalar id is derived from it.
struct Row {
    const char* name;
    Forms types;
    const char* help;
    const char* theme;
    const char* category;
    // Compared as a whole vector with the traits of the catalogue entry, so the names must be in
    // ascending byte order and complete.
    std::vector<std::string> traits;
    const char* ros;  // nullptr: none
    // Pairs of field name and data type name in declaration order. An empty list marks a plain
    // type, for which the row test also expects that no make or break node exists.
    std::vector<std::pair<std::string, std::string>> fields;
};

// Each of these trait lists is sorted by byte value, so a new trait has to go in at its sorted
// place: "NaN" belongs between "Lerp" and "Ord", for instance. Types that share a list must have
// exactly the same marks.
const std::vector<std::string> ordered = {"Default", "Deserialize", "Eq", "Ord", "ROS2Type", "Serialize", "ToString"};
const std::vector<std::string> text_eq = {"Default", "Deserialize", "Eq", "Serialize", "ToString"};
const std::vector<std::string> plain = {"Default", "Deserialize", "Serialize"};
const std::vector<std::string> integer = {"Default", "Deserialize", "Eq",       "Lerp",
                                          "Ord",     "ROS2Type",    "Serialize", "ToString"};
// The integer list without "ROS2Type", for the two 128-bit types, whose rows also have no ROS
// message name.
const std::vector<std::string> wide = {"Default", "Deserialize", "Eq", "Lerp", "Ord", "Serialize", "ToString"};
// The integer list plus "NaN".
const std::vector<std::string> floating = {"Default", "Deserialize", "Eq",        "Lerp",    "NaN",
                                           "Ord",     "ROS2Type",    "Serialize", "ToString"};
const std::vector<std::string> linear = {"Default", "Deserialize", "Eq", "Lerp", "Serialize", "ToString"};
// Rotors carry "Slerp" where the other geometry types carry "Lerp"; the rest of the list is the
// same as the one above.
const std::vector<std::string> rotor = {"Default", "Deserialize", "Eq", "Serialize", "Slerp", "ToString"};

using F = std::vector<std::pair<std::string, std::string>>;

// Rows must stay in registration order, since the test computes each id from the row index.
// Counting from one, u8 is the fifth row and has id 5, and vec2 is the nineteenth and has id 19. A
// type added to the catalogue needs its row at the matching place, or the rows after it fail too.
std::vector<Row> rows() {
    using namespace geom::types;
    // Only the seven geometry rows list fields, all of them f64. The field order is significant:
    // bivec3 runs yz, zx, xy and rotor3 puts s first.
    return {
        {"boolean", forms<bool>(), "Boolean (true or false).", "red", "Primitive", ordered, "std_msgs/msg/Bool", {}},
        {"string", forms<std::string>(), "String (valid UTF-8).", "purple", "Primitive", ordered, "std_msgs/msg/String",
         {}},
        {"text", forms<core::Text>(), "Text (script source code).", "lime", "Primitive", text_eq, nullptr, {}},
        {"uuid", forms<core::Uuid>(), "Universally unique identifier (UUID).", "purple", "Primitive", plain, nullptr,
         {}},
        {"u8", forms<std::uint8_t>(), "Unsigned 8-bit integer (byte).", "lime", "Primitive", integer,
         "std_msgs/msg/UInt8", {}},
        {"i8", forms<std::int8_t>(), "Signed 8-bit integer.", "lime", "Primitive", integer, "std_msgs/msg/Int8", {}},
        {"u16", forms<std::uint16_t>(), "Unsigned 16-bit integer.", "lime", "Primitive", integer, "std_msgs/msg/UInt16",
         {}},
        {"i16", forms<std::int16_t>(), "Signed 16-bit integer.", "lime", "Primitive", integer, "std_msgs/msg/Int16", {}},
        {"u32", forms<std::uint32_t>(), "Unsigned 32-bit integer.", "lime", "Primitive", integer, "std_msgs/msg/UInt32",
         {}},
        {"i32", forms<std::int32_t>(), "Signed 32-bit integer.", "lime", "Primitive", integer, "std_msgs/msg/Int32", {}},
        {"u64", forms<std::uint64_t>(), "Unsigned 64-bit integer.", "lime", "Primitive", integer, "std_msgs/msg/UInt64",
         {}},
        {"i64", forms<std::int64_t>(), "Integer (signed 64-bit).", "lime", "Primitive", integer, "std_msgs/msg/Int64",
         {}},
        {"u128", forms<core::u128>(), "Unsigned 128-bit integer.", "lime", "Primitive", wide, nullptr, {}},
        {"i128", forms<core::i128>(), "Signed 128-bit integer.", "lime", "Primitive", wide, nullptr, {}},
        {"f32", forms<float>(), "Floating point (single-precision, 32-bit).", "green", "Primitive", floating,
         "std_msgs/msg/Float32", {}},
        {"f64", forms<double>(), "Floating point (double-precision, 64-bit).", "green", "Primitive", floating,
         "std_msgs/msg/Float64", {}},
        {"var_name", forms<nodes::variables2::VarName>(), "Variable name.", "purple", "Other", text_eq, nullptr, {}},
        {"json", forms<nodes::json::JsonValue>(), "JSON value.", "red", "Other", text_eq, nullptr, {}},
        {"vec2", forms<Vec2>(), "Set of two coordinates (vector or point in 2d space).", "blue", "Geometry", linear,
         nullptr, F{{"x", "f64"}, {"y", "f64"}}},
        {"vec3", forms<Vec3>(), "Set of three coordinates (vector or point in 3d space).", "blue", "Geometry", linear,
         nullptr, F{{"x", "f64"}, {"y", "f64"}, {"z", "f64"}}},
        {"vec4", forms<Vec4>(), "Set of four coordinates (vector or point in 4d space).", "blue", "Geometry", linear,
         nullptr, F{{"x", "f64"}, {"y", "f64"}, {"z", "f64"}, {"w", "f64"}}},
        {"bivec2", forms<Bivec2>(), "Bivector (oriented area) in 2d space.", "blue", "Geometry", linear, nullptr,
         F{{"xy", "f64"}}},
        {"bivec3", forms<Bivec3>(), "Bivector (oriented area) in 3d space.", "blue", "Geometry", linear, nullptr,
         F{{"yz", "f64"}, {"zx", "f64"}, {"xy", "f64"}}},
        {"rotor2", forms<Rotor2>(), "Rotor (construct that describe and perform rotations) in 2d space.", "blue",
         "Geometry", rotor, nullptr, F{{"s", "f64"}, {"xy", "f64"}}},
        {"rotor3", forms<Rotor3>(), "Rotor (construct that describe and perform rotations) in 3d space.", "blue",
         "Geometry", rotor, nullptr, F{{"s", "f64"}, {"yz", "f64"}, {"zx", "f64"}, {"xy", "f64"}}},
    };
}

class DataTypeCatalogue : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so every test starts from a freshly
    // filled registry and nothing registered in one can leak into another.
    Registry r = catalogue_registry();
};

TEST_F(DataTypeCatalogue, EveryRowInOrderWithItsThreeFormsEntriesAndSpec) {
    const auto table = rows();
    std::size_t docs_count = 0;
    // The loop below visits only the types that have a row, so it cannot notice a registered type
    // that the table lacks. Counting the docs first closes that gap.
    r.for_each_type_docs([&](ScalarDataTypeId, const TypeDocs&) { ++docs_count; });
    EXPECT_EQ(docs_count, table.size());

    for (std::size_t i = 0; i < table.size(); ++i) {
        const Row& row = table[i];
        SCOPED_TRACE(row.name);
        // Ids start at 1, not 0: row 0, boolean, has id 1 and row 24, rotor3, has id 25.
        const ScalarDataTypeId scalar{static_cast<std::uint32_t>(i + 1)};
        const auto single = r.parse_data_type(row.name);
        // Has to be an ASSERT because the optional is dereferenced on the next line and again
        // further down.
        ASSERT_TRUE(single);
        EXPECT_EQ(*single, DataTypeId::concrete(scalar, ContainerKind::Single));
        const std::string texts[] = {row.name, "option<" + std::string(row.name) + ">",
                                     "array<" + std::string(row.name) + ">"};
        for (std::size_t form = 0; form < 3; ++form) {
            // Index 0 gives the bare name, 1 the option<...> text and 2 the array<...> text, in
            // step with the identities in the row.
            const DataTypeId id = DataTypeId::concrete(scalar, static_cast<ContainerKind>(form));
            // These three checks close a circle: text to id, id to type identity, and identity
            // back to the same id. A mapping that is right in one direction only would fail here.
            EXPECT_EQ(r.parse_data_type(texts[form]), id) << texts[form];
            EXPECT_EQ(r.type_id_of(id), row.types[form]) << texts[form];
            EXPECT_EQ(r.data_type_of(row.types[form]), id) << texts[form];
            // Default, serialize and deserialize entries are needed for each form separately. An
            // entry on the bare type does not stand in for the one on its option or array.
            EXPECT_NE(get_type_data<DefaultFn>(r, id), nullptr) << texts[form];
            EXPECT_NE(get_type_data<SerializeFn>(r, id), nullptr) << texts[form];
            EXPECT_NE(get_type_data<DeserializeFn>(r, id), nullptr) << texts[form];
        }
        const auto option = DataTypeId::concrete(scalar, ContainerKind::Option);
        const auto array = DataTypeId::concrete(scalar, ContainerKind::Array);
        EXPECT_NE(find_trait_data<containers_option>(r, option), nullptr);
        EXPECT_NE(find_trait_data<containers_array>(r, array), nullptr);
        // The option table hangs on the option form alone, so looking it up under the bare type
        // must find nothing.
        EXPECT_EQ(find_trait_data<containers_option>(r, *single), nullptr);

        auto spec = data_type_docs(r, row.name, {});
        ASSERT_TRUE(spec) << spec.error().message();
        EXPECT_EQ(spec->type, row.name);
        EXPECT_FALSE(spec->label);
        EXPECT_EQ(spec->help_text, row.help);
        EXPECT_EQ(color_name(spec->theme), row.theme);
        EXPECT_EQ(spec->category, row.category);
        EXPECT_FALSE(spec->special);
        EXPECT_EQ(spec->traits, row.traits);
        // A null pointer in the row becomes an empty optional, which keeps "no ROS type" distinct
        // from a ROS type with an empty name.
        EXPECT_EQ(spec->ros_type, row.ros ? std::optional<std::string>(row.ros) : std::nullopt);
        EXPECT_EQ(spec->fields, row.fields);
        EXPECT_TRUE(spec->variants.empty());
        EXPECT_FALSE(spec->bitmask);

        const TypeDocs* docs = r.type_docs(scalar);
        ASSERT_NE(docs, nullptr);
        // Whether the row has fields decides three things together: the docs kind, the make node
        // and the break node. For vec2 all three are expected, for u8 none of them.
        EXPECT_EQ(docs->kind, row.fields.empty() ? TypeDocsKind::Plain : TypeDocsKind::Struct);
        EXPECT_EQ(r.has_node("struct/" + std::string(row.name) + "/make"), !row.fields.empty());
        EXPECT_EQ(r.has_node("struct/" + std::string(row.name) + "/break"), !row.fields.empty());
    }
}

TEST_F(DataTypeCatalogue, CatalogueListsEachRowOnceInByteOrderWithTheStructNodes) {
    const graph::GraphMeta meta = graph::build_node_catalogue(r, std::nullopt);
    // Fatal on mismatch, because the loop below indexes the first seven entries without checking
    // the size.
    ASSERT_EQ(meta.types.size(), 25u);
    std::vector<std::string> first;
    for (std::size_t i = 0; i < 7; ++i) first.push_back(meta.types[i].type);
    // The listing is sorted by name and not by registration, otherwise boolean would lead. The
    // comparison goes byte by byte, not by numeric value: "i128" precedes "i16" because '2' is
    // less than '6' at the third character.
    EXPECT_EQ(first, (std::vector<std::string>{"bivec2", "bivec3", "boolean", "f32", "f64", "i128", "i16"}));
    std::size_t struct_nodes = 0;
    for (const auto& node : meta.nodes) {
        if (!node.type.starts_with("struct/")) continue;
        ++struct_nodes;
        EXPECT_EQ(node.category, "Utilities/Struct") << node.type;
    }
    // Seven geometry types with one make and one break node each give 7 * 2 = 14.
    EXPECT_EQ(struct_nodes, 14u);
}

TEST_F(DataTypeCatalogue, AliasesResolveToTheirTypesWithoutEntriesOfTheirOwn) {
    EXPECT_EQ(r.parse_data_type("integer"), r.parse_data_type("i64"));
    EXPECT_EQ(r.parse_data_type("array<float>"), r.parse_data_type("array<f64>"));
    auto spec = data_type_docs(r, "integer", {});
    ASSERT_TRUE(spec) << spec.error().message();
    // The entry repeats the name that was asked for, while the help text is the one of the i64
    // row.
    EXPECT_EQ(spec->type, "integer");
    EXPECT_EQ(spec->help_text, "Integer (signed 64-bit).");

    // The text option<u8> parses to a data type id, yet the docs lookup refuses container forms.
    // Only the start of the message is pinned, so the rest of its wording may change.
    auto option = data_type_docs(r, "option<u8>", {});
    ASSERT_FALSE(option);
    EXPECT_TRUE(option.error().message().starts_with("invalid data type: ")) << option.error().message();
}

TEST_F(DataTypeCatalogue, DefaultsAndJsonFormsGoThroughTheEntriesOfEachForm) {
    const DataTypeId rotor3 = *r.parse_data_type("rotor3");
    auto zero = default_value(r, rotor3);
    ASSERT_TRUE(zero);
    const auto& rotor = zero->get<geom::types::Rotor3>();
    EXPECT_EQ(rotor.s, 0.0);  // the zero rotor, not the identity
    EXPECT_EQ(rotor.xy, 0.0);

    const DataTypeId option_u8 = *r.parse_data_type("option<u8>");
    auto none = default_value(r, option_u8);
    ASSERT_TRUE(none);
    // The default of an option holds no value, and that state is written as JSON null.
    EXPECT_FALSE(none->get<core::Option<std::uint8_t>>().has_value());
    auto null = serialize_value(r, option_u8, none->ref());
    ASSERT_TRUE(null);
    EXPECT_TRUE(null->is_null());
    // A string is not a u8. The read has to fail here instead of falling back to an empty option.
    auto bad = deserialize_value(r, option_u8, boost::json::value("x"));
    EXPECT_FALSE(bad);

    const DataTypeId array_vec2 = *r.parse_data_type("array<vec2>");
    auto empty = default_value(r, array_vec2);
    ASSERT_TRUE(empty);
    auto written = serialize_value(r, array_vec2, empty->ref());
    ASSERT_TRUE(written);
    // An empty array is written as [] and not as null, which keeps it apart from an empty option.
    EXPECT_TRUE(written->is_array() && written->get_array().empty());

    const DataTypeId i16 = *r.parse_data_type("i16");
    // The stored type must match exactly. The number 1 would fit into an i16, but a value held as
    // u8 is refused and not converted, and the message names the expected type.
    auto wrong = serialize_value(r, i16, core::Value::make(std::uint8_t{1}).ref());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "wrong data type, expected i16");
}

TEST_F(DataTypeCatalogue, OptionAndArrayTablesAreTheElementTypes) {
    const auto* option = find_trait_data<containers_option>(r, *r.parse_data_type("option<f64>"));
    ASSERT_NE(option, nullptr);
    // The table takes a reference to a bare element and hands back a new value holding the option
    // of that element type, so 2.5 comes back as an Option<double>.
    auto some = option->make_some(core::Value::make(2.5).ref());
    ASSERT_TRUE(some);
    EXPECT_EQ(some->get<core::Option<double>>(), std::optional<double>(2.5));
    // A table serves one element type: the one found under option<f64> rejects a string with an
    // error and does not wrap it.
    auto wrong = option->make_some(core::Value::make(std::string("x")).ref());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "invalid type");

    const auto* array = find_trait_data<containers_array>(r, *r.parse_data_type("array<uuid>"));
    ASSERT_NE(array, nullptr);
    // The array holds one default Uuid, hence the length of 1 expected below.
    const core::Value uuids = core::Value::make(core::Array<core::Uuid>{core::Uuid{}});
    auto length = array->length(uuids.ref());
    ASSERT_TRUE(length);
    EXPECT_EQ(*length, 1u);
    EXPECT_FALSE(array->contains(uuids.ref(), core::Value::make(1.0).ref()));
}

}  // namespace
}  // namespace exec_graph_runner::registry
