/*
 * Reads JSON text with a cursor that moves forward through the input, either building a Boost.JSON
 * tree or skipping a value. `parse` drives it: `read_tree` handles scalars itself and hands
 * containers to the recursive `build`, then `finish` demands the end of the text. The reading
 * methods return false on failure, and the reader keeps only the first message and its offset,
 * which `take_error` turns into a line and column. Strings with escapes are assembled in a scratch
 * buffer shared by all reads, so a view must be used before the next string is read.
 */
#include "support/json/parse.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>
#include <fmt/format.h>

#include "support/text/utf8.hpp"

namespace support::json {
namespace {

// Takes an int so that the -1 which stands for the end of the text can be tested without a cast.
constexpr bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

// Bytes that end the fast scan of a string body: the quote, the backslash, control
// characters and every byte of a multi-byte sequence.
constexpr std::array<bool, 256> string_stops = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    // Bytes from 0x80 up stop the scan so that each multi-byte sequence passes through the UTF-8
    // decoder.
    for (int c = 0x80; c < 0x100; ++c) t[c] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

// Decimal magnitude of a float text (the power of ten of its first significant digit,
// plus one); used only to tell overflow from underflow.
long decimal_magnitude(std::string_view s) {
    // For "123.4e5" the result is 3 + 5 = 8; for "0.00012" it is 0 - 3 = -3. A positive result
    // means a value of at least 1.
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') ++i;
    long before_point = 0;  // significant digits before the point
    long leading_zeros = 0;  // zeros after the point before the first significant digit
    bool significant = false;
    for (; i < s.size() && is_digit(s[i]); ++i) {
        if (s[i] != '0') significant = true;
        if (significant) ++before_point;
    }
    if (i < s.size() && s[i] == '.') {
        for (++i; i < s.size() && is_digit(s[i]); ++i) {
            if (s[i] != '0') significant = true;
            if (!significant) ++leading_zeros;
        }
    }
    long exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
        // The cap keeps an exponent of any length from overflowing the long, while staying far
        // outside the range of a double.
        for (; i < s.size() && is_digit(s[i]); ++i) exponent = std::min(exponent * 10 + (s[i] - '0'), 100000L);
        if (negative) exponent = -exponent;
    }
    return before_point > 0 ? before_point + exponent : exponent - leading_zeros;
}

// A float text of at most 15 significant digits and a decimal exponent of at most 22 either
// way, as a double: the digits and the power of ten are both exact doubles, so the one rounding
// of their product or quotient gives what from_chars gives (the nearest double). Nothing for
// any other text, which from_chars reads.
constexpr double powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

std::optional<double> exact_decimal(std::string_view text) noexcept {
    const auto& powers = powers_of_ten;
    std::size_t i = 0;
    const bool negative = i < text.size() && text[i] == '-';
    if (negative) ++i;
    std::uint64_t significand = 0;
    int digits = 0;  // significant digits taken (leading zeros are not)
    long exponent = 0;
    const auto take = [&](char c) {
        // Leading zeros do not count towards the 15 digits, but the fraction loop still lowers the
        // exponent for them: "0.001" gives significand 1 and exponent -3.
        if (significand == 0 && c == '0') return;
        significand = significand * 10 + static_cast<std::uint64_t>(c - '0');
        ++digits;
    };
    // The loop may take a sixteenth digit, which is how the test after both loops learns that the
    // text is too long.
    for (; i < text.size() && is_digit(text[i]) && digits <= 15; ++i) take(text[i]);
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && is_digit(text[i]) && digits <= 15; ++i) {
            take(text[i]);
            --exponent;
        }
    }
    if (digits > 15 || (i < text.size() && is_digit(text[i]))) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool minus = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) minus = text[i++] == '-';
        long e = 0;
        for (; i < text.size() && is_digit(text[i]); ++i) e = std::min(e * 10 + (text[i] - '0'), 100000L);
        exponent += minus ? -e : e;
    }
    // Any character left over means the text is not in the form read here, so no value is given.
    if (i != text.size()) return std::nullopt;
    double value = 0.0;
    // A zero significand skips the exponent limit, so "0e999" is simply zero.
    if (significand != 0) {
        if (exponent < -22 || exponent > 22) return std::nullopt;
        value = static_cast<double>(significand);
        // "1.50e3" arrives as 150 with exponent -2 + 3 = 1, giving 1500. The range test above also
        // keeps the index inside the table.
        value = exponent < 0 ? value / powers[-exponent] : value * powers[exponent];
    }
    // Negating the double rather than the significand preserves the sign of "-0.0".
    return negative ? -value : value;
}

}  // namespace

