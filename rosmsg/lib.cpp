/*
 * Parses ROS interface texts into definitions that own their strings. A .srv text is cut at its
 * one separator line and each half goes through the .msg parser, which reads line by line: a type
 * token, then a name with an optional default, or a constant with "=". Type tokens pass through
 * parse_array_suffix to parse_base_type, and literals end in parse_primitive_value. The first
 * failure ends the parse and comes back as an error result, so a caller gets no partial
 * definition. No state is kept between calls.
 */
#include "rosmsg/lib.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "support/text/utf8.hpp"

namespace rosmsg {

namespace {

constexpr std::array<std::string_view, 17> primitive_names = {
    "bool",   "byte",  "char",  "int8",  "uint8",   "int16",   "uint16", "int32",    "uint32",
    "int64",  "uint64", "float32", "float64", "string", "wstring", "time", "duration"};

// Marks the upper bound of strings and of arrays alike. The parser and to_string share it, so a
// printed type can be parsed again.
constexpr std::string_view bound_marker = "<=";

// ---- characters ----

// The code point at `pos` (advanced past it); an undecodable byte reads as U+FFFD and
// advances by one, so any byte string walks to its end.
char32_t next_char(std::string_view s, std::size_t& pos) {
    if (auto c = support::text::decode_utf8(s, pos)) return *c;
    ++pos;
    return U'\uFFFD';
}

std::string char_text(char32_t c) {
    std::string out;
    support::text::encode_utf8(c, out);
    return out;
}

// These are the code points with Unicode's White_Space property. Carriage return is among them, so
// trim_end also removes the rest of a CRLF line end. U+FFFD is not, so an undecodable byte stops
// trimming.
bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        // The look-ahead runs on a copy; `pos` moves only once the character is known to be white
        // space, so the first other character stays in the result.
        std::size_t next = pos;
        if (!is_white_space(next_char(s, next))) break;
        pos = next;
    }
    return s.substr(pos);
}

// The start of the last code point before `end` (a continuation byte run of at most three).
std::size_t previous_char_start(std::string_view s, std::size_t end) {
    // Needs `end` > 0, which trim_end's loop condition ensures. For the bytes C2 A0 with `end` 2
    // it starts at A0, a continuation byte, and steps back to 0.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return start;
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        const std::size_t start = previous_char_start(s, end);
        std::size_t pos = start;
        const auto c = support::text::decode_utf8(s, pos);
        // The decoded character must also finish exactly at `end`. Otherwise the bytes before
        // `end` are not one whole character, and cutting there could remove bytes that are not
        // white space.
        if (!c || pos != end || !is_white_space(*c)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// "+"? digits, at most u64's maximum; nullopt otherwise.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    // One plus sign is dropped here; a second one, a minus sign or a blank then fails the digit
    // test. Leading zeros are allowed, so "007" is 7.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (!is_digit(c)) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // All characters are digits by now, so the failure left is overflow: 18446744073709551616 is
    // one too large and gives nullopt.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Zero and unreadable text both give nullopt. The callers use this for string bounds and array
// sizes, where zero is not allowed and one message covers both cases.
std::optional<std::uint64_t> parse_positive(std::string_view text) {
    auto value = parse_unsigned(text);
    if (!value || *value == 0) return std::nullopt;
    return value;
}

// Gives one line more than there are newlines: "a\n" becomes "a" and "", and an empty text becomes
// one empty line. The lines are views, so the text must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

// Removes just the run of hashes at the start and keeps the blank after it: "## x" gives " x". A
// text of hashes alone gives an empty string.
std::string strip_leading_hashes(std::string_view s) {
    const std::size_t first = s.find_first_not_of('#');
    return std::string(first == std::string_view::npos ? std::string_view{} : s.substr(first));
}

// ---- literals ----

template <class T>
support::Result<PrimitiveValue> parse_integer(std::string_view text) {
    constexpr bool is_signed = std::is_signed_v<T>;
    auto range_error = [&] {
        // Text that is no number and a number out of range share this message. The unary plus
        // promotes the 8-bit types to int, so their limits print as numbers and not as characters.
        return support::fail(fmt::format("value '{}' must be a valid integer value >= {} and <= {}", text,
                                         +std::numeric_limits<T>::min(), +std::numeric_limits<T>::max()));
    };
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && digits.front() == '+') {
        // For unsigned types a minus sign is not taken off here, so it fails the digit test below
        // and even "-0" is refused.
        digits.remove_prefix(1);
    } else if (is_signed && !digits.empty() && digits.front() == '-') {
        negative = true;
        digits.remove_prefix(1);
    }
    if (digits.empty()) return range_error();
    for (char c : digits)
        if (!is_digit(c)) return range_error();
    // The magnitude is read without its sign in 64 unsigned bits, because that of the smallest
    // int64, 9223372036854775808, does not fit into int64 itself.
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || end != digits.data() + digits.size()) return range_error();
    if constexpr (is_signed) {
        // The negative side reaches one further. For int8 the limit is 127 or, after a minus sign,
        // 128: "-128" passes, "128" and "-129" fail.
        const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<T>::max()) + 1
                                             : std::uint64_t(std::numeric_limits<T>::max());
        if (magnitude > limit) return range_error();
        // two's complement: the negation of the magnitude in 64 bits, then narrowed
        const std::int64_t wide = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
        return PrimitiveValue(static_cast<T>(wide));
    } else {
        if (magnitude > std::numeric_limits<T>::max()) return range_error();
        return PrimitiveValue(static_cast<T>(magnitude));
    }
}

