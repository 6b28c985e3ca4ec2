/*
 * Computes the float math nodes with stateless functions that wrap an operator or a <cmath> call,
 * or spell out a formula where NaN, signed zero or large inputs need care. The functions of two
 * values such as float_add and float_min also act as fold steps, with the running result in a and
 * the next input in b. The array functions instead loop over a whole vector and return an index
 * with the value found, or a plain sum.
 */
#include "exec-graph-runner/nodes/math/float_fns.hpp"

#include <cmath>
#include <limits>
#include <numbers>

namespace exec_graph_runner::nodes::math {

namespace {
constexpr double inf = std::numeric_limits<double>::infinity();
}  // namespace

Result<double> float_add(const double& a, const double& b) { return a + b; }
Result<double> float_sub(const double& a, const double& b) { return a - b; }
Result<double> float_mul(const double& a, const double& b) { return a * b; }
Result<double> float_div(const double& a, const double& b) { return a / b; }

Result<double> float_min(const double& a, const double& b) {
    // Only a needs the test: when b is NaN, b < a is false and a is kept. Folding NaN, 3, NaN, 2
    // therefore goes 3, 3, 2.
    if (std::isnan(a)) return b;
    return b < a ? b : a;
}

Result<double> float_max(const double& a, const double& b) {
    if (std::isnan(a)) return b;
    return b > a ? b : a;
}

// The remainder takes the sign of a, so -7 and 3 give -1; a zero b gives NaN.
Result<double> float_rem(const double& a, const double& b) { return std::fmod(a, b); }
Result<double> float_pow(const double& base, const double& exp) { return std::pow(base, exp); }
Result<double> float_log(const double& a, const double& base) { return std::log(a) / std::log(base); }
Result<double> float_atan2(const double& a, const double& b) { return std::atan2(a, b); }
Result<double> float_hypot(const double& a, const double& b) { return std::hypot(a, b); }

Result<double> float_identity(const double& a) { return a; }
Result<double> float_neg(const double& a) { return -a; }
Result<double> float_abs(const double& a) { return std::fabs(a); }

Result<double> float_sign(const double& a) {
    // Without this test copysign would turn a NaN into 1.0 or -1.0.
    if (std::isnan(a)) return a;
    return std::copysign(1.0, a);
}

Result<double> float_floor(const double& a) { return std::floor(a); }
Result<double> float_ceil(const double& a) { return std::ceil(a); }
Result<double> float_round(const double& a) { return std::round(a); }
// Truncation goes toward zero, so the fraction keeps the sign of a: -2.75 gives -0.75.
Result<double> float_fract(const double& a) { return a - std::trunc(a); }
Result<double> float_sqrt(const double& a) { return std::sqrt(a); }
Result<double> float_cbrt(const double& a) { return std::cbrt(a); }
Result<double> float_exp(const double& a) { return std::exp(a); }
Result<double> float_exp2(const double& a) { return std::exp2(a); }
Result<double> float_ln(const double& a) { return std::log(a); }
Result<double> float_log2(const double& a) { return std::log2(a); }
Result<double> float_log10(const double& a) { return std::log10(a); }
Result<double> float_sin(const double& a) { return std::sin(a); }
Result<double> float_cos(const double& a) { return std::cos(a); }
Result<double> float_tan(const double& a) { return std::tan(a); }
Result<double> float_asin(const double& a) { return std::asin(a); }
Result<double> float_acos(const double& a) { return std::acos(a); }
Result<double> float_atan(const double& a) { return std::atan(a); }
Result<double> float_sinh(const double& a) { return std::sinh(a); }
Result<double> float_cosh(const double& a) { return std::cosh(a); }
Result<double> float_tanh(const double& a) { return std::tanh(a); }

Result<double> float_asinh(const double& a) {
    // Works on the magnitude and restores the sign at the end, so negative inputs lose no digits
    // to cancellation and -0.0 stays -0.0. For 0.75, r is 1.3333, hypot gives 1.6667, the quotient
    // is 0.75 / 3 = 0.25, and log1p(1.0) is ln 2.
    const double x = std::fabs(a);
    const double r = 1.0 / x;
    return std::copysign(std::log1p(x + x / (std::hypot(1.0, r) + r)), a);
}

Result<double> float_acosh(const double& a) {
    if (a < 1.0) return std::numeric_limits<double>::quiet_NaN();
    // Two separate roots avoid squaring a, which would overflow for large values. For 1.25 the
    // roots are 1.5 and 0.5, giving ln(1.25 + 0.75) = ln 2. A NaN passes the test above and comes
    // out as NaN.
    return std::log(a + std::sqrt(a + 1.0) * std::sqrt(a - 1.0));
}

// For 0.6 this is 0.5 * ln(1 + 1.2 / 0.4) = 0.5 * ln 4 = ln 2. Inputs of 1 and -1 give the two
// infinities, and anything beyond them gives NaN.
Result<double> float_atanh(const double& a) { return 0.5 * std::log1p(2.0 * a / (1.0 - a)); }

Result<double> float_deg2rad(const double& a) { return a * 0.017453292519943295; }
Result<double> float_rad2deg(const double& a) { return a * 57.29577951308232; }

Result<std::tuple<std::int64_t, double>> float_min_of_array(const std::vector<double>& values) {
    double best = inf;
    std::int64_t index = -1;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The strict comparison keeps the first of equal elements and is false for NaN: 3, NaN, 1,
        // 1 gives index 2.
        if (values[i] < best) {
            best = values[i];
            index = static_cast<std::int64_t>(i);
        }
    }
    return std::tuple<std::int64_t, double>{index, index < 0 ? 0.0 : best};
}

Result<std::tuple<std::int64_t, double>> float_max_of_array(const std::vector<double>& values) {
    double best = -inf;
    std::int64_t index = -1;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] > best) {
            best = values[i];
            index = static_cast<std::int64_t>(i);
        }
    }
    return std::tuple<std::int64_t, double>{index, index < 0 ? 0.0 : best};
}

Result<double> float_sum_of_array(const std::vector<double>& values) {
    double sum = 0.0;
    for (const double v : values) sum += v;
    return sum;
}

Result<double> float_clamp(const double& value, const double& min, const double& max) {
    // Written as a negated <= so that a NaN bound fails too; max < min would let it through.
    if (!(min <= max)) return support::fail("min > max, or either is NaN");
    // Both comparisons are false for a NaN value, which is how it reaches the result unchanged.
    const double low = min > value ? min : value;
    return max < low ? max : low;
}

Result<double> const_pi() { return std::numbers::pi; }
// Doubling only changes the exponent, so no second rounding takes place.
Result<double> const_tau() { return 2.0 * std::numbers::pi; }
Result<double> const_e() { return std::numbers::e; }
Result<double> const_ln_10() { return std::numbers::ln10; }
Result<double> const_ln_2() { return std::numbers::ln2; }
Result<double> const_log10_e() { return std::numbers::log10e; }
Result<double> const_log2_e() { return std::numbers::log2e; }
Result<double> const_sqrt1_2() { return 0.7071067811865476; }
Result<double> const_sqrt2() { return std::numbers::sqrt2; }
Result<double> const_nan() { return std::numeric_limits<double>::quiet_NaN(); }
Result<double> const_inf() { return inf; }
Result<double> const_neg_inf() { return -inf; }

}  // namespace exec_graph_runner::nodes::math