LineColumn line_column(std::string_view text, std::size_t offset) noexcept {
    offset = std::min(offset, text.size());
    LineColumn lc{1, offset};
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++lc.line;
            lc.column = offset - i - 1;
        }
    }
    return lc;
}

// ---------------------------------------------------------------------------------------
// Failures

bool TextReader::fail(std::string message) {
    // Only the first failure is kept, so a caller may fail again while unwinding without hiding
    // the cause. The constant false lets callers write `return fail(...)`.
    if (!failed_) {
        failed_ = true;
        placed_ = true;
        fail_offset_ = pos_;
        message_ = std::move(message);
    }
    return false;
}

bool TextReader::fail_at_next(std::string message) {
    if (!failed_) {
        failed_ = true;
        placed_ = true;
        // The cursor still stands on the offending byte here, so one is added to match `fail`,
        // which is called after consuming it. At the end of the text the offset stays at the size.
        fail_offset_ = std::min(pos_ + 1, text_.size());
        message_ = std::move(message);
    }
    return false;
}

bool TextReader::fail_unplaced(std::string message) {
    if (!failed_) {
        failed_ = true;
        // Records a message without an offset; `place` later fills in the cursor position at that
        // moment.
        placed_ = false;
        message_ = std::move(message);
    }
    return false;
}

bool TextReader::place() {
    // Does nothing without a failure or when the offset is already set, so repeated calls are
    // harmless.
    if (failed_ && !placed_) {
        placed_ = true;
        fail_offset_ = pos_;
    }
    return false;
}

support::Error TextReader::take_error() {
    // A failure that is still unplaced gets the current cursor position before the offset is read.
    place();
    auto lc = line_column(text_, fail_offset_);
    return support::Error(fmt::format("{} at line {} column {}", message_, lc.line, lc.column));
}

// ---------------------------------------------------------------------------------------
// Tokens

int TextReader::skip_whitespace() noexcept {
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        // The unsigned cast keeps byte 0xFF distinct from the -1 returned at the end. The cursor
        // stays on the returned byte.
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
        ++pos_;
    }
    return -1;
}

// The caller has already consumed the first letter and passes the rest, such as "ull" for null.
// The cursor moves past a mismatching byte before failing, so the reported column is that byte's.
bool TextReader::expect_ident(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ >= text_.size()) return fail("EOF while parsing a value");
        if (text_[pos_++] != expected) return fail("expected ident");
    }
    return true;
}

