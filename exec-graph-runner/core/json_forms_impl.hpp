/*
 * Converts between Boost.JSON trees and the catalogue's value types. Each type has a `Form` with a
 * `read` and a `write`; the optional and vector forms call the `Form` of their element, so nested
 * types need no code of their own. `from_json` and `to_json` use a `Form` directly,
 * `serialize_typed` and `deserialize_typed` add the step from or to an untyped value, and the
 * `*_entry` functions pack these for the registry. A read may move parts out of the tree it is
 * given, so the tree must not be used again afterwards.
 */
#pragma once
// Bodies of the JSON forms; included by json_forms_types.cpp, which instantiates them for
// every form of every catalogue type.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include <boost/json/value.hpp>

#include "exec-graph-runner/core/json_forms.hpp"
#include "exec-graph-runner/core/reflect_impl.hpp"
#include "exec-graph-runner/core/type_list.hpp"
#include "support/json/integer.hpp"
#include "support/json/record.hpp"

namespace exec_graph_runner::core::json_detail {

namespace sj = support::json;
using boost::json::value;

inline support::Unexpected invalid_type(const value& found, std::string_view expected) {
    return support::fail(sj::invalid_type_message(sj::describe(found), expected));
}

// Declared but not defined: a type without a specialization is refused when compiled, not when
// run.
template <class T>
struct Form;

// `bool` counts as an integral type in C++ but has its own JSON kind, so it is kept out here and
// gets its own `Form`.
template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
struct IntegerForm {
    static support::Result<T> read(value& v) {
        const std::optional<sj::Integer> n = sj::integer_of(v);
        // Two failures are told apart: something that is no integer is an invalid type, and an
        // integer outside T's range is an invalid value. For `std::uint8_t`, 200 is read, while
        // 300 is an invalid value with "u8" as the expectation.
        if (!n) return invalid_type(v, TypeNames<T>::path);
        if (!n->fits<T>()) return support::fail(sj::invalid_value_message(sj::describe(v), TypeNames<T>::path));
        // `as` comes only after `fits` has confirmed the range, so the conversion loses nothing.
        return n->as<T>();
    }
    static support::Result<value> write(const T& n) {
        // A Boost.JSON number holds a 64-bit integer or a double, so 128-bit values need the
        // helper's representation.
        if constexpr (std::is_same_v<T, u128> || std::is_same_v<T, i128>) {
            return sj::integer_value(n);
        } else if constexpr (std::is_signed_v<T>) {
            // Only negative numbers are stored as signed: -5 becomes an int64 and 5 a uint64. The
            // same non-negative number thus gets the same JSON kind whether T is signed or not.
            if (n < 0) return value(static_cast<std::int64_t>(n));
            return value(static_cast<std::uint64_t>(n));
        } else {
            return value(static_cast<std::uint64_t>(n));
        }
    }
};

// Every integer type reads and writes its whole range (128-bit ones as wide integers beyond 64 bits).
template <> struct Form<std::uint8_t> : IntegerForm<std::uint8_t> {};
template <> struct Form<std::uint16_t> : IntegerForm<std::uint16_t> {};
template <> struct Form<std::uint32_t> : IntegerForm<std::uint32_t> {};
template <> struct Form<std::uint64_t> : IntegerForm<std::uint64_t> {};
template <> struct Form<u128> : IntegerForm<u128> {};
template <> struct Form<std::int8_t> : IntegerForm<std::int8_t> {};
template <> struct Form<std::int16_t> : IntegerForm<std::int16_t> {};
template <> struct Form<std::int32_t> : IntegerForm<std::int32_t> {};
template <> struct Form<std::int64_t> : IntegerForm<std::int64_t> {};
template <> struct Form<i128> : IntegerForm<i128> {};

// Each width asks for its own conversion, so a `float` is not made here by narrowing the `double`
// result.
template <class F>
struct FloatForm {
    static support::Result<F> read(value& v) {
        if constexpr (std::is_same_v<F, float>) {
            if (auto f = sj::number_as_f32(v)) return *f;
        } else {
            if (auto f = sj::number_as_f64(v)) return *f;
        }
        return invalid_type(v, TypeNames<F>::path);
    }
    static support::Result<value> write(const F& f) {
        // JSON has no form for infinities and NaN, so they become null. An optional float that
        // holds NaN is therefore written just like an empty one.
        if (!std::isfinite(f)) return value(nullptr);
        // Boost.JSON stores floating-point numbers as double; widening a float to it is exact.
        return value(static_cast<double>(f));
    }
};
template <> struct Form<float> : FloatForm<float> {};
template <> struct Form<double> : FloatForm<double> {};

template <>
struct Form<bool> {
    static support::Result<bool> read(value& v) {
        // No coercion: 0, 1 and "true" are refused.
        if (!v.is_bool()) return invalid_type(v, "a boolean");
        return v.get_bool();
    }
    static support::Result<value> write(const bool& b) { return value(b); }
};

// Shared by the plain string and the string wrappers, so all of them fail with the same text. The
// kind is checked first because `get_string` requires a string.
inline support::Result<std::string> read_string(value& v) {
    if (!sj::is_text(v)) return invalid_type(v, "a string");
    return std::string(v.get_string());
}

template <>
struct Form<std::string> {
    static support::Result<std::string> read(value& v) { return read_string(v); }
    static support::Result<value> write(const std::string& s) { return value(s); }
};

// For types that wrap one string in a member `value`. Their JSON is the bare string, without an
// object around it; T must be constructible from a string in braces.
template <class T>
struct StringNewtypeForm {
    static support::Result<T> read(value& v) {
        auto s = read_string(v);
        if (!s) return std::unexpected(std::move(s.error()));
        return T{std::move(*s)};
    }
    static support::Result<value> write(const T& t) { return value(t.value); }
};
template <> struct Form<Text> : StringNewtypeForm<Text> {};
template <> struct Form<nodes::variables2::VarName> : StringNewtypeForm<nodes::variables2::VarName> {};

// Fails in two ways: a value that is not text is an invalid type, while text that does not parse
// carries the parser's own message.
template <>
struct Form<Uuid> {
    static support::Result<Uuid> read(value& v) {
        if (!sj::is_text(v)) return invalid_type(v, "a UUID string");
        auto u = Uuid::parse(std::string_view(v.get_string()));
        if (!u) return support::fail("UUID parsing failed: " + u.error().message());
        return *u;
    }
    static support::Result<value> write(const Uuid& u) { return value(u.to_string()); }
};

template <>
struct Form<nodes::json::JsonValue> {
    // Takes the subtree over whole, whatever its kind, so it cannot fail. `v` is moved from
    // afterwards, which is why readers take a mutable reference. Inside an optional, null never
    // gets here, as the optional takes it as empty.
    static support::Result<nodes::json::JsonValue> read(value& v) { return nodes::json::JsonValue(std::move(v)); }
    static support::Result<value> write(const nodes::json::JsonValue& j) { return j.get(); }
};

// Only the text shown in the error; the rule itself is coded in `read` below, and the two must be
// changed together.
inline constexpr std::string_view task_name_expectation = "[a-zA-Z0-9_-]{1, 99}";

template <>
struct Form<exec_graph_connector::nodes::task::TaskId> {
    using T = exec_graph_connector::nodes::task::TaskId;
    // An absent name is written as null, so null reads back as the absent name; the empty
    // string reads as the absent name too.
    static support::Result<T> read(value& v) {
        if (v.is_null()) return T{};
        if (!sj::is_text(v)) return invalid_type(v, "a string");
        const std::string_view s = v.get_string();
        if (s.empty()) return T{};
        // A name of 99 characters passes and one of 100 fails; the empty one has already returned.
        // The explicit ASCII ranges do not depend on the locale, and the bytes of non-ASCII UTF-8
        // letters fall outside them.
        const bool ok = s.size() < 100 && std::all_of(s.begin(), s.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        });
        if (!ok) return support::fail(sj::invalid_value_message(sj::describe(v), task_name_expectation));
        return T{std::string(s)};
    }
    // Writes the name as it stands, without the check that `read` makes.
    static support::Result<value> write(const T& t) {
        if (!t.name) return value(nullptr);
        return value(*t.name);
    }
};


