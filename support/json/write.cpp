/*
 * Turns JSON values into text appended to a caller's string: single tokens, whole Boost.JSON
 * trees, or a stream of calls on Writer. All three share the put_ functions, so numbers and
 * strings come out alike whichever way they are written. Those write through a Sink, which
 * stretches the string over its capacity and cuts it back to the written length when destroyed.
 * Writer makes a fresh Sink in each writing call and keeps between calls the depth, the kind of
 * each open container, and whether an element or a pending key came before.
 */
#include "support/json/write.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <boost/json/value.hpp>

#include "support/error.hpp"
#include "support/json/integer.hpp"
#include "support/text/float_digits.hpp"

namespace support::json {

namespace detail {

// The string's spare capacity, opened for writing through a cursor; the length is set
// back to what was written when the sink goes away. Growth doubles, as the string's own.
class Sink {
public:
    // While a Sink lives, the string's size() is the stretched length and not the end of the text,
    // so a second Sink on the same string would start in the wrong place.
    explicit Sink(std::string& s) : s_(s) { open(s.size(), s.capacity()); }
    ~Sink() { s_.resize(written()); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // Room for `n` more bytes at cursor().
    void ensure(std::size_t n) {
        // Compares the room left with n, since cur_ + n could point past the buffer.
        if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
    }
    [[nodiscard]] char* cursor() const noexcept { return cur_; }
    void advance_to(char* p) noexcept { cur_ = p; }

    // Unchecked writes, after ensure().
    void put(char c) noexcept { *cur_++ = c; }
    void put(const char* text, std::size_t n) noexcept {
        std::memcpy(cur_, text, n);
        cur_ += n;
    }
    template <std::size_t N>
    void literal(const char (&text)[N]) {
        // N counts the literal's closing NUL, which is not written.
        ensure(N - 1);
        put(text, N - 1);
    }

private:
    // Holds only while cur_ points into the string's present block, so grow() takes it before
    // changing the string.
    [[nodiscard]] std::size_t written() const noexcept { return static_cast<std::size_t>(cur_ - s_.data()); }

    void open(std::size_t used, std::size_t length) {
        // Accepts the new bytes as they are, where a plain resize() would first fill them with
        // zeros. The bytes before `used` are kept.
        s_.resize_and_overwrite(length, [](char*, std::size_t n) noexcept { return n; });
        cur_ = s_.data() + used;
        end_ = s_.data() + s_.size();
    }

    [[gnu::noinline]] void grow(std::size_t n) {
        const std::size_t used = written();
        s_.resize(used);  // only the written bytes move to the new block
        // Doubling keeps the copies few over many small appends, and used + n meets one large
        // request at once. With 14 bytes used of a capacity of 15, a request for 24 gives max(38,
        // 30) = 38.
        open(used, std::max(used + n, 2 * s_.capacity()));
    }

    std::string& s_;
    char* cur_ = nullptr;
    char* end_ = nullptr;
};

}  // namespace detail

namespace {

namespace bj = boost::json;

// ---- tokens ---------------------------------------------------------------

// Positional notation for decimal points in (-5, 16], an exponent elsewhere.
constexpr int max_positional_point = 16;
// 0.00001 is 0.1 × 10^-4 and stays positional; 0.000001 has its point at -5 and becomes 1e-6.
constexpr int min_positional_point = -4;

// Lays out shortest digits; `d` is 0.D × 10^point. Returns the end of the text.
char* layout_decimal(char* p, const text::Decimal& d) noexcept {
    // The sign comes before the test for zero, so negative zero is written as -0.0.
    if (d.negative) *p++ = '-';
    const int n = d.length;
    const int e = d.point;
    const char* digits = d.digits;
    if (n == 1 && digits[0] == '0') {
        std::memcpy(p, "0.0", 3);
        return p + 3;
    }
    if (e > 0 && e <= max_positional_point) {
        // 1e15 has the single digit 1 and point 16, which gives the 1, 15 zeros and ".0". The ".0"
        // marks the number as a floating-point one even when it is whole.
        if (n <= e) {  // integral: the digits, zeros up to the point, ".0"
            std::memcpy(p, digits, n);
            p += n;
            std::memset(p, '0', e - n);
            p += e - n;
            std::memcpy(p, ".0", 2);
            return p + 2;
        }
        // Here the point falls inside the digits: 12.34 has digits 1234 and point 2, so two digits
        // go before it and two after.
        std::memcpy(p, digits, e);
        p += e;
        *p++ = '.';
        std::memcpy(p, digits + e, n - e);
        return p + (n - e);
    }
    if (e <= 0 && e >= min_positional_point) {
        std::memcpy(p, "0.", 2);
        p += 2;
        // A point of -4 means four zeros: 0.000012 has digits 12 and is written as "0.", "0000",
        // "12".
        std::memset(p, '0', -e);
        p += -e;
        std::memcpy(p, digits, n);
        return p + n;
    }
    *p++ = digits[0];
    if (n > 1) {
        *p++ = '.';
        std::memcpy(p, digits + 1, n - 1);
        p += n - 1;
    }
    *p++ = 'e';
    // The exponent form has its point after the first digit, one place to the right of 0.D, hence
    // e - 1: 1.5e16 has point 17 and writes 16. At most 20 bytes come before the exponent, so the
    // 8 allowed here end within float_text_capacity.
    return std::to_chars(p, p + 8, e - 1).ptr;
}

// Longest form: sign, "0." and four zeros, 17 digits; or 17 digits, point and "e-324".
constexpr std::size_t float_text_capacity = 32;

using detail::Sink;

template <class F>
void put_float(Sink& out, F value) {
    // JSON has no text for NaN or the infinities.
    if (!std::isfinite(value)) {
        out.literal("null");
        return;
    }
    out.ensure(float_text_capacity);
    // The value keeps its own type up to here, so the float 0.1f is written as 0.1 and not with
    // the extra digits it would show once widened to double.
    out.advance_to(layout_decimal(out.cursor(), text::shortest_decimal(value)));
}

template <class I>
void put_integer(Sink& out, I value) {
    // The longest 64-bit integers, 18446744073709551615 and -9223372036854775808, take 20
    // characters, so to_chars cannot run out of room.
    constexpr std::size_t capacity = 24;
    out.ensure(capacity);
    out.advance_to(std::to_chars(out.cursor(), out.cursor() + capacity, value).ptr);
}

void put_bool(Sink& out, bool value) {
    if (value) {
        out.literal("true");
    } else {
        out.literal("false");
    }
}

// The escape letter of each byte: 0 copies the byte, 'u' writes \u00xx.
constexpr auto escape_table = [] {
    struct Table {
        char letter[256];
    } t{};
    // Marks all control bytes first; the lines below then replace five of them with their short
    // forms. Bytes from 0x7f up stay 0, so UTF-8 sequences are copied whole.
    for (int c = 0; c < 0x20; ++c) t.letter[c] = 'u';
    t.letter['\b'] = 'b';
    t.letter['\f'] = 'f';
    t.letter['\n'] = 'n';
    t.letter['\r'] = 'r';
    t.letter['\t'] = 't';
    t.letter['"'] = '"';
    t.letter['\\'] = '\\';
    return t;
}();

constexpr char hex_digits[] = "0123456789abcdef";

// Whether any of the eight bytes needs an escape: below 0x20, a quote or a backslash.
constexpr bool needs_escape(std::uint64_t x) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    // XOR turns a matching byte into zero, and (v - ones) & ~v then sets the high bit of a zero
    // byte.
    const std::uint64_t quote = x ^ (ones * '"');
    const std::uint64_t backslash = x ^ (ones * '\\');
    // Subtracting 0x20 sets the high bit of a smaller byte: 0x1f becomes 0xff. Masking with ~x
    // drops bytes that had the high bit already, such as those of UTF-8 text.
    const std::uint64_t below_space = (x - ones * 0x20) & ~x;
    const std::uint64_t is_quote = (quote - ones) & ~quote;
    const std::uint64_t is_backslash = (backslash - ones) & ~backslash;
    // A borrow can also flag the byte above a real match, but it starts only at a real match. The
    // answer is therefore right for the word as a whole, though not for which byte it was.
    return ((below_space | is_quote | is_backslash) & highs) != 0;
}

// The first byte in [p, end) that needs an escape, or end.
const char* find_escape(const char* p, const char* const end) noexcept {
    // Whole words are read only while eight bytes remain; the byte loop handles the tail, and
    // memcpy allows any alignment.
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if (needs_escape(word)) break;  // the byte loop below stops within these eight
        p += 8;
    }
    while (p != end && escape_table.letter[static_cast<unsigned char>(*p)] == 0) ++p;
    return p;
}

// Copies the runs between escapes in one piece each. At the top of every round there is room at
// `w` for the rest of the text and the closing quote. `text` must not point into the string being
// written, because growth can move that string's bytes.
void put_string(Sink& out, std::string_view text) {
    // room for the text as it is; each escape asks for its extra bytes when met
    out.ensure(text.size() + 2);
    char* w = out.cursor();
    *w++ = '"';
    const char* p = text.data();
    const char* const end = p + text.size();
    for (;;) {
        const char* stop = find_escape(p, end);
        const auto length = static_cast<std::size_t>(stop - p);
        std::memcpy(w, p, length);
        w += length;
        if (stop == end) break;
        // Growth keeps only what lies before the sink's cursor, so the cursor must catch up with
        // `w` first, and `w` must be read again afterwards.
        out.advance_to(w);
        out.ensure(6 + static_cast<std::size_t>(end - stop));  // the escape, the rest, the quote
        w = out.cursor();
        const auto byte = static_cast<unsigned char>(*stop);
        const char letter = escape_table.letter[byte];
        *w++ = '\\';
        *w++ = letter;
        if (letter == 'u') {
            *w++ = '0';
            *w++ = '0';
            *w++ = hex_digits[byte >> 4];
            *w++ = hex_digits[byte & 0xF];
        }
        p = stop + 1;
    }
    *w++ = '"';
    out.advance_to(w);
}

// ---- layout ---------------------------------------------------------------

// A line break after an optional comma, then indentation; sliced to the need.
constexpr std::size_t indent_run = 256;
// Built at compile time so that a break at usual depths is a single copy.
constexpr auto break_text = [] {
    struct Text {
        char c[2 + indent_run];
    } t{};
    t.c[0] = ',';
    t.c[1] = '\n';
    for (std::size_t i = 2; i < sizeof t.c; ++i) t.c[i] = ' ';
    return t;
}();

void put_line_break(Sink& out, bool comma, std::uint32_t depth) {
    const std::size_t spaces = std::size_t{2} * depth;
    // Without a comma the copy starts one byte later, at the newline. With a comma at depth 3 it
    // takes 2 + 6 bytes.
    const std::size_t head = comma ? 2 : 1;
    out.ensure(head + spaces);
    const std::size_t first = spaces < indent_run ? spaces : indent_run;
    out.put(comma ? break_text.c : break_text.c + 1, head + first);
    // Deeper than 128 levels the prepared spaces run out: depth 700 needs 1400, of which 256 are
    // copied and 1144 filled in here.
    if (spaces > first) {
        std::memset(out.cursor(), ' ', spaces - first);
        out.advance_to(out.cursor() + (spaces - first));
    }
}

// Before an element or member at `depth` (the depth of its container plus one).
template <Layout L>
void item_start(Sink& out, bool first, std::uint32_t depth) {
    if constexpr (L == Layout::pretty) {
        put_line_break(out, !first, depth);
    } else {
        // In compact form the comma belongs to the following item, so none is left over before a
        // closing bracket.
        if (!first) out.literal(",");
    }
}

// Closes a container that sits at `depth`.
template <Layout L>
void container_end(Sink& out, char bracket, bool empty, std::uint32_t depth) {
    if constexpr (L == Layout::pretty) {
        // An empty container gets no break and stays on one line as [] or {}.
        if (!empty) put_line_break(out, false, depth);
    }
    out.ensure(1);
    out.put(bracket);
}

template <Layout L>
void member_key(Sink& out, std::string_view key) {
    // Keys are quoted and escaped by the same rules as string values.
    put_string(out, key);
    if constexpr (L == Layout::pretty) {
        out.literal(": ");
    } else {
        out.literal(":");
    }
}

void item_start(Layout layout, Sink& out, bool first, std::uint32_t depth) {
    if (layout == Layout::pretty) {
        item_start<Layout::pretty>(out, first, depth);
    } else {
        item_start<Layout::compact>(out, first, depth);
    }
}

// ---- trees ----------------------------------------------------------------

template <Layout L>
void write_tree(Sink& out, const bj::value& value, std::uint32_t depth) {
    // Recurses once per level of nesting, so the stack needed grows with the depth of the tree.
    // The layout is a template argument and is chosen once, before the walk.
    switch (value.kind()) {
    case bj::kind::null:
        out.literal("null");
        return;
    case bj::kind::bool_:
        put_bool(out, value.get_bool());
        return;
    case bj::kind::int64:
        put_integer(out, value.get_int64());
        return;
    case bj::kind::uint64:
        put_integer(out, value.get_uint64());
        return;
    case bj::kind::double_:
        put_float(out, value.get_double());
        return;
    case bj::kind::string: {
        const std::string_view s(value.get_string());
        // Some strings stand for integers and are written as bare digits without quotes. The look
        // at the first byte spares ordinary strings the full check.
        if (!s.empty() && s[0] == wide_integer_lead && is_wide_integer(s)) {
            const std::string_view digits = wide_integer_digits(s);
            out.ensure(digits.size());
            out.put(digits.data(), digits.size());
            return;
        }
        put_string(out, s);
        return;
    }
    case bj::kind::array: {
        const bj::array& array = value.get_array();
        out.literal("[");
        bool first = true;
        for (const bj::value& element : array) {
            item_start<L>(out, first, depth + 1);
            first = false;
            write_tree<L>(out, element, depth + 1);
        }
        container_end<L>(out, ']', array.empty(), depth);
        return;
    }
    case bj::kind::object: {
        const bj::object& object = value.get_object();
        out.literal("{");
        bool first = true;
        for (const bj::key_value_pair& member : object) {
            item_start<L>(out, first, depth + 1);
            first = false;
            member_key<L>(out, {member.key().data(), member.key().size()});
            write_tree<L>(out, member.value(), depth + 1);
        }
        container_end<L>(out, '}', object.empty(), depth);
        return;
    }
    }
}

void write_tree(Layout layout, Sink& out, const bj::value& value, std::uint32_t depth) {
    if (layout == Layout::pretty) {
        write_tree<Layout::pretty>(out, value, depth);
    } else {
        write_tree<Layout::compact>(out, value, depth);
    }
}

}  // namespace

