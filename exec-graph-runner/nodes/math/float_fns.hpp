#pragma once
// Bodies of the float math nodes: plain functions over IEEE 754 doubles. Only `float_clamp`
// fails; everything else gives NaN or an infinity where IEEE 754 arithmetic does.

#include <cstdint>
#include <tuple>
#include <vector>

#include "support/error.hpp"

namespace exec_graph_runner::nodes::math {

using support::Result;

// Folded over the node's inputs, left to right. min and max pass over NaN (NaN only when
// every input is NaN) and keep the earlier of equal values (0.0 before -0.0).
Result<double> float_add(const double& a, const double& b);
Result<double> float_sub(const double& a, const double& b);
Result<double> float_mul(const double& a, const double& b);
Result<double> float_div(const double& a, const double& b);
Result<double> float_min(const double& a, const double& b);
Result<double> float_max(const double& a, const double& b);

Result<double> float_rem(const double& a, const double& b);  // fmod
Result<double> float_pow(const double& base, const double& exp);
Result<double> float_log(const double& a, const double& base);  // ln A / ln Base
Result<double> float_atan2(const double& a, const double& b);   // y = A, x = B
Result<double> float_hypot(const double& a, const double& b);

Result<double> float_identity(const double& a);
Result<double> float_neg(const double& a);   // flips the sign bit
Result<double> float_abs(const double& a);   // clears the sign bit
Result<double> float_sign(const double& a);  // NaN, or 1.0 with the sign of A
Result<double> float_floor(const double& a);
Result<double> float_ceil(const double& a);
Result<double> float_round(const double& a);  // half-way cases away from zero
Result<double> float_fract(const double& a);  // A - trunc(A)
Result<double> float_sqrt(const double& a);
Result<double> float_cbrt(const double& a);
Result<double> float_exp(const double& a);
Result<double> float_exp2(const double& a);
Result<double> float_ln(const double& a);
Result<double> float_log2(const double& a);
Result<double> float_log10(const double& a);
Result<double> float_sin(const double& a);
Result<double> float_cos(const double& a);
Result<double> float_tan(const double& a);
Result<double> float_asin(const double& a);
Result<double> float_acos(const double& a);
Result<double> float_atan(const double& a);
Result<double> float_sinh(const double& a);
Result<double> float_cosh(const double& a);
Result<double> float_tanh(const double& a);
Result<double> float_asinh(const double& a);
Result<double> float_acosh(const double& a);
Result<double> float_atanh(const double& a);
Result<double> float_deg2rad(const double& a);
Result<double> float_rad2deg(const double& a);

// (index, value) of the first smallest (largest) element, NaN passed over; (-1, 0.0) when
// no element is below +inf (above -inf).
Result<std::tuple<std::int64_t, double>> float_min_of_array(const std::vector<double>& values);
Result<std::tuple<std::int64_t, double>> float_max_of_array(const std::vector<double>& values);
Result<double> float_sum_of_array(const std::vector<double>& values);  // from +0.0, in order

// "min > max, or either is NaN" unless Min <= Max; a NaN Value gives NaN.
Result<double> float_clamp(const double& value, const double& min, const double& max);

// The constants, correctly rounded.
Result<double> const_pi();
Result<double> const_tau();
Result<double> const_e();
Result<double> const_ln_10();
Result<double> const_ln_2();
Result<double> const_log10_e();
Result<double> const_log2_e();
Result<double> const_sqrt1_2();
Result<double> const_sqrt2();
Result<double> const_nan();
Result<double> const_inf();
Result<double> const_neg_inf();

}  // namespace exec_graph_runner::nodes::math
