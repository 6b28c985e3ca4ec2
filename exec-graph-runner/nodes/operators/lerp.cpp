// Interpolation records: integers, floats and the vector and bivector types linearly,
// rotors spherically.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "exec-graph-runner/nodes/operators/check.hpp"
#include "exec-graph-runner/nodes/operators/records.hpp"

namespace exec_graph_runner::nodes::operators {

namespace {

using core::i128;
using core::u128;

constexpr std::string_view integer_overflow_text = "integer overflow";

// Integers: A + trunc(alpha * (B - A)). The difference is exact (as a sign and a 128-bit
// magnitude, so it never overflows), the product is taken in doubles and truncated toward
// zero (NaN gives 0), and the sum is exact; only a result outside T fails. With |alpha| <= 1
// the step never exceeds |B - A|, even where the rounding of the difference to a double
// would carry it past.
template <class T>
support::Result<core::Value> lerp_integer(const T& a, const T& b, double alpha) {
    // i128 is named on its own because the standard trait need not recognise a 128-bit type as
    // signed.
    constexpr bool is_signed = std::is_same_v<T, i128> || std::is_signed_v<T>;
    using Wide = std::conditional_t<is_signed, i128, u128>;
    // Shifting signed values by 2^127 maps them monotonically onto u128.
    constexpr u128 offset = is_signed ? (u128{1} << 127) : 0;
    // With the offset, unsigned comparison and subtraction work for signed inputs too. For int8 a
    // = -100 and b = 100, ua is 2^127 - 100 and ub is 2^127 + 100, so d_mag is 200, a distance
    // int8 itself could not hold.
    const u128 ua = static_cast<u128>(static_cast<Wide>(a)) + offset;
    const u128 ub = static_cast<u128>(static_cast<Wide>(b)) + offset;
    const bool d_negative = ub < ua;
    const u128 d_mag = d_negative ? ua - ub : ub - ua;
    const double d = d_negative ? -static_cast<double>(d_mag) : static_cast<double>(d_mag);
    // Truncation applies to the step, not to the result. From 10 to 20 at 0.25 the step 2.5
    // becomes 2 and gives 12; from 20 to 10 it is -2.5, becomes -2 and gives 18.
    const double p = std::trunc(alpha * d);
    u128 q_mag = 0;
    bool q_negative = false;
    // A NaN must not reach the integer conversions below, where the cast would be undefined. It
    // arises, for example, from an infinite alpha with a equal to b, and the result is then a.
    if (!std::isnan(p) && p != 0.0) {
        // This is 2^128, exact as a double. Values at or above it do not fit u128, so every cast
        // below is preceded by a comparison with it.
        constexpr double two_128 = 340282366920938463463374607431768211456.0;
        q_negative = p < 0.0;
        if (std::fabs(alpha) <= 1.0) {
            // For uint64 a = 0, b = 2^64 - 1 and alpha = 1, the difference rounds up to 2^64 as a
            // double. The minimum brings the step back to 2^64 - 1, so the result is b and not an
            // overflow error.
            q_mag = std::fabs(p) < two_128 ? std::min(static_cast<u128>(std::fabs(p)), d_mag) : d_mag;
        } else if (std::fabs(p) < two_128) {
            q_mag = static_cast<u128>(std::fabs(p));
        } else {
            // A step of 2^128 or more leaves every integer type from any start.
            return support::fail(std::string(integer_overflow_text));
        }
    }
    u128 r = 0;
    if (q_negative) {
        // Without this test the unsigned subtraction would wrap around to a large value.
        if (q_mag > ua) return support::fail(std::string(integer_overflow_text));
        r = ua - q_mag;
    } else if (__builtin_add_overflow(ua, q_mag, &r)) {
        return support::fail(std::string(integer_overflow_text));
    }
    // The 128-bit sum can be valid while the result lies outside a narrower T. For uint8, 200 to
    // 250 at alpha 2 gives 200 + 100 = 300, above hi, and fails.
    constexpr u128 lo = static_cast<u128>(static_cast<Wide>(std::numeric_limits<T>::min())) + offset;
    constexpr u128 hi = static_cast<u128>(static_cast<Wide>(std::numeric_limits<T>::max())) + offset;
    if (r < lo || r > hi) return support::fail(std::string(integer_overflow_text));
    return core::Value::make(static_cast<T>(static_cast<Wide>(r - offset)));
}

// The array length selects the overload, and the caller names V. Values are placed by position, so
// the order in detail::components must match the member order of V.
template <class V>
V from_components(const std::array<double, 1>& c) {
    return V{c[0]};
}
template <class V>
V from_components(const std::array<double, 2>& c) {
    return V{c[0], c[1]};
}
template <class V>
V from_components(const std::array<double, 3>& c) {
    return V{c[0], c[1], c[2]};
}
template <class V>
V from_components(const std::array<double, 4>& c) {
    return V{c[0], c[1], c[2], c[3]};
}

// Weights a by 1 - alpha and b by alpha, per component; 2 and 6 at 0.25 give 1.5 + 1.5 = 3. Alpha
// is not clamped, so values outside 0 to 1 extrapolate.
template <class T>
T lerp_components(const T& a, const T& b, double alpha) {
    auto x = detail::components(a);
    const auto y = detail::components(b);
    const double keep = 1.0 - alpha;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double u = x[i] * keep;
        const double w = y[i] * alpha;
        x[i] = u + w;
    }
    if constexpr (std::is_same_v<T, geom::types::Bivec3>) {
        // zx is interpolated as its negation (the xz orientation) and negated back, which
        // turns a zero from terms of opposite sign into -0.
        const double u = (-a.zx) * keep;
        const double w = (-b.zx) * alpha;
        // Index 1 is zx in the order of detail::components, so this replaces what the loop stored
        // there.
        x[1] = -(u + w);
    }
    return from_components<T>(x);
}

// Selects the arithmetic by type at compile time. Once the operands pass their check, only the
// integer branch can still fail.
template <class T>
support::Result<core::Value> lerp(core::Ref ra, core::Ref rb, double alpha) {
    auto ops = detail::operands<T>(ra, rb);
    if (!ops) return std::unexpected(std::move(ops.error()));
    const T& a = *ops->first;
    const T& b = *ops->second;
    if constexpr (std::is_same_v<T, double>) {
        const double d = b - a;
        const double p = alpha * d;
        return core::Value::make(p + a);
    } else if constexpr (std::is_same_v<T, float>) {
        // Alpha is narrowed before use, so the difference, product and sum are all formed from f32
        // values.
        const float t = static_cast<float>(alpha);
        const float d = b - a;
        const float p = t * d;
        return core::Value::make(static_cast<float>(p + a));
    } else if constexpr (detail::is_geom_v<T>) {
        return core::Value::make(lerp_components(a, b, alpha));
    } else {
        return lerp_integer<T>(a, b, alpha);
    }
}

// Expects unit rotors and does not normalise its inputs. Unlike rotor3_slerp it never negates b,
// so a negative dot product is followed the long way round.
geom::types::Rotor2 rotor2_slerp(const geom::types::Rotor2& a, const geom::types::Rotor2& b, double t) {
    double d = a.s * b.s + a.xy * b.xy;
    // Setting d to 1 sends NaN input to the linear branch, where the NaN components carry through
    // to the result.
    if (std::isnan(d)) d = 1.0;
    d = std::clamp(d, -1.0, 1.0);
    // Equal or opposite rotors leave no direction to turn in: interpolate linearly.
    if (std::fabs(d) > 0.9995) return {a.s * (1.0 - t) + b.s * t, a.xy * (1.0 - t) + b.xy * t};
    const double theta = t * std::acos(d);
    // Removing the part of b that lies along a leaves the perpendicular direction. For unit rotors
    // its length is sqrt(1 - d*d), at least about 0.03 after the threshold above, so the divisions
    // do not meet zero. With a = {1, 0}, b = {0, 1} and t = 0.5, theta is pi/4 and both result
    // components are about 0.707.
    double vs = b.s - d * a.s;
    double vxy = b.xy - d * a.xy;
    const double len = std::sqrt(vs * vs + vxy * vxy);
    vs /= len;
    vxy /= len;
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    return {c * a.s + s * vs, c * a.xy + s * vxy};
}

template <class T>
support::Result<core::Value> slerp(core::Ref ra, core::Ref rb, double alpha) {
    auto ops = detail::operands<T>(ra, rb);
    if (!ops) return std::unexpected(std::move(ops.error()));
    if constexpr (std::is_same_v<T, geom::types::Rotor2>)
        return core::Value::make(rotor2_slerp(*ops->first, *ops->second, alpha));
    else
        return core::Value::make(rotor3_slerp(*ops->first, *ops->second, alpha));
}

}  // namespace

