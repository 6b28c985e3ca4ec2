// Operator records of the core data types: equality, ordering, text, interpolation, float
// checks, JSON equality, and their installation into a registry.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "exec-graph-runner/core/text.hpp"
#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/geom/types.hpp"
#include "exec-graph-runner/nodes/json/json_value.hpp"
#include "exec-graph-runner/nodes/operators/records.hpp"
#include "exec-graph-runner/nodes/variables2/var_name.hpp"
#include "exec-graph-runner/tests/registry_test_fixture.hpp"

namespace {

using namespace exec_graph_runner;
using core::Value;
using geom::types::Bivec2;
using geom::types::Bivec3;
using geom::types::Rotor2;
using geom::types::Rotor3;
using geom::types::Vec2;
using geom::types::Vec3;
using geom::types::Vec4;
namespace ops = nodes::operators;

// Exercises the operator records of the core types by calling them the way a graph would, on boxed
// values seen through refs. Small template helpers box plain operands, run one kind of record and
// hand back a plain result, so the tests can state expected values directly. Integer, float,
// vector and rotor interpolation are checked separately because their rounding and failure rules
// differ. The last two tests cover what the records do with operands of a foreign type, and which
// records the installers attach to which registered type.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Runs eq and ne on the same pair, so each equality case also checks the negation. For NaN against
// NaN this means eq gives false and ne must give true. The boxed temporaries live until the end of
// each call expression, which keeps their refs valid during the call.
template <class T>
bool eq(const T& a, const T& b) {
    const auto r = ops::eq_record<T>().eq(Value::make(a).ref(), Value::make(b).ref());
    EXPECT_TRUE(r.has_value());
    const auto n = ops::eq_record<T>().ne(Value::make(a).ref(), Value::make(b).ref());
    EXPECT_TRUE(n.has_value());
    EXPECT_NE(*r, *n) << "not equal must negate equal";
    return *r;
}

TEST(OpsEq, FloatsGeometryAndStrings) {
    EXPECT_FALSE(eq(nan, nan));
    EXPECT_TRUE(eq(0.0, -0.0));
    EXPECT_FALSE(eq(std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()));
    // One NaN component is enough to make a vector unequal to an identical copy of itself.
    EXPECT_FALSE(eq(Vec3{1, nan, 2}, Vec3{1, nan, 2}));
    EXPECT_TRUE(eq(Vec3{1, 0.0, 2}, Vec3{1, -0.0, 2}));
    // Components are compared exactly, with no tolerance: a difference of 1e-300 already counts.
    EXPECT_FALSE(eq(Rotor3{1, 0, 0, 0}, Rotor3{1, 0, 0, 1e-300}));
    EXPECT_TRUE(eq(std::string("ab"), std::string("ab")));
    // The second string has length 3 with a NUL as its last byte. A comparison that stopped at the
    // NUL would wrongly call the two equal.
    EXPECT_FALSE(eq(std::string("ab"), std::string("ab\0", 3)));
    EXPECT_TRUE(eq(core::Text{"x"}, core::Text{"x"}));
    EXPECT_FALSE(eq(nodes::variables2::VarName{"x"}, nodes::variables2::VarName{"y"}));
    EXPECT_TRUE(eq(core::i128(-1), core::i128(-1)));
    // The low 64 bits of 2^100 are all zero, so comparing only the low half would report equality
    // with 0.
    EXPECT_FALSE(eq(core::u128(1) << 100, core::u128(0)));
}

TEST(OpsEq, JsonValuesCompareDeeply) {
    const auto j = [](const char* text) { return boost::json::parse(text); };
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Key order in an object does not matter, element order in an array does, and the kind of a
    // number counts. "1" parses as an integer and "1.0" as a double, so they differ, while "0.0"
    // and "-0.0" are both doubles and compare equal.
    const Case cases[] = {
        {"1", "1.0", false},
        {"1", "1", true},
        {"-1", "-1", true},
        {"{\"a\":1,\"b\":[true,null]}", "{\"b\":[true,null],\"a\":1}", true},
        {"{\"a\":1}", "{\"a\":1,\"b\":2}", false},
        {"{\"a\":1,\"b\":2}", "{\"a\":1,\"c\":2}", false},
        {"[1,2]", "[2,1]", false},
        {"[1,2]", "[1,2]", true},
        {"null", "null", true},
        {"1", "\"1\"", false},
        {"0.0", "-0.0", true},
        {"false", "null", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ops::json_value_eq(j(c.a), j(c.b)), c.equal) << c.a << " vs " << c.b;
    // An integer too large for the signed form is held unsigned, and never equals a float.
    EXPECT_FALSE(ops::json_value_eq(boost::json::value(std::uint64_t{1}), boost::json::value(std::int64_t{1})));
    // The same deep comparison has to be reachable through the equality record of the wrapper
    // type, nested containers included.
    EXPECT_TRUE(eq(nodes::json::JsonValue(j("{\"x\":[1,{}]}")), nodes::json::JsonValue(j("{\"x\":[1,{}]}"))));
}

// Gives the four answers in the order lt, le, gt, ge. The boxed operands are named locals because
// their refs are used by four separate calls.
template <class T>
std::array<bool, 4> ord(const T& a, const T& b) {
    const auto rec = ops::ord_record<T>();
    const auto ra = Value::make(a);
    const auto rb = Value::make(b);
    return {*rec.lt(ra.ref(), rb.ref()), *rec.le(ra.ref(), rb.ref()), *rec.gt(ra.ref(), rb.ref()),
            *rec.ge(ra.ref(), rb.ref())};
}

TEST(OpsOrd, Table) {
    using A = std::array<bool, 4>;  // lt, le, gt, ge
    // NaN is unordered on either side, so all four answers are false. An le computed as "not gt"
    // would give true here.
    EXPECT_EQ(ord(nan, 1.0), (A{false, false, false, false}));
    EXPECT_EQ(ord(1.0, nan), (A{false, false, false, false}));
    // The two zeros are equal, so just le and ge hold although the sign bits differ.
    EXPECT_EQ(ord(-0.0, 0.0), (A{false, true, false, true}));
    EXPECT_EQ(ord(std::numeric_limits<float>::quiet_NaN(), 0.0f), (A{false, false, false, false}));
    EXPECT_EQ(ord(false, true), (A{true, true, false, false}));
    // When one string is a prefix of the other, the shorter one sorts first.
    EXPECT_EQ(ord(std::string("a"), std::string("ab")), (A{true, true, false, false}));
    // The order is by byte value without case folding: "B" is 0x42 and "a" is 0x61.
    EXPECT_EQ(ord(std::string("B"), std::string("a")), (A{true, true, false, false}));
    EXPECT_EQ(ord(std::string("x"), std::string("x")), (A{false, true, false, true}));
    // Bytes are unsigned: a UTF-8 lead byte sorts after ASCII.
    EXPECT_EQ(ord(std::string("\xc3\xa9"), std::string("z")), (A{false, false, true, true}));
    EXPECT_EQ(ord(core::i128(-1), core::i128(0)), (A{true, true, false, false}));
    EXPECT_EQ(ord(~core::u128(0), core::u128(1) << 127), (A{false, false, true, true}));
    EXPECT_EQ(ord(std::int8_t{-128}, std::int8_t{127}), (A{true, true, false, false}));
    // Read as signed, the left operand would be -1 and sort below 0, so this row pins the unsigned
    // comparison.
    EXPECT_EQ(ord(std::uint64_t{~0ull}, std::uint64_t{0}), (A{false, false, true, true}));
}

// A failed conversion yields "<error>", so the caller's comparison fails too and shows which row
// was at fault.
template <class T>
std::string text(const T& v) {
    const auto r = ops::to_string_record<T>().to_string(Value::make(v).ref());
    EXPECT_TRUE(r.has_value());
    return r.value_or("<error>");
}

TEST(OpsToString, Table) {
    EXPECT_EQ(text(std::int8_t{-128}), "-128");
    EXPECT_EQ(text(core::u128(0)), "0");
    // This is 2^128 - 1, which needs all 39 digits and is beyond what 64-bit formatting can print.
    EXPECT_EQ(text(~core::u128(0)), "340282366920938463463374607431768211455");
    // The shift sets just the sign bit and so gives the minimum, -2^127. Its magnitude has no
    // positive i128 counterpart, so text made by negating the value in its own type would
    // overflow.
    EXPECT_EQ(text(core::i128(1) << 127), "-170141183460469231731687303715884105728");
    EXPECT_EQ(text(std::uint8_t{255}), "255");
    EXPECT_EQ(text(1.0), "1");
    // Large doubles are written out in full digits, without an exponent.
    EXPECT_EQ(text(1e21), "1000000000000000000000");
    EXPECT_EQ(text(0.1), "0.1");
    EXPECT_EQ(text(0.001), "0.001");
    // The shortest text is chosen for the float itself. Widened to double first, 0.1f would show
    // extra digits such as 0.10000000149.
    EXPECT_EQ(text(0.1f), "0.1");
    EXPECT_EQ(text(-0.0), "-0");
    // The sign of a NaN is dropped, whereas negative zero and negative infinity keep theirs.
    EXPECT_EQ(text(-nan), "NaN");
    EXPECT_EQ(text(-inf), "-inf");
    EXPECT_EQ(text(inf), "inf");
    EXPECT_EQ(text(true), "true");
    EXPECT_EQ(text(false), "false");
    EXPECT_EQ(text(Vec4{1, 2, 3, 4}), "X=1, Y=2, Z=3, W=4");
    EXPECT_EQ(text(Vec2{1, 2.5}), "X=1, Y=2.5");
    EXPECT_EQ(text(Vec3{1, 2, -3}), "X=1, Y=2, Z=-3");
    EXPECT_EQ(text(Rotor2{1, 0}), "1=1, XY=0");
    EXPECT_EQ(text(Bivec2{0.25}), "XY=0.25");
    // The scalar part is labelled "1" and comes first, followed by the planes in the order YZ, ZX,
    // XY.
    EXPECT_EQ(text(Rotor3{1, 0, 0, 0}), "1=1, YZ=0, ZX=0, XY=0");
    EXPECT_EQ(text(Bivec3{0.5, -1, 2}), "YZ=0.5, ZX=-1, XY=2");
    EXPECT_EQ(text(std::string()), "");
    // Strings come out verbatim: the quote and the newline are not escaped and no quotes are added
    // around the text.
    EXPECT_EQ(text(std::string("a\"\n\xc3\xa9")), "a\"\n\xc3\xa9");
    EXPECT_EQ(text(core::Text{"{x}"}), "{x}");
    EXPECT_EQ(text(nodes::variables2::VarName{"v 1"}), "v 1");
    // JSON is printed compactly. The spaces of the source are gone, but the keys stay in the order
    // they were written, "b" before "a".
    EXPECT_EQ(text(nodes::json::JsonValue(boost::json::parse(" { \"b\" : [1, 2.5, null], \"a\" : \"x\" } "))),
              "{\"b\":[1,2.5,null],\"a\":\"x\"}");
}

// Passes a failure on instead of asserting success, because overflow is an expected outcome for
// integers. The downcast also checks that the result has the operand type, and the value is copied
// out before the box that owns it goes away.
template <class T>
support::Result<T> lerp(const T& a, const T& b, double alpha) {
    auto r = ops::lerp_record<T>().lerp(Value::make(a).ref(), Value::make(b).ref(), alpha);
    if (!r) return std::unexpected(r.error());
    const T* v = r->ref().template downcast<T>();
    EXPECT_NE(v, nullptr);
    return *v;
}

// An empty `expected` means that the call must fail with the overflow error. Callers name T
// explicitly so that plain int literals convert to the narrow type under test.
template <class T>
void expect_lerp(T a, T b, double alpha, std::optional<T> expected) {
    const auto r = lerp(a, b, alpha);
    if (expected) {
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_TRUE(*r == *expected);
    } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "integer overflow");
    }
}

