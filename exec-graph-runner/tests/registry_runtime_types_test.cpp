/*
 * Checks struct, enum and bitmask types that are built at run time from lists of fields or
 * variants, and the registry functions that turn values into JSON and back. A typical test
 * registers a type, wraps the returned scalar in a concrete DataTypeId, and passes that id to the
 * default, deserialize, serialize and docs functions. Registering also adds nodes such as make,
 * break and switch, which the tests look up by a path made of the kind and the type name. Failures
 * come back as error values, and their messages are compared as exact text, so a change of wording
 * in the registry shows up here.
 */
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "exec-graph-runner/registry/runtime_types.hpp"
#include "exec-graph-runner/registry/serialize.hpp"
#include "exec-graph-runner/registry/specs.hpp"
#include "exec-graph-runner/tests/registry_test_fixture.hpp"
#include "exec-graph-toolbox/node_specs_json.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"

namespace exec_graph_runner::registry {
namespace {

using core::Value;
using node::new_enum_variant;
using testing::id_of;

// The parse result is dereferenced without a check, so the tests must pass well-formed JSON.
boost::json::value json(std::string_view text) { return *support::json::parse(text); }
// Comparing the compact text checks values and key order in one step.
std::string text(const boost::json::value& v) { return support::json::write_compact_json(v); }

// GoogleTest makes a new fixture object for each test, so a type registered in one test cannot
// collide with a name used in another.
class RuntimeTypes : public ::testing::Test {
protected:
    Registry r = testing::scalar_registry();
};

TEST_F(RuntimeTypes, StructJsonDefaultsAndSpec) {
    // The order b, a is not alphabetical on purpose of the checks below: written JSON, docs and
    // pins must follow the declared order.
    const StructFieldSpec fields[] = {
        with_field_description(new_struct_field("b", id_of(r, "i64")), "second"),
        new_struct_field("a", id_of(r, "array<f64>")),
    };
    // With std::nullopt the call registers the name itself. The two-pass test passes an id
    // instead, for a name that was registered earlier.
    auto scalar = register_struct_type(r, std::nullopt, "point", "A point.", fields, 4);
    ASSERT_TRUE(scalar);
    const DataTypeId id = DataTypeId::concrete(*scalar);

    // The input has a key c that is no field, and lists a before b. The extra key is dropped
    // without an error and the output comes back as b, then a.
    auto value = deserialize_value(r, id, json(R"({"c":3,"a":[1.5],"b":2})"));
    ASSERT_TRUE(value) << value.error().message();
    auto written = serialize_value(r, id, value->ref());
    ASSERT_TRUE(written);
    EXPECT_EQ(text(*written), R"({"b":2,"a":[1.5]})");
    // A missing field is an error even though its type has a default; defaults are used by
    // default_value and not to fill gaps in the input.
    EXPECT_EQ(deserialize_value(r, id, json(R"({"b":2})")).error().message(), "field `a` not found");
    EXPECT_EQ(deserialize_value(r, id, json("[1]")).error().message(), "expected object");
    // The id alone is not enough: the struct serializer also checks the value it is handed, so an
    // i64 under the struct's id is refused.
    EXPECT_EQ(serialize_value(r, id, Value::make(std::int64_t{1}).ref()).error().message(), "expected struct");
    // The default is put together from the defaults of the field types: 0 for the i64 and an empty
    // array for array<f64>.
    auto def = default_value(r, id);
    ASSERT_TRUE(def);
    EXPECT_EQ(text(*serialize_value(r, id, def->ref())), R"({"b":0,"a":[]})");

    // The traits are listed alphabetically, although the fixture registers Serialize before
    // Deserialize.
    auto spec = data_type_docs(r, "point", {});
    ASSERT_TRUE(spec);
    EXPECT_EQ(exec_graph_toolbox::specs::to_json_text(*spec),
              R"({"type":"point","helpText":"A point.","category":"ROS2","theme":"red",)"
              R"("fields":[["b","i64"],["a","array<f64>"]],"traits":["Default","Deserialize","Serialize"]})");

    // Registering the struct also added a make and a break node. The label capitalises the type
    // name, and a field's description moves to its pin.
    const NodeEntry* make = r.node_entry("struct/point/make");
    ASSERT_NE(make, nullptr);
    EXPECT_EQ(make->docs.label, "Make Point");
    EXPECT_EQ(make->docs.data_inputs.at(0).description, "second");
    auto make_spec = node_spec(r, "struct/point/make", {});
    ASSERT_TRUE(make_spec) << make_spec.error().message();
    EXPECT_EQ(make_spec->category, "Utilities/Struct");
    EXPECT_EQ(make_spec->inputs.size(), 2u);
    // For a container field the data part of the pin type names the element, so array<f64> gives
    // f64.
    EXPECT_EQ(make_spec->inputs[1].type.data, "f64");
    auto break_spec = node_spec(r, "struct/point/break", {});
    ASSERT_TRUE(break_spec) << break_spec.error().message();
    EXPECT_EQ(break_spec->label, "Break Point");
    EXPECT_EQ(break_spec->outputs.size(), 2u);
}

TEST_F(RuntimeTypes, EmptyStructAndFieldsWithoutEntries) {
    auto empty = register_struct_type(r, std::nullopt, "Empty", "", {}, 0);
    ASSERT_TRUE(empty);
    const DataTypeId id = DataTypeId::concrete(*empty);
    EXPECT_EQ(text(*serialize_value(r, id, default_value(r, id)->ref())), "{}");
    // An unknown key is accepted even when the struct has no fields at all.
    EXPECT_TRUE(deserialize_value(r, id, json(R"({"x":1})")));
    EXPECT_EQ(r.node_entry("struct/Empty/make")->docs.label, "Make Empty");

    // No type is registered under this id. The struct is still accepted, but it gets neither a
    // deserializer nor a default, and the error appears only when one of them is asked for.
    const StructFieldSpec unknown[] = {new_struct_field("x", DataTypeId::concrete(ScalarDataTypeId{500}))};
    auto without = register_struct_type(r, std::nullopt, "without", "", unknown, 0);
    ASSERT_TRUE(without);
    const DataTypeId wid = DataTypeId::concrete(*without);
    EXPECT_EQ(deserialize_value(r, wid, json("{}")).error().message(), "type without is not deserializable");
    EXPECT_EQ(default_value(r, wid).error().message(), "type without does not have a default value");
}

TEST_F(RuntimeTypes, TwoPassBatchesSeeEntriesPresentAtRegistration) {
    // Both names are registered first, so that A can refer to B before B's fields are known.
    const auto a = *r.register_type_name("A");
    const auto b = *r.register_type_name("B");
    const StructFieldSpec a_fields[] = {new_struct_field("b", DataTypeId::concrete(b))};
    const StructFieldSpec b_fields[] = {new_struct_field("n", id_of(r, "i64"))};
    ASSERT_TRUE(register_struct_type(r, DataTypeId::concrete(a), "A", "", a_fields, 0));
    ASSERT_TRUE(register_struct_type(r, DataTypeId::concrete(b), "B", "", b_fields, 0));
    // A was completed while B had no DefaultFn yet, so A has none, and completing B afterwards
    // does not add it. Types that need these entries must be registered after the types of their
    // fields.
    EXPECT_EQ(get_type_data<DefaultFn>(r, DataTypeId::concrete(a)), nullptr);
    EXPECT_NE(get_type_data<DefaultFn>(r, DataTypeId::concrete(b)), nullptr);
}

TEST_F(RuntimeTypes, RefusalsRegisterNothing) {
    // Taken before the refused calls and compared after them, to show that a refusal leaves no
    // nodes behind.
    const auto before = r.node_count();
    // An id that is passed in must be a plain scalar; flow, wildcard and container ids each have
    // their own message.
    EXPECT_EQ(register_struct_type(r, DataTypeId::flow(), "s", "", {}, 0).error().message(), "unexpected flow");
    EXPECT_EQ(register_struct_type(r, DataTypeId::wildcard(1), "s", "", {}, 0).error().message(),
              "unexpected wildcard");
    EXPECT_EQ(register_struct_type(r, id_of(r, "array<i64>"), "s", "", {}, 0).error().message(), "invalid container");
    EXPECT_EQ(register_enum_type(r, std::nullopt, "e", "", {}, 5).error().message(),
              "enum must have at least one variant");
    EXPECT_EQ(register_bitmask_type(r, std::nullopt, "e", "", {}, 5).error().message(),
              "enum must have at least one variant");
    // The empty variant list must be noticed before the name is registered, or e would stay taken
    // by a type that does not work.
    EXPECT_FALSE(r.parse_data_type("e"));
    EXPECT_EQ(register_struct_type(r, std::nullopt, "i64", "", {}, 0).error().message(),
              "data type `i64` already registered");
    EXPECT_EQ(r.node_count(), before);

    // A node name that is taken is an error for names from outside, before anything is registered.
    ASSERT_TRUE(register_struct_type(r, std::nullopt, "taken", "", {}, 0));
    // The call below passes the existing id, so the check for a taken type name does not stop it
    // and the clash is found at the make node. The number of type rows must stay the same.
    const auto rows = r.types().size();
    auto again = register_struct_type(r, id_of(r, "taken"), "taken", "", {}, 0);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "node with name `struct/taken/make` already registered");
    EXPECT_EQ(r.types().size(), rows);
}

TEST_F(RuntimeTypes, EnumTypes) {
    // The values are given as 5, 1, 3, 4294967295, 0 and must come out in ascending order.
    // 4294967295 is the largest unsigned 32-bit number, the upper limit of what the enum accepts.
    const node::EnumVariantSpec variants[] = {new_enum_variant("Five", 5), new_enum_variant("One", 1),
                                              with_variant_description(new_enum_variant("Three", 3), "third"),
                                              new_enum_variant("All", 4294967295u), new_enum_variant("Zero", 0)};
    auto scalar = register_enum_type(r, std::nullopt, "mavlink/enums/mode", "Modes.", variants, 5);
    ASSERT_TRUE(scalar);
    const DataTypeId id = DataTypeId::concrete(*scalar);

    auto spec = data_type_docs(r, "mavlink/enums/mode", {});
    ASSERT_TRUE(spec);
    EXPECT_EQ(exec_graph_toolbox::specs::to_json_text(*spec),
              R"({"type":"mavlink/enums/mode","helpText":"Modes.","category":"MAVLink","theme":"green",)"
              R"("variants":[[0,"Zero"],[1,"One"],[3,"Three"],[5,"Five"],[4294967295,"All"]],)"
              R"("traits":["Default","Deserialize","Enum","Eq","Ord","Serialize","ToString"]})");
    // The two markers tell an enum from a bitmask, and the variant and flag lookups follow them:
    // the wrong one gives null.
    EXPECT_NE(get_type_data<EnumMarker>(r, id), nullptr);
    EXPECT_EQ(get_type_data<BitmaskMarker>(r, id), nullptr);
    EXPECT_EQ(enum_variants_of(r, id)->size(), 5u);
    EXPECT_EQ(bitmask_flags_of(r, id), nullptr);

    const NodeEntry* sw = r.node_entry("enum/mavlink/enums/mode/switch");
    ASSERT_NE(sw, nullptr);
    // Just the first letter is capitalised; the slashes of the type name stay in the label and in
    // the node path.
    EXPECT_EQ(sw->docs.label, "Switch on Mavlink/enums/mode");
    EXPECT_EQ(sw->docs.flow_outputs.at(2).name, "Three");
    EXPECT_EQ(sw->docs.flow_outputs.at(2).description, "third");
    auto sw_spec = node_spec(r, "enum/mavlink/enums/mode/switch", {});
    ASSERT_TRUE(sw_spec) << sw_spec.error().message();
    EXPECT_EQ(sw_spec->outputs.size(), 5u);
    EXPECT_EQ(sw_spec->category, "Utilities/Enum");

    auto def = default_value(r, id);
    ASSERT_TRUE(def);
    EXPECT_EQ(def->get<node::EnumValue>().value, 0u);
    const auto* ord = get_type_data<ReflectOrd>(r, id);
    const auto* eq = get_type_data<ReflectEq>(r, id);
    const auto* to_string = get_type_data<ReflectToString>(r, id);
    ASSERT_TRUE(ord && eq && to_string);
    const Value zero = Value::make(node::EnumValue{enum_variants_of(r, id), 0});
    const Value all = *deserialize_value(r, id, json("4294967295"));
    // The order must be unsigned. Read as a signed 32-bit number, 4294967295 would be -1 and would
    // sort before zero.
    EXPECT_TRUE(*ord->lt(zero.ref(), all.ref()));
    EXPECT_FALSE(*ord->ge(zero.ref(), all.ref()));
    EXPECT_TRUE(*eq->ne(zero.ref(), all.ref()));
    EXPECT_EQ(*to_string->to_string(all.ref()), "All");
    // The number is equal but the C++ type is not, and that is an error rather than false.
    EXPECT_EQ(eq->eq(zero.ref(), Value::make(std::uint32_t{0}).ref()).error().message(), "invalid type");

    // 7 belongs to no variant but fits in 32 bits, so it is accepted. Its text falls back to
    // hexadecimal, while JSON keeps the plain number.
    auto seven = deserialize_value(r, id, json("7"));
    ASSERT_TRUE(seven);
    EXPECT_EQ(*to_string->to_string(seven->ref()), "0x7");
    EXPECT_EQ(text(*serialize_value(r, id, seven->ref())), "7");
    // Numbers outside the range or with a fraction are quoted in the message, other JSON kinds are
    // not. 18446744073709551617 is 2^64 + 1: wrapped to 64 bits it would pass as 1, so the digits
    // have to survive parsing.
    const std::pair<std::string_view, std::string_view> bad[] = {
        {"-1", "invalid enum: -1"},   {"2.5", "invalid enum: 2.5"}, {"4294967296", "invalid enum: 4294967296"},
        {"18446744073709551617", "invalid enum: 18446744073709551617"},
        {R"("5")", "expected number"}, {"null", "expected number"},
    };
    for (const auto& [in, message] : bad) EXPECT_EQ(deserialize_value(r, id, json(in)).error().message(), message);
    EXPECT_EQ(serialize_value(r, id, Value::make(node::BitmaskValue{}).ref()).error().message(), "expected enum");
}

TEST_F(RuntimeTypes, EqualValuesKeepTheirOrder) {
    // Both variants have the value 1, so sorting by value has to be stable to keep X before Y.
    const node::EnumVariantSpec variants[] = {new_enum_variant("X", 1), new_enum_variant("Y", 1)};
    auto scalar = register_enum_type(r, std::nullopt, "twins", "", variants, 0);
    ASSERT_TRUE(scalar);
    auto list = enum_variants_of(r, DataTypeId::concrete(*scalar));
    EXPECT_EQ((*list)[0].name, "X");
    EXPECT_EQ((*list)[1].name, "Y");
}

TEST_F(RuntimeTypes, BitmaskTypes) {
    // Sorted by value the flags become A, B, C, which is why input 0 below is A. C is 6, so it
    // covers two bits and shares one of them with B.
    const node::EnumVariantSpec flags[] = {new_enum_variant("C", 6), new_enum_variant("A", 1),
                                           new_enum_variant("B", 2)};
    auto scalar = register_bitmask_type(r, std::nullopt, "flags", "", flags, 5);
    ASSERT_TRUE(scalar);
    const DataTypeId id = DataTypeId::concrete(*scalar);
    auto spec = data_type_docs(r, "flags", {});
    ASSERT_TRUE(spec);
    EXPECT_TRUE(spec->bitmask);
    EXPECT_EQ(spec->theme, Color::Lime);
    EXPECT_NE(get_type_data<BitmaskMarker>(r, id), nullptr);
    EXPECT_EQ(default_value(r, id)->get<node::BitmaskValue>().bits, 0u);
    EXPECT_EQ(deserialize_value(r, id, json("-1")).error().message(), "invalid bitmask: -1");
    EXPECT_EQ(serialize_value(r, id, Value::make(node::EnumValue{}).ref()).error().message(), "expected bitmask");

    auto make = node_spec(r, "bitmask/flags/make", {});
    ASSERT_TRUE(make) << make.error().message();
    EXPECT_EQ(make->label, "Make Flags");
    // The make node has one boolean input for each flag, and the break node goes the other way
    // from a single Bits input.
    ASSERT_EQ(make->inputs.size(), 3u);
    EXPECT_EQ(make->inputs[0].label, "A");
    EXPECT_EQ(make->inputs[0].type.data, "boolean");
    EXPECT_EQ(make->category, "Utilities/Bitmask");
    auto brk = node_spec(r, "bitmask/flags/break", {});
    ASSERT_TRUE(brk) << brk.error().message();
    EXPECT_EQ(brk->outputs.size(), 3u);
    EXPECT_EQ(brk->inputs.at(0).label, "Bits");
}

TEST_F(RuntimeTypes, SerializationThroughTheRegistry) {
    // An id without a type must give an error with a placeholder name in all three functions
    // instead of stopping the program.
    EXPECT_EQ(serialize_value(r, DataTypeId::concrete(ScalarDataTypeId{900}), Value::make(1.0).ref()).error().message(),
              "type <unknown> is not serializable");
    EXPECT_EQ(default_value(r, DataTypeId::concrete(ScalarDataTypeId{900})).error().message(),
              "type <unknown> does not have a default value");
    EXPECT_EQ(deserialize_value(r, DataTypeId::concrete(ScalarDataTypeId{900}), json("1")).error().message(),
              "type <unknown> is not deserializable");
    EXPECT_EQ(serialize_value(r, DataTypeId::flow(), Value().ref()).error().message(), "type flow is not serializable");
    // The value's type is checked against the id, and a double is not converted to i64.
    EXPECT_EQ(serialize_value(r, id_of(r, "i64"), Value::make(1.0).ref()).error().message(),
              "wrong data type, expected i64");
    // These two values lie on either side of the 64-bit limit, 2^64 and 2^64 - 1. Both must be
    // written as exact digits.
    EXPECT_EQ(text(*serialize_value(r, id_of(r, "u128"), Value::make(core::u128{1} << 64).ref())),
              "18446744073709551616");
    EXPECT_EQ(text(*serialize_value(r, id_of(r, "u128"), Value::make((core::u128{1} << 64) - 1).ref())),
              "18446744073709551615");
    // JSON has no way to write NaN, so it becomes null.
    EXPECT_EQ(text(*serialize_value(r, id_of(r, "f64"), Value::make(std::nan("")).ref())), "null");
    // null gives an empty option and 5 gives one that holds 5. Other input goes by the rules of
    // the inner type, so the string "5" fails.
    auto none = deserialize_value(r, id_of(r, "option<i64>"), json("null"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->get<core::Option<std::int64_t>>());
    EXPECT_EQ(deserialize_value(r, id_of(r, "option<i64>"), json("5"))->get<core::Option<std::int64_t>>(), 5);
    EXPECT_FALSE(deserialize_value(r, id_of(r, "option<i64>"), json(R"("5")")));
    EXPECT_TRUE(default_value(r, id_of(r, "array<f64>"))->get<core::Array<double>>().empty());
}

}  // namespace
}  // namespace exec_graph_runner::registry