geom::types::Rotor3 rotor3_slerp(const geom::types::Rotor3& a, const geom::types::Rotor3& b_in, double t) noexcept {
    auto x = detail::components(a);
    auto y = detail::components(b_in);
    double d = x[0] * y[0] + x[1] * y[1] + x[2] * y[2] + x[3] * y[3];
    // A rotor and its negation describe the same rotation, so flipping b picks the shorter arc: d
    // = -0.8 becomes 0.8. After this d is not negative, and one threshold test is enough. A NaN d
    // fails both tests and spreads into the result.
    if (-d > d) {
        for (double& c : y) c = -c;
        d = -d;
    }
    std::array<double, 4> out{};
    if (d > 0.9995) {
        for (std::size_t i = 0; i < 4; ++i) out[i] = x[i] * (1.0 - t) + y[i] * t;
        return from_components<geom::types::Rotor3>(out);
    }
    d = std::clamp(d, -1.0, 1.0);
    const double theta = std::acos(d) * t;
    std::array<double, 4> v{};
    // As in rotor2_slerp, v becomes the unit direction perpendicular to x. The threshold above
    // keeps its length away from zero for unit rotors.
    for (std::size_t i = 0; i < 4; ++i) v[i] = y[i] - x[i] * d;
    const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
    for (double& c : v) c /= len;
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    for (std::size_t i = 0; i < 4; ++i) out[i] = x[i] * c + v[i] * s;
    return from_components<geom::types::Rotor3>(out);
}

