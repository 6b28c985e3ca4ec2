/*
 * Implements the vector, bivector and rotor arithmetic behind the geometry nodes. Component-wise
 * operations go through small helpers that walk the member pointers listed for each type, while
 * products and rotations are written out per dimension. A rotor holds the cosine of half its angle
 * in s and the negated sine in its plane parts, and the constructors, rotations and angle
 * extractors share that sign. No function here returns an error; normalizing zero, for one, yields
 * NaN.
 */
#include "exec-graph-runner/nodes/geometry/functions.hpp"

#include <cmath>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace exec_graph_runner::nodes::geometry {

namespace {

// The components of each type, in declaration order.
template <class T>
struct Layout;
// The primary template has no definition, so a helper used with an unlisted type fails to compile.
// A component left out of its list would be skipped by the helpers.
template <>
struct Layout<Vec2> {
    static constexpr auto fields = std::tuple{&Vec2::x, &Vec2::y};
};
template <>
struct Layout<Vec3> {
    static constexpr auto fields = std::tuple{&Vec3::x, &Vec3::y, &Vec3::z};
};
template <>
struct Layout<Vec4> {
    static constexpr auto fields = std::tuple{&Vec4::x, &Vec4::y, &Vec4::z, &Vec4::w};
};
template <>
struct Layout<Bivec2> {
    static constexpr auto fields = std::tuple{&Bivec2::xy};
};
// The brace initialisers below rely on this order too: yz pairs with x, zx with y and xy with z.
template <>
struct Layout<Bivec3> {
    static constexpr auto fields = std::tuple{&Bivec3::yz, &Bivec3::zx, &Bivec3::xy};
};
template <>
struct Layout<Rotor2> {
    static constexpr auto fields = std::tuple{&Rotor2::s, &Rotor2::xy};
};
template <>
struct Layout<Rotor3> {
    static constexpr auto fields = std::tuple{&Rotor3::s, &Rotor3::yz, &Rotor3::zx, &Rotor3::xy};
};

template <class T>
inline constexpr bool is_vector_v = std::is_same_v<T, Vec2> || std::is_same_v<T, Vec3> || std::is_same_v<T, Vec4>;

// out.c = f(a.c) for every component c.
template <class T, class F>
T map1(const T& a, F f) {
    T out;
    std::apply([&](auto... m) { ((out.*m = f(a.*m)), ...); }, Layout<T>::fields);
    return out;
}

// out.c = f(a.c, b.c) for every component c.
template <class T, class F>
T map2(const T& a, const T& b, F f) {
    T out;
    std::apply([&](auto... m) { ((out.*m = f(a.*m, b.*m)), ...); }, Layout<T>::fields);
    return out;
}

// f(a.c0, b.c0) + f(a.c1, b.c1) + ..., summed left to right from the first term.
template <class T, class F>
double sum2(const T& a, const T& b, F f) {
    return std::apply(
        [&](auto first, auto... rest) {
            // Starting from the first term, not from 0, lets a one-component type keep a result of
            // -0. The fixed order matters because floating-point sums depend on it.
            double s = f(a.*first, b.*first);
            ((s = s + f(a.*rest, b.*rest)), ...);
            return s;
        },
        Layout<T>::fields);
}

double square(double x) { return x * x; }

template <class T>
double squared_length(const T& a) {
    // Both operands are the same value and the second is ignored: (3, 4) gives 9 + 16 = 25.
    return sum2(a, a, [](double x, double) { return square(x); });
}

}  // namespace

// ---- arithmetic ----

template <class T>
Result<T> splat(const double& value) {
    return map1(T{}, [&](double) { return value; });
}

template <class T>
Result<T> add(const T& a, const T& b) {
    T out = map2(a, b, [](double x, double y) { return x + y; });
    // This equals a.zx + b.zx except for the sign of a zero: 1 and -1 give -0 here, where the
    // plain sum gives 0.
    if constexpr (std::is_same_v<T, Bivec3> || std::is_same_v<T, Rotor3>) out.zx = -((-b.zx) - a.zx);
    return out;
}

template <class T>
Result<T> min(const T& a, const T& b) {
    // A NaN on one side yields the other side: a NaN x picks y, and a NaN y fails the comparison
    // and keeps x. Equal values also keep x.
    return map2(a, b, [](double x, double y) { return std::isnan(x) || y < x ? y : x; });
}

template <class T>
Result<T> max(const T& a, const T& b) {
    return map2(a, b, [](double x, double y) { return std::isnan(x) || y > x ? y : x; });
}

template <class T>
Result<T> neg(const T& a) {
    return map1(a, [](double x) { return -x; });
}

template <class T>
Result<double> distance(const T& a, const T& b) {
    const T d = map2(a, b, [](double x, double y) { return x - y; });
    return std::sqrt(squared_length(d));
}

// ---- metrics and products ----

template <class T>
Result<double> length(const T& a) {
    return std::sqrt(squared_length(a));
}

