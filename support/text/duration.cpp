/*
 * Turns a number of nanoseconds into text with the unit s, ms, µs or ns. The chrono overload
 * strips the sign and splits the rest into whole seconds and leftover nanoseconds; the two-number
 * overload then picks the unit and leaves the digits to append_decimal_unit. The string and
 * Formatter forms go through the chrono overload.
 */
#include "support/text/duration.hpp"

#include <charconv>

namespace support::text {

namespace {

constexpr std::uint32_t nanos_per_sec = 1'000'000'000;

// integer, then the digits of fraction / (divisor * 10) until nothing is left, then the unit
void append_decimal_unit(std::string& out, std::uint64_t integer, std::uint32_t fraction, std::uint32_t divisor,
                         std::string_view unit) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, integer);
    out.append(buf, res.ptr);
    if (fraction > 0) {
        out.push_back('.');
        // The divisor is the place value of the next digit, and stopping at a zero remainder drops
        // trailing zeros. 850'250'000 ns gives integer 850 and fraction 250'000 with divisor
        // 100'000: first 2, then 5, so 850.25ms.
        while (fraction > 0 && divisor > 0) {
            out.push_back(static_cast<char>('0' + fraction / divisor));
            fraction %= divisor;
            divisor /= 10;
        }
    }
    out.append(unit);
}

}  // namespace

void append_debug_duration(std::string& out, std::uint64_t secs, std::uint32_t nanos) {
    if (nanos >= nanos_per_sec) {
        secs += nanos / nanos_per_sec;
        nanos %= nanos_per_sec;
    }
    if (secs > 0)
        append_decimal_unit(out, secs, nanos, nanos_per_sec / 10, "s");
    else if (nanos >= 1'000'000)
        append_decimal_unit(out, nanos / 1'000'000, nanos % 1'000'000, 100'000, "ms");
    else if (nanos >= 1'000)
        append_decimal_unit(out, nanos / 1'000, nanos % 1'000, 100, "\u00B5s");
    else
        append_decimal_unit(out, nanos, 0, 1, "ns");
}

void append_debug_duration(std::string& out, std::chrono::nanoseconds d) {
    const auto count = d.count();
    std::uint64_t magnitude = static_cast<std::uint64_t>(count);
    if (count < 0) {
        out.push_back('-');
        // Negated as unsigned, because the magnitude of the smallest count does not fit the signed
        // type.
        magnitude = std::uint64_t{0} - magnitude;
    }
    append_debug_duration(out, magnitude / nanos_per_sec, static_cast<std::uint32_t>(magnitude % nanos_per_sec));
}

std::string debug_duration(std::chrono::nanoseconds d) {
    std::string out;
    append_debug_duration(out, d);
    return out;
}

void debug_fmt(Formatter& f, DurationForm d) { f.write_str(debug_duration(d.value)); }

}  // namespace support::text