// Geometry: an array of the components in field order, or an object by field names.
template <class G>
struct GeomForm {
    using I = detail::GeomImpl<G>;
    // Built once, on first use, and kept for the program's life, so the reference stays valid.
    // With two components the text ends in "with 2 elements", with one in "with 1 element".
    static const std::string& array_expectation() {
        static const std::string text = "struct " + std::string(TypeNames<G>::short_path) + " with " +
                                        std::to_string(I::count) + (I::count == 1 ? " element" : " elements");
        return text;
    }
    static const std::string& struct_expectation() {
        static const std::string text = "struct " + std::string(TypeNames<G>::short_path);
        return text;
    }
    static support::Result<double> component(const value& v) {
        if (auto f = sj::number_as_f64(v)) return *f;
        return invalid_type(v, "f64");
    }
    // `I::members` and `I::names` are parallel lists: entry i of one is the member pointer for the
    // name at entry i of the other, and `I::index_of` turns a name into that i. Array elements are
    // matched by position, object entries by name.
    static support::Result<G> read(value& v) {
        G out{};
        if (v.is_array()) {
            const auto& a = v.get_array();
            for (std::size_t i = 0; i < I::count; ++i) {
                // Here i equals the array's size, so it is the length to report: [1.5] for two
                // components fails with length 1. Components are checked before that, so a wrong
                // type in an early one is reported instead of the short length.
                if (i >= a.size()) return support::fail(sj::invalid_length_message(i, array_expectation()));
                auto c = component(a[i]);
                if (!c) return std::unexpected(std::move(c.error()));
                out.*I::members[i] = *c;
            }
            // Tested after the components, so a wrong type among the expected ones is reported
            // before the surplus. Three elements for two components report length 3.
            if (a.size() > I::count) return support::fail(sj::invalid_length_message(a.size(), "fewer elements in array"));
            return out;
        }
        if (v.is_object()) {
            // Marks the members already given. The values in `out` could not tell, since a
            // component given as 0 looks like one that is missing.
            bool seen[I::count] = {};
            for (const auto& entry : v.get_object()) {
                const auto index = I::index_of(std::string_view(entry.key()));
                // Unknown keys are skipped, and their values are not checked.
                if (!index) continue;
                if (seen[*index])
                    return support::fail("duplicate field `" + std::string(I::names[*index]) + "`");
                auto c = component(entry.value());
                if (!c) return std::unexpected(std::move(c.error()));
                out.*I::members[*index] = *c;
                seen[*index] = true;
            }
            // Goes by field order, not by the order of the keys: when several are missing, the
            // first one in the type is named.
            for (std::size_t i = 0; i < I::count; ++i)
                if (!seen[i]) return support::fail("missing field `" + std::string(I::names[i]) + "`");
            return out;
        }
        return invalid_type(v, struct_expectation());
    }
    // Always writes the object form; the array form is only accepted when reading. A component
    // that is not finite becomes null, and its key stays.
    static support::Result<value> write(const G& g) {
        boost::json::object o;
        for (std::size_t i = 0; i < I::count; ++i) {
            const double c = g.*I::members[i];
            if (std::isfinite(c))
                o.emplace(I::names[i], c);
            else
                o.emplace(I::names[i], nullptr);
        }
        return value(std::move(o));
    }
};
template <> struct Form<geom::types::Vec2> : GeomForm<geom::types::Vec2> {};
template <> struct Form<geom::types::Vec3> : GeomForm<geom::types::Vec3> {};
template <> struct Form<geom::types::Vec4> : GeomForm<geom::types::Vec4> {};
template <> struct Form<geom::types::Bivec2> : GeomForm<geom::types::Bivec2> {};
template <> struct Form<geom::types::Bivec3> : GeomForm<geom::types::Bivec3> {};
template <> struct Form<geom::types::Rotor2> : GeomForm<geom::types::Rotor2> {};
template <> struct Form<geom::types::Rotor3> : GeomForm<geom::types::Rotor3> {};

