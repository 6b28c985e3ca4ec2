#pragma once
// Bodies of the integer math nodes: plain functions over 64-bit signed integers. None of
// them reaches undefined behaviour: every operation whose exact result does not fit fails
// ("integer overflow"; "division by zero" for the one overflowing quotient and remainder),
// negation wraps, and shift counts are taken modulo 64.

#include <cstdint>
#include <tuple>
#include <vector>

#include "support/error.hpp"

namespace exec_graph_runner::nodes::math {

using support::Result;
using Int = std::int64_t;

// Folded over the node's inputs, left to right.
Result<Int> int_add(const Int& a, const Int& b);
Result<Int> int_sub(const Int& a, const Int& b);
Result<Int> int_mul(const Int& a, const Int& b);
Result<Int> int_div(const Int& a, const Int& b);  // truncating
Result<Int> int_min(const Int& a, const Int& b);
Result<Int> int_max(const Int& a, const Int& b);
Result<Int> int_and(const Int& a, const Int& b);
Result<Int> int_or(const Int& a, const Int& b);
Result<Int> int_xor(const Int& a, const Int& b);

Result<Int> int_rem(const Int& a, const Int& b);  // the sign of A
Result<Int> int_shl(const Int& a, const Int& b);  // by B & 63
Result<Int> int_shr(const Int& a, const Int& b);  // arithmetic, by B & 63
// The exponent is the low 32 bits of `exp`, unsigned; fails exactly when the power does not fit.
Result<Int> int_pow(const Int& base, const Int& exp);

Result<Int> int_identity(const Int& a);
Result<Int> int_neg(const Int& a);  // wraps
Result<Int> int_abs(const Int& a);
Result<Int> int_sign(const Int& a);
Result<Int> int_not(const Int& a);
Result<Int> int_swap_bytes(const Int& a);

// (index, value) of the first smallest (largest) element; (-1, 0) when no element is
// smaller than INT64_MAX (larger than INT64_MIN).
Result<std::tuple<Int, Int>> int_min_of_array(const std::vector<Int>& values);
Result<std::tuple<Int, Int>> int_max_of_array(const std::vector<Int>& values);
Result<Int> int_sum_of_array(const std::vector<Int>& values);

// "min > max" when Max < Min.
Result<Int> int_clamp(const Int& value, const Int& min, const Int& max);

}  // namespace exec_graph_runner::nodes::math