template <class T>
Result<T> normalize(const T& a) {
    const double len = std::sqrt(squared_length(a));
    // Vectors multiply by the reciprocal and the other types divide, which can differ in the last
    // bit: 3 * (1 / 5) gives 0.6000000000000001, while 3 / 5 gives 0.6.
    if constexpr (is_vector_v<T>) {
        const double r = 1.0 / len;
        return map1(a, [r](double x) { return x * r; });
    } else {
        return map1(a, [len](double x) { return x / len; });
    }
}

template <class T>
Result<double> dot(const T& a, const T& b) {
    return sum2(a, b, [](double x, double y) { return x * y; });
}

Result<Vec3> vec3_cross(const Vec3& a, const Vec3& b) {
    return Vec3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

Result<Bivec2> vec2_wedge(const Vec2& a, const Vec2& b) { return Bivec2{a.x * b.y - a.y * b.x}; }

Result<Bivec3> vec3_wedge(const Vec3& a, const Vec3& b) {
    return Bivec3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

Result<Rotor2> vec2_geom(const Vec2& a, const Vec2& b) {
    return Rotor2{a.x * b.x + a.y * b.y, a.x * b.y - a.y * b.x};
}

Result<Rotor3> vec3_geom(const Vec3& a, const Vec3& b) {
    // The dereference needs no check, since `vec3_wedge` returns a value on its only path.
    const Bivec3 w = *vec3_wedge(a, b);
    return Rotor3{a.x * b.x + a.y * b.y + a.z * b.z, w.yz, w.zx, w.xy};
}

// ---- rotors and rotations ----

Result<Bivec3> bivec3_from_axis(const Vec3& axis) { return Bivec3{axis.x, axis.y, axis.z}; }

Result<Vec2> vec2_rotate(const Vec2& v, const Rotor2& r) {
    // Applies the half-angle turn once here and once more in the return. For 90 degrees, s = 0.707
    // and xy = -0.707 take (1, 0) to (0.707, 0.707) and then to (0, 1). A rotor that is not of
    // unit length also scales the vector by its squared length.
    const double fx = r.s * v.x + r.xy * v.y;
    const double fy = r.s * v.y - r.xy * v.x;
    return Vec2{r.s * fx + r.xy * fy, r.s * fy - r.xy * fx};
}

Result<Vec3> vec3_rotate(const Vec3& v, const Rotor3& r) {
    const double q1 = r.s * v.x + r.xy * v.y - r.zx * v.z;
    const double q2 = r.s * v.y - r.xy * v.x + r.yz * v.z;
    const double q3 = r.s * v.z + r.zx * v.x - r.yz * v.y;
    // Carries the part of v perpendicular to the rotor's plane. Without it (0, 0, 1) turned in the
    // xy plane would shrink to s * s instead of keeping z = s * s + xy * xy = 1.
    const double q4 = r.yz * v.x + r.zx * v.y + r.xy * v.z;
    return Vec3{r.s * q1 + r.xy * q2 - r.zx * q3 + r.yz * q4,  //
                r.s * q2 - r.xy * q1 + r.yz * q3 + r.zx * q4,  //
                r.s * q3 + r.zx * q1 - r.yz * q2 + r.xy * q4};
}

Result<Rotor2> rotor2_rotate(const Rotor2& a, const Rotor2& b) {
    return Rotor2{a.s * b.s - a.xy * b.xy, a.s * b.xy + a.xy * b.s};
}

Result<Rotor3> rotor3_rotate(const Rotor3& a, const Rotor3& b) {
    return Rotor3{a.s * b.s - a.yz * b.yz - a.zx * b.zx - a.xy * b.xy,
                  a.s * b.yz + a.yz * b.s - a.zx * b.xy + a.xy * b.zx,
                  a.s * b.zx + a.zx * b.s + a.yz * b.xy - a.xy * b.yz,
                  a.s * b.xy + a.xy * b.s + a.zx * b.yz - a.yz * b.zx};
}

template <class T>
Result<T> reflect(const T& v, const T& normal) {
    // The normal is not normalized here, so it must have unit length. For v = (1, -1) and normal
    // (0, 1), d is -1 and the result is (1, 1).
    const double d = *dot(v, normal);
    return map2(v, normal, [d](double x, double n) { return x - 2.0 * d * n; });
}

Result<Rotor2> rotor2_from_angle(const double& angle) {
    return Rotor2{std::cos(angle / 2.0), -std::sin(angle / 2.0)};
}

Result<Rotor3> rotor3_from_euler(const double& yaw, const double& pitch, const double& roll) {
    const double cy = std::cos(yaw / 2.0), sy = std::sin(yaw / 2.0);
    const double cp = std::cos(pitch / 2.0), sp = std::sin(pitch / 2.0);
    const double cr = std::cos(roll / 2.0), sr = std::sin(roll / 2.0);
    // These are quaternion parts for a turn by roll about x, then pitch about y, then yaw about z.
    // The return negates x, y and z to get the rotor's sign.
    const double w = cr * cp * cy + sr * sp * sy;
    const double x = sr * cp * cy - cr * sp * sy;
    const double y = cr * sp * cy + sr * cp * sy;
    const double z = cr * cp * sy - sr * sp * cy;
    return Rotor3{w, -x, -y, -z};
}

Result<Rotor2> rotor2_from_angle_plane(const double& angle, const Bivec2& plane) {
    // The plane is used as given, so it needs unit length for the result to be a unit rotor.
    const double k = -std::sin(angle / 2.0);
    return Rotor2{std::cos(angle / 2.0), k * plane.xy};
}

Result<Rotor3> rotor3_from_angle_plane(const double& angle, const Bivec3& plane) {
    const double k = -std::sin(angle / 2.0);
    return Rotor3{std::cos(angle / 2.0), k * plane.yz, k * plane.zx, k * plane.xy};
}

Result<Rotor2> rotor2_rotation_between(const Vec2& a_in, const Vec2& b_in) {
    const Vec2 a = *normalize(a_in);
    const Vec2 b = *normalize(b_in);
    // Adding 1 to the cosine halves the angle after normalizing: (1, 0) to (0, 1) gives {1, -1},
    // then {0.707, -0.707}, a turn of 90 degrees. Exactly opposite vectors give {0, 0} and so NaN.
    return normalize(Rotor2{1.0 + (a.x * b.x + a.y * b.y), b.x * a.y - b.y * a.x});
}

Result<Rotor3> rotor3_rotation_between(const Vec3& a_in, const Vec3& b_in) {
    const Vec3 a = *normalize(a_in);
    const Vec3 b = *normalize(b_in);
    // The operands are swapped, b before a, to give the plane parts the negated sign.
    const Bivec3 w = *vec3_wedge(b, a);
    return normalize(Rotor3{1.0 + *dot(a, b), w.yz, w.zx, w.xy});
}

Result<double> rotor2_to_angle(const Rotor2& r) {
    // Needs a unit rotor: std::acos gives NaN for s outside -1 to 1. The sign of xy then restores
    // the direction that the cosine loses.
    const double angle = 2.0 * std::acos(r.s);
    return r.xy > 0.0 ? -angle : angle;
}

Result<EulerAngles> rotor3_to_euler(const Rotor3& r) {
    // Back to quaternion signs, undoing the negation in `rotor3_from_euler`. The m values are
    // entries of the rotation matrix, row first.
    const double qw = r.s, qx = -r.yz, qy = -r.zx, qz = -r.xy;
    const double m00 = 1.0 - 2.0 * (qy * qy + qz * qz);
    const double m10 = 2.0 * (qx * qy + qw * qz);
    const double m20 = 2.0 * (qx * qz - qw * qy);
    const double m01 = 2.0 * (qx * qy - qw * qz);
    const double m11 = 1.0 - 2.0 * (qx * qx + qz * qz);
    const double m21 = 2.0 * (qy * qz + qw * qx);
    const double m22 = 1.0 - 2.0 * (qx * qx + qy * qy);
    // This is the absolute cosine of the pitch, so the pitch found next lies between -90 and 90
    // degrees.
    const double c = std::sqrt(m21 * m21 + m22 * m22);
    const double pitch = std::atan2(-m20, c);
    // 2^-48: below it the pitch is at ±90 degrees and yaw and roll turn about one axis.
    if (c > 3.552713678800501e-15) return EulerAngles{std::atan2(m10, m00), pitch, std::atan2(m21, m22)};
    // Only the combined turn can be recovered here, so yaw takes all of it and roll is set to 0.
    return EulerAngles{std::atan2(-m01, m11), pitch, 0.0};
}

// ---- the instantiations the catalogue uses ----

#define EGR_GEOM_EACH_VECTOR(X) X(Vec2) X(Vec3) X(Vec4)
#define EGR_GEOM_EACH_TYPE(X) EGR_GEOM_EACH_VECTOR(X) X(Bivec2) X(Bivec3) X(Rotor2) X(Rotor3)

#define EGR_GEOM_VECTOR_OPS(T)                             \
    template Result<T> splat<T>(const double&);            \
    template Result<T> neg<T>(const T&);                   \
    template Result<T> min<T>(const T&, const T&);         \
    template Result<T> max<T>(const T&, const T&);         \
    template Result<double> distance<T>(const T&, const T&); \
    template Result<T> reflect<T>(const T&, const T&);
#define EGR_GEOM_TYPE_OPS(T)                         \
    template Result<T> add<T>(const T&, const T&);   \
    template Result<double> length<T>(const T&);     \
    template Result<T> normalize<T>(const T&);       \
    template Result<double> dot<T>(const T&, const T&);

// The templates are defined in this source file, so other sources can link only to the
// instantiations listed here. Registering an operation for a new type needs an entry in this list.
EGR_GEOM_EACH_VECTOR(EGR_GEOM_VECTOR_OPS)
EGR_GEOM_EACH_TYPE(EGR_GEOM_TYPE_OPS)
template Result<Bivec2> neg<Bivec2>(const Bivec2&);
template Result<Bivec3> neg<Bivec3>(const Bivec3&);

#undef EGR_GEOM_TYPE_OPS
#undef EGR_GEOM_VECTOR_OPS
#undef EGR_GEOM_EACH_TYPE
#undef EGR_GEOM_EACH_VECTOR

}  // namespace exec_graph_runner::nodes::geometry
