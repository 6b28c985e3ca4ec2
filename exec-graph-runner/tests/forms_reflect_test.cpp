// Reflection of the optional and array forms and of task identifiers.

#include <gtest/gtest.h>

#include <limits>

#include <boost/json/value.hpp>

#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/core/task_id.hpp"
#include "exec-graph-runner/core/text.hpp"
#include "exec-graph-runner/core/uuid.hpp"
#include "exec-graph-runner/geom/types.hpp"
#include "exec-graph-runner/nodes/json/json_value.hpp"
#include "exec-graph-runner/tests/reflect_helpers.hpp"

namespace {

using namespace exec_graph_runner::core;
using namespace exec_graph_runner::core::testing;
using exec_graph_connector::nodes::task::TaskId;
using exec_graph_runner::geom::types::Vec2;
using exec_graph_runner::geom::types::Vec3;
using UuidT = exec_graph_runner::core::Uuid;

// Optional values ----------------------------------------------------------------------

TEST(OptionReflect, EnumView) {
    // An optional is seen as an enum of two variants: None, a unit variant at index 0, and Some at
    // index 1 with the element as its single field.
    const Value none = Value::make(Option<Vec3>{});
    const Value some = Value::make(Option<Vec3>{Vec3{1, 2, 3}});
    EXPECT_EQ(none.ref().kind(), Kind::enum_);
    EXPECT_EQ(none.ref().variant_name(), "None");
    EXPECT_EQ(none.ref().variant_kind(), VariantKind::unit);
    EXPECT_EQ(none.ref().field_count(), 0u);
    EXPECT_EQ(some.ref().variant_name(), "Some");
    EXPECT_EQ(some.ref().variant_index(), 1u);
    EXPECT_EQ(some.ref().field(0).downcast<Vec3>()->z, 3.0);
    // The field of Some is positional, so it has no name, and asking past it gives an empty result
    // instead of stopping.
    EXPECT_FALSE(some.ref().field(1));
    EXPECT_FALSE(some.ref().name_at(0));
    const TypeInfo& info = type_of<Option<Vec3>>();
    ASSERT_EQ(info.variants.size(), 2u);
    EXPECT_EQ(info.variants[0].name, "None");
    // Type descriptions are compared by address, which relies on type_of returning the same object
    // for a type each time.
    EXPECT_EQ(info.variants[1].fields[0].type, &type_of<Vec3>());
}

TEST(OptionReflect, FromReflect) {
    // The source lacks y and has an extra w. Conversion takes x, leaves y at 0 and ignores w, so a
    // partial struct is still accepted as the element.
    auto some = from_reflect_as<Option<Vec3>>(
        dyn_enum("Some", {dyn_struct({{"x", Value::make(1.0)}, {"w", Value::make(4.0)}})}).ref());
    ASSERT_TRUE(some && *some);
    EXPECT_EQ((*some)->x, 1.0);
    EXPECT_EQ((*some)->y, 0.0);
    auto none = from_reflect_as<Option<Vec3>>(dyn_enum("None").ref());
    // Two levels are at work here: the outer result says the conversion succeeded, the inner
    // optional says that the converted value is None.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // A source of another kind than enum gives an empty result; it is not wrapped as if it were
    // the element.
    EXPECT_FALSE(from_reflect<Option<Vec3>>(dyn_struct({}).ref()));
    EXPECT_FALSE(from_reflect<Option<Vec3>>(Value::make(1.0).ref()));
    EXPECT_FALSE(from_reflect<Option<Vec3>>(dyn_list({}).ref()));
    // The element of Some must be there and must convert itself. A number is no Vec3, and an int32
    // is not widened to int64.
    EXPECT_FALSE(from_reflect<Option<Vec3>>(dyn_some_without_fields().ref()));
    EXPECT_FALSE(from_reflect<Option<Vec3>>(dyn_enum("Some", {Value::make(1.0)}).ref()));
    EXPECT_FALSE(from_reflect<Option<std::int64_t>>(dyn_enum("Some", {Value::make(std::int32_t{1})}).ref()));
    EXPECT_FALSE(from_reflect<Option<Text>>(dyn_enum("Some", {Value::make(std::string("a"))}).ref()));
    // A plain string is refused as Text, yet a tuple struct without fields is accepted, because a
    // missing field falls back to its default, here the empty string.
    auto empty_text = from_reflect_as<Option<Text>>(dyn_enum("Some", {dyn_tuple_struct({})}).ref());
    ASSERT_TRUE(empty_text && *empty_text);
    EXPECT_EQ((*empty_text)->value, "");
    const Value src = Value::make(Option<double>{2.0});
    auto copy = from_reflect<Option<double>>(src.ref());
    ASSERT_TRUE(copy);
    // Even when the source already has the target type, the result is a separate object with an
    // equal value.
    EXPECT_FALSE(copy->same_object(src));
    EXPECT_EQ(copy->get<Option<double>>(), Option<double>{2.0});
    // Matching variant names are not enough: the f32 element is not widened to f64, so the whole
    // conversion fails.
    EXPECT_FALSE(from_reflect<Option<double>>(Value::make(Option<float>{2.0f}).ref()));
}

// Variant names are case-sensitive. In conversion an unknown name ends the process, while apply
// returns an unknown_variant error for the same source.
TEST(OptionReflectDeathTest, UnknownVariantInConversionStops) {
    EXPECT_DEATH((void)from_reflect<Option<double>>(dyn_enum("some").ref()),
                 "variant with name `some` does not exist on enum `std::optional<f64>`");
}

TEST(OptionReflect, ApplyChangesVariant) {
    Value v = Value::make(Option<Vec2>{Vec2{5, 7}});
    auto kind = apply(v.as_mut(), dyn_struct({}).ref());
    ASSERT_FALSE(kind);
    // The first kind in the error is that of the source, the second that of the target.
    EXPECT_EQ(kind.error(), ApplyError::kind_mismatch(Kind::struct_, Kind::enum_));

    // Present target: the element is updated in place.
    ASSERT_TRUE(apply(v.as_mut(), dyn_enum("Some", {dyn_struct({{"y", Value::make(2.0)}})}).ref()));
    // x was not in the source, so it keeps its 5; only y moves from 7 to 2.
    EXPECT_EQ(v.get<Option<Vec2>>()->x, 5.0);
    EXPECT_EQ(v.get<Option<Vec2>>()->y, 2.0);
    auto kind_elem = apply(v.as_mut(), dyn_enum("Some", {Value::make(1.0)}).ref());
    ASSERT_FALSE(kind_elem);
    // With an element present, the number is applied to that element, so the error comes from the
    // Vec2 and speaks of kinds. The same source on an absent target fails as a type mismatch.
    EXPECT_EQ(kind_elem.error(), ApplyError::kind_mismatch(Kind::opaque, Kind::struct_));

    // Applying None clears the element, and applying it again to an already empty target succeeds
    // without effect.
    ASSERT_TRUE(apply(v.as_mut(), dyn_enum("None").ref()));
    EXPECT_FALSE(v.get<Option<Vec2>>());
    ASSERT_TRUE(apply(v.as_mut(), dyn_enum("None").ref()));

    // Absent target: a new element is built, missing fields 0.
    auto mistyped = apply(v.as_mut(), dyn_enum("Some", {Value::make(1.0)}).ref());
    ASSERT_FALSE(mistyped);
    EXPECT_EQ(mistyped.error(), ApplyError::type_mismatch("f64", "exec_graph_runner::geom::types::Vec2"));
    // The new element is built before the target changes, so a failed build leaves the target at
    // None.
    EXPECT_FALSE(v.get<Option<Vec2>>());
    auto missing = apply(v.as_mut(), dyn_some_without_fields().ref());
    ASSERT_FALSE(missing);
    // The error names the variant and the position of the field that is missing, written as ".0"
    // because the field has no name.
    EXPECT_EQ(missing.error(), ApplyError::missing_field("Some", ".0"));
    auto unknown = apply(v.as_mut(), dyn_enum("some").ref());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), ApplyError::unknown_variant("std::optional<exec_graph_runner::geom::types::Vec2>", "some"));
    ASSERT_TRUE(apply(v.as_mut(), dyn_enum("Some", {dyn_struct({{"y", Value::make(2.0)}})}).ref()));
    // The same source as in the present case now gives x = 0 instead of 5, since there was no
    // older element to keep it from.
    EXPECT_EQ(v.get<Option<Vec2>>()->x, 0.0);
    EXPECT_EQ(v.get<Option<Vec2>>()->y, 2.0);
}

