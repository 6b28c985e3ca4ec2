// Geometry node bodies: component arithmetic, metrics and products, rotors and rotations,
// with the degenerate inputs (zero vectors, NaN, signed zeros, gimbal lock).

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "exec-graph-runner/nodes/geometry/functions.hpp"

namespace exec_graph_runner::nodes::geometry {
namespace {

// Calls the geometry node bodies directly, without a graph, and compares their results with
// literal values or with a second way of reaching the same value. Most checks take one path: ok
// unwraps the body's Result, an overload of c flattens the value into an array in a fixed
// component order, and expect_components compares the arrays. With the default tolerance of 0 that
// comparison is exact down to the sign of zeros and NaN, so the literals pin rounding as well as
// mathematics. The tests share no state and can run in any order.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double pi = std::numbers::pi;

// Unwraps a body's result: none of them fails.
template <class T>
T ok(Result<T> r) {
    // EXPECT lets the test go on after a failed Result. The fallback T{} then keeps value access
    // defined, and later comparisons run against a default value.
    EXPECT_TRUE(r.has_value());
    return r.value_or(T{});
}

// Bitwise equality, so that signs of zeros and NaN count.
bool same(double a, double b) {
    // NaN compares unequal to itself, and 0.0 == -0.0 holds, so neither case can be left to ==
    // alone. NaN payload bits are not compared.
    return std::isnan(a) ? std::isnan(b) && std::signbit(a) == std::signbit(b)
                         : a == b && std::signbit(a) == std::signbit(b);
}

// std::to_string prints six decimals, so two values that differ in the sixteenth digit read alike
// in a failure message. The suffix makes the sign explicit, for NaN as well.
std::string text(double x) { return std::to_string(x) + (std::signbit(x) ? "(neg)" : ""); }

// N is deduced from got alone, which is what allows want to be a bare braced list. A list that is
// too short still compiles and expects 0.0 in the missing places. A nonzero tol switches to
// EXPECT_NEAR, which ignores the sign of a zero and fails on NaN.
template <std::size_t N>
void expect_components(const std::array<double, N>& got, const std::array<double, N>& want, double tol = 0.0) {
    for (std::size_t i = 0; i < N; ++i) {
        if (tol == 0.0)
            EXPECT_TRUE(same(got[i], want[i])) << "component " << i << ": " << text(got[i]) << " vs " << text(want[i]);
        else
            EXPECT_NEAR(got[i], want[i], tol) << "component " << i;
    }
}

// The expected lists in the tests below follow the orders set by these overloads: a rotor starts
// with its scalar s, and bivector parts run yz, zx, xy.
std::array<double, 2> c(const Vec2& v) { return {v.x, v.y}; }
std::array<double, 3> c(const Vec3& v) { return {v.x, v.y, v.z}; }
std::array<double, 4> c(const Vec4& v) { return {v.x, v.y, v.z, v.w}; }
std::array<double, 1> c(const Bivec2& v) { return {v.xy}; }
std::array<double, 3> c(const Bivec3& v) { return {v.yz, v.zx, v.xy}; }
std::array<double, 2> c(const Rotor2& v) { return {v.s, v.xy}; }
std::array<double, 4> c(const Rotor3& v) { return {v.s, v.yz, v.zx, v.xy}; }

// ---- arithmetic ----

TEST(GeomArithmeticTest, SplatAddAndNeg) {
    expect_components(c(ok(splat<Vec4>(2.5))), {2.5, 2.5, 2.5, 2.5});
    // The sign of a NaN counts in the comparison, so splat has to copy the value through
    // unchanged.
    expect_components(c(ok(splat<Vec2>(-nan))), {-nan, -nan});
    expect_components(c(ok(add(Vec3{1, 2, 3}, Vec3{10, 20, 30}))), {11, 22, 33});
    expect_components(c(ok(add(Rotor2{1, 2}, Rotor2{0.5, -4}))), {1.5, -2});
    // zx keeps the sign of -((-B) - A): an exact zero sum is -0.0 unless both are +0.0.
    expect_components(c(ok(add(Bivec3{1, 1, 1}, Bivec3{-1, -1, -1}))), {0.0, -0.0, 0.0});
    expect_components(c(ok(add(Rotor3{1, 1, 1, 1}, Rotor3{-1, -1, -1, -1}))), {0.0, 0.0, -0.0, 0.0});
    // With A = B = 0.0 the zx formula gives -((-0.0) - 0.0) = -(-0.0) = 0.0, the one case where
    // the zero comes out positive.
    expect_components(c(ok(add(Bivec3{0.0, 0.0, 0.0}, Bivec3{0.0, 0.0, 0.0}))), {0.0, 0.0, 0.0});
    expect_components(c(ok(add(Bivec3{-0.0, -0.0, -0.0}, Bivec3{-0.0, -0.0, -0.0}))), {-0.0, -0.0, -0.0});
    // Negation has to flip the sign bit. Computing 0 - x would give 0.0 for x = 0 and fail here.
    expect_components(c(ok(neg(Vec2{0, 1}))), {-0.0, -1});
    expect_components(c(ok(neg(Bivec3{-0.0, nan, 2}))), {0.0, -nan, -2});
}

TEST(GeomArithmeticTest, MinAndMaxSkipNaNAndKeepTheFirstOnTies) {
    // The components are independent, so one row can test two situations. In the second row x is
    // NaN on both sides and stays NaN, while y takes the 3 that faces a NaN.
    const struct {
        const char* what;
        Vec2 a, b, min, max;
    } cases[] = {
        {"NaN on either side", {nan, 1}, {2, nan}, {2, 1}, {2, 1}},
        {"NaN on both sides", {nan, nan}, {nan, 3}, {nan, 3}, {nan, 3}},
        {"signed zeros", {0.0, 5}, {-0.0, 5}, {0.0, 5}, {0.0, 5}},
        {"signed zeros swapped", {-0.0, 5}, {0.0, 5}, {-0.0, 5}, {-0.0, 5}},
        {"ordinary", {1, -4}, {-2, 7}, {-2, -4}, {1, 7}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        expect_components(c(ok(min(t.a, t.b))), c(t.min));
        expect_components(c(ok(max(t.a, t.b))), c(t.max));
    }
    // Folded from the left: NaN, NaN, 4 gives 4.
    const Vec3 acc = ok(min(Vec3{nan, 0, 0}, Vec3{nan, 0, 0}));
    expect_components(c(ok(min(acc, Vec3{4, 0, 0}))), {4, 0, 0});
}

TEST(GeomArithmeticTest, DistanceDoesNotScaleAgainstOverflow) {
    EXPECT_EQ(ok(distance(Vec2{3, 0}, Vec2{0, 4})), 5.0);
    // The difference is 2e200 and its square exceeds the largest double, so the root is taken of
    // infinity. A scaled method such as std::hypot would return 2e200 instead.
    EXPECT_EQ(ok(distance(Vec2{1e200, 0}, Vec2{-1e200, 0})), inf);
    EXPECT_EQ(ok(distance(Vec3{1, 2, 3}, Vec3{1, 2, 3})), 0.0);
    EXPECT_EQ(ok(distance(Vec4{1, 1, 1, 1}, Vec4{0, 0, 0, 0})), 2.0);
    // NaN passes through distance, unlike min and max, which skip it.
    EXPECT_TRUE(std::isnan(ok(distance(Vec4{nan, 0, 0, 0}, Vec4{}))));
}

// ---- metrics and products ----

TEST(GeomMetricTest, LengthNormalizeAndDot) {
    EXPECT_EQ(ok(length(Vec2{3, 4})), 5.0);
    EXPECT_EQ(ok(length(Bivec2{-3})), 3.0);
    EXPECT_EQ(ok(length(Rotor3{1, 1, 1, 1})), 2.0);
    EXPECT_EQ(ok(length(Bivec3{2, -3, 6})), 7.0);
    expect_components(c(ok(normalize(Bivec2{-3}))), {-1});
    // These two lines are compared bit for bit. Because 1/5 is rounded before the multiplication,
    // 3 * 0.2 ends one step above 0.6, so exchanging the two methods between vectors and rotors
    // would fail here.
    expect_components(c(ok(normalize(Vec2{3, 4}))), {0.6000000000000001, 0.8}); // x times 1/5
    expect_components(c(ok(normalize(Rotor2{3, 4}))), {0.6, 0.8});              // x divided by 5
    // Every normalize of an all-zero input is NaN in every component.
    for (double x : c(ok(normalize(Vec2{})))) EXPECT_TRUE(std::isnan(x));
    // A zero length leads to NaN by either route: 1/0 is infinity and 0 times infinity is NaN, and
    // 0/0 is NaN directly. No zero vector or error is substituted, so callers have to expect NaN.
    for (double x : c(ok(normalize(Vec3{})))) EXPECT_TRUE(std::isnan(x));
    for (double x : c(ok(normalize(Vec4{})))) EXPECT_TRUE(std::isnan(x));
    for (double x : c(ok(normalize(Bivec2{})))) EXPECT_TRUE(std::isnan(x));
    for (double x : c(ok(normalize(Bivec3{})))) EXPECT_TRUE(std::isnan(x));
    for (double x : c(ok(normalize(Rotor2{})))) EXPECT_TRUE(std::isnan(x));
    for (double x : c(ok(normalize(Rotor3{})))) EXPECT_TRUE(std::isnan(x));
    EXPECT_EQ(ok(dot(Rotor2{1, 2}, Rotor2{3, 4})), 11.0);
    EXPECT_EQ(ok(dot(Rotor3{1, 2, 3, 4}, Rotor3{5, 6, 7, 8})), 70.0);
    EXPECT_EQ(ok(dot(Vec4{1, 2, 3, 4}, Vec4{1, 1, 1, -1})), 2.0);
    // A sum of negative zeros stays negative: the sum starts at the first product.
    EXPECT_TRUE(same(ok(dot(Bivec2{-0.0}, Bivec2{1})), -0.0));
}

TEST(GeomMetricTest, CrossWedgeAndGeometricProducts) {
    const Vec3 x{1, 0, 0}, y{0, 1, 0};
    expect_components(c(ok(vec3_cross(x, y))), {0, 0, 1});
    expect_components(c(ok(vec3_cross(y, x))), {0, 0, -1});
    expect_components(c(ok(vec3_wedge(x, y))), {0, 0, 1});
    expect_components(c(ok(vec3_wedge(y, x))), {0, 0, -1});
    // The yz, zx, xy order lines the wedge up with the x, y, z of the cross product. Here both
    // give (2*6 - 3*5, 3*4 - 1*6, 1*5 - 2*4) = (-3, 6, -3).
    expect_components(c(ok(vec3_wedge(Vec3{1, 2, 3}, Vec3{4, 5, 6}))), c(ok(vec3_cross(Vec3{1, 2, 3}, Vec3{4, 5, 6}))));
    expect_components(c(ok(vec2_wedge(Vec2{1, 0}, Vec2{0, 1}))), {1});
    // The geometric product puts the dot product in s and the wedge in the plane parts: 9 + 16 =
    // 25 and 3*4 - 4*3 = 0.
    expect_components(c(ok(vec2_geom(Vec2{3, 4}, Vec2{3, 4}))), {25, 0});
    expect_components(c(ok(vec3_geom(x, y))), {0, 0, 0, 1});
    expect_components(c(ok(vec3_geom(Vec3{1, 2, 3}, Vec3{4, 5, 6}))), {32, -3, 6, -3});
}

// ---- rotors and rotations ----

TEST(GeomRotorTest, TwoDimensionalRotors) {
    // A rotor holds half the angle, and its plane part is the negated sine: (cos(pi/4),
    // -sin(pi/4)). This sign convention runs through the rotor tests below.
    const Rotor2 quarter = ok(rotor2_from_angle(pi / 2));
    expect_components(c(quarter), {0.7071067811865476, -0.7071067811865475});
    // The two rotor components differ in their last digit, so their squares do not cancel fully
    // and x keeps a remainder of one rounding step instead of 0.
    expect_components(c(ok(vec2_rotate(Vec2{1, 0}, quarter))), {2.220446049250313e-16, 1});
    // Composing is commutative in 2D; two quarter turns make a half turn.
    const Rotor2 eighth = ok(rotor2_from_angle(pi / 4));
    expect_components(c(ok(rotor2_rotate(quarter, eighth))), c(ok(rotor2_rotate(eighth, quarter))));
    expect_components(c(ok(vec2_rotate(Vec2{1, 0}, ok(rotor2_rotate(quarter, quarter))))), {-1, 0}, 1e-15);
    // The plane is used with its given size: a plane of 2 doubles the plane part and leaves s
    // alone, so the rotor is no longer of unit length.
    expect_components(c(ok(rotor2_from_angle_plane(1.0, Bivec2{2}))), {std::cos(0.5), -2 * std::sin(0.5)});
}

TEST(GeomRotorTest, ToAngleKeepsTheSignOfTheAngle) {
    // The results fit twice the arc cosine of s, with the sign taken from xy. That is why the
    // range is -2 pi to 2 pi: for 4, s is cos(2), whose arc cosine is 2, and the angle returns as
    // 4 and not as 4 - 2 pi. The last digit lost for 1 is rounding.
    EXPECT_EQ(ok(rotor2_to_angle(ok(rotor2_from_angle(-1)))), -0.9999999999999998);
    EXPECT_EQ(ok(rotor2_to_angle(ok(rotor2_from_angle(1)))), 0.9999999999999998);
    EXPECT_EQ(ok(rotor2_to_angle(ok(rotor2_from_angle(4)))), 4.0);
    EXPECT_EQ(ok(rotor2_to_angle(ok(rotor2_from_angle(-4)))), -4.0);
    EXPECT_EQ(ok(rotor2_to_angle(Rotor2{-1, 0})), 2 * pi);
    EXPECT_EQ(ok(rotor2_to_angle(Rotor2{-1, -0.0})), 2 * pi);
    EXPECT_EQ(ok(rotor2_to_angle(Rotor2{1, 0})), 0.0);
    // An s above 1 has no arc cosine. The input is not clamped, so the result is NaN.
    EXPECT_TRUE(std::isnan(ok(rotor2_to_angle(Rotor2{1.5, 0}))));
}

TEST(GeomRotorTest, RotationBetweenTurnsAOntoB) {
    expect_components(c(ok(rotor2_rotation_between(Vec2{1, 0}, Vec2{0, 1}))),
                      {0.7071067811865475, -0.7071067811865475});
    expect_components(c(ok(rotor2_rotation_between(Vec2{1, 0}, Vec2{3, 0}))), {1, 0});
    expect_components(c(ok(rotor3_rotation_between(Vec3{1, 0, 0}, Vec3{0, 1, 0}))),
                      {0.7071067811865475, 0, 0, -0.7071067811865475});
    // Opposite directions have no direction halfway between them, and a zero vector has no
    // direction at all. In both cases the result is NaN instead of some chosen half turn.
    for (double x : c(ok(rotor2_rotation_between(Vec2{1, 0}, Vec2{-3, 0})))) EXPECT_TRUE(std::isnan(x));
    for (double x : c(ok(rotor2_rotation_between(Vec2{}, Vec2{1, 0})))) EXPECT_TRUE(std::isnan(x));
    for (double x : c(ok(rotor3_rotation_between(Vec3{0, 2, 0}, Vec3{0, -1, 0})))) EXPECT_TRUE(std::isnan(x));
    // The result turns A's direction onto B's, whatever the lengths.
    const Vec3 a{1, 2, 3}, b{-4, 0.5, 2};
    // Rotation keeps the length of a, so b has to be scaled by |a| / |b| before comparing:
    // sqrt(14) / 4.5, about 0.83.
    const Vec3 turned = ok(vec3_rotate(a, ok(rotor3_rotation_between(a, b))));
    const double scale = ok(length(a)) / ok(length(b));
    expect_components(c(turned), {b.x * scale, b.y * scale, b.z * scale}, 1e-14);
    const Vec2 turned2 = ok(vec2_rotate(Vec2{3, 1}, ok(rotor2_rotation_between(Vec2{3, 1}, Vec2{-1, 2}))));
    expect_components(c(turned2), {-std::sqrt(2.0), 2 * std::sqrt(2.0)}, 1e-14);
}

TEST(GeomRotorTest, ThreeDimensionalRotationsFollowTheQuaternionProduct) {
    // Rotations about z, y and x by a quarter turn.
    const struct {
        // Each row sets one angle, which fixes the axis and sense of that angle by itself. A
        // positive pitch turns x towards -z, as the right-hand rule about y gives.
        double yaw, pitch, roll;
        Vec3 in, out;
    } quarter_turns[] = {
        {pi / 2, 0, 0, {1, 0, 0}, {0, 1, 0}},
        {0, pi / 2, 0, {1, 0, 0}, {0, 0, -1}},
        {0, 0, pi / 2, {0, 1, 0}, {0, 0, 1}},
    };
    for (const auto& t : quarter_turns) {
        expect_components(c(ok(vec3_rotate(t.in, ok(rotor3_from_euler(t.yaw, t.pitch, t.roll))))), c(t.out), 1e-15);
    }
    // Golden values from a quaternion sandwich q·v·q* (a non-unit rotor scales by its squared length).
    expect_components(c(ok(vec3_rotate(Vec3{1, 2, 3}, Rotor3{0.5, -0.5, 0.5, -0.5}))), {-2.0, -3.0, 1.0}, 1e-15);
    // The squared length of this rotor is 0.81 + 0.01 + 0.09 + 0.04 = 0.95, so the result is 0.95
    // times as long as the input. Normalizing inside vec3_rotate would break this line.
    expect_components(c(ok(vec3_rotate(Vec3{1, 2, 3}, Rotor3{0.9, 0.1, -0.3, 0.2}))),
                      {3.03, 1.4600000000000002, 1.1500000000000004}, 1e-14);
    // Composition is the quaternion product; rotating by a·b applies b first.
    const Rotor3 a{0.8, 0.2, -0.4, 0.4}, b{0.6, -0.48, 0.0, 0.64};
    // Both factors have unit length. The scalar part is 0.8*0.6 - (0.2*(-0.48) + 0.4*0.64) = 0.48
    // - 0.16 = 0.32.
    expect_components(c(ok(rotor3_rotate(a, b))), {0.31999999999999995, -0.008000000000000007, 0.08000000000000002, 0.944},
                      1e-15);
    const Vec3 v{0.3, -1.2, 2.5};
    expect_components(c(ok(vec3_rotate(v, ok(rotor3_rotate(a, b))))), c(ok(vec3_rotate(ok(vec3_rotate(v, b)), a))),
                      1e-14);

    const Rotor3 r = ok(rotor3_from_euler(0.3, 0.2, 0.1));
    // The literals carry nine decimals, so the tolerance is half a unit of the ninth.
    expect_components(c(r), {0.983347443, -0.034270799, -0.106020511, -0.143572175}, 5e-10);
    // from_euler has to equal yaw times pitch times roll. The right factor acts first, so a vector
    // is rolled, then pitched, then yawed.
    const Rotor3 composed = ok(rotor3_rotate(ok(rotor3_rotate(ok(rotor3_from_euler(0.3, 0, 0)), ok(rotor3_from_euler(0, 0.2, 0)))),
                                             ok(rotor3_from_euler(0, 0, 0.1))));
    expect_components(c(composed), c(r), 1e-15);

    // Zero plane components come out as -0.0, because the negated sine multiplies them and the
    // comparison sees the sign.
    expect_components(c(ok(rotor3_from_angle_plane(1.0, Bivec3{0, 0, 1}))), {std::cos(0.5), -0.0, -0.0, -std::sin(0.5)});
    expect_components(c(ok(bivec3_from_axis(Vec3{0, 0, 1}))), {0, 0, 1});
    expect_components(c(ok(bivec3_from_axis(Vec3{0, 1, 0}))), {0, 1, 0});
}

TEST(GeomRotorTest, ReflectUsesTheNormalAsGiven) {
    expect_components(c(ok(reflect(Vec2{1, 1}, Vec2{0, 1}))), {1, -1});
    // The formula is v - 2(v·n)n with n left at its length. For n = (0, 2) the dot product is 2
    // and y becomes 1 - 2*2*2 = -7; a unit normal gives -1.
    expect_components(c(ok(reflect(Vec2{1, 1}, Vec2{0, 2}))), {1, -7});
    expect_components(c(ok(reflect(Vec3{1, 2, 3}, Vec3{0, 0, 1}))), {1, 2, -3});
    expect_components(c(ok(reflect(Vec4{1, 2, 3, 4}, Vec4{0, 0, 0, 1}))), {1, 2, 3, -4});
}

TEST(GeomRotorTest, EulerAnglesComeBack) {
    // Yaw and roll stay within pi of zero and the pitches within pi/2. Inside these ranges the
    // three angles are unique, so the round trip can be compared directly.
    const double grid[] = {-3.0, -1.2, -0.4, 0.0, 0.7, 1.5, 3.1};
    const double pitches[] = {-1.5, -0.6, 0.0, 0.25, 1.4};
    for (double yaw : grid)
        for (double pitch : pitches)
            for (double roll : grid) {
                SCOPED_TRACE(::testing::Message() << yaw << ", " << pitch << ", " << roll);
                // Yaw and roll lose precision as the pitch nears 90 degrees: the matrix terms
                // they come from shrink with cos(pitch).
                const double tol = 1e-15 / std::cos(pitch);
                // The result unpacks as yaw, pitch, roll. At pitch 1.5 the cosine is about 0.07,
                // which widens the tolerance for yaw and roll to about 1.4e-14.
                const auto [y, p, r] = ok(rotor3_to_euler(ok(rotor3_from_euler(yaw, pitch, roll))));
                EXPECT_NEAR(y, yaw, tol);
                EXPECT_NEAR(p, pitch, 1e-15);
                EXPECT_NEAR(r, roll, tol);
            }
    {
        // A yaw of 4 lies beyond pi and returns as the equal turn 4 - 2 pi, about -2.28.
        const auto [y, p, r] = ok(rotor3_to_euler(ok(rotor3_from_euler(4.0, 0.1, 0.1))));
        EXPECT_NEAR(y, 4.0 - 2 * pi, 1e-15);
        EXPECT_NEAR(p, 0.1, 1e-15);
        EXPECT_NEAR(r, 0.1, 1e-15);
    }
    // At pitch ±90 degrees the yaw takes the roll and the roll is exactly 0.
    {
        // At +90 degrees only the difference of yaw and roll is determined, 0.5 - 0.2 = 0.3; at
        // -90 degrees it is the sum, 0.7. The pitch tolerance is wide because near a sine of 1 an
        // error of 1e-16 moves the angle by about 1e-8.
        const auto [y, p, r] = ok(rotor3_to_euler(ok(rotor3_from_euler(0.5, pi / 2, 0.2))));
        EXPECT_NEAR(y, 0.3, 1e-15);
        EXPECT_NEAR(p, pi / 2, 1e-7);
        EXPECT_TRUE(same(r, 0.0));
    }
    {
        const auto [y, p, r] = ok(rotor3_to_euler(ok(rotor3_from_euler(0.5, -pi / 2, 0.2))));
        EXPECT_NEAR(y, 0.7, 1e-15);
        EXPECT_NEAR(p, -pi / 2, 1e-7);
        EXPECT_TRUE(same(r, 0.0));
    }
    // The zero rotor's matrix is the identity; a rotor of length 2 is not normalized first.
    EXPECT_EQ(ok(rotor3_to_euler(Rotor3{})), (EulerAngles{0.0, 0.0, 0.0}));
    const Rotor3 unit = ok(rotor3_from_euler(0.3, 0.2, 0.1));
    const auto twice = ok(rotor3_to_euler(Rotor3{2 * unit.s, 2 * unit.yz, 2 * unit.zx, 2 * unit.xy}));
    EXPECT_NE(std::get<0>(twice), 0.3);
    // Doubling the rotor multiplies the squared terms of the matrix by four but not the constant 1
    // beside them, so the yaw shifts. The bound shows that the shift is more than rounding.
    EXPECT_GT(std::abs(std::get<0>(twice) - 0.3), 1e-3);
}

}  // namespace
}  // namespace exec_graph_runner::nodes::geometry
