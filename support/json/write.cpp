#include "support/json/write.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include <boost/json/value.hpp>

#include "support/error.hpp"
#include "support/text/float_digits.hpp"

namespace support::json {

namespace {

namespace bj = boost::json;

// ---- tokens ---------------------------------------------------------------

// Positional notation for decimal points in (-5, 16], an exponent elsewhere.
constexpr int max_positional_point = 16;
constexpr int min_positional_point = -4;

// Lays out shortest digits; `d` is 0.D × 10^point. Returns the end of the text.
char* layout_decimal(char* p, const text::Decimal& d) noexcept {
    if (d.negative) *p++ = '-';
    const int n = d.length;
    const int e = d.point;
    const char* digits = d.digits;
    if (n == 1 && digits[0] == '0') {
        std::memcpy(p, "0.0", 3);
        return p + 3;
    }
    if (e > 0 && e <= max_positional_point) {
        if (n <= e) {  // integral: the digits, zeros up to the point, ".0"
            std::memcpy(p, digits, n);
            p += n;
            std::memset(p, '0', e - n);
            p += e - n;
            std::memcpy(p, ".0", 2);
            return p + 2;
        }
        std::memcpy(p, digits, e);
        p += e;
        *p++ = '.';
        std::memcpy(p, digits + e, n - e);
        return p + (n - e);
    }
    if (e <= 0 && e >= min_positional_point) {
        std::memcpy(p, "0.", 2);
        p += 2;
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
    return std::to_chars(p, p + 8, e - 1).ptr;
}

// Longest form: sign, "0." and four zeros, 17 digits; or 17 digits, point and "e-324".
constexpr std::size_t float_text_capacity = 32;

template <class F>
void append_float(std::string& out, F value) {
    if (!std::isfinite(value)) {
        out.append("null", 4);
        return;
    }
    char buf[float_text_capacity];
    char* end = layout_decimal(buf, text::shortest_decimal(value));
    out.append(buf, static_cast<std::size_t>(end - buf));
}

// The escape letter of each byte: 0 copies the byte, 'u' writes \u00xx.
constexpr auto escape_table = [] {
    struct Table {
        char letter[256];
    } t{};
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

// ---- layout ---------------------------------------------------------------

// A line break after an optional comma, then indentation; sliced to the need.
constexpr std::size_t indent_run = 256;
constexpr auto break_text = [] {
    struct Text {
        char c[2 + indent_run];
    } t{};
    t.c[0] = ',';
    t.c[1] = '\n';
    for (std::size_t i = 2; i < sizeof t.c; ++i) t.c[i] = ' ';
    return t;
}();

void append_line_break(std::string& out, bool comma, std::uint32_t depth) {
    std::size_t spaces = std::size_t{2} * depth;
    const char* from = comma ? break_text.c : break_text.c + 1;
    const std::size_t head = comma ? 2 : 1;
    const std::size_t first = spaces < indent_run ? spaces : indent_run;
    out.append(from, head + first);
    if (spaces > first) out.append(spaces - first, ' ');
}

// Before an element or member at `depth` (the depth of its container plus one).
template <Layout L>
void item_start(std::string& out, bool first, std::uint32_t depth) {
    if constexpr (L == Layout::pretty) {
        append_line_break(out, !first, depth);
    } else {
        if (!first) out.push_back(',');
    }
}

// Closes a container that sits at `depth`.
template <Layout L>
void container_end(std::string& out, char bracket, bool empty, std::uint32_t depth) {
    if constexpr (L == Layout::pretty) {
        if (!empty) append_line_break(out, false, depth);
    }
    out.push_back(bracket);
}

template <Layout L>
void member_key(std::string& out, std::string_view key) {
    append_string(out, key);
    if constexpr (L == Layout::pretty) {
        out.append(": ", 2);
    } else {
        out.push_back(':');
    }
}

void item_start(Layout layout, std::string& out, bool first, std::uint32_t depth) {
    if (layout == Layout::pretty) {
        item_start<Layout::pretty>(out, first, depth);
    } else {
        item_start<Layout::compact>(out, first, depth);
    }
}

// ---- trees ----------------------------------------------------------------

std::string_view view(const bj::string& s) noexcept { return {s.data(), s.size()}; }

template <Layout L>
void write_tree(std::string& out, const bj::value& value, std::uint32_t depth) {
    switch (value.kind()) {
    case bj::kind::null:
        out.append("null", 4);
        return;
    case bj::kind::bool_:
        append_bool(out, value.get_bool());
        return;
    case bj::kind::int64:
        append_i64(out, value.get_int64());
        return;
    case bj::kind::uint64:
        append_u64(out, value.get_uint64());
        return;
    case bj::kind::double_:
        append_float(out, value.get_double());
        return;
    case bj::kind::string:
        append_string(out, view(value.get_string()));
        return;
    case bj::kind::array: {
        const bj::array& array = value.get_array();
        out.push_back('[');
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
        out.push_back('{');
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

void write_tree(Layout layout, std::string& out, const bj::value& value, std::uint32_t depth) {
    if (layout == Layout::pretty) {
        write_tree<Layout::pretty>(out, value, depth);
    } else {
        write_tree<Layout::compact>(out, value, depth);
    }
}

}  // namespace

// ---- tokens ---------------------------------------------------------------

void append_null(std::string& out) { out.append("null", 4); }

void append_bool(std::string& out, bool value) {
    if (value) {
        out.append("true", 4);
    } else {
        out.append("false", 5);
    }
}

void append_u64(std::string& out, std::uint64_t value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

void append_i64(std::string& out, std::int64_t value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

void append_f64(std::string& out, double value) { append_float(out, value); }

void append_f32(std::string& out, float value) { append_float(out, value); }

void append_string(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    const char* run = text.data();
    const char* const end = run + text.size();
    for (const char* p = run; p != end; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        const char letter = escape_table.letter[byte];
        if (letter == 0) continue;
        out.append(run, static_cast<std::size_t>(p - run));
        if (letter == 'u') {
            const char esc[6] = {'\\', 'u', '0', '0', hex_digits[byte >> 4], hex_digits[byte & 0xF]};
            out.append(esc, 6);
        } else {
            const char esc[2] = {'\\', letter};
            out.append(esc, 2);
        }
        run = p + 1;
    }
    out.append(run, static_cast<std::size_t>(end - run));
    out.push_back('"');
}

// ---- trees ----------------------------------------------------------------

void write_json(std::string& out, const boost::json::value& value, Layout layout) {
    write_tree(layout, out, value, 0);
}

std::string write_compact_json(const boost::json::value& value) {
    std::string out;
    out.reserve(128);
    write_tree<Layout::compact>(out, value, 0);
    return out;
}

std::string write_pretty_json(const boost::json::value& value) {
    std::string out;
    out.reserve(128);
    write_tree<Layout::pretty>(out, value, 0);
    return out;
}

// ---- streaming ------------------------------------------------------------

bool Writer::in_object() const noexcept {
    const std::uint32_t level = depth_ - 1;
    const std::uint64_t word =
        level < inline_levels ? kinds_[level / 64] : deep_kinds_[(level - inline_levels) / 64];
    return (word >> (level % 64)) & 1U;
}

void Writer::before_value() {
    if (depth_ == 0) {
        if (done_) fatal("JSON writer: a second top-level value");
        return;
    }
    if (in_object()) {
        if (!key_pending_) fatal("serialize_value called before serialize_key");
        key_pending_ = false;
        return;
    }
    item_start(layout_, out_, !has_element_, depth_);
    has_element_ = true;
}

void Writer::open(char bracket, bool object) {
    before_value();
    out_.push_back(bracket);
    const std::uint32_t level = depth_;
    std::uint64_t* word;
    if (level < inline_levels) {
        word = &kinds_[level / 64];
    } else {
        const std::size_t index = (level - inline_levels) / 64;
        if (deep_kinds_.size() <= index) deep_kinds_.resize(index + 1);
        word = &deep_kinds_[index];
    }
    const std::uint64_t bit = std::uint64_t{1} << (level % 64);
    *word = object ? (*word | bit) : (*word & ~bit);
    ++depth_;
    has_element_ = false;
}

void Writer::close(char bracket, bool object) {
    if (depth_ == 0 || in_object() != object) {
        fatal(object ? "JSON writer: end_object without an open object" : "JSON writer: end_array without an open array");
    }
    if (key_pending_) fatal("JSON writer: object closed after a key without its value");
    --depth_;
    if (layout_ == Layout::pretty) {
        container_end<Layout::pretty>(out_, bracket, !has_element_, depth_);
    } else {
        container_end<Layout::compact>(out_, bracket, !has_element_, depth_);
    }
    has_element_ = true;  // the closed container is an element of its parent
    after_value();
}

Writer& Writer::null() {
    before_value();
    append_null(out_);
    after_value();
    return *this;
}

Writer& Writer::boolean(bool value) {
    before_value();
    append_bool(out_, value);
    after_value();
    return *this;
}

Writer& Writer::u64(std::uint64_t value) {
    before_value();
    append_u64(out_, value);
    after_value();
    return *this;
}

Writer& Writer::i64(std::int64_t value) {
    before_value();
    append_i64(out_, value);
    after_value();
    return *this;
}

Writer& Writer::f64(double value) {
    before_value();
    append_f64(out_, value);
    after_value();
    return *this;
}

Writer& Writer::f32(float value) {
    before_value();
    append_f32(out_, value);
    after_value();
    return *this;
}

Writer& Writer::string(std::string_view text) {
    before_value();
    append_string(out_, text);
    after_value();
    return *this;
}

Writer& Writer::value(const boost::json::value& tree) {
    before_value();
    write_tree(layout_, out_, tree, depth_);
    after_value();
    return *this;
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
    if (key_pending_) fatal("JSON writer: a key after a key without its value");
    item_start(layout_, out_, !has_element_, depth_);
    has_element_ = true;
    if (layout_ == Layout::pretty) {
        member_key<Layout::pretty>(out_, key);
    } else {
        member_key<Layout::compact>(out_, key);
    }
    key_pending_ = true;
    return *this;
}

}  // namespace support::json
