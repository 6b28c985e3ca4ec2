/*
 * Converts between JSON tree values, the 128-bit `Integer` and floating types. `integer_value`
 * picks the narrowest tree form, and `wide_integer_text` supplies the string when 64 bits do not
 * hold the value. In the other direction `integer_of` and the `number_as_*` functions switch on
 * the value's kind and send strings through `wide_integer_of`. That parser is the one place where
 * the string form is validated, so every test for text or number rests on it.
 */
#include "support/json/integer.hpp"

#include <charconv>
#include <cmath>

#include <boost/json/value.hpp>

namespace support::json {
namespace {

constexpr u128 u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr u128 i128_min_magnitude = u128{1} << 127;

}  // namespace

float nearest_f32(double d) noexcept {
    // from halfway between the largest float and 2^128 on, the nearest is infinite
    constexpr float inf = std::numeric_limits<float>::infinity();
    // NaN fails this comparison and goes through the cast, which keeps it a NaN.
    if (std::fabs(d) >= 0x1.ffffffp127) return d > 0 ? inf : -inf;
    return static_cast<float>(d);
}

double integer_as_f64(const Integer& n) noexcept {
    return n.negative ? static_cast<double>(n.as_signed()) : static_cast<double>(n.bits);
}

float integer_as_f32(const Integer& n) noexcept {
    // one rounding from the exact value; from halfway between the largest float and 2^128 on
    // the nearest is infinite (which the cast alone does not promise)
    if (n.negative) return static_cast<float>(n.as_signed());
    // The bound is 2^128 - 2^103: the largest float is 2^128 - 2^104, and half a step above it the
    // tie goes to infinity.
    if (n.bits >= ~u128{0} - (u128{1} << 103) + 1) return std::numeric_limits<float>::infinity();
    return static_cast<float>(n.bits);
}

std::string wide_integer_text(const Integer& n) {
    // The longest content is 41 bytes: the lead byte, a sign and the 39 digits of -2^127.
    char buf[48];
    buf[0] = wide_integer_lead;
    const auto end = n.negative ? std::to_chars(buf + 1, buf + sizeof buf, n.as_signed()).ptr
                                : std::to_chars(buf + 1, buf + sizeof buf, n.bits).ptr;
    return std::string(buf, end);
}

boost::json::value integer_value(const Integer& n) {
    if (n.negative) {
        // A negative value below -2^63 skips both returns and ends as wide text, as does 2^64 on
        // the other branch.
        if (n.as_signed() >= std::numeric_limits<std::int64_t>::min())
            return boost::json::value(static_cast<std::int64_t>(n.as_signed()));
    } else if (n.bits <= u64_max) {
        return boost::json::value(static_cast<std::uint64_t>(n.bits));
    }
    return boost::json::value(wide_integer_text(n));
}

boost::json::value integer_value(u128 n) { return integer_value(Integer{n, false}); }
boost::json::value integer_value(i128 n) { return integer_value(Integer{static_cast<u128>(n), n < 0}); }

std::optional<Integer> wide_integer_of(std::string_view s) noexcept {
    // lead byte, optional '-', 1 to 39 digits without a leading zero
    if (s.size() < 2 || s[0] != wide_integer_lead) return std::nullopt;
    std::size_t i = 1;
    const bool negative = s[i] == '-';
    if (negative) ++i;
    // This rejects a lone '-', a zero and a leading zero, so each value has one spelling. The
    // largest magnitude, 2^128 - 1, has 39 digits.
    if (i >= s.size() || s[i] < '1' || s[i] > '9' || s.size() - i > 39) return std::nullopt;
    u128 magnitude = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<u128>(c - '0');
        // Tested before multiplying, because 39 digits can still pass 2^128 - 1 and the product
        // would wrap silently.
        if (magnitude > (~u128{0} - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // only what 64 bits cannot hold, and only what 128 bits can
    if (negative) {
        // -2^63 is refused since a signed 64-bit value holds it; -2^63 - 1 is the first accepted.
        if (magnitude <= (u128{1} << 63) || magnitude > i128_min_magnitude) return std::nullopt;
        // Negating in unsigned arithmetic also works for 2^127, whose positive value i128 cannot
        // represent.
        return Integer{u128{0} - magnitude, true};
    }
    if (magnitude <= u64_max) return std::nullopt;
    return Integer{magnitude, false};
}

bool is_wide_integer(std::string_view s) noexcept { return !s.empty() && s[0] == wide_integer_lead && wide_integer_of(s); }

bool is_wide_integer(const boost::json::value& v) noexcept {
    const boost::json::string* s = v.if_string();
    return s && is_wide_integer(std::string_view(*s));
}

std::optional<Integer> integer_of(const boost::json::value& v) noexcept {
    switch (v.kind()) {
    case boost::json::kind::uint64: return Integer{v.get_uint64(), false};
    case boost::json::kind::int64: {
        const std::int64_t n = v.get_int64();
        // Widening through i128 extends the sign. A non-negative int64 gives the same Integer as
        // the equal uint64.
        return Integer{static_cast<u128>(static_cast<i128>(n)), n < 0};
    }
    case boost::json::kind::string: return wide_integer_of(std::string_view(v.get_string()));
    default: return std::nullopt;
    }
}

bool is_text(const boost::json::value& v) noexcept { return v.is_string() && !is_wide_integer(v); }

bool is_number(const boost::json::value& v) noexcept { return v.is_number() || is_wide_integer(v); }

std::optional<double> number_as_f64(const boost::json::value& v) noexcept {
    switch (v.kind()) {
    case boost::json::kind::double_: return v.get_double();
    case boost::json::kind::uint64: return static_cast<double>(v.get_uint64());
    case boost::json::kind::int64: return static_cast<double>(v.get_int64());
    case boost::json::kind::string:
        if (auto n = wide_integer_of(std::string_view(v.get_string()))) return integer_as_f64(*n);
        return std::nullopt;
    default: return std::nullopt;
    }
}

// Integers go straight to float, since a detour through double would round twice.
std::optional<float> number_as_f32(const boost::json::value& v) noexcept {
    switch (v.kind()) {
    case boost::json::kind::double_: return nearest_f32(v.get_double());
    case boost::json::kind::uint64: return static_cast<float>(v.get_uint64());
    case boost::json::kind::int64: return static_cast<float>(v.get_int64());
    case boost::json::kind::string:
        if (auto n = wide_integer_of(std::string_view(v.get_string()))) return integer_as_f32(*n);
        return std::nullopt;
    default: return std::nullopt;
    }
}

}  // namespace support::json
