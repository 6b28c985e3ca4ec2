#pragma once
// JSON text reading with positions.
//
// `parse` turns a whole text into a tree. `TextReader` is the pull reader under it:
// the record readers (record.hpp) walk a text with it straight into records, so that
// each failure is found, and placed, where reading stops: a wrong value just after that
// value, a missing field at the closing brace, a repeated key just after the key.
//
// Failures carry " at line L column C": L counts from 1, C is the number of bytes of
// line L consumed when reading stopped (so the column of the last byte read, or of the
// byte looked at for failures about the next token; 0 right after a line feed).
//
// Numbers: a non-negative integer that fits is unsigned 64-bit ("-0" too: it is 0), a
// negative one that fits is signed 64-bit; one beyond those ranges that 128 bits hold
// (-2^127 .. 2^128-1) is a wide integer (integer.hpp), every digit kept; larger integers and
// every number with a fraction or an exponent ("-0.0" among them) are 64-bit floats (correctly rounded; beyond the float range
// fails with "number out of range"). Nesting is limited to 127 levels of arrays and objects (a
// depth budget of 128; the level that exhausts it fails with "recursion limit
// exceeded"). Strings must be UTF-8; escapes, surrogate pairs included, are decoded.
// An object that repeats a key keeps the key at its first position with its last value.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "support/error.hpp"
#include "support/json/integer.hpp"

namespace support::json {

namespace detail {

// Index of the first byte in the eight at `p` that ends the plain run of a string body (the
// quote, the backslash, a control byte or any byte of a multi-byte sequence), or 8. The
// lowest byte of the word is the first: for little-endian machines only.
inline std::size_t first_string_stop(const char* p) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    auto zero_bytes = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
    // the lowest flagged byte is exact: borrows only reach bytes above a true match
    const std::uint64_t stops =
        zero_bytes(w ^ (ones * '"')) | zero_bytes(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w) | w;
    const std::uint64_t flagged = stops & highs;
    return flagged ? static_cast<std::size_t>(std::countr_zero(flagged)) / 8 : 8;
}

// Short byte runs compared and copied with a few fixed-size moves instead of a call: two
// overlapping words for 8 to 16 bytes, two half words for 4 to 7, single bytes below.
inline bool equal_bytes(const char* a, const char* b, std::size_t n) noexcept {
    const auto same = [&]<class W>(std::size_t at) {
        W x, y;
        std::memcpy(&x, a + at, sizeof(W));
        std::memcpy(&y, b + at, sizeof(W));
        return x == y;
    };
    if (n > 16) return std::memcmp(a, b, n) == 0;
    if (n >= 8) return same.template operator()<std::uint64_t>(0) && same.template operator()<std::uint64_t>(n - 8);
    if (n >= 4) return same.template operator()<std::uint32_t>(0) && same.template operator()<std::uint32_t>(n - 4);
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

inline void copy_bytes(char* to, const char* from, std::size_t n) noexcept {
    const auto move = [&]<class W>(std::size_t at) {
        W x;
        std::memcpy(&x, from + at, sizeof(W));
        std::memcpy(to + at, &x, sizeof(W));
    };
    if (n > 16) {
        std::memcpy(to, from, n);
    } else if (n >= 8) {
        move.template operator()<std::uint64_t>(0);
        move.template operator()<std::uint64_t>(n - 8);
    } else if (n >= 4) {
        move.template operator()<std::uint32_t>(0);
        move.template operator()<std::uint32_t>(n - 4);
    } else {
        for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    }
}

// `out` set to `s`, a short text copied as above. (The size handed to the callback can be
// the room made rather than the size asked for: it is not used.)
inline void assign_text(std::string& out, std::string_view s) {
    out.resize_and_overwrite(s.size(), [s](char* p, std::size_t) noexcept {
        copy_bytes(p, s.data(), s.size());
        return s.size();
    });
}

}  // namespace detail

// A whole JSON text as a tree; only whitespace may follow the value ("trailing characters").
[[nodiscard]] support::Result<boost::json::value> parse(std::string_view text);

// A number as read from text.
struct Number {
    // `wide`: an integer beyond the 64-bit ranges, in `wide`.
    enum class Kind : std::uint8_t { u64, i64, f64, wide };
    Kind kind = Kind::u64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
    Integer wide;
};

// Line (from 1) and column of a byte offset, by the rule above.
struct LineColumn {
    std::size_t line;
    std::size_t column;
};
[[nodiscard]] LineColumn line_column(std::string_view text, std::size_t offset) noexcept;

// Pull reader over one text. Every reading function returns false on failure and keeps
// the first failure; after a failure the reader is not used again except to place it.
//
// A failure is placed at a byte offset when it is raised, or left unplaced and placed
// later, by the container reader that sees it come out, at the place where that reader
// stopped: record readers raise missing, duplicate and short-array failures unplaced so
// that they land after the closing bracket or the key they concern.
class TextReader {
public:
    static constexpr std::uint32_t default_depth = 128;