// The cursor must be on an existing byte, normally '-' or a digit. The syntax is checked in a
// single pass that also gathers the digits, and the result is then chosen in the order u64, i64,
// wide integer, f64. With `convert` false only the syntax is checked and `out` is left untouched.
bool TextReader::read_number(Number& out, bool convert) {
    const std::size_t start = pos_;
    const std::size_t n = text_.size();
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= n) return fail("EOF while parsing a value");
    char first = text_[pos_++];
    std::uint64_t significand = 0;
    u128 wide = 0;      // the digits once they pass 64 bits
    bool long_digits = false;  // past 64 bits
    bool overflow = false;     // past 128 bits
    if (first == '0') {
        // A zero may not be followed by another digit, so "01" is refused.
        if (pos_ < n && is_digit(text_[pos_])) return fail_at_next("invalid number");
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        while (pos_ < n && is_digit(text_[pos_])) {
            auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
            if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                long_digits = true;
                // The digit that did not fit is left unconsumed, and the 128-bit loop below starts
                // with it. For 18446744073709551616 the loop stops at 1844674407370955161 and the
                // last 6 is added in u128.
                break;
            }
            significand = significand * 10 + digit;
            ++pos_;
        }
        if (long_digits) {
            wide = significand;
            for (; pos_ < n && is_digit(text_[pos_]); ++pos_) {
                const auto digit = static_cast<u128>(text_[pos_] - '0');
                // After an overflow the remaining digits are still consumed, so that the cursor
                // reaches the end of the number, but no longer accumulated.
                if (!overflow && wide > (~u128{0} - digit) / 10) overflow = true;
                if (!overflow) wide = wide * 10 + digit;
            }
        }
    } else {
        return fail("invalid number");
    }
    // An integer that does not fit in 128 bits is treated as a float from here on.
    bool is_float = overflow;
    // The digits before and after the point as one integer, while it stays below 2^53 and
    // the digits after the point are at most 22: both it and the power of ten are then exact
    // doubles, and their quotient is the nearest double, as from_chars gives it.
    std::uint64_t scaled = significand;
    std::size_t fraction_digits = 0;
    bool scaled_exact = !long_digits;
    if (pos_ < n && text_[pos_] == '.') {
        ++pos_;
        if (pos_ >= n) return fail_at_next("EOF while parsing a value");
        if (!is_digit(text_[pos_])) return fail_at_next("invalid number");
        for (; pos_ < n && is_digit(text_[pos_]); ++pos_) {
            // Below this bound, another digit leaves the integer under 2^53. Past it `scaled` may
            // wrap, which does no harm because the flag stays false and the value goes unused.
            if (scaled >= (std::uint64_t{1} << 53) / 10) scaled_exact = false;
            scaled = scaled * 10 + static_cast<std::uint64_t>(text_[pos_] - '0');
            ++fraction_digits;
        }
        is_float = true;
    }
    // The limit of 22 digits also keeps the later table index in range. It matters for texts like
    // "0.000..." whose integer stays small however many zeros follow.
    scaled_exact = scaled_exact && fraction_digits < std::size(powers_of_ten);
    if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        // `scaled` leaves out the exponent, so such numbers take the slower routes below.
        scaled_exact = false;
        ++pos_;
        if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= n) return fail("EOF while parsing a value");
        if (!is_digit(text_[pos_++])) return fail("invalid number");
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
        is_float = true;
    }
    // Stopping here means the range is not checked either: "1e999" passes when nothing is
    // converted.
    if (!convert) return true;
    if (!is_float) {
        // "-0" is the integer 0: a number without fraction or exponent is an integer when it fits
        if ((!negative || significand == 0) && !long_digits) {
            out.kind = Number::Kind::u64;
            out.u = significand;
            return true;
        }
        if (negative && !long_digits && significand != 0 && significand <= std::uint64_t{1} << 63) {
            out.kind = Number::Kind::i64;
            // The subtraction is done in unsigned arithmetic so that 2^63 becomes the smallest
            // int64 without signed overflow.
            out.i = static_cast<std::int64_t>(std::uint64_t{0} - significand);
            return true;
        }
        // beyond the 64-bit ranges, within the 128-bit ones: a wide integer
        const u128 magnitude = long_digits ? wide : significand;
        // A negative integer below -2^127 falls through and becomes the nearest double.
        if (!negative || magnitude <= u128{1} << 127) {
            out.kind = Number::Kind::wide;
            out.wide = Integer{negative ? u128{0} - magnitude : magnitude, negative};
            return true;
        }
    }
    if (scaled_exact) {
        // "1.25" arrives as 125 with two fraction digits and becomes 125 / 100.
        const double value = static_cast<double>(scaled) / powers_of_ten[fraction_digits];
        out.kind = Number::Kind::f64;
        out.f = negative ? -value : value;
        return true;
    }
    std::string_view digits = text_.substr(start, pos_ - start);
    if (const auto exact = exact_decimal(digits)) {
        out.kind = Number::Kind::f64;
        out.f = *exact;
        return true;
    }
    double value = 0.0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (res.ec == std::errc::result_out_of_range) {
        // `from_chars` gives the same error for too large and too small. "1e999" has magnitude
        // 1000 and fails, while "1e-999" has -998 and becomes a zero that keeps its sign.
        if (decimal_magnitude(digits) > 0) return fail("number out of range");
        value = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || !std::isfinite(value)) {
        return fail("number out of range");
    }
    out.kind = Number::Kind::f64;
    out.f = value;
    return true;
}

