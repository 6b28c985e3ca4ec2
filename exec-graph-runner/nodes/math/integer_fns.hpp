#pragma once
// Bodies of the integer math nodes: plain functions over 64-bit signed integers. None of
// them reaches undefined behaviour: every operation whose exact result does not fit fails
// with "integer overflow" (INT64_MIN / -1 and % -1, negation and absolute value of
// INT64_MIN, powers with negative or out-of-range exponents included), a zero divisor fails
// with "division by zero", and shift counts are taken modulo 64.

#include <cstdint>
#include <tuple>
#include <vector>

#include "support/error.hpp"

namespace exec_graph_runner::nodes::math {

using support::Result;
using Int = std::int64_t;

// The failure "integer overflow".
[[gnu::cold]] support::Unexpected integer_overflow();

// Folded over the node's inputs, left to right. The three commonest are inline, so that
// the executors' kernels compile them into their loops.
inline Result<Int> int_add(const Int& a, const Int& b) {
    Int out = 0;
    if (__builtin_add_overflow(a, b, &out)) [[unlikely]]
        return integer_overflow();
    return out;
}
inline Result<Int> int_sub(const Int& a, const Int& b) {
    Int out = 0;
    if (__builtin_sub_overflow(a, b, &out)) [[unlikely]]
        return integer_overflow();
    return out;
}
inline Result<Int> int_mul(const Int& a, const Int& b) {
    Int out = 0;
    if (__builtin_mul_overflow(a, b, &out)) [[unlikely]]
        return integer_overflow();
    return out;
}
Result<Int> int_div(const Int& a, const Int& b);  // truncating
Result<Int> int_min(const Int& a, const Int& b);
Result<Int> int_max(const Int& a, const Int& b);
Result<Int> int_and(const Int& a, const Int& b);
Result<Int> int_or(const Int& a, const Int& b);
Result<Int> int_xor(const Int& a, const Int& b);

Result<Int> int_rem(const Int& a, const Int& b);  // the sign of A
Result<Int> int_shl(const Int& a, const Int& b);  // by B & 63
Result<Int> int_shr(const Int& a, const Int& b);  // arithmetic, by B & 63
// Exponents 0 .. 2^32 - 1; fails exactly when the power does not fit, and for any other exponent.
Result<Int> int_pow(const Int& base, const Int& exp);

Result<Int> int_identity(const Int& a);
Result<Int> int_neg(const Int& a);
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