// Apply works field by field and does not roll back. Here x becomes 5 before the string for y is
// refused, so a caller that needs all or nothing must work on a copy.
TEST(OptionReflect, ApplyStopsAtFirstFailureKeepingEarlierFields) {
    Value v = Value::make(Option<Vec3>{Vec3{1, 1, 1}});
    auto r = apply(v.as_mut(), dyn_enum("Some", {dyn_struct({{"x", Value::make(5.0)},
                                                             {"y", Value::make(std::string("t"))}})})
                                   .ref());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApplyError::type_mismatch("std::string", "f64"));
    EXPECT_EQ(v.get<Option<Vec3>>()->x, 5.0);
    EXPECT_EQ(v.get<Option<Vec3>>()->y, 1.0);
    // Field 1 of a Some source is ignored.
    ASSERT_TRUE(apply(v.as_mut(), dyn_enum("Some", {Value::make(Vec3{2, 2, 2}), Value::make(1)}).ref()));
    EXPECT_EQ(v.get<Option<Vec3>>()->z, 2.0);
}

TEST(OptionReflect, CloneEqualityHashDebug) {
    // None holds no element, so it clones even though a Uuid does not. With an element the clone
    // fails, and the error names the element type, not the optional around it.
    EXPECT_TRUE(clone(Value::make(Option<UuidT>{}).ref()));
    auto cu = clone(Value::make(Option<UuidT>{UuidT{}}).ref());
    ASSERT_FALSE(cu);
    EXPECT_EQ(cu.error().type_path, "exec_graph_runner::core::Uuid");
    // A JSON value clones as a deep copy of its tree.
    const Value oj = Value::make(Option<exec_graph_runner::nodes::json::JsonValue>{
        exec_graph_runner::nodes::json::JsonValue{boost::json::value{1, 2}}});
    auto cj = clone(oj.ref());
    ASSERT_TRUE(cj);
    const auto& copied = cj->get<Option<exec_graph_runner::nodes::json::JsonValue>>();
    const auto& original = oj.get<Option<exec_graph_runner::nodes::json::JsonValue>>();
    ASSERT_TRUE(copied.has_value());
    // Equal content at different addresses shows that the tree itself was copied, not shared
    // between the two values.
    EXPECT_EQ(copied->get(), original->get());
    EXPECT_NE(&copied->get(), &original->get());
    const Value v2 = Value::make(Option<Vec2>{Vec2{1, 2}});
    auto c2 = clone(v2.ref());
    ASSERT_TRUE(c2);
    EXPECT_FALSE(c2->same_object(v2));
    EXPECT_EQ(partial_eq(c2->ref(), v2.ref()), true);

    // Two None values compare equal whatever their element types, because there are no fields to
    // compare. With elements present, the types count: 1.0 as f64 and 1.0 as f32 are unequal.
    EXPECT_EQ(partial_eq(Value::make(Option<double>{}).ref(), Value::make(Option<Text>{}).ref()), true);
    EXPECT_EQ(partial_eq(Value::make(Option<double>{1.0}).ref(), Value::make(Option<float>{1.0f}).ref()), false);
    const Value u = Value::make(Option<UuidT>{UuidT{}});
    // Where the elements give no comparison result, an optional answers false, even against
    // itself. An array of the same element type answers nullopt instead.
    EXPECT_EQ(partial_eq(u.ref(), u.ref()), false);
    EXPECT_EQ(partial_eq(Value::make(Option<double>{}).ref(), dyn_struct({}).ref()), false);

    // An f64 has no hash, so Some(1.0) has none either, while None of the same type can be hashed
    // because no element is asked.
    EXPECT_EQ(reflect_hash(Value::make(Option<double>{1.0}).ref()), std::nullopt);
    EXPECT_TRUE(reflect_hash(Value::make(Option<double>{}).ref()));
    EXPECT_EQ(reflect_hash(Value::make(Option<std::int64_t>{4}).ref()),
              reflect_hash(Value::make(Option<std::int64_t>{4}).ref()));
    // The element takes part in the hash, so 4 and 5 under the same variant must differ.
    EXPECT_NE(reflect_hash(Value::make(Option<std::int64_t>{4}).ref()),
              reflect_hash(Value::make(Option<std::int64_t>{5}).ref()));

    EXPECT_EQ(debug_text(Value::make(Option<std::int32_t>{}).ref()), "None");
    EXPECT_EQ(debug_text(Value::make(Option<std::int32_t>{5}).ref()), "Some(5)");

    const Value d = to_dynamic(Value::make(Option<Vec3>{}).ref());
    EXPECT_EQ(d.ref().variant_name(), "None");
    // The dynamic copy still reports the type path of the value it was made from.
    EXPECT_EQ(d.ref().type_path(), "std::optional<exec_graph_runner::geom::types::Vec3>");
    const Value ds = to_dynamic(Value::make(Option<Vec3>{Vec3{1, 0, 0}}).ref());
    EXPECT_EQ(ds.ref().variant_name(), "Some");
    // The conversion goes down into the element too: the Vec3 inside becomes a dynamic struct.
    EXPECT_TRUE(ds.ref().field(0).is_dynamic());
    EXPECT_EQ(ds.ref().field(0).kind(), Kind::struct_);
}

