// Reflection of Text, VarName, Uuid, JsonValue, Flow, Wildcard, EnumValue, BitmaskValue.

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/core/text.hpp"
#include "exec-graph-runner/core/uuid.hpp"
#include "exec-graph-runner/geom/types.hpp"
#include "exec-graph-runner/node/enum_value.hpp"
#include "exec-graph-runner/node/markers.hpp"
#include "exec-graph-runner/nodes/json/json_value.hpp"
#include "exec-graph-runner/nodes/variables2/var_name.hpp"
#include "exec-graph-runner/tests/reflect_helpers.hpp"

namespace {

using namespace exec_graph_runner::core;
using namespace exec_graph_runner::core::testing;
using exec_graph_runner::geom::types::Vec2;
using exec_graph_runner::node::BitmaskValue;
using exec_graph_runner::node::EnumValue;
using exec_graph_runner::node::Flow;
using exec_graph_runner::node::Wildcard;
using exec_graph_runner::nodes::json::JsonValue;
using exec_graph_runner::nodes::variables2::VarName;
using Reason = ApplyError::Reason;

TEST(TextReflect, KindsAndFields) {
    const Value t = Value::make(Text{"abc"});
    EXPECT_EQ(t.ref().kind(), Kind::tuple_struct);
    EXPECT_EQ(t.ref().field_count(), 1u);
    EXPECT_EQ(*t.ref().field(0).downcast<std::string>(), "abc");
    // An index past the last field gives an empty reference that tests false, not an error.
    EXPECT_FALSE(t.ref().field(1));
    EXPECT_EQ(Value::make(exec_graph_runner::core::Uuid{}).ref().kind(), Kind::opaque);
    EXPECT_EQ(Value::make(JsonValue{}).ref().kind(), Kind::opaque);
    EXPECT_EQ(Value::make(Flow{}).ref().kind(), Kind::struct_);
    EXPECT_EQ(type_of<Text>().fields.size(), 1u);
    // Type descriptors are compared by address, which works because type_of returns the same
    // object for a type each time.
    EXPECT_EQ(type_of<Text>().fields[0].type, &type_of<std::string>());
}

TEST(TextReflect, Apply) {
    Value target = Value::make(Text{"old"});
    // The two types differ but are both tuple structs, so apply goes field by field and copies the
    // string across.
    ASSERT_TRUE(apply(target.as_mut(), Value::make(VarName{"var"}).ref()));
    EXPECT_EQ(target.get<Text>().value, "var");

    auto plain = apply(target.as_mut(), Value::make(std::string("s")).ref());
    ASSERT_FALSE(plain);
    // A bare string is opaque, not a one-field tuple struct, so it is not taken as the field's
    // value. The error names the source kind first and the target kind second.
    EXPECT_EQ(plain.error(), ApplyError::kind_mismatch(Kind::opaque, Kind::tuple_struct));

    auto int_first = apply(target.as_mut(), dyn_tuple_struct({Value::make(std::int32_t{1})}).ref());
    ASSERT_FALSE(int_first);
    // The kinds agree this time, so the failure comes from the field: an i32 cannot be applied to
    // a string. The target keeps its old text.
    EXPECT_EQ(int_first.error(), ApplyError::type_mismatch("i32", "std::string"));
    EXPECT_EQ(target.get<Text>().value, "var");

    // Fields are matched by index up to the target's count. The string goes to field 0, and the
    // i32 at index 1 has no counterpart and is ignored, although the same type failed at index 0.
    ASSERT_TRUE(apply(target.as_mut(),
                      dyn_tuple_struct({Value::make(std::string("b")), Value::make(std::int32_t{1})}).ref()));
    EXPECT_EQ(target.get<Text>().value, "b");
    // A source with no fields is a successful apply that changes nothing.
    ASSERT_TRUE(apply(target.as_mut(), dyn_tuple_struct({}).ref()));
    EXPECT_EQ(target.get<Text>().value, "b");
}

TEST(UuidReflect, ApplyOnlyFromUuid) {
    Value target = Value::make(exec_graph_runner::core::Uuid{});
    // Uuid is opaque, so there are no fields to match and only a value of the same type is
    // accepted. The error names the two types, not their kinds.
    auto r = apply(target.as_mut(), Value::make(Text{"x"}).ref());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApplyError::type_mismatch("exec_graph_runner::core::Text", "exec_graph_runner::core::Uuid"));
    exec_graph_runner::core::Uuid one{};
    one.bytes[15] = 1;
    ASSERT_TRUE(apply(target.as_mut(), Value::make(one).ref()));
    EXPECT_EQ(target.get<exec_graph_runner::core::Uuid>(), one);
}

