#include "support/json/record.hpp"

#include "support/text/echo.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "support/text/debug.hpp"
#include "support/text/number.hpp"
#include "support/json/write.hpp"

namespace support::json {
namespace {

std::string describe_float(double f) {
    std::string s = "floating point `";
    const std::size_t digits = s.size();
    support::text::append_display_f64(s, f);
    if (std::isfinite(f) && s.find('.', digits) == std::string::npos) s += ".0";
    s += '`';
    return s;
}

// Small set of seen fields: records have a few dozen fields at most.
class SeenFields {
public:
    explicit SeenFields(std::size_t n) : heap_(n > inline_size ? std::make_unique<bool[]>(n) : nullptr) {}
    bool& operator[](std::size_t i) noexcept { return heap_ ? heap_[i] : inline_[i]; }

private:
    static constexpr std::size_t inline_size = 32;
    bool inline_[inline_size] = {};
    std::unique_ptr<bool[]> heap_;
};

std::size_t find_field(const RecordSpec& spec, std::string_view key) noexcept {
    for (std::size_t i = 0; i < spec.fields.size(); ++i)
        if (spec.fields[i].key == key) return i;
    return spec.fields.size();
}

// The same, trying first the field after the one found last: records are mostly written with
// their keys in table order.
std::size_t find_field(const RecordSpec& spec, std::string_view key, std::size_t next) noexcept {
    if (next < spec.fields.size() && spec.fields[next].key == key) return next;
    return find_field(spec, key);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

// After the entries of an object: the first absent required field, in table order.
// In text the failure is placed by the object's end, after its closing brace.
template <class Reader>
bool check_missing(Reader& r, const RecordSpec& spec, SeenFields& seen) {
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (!seen[i] && spec.fields[i].presence == Presence::required) {
            if constexpr (std::is_same_v<Reader, TextReader>) {
                return r.fail_unplaced(missing_field(spec.fields[i].key));
            } else {
                return r.fail(missing_field(spec.fields[i].key));
            }
        }
    }
    return true;
}

// --- tree forms

bool record_object_tree(TreeReader& r, boost::json::object& entries, const RecordSpec& spec, void* out) {
    SeenFields seen(spec.fields.size());
    for (auto& entry : entries) {
        const std::size_t i = find_field(spec, entry.key());
        if (i == spec.fields.size()) continue;
        // a tree holds each key once; a repeated key comes only from elsewhere
        if (seen[i]) return r.fail(duplicate_field(spec.fields[i].key));
        if (!spec.fields[i].from_tree(r, entry.value(), out)) return false;
        seen[i] = true;
    }
    return check_missing(r, spec, seen);
}

bool record_array_tree(TreeReader& r, boost::json::array& items, const RecordSpec& spec, void* out) {
    const std::size_t n = spec.fields.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i < items.size()) {
            if (!spec.fields[i].from_tree(r, items[i], out)) return false;
        } else if (spec.fields[i].presence != Presence::defaulted) {
            return r.invalid_length(i, spec.expected_length);
        }
    }
    if (items.size() > n) return r.invalid_length(items.size(), "fewer elements in array");
    return true;
}

// --- text forms

bool record_object_text(TextReader& r, const RecordSpec& spec, void* out) {
    SeenFields seen(spec.fields.size());
    bool first = true;
    std::size_t next = 0;
    for (;;) {
        bool more;
        if (!r.next_key(first, more)) return false;
        if (!more) break;
        // Keys mostly come in table order, now and then past an absent optional field: the
        // next two fields' keys are matched in place, any other key is read and looked up.
        std::size_t i = next;
        if (!(spec.plain_keys && i < spec.fields.size() &&
              (r.accept_key(spec.fields[i].key) ||
               (++i < spec.fields.size() && r.accept_key(spec.fields[i].key))))) {
            std::string_view key;
            if (!r.read_key(key)) return false;
            i = find_field(spec, key, next);
            if (i == spec.fields.size()) {
                if (!r.read_colon() || !r.skip_value()) return false;
                continue;
            }
        }
        if (seen[i]) return r.fail_unplaced(duplicate_field(spec.fields[i].key));
        if (!r.read_colon() || !spec.fields[i].from_text(r, out)) return false;
        seen[i] = true;
        next = i + 1;
    }
    return check_missing(r, spec, seen);
}