// Arrays ------------------------------------------------------------------------------------

TEST(ArrayReflect, FromReflect) {
    // Only a source of list kind becomes an array. A single value is not wrapped into a
    // one-element array, not even a string for an array of strings.
    EXPECT_FALSE(from_reflect<Array<Vec3>>(dyn_struct({}).ref()));
    EXPECT_FALSE(from_reflect<Array<Vec3>>(Value::make(1.0).ref()));
    EXPECT_FALSE(from_reflect<Array<std::string>>(Value::make(std::string("s")).ref()));
    auto empty = from_reflect_as<Array<Vec3>>(dyn_list({}).ref());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    auto two = from_reflect_as<Array<Vec3>>(
        dyn_list({dyn_struct({{"x", Value::make(1.0)}}), dyn_struct({{"y", Value::make(2.0)}, {"w", Value::make(1.0)}})})
            .ref());
    ASSERT_TRUE(two);
    // Both partial structs count as elements: the first gives only x, the second gives y and an
    // extra w that is ignored.
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0].x, 1.0);
    EXPECT_EQ((*two)[1].y, 2.0);
    auto f32x = from_reflect_as<Array<Vec3>>(dyn_list({dyn_struct({{"x", Value::make(1.0f)}})}).ref());
    ASSERT_TRUE(f32x);
    // A struct field of the wrong type is dropped like a missing one, so the f32 x leaves 0 and
    // the element is still accepted. A wrong type for the element itself is stricter and refuses
    // the list.
    EXPECT_EQ((*f32x)[0].x, 0.0);
    // One element that cannot convert refuses the whole list, although the element before it is
    // fine.
    EXPECT_FALSE(from_reflect<Array<Vec3>>(dyn_list({Value::make(Vec3{}), Value::make(1.0)}).ref()));
    EXPECT_FALSE(from_reflect<Array<std::int64_t>>(dyn_list({Value::make(std::int32_t{1})}).ref()));
    EXPECT_FALSE(from_reflect<Array<Text>>(dyn_list({Value::make(std::string("a"))}).ref()));
    auto texts = from_reflect_as<Array<Text>>(dyn_list({dyn_tuple_struct({})}).ref());
    ASSERT_TRUE(texts);
    EXPECT_EQ((*texts)[0].value, "");
    const Value src = Value::make(Array<double>{1.0, 2.0});
    auto copy = from_reflect<Array<double>>(src.ref());
    ASSERT_TRUE(copy);
    EXPECT_FALSE(copy->same_object(src));
    EXPECT_EQ(copy->get<Array<double>>(), (Array<double>{1.0, 2.0}));
}