template <class T>
struct Form<std::optional<T>> {
    static support::Result<std::optional<T>> read(value& v) {
        // Null is settled before the element's reader sees it. An optional `TaskId` thus reads
        // null as an empty optional, not as a `TaskId` with an absent name.
        if (v.is_null()) return std::optional<T>{};
        auto e = Form<T>::read(v);
        if (!e) return std::unexpected(std::move(e.error()));
        return std::optional<T>{std::move(*e)};
    }
    static support::Result<value> write(const std::optional<T>& o) {
        if (!o) return value(nullptr);
        // Adds no wrapper: a held value looks in JSON just like the bare value.
        return Form<T>::write(*o);
    }
};

template <class E>
struct Form<std::vector<E>> {
    using T = element_of_t<E>;
    using A = std::vector<E>;
    static support::Result<A> read(value& v) {
        if (!v.is_array()) return invalid_type(v, "a sequence");
        auto& items = v.get_array();
        // With 8-byte elements at most 131072 are reserved up front; a longer array still reads in
        // full, as `push_back` grows the vector.
        A out;
        // Reserved for the reported count, but never beyond 1 MiB up front.
        out.reserve(std::min<std::size_t>(items.size(), (std::size_t{1} << 20) / sizeof(E)));
        // By mutable reference, so that an element's reader can move its subtree out instead of
        // copying it.
        for (auto& item : items) {
            auto e = Form<T>::read(item);
            // The first bad element ends the read; the elements gathered so far are dropped, and
            // its error goes up unchanged, without the index.
            if (!e) return std::unexpected(std::move(e.error()));
            out.push_back(std::move(*e));
        }
        return out;
    }
    static support::Result<value> write(const A& a) {
        boost::json::array out;
        out.reserve(a.size());
        for (const auto& e : a) {
            // For a boolean array the cast makes a temporary `bool` from the `BoolCell`, which
            // lives until the call is done. For other elements it only binds a reference, with no
            // copy.
            auto w = Form<T>::write(static_cast<const T&>(e));
            if (!w) return std::unexpected(std::move(w.error()));
            out.push_back(std::move(*w));
        }
        // Parentheses matter here: with braces, the initializer-list constructor could be chosen
        // and wrap the array in another one.
        return value(std::move(out));
    }
};

}  // namespace exec_graph_runner::core::json_detail