bool record_array_text(TextReader& r, const RecordSpec& spec, void* out) {
    bool first = true;
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        bool more;
        if (!r.next_element(first, more)) return false;
        if (!more) {
            if (spec.fields[i].presence == Presence::defaulted) continue;
            return r.fail_unplaced(invalid_length_message(i, spec.expected_length));
        }
        if (!spec.fields[i].from_text(r, out)) return false;
    }
    return true;
}

// Runs the body of a container opened at the next token, then its end; a failure that
// comes out of the body unplaced lands where the container's end leaves the reader.
template <class Body>
bool in_array(TextReader& r, Body&& body) {
    if (!r.enter()) return false;
    r.bump();
    const bool ok = body();
    r.leave();
    if (!ok) {
        if (!r.failure_placed()) {
            r.consume_array_end();
            r.place();
        }
        return false;
    }
    return r.end_array();
}

template <class Body>
bool in_object(TextReader& r, Body&& body) {
    if (!r.enter()) return false;
    r.bump();
    const bool ok = body();
    r.leave();
    if (!ok) {
        if (!r.failure_placed()) {
            r.consume_object_end();
            r.place();
        }
        return false;
    }
    return r.end_object();
}

std::string unknown_variant(std::string_view name, const EnumSpec& spec) {
    const std::string shown = support::text::echo(name);
    if (spec.variants.empty()) return fmt::format("unknown variant `{}`, there are no variants", shown);
    return fmt::format("unknown variant `{}`, expected {}", shown, spec.alternatives);
}

std::size_t find_variant(const EnumSpec& spec, std::string_view name) noexcept {
    for (std::size_t i = 0; i < spec.variants.size(); ++i)
        if (spec.variants[i].name == name) return i;
    return spec.variants.size();
}

constexpr std::string_view single_key_map = "invalid value: map, expected map with a single key";

}  // namespace

// ---------------------------------------------------------------------------------------
// Failure texts

std::string describe(const boost::json::value& v) {
    switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
    case boost::json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
    case boost::json::kind::double_: return describe_float(v.get_double());
    case boost::json::kind::string:
        if (is_wide_integer(v)) return fmt::format("integer `{}`", wide_integer_digits(v.get_string()));
        return describe_string(v.get_string());
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
    }
    return {};
}

std::string describe(const Number& n) {
    switch (n.kind) {
    case Number::Kind::u64: return fmt::format("integer `{}`", n.u);
    case Number::Kind::i64: return fmt::format("integer `{}`", n.i);
    case Number::Kind::f64: return describe_float(n.f);
    case Number::Kind::wide:
        return n.wide.negative ? fmt::format("integer `{}`", text::decimal(n.wide.as_signed()))
                               : fmt::format("integer `{}`", text::decimal(n.wide.bits));
    }
    return {};
}

