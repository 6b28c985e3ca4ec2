#pragma once
// Debug forms: the diagnostic text in which values appear in log lines, stop reports
// and inside the forms of the records that hold them.
//
// The grammar: a unit prints its name; a tuple `Name(a, b)`; a record `Name { x: a, y: b }`;
// a pair `(a, b)`; a list `[a, b]`; a map `{k: v}`; a text in double quotes and a character
// in single quotes, escaped; integers in decimal or, on request, in hexadecimal. The
// pretty form puts every field, item or entry on its own line, four spaces deeper than
// the line that opened it and followed by a comma.
//
// A type gets a debug form by declaring `void debug_fmt(support::text::Formatter&, const T&)`
// where argument-dependent lookup finds it (its own namespace, or a hidden friend), and
// writing it with the builders below:
//
//     void debug_fmt(Formatter& f, const TooShort& e) {
//         f.debug_struct("TooShort").field("min_len", e.min_len).finish();
//     }
//
// The options of the request (pretty, hexadecimal, sign, width, precision) travel with
// the Formatter and so reach every nested value unchanged.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace support::text {

// 128-bit integers (a compiler extension; the alias keeps -Wpedantic quiet).
__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

enum class Align : std::uint8_t { none, left, center, right };

// The options of one request for a text form.
struct FormatSpec {
    bool pretty = false;     // the alternate flag: multi-line form, and "0x" before hexadecimal digits
    bool hex_lower = false;  // integers in lower-case hexadecimal; wins over hex_upper
    bool hex_upper = false;  // integers in upper-case hexadecimal
    bool sign_plus = false;  // "+" before a number that is not negative
    bool zero_pad = false;   // pad a number with zeros between its sign and its digits
    Align align = Align::none;
    char32_t fill = U' ';
    std::uint32_t width = 0;      // minimum width of a single number (not of composite forms)
    std::int32_t precision = -1;  // digits after the point of a float; negative: shortest form
};

class Formatter;
class DebugStruct;
class DebugTuple;
class DebugList;
class DebugMap;

// ---------------------------------------------------------------------------------------
// Forms of the built-in kinds. Declared before the builders so that the builders' templates
// find them for fundamental types.

void debug_fmt(Formatter& f, bool v);
void debug_fmt(Formatter& f, double v);
void debug_fmt(Formatter& f, float v);
void debug_fmt(Formatter& f, std::string_view v);
void debug_fmt(Formatter& f, const std::string& v);
void debug_fmt(Formatter& f, const char* v);
void debug_fmt(Formatter& f, char32_t v);  // a character in single quotes
void debug_fmt(Formatter& f, char v) = delete;  // a byte is not a character: widen it to char32_t

template <class T>
concept DebugInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                       !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                       !std::same_as<T, char32_t>;

template <DebugInteger T>
void debug_fmt(Formatter& f, T v);

// The key of a slot-map entry: index, "v", version, both in decimal, in every form
// (pretty and hexadecimal ones included): index 3 with version 1 prints 3v1.
struct SlotKeyForm {
    std::uint32_t index;
    std::uint32_t version;
};
void debug_fmt(Formatter& f, SlotKeyForm key);

template <class T>
void debug_fmt(Formatter& f, const std::optional<T>& v);
template <class T, class A>
void debug_fmt(Formatter& f, const std::vector<T, A>& v);
template <class A, class B>
void debug_fmt(Formatter& f, const std::pair<A, B>& v);

// ---------------------------------------------------------------------------------------

class Formatter {
public:
    explicit Formatter(std::string& out, const FormatSpec& spec = {}) noexcept : out_(&out), spec_(spec) {}

    [[nodiscard]] const FormatSpec& spec() const noexcept { return spec_; }
    [[nodiscard]] bool pretty() const noexcept { return spec_.pretty; }