// Apply goes by index: positions that both sides have are updated in place, further source
// elements are appended, and surplus target elements stay. Applying {9, 8} to five elements
// changes the first two only.
TEST(ArrayReflect, ApplyNeverShortens) {
    Value five = Value::make(Array<std::int32_t>{1, 2, 3, 4, 5});
    ASSERT_TRUE(apply(five.as_mut(), dyn_list({Value::make(std::int32_t{9}), Value::make(std::int32_t{8})}).ref()));
    EXPECT_EQ(five.get<Array<std::int32_t>>(), (Array<std::int32_t>{9, 8, 3, 4, 5}));
    Value one = Value::make(Array<std::int32_t>{1});
    ASSERT_TRUE(apply(one.as_mut(), Value::make(Array<std::int32_t>{7, 6, 5}).ref()));
    // Index 0 is updated from 1 to 7, then 6 and 5 are pushed behind it.
    EXPECT_EQ(one.get<Array<std::int32_t>>(), (Array<std::int32_t>{7, 6, 5}));
    ASSERT_TRUE(apply(one.as_mut(), dyn_list({}).ref()));
    // An empty source touches nothing, so it cannot be used to clear an array.
    EXPECT_EQ(one.get<Array<std::int32_t>>().size(), 3u);
    auto kind = apply(one.as_mut(), dyn_struct({}).ref());
    ASSERT_FALSE(kind);
    EXPECT_EQ(kind.error(), ApplyError::kind_mismatch(Kind::struct_, Kind::list));

    Value vecs = Value::make(Array<Vec2>{Vec2{1, 1}, Vec2{2, 2}});
    auto r = apply(vecs.as_mut(), dyn_list({dyn_struct({{"x", Value::make(5.0)}}), Value::make(1.0)}).ref());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApplyError::kind_mismatch(Kind::opaque, Kind::struct_));
    // Element 0 was updated before element 1 failed and keeps the new x of 5, as there is no
    // rollback across elements either.
    EXPECT_EQ(vecs.get<Array<Vec2>>()[0].x, 5.0);
    EXPECT_EQ(vecs.get<Array<Vec2>>()[1].x, 2.0);
}