// Folds `a` alone, so `b` must be given in lower case, as the literals in parse_float are.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

// Whether `body` (no sign) is digits with an optional "." and fraction (not both sides
// empty) and an optional exponent with digits. Sets `magnitude` to the power of ten of the
// leading non-zero digit (0 for a zero), so an out-of-range result tells overflow from underflow.
bool is_decimal_float(std::string_view body, std::int64_t& magnitude) {
    std::size_t i = 0;
    std::size_t int_digits = 0;
    std::size_t frac_digits = 0;
    std::optional<std::int64_t> leading;  // power of ten of the first non-zero digit
    // body.size() stands for "no non-zero digit seen", since no digit can have that index.
    std::size_t first_nonzero_int = body.size();
    while (i < body.size() && is_digit(body[i])) {
        if (body[i] != '0' && first_nonzero_int == body.size()) first_nonzero_int = int_digits;
        ++i, ++int_digits;
    }
    // The digits after the first non-zero one give its power of ten. In "0050" there are 4 digits
    // and the first non-zero one is at 2, so 4 - 1 - 2 = 1, as 50 is 5 times ten to the 1.
    if (first_nonzero_int != body.size()) leading = static_cast<std::int64_t>(int_digits - 1 - first_nonzero_int);
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) {
            ++frac_digits;
            // The count already includes this digit, so in "0.005" the 5 is the third one and
            // gives -3. A leading digit found before the point is kept.
            if (body[i] != '0' && !leading) leading = -static_cast<std::int64_t>(frac_digits);
            ++i;
        }
    }
    // Refuses "", "." and "e5", while "5." and ".5" pass with digits on one side.
    if (int_digits + frac_digits == 0) return false;
    std::int64_t exponent = 0;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        bool negative = false;
        // Reads the sign and steps over it in one expression. The check after it refuses an
        // exponent without digits, such as "1e" or "1e+".
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) negative = body[i++] == '-';
        if (i == body.size()) return false;
        while (i < body.size() && is_digit(body[i])) {
            // Further digits are skipped once the exponent reaches a thousand million, so it stays
            // below ten times that and a long digit run cannot overflow. Such an exponent is
            // already far outside the range of a double.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');
            ++i;
        }
        if (negative) exponent = -exponent;
    }
    if (i != body.size()) return false;
    // "1e400" gives 0 + 400 and "0.001e-400" gives -3 - 400 = -403. A zero stays 0 whatever its
    // exponent.
    magnitude = leading ? *leading + exponent : 0;
    return true;
}

