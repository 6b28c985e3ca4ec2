// One data type registration: ids of the three forms, docs, trait marks, the stops, and a
// value type defined outside the library (as a plugin defines its own) going through the
// same template with the same results as a catalogue type.

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-runner/registry/register_type_impl.hpp"
#include "exec-graph-runner/registry/serialize.hpp"

// A struct value type of another component: two named f64 fields, like a catalogue vec2.
namespace sample_plugin {
struct Sample {
    double a = 0.0, b = 0.0;
    // The tests compare whole Sample values, so both fields must match exactly. The numbers used,
    // such as 3.5 and 4, are exactly representable as doubles.
    friend bool operator==(const Sample&, const Sample&) = default;
};
}  // namespace sample_plugin

namespace exec_graph_runner::core {
// These specialisations have to be visible before anything in the translation unit instantiates
// the templates for Sample, which is why they come ahead of the tests. The names end up in
// different places: the full path in the "wrong data type" error, the short one in node labels
// such as "Make Sample".
template <>
struct TypeNames<sample_plugin::Sample> {
    static constexpr std::string_view path = "sample_plugin::Sample";
    static constexpr std::string_view short_path = "Sample";
    static constexpr std::string_view module = "sample_plugin";
};
namespace detail {
template <>
struct GeomFields<sample_plugin::Sample> {
    using G = sample_plugin::Sample;
    // The order of the member pointers sets the order of the pins, so a is the first input of the
    // make node and b the second.
    static constexpr double G::*members[] = {&G::a, &G::b};
};
template <>
struct GeomNames<sample_plugin::Sample> {
    // Matched with the member pointers by position. Both lists need the same length and order, or
    // a value would be reported under the wrong field name.
    static constexpr std::string_view names[] = {"a", "b"};
};
// The behaviour is inherited unchanged from the shared geometry implementation; only the two
// tables above are specific to Sample.
template <>
struct Impl<sample_plugin::Sample> : GeomImpl<sample_plugin::Sample> {};
}  // namespace detail
namespace json_detail {
// Gives Sample the same JSON handling as the geometry types: an object with one entry per named
// field.
template <>
struct Form<sample_plugin::Sample> : GeomForm<sample_plugin::Sample> {};
}  // namespace json_detail
}  // namespace exec_graph_runner::core