template <class T>
registry::ReflectLerp lerp_record() {
    return {&lerp<T>};
}

template <class T>
registry::ReflectSlerp slerp_record() {
    return {&slerp<T>};
}

// lerp_record and slerp_record have their bodies only here, so install.cpp can link only against
// the types instantiated below.
#define EGR_LERP_INSTANCE(T) template registry::ReflectLerp lerp_record<T>();
EGR_LERP_INSTANCE(std::uint8_t)
EGR_LERP_INSTANCE(std::int8_t)
EGR_LERP_INSTANCE(std::uint16_t)
EGR_LERP_INSTANCE(std::int16_t)
EGR_LERP_INSTANCE(std::uint32_t)
EGR_LERP_INSTANCE(std::int32_t)
EGR_LERP_INSTANCE(std::uint64_t)
EGR_LERP_INSTANCE(std::int64_t)
EGR_LERP_INSTANCE(core::u128)
EGR_LERP_INSTANCE(core::i128)
EGR_LERP_INSTANCE(float)
EGR_LERP_INSTANCE(double)
EGR_LERP_INSTANCE(geom::types::Vec2)
EGR_LERP_INSTANCE(geom::types::Vec3)
EGR_LERP_INSTANCE(geom::types::Vec4)
EGR_LERP_INSTANCE(geom::types::Bivec2)
EGR_LERP_INSTANCE(geom::types::Bivec3)
#undef EGR_LERP_INSTANCE

template registry::ReflectSlerp slerp_record<geom::types::Rotor2>();
template registry::ReflectSlerp slerp_record<geom::types::Rotor3>();

}  // namespace exec_graph_runner::nodes::operators