TEST(TextReflect, FromReflect) {
    // A field missing from the source takes its default, so an empty tuple struct still gives a
    // Text.
    auto empty = from_reflect_as<Text>(dyn_tuple_struct({}).ref());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->value, "");
    // A field of the wrong type also falls back to the default, where apply reports a type
    // mismatch for the same situation.
    auto mistyped = from_reflect_as<Text>(dyn_tuple_struct({Value::make(1.0)}).ref());
    ASSERT_TRUE(mistyped);
    EXPECT_EQ(mistyped->value, "");
    EXPECT_FALSE(from_reflect<Text>(Value::make(Vec2{}).ref()));
    auto from_var = from_reflect_as<VarName>(Value::make(Text{"q"}).ref());
    ASSERT_TRUE(from_var);
    EXPECT_EQ(from_var->value, "q");
    // Flow has no fields, so every struct source fits and the extra field "a" is ignored. A source
    // that is not a struct is refused.
    EXPECT_TRUE(from_reflect<Flow>(dyn_struct({{"a", Value::make(1.0)}}).ref()));
    EXPECT_FALSE(from_reflect<Flow>(Value::make(1.0).ref()));
    EXPECT_FALSE(from_reflect<exec_graph_runner::core::Uuid>(Value::make(Text{}).ref()));
}

TEST(CoreTypesReflect, DebugText) {
    // The inner text is quoted and its own quote escaped, so a"b prints as "a\"b" within the
    // type's short name.
    EXPECT_EQ(debug_text(Value::make(Text{"a\"b"}).ref()), R"(Text("a\"b"))");
    EXPECT_EQ(debug_text(Value::make(VarName{"v"}).ref()), R"(VarName("v"))");
    EXPECT_EQ(debug_text(Value::make(exec_graph_runner::core::Uuid{}).ref()),
              "Uuid(00000000-0000-0000-0000-000000000000)");
    // The marker types print their full type path, unlike the short names used by the types above.
    EXPECT_EQ(debug_text(Value::make(Flow{}).ref()), "exec_graph_runner::node::Flow");
    EXPECT_EQ(debug_text(Value::make(Wildcard{}).ref()), "exec_graph_runner::node::Wildcard");
    EXPECT_EQ(debug_text(Value::make(JsonValue(boost::json::value{1, 2})).ref()), "JsonValue(Array [Number(1), Number(2)])");
}

TEST(CoreTypesReflect, PartialEquality) {
    // Values of the same kind are compared by their fields, so two different types holding the
    // same string are equal.
    EXPECT_EQ(partial_eq(Value::make(Text{"s"}).ref(), Value::make(VarName{"s"}).ref()), true);
    // Differing kinds compare as false, a definite answer, and not as nullopt.
    EXPECT_EQ(partial_eq(Value::make(Text{"s"}).ref(), Value::make(std::string("s")).ref()), false);
    EXPECT_EQ(partial_eq(Value::make(Text{"s"}).ref(), Value::make(Text{"t"}).ref()), false);
    // Neither marker has a field that could differ, so they equal each other and an empty dynamic
    // struct as well.
    EXPECT_EQ(partial_eq(Value::make(Flow{}).ref(), Value::make(Wildcard{}).ref()), true);
    EXPECT_EQ(partial_eq(Value::make(Flow{}).ref(), dyn_struct({}).ref()), true);
    EXPECT_EQ(partial_eq(Value::make(Flow{}).ref(), Value::make(Vec2{}).ref()), false);
    const Value u = Value::make(exec_graph_runner::core::Uuid{});
    // nullopt means that the type does not support comparison. Uuid gives it even when a value is
    // compared with itself, so callers must not read it as unequal.
    EXPECT_EQ(partial_eq(u.ref(), u.ref()), std::nullopt);
}