template <class T>
support::Result<PrimitiveValue> parse_float(std::string_view text) {
    auto error = [&] {
        return support::fail(
            fmt::format("value '{}' must be a floating point number using '.' as the separator", text));
    };
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        // The sign is taken off first because from_chars accepts no plus sign. A second sign then
        // fails in is_decimal_float.
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    T value{};
    if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
        value = std::numeric_limits<T>::infinity();
    } else if (equals_ignoring_ascii_case(body, "nan")) {
        value = std::numeric_limits<T>::quiet_NaN();
    } else {
        std::int64_t magnitude = 0;
        // The form is checked before the conversion, because from_chars by itself would accept
        // further spellings of nan and stop quietly at the first character it cannot use.
        if (!is_decimal_float(body, magnitude)) return error();
        const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
        if (ec == std::errc::result_out_of_range) {
            // from_chars leaves `value` unchanged when the result is out of range and does not say
            // on which side. For float32, "1e40" has magnitude 40 and becomes infinity, while
            // "1e-60" becomes zero.
            value = magnitude > 0 ? std::numeric_limits<T>::infinity() : T{0};
        } else if (ec != std::errc() || end != body.data() + body.size()) {
            return error();
        }
    }
    // The sign is applied last, so it also reaches infinity and zero: "-0.0" stays a negative
    // zero.
    return PrimitiveValue(negative ? -value : value);
}

support::Result<PrimitiveValue> parse_string_value(const BaseType& type, std::string_view text) {
    const std::string_view trimmed = trim(text);
    std::string value;
    // The length test keeps a lone quote character from counting as both the opening and the
    // closing one. Unquoted text is taken as it stands, backslashes included.
    const bool quoted = trimmed.size() >= 2 && (trimmed.front() == '"' || trimmed.front() == '\'') &&
                        trimmed.back() == trimmed.front();
    if (quoted) {
        const std::string_view inner = trimmed.substr(1, trimmed.size() - 2);
        value.reserve(inner.size());
        for (std::size_t i = 0; i < inner.size(); ++i) {
            if (inner[i] != '\\') {
                value.push_back(inner[i]);
                continue;
            }
            // A backslash at the end of the inside means that it escaped the closing quote, so the
            // text has no real end.
            if (i + 1 == inner.size()) return support::fail("string inner quotes not properly escaped");
            ++i;  // the escaped character's first byte; the rest of a multi-byte one follows as plain bytes
            // The backslash is dropped and the next byte taken literally: \" gives a quote, and \n
            // gives the letter n, not a newline.
            value.push_back(inner[i]);
        }
    } else {
        value = std::string(trimmed);
    }
    // The bound applies to the finished value, without the outer quotes and the escaping
    // backslashes.
    if (type.string_bound && value.size() > *type.string_bound)
        return support::fail(
            fmt::format("string must not exceed the maximum length of {} characters", *type.string_bound));
    return PrimitiveValue(std::move(value));
}

// Splits the inside of a string array literal into its elements.
support::Result<std::vector<std::string>> split_string_array(std::string_view inner) {
    std::vector<std::string> elements;
    std::string_view rest = trim(inner);
    while (!rest.empty()) {
        rest = trim_start(rest);
        if (rest.empty()) break;
        // An element is expected here, so a comma at the start or two in a row is an error. A
        // comma after the last element leaves nothing to read and is accepted.
        if (rest.front() == ',') return support::fail(fmt::format("unexpected ',' at beginning of '{}'", rest));
        bool matched = false;
        for (char quote : {'"', '\''}) {
            // `rest` is tested for emptiness again because the pass for double quotes may have
            // used it up before the pass for single quotes runs.
            if (rest.empty() || rest.front() != quote) continue;
            std::size_t i = 1;
            std::optional<std::size_t> close;
            while (i < rest.size()) {
                // Skips an escaped quote of the kind that opened the element, so it does not close
                // it. A backslash before anything else is an ordinary character.
                if (rest[i] == '\\' && i + 1 < rest.size() && rest[i + 1] == quote) {
                    i += 2;
                    continue;
                }
                if (rest[i] == quote) {
                    close = i;
                    break;
                }
                ++i;
            }
            if (!close) return support::fail(fmt::format("string '{}' incorrectly quoted", rest));
            std::string element;
            const std::string_view between = rest.substr(1, *close - 1);
            // Undoes the same escape that the search above skipped and keeps every other
            // backslash. Both loops must agree on what an escape is.
            for (std::size_t k = 0; k < between.size(); ++k) {
                if (between[k] == '\\' && k + 1 < between.size() && between[k + 1] == quote) {
                    element.push_back(quote);
                    ++k;
                } else {
                    element.push_back(between[k]);
                }
            }
            elements.push_back(std::move(element));
            rest = rest.substr(*close + 1);
            matched = true;
        }
        if (!matched) {
            // An unquoted element runs up to the next comma or the end. Blanks before the comma
            // stay in it; parse_default_value trims each piece later.
            const std::size_t comma = rest.find(',');
            elements.emplace_back(rest.substr(0, comma));
            // The comma is left in `rest`, so the step below removes it for quoted and unquoted
            // elements alike.
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma);
        }
        rest = trim_start(rest);
        if (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
    }
    return elements;
}

}  // namespace

