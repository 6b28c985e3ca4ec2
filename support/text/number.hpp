#pragma once
// Display and JSON forms of numbers.
//
// The display form is the plain text of a number, the one `ToString` gives a user: integers
// in decimal; floats positional with their shortest round-trip digits and never an exponent
// ("1", "0.1", "-0", "1000000000000000000000"), "NaN", "inf", "-inf". An f32 is printed from
// its own shortest digits (the f32 nearest 0.1 gives "0.1").

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

#include "support/text/debug.hpp"

namespace support::text {

// Decimal text of any integer, 128-bit ones included; "-" before negatives.
template <std::integral T>
    requires(!std::same_as<T, bool>)
void append_decimal(std::string& out, T v) {
    char buf[48];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

template <std::integral T>
    requires(!std::same_as<T, bool>)
std::string decimal(T v) {
    std::string out;
    append_decimal(out, v);
    return out;
}

// Display form of floats.
void append_display_f64(std::string& out, double v);
void append_display_f32(std::string& out, float v);
std::string display_f64(double v);
std::string display_f32(float v);

// The display form with ".0" after a finite value that has no point: the float in a reader's
// "floating point `1.0`" report ("1.0", "0.5", "-0.0", "1000000000000000000000.0", "NaN", "inf").
void append_display_f64_with_point(std::string& out, double v);
std::string display_f64_with_point(double v);

// Positional text with exactly `precision` digits after the point (none and no point for 0),
// correctly rounded from the exact value, ties to even ("0.12" for 0.125); "NaN", "inf", "-inf".
void append_fixed_f64(std::string& out, double v, int precision);
void append_fixed_f32(std::string& out, float v, int precision);
std::string fixed_f64(double v, int precision);
std::string fixed_f32(float v, int precision);

}  // namespace support::text