namespace exec_graph_runner::core {

// The tree is taken by value, so a caller that passes a copy keeps its own, and one that moves it
// in saves a deep copy.
template <class T>
support::Result<T> from_json(boost::json::value tree) {
    return json_detail::Form<T>::read(tree);
}

template <class T>
support::Result<boost::json::value> to_json(const T& value) {
    return json_detail::Form<T>::write(value);
}

template <class T>
support::Result<boost::json::value> serialize_typed(Ref object) {
    auto typed = downcast_value_or_wrong_type<T>(object);
    if (!typed) return std::unexpected(std::move(typed.error()));
    // The first `*` opens the result and the second follows the pointer in it, so the value is
    // written from where it lies, without a copy.
    auto written = json_detail::Form<T>::write(**typed);
    if (!written)
        return std::unexpected(
            support::Error("failed to serialize " + std::string(type_of<T>().type_path), std::move(written.error())));
    return written;
}

// Undoes `serialize_typed` as far as the form allows: the typed result is moved into a new
// `Value`, so T is not copied again.
template <class T>
support::Result<Value> deserialize_typed(boost::json::value tree) {
    auto read = json_detail::Form<T>::read(tree);
    if (!read) return std::unexpected(std::move(read.error()));
    return Value::make(std::move(*read));
}

template <class T>
Value default_typed() {
    // The braces value-initialize: numbers are zero, strings and arrays empty, and optionals hold
    // nothing.
    return Value::make(T{});
}

// The registry's entries hold plain functions: one std::function wrapper per signature for
// every type, rather than one per type's lambda.
template <class T>
support::Result<Value> default_for(const registry::Registry&) {
    return default_typed<T>();
}

// Fits `serialize_typed` to the signature that the registry's entries have. The registry argument
// goes unused, since a `Form` is found by type at compile time; the same holds for the default and
// deserialize wrappers.
template <class T>
support::Result<boost::json::value> serialize_for(Ref object, const registry::Registry&) {
    return serialize_typed<T>(object);
}

template <class T>
support::Result<Value> deserialize_for(boost::json::value tree, const registry::Registry&) {
    // The move hands the tree on; without it the whole tree would be copied.
    return deserialize_typed<T>(std::move(tree));
}

template <class T>
registry::DefaultFn default_entry() {
    // The entry is a shared pointer to a constant function object, so copies of an entry share one
    // object. Each call of `default_entry` makes a new one.
    return std::make_shared<const std::function<support::Result<Value>(const registry::Registry&)>>(&default_for<T>);
}

template <class T>
registry::SerializeFn serialize_entry() {
    // The function's address is stored, so the std::function holds a plain pointer and has no
    // captured state to keep alive.
    return std::make_shared<const std::function<support::Result<boost::json::value>(Ref, const registry::Registry&)>>(
        &serialize_for<T>);
}

template <class T>
registry::DeserializeFn deserialize_entry() {
    return std::make_shared<
        const std::function<support::Result<Value>(boost::json::value, const registry::Registry&)>>(
        &deserialize_for<T>);
}

}  // namespace exec_graph_runner::core

