#include "support/text/debug.hpp"

#include <charconv>
#include <cmath>

#include "support/text/float_layout.hpp"
#include "support/text/unicode.hpp"
#include "support/text/utf8.hpp"

namespace support::text {

namespace {

enum class Quote : char { double_quote = '"', single_quote = '\'' };

// "\u{hex}" with lower-case digits and no leading zeros.
void append_unicode_escape(std::string& out, char32_t c) {
    char buf[8];
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
    out.append("\\u{");
    out.append(buf, res.ptr);
    out.push_back('}');
}

// The escaped form of one code point, without quotes; false when it prints as itself.
bool append_escape(std::string& out, char32_t c, Quote quote) {
    switch (c) {
        case U'\0': out.append("\\0"); return true;
        case U'\t': out.append("\\t"); return true;
        case U'\r': out.append("\\r"); return true;
        case U'\n': out.append("\\n"); return true;
        case U'\\': out.append("\\\\"); return true;
        case U'"':
            if (quote != Quote::double_quote) return false;
            out.append("\\\"");
            return true;
        case U'\'':
            if (quote != Quote::single_quote) return false;
            out.append("\\'");
            return true;
        default: break;
    }
    if (is_grapheme_extend(c) || !is_printable(c)) {
        append_unicode_escape(out, c);
        return true;
    }
    return false;
}

bool ascii_plain(unsigned char b) noexcept { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\'; }

void append_escaped_str(std::string& out, std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        // runs of printable ASCII go in one piece
        std::size_t run = pos;
        while (run < s.size() && ascii_plain(static_cast<unsigned char>(s[run]))) ++run;
        out.append(s.data() + pos, run - pos);
        pos = run;
        if (pos == s.size()) break;
        const std::size_t start = pos;
        if (auto c = decode_utf8(s, pos)) {
            if (!append_escape(out, *c, Quote::double_quote)) out.append(s.data() + start, pos - start);
        } else {
            const auto b = static_cast<unsigned char>(s[pos++]);
            out.append("\\x");
            out.push_back("0123456789ABCDEF"[b >> 4]);
            out.push_back("0123456789ABCDEF"[b & 0xF]);
        }
    }
}

void append_escaped_char(std::string& out, char32_t c) {
    if (!append_escape(out, c, Quote::single_quote)) encode_utf8(c, out);
}

template <class U>
std::string_view integer_digits(char* buf, std::size_t size, U value, int base, bool upper) {
    auto res = std::to_chars(buf, buf + size, value, base);
    if (upper)
        for (char* p = buf; p != res.ptr; ++p)
            if (*p >= 'a') *p = static_cast<char>(*p - 'a' + 'A');
    return {buf, static_cast<std::size_t>(res.ptr - buf)};
}

template <class U>
void write_integer_impl(Formatter& f, U magnitude, bool negative, U bits) {
    const FormatSpec& spec = f.spec();
    char buf[48];
    if (spec.hex_lower || spec.hex_upper) {
        const auto digits = integer_digits(buf, sizeof buf, bits, 16, !spec.hex_lower);
        f.pad_number(spec.sign_plus ? "+" : "", spec.pretty ? "0x" : "", digits);
        return;
    }
    const auto digits = integer_digits(buf, sizeof buf, magnitude, 10, false);
    if (spec.width == 0 && !spec.sign_plus) {
        if (negative) f.write_str("-");
        f.write_str(digits);
        return;
    }
    f.pad_number(negative ? "-" : (spec.sign_plus ? "+" : ""), "", digits);
}

template <class F>
void write_float(Formatter& f, F v) {
    const FormatSpec& spec = f.spec();
    std::string body;
    const bool negative = detail::append_float_body(body, v, detail::FloatForm::debug, spec.precision);
    const std::string_view sign = negative ? "-" : (spec.sign_plus && !std::isnan(v) ? "+" : "");
    f.pad_number(sign, "", body);
}

template <class F>
void append_debug_float(std::string& out, F v) {
    const std::size_t at = out.size();
    if (detail::append_float_body(out, v, detail::FloatForm::debug, -1)) out.insert(at, 1, '-');
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Formatter

void Formatter::write_indented(std::string_view s) {
    while (!s.empty()) {
        if (on_newline_) out_->append(std::size_t{depth_} * 4, ' ');
        const auto nl = s.find('\n');
        const std::size_t len = nl == std::string_view::npos ? s.size() : nl + 1;
        on_newline_ = nl != std::string_view::npos;
        out_->append(s.data(), len);
        s.remove_prefix(len);
    }
}

void Formatter::write_padding(std::uint32_t count) {
    std::string fill;
    encode_utf8(spec_.fill, fill);
    std::string run;
    run.reserve(fill.size() * count);
    for (std::uint32_t i = 0; i < count; ++i) run.append(fill);
    write_str(run);
}

void Formatter::pad_number(std::string_view sign, std::string_view prefix, std::string_view digits) {
    const std::size_t len = sign.size() + prefix.size() + digits.size();
    if (spec_.width <= len) {
        write_str(sign);
        write_str(prefix);
        write_str(digits);
        return;
    }
    const auto padding = static_cast<std::uint32_t>(spec_.width - len);
    if (spec_.zero_pad) {
        write_str(sign);
        write_str(prefix);
        write_str(std::string(padding, '0'));
        write_str(digits);
        return;
    }
    std::uint32_t before = padding;
    if (spec_.align == Align::left) before = 0;
    if (spec_.align == Align::center) before = padding / 2;
    write_padding(before);
    write_str(sign);
    write_str(prefix);
    write_str(digits);
    write_padding(padding - before);
}

void Formatter::pad_word(std::string_view word) {
    if (spec_.width <= word.size()) {
        write_str(word);
        return;
    }
    const auto padding = static_cast<std::uint32_t>(spec_.width - word.size());
    std::uint32_t before = 0;
    if (spec_.align == Align::right) before = padding;
    if (spec_.align == Align::center) before = padding / 2;
    write_padding(before);
    write_str(word);
    write_padding(padding - before);
}

void Formatter::write_integer(std::uint64_t magnitude, bool negative, std::uint64_t bits) {
    write_integer_impl(*this, magnitude, negative, bits);
}

void Formatter::write_integer(u128 magnitude, bool negative, u128 bits) {
    write_integer_impl(*this, magnitude, negative, bits);
}

// ---------------------------------------------------------------------------------------
// Builders

void DebugStruct::begin_field(std::string_view name) {
    if (fmt_->pretty()) {
        if (!has_fields_) fmt_->write_str(" {\n");
        fmt_->indent_in();
        fmt_->write_str(name);
        fmt_->write_str(": ");
    } else {
        fmt_->write_str(has_fields_ ? ", " : " { ");
        fmt_->write_str(name);
        fmt_->write_str(": ");
    }
    has_fields_ = true;
}

void DebugStruct::end_field() {
    if (fmt_->pretty()) {
        fmt_->write_str(",\n");
        fmt_->indent_out();
    }
}

void DebugStruct::finish() {
    if (has_fields_) fmt_->write_str(fmt_->pretty() ? "}" : " }");
}

void DebugTuple::begin_field() {
    if (fmt_->pretty()) {
        if (fields_ == 0) fmt_->write_str("(\n");
        fmt_->indent_in();
    } else {
        fmt_->write_str(fields_ == 0 ? "(" : ", ");
    }
    ++fields_;
}

void DebugTuple::end_field() {
    if (fmt_->pretty()) {
        fmt_->write_str(",\n");
        fmt_->indent_out();
    }
}

void DebugTuple::finish() {
    if (fields_ == 0) return;
    if (fields_ == 1 && empty_name_ && !fmt_->pretty()) fmt_->write_str(",");
    fmt_->write_str(")");
}

void DebugList::begin_entry() {
    if (fmt_->pretty()) {
        if (!has_entries_) fmt_->write_str("\n");
        fmt_->indent_in();
    } else if (has_entries_) {
        fmt_->write_str(", ");
    }
    has_entries_ = true;
}

void DebugList::end_entry() {
    if (fmt_->pretty()) {
        fmt_->write_str(",\n");
        fmt_->indent_out();
    }
}

void DebugList::finish() { fmt_->write_str("]"); }

void DebugMap::begin_key() {
    if (fmt_->pretty()) {
        if (!has_entries_) fmt_->write_str("\n");
        fmt_->indent_in();
    } else if (has_entries_) {
        fmt_->write_str(", ");
    }
    has_entries_ = true;
}

void DebugMap::between() { fmt_->write_str(": "); }

void DebugMap::end_entry() {
    if (fmt_->pretty()) {
        fmt_->write_str(",\n");
        fmt_->indent_out();
    }
}

void DebugMap::finish() { fmt_->write_str("}"); }

// ---------------------------------------------------------------------------------------
// Built-in forms

void debug_fmt(Formatter& f, bool v) { f.pad_word(v ? "true" : "false"); }
void debug_fmt(Formatter& f, double v) { write_float(f, v); }
void debug_fmt(Formatter& f, float v) { write_float(f, v); }

void debug_fmt(Formatter& f, std::string_view v) {
    std::string text;
    text.reserve(v.size() + 2);
    text.push_back('"');
    append_escaped_str(text, v);
    text.push_back('"');
    f.write_str(text);
}
void debug_fmt(Formatter& f, const std::string& v) { debug_fmt(f, std::string_view(v)); }
void debug_fmt(Formatter& f, const char* v) { debug_fmt(f, std::string_view(v)); }

void debug_fmt(Formatter& f, char32_t v) { f.write_str(debug_char(v)); }

void debug_fmt(Formatter& f, SlotKeyForm key) {
    char buf[24];
    auto res = std::to_chars(buf, buf + 10, key.index);
    buf[res.ptr - buf] = 'v';
    res = std::to_chars(res.ptr + 1, buf + sizeof buf, key.version);
    f.write_str(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

// ---------------------------------------------------------------------------------------
// Direct forms

void append_debug_str(std::string& out, std::string_view s) {
    out.push_back('"');
    append_escaped_str(out, s);
    out.push_back('"');
}

std::string debug_str(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    append_debug_str(out, s);
    return out;
}

void append_debug_char(std::string& out, char32_t c) {
    out.push_back('\'');
    append_escaped_char(out, c);
    out.push_back('\'');
}

std::string debug_char(char32_t c) {
    std::string out;
    append_debug_char(out, c);
    return out;
}

void append_debug_f64(std::string& out, double v) { append_debug_float(out, v); }
void append_debug_f32(std::string& out, float v) { append_debug_float(out, v); }

std::string debug_f64(double v) {
    std::string out;
    append_debug_float(out, v);
    return out;
}

std::string debug_f32(float v) {
    std::string out;
    append_debug_float(out, v);
    return out;
}

}  // namespace support::text