std::string describe_string(std::string_view s) {
    std::string out = "string ";
    support::text::append_debug_str(out, s);
    return out;
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length_message(std::size_t n, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", n, expected);
}

bool TreeReader::fail(std::string message) {
    if (!failed_) {
        failed_ = true;
        message_ = std::move(message);
    }
    return false;
}

bool TreeReader::invalid_type(const boost::json::value& found, std::string_view expected) {
    return fail(invalid_type_message(describe(found), expected));
}

bool TreeReader::invalid_length(std::size_t n, std::string_view expected) {
    return fail(invalid_length_message(n, expected));
}

bool invalid_type_at(TextReader& r, std::string_view expected) {
    std::string found;
    switch (r.peek_token()) {
    case 'n':
        r.bump();
        if (!r.expect_ident("ull")) return false;
        found = "unit value";
        break;
    case 't':
        r.bump();
        if (!r.expect_ident("rue")) return false;
        found = "boolean `true`";
        break;
    case 'f':
        r.bump();
        if (!r.expect_ident("alse")) return false;
        found = "boolean `false`";
        break;
    case '"': {
        r.bump();
        std::string_view s;
        if (!r.read_string(s)) return false;
        found = describe_string(s);
        break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
        Number n;
        if (!r.read_number(n)) return false;
        found = describe(n);
        break;
    }
    default: return r.fail_at_next("expected value");
    }
    return r.fail(invalid_type_message(found, expected));
}

// ---------------------------------------------------------------------------------------
// Scalars

bool not_a_string(TextReader& r, std::string_view expected) {
    if (r.peek_token() == -1) return r.fail_at_next("EOF while parsing a value");
    return invalid_type_at(r, expected);
}

namespace {

// The next token as a number; anything else is an invalid type.
bool read_number_text(TextReader& r, std::string_view expected, Number& out) {
    const int c = r.peek_token();
    if (c == -1) return r.fail_at_next("EOF while parsing a value");
    if (c == '-' || (c >= '0' && c <= '9')) return r.read_number(out);
    return invalid_type_at(r, expected);
}

}  // namespace

bool Kind<bool>::from_tree(TreeReader& r, boost::json::value& v, bool& out) {
    if (!v.is_bool()) return r.invalid_type(v, "a boolean");
    out = v.get_bool();
    return true;
}

bool Kind<bool>::from_text(TextReader& r, bool& out) {
    switch (r.peek_token()) {
    case -1: return r.fail_at_next("EOF while parsing a value");
    case 't': r.bump(); out = true; return r.expect_ident("rue");
    case 'f': r.bump(); out = false; return r.expect_ident("alse");
    default: return invalid_type_at(r, "a boolean");
    }
}

bool Kind<double>::from_tree(TreeReader& r, boost::json::value& v, double& out) {
    const std::optional<double> f = number_as_f64(v);
    if (!f) return r.invalid_type(v, "f64");
    out = *f;
    return true;
}

bool Kind<double>::from_text(TextReader& r, double& out) {
    Number n;
    if (!read_number_text(r, "f64", n)) return false;
    switch (n.kind) {
    case Number::Kind::u64: out = static_cast<double>(n.u); break;
    case Number::Kind::i64: out = static_cast<double>(n.i); break;
    case Number::Kind::f64: out = n.f; break;
    case Number::Kind::wide: out = integer_as_f64(n.wide); break;
    }
    return true;
}

bool Kind<float>::from_tree(TreeReader& r, boost::json::value& v, float& out) {
    const std::optional<float> f = number_as_f32(v);
    if (!f) return r.invalid_type(v, "f32");
    out = *f;
    return true;
}

bool Kind<float>::from_text(TextReader& r, float& out) {
    Number n;
    if (!read_number_text(r, "f32", n)) return false;
    switch (n.kind) {
    case Number::Kind::u64: out = static_cast<float>(n.u); break;
    case Number::Kind::i64: out = static_cast<float>(n.i); break;
    case Number::Kind::f64: out = nearest_f32(n.f); break;
    case Number::Kind::wide: out = integer_as_f32(n.wide); break;
    }
    return true;
}

bool read_unsigned(TreeReader& r, boost::json::value& v, std::uint64_t max, std::string_view expected,
                   std::uint64_t& out) {
    if (v.is_uint64()) {
        if (v.get_uint64() > max) return r.fail(invalid_value_message(describe(v), expected));
        out = v.get_uint64();
        return true;
    }
    if (v.is_int64()) {
        if (v.get_int64() < 0 || static_cast<std::uint64_t>(v.get_int64()) > max)
            return r.fail(invalid_value_message(describe(v), expected));
        out = static_cast<std::uint64_t>(v.get_int64());
        return true;
    }
    if (is_wide_integer(v)) return r.fail(invalid_value_message(describe(v), expected));
    return r.invalid_type(v, expected);
}

bool read_unsigned(TextReader& r, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
    Number n;
    if (!read_number_text(r, expected, n)) return false;
    switch (n.kind) {
    case Number::Kind::u64:
        if (n.u > max) return r.fail(invalid_value_message(describe(n), expected));
        out = n.u;
        return true;
    case Number::Kind::i64:
    case Number::Kind::wide: return r.fail(invalid_value_message(describe(n), expected));
    case Number::Kind::f64: return r.fail(invalid_type_message(describe(n), expected));
    }
    return false;
}

bool Kind<RawJson>::from_tree(TreeReader&, boost::json::value& v, RawJson& out) {
    out.owned = write_compact_json(v);
    out.text = out.owned;
    return true;
}

bool Kind<RawJson>::from_text(TextReader& r, RawJson& out) {
    if (r.peek_token() == -1) return r.fail_at_next("EOF while parsing a value");
    const std::size_t start = r.offset();
    const bool checking = r.checks_skipped();
    r.check_skipped();
    const bool ok = r.skip_value();
    r.check_skipped(checking);
    if (!ok) return false;
    out.text = r.text().substr(start, r.offset() - start);
    return true;
}

// ---------------------------------------------------------------------------------------
// Containers from text

bool read_array_text(TextReader& r, std::string_view expected, TextElementFn element, void* ctx) {
    const int c = r.peek_token();
    if (c == -1) return r.fail_at_next("EOF while parsing a value");
    if (c != '[') return invalid_type_at(r, expected);
    return in_array(r, [&] {
        bool first = true;
        for (std::size_t i = 0;; ++i) {
            bool more;
            if (!r.next_element(first, more)) return false;
            if (!more) return true;
            if (!element(r, ctx, i)) return false;
        }
    });
}

bool read_tuple_text(TextReader& r, std::size_t size, std::string_view expected, TextElementFn element, void* ctx) {
    const int c = r.peek_token();
    if (c == -1) return r.fail_at_next("EOF while parsing a value");
    if (c != '[') return invalid_type_at(r, expected);
    return in_array(r, [&] {
        bool first = true;
        for (std::size_t i = 0; i < size; ++i) {
            bool more;
            if (!r.next_element(first, more)) return false;
            if (!more) return r.fail_unplaced(invalid_length_message(i, expected));
            if (!element(r, ctx, i)) return false;
        }
        return true;
    });
}

bool read_object_text(TextReader& r, std::string_view expected, TextEntryFn entry, void* ctx) {
    const int c = r.peek_token();
    if (c == -1) return r.fail_at_next("EOF while parsing a value");
    if (c != '{') return invalid_type_at(r, expected);
    return in_object(r, [&] {
        bool first = true;
        for (;;) {
            bool more;
            if (!r.next_key(first, more)) return false;
            if (!more) return true;
            std::string_view key;
            if (!r.read_key(key)) return false;
            // the key may live in the reader's scratch buffer, which the colon does not touch
            if (!r.read_colon() || !entry(r, ctx, key)) return false;
        }
    });
}

const std::string& tuple_expected(std::size_t size) {
    static const std::string texts[] = {"a tuple of size 0", "a tuple of size 1", "a tuple of size 2",
                                        "a tuple of size 3", "a tuple of size 4", "a tuple of size 5",
                                        "a tuple of size 6", "a tuple of size 7", "a tuple of size 8"};
    if (size < std::size(texts)) return texts[size];
    thread_local std::string other;
    other = fmt::format("a tuple of size {}", size);
    return other;
}

// ---------------------------------------------------------------------------------------
// Records

RecordSpec make_record_spec(std::string_view name, std::vector<FieldSpec> fields) {
    RecordSpec spec;
    spec.expected = fmt::format("struct {}", name);
    spec.expected_length =
        fmt::format("struct {} with {} element{}", name, fields.size(), fields.size() == 1 ? "" : "s");
    spec.fields = std::move(fields);
    spec.plain_keys = std::ranges::all_of(spec.fields, [](const FieldSpec& f) {
        return std::ranges::none_of(f.key, [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; });
    });
    return spec;
}

bool read_record(TreeReader& r, boost::json::value& v, const RecordSpec& spec, void* out) {
    if (v.is_object()) return record_object_tree(r, v.get_object(), spec, out);
    if (v.is_array()) return record_array_tree(r, v.get_array(), spec, out);
    return r.invalid_type(v, spec.expected);
}

bool read_record(TextReader& r, const RecordSpec& spec, void* out) {
    switch (r.peek_token()) {
    case -1: return r.fail_at_next("EOF while parsing a value");
    case '{': return in_object(r, [&] { return record_object_text(r, spec, out); });
    case '[': return in_array(r, [&] { return record_array_text(r, spec, out); });
    default: return invalid_type_at(r, spec.expected);
    }
}

bool read_fields_payload(TreeReader& r, boost::json::value& v, const RecordSpec& spec, void* out) {
    if (!v.is_object()) return r.invalid_type(v, "struct variant");
    return record_object_tree(r, v.get_object(), spec, out);
}

bool read_fields_payload(TextReader& r, const RecordSpec& spec, void* out) {
    switch (r.peek_token()) {
    case -1: return r.fail_at_next("EOF while parsing a value");
    case '{': return in_object(r, [&] { return record_object_text(r, spec, out); });
    default: return invalid_type_at(r, "struct variant");
    }
}

// ---------------------------------------------------------------------------------------
// Enumerations

EnumSpec make_enum_spec(std::vector<VariantSpec> variants, void* (*select)(void*, std::size_t)) {
    EnumSpec spec;
    if (variants.size() == 1) {
        spec.alternatives = fmt::format("`{}`", variants[0].name);
    } else if (variants.size() == 2) {
        spec.alternatives = fmt::format("`{}` or `{}`", variants[0].name, variants[1].name);
    } else if (!variants.empty()) {
        spec.alternatives = "one of ";
        for (std::size_t i = 0; i < variants.size(); ++i)
            spec.alternatives += fmt::format("{}`{}`", i == 0 ? "" : ", ", variants[i].name);
    }
    spec.variants = std::move(variants);
    spec.select = select;
    return spec;
}

bool read_enum(TreeReader& r, boost::json::value& v, const EnumSpec& spec, void* out) {
    std::string_view name;
    boost::json::value* payload = nullptr;
    if (is_text(v)) {
        name = v.get_string();
    } else if (v.is_object()) {
        auto& entries = v.get_object();
        if (entries.size() != 1) return r.fail(std::string(single_key_map));
        name = entries.begin()->key();
        payload = &entries.begin()->value();
    } else {
        return r.invalid_type(v, "string or map");
    }
    const std::size_t index = find_variant(spec, name);
    if (index == spec.variants.size()) return r.fail(unknown_variant(name, spec));
    const VariantSpec& variant = spec.variants[index];
    void* slot = spec.select(out, index);
    switch (variant.form) {
    case VariantForm::unit:
        if (payload && !payload->is_null()) return r.invalid_type(*payload, "unit");
        return true;
    case VariantForm::value:
        if (!payload) return r.fail(invalid_type_message("unit variant", "newtype variant"));
        return variant.from_tree(r, *payload, slot);
    case VariantForm::fields:
        if (!payload) return r.fail(invalid_type_message("unit variant", "struct variant"));
        return variant.from_tree(r, *payload, slot);
    }
    return false;
}

bool read_enum(TextReader& r, const EnumSpec& spec, void* out) {
    const int c = r.peek_token();
    if (c == -1) return r.fail_at_next("EOF while parsing a value");
    if (c == '"') {
        r.bump();
        std::string_view name;
        if (!r.read_string(name)) return false;
        const std::size_t index = find_variant(spec, name);
        if (index == spec.variants.size()) return r.fail(unknown_variant(name, spec));
        spec.select(out, index);
        // A payload that is missing is found only once the string is read: the failure is
        // placed by the container around it.
        switch (spec.variants[index].form) {
        case VariantForm::unit: return true;
        case VariantForm::value: return r.fail_unplaced(invalid_type_message("unit variant", "newtype variant"));
        case VariantForm::fields: return r.fail_unplaced(invalid_type_message("unit variant", "struct variant"));
        }
        return false;
    }
    if (c != '{') return invalid_type_at(r, "string or map");
    if (!r.enter()) return false;
    r.bump();
    switch (r.peek_token()) {
    case -1: return r.fail_at_next("EOF while parsing an object");
    case '}': r.bump(); return r.fail(std::string(single_key_map));
    case '"': break;
    default: return r.fail_at_next("key must be a string");
    }
    std::string_view name;
    if (!r.read_key(name)) return false;
    const std::size_t index = find_variant(spec, name);
    if (index == spec.variants.size()) return r.fail(unknown_variant(name, spec));
    if (!r.read_colon()) return false;
    const VariantSpec& variant = spec.variants[index];
    void* slot = spec.select(out, index);
    if (variant.form == VariantForm::unit) {
        switch (r.peek_token()) {
        case -1: return r.fail_at_next("EOF while parsing a value");
        case 'n': r.bump(); if (!r.expect_ident("ull")) return false; break;
        default: return invalid_type_at(r, "unit");
        }
    } else if (!variant.from_text(r, slot)) {
        return false;
    }
    r.leave();
    switch (r.peek_token()) {
    case '}': r.bump(); return true;
    case ',': return r.fail(std::string(single_key_map));
    case -1: return r.fail_at_next("EOF while parsing an object");
    default: return r.fail_at_next("expected `,` or `}`");
    }
}

}  // namespace support::json
