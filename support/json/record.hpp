#pragma once
// Reading records from a JSON tree or straight from JSON text.
//
// A record is described once by a table of fields (key, kind, presence); the same table
// reads the record from a tree (`from_value`, failures are bare messages) and from text
// (`from_text`, failures end in " at line L column C"). A record is accepted as an object
// keyed by field name (unknown keys ignored, keys compared exactly) or as an array of its
// field values in table order. Enumerations are a string naming the variant or a one-key
// object {name: payload}.
//
// Kinds are chosen by the C++ type of the member through `Kind<T>`: std::string ("a
// string"), bool ("a boolean"), double ("f64"), float ("f32"), unsigned integers ("u8", "u32", ...),
// std::optional<T> (null is absent), std::vector<T> ("a sequence"), std::pair and
// std::tuple ("a tuple of size N"), std::unordered_map keyed by text ("a map"),
// boost::json::value (anything, kept as it is), records and enumerations. Other types
// join by specialising `Kind` (see `TextKind` for text-like types, `Converted` for
// texts that must pass a check).
//
// Describing a record, next to its type:
//
//     struct Edge { std::string source; std::optional<std::string> label; };
//     const json::RecordSpec& json_record(std::type_identity<Edge>) {
//         static const auto spec = json::record_spec<Edge>("Edge", {
//             json::required_field<&Edge::source>("source"),
//             json::optional_field<&Edge::label>("label"),
//         });
//         return spec;
//     }
//
// and an enumeration: `json_enum(std::type_identity<Color>)` returning a spec made by
// `unit_enum_spec<Color>({"red", "green"})`, or for a std::variant of payloads by
// `variant_enum_spec<Pin>(unit_variant("flow"), value_variant("data"), ...)`.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "support/error.hpp"
#include "support/json/integer.hpp"
#include "support/json/parse.hpp"