    explicit TextReader(std::string_view text, std::uint32_t depth = default_depth) noexcept
        : text_(text), depth_(depth) {}
    // From here on `skip_value` checks what it skips as `parse` checks a value: numbers must
    // be within the float range and containers take their levels of the depth budget. A
    // record read from a whole text with this set succeeds only on a text that `parse`
    // accepts.
    void check_skipped(bool on = true) noexcept { check_skipped_ = on; }
    [[nodiscard]] bool checks_skipped() const noexcept { return check_skipped_; }
    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;

    [[nodiscard]] std::string_view text() const noexcept { return text_; }
    [[nodiscard]] std::size_t offset() const noexcept { return pos_; }

    // --- failures
    // Placed after the last byte consumed.
    bool fail(std::string message);
    // Placed at the next byte (the one just looked at), or at the end of the text.
    bool fail_at_next(std::string message);
    // Left for the enclosing container reader to place.
    bool fail_unplaced(std::string message);
    [[nodiscard]] bool failure_placed() const noexcept { return placed_; }
    // Places an unplaced failure after the last byte consumed; returns false.
    bool place();
    [[nodiscard]] const std::string& failure_message() const noexcept { return message_; }
    // The failure as an error: its message, then " at line L column C" (an unplaced failure
    // is placed where reading stopped).
    [[nodiscard]] support::Error take_error();

    // --- tokens
    // Skips whitespace (space, tab, line feed, carriage return); the next byte, not consumed,
    // or -1 at the end of the text.
    int peek_token() noexcept {
        // the usual case first: the next byte is a token's (no whitespace, no control byte)
        if (pos_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c > ' ') return c;
        }
        return skip_whitespace();
    }
    void bump() noexcept { ++pos_; }
    // The rest of a literal whose first letter was consumed ("ull" after "n").
    bool expect_ident(std::string_view rest);
    // A number starting at the next byte ('-' or a digit). With `convert` false only its
    // syntax is checked (a skipped number may be beyond the float range).
    bool read_number(Number& out, bool convert = true);
    // The body of a string whose opening quote was consumed, escapes decoded. The view
    // points into the text or into a scratch buffer; it is valid until the next read.
    bool read_string(std::string_view& out) {
        // the usual case first: a short body of plain ASCII, ended by its quote, looked at
        // eight bytes at a time
        const std::size_t start = pos_;
        const std::size_t end = std::endian::native == std::endian::little ? std::min(text_.size(), start + 64) : start;
        for (std::size_t i = start; end - i >= 8;) {
            const std::size_t k = detail::first_string_stop(text_.data() + i);
            i += k;
            if (k == 8) continue;
            if (text_[i] != '"') break;
            out = std::string_view(text_.data() + start, i - start);
            pos_ = i + 1;
            return true;
        }
        return read_string_body(out);
    }
    // A key that the caller expects next, in place of `read_key`: true when the key at the
    // next byte (its opening quote) is exactly `expected`, which is then consumed with its
    // quotes; false, with nothing consumed, for any other key. `expected` holds no quote,
    // backslash or control byte, so that the raw text matches only the key it decodes to.
    bool accept_key(std::string_view expected) noexcept {
        const std::size_t body = pos_ + 1;
        if (text_.size() - body <= expected.size()) return false;
        const char* p = text_.data() + body;
        if (p[expected.size()] != '"' || !detail::equal_bytes(p, expected.data(), expected.size())) return false;
        pos_ = body + expected.size() + 1;
        return true;
    }
    // A value read before, in place of reading it again: true when the text at the next byte
    // begins with `known`, the whole text of an object, array or string that this reader
    // read at the same depth, which is then consumed; false, with nothing consumed, otherwise.
    // Such a value ends where its own last byte says (its closing bracket or quote), so the
    // bytes that follow belong to what comes after it, and the same bytes read again give
    // the same value. (A number or a literal could go on: "12" begins "123"; none is taken.)
    bool accept_text(std::string_view known) noexcept {
        if (known.empty() || text_.size() - pos_ < known.size()) return false;
        if (const char last = known.back(); last != '}' && last != ']' && last != '"') return false;
        if (!detail::equal_bytes(text_.data() + pos_, known.data(), known.size())) return false;
        pos_ += known.size();
        return true;
    }
    // One well-formed value of any kind and depth, not kept (see `check_skipped`).
    bool skip_value();
    // One value as a tree, within the depth budget.
    bool read_tree(boost::json::value& out);
    // Only whitespace may remain.
    bool finish();

