#pragma once
// The bodies of the geometry function nodes: plain functions over the geometry values, in
// 64-bit float arithmetic. None of them fails (degenerate inputs give NaN by IEEE rules);
// they return `Result` because that is the shape function nodes call.
//
// Operations that work the same on every component layout are templates, instantiated in
// functions.cpp for the types that the catalogue uses them with.
//
// Rotor conventions: the rotor of a rotation by θ in the unit plane P is s = cos(θ/2),
// B = -sin(θ/2)·P; a rotor R turns a vector v into R·v·R~; the product R1·R2 applies R2
// first. A `Rotor3` is the quaternion (w, x, y, z) = (s, -yz, -zx, -xy).

#include <tuple>

#include "exec-graph-runner/geom/types.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::nodes::geometry {

using geom::types::Bivec2;
using geom::types::Bivec3;
using geom::types::Rotor2;
using geom::types::Rotor3;
using geom::types::Vec2;
using geom::types::Vec3;
using geom::types::Vec4;
using support::Result;

// Yaw, pitch and roll.
using EulerAngles = std::tuple<double, double, double>;

// ---- arithmetic (every layout) ----

// Every component is `value` (Vec2, Vec3, Vec4).
template <class T>
Result<T> splat(const double& value);
// A + B by component; the zx component of Bivec3 and Rotor3 is -((-B.zx) - A.zx).
template <class T>
Result<T> add(const T& a, const T& b);
// Per component: B when A is NaN or B < A, else A.
template <class T>
Result<T> min(const T& a, const T& b);
// Per component: B when A is NaN or B > A, else A.
template <class T>
Result<T> max(const T& a, const T& b);
// Every sign bit flipped (vectors and bivectors).
template <class T>
Result<T> neg(const T& a);
// sqrt of the squared differences summed in component order (Vec2, Vec3, Vec4).
template <class T>
Result<double> distance(const T& a, const T& b);

// ---- metrics and products ----

// sqrt of the squares summed in component order.
template <class T>
Result<double> length(const T& a);
// Vectors are multiplied by 1 / length; bivectors and rotors are divided by the length.
template <class T>
Result<T> normalize(const T& a);
// The products of like components summed in component order.
template <class T>
Result<double> dot(const T& a, const T& b);

Result<Vec3> vec3_cross(const Vec3& a, const Vec3& b);
Result<Bivec2> vec2_wedge(const Vec2& a, const Vec2& b);
Result<Bivec3> vec3_wedge(const Vec3& a, const Vec3& b);
// Dot plus wedge.
Result<Rotor2> vec2_geom(const Vec2& a, const Vec2& b);
Result<Rotor3> vec3_geom(const Vec3& a, const Vec3& b);

// ---- rotors and rotations ----

// yz = x, zx = y, xy = z, unchanged.
Result<Bivec3> bivec3_from_axis(const Vec3& axis);
Result<Vec2> vec2_rotate(const Vec2& v, const Rotor2& r);
Result<Vec3> vec3_rotate(const Vec3& v, const Rotor3& r);
// The product a·b: b is applied first.
Result<Rotor2> rotor2_rotate(const Rotor2& a, const Rotor2& b);
Result<Rotor3> rotor3_rotate(const Rotor3& a, const Rotor3& b);
// V - 2·(V·N)·N, the normal taken as it is (Vec2, Vec3, Vec4).
template <class T>
Result<T> reflect(const T& v, const T& normal);
Result<Rotor2> rotor2_from_angle(const double& angle);
// R_z(yaw)·R_y(pitch)·R_x(roll).
Result<Rotor3> rotor3_from_euler(const double& yaw, const double& pitch, const double& roll);
Result<Rotor2> rotor2_from_angle_plane(const double& angle, const Bivec2& plane);
Result<Rotor3> rotor3_from_angle_plane(const double& angle, const Bivec3& plane);
// The rotor that turns the direction of A onto that of B by the smaller angle; NaN when
// either is zero or they point in opposite directions.
Result<Rotor2> rotor2_rotation_between(const Vec2& a, const Vec2& b);
Result<Rotor3> rotor3_rotation_between(const Vec3& a, const Vec3& b);
// 2·acos(s), negated when xy > 0 (the rotor of a negative angle): NaN for s outside [-1, 1].
Result<double> rotor2_to_angle(const Rotor2& r);
// Yaw, pitch, roll of the rotor's rotation matrix (not normalized first); at pitch ±90
// degrees (matrix term below 2^-48) the roll is 0 and the yaw takes the whole turn.
Result<EulerAngles> rotor3_to_euler(const Rotor3& r);

}  // namespace exec_graph_runner::nodes::geometry