// ---- tokens ---------------------------------------------------------------

void append_null(std::string& out) {
    Sink sink(out);
    sink.literal("null");
}

void append_bool(std::string& out, bool value) {
    Sink sink(out);
    put_bool(sink, value);
}

void append_u64(std::string& out, std::uint64_t value) {
    Sink sink(out);
    put_integer(sink, value);
}

void append_i64(std::string& out, std::int64_t value) {
    Sink sink(out);
    put_integer(sink, value);
}

void append_f64(std::string& out, double value) {
    Sink sink(out);
    put_float(sink, value);
}

void append_f32(std::string& out, float value) {
    Sink sink(out);
    put_float(sink, value);
}

void append_string(std::string& out, std::string_view text) {
    Sink sink(out);
    put_string(sink, text);
}

// ---- trees ----------------------------------------------------------------

void write_json(std::string& out, const boost::json::value& value, Layout layout) {
    // One Sink serves the whole tree, so the string is stretched and cut back once and not per
    // token.
    Sink sink(out);
    write_tree(layout, sink, value, 0);
}

std::string write_compact_json(const boost::json::value& value) {
    std::string out;
    // Room reserved up front spares short documents the first few growths.
    out.reserve(128);
    write_json(out, value, Layout::compact);
    return out;
}

std::string write_pretty_json(const boost::json::value& value) {
    std::string out;
    out.reserve(128);
    write_json(out, value, Layout::pretty);
    return out;
}