namespace exec_graph_runner::registry {
namespace {

using core::Value;
using geom::types::Vec2;
using nodes::containers::ReflectArray;
using nodes::containers::ReflectOption;
using sample_plugin::Sample;

// Must run before the types are registered. A type is marked with a trait name only if that trait
// is already known, so calling this afterwards would leave the marks out.
void register_leading_traits(Registry& r) {
    register_trait<DefaultFn>(r, "Default");
    register_trait<SerializeFn>(r, "Serialize");
    register_trait<DeserializeFn>(r, "Deserialize");
}

std::vector<std::string> traits_of(const Registry& r, ScalarDataTypeId id) {
    // The names are copied out and sorted so that comparisons do not depend on the order in which
    // the set yields them.
    const auto& set = r.types().type_traits(id);
    std::vector<std::string> out(set.begin(), set.end());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(DataTypeRegistration, ThreeFormsShareTheScalarId) {
    Registry r = registry_init();
    register_leading_traits(r);
    register_type<double>(r, "f64", "", Color::Green, 1);  // the field type comes first
    // Three names for the same C++ type are accepted and each takes an id of its own. With f64 at
    // 1 these get 2, 3 and 4, which makes vec2 number 5 below.
    for (const char* name : {"a", "b", "c"}) register_type<std::int8_t>(r, name, "", Color::Red, 0);
    const ScalarDataTypeId id = register_type<Vec2>(r, "vec2", "", Color::Blue, 2);
    ASSERT_EQ(id.value, 5u);
    // The scalar id sits in the upper 32 bits and the container kind starts at bit 8, while the
    // low byte is 2 in all three forms. For id 5 as an option that is 5 << 32, plus 1 << 8, plus
    // 2, which ends in 0x102.
    EXPECT_EQ(DataTypeId::concrete(id, ContainerKind::Single).word(), (std::uint64_t{5} << 32) | 0x2);
    EXPECT_EQ(DataTypeId::concrete(id, ContainerKind::Option).word(), (std::uint64_t{5} << 32) | 0x102);
    EXPECT_EQ(DataTypeId::concrete(id, ContainerKind::Array).word(), (std::uint64_t{5} << 32) | 0x202);
    EXPECT_EQ(r.type_display_name(DataTypeId::concrete(id, ContainerKind::Option)), "option<vec2>");
    EXPECT_EQ(r.type_display_name(DataTypeId::concrete(id, ContainerKind::Array)), "array<vec2>");

    const TypeDocs* docs = r.type_docs(id);
    ASSERT_NE(docs, nullptr);
    EXPECT_EQ(docs->name, "vec2");
    EXPECT_EQ(docs->help_text, "");
    EXPECT_EQ(docs->category, 2);
    EXPECT_EQ(docs->theme, Color::Blue);
    EXPECT_EQ(traits_of(r, id), (std::vector<std::string>{"Default", "Deserialize", "Serialize"}));
}

TEST(DataTypeRegistration, TraitNamesOnlyForRegisteredTraitsAndOnlyOnTheScalar) {
    Registry bare = registry_init();
    // No trait has been registered in this registry, so the type gets no marks even though its
    // serialize entries are stored.
    const ScalarDataTypeId plain = register_type<double>(bare, "f64", "Some help.", Color::Green, 1);
    EXPECT_TRUE(traits_of(bare, plain).empty());
    EXPECT_EQ(bare.type_docs(plain)->help_text, "Some help.");
    // The entries are there all the same, on every form.
    for (auto kind : {ContainerKind::Single, ContainerKind::Option, ContainerKind::Array})
        EXPECT_NE(get_type_data<SerializeFn>(bare, DataTypeId::concrete(plain, kind)), nullptr);
}

TEST(DataTypeRegistration, ContainerTableRegisteredAsGraphTraitStops) {
    Registry r = registry_init();
    // Registering the option table as a graph trait gives it a trait name, and type registration
    // asserts that the container tables have none. EXPECT_DEATH matches a regular expression
    // against the output, hence the escaped dots and parentheses.
    register_trait<ReflectOption>(r, "Opt");
    EXPECT_DEATH(register_type<double>(r, "f64", "", Color::Green, 1),
                 "assertion failed: self\\.get_trait_name\\(GraphTraitId::of::<D>\\(\\)\\)\\.is_none\\(\\)");
    Registry s = registry_init();
    // The array table is held to the same rule, so it gets a registry of its own in which the
    // option table cannot be the cause of the stop.
    register_trait<ReflectArray>(s, "Arr");
    EXPECT_DEATH(register_type<double>(s, "f64", "", Color::Green, 1), "assertion failed");
}

TEST(DataTypeRegistration, SecondNameOfOneTypeTakesOverTheIdentities) {
    Registry r = registry_init();
    const ScalarDataTypeId first = register_type<double>(r, "f64", "", Color::Green, 1);
    // The later registration wins the lookup from C++ type to id, for the bare type and for the
    // containers alike.
    const ScalarDataTypeId second = register_type<double>(r, "float64", "", Color::Green, 1);
    EXPECT_EQ(r.data_type_of(&core::type_of<double>()), DataTypeId::concrete(second));
    EXPECT_EQ(r.data_type_of(&core::type_of<core::Array<double>>()), DataTypeId::concrete(second, ContainerKind::Array));
    // The first id no longer leads to a C++ type, but its docs and its entries remain, so ids
    // handed out earlier can still be described and used for defaults.
    EXPECT_EQ(r.type_id_of(DataTypeId::concrete(first)), nullptr);
    EXPECT_NE(r.type_docs(first), nullptr);
    EXPECT_NE(get_type_data<DefaultFn>(r, DataTypeId::concrete(first)), nullptr);
}

// A type of another component goes through the same steps as a catalogue type.
TEST(DataTypeRegistration, ForeignStructTypeRegistersLikeACatalogueType) {
    Registry r = registry_init();
    register_leading_traits(r);
    // f64 has to be registered before the two structs, because their fields are resolved to it
    // while the struct is being registered.
    const DataTypeId f64 = DataTypeId::concrete(register_type<double>(r, "f64", "", Color::Green, 1));
    const ScalarDataTypeId vec2 = register_type<Vec2>(r, "vec2", "", Color::Blue, 2);
    const ScalarDataTypeId sample = register_type<Sample>(r, "sample", "A sample.", Color::Red, 3);

    // Same node kinds, same pin shapes, docs that differ only by the names.
    for (const char* suffix : {"/make", "/break"}) {
        const NodeEntry* ours = r.node_entry(std::string("struct/sample") + suffix);
        const NodeEntry* core_one = r.node_entry(std::string("struct/vec2") + suffix);
        ASSERT_TRUE(ours && core_one) << suffix;
        // Equal definition types show that the struct nodes are the same classes for both types,
        // with the differences held as data and not in a node class per struct.
        EXPECT_EQ(ours->definition->type_id(), core_one->definition->type_id());
        EXPECT_EQ(ours->docs.data_inputs.size(), core_one->docs.data_inputs.size());
        EXPECT_EQ(ours->docs.data_outputs.size(), core_one->docs.data_outputs.size());
        EXPECT_EQ(category_path_text(*ours->docs.category), "Utilities/Struct");
    }
    const NodeEntry* make = r.node_entry("struct/sample/make");
    EXPECT_EQ(make->docs.label, "Make Sample");
    // One f64 input per field in declaration order, then a single output of the struct type
    // itself.
    EXPECT_EQ(make->definition->signature(r), Signature{}.input(f64).input(f64).output(DataTypeId::concrete(sample)));
    EXPECT_EQ(make->docs.data_inputs[0].name, "a");
    EXPECT_EQ(make->docs.data_inputs[1].name, "b");

    const TypeDocs* docs = r.type_docs(sample);
    EXPECT_EQ(docs->kind, TypeDocsKind::Struct);
    EXPECT_EQ(docs->fields->size(), 2u);
    EXPECT_EQ(traits_of(r, sample), traits_of(r, vec2));

    // Forms, entries and tables.
    for (auto kind : {ContainerKind::Single, ContainerKind::Option, ContainerKind::Array}) {
        const DataTypeId id = DataTypeId::concrete(sample, kind);
        EXPECT_NE(get_type_data<DefaultFn>(r, id), nullptr);
        EXPECT_NE(get_type_data<SerializeFn>(r, id), nullptr);
        EXPECT_NE(get_type_data<DeserializeFn>(r, id), nullptr);
    }
    EXPECT_EQ(r.type_id_of(DataTypeId::concrete(sample, ContainerKind::Option)), &core::type_of<core::Option<Sample>>());
    const auto* option = find_trait_data<ReflectOption>(r, DataTypeId::concrete(sample, ContainerKind::Option));
    const auto* array = find_trait_data<ReflectArray>(r, DataTypeId::concrete(sample, ContainerKind::Array));
    ASSERT_TRUE(option && array);
    auto some = option->make_some(Value::make(Sample{1, 2}).ref());
    ASSERT_TRUE(some);
    EXPECT_EQ(some->get<core::Option<Sample>>(), std::optional<Sample>(Sample{1, 2}));
    // Vec2 also consists of two f64 fields, but a similar shape is not enough: the table goes by
    // type identity.
    EXPECT_FALSE(option->make_some(Value::make(Vec2{1, 2}).ref()));

    const DataTypeId single = DataTypeId::concrete(sample);
    // Keys may come in any order, since fields are found by name, and the JSON integer 4 is
    // accepted for an f64 field.
    auto read = deserialize_value(r, single, boost::json::parse(R"({"b": 4, "a": 3.5})"));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->get<Sample>(), (Sample{3.5, 4}));
    auto written = serialize_value(r, single, read->ref());
    ASSERT_TRUE(written);
    // Boost.JSON does not treat an integer and a double as equal, so the expected text says 4.0:
    // the field is written back as a double although it was read from an integer.
    EXPECT_EQ(*written, boost::json::parse(R"({"a": 3.5, "b": 4.0})"));
    auto wrong = serialize_value(r, single, Value::make(Vec2{}).ref());
    ASSERT_FALSE(wrong);
    // The message uses the path from TypeNames, not the registered name "sample".
    EXPECT_EQ(wrong.error().message(), "wrong data type, expected sample_plugin::Sample");
}

}  // namespace
}  // namespace exec_graph_runner::registry
