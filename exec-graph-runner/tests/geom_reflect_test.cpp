// Reflection of the geometry value types.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/geom/types.hpp"
#include "exec-graph-runner/tests/reflect_helpers.hpp"

namespace {

using namespace exec_graph_runner::core;
using namespace exec_graph_runner::core::testing;
using namespace exec_graph_runner::geom::types;

// Checks how the geometry structs behave under reflection: type information, field lookup,
// conversion, apply, cloning, equality, hashing and debug text. The tests wrap a struct or a
// dynamic struct in a Value and act on it through a reference. Fields are matched by name and not
// by position, which lets one type fill another that shares some names. The two ways of copying
// differ in strictness: from_reflect passes over a field of the wrong type, while apply reports it
// as an error.
TEST(GeomTypeInfo, FieldsInDeclaredOrder) {
    const TypeInfo& b3 = type_of<Bivec3>();
    ASSERT_EQ(b3.fields.size(), 3u);
    EXPECT_EQ(b3.fields[0].name, "yz");
    EXPECT_EQ(b3.fields[1].name, "zx");
    EXPECT_EQ(b3.fields[2].name, "xy");
    const TypeInfo& r3 = type_of<Rotor3>();
    ASSERT_EQ(r3.fields.size(), 4u);
    EXPECT_EQ(r3.fields[0].name, "s");
    EXPECT_EQ(r3.fields[3].name, "xy");
    for (const auto& f : r3.fields) EXPECT_EQ(f.type, &type_of<double>());
    EXPECT_EQ(type_of<Rotor2>().type_ident, "Rotor2");
    EXPECT_EQ(*type_of<Rotor2>().root_module_name(), "exec_graph_runner");
    EXPECT_EQ(type_of<Vec4>().kind, Kind::struct_);
    // A type is identified by the address of its TypeInfo, so both threads have to get the same
    // one. Each thread writes its own slot, and the joins come before the reads.
    const TypeInfo* seen[2] = {};
    std::thread a([&] { seen[0] = Value::make(Vec4{}).type(); });
    std::thread b([&] { seen[1] = Value::make(Vec4{}).type(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], &type_of<Vec4>());
}

TEST(GeomReflect, FieldLookupIsExact) {
    const Value v = Value::make(Vec2{1, 2});
    EXPECT_EQ(*v.ref().field("x").downcast<double>(), 1.0);
    EXPECT_FALSE(v.ref().field("X"));
    EXPECT_FALSE(v.ref().field("x "));
    EXPECT_FALSE(v.ref().field("xy"));
    EXPECT_FALSE(Value::make(Bivec2{3}).ref().field("x"));
    // xy sits at index 0, 2, 1 and 3 in these four types, so a lookup that went by position would
    // fail.
    for (const Value& w : {Value::make(Bivec2{3}), Value::make(Bivec3{0, 0, 3}), Value::make(Rotor2{0, 3}),
                           Value::make(Rotor3{0, 0, 0, 3})})
        EXPECT_EQ(*w.ref().field("xy").downcast<double>(), 3.0) << w.ref().type_path();
    // An index one past the last field gives an empty result, for the value and for the name.
    EXPECT_FALSE(v.ref().field(2));
    EXPECT_FALSE(v.ref().name_at(2));
    EXPECT_EQ(*Value::make(Vec4{}).ref().name_at(3), "w");
    EXPECT_EQ(*Value::make(Rotor3{}).ref().name_at(0), "s");
}

TEST(GeomReflect, FromReflectIsLenient) {
    auto v3 = from_reflect_as<Vec3>(dyn_struct({{"x", Value::make(2.5)}}).ref());
    ASSERT_TRUE(v3);
    EXPECT_EQ(v3->x, 2.5);
    EXPECT_EQ(v3->y, 0.0);
    // An f32 is not widened to f64: the field is passed over and x keeps its default 0.0, while y
    // is still read.
    auto v2 = from_reflect_as<Vec2>(dyn_struct({{"x", Value::make(1.0f)}, {"y", Value::make(2.0)}}).ref());
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->x, 0.0);
    EXPECT_EQ(v2->y, 2.0);
    auto r2 = from_reflect_as<Rotor2>(dyn_struct({}).ref());
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->s, 0.0);
    // Source fields without a counterpart, here w, are ignored.
    auto from_v4 = from_reflect_as<Vec3>(Value::make(Vec4{1, 2, 3, 4}).ref());
    ASSERT_TRUE(from_v4);
    EXPECT_EQ(from_v4->z, 3.0);
    // Leniency covers fields only. A source that is not a struct, such as a number or a list,
    // gives no value at all.
    EXPECT_FALSE(from_reflect<Vec2>(Value::make(1.0).ref()));
    EXPECT_FALSE(from_reflect<Vec2>(dyn_list({}).ref()));
    auto b2 = from_reflect_as<Bivec2>(Value::make(Rotor2{1, 0.5}).ref());
    ASSERT_TRUE(b2);
    EXPECT_EQ(b2->xy, 0.5);
}

