#pragma once
// Integers of a JSON tree, 128-bit ones included.
//
// A tree holds an integer as unsigned 64-bit (0 .. 2^64-1) or signed 64-bit (-2^63 .. -1).
// Integers beyond those ranges, up to those of 128 bits (-2^127 .. 2^128-1), keep their
// digits as a *wide integer*: a string of a form that no JSON text reads as a string, the
// byte 0xF8 (never part of UTF-8) followed by the decimal digits, '-' first for a negative
// number, no leading zero. The text reader makes them (parse.hpp), the writer prints them as
// bare numbers (write.hpp), the record readers and the value forms take them as integers,
// and as floats where a float is wanted. Code that looks for a string must not take one for
// text: `is_text` tells them apart. Ordinary numbers are untouched; only the integers that
// need the room pay for it.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace support::json {

__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

// The lead byte of a wide integer's string.
inline constexpr char wide_integer_lead = '\xF8';

// An integer as a tree holds it: `bits` is the value as u128, or, when `negative`, as i128.
struct Integer {
    u128 bits = 0;
    bool negative = false;

    [[nodiscard]] i128 as_signed() const noexcept { return static_cast<i128>(bits); }

    // Whether the integer is a value of T (any integer type up to 128 bits).
    template <std::integral T>
    [[nodiscard]] constexpr bool fits() const noexcept {
        if (negative) {
            if constexpr (std::is_unsigned_v<T>) {
                return false;
            } else {
                return static_cast<i128>(bits) >= static_cast<i128>(std::numeric_limits<T>::min());
            }
        }
        return bits <= static_cast<u128>(std::numeric_limits<T>::max());
    }
    // The value as T; only after fits<T>().
    template <std::integral T>
    [[nodiscard]] constexpr T as() const noexcept {
        return static_cast<T>(bits);
    }
};

// The nearest f64, and the nearest f32 (rounded once; beyond the f32 range an infinity).
[[nodiscard]] double integer_as_f64(const Integer& n) noexcept;
[[nodiscard]] float integer_as_f32(const Integer& n) noexcept;
// An f64 rounded to the nearest f32 as IEEE 754 does, keeping its sign; beyond the f32 range
// an infinity (the cast alone would be undefined there).
[[nodiscard]] float nearest_f32(double d) noexcept;

// A tree of the integer: u64 or i64 where it fits, a wide integer otherwise.
[[nodiscard]] boost::json::value integer_value(u128 n);
[[nodiscard]] boost::json::value integer_value(i128 n);
[[nodiscard]] boost::json::value integer_value(const Integer& n);

// The integer a tree holds (u64, i64 or a wide integer); nothing for any other value.
[[nodiscard]] std::optional<Integer> integer_of(const boost::json::value& v) noexcept;

// A string in the wide integer form (the lead byte, then canonical digits of a value in range).
[[nodiscard]] bool is_wide_integer(std::string_view s) noexcept;
[[nodiscard]] bool is_wide_integer(const boost::json::value& v) noexcept;
// The integer of a string in the wide integer form.
[[nodiscard]] std::optional<Integer> wide_integer_of(std::string_view s) noexcept;
// The wide integer form of n (whatever its size).
[[nodiscard]] std::string wide_integer_text(const Integer& n);
// The decimal digits of a wide integer's string, as a JSON text prints them.
[[nodiscard]] inline std::string_view wide_integer_digits(std::string_view s) noexcept { return s.substr(1); }

// A string that is text, not a wide integer.
[[nodiscard]] bool is_text(const boost::json::value& v) noexcept;
// Any number: u64, i64, f64 or a wide integer.
[[nodiscard]] bool is_number(const boost::json::value& v) noexcept;
// A number as the nearest f64 (a wide integer correctly rounded); nothing for other values.
[[nodiscard]] std::optional<double> number_as_f64(const boost::json::value& v) noexcept;
// A number as the nearest f32, rounded once from its exact value where it is an integer;
// beyond the f32 range an infinity of its sign.
[[nodiscard]] std::optional<float> number_as_f32(const boost::json::value& v) noexcept;

}  // namespace support::json