TEST(OpsLerp, Integers) {
    using std::nullopt;
    // 10 + 0.55 * 10 = 15.5, and the fraction is cut off, giving 15 rather than 16.
    expect_lerp<std::uint8_t>(10, 20, 0.55, 15);
    // 0 - 0.25 * 10 = -2.5 becomes -2: the cut goes toward zero, where a floor would give -3.
    expect_lerp<std::int32_t>(0, 10, -0.25, -2);
    expect_lerp<std::int8_t>(-50, 50, 0.5, 0);
    // 1 + 2 * 254 = 509 does not fit in 255.
    expect_lerp<std::uint8_t>(1, 255, 2.0, nullopt);
    // For integers a NaN alpha counts as no step at all, so the result is A.
    expect_lerp<std::int64_t>(5, 9, nan, 5);
    // 7 - 0.5 * 8993 is about -4490, below the range of an unsigned type.
    expect_lerp<std::uint16_t>(7, 9000, -0.5, nullopt);
    // A difference beyond the type is computed wide; only the result has to fit.
    expect_lerp<std::uint8_t>(20, 10, 0.0, 20);
    expect_lerp<std::uint8_t>(20, 10, 0.5, 15);
    expect_lerp<std::int8_t>(100, -100, 0.5, 0);
    expect_lerp<std::int8_t>(100, -100, 1.0, -100);
    // 100 + 1.5 * -200 = -200 lies below the minimum of -128, although the same operands work for
    // alpha 0.5 and 1.
    expect_lerp<std::int8_t>(100, -100, 1.5, nullopt);
    // A step past the type is an overflow, never a silently clamped value.
    expect_lerp<std::int8_t>(-100, -50, 5.0, nullopt);
    expect_lerp<std::int64_t>(0, 1, 1e300, nullopt);
    expect_lerp<std::int64_t>(0, 1, -inf, nullopt);
    // The difference rounds up to 2^64 as a double; alpha 1 still reaches B exactly.
    expect_lerp<std::uint64_t>(0, ~0ull, 1.0, ~0ull);
    // From one end of the range to the other the difference is 2^64 - 1, which the signed type
    // cannot hold. The next case covers the same span downwards.
    expect_lerp<std::int64_t>(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                              1.0, std::numeric_limits<std::int64_t>::max());
    expect_lerp<std::int64_t>(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                              1.0, std::numeric_limits<std::int64_t>::min());
    // Shifting 1 into the sign bit gives the minimum, and flipping all its bits gives the maximum.
    const core::i128 min128 = core::i128(1) << 127;
    const core::i128 max128 = ~min128;
    // The difference is 2^128 - 1, too large for i128 itself, yet alpha 1 must land exactly on B.
    expect_lerp<core::i128>(min128, max128, 1.0, max128);
    expect_lerp<core::i128>(max128, min128, 0.0, max128);
    expect_lerp<core::i128>(-4, 4, 0.5, 0);
    expect_lerp<core::u128>(~core::u128(0), 0, 1.0, core::u128(0));
    // Going one and a half times the way from the maximum down to 0 ends below zero, which is an
    // overflow for an unsigned type.
    expect_lerp<core::u128>(~core::u128(0), 0, 1.5, nullopt);
}