// The comparison is exact and case-sensitive, so "string<=5" and "int32[]" are not primitive
// names.
bool is_primitive_name(std::string_view name) noexcept {
    for (auto p : primitive_names)
        if (p == name) return true;
    return false;
}

// A package takes precedence over a string bound. The forms are "pkg/Name", "string<=10" and the
// bare name, each of which parse_base_type reads without a context package.
std::string to_string(const BaseType& type) {
    if (type.package) return fmt::format("{}/{}", *type.package, type.type_name);
    if (type.string_bound) return fmt::format("{}<={}", type.type_name, *type.string_bound);
    return type.type_name;
}

// Adds "[]" for an array without a size, "[5]" for a fixed size and "[<=5]" for an upper bound,
// after the text of the base type.
std::string to_string(const FieldType& type) {
    std::string out = to_string(type.base);
    if (!type.is_array) return out;
    out += '[';
    if (type.size_is_upper_bound) out += bound_marker;
    if (type.array_size) out += std::to_string(*type.array_size);
    out += ']';
    return out;
}

// ---- names ----

support::Result<void> check_field_name(std::string_view name) {
    // Serves for package names too, through parse_base_type. The empty case has to come first,
    // since front() and back() need a character.
    if (name.empty()) return support::fail("name must not be empty");
    if (!(name.front() >= 'a' && name.front() <= 'z'))
        return support::fail(fmt::format("the first character of '{}' must be alpha", name));
    char32_t previous = 0;
    for (std::size_t pos = 0; pos < name.size();) {
        // Walks by code points, not bytes, so the message shows the whole offending character; an
        // undecodable byte appears as U+FFFD.
        const char32_t c = next_char(name, pos);
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return support::fail(fmt::format("invalid character '{}' in '{}', must be lowercase, numeric, or underscore",
                                             char_text(c), name));
        if (c == '_' && previous == '_') return support::fail(fmt::format("consecutive underscores in '{}'", name));
        previous = c;
    }
    // The loop has let through ASCII alone, so the last byte is the last character.
    if (name.back() == '_')
        return support::fail(fmt::format("the last character of '{}' must not be an underscore", name));
    return {};
}

support::Result<void> check_message_name(std::string_view name) {
    std::string_view stem = name;
    if (stem.size() >= 7 && stem.starts_with("Sample_")) stem.remove_prefix(7);
    // Each suffix is tried once, in this order: "Fibonacci_Goal_Request" loses "_Request" and then
    // "_Goal". "X_Request_Goal" keeps "_Request", whose underscore the character check refuses.
    // parse_srv_text relies on this for the names it builds.
    for (std::string_view suffix : {"_Request", "_Response", "_Goal", "_Result", "_Feedback"})
        if (stem.ends_with(suffix)) stem.remove_suffix(suffix.size());
    // A name made of the prefix or the suffixes alone, such as "Sample_", has nothing left and is
    // refused here.
    if (stem.empty()) return support::fail("name must not be empty");
    if (!(stem.front() >= 'A' && stem.front() <= 'Z'))
        return support::fail(fmt::format("the first character of '{}' must be uppercase", stem));
    for (std::size_t pos = 0; pos < stem.size();) {
        const char32_t c = next_char(stem, pos);
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!ok)
            return support::fail(
                fmt::format("invalid character '{}' in '{}', must be alphanumeric", char_text(c), stem));
    }
    return {};
}