TEST(GeomReflect, ApplyCopiesMatchingNames) {
    Value v2 = Value::make(Vec2{0, 0});
    ASSERT_TRUE(apply(v2.as_mut(), Value::make(Vec3{1, 2, 3}).ref()));
    EXPECT_EQ(v2.get<Vec2>().x, 1.0);
    EXPECT_EQ(v2.get<Vec2>().y, 2.0);

    Value v3 = Value::make(Vec3{0, 0, 9});
    // Fields that the source lacks keep their old value, so z stays 9. from_reflect starts from
    // defaults instead.
    ASSERT_TRUE(apply(v3.as_mut(), Value::make(Vec2{1, 2}).ref()));
    EXPECT_EQ(v3.get<Vec3>().z, 9.0);

    Value untouched = Value::make(Vec2{4, 5});
    // No name in common still counts as success and changes nothing.
    ASSERT_TRUE(apply(untouched.as_mut(), Value::make(Rotor2{1, 1}).ref()));
    EXPECT_EQ(untouched.get<Vec2>().x, 4.0);

    Value b3 = Value::make(Bivec3{});
    // By name zx is 2; taking the field at the same index would give 1, because the rotor starts
    // with s.
    ASSERT_TRUE(apply(b3.as_mut(), Value::make(Rotor3{9, 1, 2, 3}).ref()));
    EXPECT_EQ(b3.get<Bivec3>().zx, 2.0);

    ASSERT_TRUE(apply(v2.as_mut(),
                      dyn_struct({{"x", Value::make(7.0)}, {"y", Value::make(8.0)}, {"q", Value::make(1)}}).ref()));
    EXPECT_EQ(v2.get<Vec2>().y, 8.0);
}

TEST(GeomReflect, ApplyFailuresKeepEarlierFields) {
    Value v = Value::make(Vec2{1, 1});
    auto kind = apply(v.as_mut(), Value::make(Array<double>{1.0}).ref());
    ASSERT_FALSE(kind);
    EXPECT_EQ(kind.error(), ApplyError::kind_mismatch(Kind::list, Kind::struct_));
    auto f32 = apply(v.as_mut(), dyn_struct({{"x", Value::make(1.0f)}}).ref());
    ASSERT_FALSE(f32);
    EXPECT_EQ(f32.error(), ApplyError::type_mismatch("f32", "f64"));

    // Fields are written as they are reached, with no rollback: x is already 5 when y fails, and y
    // keeps its 1. After an error the target can be half updated.
    auto partial = apply(v.as_mut(), dyn_struct({{"x", Value::make(5.0)}, {"y", Value::make(std::int64_t{2})}}).ref());
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error(), ApplyError::type_mismatch("i64", "f64"));
    EXPECT_EQ(v.get<Vec2>().x, 5.0);
    EXPECT_EQ(v.get<Vec2>().y, 1.0);
}

TEST(GeomReflect, DynamicRoundTripEqualityAndDebug) {
    const Value b3 = Value::make(Bivec3{1, 2, 3});
    // The dynamic copy still reports the path of the type it came from and keeps the field order.
    const Value d = to_dynamic(b3.ref());
    ASSERT_TRUE(d.ref().is_dynamic());
    EXPECT_EQ(d.ref().type_path(), "exec_graph_runner::geom::types::Bivec3");
    EXPECT_EQ(*d.ref().name_at(0), "yz");
    EXPECT_EQ(*d.ref().name_at(2), "xy");
    Value target = Value::make(Bivec3{});
    ASSERT_TRUE(apply(target.as_mut(), d.ref()));
    EXPECT_EQ(partial_eq(target.ref(), b3.ref()), true);

    // Equality: same names in any order, exactly f64.
    EXPECT_EQ(partial_eq(Value::make(Vec2{1, 2}).ref(), dyn_struct({{"y", Value::make(2.0)}, {"x", Value::make(1.0)}}).ref()),
              true);
    EXPECT_EQ(partial_eq(Value::make(Vec2{1, 2}).ref(), dyn_struct({{"x", Value::make(1.0f)}, {"y", Value::make(2.0)}}).ref()),
              false);
    // Equal numbers are not enough: the field names have to match too, and Vec2 and Rotor2 differ
    // in theirs.
    EXPECT_EQ(partial_eq(Value::make(Vec2{0, 0}).ref(), Value::make(Rotor2{0, 0}).ref()), false);
    // Fields compare as numbers, so the two zeros are equal, and a clone that holds NaN is unequal
    // to its source. The clone below is therefore checked with isnan.
    EXPECT_EQ(partial_eq(Value::make(Vec2{-0.0, 0}).ref(), Value::make(Vec2{0.0, 0}).ref()), true);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Value n = Value::make(Vec2{nan, 1});
    auto c = clone(n.ref());
    ASSERT_TRUE(c);
    EXPECT_TRUE(std::isnan(c->get<Vec2>().x));
    EXPECT_EQ(partial_eq(c->ref(), n.ref()), false);

    EXPECT_EQ(debug_text(Value::make(Vec2{1, 2.5}).ref()), "Vec2 { x: 1.0, y: 2.5 }");
    EXPECT_EQ(debug_text(Value::make(Rotor3{}).ref()), "Rotor3 { s: 0.0, yz: 0.0, zx: 0.0, xy: 0.0 }");
    // Hashing these structs gives an empty optional, so a caller has to handle a value without a
    // hash.
    EXPECT_EQ(reflect_hash(Value::make(Vec2{}).ref()), std::nullopt);
}

}  // namespace