// The conversions of one type, declared (KIND `extern`) or instantiated (KIND empty).
#define EGR_JSON_TYPE(KIND, T)                                                                             \
    KIND template support::Result<T> exec_graph_runner::core::from_json<T>(boost::json::value);           \
    KIND template support::Result<boost::json::value> exec_graph_runner::core::to_json<T>(const T&);      \
    KIND template support::Result<boost::json::value> exec_graph_runner::core::serialize_typed<T>(        \
        exec_graph_runner::core::Ref);                                                                     \
    KIND template support::Result<exec_graph_runner::core::Value>                                          \
        exec_graph_runner::core::deserialize_typed<T>(boost::json::value);                                 \
    KIND template exec_graph_runner::core::Value exec_graph_runner::core::default_typed<T>();              \
    KIND template exec_graph_runner::registry::DefaultFn exec_graph_runner::core::default_entry<T>();      \
    KIND template exec_graph_runner::registry::SerializeFn exec_graph_runner::core::serialize_entry<T>();  \
    KIND template exec_graph_runner::registry::DeserializeFn exec_graph_runner::core::deserialize_entry<T>();

// Of its three forms.
#define EGR_JSON_FORMS(KIND, T)                               \
    EGR_JSON_TYPE(KIND, T)                                    \
    EGR_JSON_TYPE(KIND, ::exec_graph_runner::core::Option<T>) \
    EGR_JSON_TYPE(KIND, ::exec_graph_runner::core::Array<T>)

// The catalogue's types are instantiated once, in json_forms_types.cpp: a unit that sees these
// bodies (a type's registration with register_type_impl.hpp, and every later file of its unity
// batch) uses those.
#define EGR_JSON_FORMS_EXTERN(T) EGR_JSON_FORMS(extern, T)
// Declares eight functions for each of a type's three forms, 24 per type, as instantiated
// elsewhere. The list must agree with the one that json_forms_types.cpp instantiates: a type
// declared here but not instantiated there leaves unresolved symbols at link time. A new catalogue
// type needs a `Form` for itself only, since its option and array forms follow from the templates
// above.
EGR_ELEMENT_TYPES(EGR_JSON_FORMS_EXTERN)
#undef EGR_JSON_FORMS_EXTERN