// ---- streaming ------------------------------------------------------------

bool Writer::in_object() const noexcept {
    // Needs depth_ > 0, as depth_ - 1 would wrap around at zero. A set bit means an object, a
    // clear one an array. open() must find the word and bit in the same way.
    const std::uint32_t level = depth_ - 1;
    const std::uint64_t word =
        level < inline_levels ? kinds_[level / 64] : deep_kinds_[(level - inline_levels) / 64];
    return (word >> (level % 64)) & 1U;
}

// Checks that a value may come here and writes what must stand before it. It has to run while
// depth_ still describes the parent.
void Writer::before_value(detail::Sink& out) {
    if (depth_ == 0) {
        if (done_) fatal("JSON writer: a second top-level value");
        return;
    }
    // key() has already written the comma, the break and the colon, so a member's value only uses
    // up the pending key.
    if (in_object()) {
        if (!key_pending_) fatal("serialize_value called before serialize_key");
        key_pending_ = false;
        return;
    }
    item_start(layout_, out, !has_element_, depth_);
    has_element_ = true;
}

void Writer::open(char bracket, bool object) {
    Sink out(out_);
    before_value(out);
    out.ensure(1);
    out.put(bracket);
    const std::uint32_t level = depth_;
    std::uint64_t* word;
    if (level < inline_levels) {
        word = &kinds_[level / 64];
    } else {
        const std::size_t index = (level - inline_levels) / 64;
        // Words are added as nesting first reaches them and are kept on close, for later
        // containers at that depth.
        if (deep_kinds_.size() <= index) deep_kinds_.resize(index + 1);
        word = &deep_kinds_[index];
    }
    // The bit is cleared for an array as well as set for an object, because an earlier container
    // at this level may have left it either way.
    const std::uint64_t bit = std::uint64_t{1} << (level % 64);
    *word = object ? (*word | bit) : (*word & ~bit);
    ++depth_;
    // The parent's flag need not be saved: close() sets it to true, since the parent then holds at
    // least this container.
    has_element_ = false;
}

