/*
 * Takes the shortest round-trip digits from std::to_chars and recasts them as bare digits plus a
 * point position. Both overloads run decompose at their own width, so a float is never widened
 * first.
 */
#include "support/text/float_digits.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace support::text {

namespace {

template <class F>
Decimal decompose(F value) noexcept {
    Decimal d{};
    d.negative = std::signbit(value);
    if (value == 0) {
        d.digits[0] = '0';
        d.length = 1;
        d.point = 1;
        return d;
    }
    // Scientific form gives the shortest digits as "d.ddde[+-]xx".
    char buf[48];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    const char* p = buf;
    std::uint8_t n = 0;
    for (; p != res.ptr && *p != 'e'; ++p)
        if (*p != '.') d.digits[n++] = *p;
    // strip trailing zeros ("1e+16" has none, but be safe)
    while (n > 1 && d.digits[n - 1] == '0') --n;
    d.length = n;
    int exp = 0;
    // std::from_chars reads a minus but rejects a plus, so the plus is stepped over.
    if (p != res.ptr) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exp);
    // The text has its point after the first digit, Decimal before it: 1500 is 1.5e+03 and gives
    // point 4.
    d.point = static_cast<std::int16_t>(exp + 1);
    return d;
}

}  // namespace

Decimal shortest_decimal(double value) noexcept { return decompose(value); }
Decimal shortest_decimal(float value) noexcept { return decompose(value); }

}  // namespace support::text
