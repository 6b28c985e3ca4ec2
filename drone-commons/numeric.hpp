#pragma once
// Float-to-integer conversions as the wire fields need them: saturating at the integer's
// range, NaN giving 0.

#include <cmath>
#include <concepts>
#include <limits>

namespace drone_commons {

template <std::integral I>
constexpr I saturating_cast(float v) noexcept {
    if (std::isnan(v)) return 0;
    // Both limits are exact in float; at or beyond them the integer saturates.
    constexpr float lo = static_cast<float>(std::numeric_limits<I>::min());
    constexpr float hi = static_cast<float>(std::numeric_limits<I>::max());
    if (v <= lo) return std::numeric_limits<I>::min();
    if (v >= hi) return std::numeric_limits<I>::max();
    return static_cast<I>(v);
}

}  // namespace drone_commons