bool TextReader::read_hex4(std::uint32_t& out) {
    if (text_.size() - pos_ < 4) {
        // Moving to the end places the failure at the end of the text rather than at the escape.
        pos_ = text_.size();
        return fail("EOF while parsing a string");
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
        char c = text_[pos_++];
        std::uint32_t d;
        if (c >= '0' && c <= '9')
            d = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<std::uint32_t>(c - 'A' + 10);
        else
            return fail("invalid escape");
        out = out * 16 + d;
    }
    return true;
}

// Starts just after the backslash and appends the decoded character to `scratch_`, where
// `read_string_body` has already put the text before it.
bool TextReader::read_escape() {
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    char c = text_[pos_++];
    switch (c) {
    case '"': scratch_.push_back('"'); return true;
    case '\\': scratch_.push_back('\\'); return true;
    case '/': scratch_.push_back('/'); return true;
    case 'b': scratch_.push_back('\b'); return true;
    case 'f': scratch_.push_back('\f'); return true;
    case 'n': scratch_.push_back('\n'); return true;
    case 'r': scratch_.push_back('\r'); return true;
    case 't': scratch_.push_back('\t'); return true;
    case 'u': break;
    default: return fail("invalid escape");
    }
    std::uint32_t cp;
    if (!read_hex4(cp)) return false;
    // A low surrogate is valid only as the second half of a pair, which is consumed together with
    // its first half below.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (pos_ >= text_.size()) return fail("EOF while parsing a string");
        if (text_[pos_] != '\\') return fail("lone leading surrogate in hex escape");
        ++pos_;
        if (pos_ >= text_.size()) return fail("EOF while parsing a string");
        if (text_[pos_++] != 'u') return fail("unexpected end of hex escape");
        std::uint32_t low;
        if (!read_hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    support::text::encode_utf8(static_cast<char32_t>(cp), scratch_);
    return true;
}

// Starts after the opening quote and consumes the closing one. Without escapes `out` is a view
// into the input and nothing is copied; with escapes it views `scratch_`, which the next escaped
// string overwrites.
bool TextReader::read_string_body(std::string_view& out) {
    const std::size_t n = text_.size();
    std::size_t start = pos_;
    bool escaped = false;
    for (;;) {
        if constexpr (std::endian::native == std::endian::little) {
            // Eight bytes are examined at a time while that many remain, and a result below 8 is
            // the distance to a stop byte. The byte loop after it covers the tail, and does the
            // whole scan on machines that are not little-endian.
            while (n - pos_ >= 8) {
                const std::size_t k = detail::first_string_stop(text_.data() + pos_);
                pos_ += k;
                if (k < 8) break;
            }
        }
        while (pos_ < n && !string_stops[static_cast<unsigned char>(text_[pos_])]) ++pos_;
        if (pos_ >= n) return fail("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            if (escaped) {
                // Adds the raw text since the last escape, which is not yet in the scratch buffer.
                scratch_.append(text_.data() + start, pos_ - start);
                out = scratch_;
            } else {
                out = text_.substr(start, pos_ - start);
            }
            ++pos_;
            return true;
        }
        if (c == '\\') {
            // The buffer is cleared at the first escape only; later ones add to what this string
            // has already collected.
            if (!escaped) {
                scratch_.clear();
                escaped = true;
            }
            scratch_.append(text_.data() + start, pos_ - start);
            ++pos_;
            if (!read_escape()) return false;
            // The next raw run begins after the escape. Multi-byte sequences do not move `start`,
            // so they are copied as part of the run.
            start = pos_;
        } else if (c < 0x20) {
            // Stepping over the control character first makes the reported column point at it.
            ++pos_;
            return fail("control character (\\u0000-\\u001F) found while parsing a string");
        } else if (!support::text::decode_utf8(text_, pos_)) {
            ++pos_;
            return fail("invalid unicode code point");
        }
    }
}

