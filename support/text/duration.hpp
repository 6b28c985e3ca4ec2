#pragma once
// Debug form of a duration: the value in the largest unit that is at least one (s, ms, µs,
// ns), with the fractional digits it needs and no trailing zeros: "1.5s", "850.25ms",
// "10µs", "1ns", "0ns", "18446744073709551615.999999999s".

#include <chrono>
#include <cstdint>
#include <string>

#include "support/text/debug.hpp"

namespace support::text {

// `nanos` below one second. A larger value carries into the seconds.
void append_debug_duration(std::string& out, std::uint64_t secs, std::uint32_t nanos);

// A negative duration prints "-" before the form of its magnitude.
void append_debug_duration(std::string& out, std::chrono::nanoseconds d);
std::string debug_duration(std::chrono::nanoseconds d);

// A duration as a field of a composite debug form: `.field("timeout", DurationForm{d})`.
struct DurationForm {
    std::chrono::nanoseconds value;
};
void debug_fmt(Formatter& f, DurationForm d);

}  // namespace support::text