    // Appends text. Inside a nested value of the multi-line form, every line that begins
    // gets four spaces per nesting level first.
    void write_str(std::string_view s) {
        if (depth_ == 0)
            out_->append(s);
        else
            write_indented(s);
    }
    void write_char(char c) { write_str(std::string_view(&c, 1)); }

    DebugStruct debug_struct(std::string_view name);
    DebugTuple debug_tuple(std::string_view name);
    DebugList debug_list();
    DebugMap debug_map();

    // A single number under the width, fill, alignment and zero-padding options: `sign` is
    // "", "-" or "+", `prefix` "" or "0x"; zero padding goes between them and the digits.
    void pad_number(std::string_view sign, std::string_view prefix, std::string_view digits);
    // A single word (true, false) under the width, fill and alignment options.
    void pad_word(std::string_view word);

    // Integers under the decimal or hexadecimal options. `magnitude` and `negative` give the
    // decimal form; `bits` the value's own-width two's complement bits for the hexadecimal form.
    void write_integer(std::uint64_t magnitude, bool negative, std::uint64_t bits);
    void write_integer(u128 magnitude, bool negative, u128 bits);

private:
    friend class DebugStruct;
    friend class DebugTuple;
    friend class DebugList;
    friend class DebugMap;

    void write_indented(std::string_view s);
    void write_padding(std::uint32_t count);
    void indent_in() noexcept {
        ++depth_;
        on_newline_ = true;
    }
    void indent_out() noexcept { --depth_; }

    std::string* out_;
    FormatSpec spec_;
    std::uint32_t depth_ = 0;
    bool on_newline_ = false;
};

// `Name { a: x, b: y }`, or `Name` without fields.
class DebugStruct {
public:
    template <class T>
    DebugStruct& field(std::string_view name, const T& value) {
        begin_field(name);
        debug_fmt(*fmt_, value);
        end_field();
        return *this;
    }
    // A field whose form `write(Formatter&)` writes.
    template <class Fn>
    DebugStruct& field_with(std::string_view name, Fn&& write) {
        begin_field(name);
        std::forward<Fn>(write)(*fmt_);
        end_field();
        return *this;
    }
    void finish();

private:
    friend class Formatter;
    explicit DebugStruct(Formatter& f) noexcept : fmt_(&f) {}
    void begin_field(std::string_view name);
    void end_field();

    Formatter* fmt_;
    bool has_fields_ = false;
};

// `Name(a, b)`, or `Name` without fields; with an empty name, `(a, b)` and `(a,)`.
class DebugTuple {
public:
    template <class T>
    DebugTuple& field(const T& value) {
        begin_field();
        debug_fmt(*fmt_, value);
        end_field();
        return *this;
    }
    template <class Fn>
    DebugTuple& field_with(Fn&& write) {
        begin_field();
        std::forward<Fn>(write)(*fmt_);
        end_field();
        return *this;
    }
    void finish();

private:
    friend class Formatter;
    DebugTuple(Formatter& f, bool empty_name) noexcept : fmt_(&f), empty_name_(empty_name) {}
    void begin_field();
    void end_field();

    Formatter* fmt_;
    std::uint32_t fields_ = 0;
    bool empty_name_;
};

// `[a, b]`.
class DebugList {
public:
    template <class T>
    DebugList& entry(const T& value) {
        begin_entry();
        debug_fmt(*fmt_, value);
        end_entry();
        return *this;
    }
    template <class Fn>
    DebugList& entry_with(Fn&& write) {
        begin_entry();
        std::forward<Fn>(write)(*fmt_);
        end_entry();
        return *this;
    }
    template <class It>
    DebugList& entries(It first, It last) {
        for (; first != last; ++first) entry(*first);
        return *this;
    }
    void finish();

private:
    friend class Formatter;
    explicit DebugList(Formatter& f) : fmt_(&f) { f.write_str("["); }
    void begin_entry();
    void end_entry();

    Formatter* fmt_;
    bool has_entries_ = false;
};

