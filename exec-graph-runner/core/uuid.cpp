/*
 * Converts between UUID text and its 16 bytes. Parsing picks one of four layouts by length alone,
 * strips any braces or prefix, and hands the rest to a single digit loop, which reports errors at
 * positions in the full input. Writing produces the lowercase hyphenated layout, which the parser
 * accepts again.
 */
#include "exec-graph-runner/core/uuid.hpp"

namespace exec_graph_runner::core {
namespace {

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string found_at(std::string_view what, char c, std::size_t index) {
    std::string s = "invalid ";
    s += what;
    s += ": found `";
    s += c;
    s += "` at ";
    s += std::to_string(index + 1);
    return s;
}

// Reads 32 digits from `text`, skipping hyphens at the given positions; `offset` is the
// position of `text` in the whole input, for the error.
support::Result<Uuid> parse_digits(std::string_view text, bool hyphenated, std::size_t offset) {
    // Length is not checked here: the caller must pass 32 characters, or 36 when hyphenated, so
    // that exactly 32 digits fill the 16 bytes and no index passes the end.
    Uuid out;
    std::size_t digit = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hyphen_place = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
        if (hyphen_place) {
            if (c != '-') return support::fail(found_at("group separator", c, offset + i));
            continue;
        }
        const int v = hex_value(c);
        if (v < 0) return support::fail(found_at("character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-]", c, offset + i));
        // An even digit sets the high half of a byte and the next one fills the low half: "a" then
        // "7" gives 0xa0, then 0xa7.
        if (digit % 2 == 0)
            out.bytes[digit / 2] = static_cast<std::uint8_t>(v << 4);
        else
            out.bytes[digit / 2] = static_cast<std::uint8_t>(out.bytes[digit / 2] | v);
        ++digit;
    }
    return out;
}

}  // namespace

support::Result<Uuid> Uuid::parse(std::string_view text) {
    switch (text.size()) {
        case 32: return parse_digits(text, false, 0);
        case 36: return parse_digits(text, true, 0);
        case 38:
            if (text.front() != '{' || text.back() != '}')
                return support::fail("invalid group count: expected a braced UUID of 38 characters");
            // Offset 1 counts the removed brace, so a bad first digit is reported at 2, its
            // one-based place in the full text.
            return parse_digits(text.substr(1, 36), true, 1);
        case 45:
            if (text.substr(0, 9) != "urn:uuid:")
                return support::fail("invalid prefix: expected `urn:uuid:` before a hyphenated UUID");
            return parse_digits(text.substr(9), true, 9);
        default:
            return support::fail("invalid length: expected length 32 for simple format, found " +
                                 std::to_string(text.size()));
    }
}

void Uuid::append_to(std::string& out) const {
    static constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where the
        // parser expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
}

std::string Uuid::to_string() const {
    std::string out;
    // 32 digits plus 4 hyphens.
    out.reserve(36);
    append_to(out);
    return out;
}

}  // namespace exec_graph_runner::core