TEST(CoreTypesReflect, CloneAndToDynamic) {
    const Value j = Value::make(JsonValue(boost::json::value{{"k", 1}}));
    // A JSON value clones as a deep copy of its tree.
    auto c = clone(j.ref());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->get<JsonValue>().get(), j.get<JsonValue>().get());
    EXPECT_NE(&c->get<JsonValue>().get(), &j.get<JsonValue>().get());
    // An opaque value has no dynamic form made of fields, so to_dynamic keeps the concrete type
    // and copies the tree.
    Value d = to_dynamic(j.ref());
    ASSERT_TRUE(d.is<JsonValue>());
    EXPECT_EQ(d.get<JsonValue>().get(), j.get<JsonValue>().get());
    EXPECT_NE(&d.get<JsonValue>().get(), &j.get<JsonValue>().get());

    auto u = clone(Value::make(exec_graph_runner::core::Uuid{}).ref());
    // Cloning is something a type has to support: Uuid does not, and the error carries its type
    // path.
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().type_path, "exec_graph_runner::core::Uuid");

    auto t = clone(Value::make(Text{"x"}).ref());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->get<Text>().value, "x");
    const Value td = to_dynamic(Value::make(Text{"x"}).ref());
    // The dynamic copy is no longer a Text object but still reports the type path and kind of the
    // type it stands for.
    EXPECT_TRUE(td.ref().is_dynamic());
    EXPECT_EQ(td.ref().kind(), Kind::tuple_struct);
    EXPECT_EQ(td.ref().type_path(), "exec_graph_runner::core::Text");
    EXPECT_EQ(*td.ref().field(0).downcast<std::string>(), "x");

    const Value fd = to_dynamic(Value::make(Flow{}).ref());
    EXPECT_EQ(fd.ref().kind(), Kind::struct_);
    EXPECT_EQ(fd.ref().field_count(), 0u);
    EXPECT_EQ(fd.ref().type_path(), "exec_graph_runner::node::Flow");
}

TEST(MarkerReflect, ApplyNeedsAStruct) {
    Value f = Value::make(Flow{});
    // The unknown field "x" is skipped, so applying any struct to a marker succeeds and changes
    // nothing.
    EXPECT_TRUE(apply(f.as_mut(), dyn_struct({{"x", Value::make(1.0)}}).ref()));
    auto r = apply(f.as_mut(), Value::make(1.0).ref());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApplyError::kind_mismatch(Kind::opaque, Kind::struct_));
}

// Enum and bitmask values ------------------------------------------------------------

exec_graph_runner::node::VariantList list_of(std::vector<std::pair<std::string, std::uint32_t>> entries) {
    // Builds the shared variant list from name and value pairs. The result is dereferenced
    // unchecked, so entries must not be empty, as an empty list is refused. The variants end up
    // sorted by value, not in the order given here.
    std::vector<exec_graph_runner::node::EnumVariantSpec> specs;
    for (auto& [n, v] : entries) specs.push_back(exec_graph_runner::node::new_enum_variant(n, v));
    return *exec_graph_runner::node::variant_list_from_specs(std::move(specs));
}

TEST(EnumValueText, Forms) {
    const auto modes = list_of({{"Auto", 5}, {"Off", 0}, {"On", 1}});
    struct Case {
        std::uint32_t value;
        const char* text;
    };
    // A value with a variant prints its name. The others print as uppercase hex without padding,
    // so 2 gives 0x2 and 255 gives 0xFF.
    for (const Case& c : {Case{5, "Auto"}, Case{0, "Off"}, Case{2, "0x2"}, Case{255, "0xFF"},
                          Case{4294967295u, "0xFFFFFFFF"}}) {
        EXPECT_EQ(exec_graph_runner::node::enum_value_to_string(EnumValue{modes, c.value}), c.text);
    }
    // A default value has no variant list, so even zero prints as hex.
    EXPECT_EQ(exec_graph_runner::node::enum_value_to_string(EnumValue{}), "0x0");
    // When two variants share a value, the later one in the list gives the name.
    EXPECT_EQ(exec_graph_runner::node::enum_value_to_string(EnumValue{list_of({{"X", 1}, {"Y", 1}}), 1}), "Y");
}

TEST(BitmaskValueText, Forms) {
    const auto flags = list_of({{"A", 1}, {"B", 2}, {"AB", 3}, {"C", 8}});
    struct Case {
        std::uint32_t bits;
        const char* text;
    };
    // Every flag whose bits are all set is named, overlapping ones included, and the leftover bits
    // follow as hex. 19 is 1 + 2 + 16, so A, B and AB match and 0x10 remains.
    for (const Case& c : {Case{3, "A | B | AB"}, Case{19, "A | B | AB | 0x10"}, Case{8, "C"}, Case{64, "0x40"},
                          Case{0, "0"}}) {
        EXPECT_EQ(exec_graph_runner::node::bitmask_value_to_string(BitmaskValue{flags, c.bits}), c.text);
    }
    EXPECT_EQ(exec_graph_runner::node::bitmask_value_to_string(BitmaskValue{}), "0");
    // The variant None is given last, but its value 0 sorts it to the front of the list and so to
    // the front of the text.
    const auto with_none = list_of({{"A", 1}, {"B", 2}, {"AB", 3}, {"C", 8}, {"None", 0}});
    EXPECT_EQ(exec_graph_runner::node::bitmask_value_to_string(BitmaskValue{with_none, 0}), "None");
    // A flag with no bits is contained in every mask, so None is printed next to A as well.
    EXPECT_EQ(exec_graph_runner::node::bitmask_value_to_string(BitmaskValue{with_none, 1}), "None | A");
}

