#pragma once
// Shortest round-trip decimal digits of a float, the common ground of every
// printed form of numbers (debug, display, JSON).

#include <cstdint>
#include <string_view>

namespace support::text {

// value = (negative ? -1 : 1) * 0.d1 d2 ... dn * 10^point
// i.e. `point` is the position of the decimal point relative to the first digit:
// 1.5 -> digits "15", point 1; 0.001 -> digits "1", point -2; 0 -> digits "0", point 1.
struct Decimal {
    char digits[24];
    std::uint8_t length;
    std::int16_t point;
    bool negative;

    [[nodiscard]] std::string_view view() const noexcept { return {digits, length}; }
};

// Finite values only; the digits are the shortest that read back as the same value
// of the same width (an f32 keeps its own shortest digits, not those of its widening).
Decimal shortest_decimal(double value) noexcept;
Decimal shortest_decimal(float value) noexcept;

}  // namespace support::text