support::Result<void> check_constant_name_rule(std::string_view name) {
    if (name.empty()) return support::fail("name must not be empty");
    if (!(name.front() >= 'A' && name.front() <= 'Z'))
        return support::fail(fmt::format("the first character of '{}' must be uppercase", name));
    // Zero matches no underscore, so the first character has no predecessor to clash with.
    // "MAX_VALUE" passes and "MAX__VALUE" does not.
    char32_t previous = 0;
    for (std::size_t pos = 0; pos < name.size();) {
        const char32_t c = next_char(name, pos);
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return support::fail(fmt::format("invalid character '{}' in '{}', must be uppercase, numeric, or underscore",
                                             char_text(c), name));
        if (c == '_' && previous == '_') return support::fail(fmt::format("consecutive underscores in '{}'", name));
        previous = c;
    }
    if (name.back() == '_')
        return support::fail(fmt::format("the last character of '{}' must not be an underscore", name));
    return {};
}

// ---- type tokens ----

support::Result<BaseType> parse_base_type(std::string_view token, std::optional<std::string_view> context_package) {
    // The exact names come first, so a plain "string" is accepted before the next branch, which
    // demands a bound.
    if (is_primitive_name(token)) return BaseType{std::nullopt, std::string(token), std::nullopt};
    if (token.starts_with("string") || token.starts_with("wstring")) {
        const std::size_t marker = token.find(bound_marker);
        if (marker == std::string_view::npos) return support::fail("invalid string type");
        // In "string<=10" the marker is at 6 and the number starts at 8, which gives the type name
        // "string" with the bound 10.
        const auto bound = parse_positive(token.substr(marker + bound_marker.size()));
        if (!bound)
            return support::fail(
                fmt::format("the upper bound of the string type '{}' must be a valid integer value > 0", token));
        return BaseType{bound, std::string(token.substr(0, marker)), std::nullopt};
    }
    std::string_view package;
    std::string_view name;
    const std::size_t slash = token.find('/');
    if (slash == std::string_view::npos) {
        // Without a context package, a token that is neither primitive nor a string must name its
        // package itself.
        if (!context_package) return support::fail(fmt::format("invalid resource name: {}", token));
        package = *context_package;
        name = token;
    } else {
        // Just one slash is allowed, so "a/msg/B" is refused.
        if (token.find('/', slash + 1) != std::string_view::npos)
            return support::fail(fmt::format("invalid resource name: {}", token));
        package = token.substr(0, slash);
        name = token.substr(slash + 1);
    }
    // Both parts are checked even when the package came from the context. The result copies them,
    // so it does not depend on the token's lifetime.
    VR_TRY_VOID(check_field_name(package));
    VR_TRY_VOID(check_message_name(name));
    return BaseType{std::nullopt, std::string(name), std::string(package)};
}

support::Result<FieldType> parse_array_suffix(std::string_view token, std::optional<std::string_view> context_package) {
    if (token.empty() || token.back() != ']') return FieldType{VR_TRY(parse_base_type(token, context_package))};
    // The last bracket is taken, so in "Foo[2][3]" the base is "Foo[2]", which parse_base_type
    // refuses: arrays do not nest.
    const std::size_t open = token.rfind('[');
    if (open == std::string_view::npos)
        return support::fail(fmt::format("the type {} ends with ']' but does not contain a '['", token));
    // Drops everything up to the bracket and the closing one: "int32[<=5]" has 10 characters and
    // the bracket at 5, so 10 - 5 - 2 = 3 characters remain, "<=5".
    std::string_view size_text = token.substr(open + 1, token.size() - open - 2);
    FieldType type;
    type.is_array = true;
    // With nothing between the brackets, array_size stays unset and the array has no limit.
    if (!size_text.empty()) {
        if (size_text.starts_with(bound_marker)) {
            type.size_is_upper_bound = true;
            size_text.remove_prefix(bound_marker.size());
        }
        type.array_size = parse_positive(size_text);
        if (!type.array_size)
            return support::fail(fmt::format("the size of array type '{}' must be a valid integer value > 0 "
                                             "optionally prefixed with '{}' if it is only an upper bound",
                                             token, bound_marker));
    }
    // The base may carry a bound of its own: "string<=5[<=3]" is an array of at most 3 strings
    // with the bound 5.
    type.base = VR_TRY(parse_base_type(token.substr(0, open), context_package));
    return type;
}