TEST(OpsLerp, FloatsAndVectors) {
    EXPECT_EQ(*lerp(1.0, 3.0, 0.5), 2.0);
    EXPECT_EQ(*lerp(0.0f, 10.0f, 0.1), 1.0f);
    EXPECT_EQ(*lerp(1.0f, 3.0f, 0.5), 2.0f);
    // Alpha 0 is not a shortcut to A: infinity times 0 is NaN, and that reaches the result.
    EXPECT_TRUE(std::isnan(*lerp(0.0, inf, 0.0)));
    // Floats pass a NaN alpha on, unlike the integer forms, which return A for it.
    EXPECT_TRUE(std::isnan(*lerp(1.0, 2.0, nan)));
    const Vec2 v = *lerp(Vec2{0, 0}, Vec2{2, 4}, 0.5);
    EXPECT_EQ(v.x, 1.0);
    EXPECT_EQ(v.y, 2.0);
    // The vector form reproduces B at alpha 1 where the float form may not.
    const double a = 0.1, b = 0.7;
    EXPECT_EQ(lerp(Vec2{a, a}, Vec2{b, b}, 1.0)->x, b);
    // The signs are read with signbit because -0.0 == 0.0 would hide a difference. The common form
    // a + (b - a) * t gives +0.0 for this zx pair, so switching to it would fail here.
    const Bivec3 z = *lerp(Bivec3{1, 0.0, 0}, Bivec3{1, -0.0, 0}, 0.5);
    EXPECT_TRUE(std::signbit(z.zx));
    EXPECT_FALSE(std::signbit(z.xy));
    // 4 + 0.25 * (8 - 4) = 5, which shows that the fourth component is interpolated as well.
    const Vec4 w = *lerp(Vec4{1, 2, 3, 4}, Vec4{5, 6, 7, 8}, 0.25);
    EXPECT_EQ(w.w, 5.0);
    EXPECT_EQ(lerp(Bivec2{2}, Bivec2{4}, 0.5)->xy, 3.0);
}