namespace support::json {

// ---------------------------------------------------------------------------------------
// Failure texts

// What was found where something else was expected, as failures name it: "null" (in a
// tree; "unit value" in text), "boolean `true`", "integer `-3`", "floating point `2.0`",
// "string \"a\\\"b\"", "sequence", "map".
[[nodiscard]] std::string describe(const boost::json::value& v);
[[nodiscard]] std::string describe(const Number& n);
[[nodiscard]] std::string describe_string(std::string_view s);

[[nodiscard]] std::string invalid_type_message(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_value_message(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_length_message(std::size_t n, std::string_view expected);

// Holds the first failure of a read from a tree.
class TreeReader {
public:
    bool fail(std::string message);
    bool invalid_type(const boost::json::value& found, std::string_view expected);
    bool invalid_length(std::size_t n, std::string_view expected);
    [[nodiscard]] const std::string& failure_message() const noexcept { return message_; }
    [[nodiscard]] support::Error take_error() { return support::Error(std::move(message_)); }

private:
    std::string message_;
    bool failed_ = false;
};

// In text: the value at the next token was not the one expected. Reads it (a scalar is
// consumed, so the failure lands after it; a container is not) and fails with
// "invalid type: {found}, expected {expected}".
bool invalid_type_at(TextReader& r, std::string_view expected);

// ---------------------------------------------------------------------------------------
// Kinds

// `static bool from_tree(TreeReader&, boost::json::value&, T&)` reads (and may take apart)
// a tree value; `static bool from_text(TextReader&, T&)` reads the next value of a text.
template <class T>
struct Kind;

// A type built from the text of a JSON string.
template <class T>
    requires std::constructible_from<T, std::string_view>
struct TextKind {
    static bool from_tree(TreeReader& r, boost::json::value& v, T& out) {
        if (!is_text(v)) return r.invalid_type(v, "a string");
        out = T(std::string_view(v.get_string()));
        return true;
    }
    static bool from_text(TextReader& r, T& out);
};

// Where the next token is no string: the failure.
bool not_a_string(TextReader& r, std::string_view expected);

inline bool read_string_text(TextReader& r, std::string_view expected, std::string_view& out) {
    if (r.peek_token() == '"') {
        r.bump();
        return r.read_string(out);
    }
    return not_a_string(r, expected);
}

template <class T>
    requires std::constructible_from<T, std::string_view>
bool TextKind<T>::from_text(TextReader& r, T& out) {
    std::string_view s;
    if (!read_string_text(r, "a string", s)) return false;
    out = T(s);
    return true;
}

// Read in place: the string's own buffer takes the text.
template <>
struct Kind<std::string> : TextKind<std::string> {
    static bool from_text(TextReader& r, std::string& out) {
        std::string_view s;
        if (!read_string_text(r, "a string", s)) return false;
        detail::assign_text(out, s);
        return true;
    }
};

// A JSON string passed through `Conv::convert(std::string_view) -> support::Result<Conv::type>`;
// a refusal fails with the conversion's own message (in text, placed after the string).
// `Conv::expected` names the kind when the value is no string.
template <class Conv>
struct Converted {
    using T = typename Conv::type;
    static bool from_tree(TreeReader& r, boost::json::value& v, T& out) {
        if (!is_text(v)) return r.invalid_type(v, Conv::expected);
        auto res = Conv::convert(std::string_view(v.get_string()));
        if (!res) return r.fail(res.error().message());
        out = std::move(*res);
        return true;
    }
    static bool from_text(TextReader& r, T& out) {
        std::string_view s;
        if (!read_string_text(r, Conv::expected, s)) return false;
        auto res = Conv::convert(s);
        if (!res) return r.fail(res.error().message());
        out = std::move(*res);
        return true;
    }
};

template <>
struct Kind<bool> {
    static bool from_tree(TreeReader& r, boost::json::value& v, bool& out);
    static bool from_text(TextReader& r, bool& out);
};

template <>
struct Kind<double> {
    static bool from_tree(TreeReader& r, boost::json::value& v, double& out);
    static bool from_text(TextReader& r, double& out);
};

// Any JSON number, rounded to the nearest 32-bit float; beyond the float range an infinity of its sign.
template <>
struct Kind<float> {
    static bool from_tree(TreeReader& r, boost::json::value& v, float& out);
    static bool from_text(TextReader& r, float& out);
};

// Unsigned integers up to `max`: a larger or a negative integer is an invalid value, a
// float or any other kind an invalid type; `expected` is "u8", "u32", ...
bool read_unsigned(TreeReader& r, boost::json::value& v, std::uint64_t max, std::string_view expected,
                   std::uint64_t& out);
bool read_unsigned(TextReader& r, std::uint64_t max, std::string_view expected, std::uint64_t& out);

template <class T>
    requires std::unsigned_integral<T> && (!std::same_as<T, bool>)
struct Kind<T> {
    static constexpr std::string_view expected = sizeof(T) == 1   ? "u8"
                                                 : sizeof(T) == 2 ? "u16"
                                                 : sizeof(T) == 4 ? "u32"
                                                                  : "u64";
    static bool from_tree(TreeReader& r, boost::json::value& v, T& out) {
        std::uint64_t n;
        if (!read_unsigned(r, v, std::numeric_limits<T>::max(), expected, n)) return false;
        out = static_cast<T>(n);
        return true;
    }
    static bool from_text(TextReader& r, T& out) {
        std::uint64_t n;
        if (!read_unsigned(r, std::numeric_limits<T>::max(), expected, n)) return false;
        out = static_cast<T>(n);
        return true;
    }
};

// Any value, kept as it is (objects keep their key order, numbers their kind). From text it
// is read within the reader's depth budget.
template <>
struct Kind<boost::json::value> {
    static bool from_tree(TreeReader&, boost::json::value& v, boost::json::value& out) {
        out = std::move(v);
        return true;
    }
    static bool from_text(TextReader& r, boost::json::value& out) { return r.read_tree(out); }
};

// A value kept as its JSON text: read from text, a view of the value's own bytes (valid as long
// as the text), checked as `parse` checks a value; read from a tree, the tree's compact text.
struct RawJson {
    std::string_view text;
    std::string owned;  // the text, when it was made from a tree
};

template <>
struct Kind<RawJson> {
    static bool from_tree(TreeReader& r, boost::json::value& v, RawJson& out);
    static bool from_text(TextReader& r, RawJson& out);
};

// null is absent; anything else is read as T.
template <class T>
struct Kind<std::optional<T>> {
    static bool from_tree(TreeReader& r, boost::json::value& v, std::optional<T>& out) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        return Kind<T>::from_tree(r, v, out.emplace());
    }
    static bool from_text(TextReader& r, std::optional<T>& out) {
        if (r.peek_token() == 'n') {
            r.bump();
            out.reset();
            return r.expect_ident("ull");
        }
        return Kind<T>::from_text(r, out.emplace());
    }
};

// Containers read from text: the loop is shared, the element comes through a callback.
using TextElementFn = bool (*)(TextReader& r, void* ctx, std::size_t index);
using TextEntryFn = bool (*)(TextReader& r, void* ctx, std::string_view key);
// An array of any length, each element read by `element` in order.
bool read_array_text(TextReader& r, std::string_view expected, TextElementFn element, void* ctx);
// An array of exactly `size` elements ("invalid length" when short, "trailing characters" when long).
bool read_tuple_text(TextReader& r, std::size_t size, std::string_view expected, TextElementFn element, void* ctx);
// An object, each entry's value read by `entry` (the key view is valid until it reads).
bool read_object_text(TextReader& r, std::string_view expected, TextEntryFn entry, void* ctx);

// Room reserved ahead for a list or map of `count` entries: at most 1 MiB worth of them.
template <class T>
std::size_t reserve_ahead(std::size_t count) noexcept {
    return std::min(count, std::max<std::size_t>(1, (std::size_t{1} << 20) / sizeof(T)));
}

template <class T, class A>
struct Kind<std::vector<T, A>> {
    static bool from_tree(TreeReader& r, boost::json::value& v, std::vector<T, A>& out) {
        if (!v.is_array()) return r.invalid_type(v, "a sequence");
        auto& items = v.get_array();
        out.clear();
        out.reserve(reserve_ahead<T>(items.size()));
        for (auto& item : items)
            if (!Kind<T>::from_tree(r, item, out.emplace_back())) return false;
        return true;
    }
    static bool from_text(TextReader& r, std::vector<T, A>& out) {
        out.clear();
        return read_array_text(
            r, "a sequence",
            [](TextReader& rr, void* ctx, std::size_t) {
                return Kind<T>::from_text(rr, static_cast<std::vector<T, A>*>(ctx)->emplace_back());
            },
            &out);
    }
};

const std::string& tuple_expected(std::size_t size);

// Tuples and pairs: an array of exactly N elements.
template <class Tuple>
struct TupleKind {
    static constexpr std::size_t size = std::tuple_size_v<Tuple>;

    template <std::size_t... I>
    static bool tree_elements(TreeReader& r, boost::json::array& items, Tuple& out, std::index_sequence<I...>) {
        bool ok = true;
        std::size_t i = 0;
        // stops at the first missing or failing element
        ((ok = ok && (i < items.size()
                          ? Kind<std::tuple_element_t<I, Tuple>>::from_tree(r, items[i], std::get<I>(out))
                          : r.invalid_length(i, tuple_expected(size))),
          ++i),
         ...);
        return ok;
    }
    static bool from_tree(TreeReader& r, boost::json::value& v, Tuple& out) {
        if (!v.is_array()) return r.invalid_type(v, tuple_expected(size));
        auto& items = v.get_array();
        if (!tree_elements(r, items, out, std::make_index_sequence<size>{})) return false;
        if (items.size() > size) return r.invalid_length(items.size(), "fewer elements in array");
        return true;
    }

    template <std::size_t... I>
    static bool text_element(TextReader& r, Tuple& out, std::size_t index, std::index_sequence<I...>) {
        bool ok = false;
        ((index == I ? (ok = Kind<std::tuple_element_t<I, Tuple>>::from_text(r, std::get<I>(out)), 0) : 0), ...);
        return ok;
    }
    static bool from_text(TextReader& r, Tuple& out) {
        return read_tuple_text(
            r, size, tuple_expected(size),
            [](TextReader& rr, void* ctx, std::size_t index) {
                return text_element(rr, *static_cast<Tuple*>(ctx), index, std::make_index_sequence<size>{});
            },
            &out);
    }
};

template <class A, class B>
struct Kind<std::pair<A, B>> : TupleKind<std::pair<A, B>> {};
template <class... T>
struct Kind<std::tuple<T...>> : TupleKind<std::tuple<T...>> {};

// Text-keyed maps: an object, each value read as V; a repeated key keeps its last value.
template <class K, class V, class H, class E, class A>
    requires std::constructible_from<K, std::string_view>
struct Kind<std::unordered_map<K, V, H, E, A>> {
    using Map = std::unordered_map<K, V, H, E, A>;
    static bool from_tree(TreeReader& r, boost::json::value& v, Map& out) {
        if (!v.is_object()) return r.invalid_type(v, "a map");
        auto& entries = v.get_object();
        out.clear();
        out.reserve(reserve_ahead<typename Map::value_type>(entries.size()));
        for (auto& entry : entries) {
            V value{};
            if (!Kind<V>::from_tree(r, entry.value(), value)) return false;
            out.insert_or_assign(K(std::string_view(entry.key())), std::move(value));
        }
        return true;
    }
    static bool from_text(TextReader& r, Map& out) {
        out.clear();
        return read_object_text(
            r, "a map",
            [](TextReader& rr, void* ctx, std::string_view key) {
                K k(key);  // before the value is read: the view does not outlive that
                V value{};
                if (!Kind<V>::from_text(rr, value)) return false;
                static_cast<Map*>(ctx)->insert_or_assign(std::move(k), std::move(value));
                return true;
            },
            &out);
    }
};

// ---------------------------------------------------------------------------------------
// Records

enum class Presence : std::uint8_t {
    required,   // must be present (in an array: its element must be there)
    optional,   // may be absent from an object; in an array its element must be there (null for absent)
    defaulted,  // may be absent (also from the end of an array); keeps the record's initial value
};

struct FieldSpec {
    std::string_view key;
    Presence presence;
    bool (*from_tree)(TreeReader& r, boost::json::value& v, void* record);
    bool (*from_text)(TextReader& r, void* record);
};

template <class R>
struct Field {
    FieldSpec spec;
};

template <class M>
struct member_traits;
template <class R, class T>
struct member_traits<T R::*> {
    using record = R;
    using type = T;
};

// A field stored in `Member`, read as kind K (by default the kind of the member's type).
template <auto Member, class K = Kind<typename member_traits<decltype(Member)>::type>>
Field<typename member_traits<decltype(Member)>::record> field(std::string_view key, Presence presence) {
    using R = typename member_traits<decltype(Member)>::record;
    return {FieldSpec{
        key, presence,
        [](TreeReader& r, boost::json::value& v, void* rec) { return K::from_tree(r, v, static_cast<R*>(rec)->*Member); },
        [](TextReader& r, void* rec) { return K::from_text(r, static_cast<R*>(rec)->*Member); },
    }};
}
template <auto Member, class K = Kind<typename member_traits<decltype(Member)>::type>>
auto required_field(std::string_view key) {
    return field<Member, K>(key, Presence::required);
}
template <auto Member, class K = Kind<typename member_traits<decltype(Member)>::type>>
auto optional_field(std::string_view key) {
    return field<Member, K>(key, Presence::optional);
}
template <auto Member, class K = Kind<typename member_traits<decltype(Member)>::type>>
auto defaulted_field(std::string_view key) {
    return field<Member, K>(key, Presence::defaulted);
}

struct RecordSpec {
    std::string expected;         // "struct Edge"
    std::string expected_length;  // "struct Edge with 4 elements"
    std::vector<FieldSpec> fields;
    bool plain_keys = true;  // no key holds a quote, a backslash or a control byte
};

RecordSpec make_record_spec(std::string_view name, std::vector<FieldSpec> fields);

template <class R>
RecordSpec record_spec(std::string_view name, std::initializer_list<Field<R>> fields) {
    std::vector<FieldSpec> specs;
    specs.reserve(fields.size());
    for (const auto& f : fields) specs.push_back(f.spec);
    return make_record_spec(name, std::move(specs));
}

// Object or array form.
bool read_record(TreeReader& r, boost::json::value& v, const RecordSpec& spec, void* out);
bool read_record(TextReader& r, const RecordSpec& spec, void* out);
// Object form only: the payload of a variant whose fields stand in place.
bool read_fields_payload(TreeReader& r, boost::json::value& v, const RecordSpec& spec, void* out);
bool read_fields_payload(TextReader& r, const RecordSpec& spec, void* out);

template <class T>
concept Record = requires {
    { json_record(std::type_identity<T>{}) } -> std::same_as<const RecordSpec&>;
};

template <class T>
    requires Record<T>
struct Kind<T> {
    static bool from_tree(TreeReader& r, boost::json::value& v, T& out) {
        return read_record(r, v, json_record(std::type_identity<T>{}), &out);
    }
    static bool from_text(TextReader& r, T& out) { return read_record(r, json_record(std::type_identity<T>{}), &out); }
};

// ---------------------------------------------------------------------------------------
// Enumerations

enum class VariantForm : std::uint8_t {
    unit,    // a name alone; {name: null} is accepted too
    value,   // a name and one value of the payload's kind
    fields,  // a name and named fields, given as an object
};

struct VariantSpec {
    std::string_view name;
    VariantForm form;
    // Read the payload into the storage that `EnumSpec::select` returned (not for unit).
    bool (*from_tree)(TreeReader& r, boost::json::value& v, void* payload) = nullptr;
    bool (*from_text)(TextReader& r, void* payload) = nullptr;
};

struct EnumSpec {
    std::vector<VariantSpec> variants;
    std::string alternatives;  // "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
    // Makes `out` hold the variant at `index`; returns the storage of its payload.
    void* (*select)(void* out, std::size_t index);
};

EnumSpec make_enum_spec(std::vector<VariantSpec> variants, void* (*select)(void*, std::size_t));

bool read_enum(TreeReader& r, boost::json::value& v, const EnumSpec& spec, void* out);
bool read_enum(TextReader& r, const EnumSpec& spec, void* out);

// An enum type whose variants have no payload, named in the order of their values 0, 1, ...
template <class E>
    requires std::is_enum_v<E>
EnumSpec unit_enum_spec(std::initializer_list<std::string_view> names) {
    std::vector<VariantSpec> variants;
    for (auto name : names) variants.push_back(VariantSpec{name, VariantForm::unit});
    return make_enum_spec(std::move(variants), [](void* out, std::size_t index) -> void* {
        *static_cast<E*>(out) = static_cast<E>(index);
        return nullptr;
    });
}

template <VariantForm F>
struct VariantDecl {
    std::string_view name;
};
inline VariantDecl<VariantForm::unit> unit_variant(std::string_view name) { return {name}; }
inline VariantDecl<VariantForm::value> value_variant(std::string_view name) { return {name}; }
inline VariantDecl<VariantForm::fields> fields_variant(std::string_view name) { return {name}; }

template <class V, std::size_t I, VariantForm F>
VariantSpec make_variant_spec(std::string_view name) {
    using A = std::variant_alternative_t<I, V>;
    VariantSpec s{name, F};
    if constexpr (F == VariantForm::value) {
        s.from_tree = [](TreeReader& r, boost::json::value& v, void* p) {
            return Kind<A>::from_tree(r, v, *static_cast<A*>(p));
        };
        s.from_text = [](TextReader& r, void* p) { return Kind<A>::from_text(r, *static_cast<A*>(p)); };
    } else if constexpr (F == VariantForm::fields) {
        static_assert(Record<A>, "a variant with fields in place holds a record");
        s.from_tree = [](TreeReader& r, boost::json::value& v, void* p) {
            return read_fields_payload(r, v, json_record(std::type_identity<A>{}), p);
        };
        s.from_text = [](TextReader& r, void* p) {
            return read_fields_payload(r, json_record(std::type_identity<A>{}), p);
        };
    }
    return s;
}

template <class V, std::size_t... I, VariantForm... F>
EnumSpec variant_enum_spec_impl(std::index_sequence<I...>, VariantDecl<F>... decls) {
    static constexpr void* (*emplace[])(V&) = {[](V& v) -> void* { return &v.template emplace<I>(); }...};
    return make_enum_spec({make_variant_spec<V, I, F>(decls.name)...},
                          [](void* out, std::size_t index) { return emplace[index](*static_cast<V*>(out)); });
}

// A std::variant whose alternatives, in order, are the variants declared: a unit variant
// holds any default-constructible type, a value variant the payload's type, a fields
// variant a record.
template <class V, VariantForm... F>
EnumSpec variant_enum_spec(VariantDecl<F>... decls) {
    static_assert(sizeof...(F) == std::variant_size_v<V>, "one declaration per alternative");
    return variant_enum_spec_impl<V>(std::make_index_sequence<sizeof...(F)>{}, decls...);
}

template <class T>
concept Enumeration = requires {
    { json_enum(std::type_identity<T>{}) } -> std::same_as<const EnumSpec&>;
};

template <class T>
    requires Enumeration<T>
struct Kind<T> {
    static bool from_tree(TreeReader& r, boost::json::value& v, T& out) {
        return read_enum(r, v, json_enum(std::type_identity<T>{}), &out);
    }
    static bool from_text(TextReader& r, T& out) { return read_enum(r, json_enum(std::type_identity<T>{}), &out); }
};

// ---------------------------------------------------------------------------------------
// Entry points

// Reads a T out of a tree, which it consumes.
template <class T>
support::Result<T> from_value(boost::json::value v) {
    TreeReader r;
    T out{};
    if (!Kind<T>::from_tree(r, v, out)) return support::fail(r.take_error());
    return out;
}

// Reads a T from a whole text; only whitespace may follow it.
template <class T>
support::Result<T> from_text(std::string_view text) {
    TextReader r(text);
    T out{};
    if (!Kind<T>::from_text(r, out) || !r.finish()) return support::fail(r.take_error());
    return out;
}

// Reads a T from a whole text in one pass, where `parse` and `from_value` would make the same
// T: skipped values are checked as `parse` checks them (TextReader::check_skipped), and a key
// that repeats in a record fails here, where the tree would keep its last value. Nothing when
// the text does not read so; the two-pass route then gives the failure it has.
template <class T>
std::optional<T> from_text_as_tree(std::string_view text) {
    TextReader r(text);
    r.check_skipped();
    std::optional<T> out(std::in_place);
    if (!Kind<T>::from_text(r, *out) || !r.finish()) out.reset();
    return out;
}

}  // namespace support::json