support::Result<MessageDefinition> new_message_definition(std::string_view package, std::string_view name,
                                                          std::vector<FieldDefinition> fields,
                                                          std::vector<ConstantDefinition> constants) {
    MessageDefinition message;
    // Parsing the joined name checks the package and the message name by the same rules as a type
    // used in a field. No context is passed, because the joined text contains its package.
    message.own_type = VR_TRY(parse_base_type(fmt::format("{}/{}", package, name), std::nullopt));
    message.name = std::string(name);
    message.fields = std::move(fields);
    message.constants = std::move(constants);
    return message;
}

ServiceDefinition new_service_definition(std::string_view package, std::string_view name, MessageDefinition request,
                                         MessageDefinition response) {
    // Nothing is checked here; in parse_srv_text both messages have already passed the name checks
    // under the same package.
    return ServiceDefinition{std::move(request), std::move(response), std::string(package), std::string(name)};
}

void normalize_comments(std::vector<std::string>& lines) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    bool pending_empty = false;
    for (auto& line : lines) {
        if (line.empty()) {
            // An empty line is just remembered, and only if some text precedes it. That drops
            // empty lines at the start, joins a run into one and loses those at the end: "", "a",
            // "", "", "b", "" becomes "a", "", "b".
            pending_empty = !out.empty();
            continue;
        }
        if (pending_empty) out.emplace_back();
        pending_empty = false;
        out.push_back(std::move(line));
    }
    lines = std::move(out);
}

// ---- literals ----

support::Result<PrimitiveValue> parse_primitive_value(const FieldType& type, std::string_view text) {
    // Array defaults must therefore be taken apart first, as parse_default_value does, and passed
    // in element by element.
    if (type.base.package || type.is_array) return support::fail("the passed type must be a non-array primitive type");
    const std::string_view name = type.base.type_name;
    if (name == "bool") {
        std::string lower(text);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lower == "true" || lower == "1") return PrimitiveValue(true);
        if (lower == "false" || lower == "0") return PrimitiveValue(false);
        return support::fail(fmt::format("value '{}' must be either 'true' / '1' or 'false' / '0'", text));
    }
    // These three are held as numbers from 0 to 255; a char literal is written as its number, not
    // as a letter.
    if (name == "byte" || name == "char" || name == "uint8") return parse_integer<std::uint8_t>(text);
    if (name == "int8") return parse_integer<std::int8_t>(text);
    if (name == "uint16") return parse_integer<std::uint16_t>(text);
    if (name == "int16") return parse_integer<std::int16_t>(text);
    if (name == "uint32") return parse_integer<std::uint32_t>(text);
    if (name == "int32") return parse_integer<std::int32_t>(text);
    if (name == "uint64") return parse_integer<std::uint64_t>(text);
    if (name == "int64") return parse_integer<std::int64_t>(text);
    if (name == "float32") return parse_float<float>(text);
    if (name == "float64") return parse_float<double>(text);
    if (name == "string" || name == "wstring") return parse_string_value(type.base, text);
    // The primitive names "time" and "duration" end here too: they are valid field types but have
    // no literal form.
    return support::fail(fmt::format("unknown primitive type '{}'", name));
}