TEST(OpsSlerp, Rotors) {
    const auto rec = ops::slerp_record<Rotor2>();
    const auto slerp2 = [&](Rotor2 a, Rotor2 b, double t) {
        auto r = rec.slerp(Value::make(a).ref(), Value::make(b).ref(), t);
        EXPECT_TRUE(r.has_value());
        return *r->ref().downcast<Rotor2>();
    };
    // As component pairs these two lie a quarter turn apart, so the halfway rotor has both
    // components equal to the square root of 0.5.
    const Rotor2 a{1, 0}, b{0, 1};
    const Rotor2 h = slerp2(a, b, 0.5);
    EXPECT_NEAR(h.s, std::sqrt(0.5), 1e-12);
    EXPECT_NEAR(h.xy, std::sqrt(0.5), 1e-12);
    const Rotor2 at0 = slerp2(a, b, 0.0);
    // The start is reproduced exactly, while the end is only required to be within 1e-12.
    EXPECT_EQ(at0.s, 1.0);
    EXPECT_EQ(at0.xy, 0.0);
    const Rotor2 at1 = slerp2(a, b, 1.0);
    EXPECT_NEAR(at1.s, 0.0, 1e-12);
    EXPECT_NEAR(at1.xy, 1.0, 1e-12);
    // Equal and opposite rotors are interpolated linearly instead of dividing 0 by 0.
    const Rotor2 same = slerp2(a, a, 0.3);
    EXPECT_EQ(same.s, 1.0);
    const Rotor2 opposite = slerp2(a, Rotor2{-1, 0}, 0.5);
    EXPECT_FALSE(std::isnan(opposite.s));
    // The linear midpoint of 1 and -1 is exactly 0. The result is therefore not scaled back to
    // unit length, which would divide 0 by 0.
    EXPECT_EQ(opposite.s, 0.0);

    // rotor3: the shorter arc (B negated when the dot product is negative).
    const double c = std::sqrt(0.5);
    // The dot product is about -0.71, so B is used as {c, 0, 0, c}, 45 degrees from A. Halfway is
    // 22.5 degrees, where s is about 0.92. Along the longer arc s would be about 0.38 and miss the
    // 0.9 bound.
    const Rotor3 r3 = ops::rotor3_slerp(Rotor3{1, 0, 0, 0}, Rotor3{-c, 0, 0, -c}, 0.5);
    EXPECT_GT(r3.s, 0.9);
    EXPECT_NEAR(r3.s * r3.s + r3.xy * r3.xy, 1.0, 1e-12);
    // An alpha outside 0 to 1 is accepted, and identical rotors stay where they are even at 2.
    const Rotor3 lin = ops::rotor3_slerp(Rotor3{1, 0, 0, 0}, Rotor3{1, 0, 0, 0}, 2.0);
    EXPECT_EQ(lin.s, 1.0);
}

