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

// JSON number text of a 64-bit float: null when not finite; else "-" for a set sign bit and
// the shortest digits D with the decimal point p places after the first digit:
// 0 -> "0.0"; integral with p <= 16 -> digits, zeros and ".0" ("1.0", "1000000000000000.0");
// 0 < p <= 16 -> "12.34"; -5 < p <= 0 -> "0.00001"; otherwise "1e16", "1.5e-7", "1e-6".
void append_json_f64(std::string& out, double v);
std::string json_f64(double v);

// JSON string: double quotes; `"` and `\` escaped by a backslash; backspace, tab, line feed,
// form feed and carriage return as \b \t \n \f \r; other characters below 0x20 as \u00xx with
// lower-case hexadecimal digits; everything else unchanged.
void append_json_str(std::string& out, std::string_view s);

}  // namespace support::text