void Writer::close(char bracket, bool object) {
    // depth_ is tested first because in_object() may not be called at zero.
    if (depth_ == 0 || in_object() != object) {
        fatal(object ? "JSON writer: end_object without an open object" : "JSON writer: end_array without an open array");
    }
    if (key_pending_) fatal("JSON writer: object closed after a key without its value");
    // Lowered before the bracket is written, so that it lines up with the line on which the
    // container began.
    --depth_;
    Sink out(out_);
    if (layout_ == Layout::pretty) {
        container_end<Layout::pretty>(out, bracket, !has_element_, depth_);
    } else {
        container_end<Layout::compact>(out, bracket, !has_element_, depth_);
    }
    has_element_ = true;  // the closed container is an element of its parent
    after_value();
}

// The common path of all single-call values: check the place, write the text, record the value.
// The Sink lasts until the return, so `put` must write through the one it is given and not to the
// string directly.
template <class Put>
Writer& Writer::scalar(Put&& put) {
    Sink out(out_);
    before_value(out);
    put(out);
    after_value();
    return *this;
}

Writer& Writer::null() {
    return scalar([](Sink& out) { out.literal("null"); });
}

Writer& Writer::boolean(bool value) {
    return scalar([value](Sink& out) { put_bool(out, value); });
}