TEST(OpsNaN, FloatChecks) {
    struct Case {
        double v;
        bool is_nan;
        bool is_finite;
    };
    // The two checks are not opposites: the infinities are neither NaN nor finite.
    const Case cases[] = {{nan, true, false}, {inf, false, false}, {-inf, false, false},
                          {std::numeric_limits<double>::max(), false, true}, {-0.0, false, true}};
    const auto rec = ops::nan_record<double>();
    for (const auto& c : cases) {
        EXPECT_EQ(*rec.is_nan(Value::make(c.v).ref()), c.is_nan) << c.v;
        EXPECT_EQ(*rec.is_finite(Value::make(c.v).ref()), c.is_finite) << c.v;
    }
    const auto f = ops::nan_record<float>();
    EXPECT_TRUE(*f.is_finite(Value::make(std::numeric_limits<float>::max()).ref()));
    EXPECT_FALSE(*f.is_finite(Value::make(std::numeric_limits<float>::infinity()).ref()));
}

// Records compare the exact type of their operands and do no numeric conversion, so an i32 holding
// 1 is refused by an i64 record.
TEST(OpsRecords, WrongOperandTypeIsInvalidType) {
    const Value i32 = Value::make(std::int32_t{1});
    const Value i64 = Value::make(std::int64_t{1});
    const Value txt = Value::make(core::Text{"a"});
    const Value str = Value::make(std::string("a"));
    const auto expect_invalid = [](const auto& r) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "invalid type");
    };
    // The wrong type stands first here and second in the next call, since both operands have to be
    // checked.
    expect_invalid(ops::eq_record<std::int64_t>().eq(i32.ref(), i64.ref()));
    expect_invalid(ops::eq_record<std::int64_t>().ne(i64.ref(), i32.ref()));
    // Text and std::string are different types to a record although both hold characters.
    expect_invalid(ops::eq_record<std::string>().eq(txt.ref(), txt.ref()));
    expect_invalid(ops::ord_record<std::string>().lt(str.ref(), txt.ref()));
    expect_invalid(ops::ord_record<std::int64_t>().ge(i32.ref(), i32.ref()));
    expect_invalid(ops::to_string_record<std::int64_t>().to_string(i32.ref()));
    expect_invalid(ops::lerp_record<std::int64_t>().lerp(i64.ref(), i32.ref(), 0.5));
    expect_invalid(ops::slerp_record<Rotor2>().slerp(Value::make(Vec2{}).ref(), Value::make(Rotor2{}).ref(), 0.5));
    expect_invalid(ops::nan_record<double>().is_nan(Value::make(1.0f).ref()));
    // An empty ref is reported as the wrong type too, instead of being read.
    expect_invalid(ops::nan_record<float>().is_finite(core::Ref{}));
}