    // --- containers
    // Takes one level of the depth budget (check before consuming the bracket).
    bool enter();
    void leave() noexcept { ++depth_; }
    // Array elements: call before each element with `first` true initially; `more` tells
    // whether an element follows (not consumed). Fails on a missing comma, a trailing comma
    // and the end of the text.
    bool next_element(bool& first, bool& more) {
        // the usual cases first: the first element, or a comma and the next one
        const int c = peek_token();
        if (first && c != ']' && c != -1) {
            first = false;
            more = true;
            return true;
        }
        if (!first && c == ',') {
            const std::size_t comma = pos_;
            bump();
            const int next = peek_token();
            if (next != ']' && next != -1) {
                more = true;
                return true;
            }
            pos_ = comma;
        }
        return next_element_other(first, more);
    }
    // The closing bracket after the last element wanted: "trailing characters" when more
    // follow, "trailing comma" for a comma before the bracket.
    bool end_array();
    // Object keys: like next_element; when `more`, the next byte is the key's quote.
    bool next_key(bool& first, bool& more) {
        // the usual cases first: the first key, or a comma and the next one
        const int c = peek_token();
        if (first && c == '"') {
            first = false;
            more = true;
            return true;
        }
        if (!first && c == ',') {
            const std::size_t comma = pos_;
            bump();
            if (peek_token() == '"') {
                more = true;
                return true;
            }
            pos_ = comma;
        }
        return next_key_other(first, more);
    }
    // The key after next_key found one (view as read_string).
    bool read_key(std::string_view& out);
    bool read_colon() {
        if (peek_token() == ':') {
            bump();
            return true;
        }
        return colon_failure();
    }
    bool end_object();
    // After a failure inside a container: consume what the container's end would have
    // consumed, without judging it, so that an unplaced failure lands where reading stopped.
    void consume_array_end() noexcept;
    void consume_object_end() noexcept;

private:
    int skip_whitespace() noexcept;
    bool next_element_other(bool& first, bool& more);
    bool next_key_other(bool& first, bool& more);
    bool read_string_body(std::string_view& out);
    bool colon_failure();
    bool read_escape();
    bool read_hex4(std::uint32_t& out);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::uint32_t depth_;
    std::string scratch_;
    std::string message_;
    std::size_t fail_offset_ = 0;
    bool failed_ = false;
    bool placed_ = false;
    bool check_skipped_ = false;
};

}  // namespace support::json