TEST(EnumValueList, EmptyIsRefusedAndSortIsStable) {
    // An empty list is refused when it is made, so a list obtained this way has at least one
    // variant.
    auto empty = exec_graph_runner::node::variant_list_from_specs({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "enum must have at least one variant");
    // As a signed number 0x80000000 would be negative and sort first. The two variants with value
    // 1 must keep the order in which they were given.
    const auto l = list_of({{"big", 0x80000000u}, {"a", 1}, {"b", 1}});
    ASSERT_EQ(l->size(), 3u);
    EXPECT_EQ((*l)[0].name, "a");
    EXPECT_EQ((*l)[1].name, "b");
    EXPECT_EQ((*l)[2].name, "big");  // unsigned order
}

TEST(EnumValueReflect, EqualityApplyClone) {
    const auto one = list_of({{"A", 1}});
    const auto other = list_of({{"Z", 1}});
    // Only the numbers are compared. The lists differ and name the value A and Z, yet the values
    // are equal.
    EXPECT_EQ(partial_eq(Value::make(EnumValue{one, 1}).ref(), Value::make(EnumValue{other, 1}).ref()), true);
    // An enum value and a bitmask value are never equal here, even with the same list and number.
    EXPECT_EQ(partial_eq(Value::make(EnumValue{one, 1}).ref(), Value::make(BitmaskValue{one, 1}).ref()), false);
    EXPECT_EQ(partial_eq(Value::make(EnumValue{one, 1}).ref(), Value::make(std::uint32_t{1}).ref()), false);

    Value target = Value::make(EnumValue{one, 0});
    auto r = apply(target.as_mut(), Value::make(BitmaskValue{}).ref());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApplyError::type_mismatch("exec_graph_runner::node::BitmaskValue",
                                                   "exec_graph_runner::node::EnumValue"));
    // Applying replaces the list along with the number, and the number is not checked against the
    // list: 7 names no variant in it.
    ASSERT_TRUE(apply(target.as_mut(), Value::make(EnumValue{other, 7}).ref()));
    EXPECT_EQ(target.get<EnumValue>().variants.get(), other.get());
    EXPECT_EQ(target.get<EnumValue>().value, 7u);

    // clone is refused for an enum value, while to_dynamic below does copy a bitmask value. The
    // copy shares the variant list, as the equal pointers show.
    EXPECT_FALSE(clone(Value::make(EnumValue{one, 1}).ref()));
    const Value d = to_dynamic(Value::make(BitmaskValue{one, 3}).ref());
    EXPECT_EQ(d.get<BitmaskValue>().flags.get(), one.get());
    EXPECT_EQ(debug_text(Value::make(EnumValue{one, 1}).ref()), "A");
}

TEST(ApplyErrorText, NamesKindsAndPaths) {
    EXPECT_EQ(ApplyError::type_mismatch("f32", "f64").text(), "`f32` is not `f64`");
    // Only the presence of the kind's name is checked, so the rest of the wording may change
    // without breaking this test.
    EXPECT_NE(ApplyError::kind_mismatch(Kind::opaque, Kind::struct_).text().find("opaque"), std::string::npos);
    EXPECT_EQ(CloneError{"exec_graph_runner::core::Uuid"}.text(),
              "cloning is not implemented for `exec_graph_runner::core::Uuid`");
}

TEST(SerializeViewDeathTest, UnconvertibleObjectStops) {
    const Value v = Value::make(Vec2{});
    // EXPECT_DEATH runs the statement in a child process and matches its error output, so a failed
    // conversion must end the process and not return or throw. GoogleTest runs suites named
    // DeathTest before the others.
    EXPECT_DEATH((void)serialize_view<Text>(v.ref(), v),
                 "FromReflect::from_reflect failed when called on type `exec_graph_runner::core::Text`");
}

TEST(SerializeView, ExactTypeIsSharedAndOtherKindsConvert) {
    const Value t = Value::make(Text{"a"});
    // For the exact type the owning value itself comes back, so nothing is copied and both refer
    // to the same object.
    EXPECT_TRUE(serialize_view<Text>(t.ref(), t).same_object(t));
    const Value v = Value::make(VarName{"b"});
    // A VarName is not a Text, so a new Text is built from its fields, as from_reflect does.
    const Value converted = serialize_view<Text>(v.ref(), v);
    EXPECT_EQ(converted.get<Text>().value, "b");
}

}  // namespace