TEST(OpsRecords, InstalledPerTheTraitTable) {
    using namespace registry;
    Registry r = registry::testing::scalar_registry();
    // The type is added here, ahead of the call that installs its own operator records.
    register_type<nodes::variables2::VarName>(r, "var_name", "", Color::Green, 1);
    ops::install_scalar_operator_records(r);
    ops::install_var_name_operator_records(r);
    struct Case {
        const char* type;
        bool ord, lerp, nan;
    };
    const Case cases[] = {{"boolean", true, false, false}, {"string", true, false, false},
                          {"text", false, false, false},   {"var_name", false, false, false},
                          {"u8", true, true, false},       {"i128", true, true, false},
                          {"f32", true, true, true},       {"f64", true, true, true}};
    // Text conversion and equality are expected for each listed type and spherical interpolation
    // for none of them. The other three must be present or absent exactly as the row says, so an
    // extra record fails as well as a lacking one.
    for (const auto& c : cases) {
        const DataTypeId id = registry::testing::id_of(r, c.type);
        EXPECT_NE(find_trait_data<ReflectToString>(r, id), nullptr) << c.type;
        EXPECT_NE(find_trait_data<ReflectEq>(r, id), nullptr) << c.type;
        EXPECT_EQ(find_trait_data<ReflectOrd>(r, id) != nullptr, c.ord) << c.type;
        EXPECT_EQ(find_trait_data<ReflectLerp>(r, id) != nullptr, c.lerp) << c.type;
        EXPECT_EQ(find_trait_data<ReflectCheckNaN>(r, id) != nullptr, c.nan) << c.type;
        EXPECT_EQ(find_trait_data<ReflectSlerp>(r, id), nullptr) << c.type;
    }
    // Being registered does not by itself bring an equality record.
    EXPECT_EQ(find_trait_data<ReflectEq>(r, registry::testing::id_of(r, "uuid")), nullptr);
    // The installed record is the type's own: an i64 record refuses an i32 value.
    const auto* eq64 = find_trait_data<ReflectEq>(r, registry::testing::id_of(r, "i64"));
    ASSERT_NE(eq64, nullptr);
    EXPECT_TRUE(*eq64->eq(Value::make(std::int64_t{3}).ref(), Value::make(std::int64_t{3}).ref()));
    EXPECT_FALSE(eq64->eq(Value::make(std::int32_t{3}).ref(), Value::make(std::int64_t{3}).ref()).has_value());
}

}  // namespace
