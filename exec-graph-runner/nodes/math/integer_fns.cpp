/*
 * Computes the integer math nodes so that each failure comes back as an error value in the Result.
 * Inputs that C++ leaves undefined are either tested before the operation or handed to the
 * overflow builtins, which report a result that does not fit. The functions hold no state, and the
 * array functions run their own loops.
 */
#include "exec-graph-runner/nodes/math/integer_fns.hpp"

#include <limits>

namespace exec_graph_runner::nodes::math {

namespace {

constexpr Int int_lowest = std::numeric_limits<Int>::min();
constexpr Int int_highest = std::numeric_limits<Int>::max();

support::Unexpected overflow() { return support::fail("integer overflow"); }
support::Unexpected division_by_zero() { return support::fail("division by zero"); }

// The one quotient (and remainder) whose computation overflows.
constexpr bool overflowing_division(Int a, Int b) noexcept { return a == int_lowest && b == -1; }

// Shifting a 64-bit value by a negative count or by 64 and more is undefined; the mask maps 65 to
// 1 and -1 to 63.
constexpr Int shift_count(Int b) noexcept { return b & 63; }

}  // namespace

// Gives the inline functions of the header access to the failure kept in the unnamed namespace.
support::Unexpected integer_overflow() { return overflow(); }

Result<Int> int_div(const Int& a, const Int& b) {
    if (b == 0) return division_by_zero();
    if (overflowing_division(a, b)) return overflow();
    return a / b;
}

Result<Int> int_min(const Int& a, const Int& b) { return b < a ? b : a; }
Result<Int> int_max(const Int& a, const Int& b) { return b > a ? b : a; }
Result<Int> int_and(const Int& a, const Int& b) { return a & b; }
Result<Int> int_or(const Int& a, const Int& b) { return a | b; }
Result<Int> int_xor(const Int& a, const Int& b) { return a ^ b; }

Result<Int> int_rem(const Int& a, const Int& b) {
    if (b == 0) return division_by_zero();
    // The remainder itself would be 0, but C++ leaves % undefined when the matching quotient does
    // not fit.
    if (overflowing_division(a, b)) return overflow();
    return a % b;
}

Result<Int> int_shl(const Int& a, const Int& b) {
    // The shift is done unsigned, so bits pushed past the top are dropped without an error: 1
    // shifted by 63 gives INT64_MIN.
    return static_cast<Int>(static_cast<std::uint64_t>(a) << shift_count(b));
}

Result<Int> int_shr(const Int& a, const Int& b) { return a >> shift_count(b); }

Result<Int> int_pow(const Int& base, const Int& exp) {
    // Exponents outside 0 .. 2^32 - 1 have no power in range to give (or none at all).
    if (exp < 0 || exp > Int{0xFFFFFFFF}) return overflow();
    // Square-and-multiply from the lowest exponent bit up. The base is not squared after the
    // last bit, so every checked product is at most the true power in magnitude and a
    // failure means the power itself does not fit.
    std::uint32_t e = static_cast<std::uint32_t>(exp);
    // The multiplication after the loop always uses the base once, so a zero exponent has to leave
    // here; 0 to the power 0 is thus 1.
    if (e == 0) return Int{1};
    Int acc = 1;
    Int b = base;
    // For 3 to the power 5, acc becomes 3 and b 9, then b becomes 81 with acc unchanged, and the
    // last product is 3 * 81 = 243.
    while (e > 1) {
        if ((e & 1u) != 0 && __builtin_mul_overflow(acc, b, &acc)) return overflow();
        e >>= 1;
        if (__builtin_mul_overflow(b, b, &b)) return overflow();
    }
    if (__builtin_mul_overflow(acc, b, &acc)) return overflow();
    return acc;
}

Result<Int> int_identity(const Int& a) { return a; }

Result<Int> int_neg(const Int& a) {
    if (a == int_lowest) return overflow();
    return -a;
}

Result<Int> int_abs(const Int& a) {
    if (a == int_lowest) return overflow();
    return a < 0 ? -a : a;
}

Result<Int> int_sign(const Int& a) { return Int{(a > 0) - (a < 0)}; }
Result<Int> int_not(const Int& a) { return ~a; }

Result<Int> int_swap_bytes(const Int& a) {
    return static_cast<Int>(__builtin_bswap64(static_cast<std::uint64_t>(a)));
}

Result<std::tuple<Int, Int>> int_min_of_array(const std::vector<Int>& values) {
    Int best = int_highest;
    Int index = -1;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] < best) {
            best = values[i];
            index = static_cast<Int>(i);
        }
    }
    return std::tuple<Int, Int>{index, index < 0 ? 0 : best};
}

Result<std::tuple<Int, Int>> int_max_of_array(const std::vector<Int>& values) {
    Int best = int_lowest;
    Int index = -1;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] > best) {
            best = values[i];
            index = static_cast<Int>(i);
        }
    }
    return std::tuple<Int, Int>{index, index < 0 ? 0 : best};
}

Result<Int> int_sum_of_array(const std::vector<Int>& values) {
    Int sum = 0;
    // Each partial sum is checked, so INT64_MAX, 1, -1 fails at the second element.
    for (const Int v : values)
        if (__builtin_add_overflow(sum, v, &sum)) return overflow();
    return sum;
}

Result<Int> int_clamp(const Int& value, const Int& min, const Int& max) {
    if (max < min) return support::fail("min > max");
    if (value < min) return min;
    if (value > max) return max;
    return value;
}

}  // namespace exec_graph_runner::nodes::math