// The target is empty, so the number has no element to be applied to and must be pushed as a new
// Vec2. A push that cannot convert ends the process, whereas the same number meeting an existing
// element returns an error.
TEST(ArrayReflectDeathTest, PushOfUnconvertibleValueStops) {
    Value a = Value::make(Array<Vec2>{});
    EXPECT_DEATH((void)apply(a.as_mut(), dyn_list({Value::make(1.0)}).ref()),
                 "Attempted to push invalid value of type f64.");
}

TEST(ArrayReflect, EqualityHashCloneDebug) {
    const Value a = Value::make(Array<double>{1.0, 2.0});
    // Elements are compared with their types, so f32 values do not equal f64 ones. A different
    // length or a source that is no list is also plainly unequal.
    EXPECT_EQ(partial_eq(a.ref(), dyn_list({Value::make(1.0f), Value::make(2.0f)}).ref()), false);
    EXPECT_EQ(partial_eq(a.ref(), Value::make(Array<double>{1.0, 2.0, 3.0}).ref()), false);
    EXPECT_EQ(partial_eq(a.ref(), dyn_struct({}).ref()), false);
    // A dynamic list with the same element types and values equals the typed array; the
    // container's own type does not matter.
    EXPECT_EQ(partial_eq(a.ref(), dyn_list({Value::make(1.0), Value::make(2.0)}).ref()), true);
    EXPECT_EQ(partial_eq(Value::make(Array<std::string>{"a"}).ref(), Value::make(Array<std::string>{"a"}).ref()), true);
    const Value nan = Value::make(Array<double>{std::numeric_limits<double>::quiet_NaN()});
    // NaN differs from itself, and comparing a value with itself takes no shortcut around that.
    EXPECT_EQ(partial_eq(nan.ref(), nan.ref()), false);
    const Value uuids = Value::make(Array<UuidT>{UuidT{}});
    // nullopt means that no answer could be given, which is distinct from false.
    EXPECT_EQ(partial_eq(uuids.ref(), uuids.ref()), std::nullopt);

    // A single element without a hash leaves the array without one; an empty array has no such
    // element and can be hashed.
    EXPECT_EQ(reflect_hash(a.ref()), std::nullopt);
    EXPECT_EQ(reflect_hash(Value::make(Array<Text>{Text{}}).ref()), std::nullopt);
    EXPECT_TRUE(reflect_hash(Value::make(Array<double>{}).ref()));
    EXPECT_EQ(reflect_hash(Value::make(Array<std::int64_t>{1, 2}).ref()),
              reflect_hash(Value::make(Array<std::int64_t>{1, 2}).ref()));

    auto cu = clone(uuids.ref());
    // Cloning fails with the type of the element that refused it. An empty array of the same type
    // clones, since no element is asked.
    ASSERT_FALSE(cu);
    EXPECT_EQ(cu.error().type_path, "exec_graph_runner::core::Uuid");
    EXPECT_TRUE(clone(Value::make(Array<UuidT>{}).ref()));
    const Value v2 = Value::make(Array<Vec2>{Vec2{1, 2}});
    auto c2 = clone(v2.ref());
    ASSERT_TRUE(c2);
    EXPECT_FALSE(c2->same_object(v2));
    EXPECT_EQ(partial_eq(c2->ref(), v2.ref()), true);

    EXPECT_EQ(debug_text(Value::make(Array<std::int32_t>{}).ref()), "[]");
    EXPECT_EQ(debug_text(Value::make(Array<std::int32_t>{1, 2}).ref()), "[1, 2]");
    EXPECT_EQ(debug_text(Value::make(Array<bool>{true}).ref()), "[true]");
    const Value dl = to_dynamic(v2.ref());
    EXPECT_EQ(dl.ref().kind(), Kind::list);
    EXPECT_EQ(dl.ref().type_path(), "std::vector<exec_graph_runner::geom::types::Vec2>");
    // Elements are made dynamic along with the list, as with the element of an optional.
    EXPECT_TRUE(dl.ref().field(0).is_dynamic());
}