bool TextReader::finish() {
    // Anything but the end of the text fails, so a second value as in "1 2" is refused.
    if (peek_token() != -1) return fail_at_next("trailing characters");
    return true;
}

// ---------------------------------------------------------------------------------------
// Containers

bool TextReader::enter() {
    // A budget of N allows N - 1 open containers. The failing call gives its unit back, and each
    // successful one must be matched by `leave`.
    if (--depth_ == 0) {
        ++depth_;
        return fail_at_next("recursion limit exceeded");
    }
    return true;
}

// On success `more` tells whether an element follows. If so, the cursor is at that element with
// any comma consumed; if not, the `]` is left for `end_array`. `first` must start true for each
// array, and is cleared here once an element is seen.
bool TextReader::next_element_other(bool& first, bool& more) {
    int c = peek_token();
    if (c == ']') {
        more = false;
        return true;
    }
    if (c == ',' && !first) {
        bump();
        c = peek_token();
    } else if (c == -1) {
        return fail_at_next("EOF while parsing a list");
    } else if (first) {
        first = false;
    } else {
        return fail_at_next("expected `,` or `]`");
    }
    // Reached with `]` only after a comma, since the bracket of an empty array returned earlier:
    // "[1,]" fails here.
    if (c == ']') return fail_at_next("trailing comma");
    if (c == -1) return fail_at_next("EOF while parsing a value");
    more = true;
    return true;
}

bool TextReader::end_array() {
    int c = peek_token();
    if (c == ']') {
        bump();
        return true;
    }
    if (c == ',') {
        bump();
        // The comma has been consumed so that the next token can decide between the two messages.
        return fail_at_next(peek_token() == ']' ? "trailing comma" : "trailing characters");
    }
    if (c == -1) return fail_at_next("EOF while parsing a list");
    return fail_at_next("trailing characters");
}

// Follows the same protocol as `next_element_other`, but a further entry must begin with a quote,
// which stays unconsumed for `read_key`.
bool TextReader::next_key_other(bool& first, bool& more) {
    int c = peek_token();
    if (c == '}') {
        more = false;
        return true;
    }
    if (c == ',' && !first) {
        bump();
        c = peek_token();
    } else if (c == -1) {
        return fail_at_next("EOF while parsing an object");
    } else if (first) {
        first = false;
    } else {
        return fail_at_next("expected `,` or `}`");
    }
    if (c == '"') {
        more = true;
        return true;
    }
    // A closing brace gets here only after a comma, as in `{"a":1,}`.
    if (c == '}') return fail_at_next("trailing comma");
    if (c == -1) return fail_at_next("EOF while parsing a value");
    return fail_at_next("key must be a string");
}

bool TextReader::read_key(std::string_view& out) {
    bump();  // the opening quote, seen by next_key
    return read_string(out);
}

// Only picks the message for a missing colon; it always returns false.
bool TextReader::colon_failure() {
    if (peek_token() == -1) return fail_at_next("EOF while parsing an object");
    return fail_at_next("expected `:`");
}

bool TextReader::end_object() {
    int c = peek_token();
    if (c == '}') {
        bump();
        return true;
    }
    // Unlike in `end_array`, the comma is not consumed, so the failure is placed on the comma
    // itself.
    if (c == ',') return fail_at_next("trailing comma");
    if (c == -1) return fail_at_next("EOF while parsing an object");
    return fail_at_next("trailing characters");
}