Writer& Writer::u64(std::uint64_t value) {
    return scalar([value](Sink& out) { put_integer(out, value); });
}

Writer& Writer::i64(std::int64_t value) {
    return scalar([value](Sink& out) { put_integer(out, value); });
}

Writer& Writer::f64(double value) {
    return scalar([value](Sink& out) { put_float(out, value); });
}

Writer& Writer::f32(float value) {
    return scalar([value](Sink& out) { put_float(out, value); });
}

Writer& Writer::string(std::string_view text) {
    return scalar([text](Sink& out) { put_string(out, text); });
}

Writer& Writer::value(const boost::json::value& tree) {
    // Passing depth_ makes the tree's inner lines indent from the place where it is inserted.
    return scalar([this, &tree](Sink& out) { write_tree(layout_, out, tree, depth_); });
}

Writer& Writer::raw(std::string_view json) {
    // Copies the text without parsing, escaping or indenting it, and counts it as one value. The
    // caller must pass exactly one complete JSON value.
    return scalar([json](Sink& out) {
        out.ensure(json.size());
        out.put(json.data(), json.size());
    });
}

Writer& Writer::begin_array() {
    open('[', false);
    return *this;
}

Writer& Writer::end_array() {
    close(']', false);
    return *this;
}

Writer& Writer::begin_object() {
    open('{', true);
    return *this;
}

Writer& Writer::end_object() {
    close('}', true);
    return *this;
}

Writer& Writer::key(std::string_view key) {
    if (depth_ == 0 || !in_object()) fatal("JSON writer: a key outside an object");
    // Both checks come before any output, so a misplaced key adds nothing to the string.
    if (key_pending_) fatal("JSON writer: a key after a key without its value");
    Sink out(out_);
    item_start(layout_, out, !has_element_, depth_);
    // Set here and not by the value, since before_value() skips the separator inside an object;
    // the next key sees it and writes a comma.
    has_element_ = true;
    if (layout_ == Layout::pretty) {
        member_key<Layout::pretty>(out, key);
    } else {
        member_key<Layout::compact>(out, key);
    }
    key_pending_ = true;
    return *this;
}

}  // namespace support::json