// `{k: v, k2: v2}`.
class DebugMap {
public:
    template <class K, class V>
    DebugMap& entry(const K& key, const V& value) {
        begin_key();
        debug_fmt(*fmt_, key);
        between();
        debug_fmt(*fmt_, value);
        end_entry();
        return *this;
    }
    template <class KeyFn, class ValueFn>
    DebugMap& entry_with(KeyFn&& write_key, ValueFn&& write_value) {
        begin_key();
        std::forward<KeyFn>(write_key)(*fmt_);
        between();
        std::forward<ValueFn>(write_value)(*fmt_);
        end_entry();
        return *this;
    }
    void finish();

private:
    friend class Formatter;
    explicit DebugMap(Formatter& f) : fmt_(&f) { f.write_str("{"); }
    void begin_key();
    void between();
    void end_entry();

    Formatter* fmt_;
    bool has_entries_ = false;
};

inline DebugStruct Formatter::debug_struct(std::string_view name) {
    write_str(name);
    return DebugStruct(*this);
}
inline DebugTuple Formatter::debug_tuple(std::string_view name) {
    write_str(name);
    return DebugTuple(*this, name.empty());
}
inline DebugList Formatter::debug_list() { return DebugList(*this); }
inline DebugMap Formatter::debug_map() { return DebugMap(*this); }

// ---------------------------------------------------------------------------------------
// Definitions of the built-in templates.

template <DebugInteger T>
void debug_fmt(Formatter& f, T v) {
    using U = std::make_unsigned_t<T>;
    const bool negative = v < 0;
    const U bits = static_cast<U>(v);
    const U magnitude = negative ? static_cast<U>(U(0) - bits) : bits;
    if constexpr (sizeof(T) > 8)
        f.write_integer(static_cast<u128>(magnitude), negative, static_cast<u128>(bits));
    else
        f.write_integer(static_cast<std::uint64_t>(magnitude), negative, static_cast<std::uint64_t>(bits));
}

template <class T>
void debug_fmt(Formatter& f, const std::optional<T>& v) {
    if (v)
        f.debug_tuple("Some").field(*v).finish();
    else
        f.write_str("None");
}

template <class T, class A>
void debug_fmt(Formatter& f, const std::vector<T, A>& v) {
    f.debug_list().entries(v.begin(), v.end()).finish();
}

template <class A, class B>
void debug_fmt(Formatter& f, const std::pair<A, B>& v) {
    f.debug_tuple("").field(v.first).field(v.second).finish();
}

// The debug form of any value with a `debug_fmt`, under the given options.
template <class T>
std::string debug(const T& value, const FormatSpec& spec = {}) {
    std::string out;
    Formatter f(out, spec);
    debug_fmt(f, value);
    return out;
}

// ---------------------------------------------------------------------------------------
// Direct forms with the default options, appending to a string.

// A text in double quotes: `"` and `\` get a backslash; tab, carriage return, line feed and
// NUL print as \t, \r, \n and \0; other non-printable and grapheme-extending code points as
// \u{hex}; bytes that are not UTF-8 as \xHH.
void append_debug_str(std::string& out, std::string_view s);
std::string debug_str(std::string_view s);

// A character in single quotes, escaped the same way except that `'` instead of `"` gets a
// backslash. A value that is no Unicode scalar value prints as \u{hex}.
void append_debug_char(std::string& out, char32_t c);
std::string debug_char(char32_t c);

// Floats: shortest round-trip digits; positional with at least one digit after the point
// ("1.0", "0.1", "-0.0") when the magnitude is zero or in [1e-4, 1e16), else scientific
// ("1e16", "1.5e-7"); "NaN", "inf", "-inf". An f32 is judged at its own width.
void append_debug_f64(std::string& out, double v);
void append_debug_f32(std::string& out, float v);
std::string debug_f64(double v);
std::string debug_f32(float v);

}  // namespace support::text