// A lenient counterpart of `end_array`: it consumes a `]` or a comma if one is there and records
// no failure otherwise. The token after a comma is peeked at but its value is dropped.
void TextReader::consume_array_end() noexcept {
    int c = peek_token();
    if (c == ']') {
        bump();
    } else if (c == ',') {
        bump();
        peek_token();
    }
}

void TextReader::consume_object_end() noexcept {
    if (peek_token() == '}') bump();
}

// ---------------------------------------------------------------------------------------
// Whole values

bool TextReader::skip_value() {
    // Open containers, innermost last; without `check_skipped_` no depth budget, so any
    // nesting is skipped.
    std::string frames;
    // Strings are decoded in full even though the result is dropped, so bad escapes and invalid
    // UTF-8 still fail.
    std::string_view ignored;
    Number number;
    for (;;) {
        // one value
        int c = peek_token();
        bool opened = false;
        switch (c) {
        case -1: return fail_at_next("EOF while parsing a value");
        case 'n': bump(); if (!expect_ident("ull")) return false; break;
        case 't': bump(); if (!expect_ident("rue")) return false; break;
        case 'f': bump(); if (!expect_ident("alse")) return false; break;
        case '"': bump(); if (!read_string(ignored)) return false; break;
        case '[':
        case '{':
            // The budget is taken before the bracket is consumed, which places a depth failure on
            // the bracket.
            if (check_skipped_ && !enter()) return false;
            bump();
            frames.push_back(static_cast<char>(c));
            opened = true;
            break;
        default:
            if (c == '-' || is_digit(c)) {
                // Conversion is requested only when skipped values are checked; otherwise a number
                // too large for a double passes.
                if (!read_number(number, check_skipped_)) return false;
                break;
            }
            return fail_at_next("expected value");
        }
        // what follows it: close containers until one continues with a further element
        bool accept_comma = !opened;
        for (;;) {
            if (frames.empty()) return true;
            const char frame = frames.back();
            c = peek_token();
            if (c == -1) return fail_at_next(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
            if ((frame == '[' && c == ']') || (frame == '{' && c == '}')) {
                bump();
                frames.pop_back();
                if (check_skipped_) leave();
                // The container just closed is itself a complete value in its parent. In "[[],1]"
                // the inner `]` pops one frame, and the next turn then expects the comma.
                accept_comma = true;
                continue;
            }
            if (accept_comma) {
                if (c != ',') return fail_at_next(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                bump();
            }
            break;
        }
        // Inside an object the key and its colon are read here, so the top of the outer loop
        // starts on a value in both kinds of container.
        if (frames.back() == '{') {
            int k = peek_token();
            if (k == -1) return fail_at_next("EOF while parsing an object");
            if (k != '"') return fail_at_next("key must be a string");
            bump();
            if (!read_string(ignored)) return false;
            if (!read_colon()) return false;
        }
    }
}

namespace {

// Builds trees on a value stack: every container is made once, at its exact size.
bool build(TextReader& r, boost::json::value_stack& st) {
    int c = r.peek_token();
    switch (c) {
    case -1: return r.fail_at_next("EOF while parsing a value");
    case 'n':
        r.bump();
        if (!r.expect_ident("ull")) return false;
        st.push_null();
        return true;
    case 't':
        r.bump();
        if (!r.expect_ident("rue")) return false;
        st.push_bool(true);
        return true;
    case 'f':
        r.bump();
        if (!r.expect_ident("alse")) return false;
        st.push_bool(false);
        return true;
    case '"': {
        r.bump();
        std::string_view s;
        if (!r.read_string(s)) return false;
        // The stack copies the characters, so `s` may point into the scratch buffer that the next
        // string reuses.
        st.push_string(s);
        return true;
    }
    case '[': {
        if (!r.enter()) return false;
        r.bump();
        std::size_t count = 0;
        bool first = true;
        for (;;) {
            bool more;
            if (!r.next_element(first, more)) return false;
            if (!more) break;
            if (!build(r, st)) return false;
            ++count;
        }
        r.leave();
        if (!r.end_array()) return false;
        // Takes the last `count` values off the stack and replaces them with one array, so the
        // count must match the elements pushed.
        st.push_array(count);
        return true;
    }
    case '{': {
        if (!r.enter()) return false;
        r.bump();
        std::size_t count = 0;
        bool first = true;
        for (;;) {
            bool more;
            if (!r.next_key(first, more)) return false;
            if (!more) break;
            std::string_view key;
            if (!r.read_key(key)) return false;
            // The key is pushed before its value is read, because an escaped string in the value
            // would overwrite the buffer behind `key`.
            st.push_key(key);
            if (!r.read_colon()) return false;
            if (!build(r, st)) return false;
            ++count;
        }
        r.leave();
        if (!r.end_object()) return false;
        // Consumes `count` key and value pairs. Of duplicate keys, Boost.JSON keeps the last one.
        st.push_object(count);
        return true;
    }
    default:
        if (c == '-' || is_digit(c)) {
            Number n;
            if (!r.read_number(n)) return false;
            switch (n.kind) {
            case Number::Kind::u64: st.push_uint64(n.u); break;
            case Number::Kind::i64: st.push_int64(n.i); break;
            case Number::Kind::f64: st.push_double(n.f); break;
            // The tree has no 128-bit kind, so the number is stored as a string in the wide
            // integer form.
            case Number::Kind::wide: st.push_string(wide_integer_text(n.wide)); break;
            }
            return true;
        }
        return r.fail_at_next("expected value");
    }
}

}  // namespace

// Assigns `out` only once the whole value has been read, so a failure leaves it as it was. Text
// after the value is not examined; that is left to `finish`.
bool TextReader::read_tree(boost::json::value& out) {
    // A scalar, the usual constant of a pin, needs no stack.
    switch (peek_token()) {
    case 'n':
        bump();
        if (!expect_ident("ull")) return false;
        out = nullptr;
        return true;
    case 't':
    case 'f': {
        const bool yes = peek_token() == 't';
        bump();
        if (!expect_ident(yes ? "rue" : "alse")) return false;
        out = yes;
        return true;
    }
    case '"': {
        bump();
        std::string_view s;
        if (!read_string(s)) return false;
        out = boost::json::string(s);
        return true;
    }
    case '[':
    case '{':
    // Containers go on to `build`, and so does the end of the text, which `build` reports as a
    // failure.
    case -1: break;
    default: {
        const int c = peek_token();
        // A byte that starts no value also goes to `build`, which gives the "expected value"
        // message.
        if (c != '-' && !is_digit(c)) break;
        Number n;
        if (!read_number(n)) return false;
        switch (n.kind) {
        case Number::Kind::u64: out = n.u; break;
        case Number::Kind::i64: out = n.i; break;
        case Number::Kind::f64: out = n.f; break;
        case Number::Kind::wide: out = boost::json::string(wide_integer_text(n.wide)); break;
        }
        return true;
    }
    }
    // Declared before the stack so that it outlives it, since the stack uses this memory until it
    // is destroyed.
    unsigned char initial[4096];  // the stack starts here and spills to the heap for large documents
    boost::json::value_stack st(boost::json::storage_ptr(), initial, sizeof initial);
    // Boost.JSON requires a reset before the first push of a document.
    st.reset();
    if (!build(*this, st)) return false;
    // `release` requires exactly one finished value on the stack, which a successful `build`
    // guarantees.
    out = st.release();
    return true;
}

support::Result<boost::json::value> parse(std::string_view text) {
    TextReader r(text);
    boost::json::value v;
    // `finish` runs only after a value was read. Whichever step fails has recorded its failure in
    // the reader, so `take_error` serves both.
    if (!r.read_tree(v) || !r.finish()) return support::fail(r.take_error());
    return v;
}

}  // namespace support::json