support::Result<FieldDefinition> parse_default_value(const FieldType& type, std::string_view name,
                                                     std::optional<std::string_view> default_text) {
    VR_TRY_VOID(check_field_name(name));
    // std::monostate means that the field has no default, which differs from a default that is an
    // empty string.
    FieldDefinition field{type, std::monostate{}, std::string(name), {}};
    if (!default_text) return field;
    const std::string_view text = *default_text;
    if (type.base.package)
        return support::fail(fmt::format("parsing string values into type '{}' is not supported", to_string(type)));
    if (!type.is_array) {
        field.default_value = VR_TRY(parse_primitive_value(type, text));
        return field;
    }
    // The length test comes first: it guards front() and back() on an empty text and the
    // subtraction below.
    if (text.size() < 2 || text.front() != '[' || text.back() != ']')
        return support::fail("array value must start with '[' and end with ']'");
    const std::string_view inner = text.substr(1, text.size() - 2);

    std::vector<std::string> pieces;
    if (type.base.type_name == "string" || type.base.type_name == "wstring") {
        pieces = VR_TRY(split_string_array(inner));
    } else {
        std::size_t start = 0;
        for (;;) {
            const std::size_t comma = inner.find(',', start);
            // Gives one piece more than there are commas: "1, 2, 3" becomes "1", " 2" and " 3".
            // The blanks are trimmed before each piece is parsed.
            pieces.emplace_back(inner.substr(start, comma == std::string_view::npos ? inner.npos : comma - start));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    // The count is checked before any element is parsed, so a wrong count is reported ahead of a
    // bad value. An array without a size takes any number.
    if (type.array_size) {
        if (type.size_is_upper_bound && pieces.size() > *type.array_size)
            return support::fail(
                fmt::format("array must have not more than {} elements, not {}", *type.array_size, pieces.size()));
        if (!type.size_is_upper_bound && pieces.size() != *type.array_size)
            return support::fail(
                fmt::format("array must have exactly {} elements, not {}", *type.array_size, pieces.size()));
    }
    std::vector<PrimitiveValue> values;
    values.reserve(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // The element type is built from the bare type name, because parse_primitive_value refuses
        // the array type itself.
        auto element_type = parse_array_suffix(type.base.type_name, std::nullopt);
        auto element = element_type ? parse_primitive_value(*element_type, trim(pieces[i]))
                                    : support::Result<PrimitiveValue>(std::unexpected(element_type.error()));
        // The index in the message counts from 0, and the element's own error is kept as the
        // cause.
        if (!element) return support::fail(support::Error(fmt::format("element {} is invalid", i), element.error()));
        values.push_back(std::move(*element));
    }
    field.default_value = std::move(values);
    return field;
}

support::Result<ConstantDefinition> check_constant_name(std::string_view type_text, std::string_view name,
                                                        std::string_view value_text) {
    // The type must be a bare primitive name, so a bounded string or an array cannot be a
    // constant's type.
    if (!is_primitive_name(type_text))
        return support::fail(fmt::format("the constant type '{}' must be a primitive type", type_text));
    VR_TRY_VOID(check_constant_name_rule(name));
    const FieldType type = VR_TRY(parse_array_suffix(type_text, std::nullopt));
    PrimitiveValue value = VR_TRY(parse_primitive_value(type, value_text));
    return ConstantDefinition{std::string(type_text), std::string(name), {}, std::move(value)};
}

// ---- texts ----

std::vector<std::size_t> find_separator_lines(const std::vector<std::string_view>& lines) {
    std::vector<std::size_t> found;
    // The whole line must match, so a separator with blanks around it does not count.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == "---") found.push_back(i);
    return found;
}

support::Result<MessageDefinition> parse_msg_text(std::string_view package, std::string_view name,
                                                  std::string_view text) {
    // The tabs are replaced in a copy, because the splitting below looks for blanks alone. `lines`
    // and the views cut from it point into this copy, so it must live until the definitions have
    // copied their strings.
    std::string source(text);
    for (char& c : source)
        if (c == '\t') c = ' ';
    const std::vector<std::string_view> lines = split_lines(source);

    std::vector<std::string> header;
    std::size_t index = 0;
    for (; index < lines.size(); ++index) {
        // The header is the unbroken run of lines with a hash in the first column; a blank line
        // ends it.
        if (lines[index].empty() || lines[index].front() != '#') break;
        header.push_back(strip_leading_hashes(lines[index]));
    }

    enum class Last : std::uint8_t { none, field, constant };
    Last last = Last::none;
    std::vector<FieldDefinition> fields;
    std::vector<ConstantDefinition> constants;
    // The pointer is looked up anew for each comment, because a push_back may move the definitions
    // and make an older pointer invalid.
    auto last_comments = [&]() -> std::vector<std::string>* {
        if (last == Last::field) return &fields.back().comments;
        if (last == Last::constant) return &constants.back().comments;
        return nullptr;
    };

    for (; index < lines.size(); ++index) {
        std::string_view line = trim_end(lines[index]);
        if (line.empty()) continue;
        std::optional<std::string> comment;
        std::string_view content = line;
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
            comment = strip_leading_hashes(line.substr(hash + 1));
            content = trim_end(line.substr(0, hash));
            if (content.empty()) {
                // A line that is just a comment belongs to the definition above it. Before the
                // first definition there is no target, and the comment is dropped.
                if (auto* target = last_comments()) target->push_back(std::move(*comment));
                continue;
            }
        }
        const std::size_t blank = content.find(' ');
        if (blank == std::string_view::npos) return support::fail(fmt::format("invalid line: {}", content));
        const std::string_view type_text = content.substr(0, blank);
        const std::string_view rest = trim_start(content.substr(blank + 1));
        if (rest.empty()) return support::fail(fmt::format("invalid line: {}", content));

        // Just the part after the type is searched, so the "<=" of a type such as "string<=10"
        // does not turn a field into a constant.
        if (const std::size_t eq = rest.find('='); eq != std::string_view::npos) {
            constants.push_back(
                VR_TRY(check_constant_name(type_text, trim_end(rest.substr(0, eq)), trim_start(rest.substr(eq + 1)))));
            last = Last::constant;
        } else {
            const std::size_t name_end = rest.find(' ');
            const std::string_view field_name = rest.substr(0, name_end);
            std::optional<std::string_view> default_text;
            // The default is everything after the name: "int32 x 5" gives the name "x" and the
            // text "5". Without a blank after the name it stays unset.
            if (name_end != std::string_view::npos) default_text = trim_start(rest.substr(name_end + 1));
            // A message type without a slash is looked up in the package of the message being
            // parsed.
            const FieldType type = VR_TRY(parse_array_suffix(type_text, package));
            fields.push_back(VR_TRY(parse_default_value(type, field_name, default_text)));
            last = Last::field;
        }
        // `last` is already set for the definition just added, so a comment on the same line goes
        // to it and the pointer is not null.
        if (comment) last_comments()->push_back(std::move(*comment));
    }

    // The vectors are moved out here, so last_comments must not be called after this point. The
    // message's own name is checked at this step, after the lines.
    MessageDefinition message = VR_TRY(new_message_definition(package, name, std::move(fields), std::move(constants)));
    message.comments = std::move(header);
    normalize_comments(message.comments);
    for (auto& f : message.fields) normalize_comments(f.comments);
    for (auto& c : message.constants) normalize_comments(c.comments);
    return message;
}

support::Result<ServiceDefinition> parse_srv_text(std::string_view package, std::string_view name,
                                                  std::string_view text) {
    const std::vector<std::string_view> lines = split_lines(text);
    const std::vector<std::size_t> separators = find_separator_lines(lines);
    if (separators.empty())
        return support::fail(fmt::format("Could not find separator '{}' between request and response", "---"));
    if (separators.size() > 1)
        return support::fail(fmt::format("Could not find unique separator '{}' between request and response", "---"));
    // Puts newlines between the lines and none after the last. An empty range gives an empty text,
    // which parses as a message without fields.
    auto join = [&](std::size_t from, std::size_t to) {
        std::string out;
        for (std::size_t i = from; i < to; ++i) {
            if (i > from) out += '\n';
            out += lines[i];
        }
        return out;
    };
    const std::size_t at = separators.front();
    const std::string request_text = join(0, at);
    const std::string response_text = join(at + 1, lines.size());
    // The suffixed names pass check_message_name because it strips "_Request" and "_Response", so
    // a bad service name shows up here as an error of the request.
    MessageDefinition request = VR_TRY(parse_msg_text(package, fmt::format("{}_Request", name), request_text));
    MessageDefinition response = VR_TRY(parse_msg_text(package, fmt::format("{}_Response", name), response_text));
    return new_service_definition(package, name, std::move(request), std::move(response));
}

}  // namespace rosmsg