// Task identifiers --------------------------------------------------------------------------

TEST(TaskIdReflect, FromReflectApplyEqualityDebug) {
    auto from_text = from_reflect_as<TaskId>(Value::make(Text{"x"}).ref());
    ASSERT_TRUE(from_text);
    // Conversion succeeds but drops the text: the field of Text is a plain string where an
    // optional is expected, so the name falls back to empty.
    EXPECT_FALSE(from_text->name);
    EXPECT_FALSE(from_reflect<TaskId>(Value::make(Vec3{}).ref()));

    Value t = Value::make(TaskId{});
    ASSERT_TRUE(apply(t.as_mut(), dyn_tuple_struct({dyn_enum("Some", {Value::make(std::string("b"))})}).ref()));
    EXPECT_EQ(t.get<TaskId>().name, std::optional<std::string>("b"));
    // Apply is stricter than conversion on the same kind of source. The plain string meets the
    // optional name and is reported as opaque against enum, and the name stays "b".
    auto r = apply(t.as_mut(), Value::make(Text{"c"}).ref());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApplyError::kind_mismatch(Kind::opaque, Kind::enum_));
    EXPECT_EQ(t.get<TaskId>().name, std::optional<std::string>("b"));

    EXPECT_EQ(debug_text(Value::make(TaskId{"x"}).ref()), R"(TaskId(Some("x")))");
    EXPECT_EQ(debug_text(Value::make(TaskId{}).ref()), "TaskId(None)");
    EXPECT_EQ(partial_eq(Value::make(TaskId{}).ref(), Value::make(TaskId{}).ref()), true);
    // The same letters are not enough: one side holds an optional string, the other a plain one. A
    // dynamic copy keeps the optional and so compares equal.
    EXPECT_EQ(partial_eq(Value::make(TaskId{"s"}).ref(), Value::make(Text{"s"}).ref()), false);
    EXPECT_EQ(partial_eq(Value::make(TaskId{"s"}).ref(), to_dynamic(Value::make(TaskId{"s"}).ref()).ref()), true);
    auto c = clone(Value::make(TaskId{"n"}).ref());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->get<TaskId>().name, std::optional<std::string>("n"));
}

}  // namespace
