/*
 * Turns per-type static functions into the runtime descriptors and operation tables behind
 * reflected values. A specialization of Impl supplies the behavior of one type; make_info and
 * make_ops probe it with requires-expressions for optional members and fill a TypeInfo and a
 * TypeOps at compile time. Table entries take an untyped pointer, cast it back to T and forward to
 * Impl. Options, arrays and task ids reach their contents through the Impl of the inner type, so
 * errors and absent hashes travel outwards from there. The extern declarations at the end keep
 * including files from instantiating the tables themselves.
 */
#pragma once
// Bodies of the per-type descriptors and operation tables. Included only by the few
// translation units that instantiate them (reflect_types_*.cpp) and by the template
// bodies of other per-type families; everything else sees the declarations.

#include <cstring>
#include <utility>

#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/core/task_id.hpp"
#include "exec-graph-runner/core/text.hpp"
#include "exec-graph-runner/core/type_list.hpp"
#include "exec-graph-runner/core/uuid.hpp"
#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/geom/types.hpp"
#include "exec-graph-runner/node/enum_value.hpp"
#include "exec-graph-runner/node/markers.hpp"
#include "exec-graph-runner/nodes/json/json_value.hpp"
#include "exec-graph-runner/nodes/variables2/var_name.hpp"
#include "support/text/debug.hpp"

namespace exec_graph_runner::nodes::json {
// Declared here because the JsonValue table below needs nothing else for its debug text.
void json_value_debug(const JsonValue& value, support::text::Formatter& f);
}

namespace exec_graph_runner::core::detail {

using support::text::Formatter;

// Hashes are chained: a type's hash is the first seed, and each further part is mixed into the
// running result. Containers mix in their length or variant before their contents.
[[nodiscard]] std::uint64_t hash_mix(std::uint64_t seed, std::uint64_t value) noexcept;
[[nodiscard]] std::uint64_t hash_bytes(std::uint64_t seed, const void* data, std::size_t size) noexcept;
[[nodiscard]] std::uint64_t hash_type(const TypeInfo& info) noexcept;
// Does not return and, being noexcept, cannot throw its way out either, so callers put no fallback
// after it. It serves broken rules of use; ordinary mismatches go back to the caller as an
// ApplyError or an empty optional.
[[noreturn]] void broken_precondition(std::string text) noexcept;

// The primary template has no body, so using a type without a specialization fails to compile. A
// specialization must provide kind, debug, eq, hash, clone, to_dynamic, apply and from_reflect.
// Members such as fields, field_count, name_at, variant_name, represented or drain are optional,
// and their mere presence switches on the matching table entries.
template <class T>
struct Impl;
// The dynamic values' tables are laid out in reflect.cpp.
template <> struct Impl<DynamicStruct>;
template <> struct Impl<DynamicTupleStruct>;
template <> struct Impl<DynamicTuple>;
template <> struct Impl<DynamicList>;
template <> struct Impl<DynamicEnum>;

// Types whose TypeNames has no ident member, such as the dynamic values, fall back to the short
// path.
template <class T>
[[nodiscard]] constexpr std::string_view ident_of() noexcept {
    if constexpr (requires { TypeNames<T>::ident; })
        return TypeNames<T>::ident;
    else
        return TypeNames<T>::short_path;
}

// Copying apply of an opaque type: only exactly the same type is accepted.
template <class T>
ApplyResult apply_exact(T& target, Ref source) {
    // The downcast yields null for another type, and the target is written only after it succeeds,
    // so a failed apply leaves the old value in place.
    if (const T* s = source.downcast<T>(); s != nullptr) {
        target = *s;
        return {};
    }
    // Source path first, target path second; the error text depends on this order.
    return std::unexpected(ApplyError::type_mismatch(source.type_path(), TypeNames<T>::path));
}

// Returns a copy, since the source is only borrowed. There is no numeric widening: a 32-bit
// integer does not convert to a 64-bit one.
template <class T>
std::optional<T> from_reflect_exact(Ref source) {
    if (const T* s = source.downcast<T>(); s != nullptr) return *s;
    return std::nullopt;
}

// The argument serves only to deduce T. The error names the innermost type that cannot be cloned,
// and options and arrays pass it on unchanged, so cloning an array of Uuid reports Uuid and not
// the array.
template <class T>
CloneResult clone_not_implemented(const T&) {
    return std::unexpected(CloneError{std::string(TypeNames<T>::path)});
}

// ------------------------------------------------------------------------------------
// Opaque scalars: booleans, integers, floats, strings.

template <class T>
struct ScalarImpl {
    static constexpr Kind kind = Kind::opaque;
    static void debug(const T& v, Formatter& f) {
        using support::text::debug_fmt;
        // The unqualified call after the using-declaration lets overload resolution pick the
        // formatter for T.
        debug_fmt(f, v);
    }
    static std::optional<bool> eq(const T& v, Ref other) {
        if (const T* o = other.downcast<T>(); o != nullptr) return v == *o;
        // A value of another type is unequal, not incomparable, so the answer is false and not
        // none. A uint8 5 therefore differs from a uint16 5. For floats the plain == also makes
        // NaN unequal to itself.
        return false;
    }
    static std::optional<std::uint64_t> hash(const T& v) {
        // Floats report no hash, and that absence spreads: an array holding at least one float has
        // no hash either.
        if constexpr (std::is_floating_point_v<T>) {
            (void)v;
            return std::nullopt;
        } else if constexpr (std::is_same_v<T, std::string>) {
            // Hashes the characters, not the string object, whose bytes include a pointer and
            // would differ between equal strings. The type's hash as seed makes the type part of
            // the result.
            return hash_bytes(hash_type(type_of<T>()), v.data(), v.size());
        } else {
            // Hashing the raw bytes suits the types that get here, booleans and integers, where
            // the bytes are the value. A type with padding or pointers must not be routed through
            // this branch.
            return hash_bytes(hash_type(type_of<T>()), &v, sizeof v);
        }
    }
    static CloneResult clone(const T& v) { return Value::make(v); }
    static Value to_dynamic(const T& v) { return Value::make(v); }
    static ApplyResult apply(T& v, Ref source) { return apply_exact(v, source); }
    static std::optional<T> from_reflect(Ref source) { return from_reflect_exact<T>(source); }
};

template <> struct Impl<bool> : ScalarImpl<bool> {};
template <> struct Impl<std::uint8_t> : ScalarImpl<std::uint8_t> {};
template <> struct Impl<std::uint16_t> : ScalarImpl<std::uint16_t> {};
template <> struct Impl<std::uint32_t> : ScalarImpl<std::uint32_t> {};
template <> struct Impl<std::uint64_t> : ScalarImpl<std::uint64_t> {};
template <> struct Impl<u128> : ScalarImpl<u128> {};
template <> struct Impl<std::int8_t> : ScalarImpl<std::int8_t> {};
template <> struct Impl<std::int16_t> : ScalarImpl<std::int16_t> {};
template <> struct Impl<std::int32_t> : ScalarImpl<std::int32_t> {};
template <> struct Impl<std::int64_t> : ScalarImpl<std::int64_t> {};
template <> struct Impl<i128> : ScalarImpl<i128> {};
template <> struct Impl<float> : ScalarImpl<float> {};
template <> struct Impl<double> : ScalarImpl<double> {};
template <> struct Impl<std::string> : ScalarImpl<std::string> {};

// ------------------------------------------------------------------------------------
// Opaque values without equality: Uuid (no clone either) and JsonValue (clones as a deep
// copy of its tree).

template <>
struct Impl<Uuid> {
    static constexpr Kind kind = Kind::opaque;
    static void debug(const Uuid& v, Formatter& f) {
        // Written with write_str inside the tuple, so the identifier appears without quotes around
        // it.
        f.debug_tuple("Uuid").field_with([&](Formatter& inner) { inner.write_str(v.to_string()); }).finish();
    }
    // None means that the type has no equality at all, even against an identical value. An array
    // passes this none on, while an option turns it into false.
    static std::optional<bool> eq(const Uuid&, Ref) { return std::nullopt; }
    static std::optional<std::uint64_t> hash(const Uuid&) { return std::nullopt; }
    // Cloning fails, yet to_dynamic below copies the value without trouble. Code that needs an
    // owned copy from a Ref can therefore go through to_dynamic, as array apply does for the
    // elements it appends.
    static CloneResult clone(const Uuid& v) { return clone_not_implemented(v); }
    static Value to_dynamic(const Uuid& v) { return Value::make(v); }
    static ApplyResult apply(Uuid& v, Ref source) { return apply_exact(v, source); }
    static std::optional<Uuid> from_reflect(Ref source) { return from_reflect_exact<Uuid>(source); }
};

template <>
struct Impl<nodes::json::JsonValue> {
    using T = nodes::json::JsonValue;
    static constexpr Kind kind = Kind::opaque;
    static void debug(const T& v, Formatter& f) {
        // The nested formatter is handed on so that the tree is printed by its own routine inside
        // the JsonValue(...) wrapper.
        f.debug_tuple("JsonValue").field_with([&](Formatter& inner) { nodes::json::json_value_debug(v, inner); }).finish();
    }
    static std::optional<bool> eq(const T&, Ref) { return std::nullopt; }
    static std::optional<std::uint64_t> hash(const T&) { return std::nullopt; }
    static CloneResult clone(const T& v) { return Value::make(v); }
    static Value to_dynamic(const T& v) { return Value::make(v); }
    static ApplyResult apply(T& v, Ref source) { return apply_exact(v, source); }
    static std::optional<T> from_reflect(Ref source) { return from_reflect_exact<T>(source); }
};

// ------------------------------------------------------------------------------------
// Enum and bitmask values: opaque, equal by number within one of the two types.

template <class T, std::uint32_t T::*Number, void (*ToString)(const T&, std::string&)>
struct NumberedImpl {
    // Number points to the member that decides equality, and ToString produces the debug text.
    // Both are template arguments, so the two users below differ only in those and share the rest.
    static constexpr Kind kind = Kind::opaque;
    static void debug(const T& v, Formatter& f) {
        std::string text;
        ToString(v, text);
        f.write_str(text);
    }
    static std::optional<bool> eq(const T& v, Ref other) {
        // The downcast comes first, so an EnumValue with number 4 and a BitmaskValue with bits 4
        // are unequal. Other members of T, if they differ, do not affect the result.
        if (const T* o = other.downcast<T>(); o != nullptr) return v.*Number == o->*Number;
        return false;
    }
    // There is no hash although equality exists, so these values cannot take part in the hash of a
    // container.
    static std::optional<std::uint64_t> hash(const T&) { return std::nullopt; }
    static CloneResult clone(const T& v) { return clone_not_implemented(v); }
    static Value to_dynamic(const T& v) { return Value::make(v); }
    static ApplyResult apply(T& v, Ref source) { return apply_exact(v, source); }
    static std::optional<T> from_reflect(Ref source) { return from_reflect_exact<T>(source); }
};

template <>
struct Impl<node::EnumValue>
    : NumberedImpl<node::EnumValue, &node::EnumValue::value, &node::enum_value_to_string> {};
template <>
struct Impl<node::BitmaskValue>
    : NumberedImpl<node::BitmaskValue, &node::BitmaskValue::bits, &node::bitmask_value_to_string> {};

// ------------------------------------------------------------------------------------
// Tuple structs around one string: Text, VarName.

template <class T>
struct TextLikeImpl {
    static constexpr Kind kind = Kind::tuple_struct;
    // One field with an empty name, as tuple struct fields go by position. The entry must agree
    // with field_at, which exposes the same string at index 0.
    static constexpr FieldInfo fields[] = {{"", &type_of<std::string>()}};

    static std::size_t field_count(const T&) { return 1; }
    static Ref field_at(const T& v, std::size_t i) {
        // An index past the single field gives an empty reference instead of an error, and callers
        // test for that.
        return i == 0 ? Ref{&type_of<std::string>(), &v.value} : Ref{};
    }
    static MutRef field_at_mut(T& v, std::size_t i) {
        return i == 0 ? MutRef{&type_of<std::string>(), &v.value} : MutRef{};
    }
    static void debug(const T& v, Formatter& f) { f.debug_tuple(TypeNames<T>::short_path).field(v.value).finish(); }
    static std::optional<bool> eq(const T& v, Ref other) {
        // Compares by shape, not by type: a tuple struct with exactly one string field is enough.
        // A Text "a" thus equals a VarName "a" as well as the dynamic form that to_dynamic builds.
        if (other.kind() != Kind::tuple_struct || other.field_count() != 1) return false;
        const auto* s = other.field(0).template downcast<std::string>();
        return s != nullptr && *s == v.value;
    }
    static std::optional<std::uint64_t> hash(const T&) { return std::nullopt; }
    static CloneResult clone(const T& v) { return Value::make(v); }
    static Value to_dynamic(const T& v) {
        DynamicTupleStruct d;
        // Records the original type, so the dynamic copy can still report that type's path
        // although it fails the concrete type check.
        d.represented = &type_of<T>();
        d.fields.push_back(Value::make(v.value));
        return Value::make(std::move(d));
    }
    static ApplyResult apply(T& v, Ref source) {
        if (source.kind() != Kind::tuple_struct)
            return std::unexpected(ApplyError::kind_mismatch(source.kind(), Kind::tuple_struct));
        // A source without fields has nothing to copy and counts as success. Fields after the
        // first are ignored.
        if (source.field_count() == 0) return {};
        const Ref first = source.field(0);
        if (const auto* s = first.template downcast<std::string>(); s != nullptr) {
            v.value = *s;
            return {};
        }
        return std::unexpected(ApplyError::type_mismatch(first.type_path(), TypeNames<std::string>::path));
    }
    // More forgiving than apply: only the kind is required. If the first field is absent or is not
    // a string, the result is still a value, with the string T{} starts with, whereas apply
    // reports a type mismatch for a mistyped field.
    static std::optional<T> from_reflect(Ref source) {
        if (source.kind() != Kind::tuple_struct) return std::nullopt;
        T out{};
        if (source.field_count() > 0)
            if (const auto* s = source.field(0).template downcast<std::string>(); s != nullptr) out.value = *s;
        return out;
    }
};

template <> struct Impl<Text> : TextLikeImpl<Text> {};
template <> struct Impl<nodes::variables2::VarName> : TextLikeImpl<nodes::variables2::VarName> {};

// ------------------------------------------------------------------------------------
// Optional values: an enum with the unit variant "None" and the tuple variant "Some".

template <class T>
struct Impl<std::optional<T>> {
    using O = std::optional<T>;
    static constexpr Kind kind = Kind::enum_;
    static constexpr Form form = Form::option;
    static constexpr FieldInfo some_fields[] = {{"", &type_of<T>()}};
    // The order fixes the variant indexes, None 0 and Some 1. variant_index and to_dynamic write
    // the same numbers by hand, so the three must change together.
    static constexpr VariantInfo variants[] = {{"None", VariantKind::unit, {}},
                                               {"Some", VariantKind::tuple, some_fields}};

    static std::size_t field_count(const O& v) { return v ? 1 : 0; }
    static Ref field_at(const O& v, std::size_t i) { return v && i == 0 ? Ref{&type_of<T>(), &*v} : Ref{}; }
    static MutRef field_at_mut(O& v, std::size_t i) { return v && i == 0 ? MutRef{&type_of<T>(), &*v} : MutRef{}; }
    static std::string_view variant_name(const O& v) { return v ? "Some" : "None"; }
    static std::size_t variant_index(const O& v) { return v ? 1 : 0; }
    static VariantKind variant_kind(const O& v) { return v ? VariantKind::tuple : VariantKind::unit; }

    static void debug(const O& v, Formatter& f) {
        if (!v) {
            f.write_str("None");
            return;
        }
        // Calls the element's Impl directly, as its type is known here and no table lookup is
        // needed.
        f.debug_tuple("Some").field_with([&](Formatter& inner) { Impl<T>::debug(*v, inner); }).finish();
    }
    static std::optional<bool> eq(const O& v, Ref other) {
        // Name and kind must both match, so a dynamic enum with a struct variant called "Some" is
        // not equal to a tuple "Some".
        if (other.kind() != Kind::enum_ || other.variant_name() != variant_name(v) ||
            other.variant_kind() != variant_kind(v))
            return false;
        if (!v) return true;
        const Ref of = other.field(0);
        // A dynamic "Some" may carry no fields; the empty reference then means unequal.
        if (!of) return false;
        // The other side is erased, so the comparison goes through its table, with that side on
        // the left. An element type without equality gives none, which becomes false here: two
        // options holding the same Uuid compare as unequal, not as incomparable.
        return partial_eq(of, Ref{&type_of<T>(), &*v}).value_or(false);
    }
    static std::optional<std::uint64_t> hash(const O& v) {
        // The variant number is mixed in before the contents. None needs nothing from the element,
        // so an empty option of an unhashable type still has a hash, while a filled one has none.
        std::uint64_t h = hash_mix(hash_type(type_of<O>()), v ? 1 : 0);
        if (!v) return h;
        auto e = Impl<T>::hash(*v);
        if (!e) return std::nullopt;
        return hash_mix(h, *e);
    }
    static CloneResult clone(const O& v) {
        if (!v) return Value::make(O{});
        // The element's clone arrives boxed in a Value and is copied out of it into the new
        // option. An empty option skips this step, so it can be cloned even when its element type
        // cannot.
        auto c = Impl<T>::clone(*v);
        if (!c) return std::unexpected(std::move(c.error()));
        return Value::make(O{c->template get<T>()});
    }
    static Value to_dynamic(const O& v) {
        DynamicEnum d;
        d.represented = &type_of<O>();
        if (!v) {
            // index and kind keep their defaults, 0 and unit, which are right for None.
            d.variant = "None";
            return Value::make(std::move(d));
        }
        d.variant = "Some";
        d.index = 1;
        d.kind = VariantKind::tuple;
        d.fields.emplace_back(std::string(), Impl<T>::to_dynamic(*v));
        return Value::make(std::move(d));
    }
    static ApplyResult apply(O& v, Ref source) {
        if (source.kind() != Kind::enum_) return std::unexpected(ApplyError::kind_mismatch(source.kind(), Kind::enum_));
        const std::string_view name = source.variant_name();
        // With the same variant on both sides the contents are patched in place instead of
        // rebuilt. Take a source Some holding a dynamic struct {x: 9}: a target Some of Vec2 {1,
        // 2} becomes {9, 2}, but a target None takes the conversion path further down and becomes
        // {9, 0}.
        if (name == variant_name(v)) {
            switch (source.variant_kind()) {
                case VariantKind::tuple: {
                    const std::size_t n = source.field_count();
                    for (std::size_t i = 0; i < n; ++i) {
                        // Only field 0 exists in the target, so further source fields are skipped.
                        // A source "Some" with no fields therefore succeeds here without change,
                        // while the switch from None to Some reports the field as missing.
                        if (i != 0 || !v) continue;
                        if (auto r = Impl<T>::apply(*v, source.field(i)); !r) return r;
                    }
                    return {};
                }
                case VariantKind::struct_: {
                    const std::size_t n = source.field_count();
                    // Named fields match nothing in a tuple variant, so none is copied. The loop
                    // only insists that each has a name, and a nameless one stops the program.
                    for (std::size_t i = 0; i < n; ++i)
                        if (!source.name_at(i)) broken_precondition("a struct variant field has no name");
                    return {};
                }
                case VariantKind::unit:
                    return {};
            }
            return {};
        }
        if (name == "None") {
            v.reset();
            return {};
        }
        if (name == "Some") {
            const Ref f = source.field(0);
            if (!f) return std::unexpected(ApplyError::missing_field("Some", ".0"));
            // The conversion finishes before the target is touched, so a failure leaves it at
            // None.
            auto e = Impl<T>::from_reflect(f);
            if (!e) return std::unexpected(ApplyError::type_mismatch(f.type_path(), TypeNames<T>::path));
            v.emplace(std::move(*e));
            return {};
        }
        return std::unexpected(ApplyError::unknown_variant(TypeNames<O>::path, name));
    }
    static std::optional<O> from_reflect(Ref source) {
        // Two levels of optional: an empty outer one means that the conversion failed, while a
        // filled outer one around an empty inner one is a successful None. Code that tests the
        // result must not mix them up.
        std::optional<O> out;
        if (source.kind() != Kind::enum_) return out;
        const std::string_view name = source.variant_name();
        if (name == "None") {
            // Fills the outer optional with an empty option, giving a successful None.
            out.emplace();
            return out;
        }
        if (name == "Some") {
            const Ref f = source.field(0);
            if (!f) return out;
            auto e = Impl<T>::from_reflect(f);
            if (!e) return out;
            // in_place builds the inner option directly around the element, giving a successful
            // Some.
            out.emplace(std::in_place, std::move(*e));
            return out;
        }
        // An unknown variant name stops the program here, whereas apply returns unknown_variant
        // for the same source. Conversions that go through an option, such as those of task ids,
        // inherit this.
        std::string text = "variant with name `";
        text += name;
        text += "` does not exist on enum `";
        text += TypeNames<O>::path;
        text += "`";
        broken_precondition(std::move(text));
    }
};

// ------------------------------------------------------------------------------------
// Task identifiers: a tuple struct around one optional string.

template <>
struct Impl<exec_graph_connector::nodes::task::TaskId> {
    using T = exec_graph_connector::nodes::task::TaskId;
    using Name = std::optional<std::string>;
    static constexpr Kind kind = Kind::tuple_struct;
    static constexpr FieldInfo fields[] = {{"", &type_of<Name>()}};

    static std::size_t field_count(const T&) { return 1; }
    static Ref field_at(const T& v, std::size_t i) { return i == 0 ? Ref{&type_of<Name>(), &v.name} : Ref{}; }
    static MutRef field_at_mut(T& v, std::size_t i) { return i == 0 ? MutRef{&type_of<Name>(), &v.name} : MutRef{}; }
    static void debug(const T& v, Formatter& f) {
        f.debug_tuple("TaskId").field_with([&](Formatter& inner) { Impl<Name>::debug(v.name, inner); }).finish();
    }
    static std::optional<bool> eq(const T& v, Ref other) {
        if (other.kind() != Kind::tuple_struct || other.field_count() != 1) return false;
        // The nested option accepts compiled and dynamic enums alike, so a task id can be compared
        // with its own dynamic form.
        return Impl<Name>::eq(v.name, other.field(0));
    }
    static std::optional<std::uint64_t> hash(const T&) { return std::nullopt; }
    static CloneResult clone(const T& v) { return Value::make(v); }
    static Value to_dynamic(const T& v) {
        DynamicTupleStruct d;
        d.represented = &type_of<T>();
        // The name is converted too, giving a dynamic tuple struct that holds a dynamic enum
        // rather than the compiled option.
        d.fields.push_back(Impl<Name>::to_dynamic(v.name));
        return Value::make(std::move(d));
    }
    static ApplyResult apply(T& v, Ref source) {
        if (source.kind() != Kind::tuple_struct)
            return std::unexpected(ApplyError::kind_mismatch(source.kind(), Kind::tuple_struct));
        if (source.field_count() == 0) return {};
        // Works on a copy and moves it back only on success, so a failed apply leaves the task id
        // as it was.
        Name copy = v.name;
        if (auto r = Impl<Name>::apply(copy, source.field(0)); !r) return r;
        v.name = std::move(copy);
        return {};
    }
    static std::optional<T> from_reflect(Ref source) {
        if (source.kind() != Kind::tuple_struct) return std::nullopt;
        T out{};
        // A field that is missing or does not convert leaves the name as T{} set it, and the
        // conversion still succeeds. A source of another kind is the one case that returns
        // nothing.
        if (source.field_count() > 0)
            if (auto name = Impl<Name>::from_reflect(source.field(0)); name) out.name = std::move(*name);
        return out;
    }
};

// ------------------------------------------------------------------------------------
// Geometry values: structs of named 64-bit float fields.

template <class T>
struct GeomFields;

// The alias G is declared inside the specialization so that the arguments can be written as &G::x;
// they are resolved only after expansion. The order of the member pointers is the field order seen
// through reflection.
#define EGR_GEOM_FIELDS(T, ...)                                                         \
    template <>                                                                         \
    struct GeomFields<geom::types::T> {                                                 \
        using G = geom::types::T;                                                       \
        static constexpr double G::*members[] = {__VA_ARGS__};                          \
    };
EGR_GEOM_FIELDS(Vec2, &G::x, &G::y)
EGR_GEOM_FIELDS(Vec3, &G::x, &G::y, &G::z)
EGR_GEOM_FIELDS(Vec4, &G::x, &G::y, &G::z, &G::w)
EGR_GEOM_FIELDS(Bivec2, &G::xy)
EGR_GEOM_FIELDS(Bivec3, &G::yz, &G::zx, &G::xy)
EGR_GEOM_FIELDS(Rotor2, &G::s, &G::xy)
EGR_GEOM_FIELDS(Rotor3, &G::s, &G::yz, &G::zx, &G::xy)
#undef EGR_GEOM_FIELDS

template <class T>
struct GeomNames;
// Each list must follow the order of the members given to EGR_GEOM_FIELDS, because both are read
// with the same index. For Rotor3, index 1 must be "yz" here and &G::yz there. The compiler does
// not check this; a swapped pair would read and write the wrong component.
template <> struct GeomNames<geom::types::Vec2> { static constexpr std::string_view names[] = {"x", "y"}; };
template <> struct GeomNames<geom::types::Vec3> { static constexpr std::string_view names[] = {"x", "y", "z"}; };
template <> struct GeomNames<geom::types::Vec4> { static constexpr std::string_view names[] = {"x", "y", "z", "w"}; };
template <> struct GeomNames<geom::types::Bivec2> { static constexpr std::string_view names[] = {"xy"}; };
template <> struct GeomNames<geom::types::Bivec3> { static constexpr std::string_view names[] = {"yz", "zx", "xy"}; };
template <> struct GeomNames<geom::types::Rotor2> { static constexpr std::string_view names[] = {"s", "xy"}; };
template <> struct GeomNames<geom::types::Rotor3> { static constexpr std::string_view names[] = {"s", "yz", "zx", "xy"}; };

// One implementation for the whole family, driven by the two parallel tables. Adding a geometry
// type takes an entry in both of them and an Impl line below.
template <class T>
struct GeomImpl {
    static constexpr auto& members = GeomFields<T>::members;
    static constexpr auto& names = GeomNames<T>::names;
    // Taken from the names, so a members table that is shorter would be read past its end.
    static constexpr std::size_t count = std::size(names);
    static constexpr Kind kind = Kind::struct_;
    // Built by a lambda run at compile time, since the descriptor needs a constant array and the
    // entries are derived from the names.
    static constexpr auto fields = [] {
        std::array<FieldInfo, count> out{};
        for (std::size_t i = 0; i < count; ++i) out[i] = FieldInfo{names[i], &type_of<double>()};
        return out;
    }();

    // Length first, then the bytes: no name of another length can match.
    static std::optional<std::size_t> index_of(std::string_view name) {
        for (std::size_t i = 0; i < count; ++i)
            if (names[i].size() == name.size() && names[i] == name) return i;
        return std::nullopt;
    }
    static std::size_t field_count(const T&) { return count; }
    static Ref field_at(const T& v, std::size_t i) {
        return i < count ? Ref{&type_of<double>(), &(v.*members[i])} : Ref{};
    }
    static MutRef field_at_mut(T& v, std::size_t i) {
        return i < count ? MutRef{&type_of<double>(), &(v.*members[i])} : MutRef{};
    }
    static std::optional<std::string_view> name_at(const T&, std::size_t i) {
        if (i < count) return names[i];
        return std::nullopt;
    }
    static void debug(const T& v, Formatter& f) {
        auto s = f.debug_struct(TypeNames<T>::short_path);
        // Prints in table order, so a Vec2 shows x before y.
        for (std::size_t i = 0; i < count; ++i) s.field(names[i], v.*members[i]);
        s.finish();
    }
    static std::optional<bool> eq(const T& v, Ref other) {
        if (other.kind() != Kind::struct_ || other.field_count() != count) return false;
        // Fields are matched by name, not by position: a dynamic struct {y: 2, x: 1} equals Vec2
        // {1, 2}. A nameless field, an unknown name or a value that is not a double makes the
        // result false, and so does a NaN on either side.
        for (std::size_t i = 0; i < count; ++i) {
            const auto name = other.name_at(i);
            if (!name) return false;
            const auto mine = index_of(*name);
            if (!mine) return false;
            const double* o = other.field(i).template downcast<double>();
            if (o == nullptr || !(*o == v.*members[*mine])) return false;
        }
        return true;
    }
    static std::optional<std::uint64_t> hash(const T&) { return std::nullopt; }
    static CloneResult clone(const T& v) { return Value::make(v); }
    static Value to_dynamic(const T& v) {
        DynamicStruct d;
        d.represented = &type_of<T>();
        d.fields.reserve(count);
        for (std::size_t i = 0; i < count; ++i) d.fields.emplace_back(std::string(names[i]), Value::make(v.*members[i]));
        return Value::make(std::move(d));
    }
    static ApplyResult apply(T& v, Ref source) {
        if (source.kind() != Kind::struct_)
            return std::unexpected(ApplyError::kind_mismatch(source.kind(), Kind::struct_));
        const std::size_t n = source.field_count();
        // Walks the source, not the target, so components the source does not mention keep their
        // values: {y: 5} onto Vec2 {1, 2} gives {1, 5}.
        for (std::size_t i = 0; i < n; ++i) {
            const auto name = source.name_at(i);
            // A struct without a name for one of its fields breaks the contract of the kind, so it
            // stops the program instead of returning an error. eq merely answers false in that
            // case.
            if (!name) broken_precondition("a struct field has no name");
            const auto mine = index_of(*name);
            // Names unknown to the target are skipped before their type is looked at, so an extra
            // field cannot cause a mismatch.
            if (!mine) continue;
            const Ref f = source.field(i);
            const double* d = f.template downcast<double>();
            // Fields written before the mismatch stay written: {x: 7, y: "a"} onto Vec2 {1, 2}
            // returns the error and leaves {7, 2}.
            if (d == nullptr) return std::unexpected(ApplyError::type_mismatch(f.type_path(), TypeNames<double>::path));
            v.*members[*mine] = *d;
        }
        return {};
    }
    // Lenient: only the kind is required; a missing or mistyped field stays 0.
    static std::optional<T> from_reflect(Ref source) {
        if (source.kind() != Kind::struct_) return std::nullopt;
        T out{};
        for (std::size_t i = 0; i < count; ++i)
            if (const double* d = source.field(names[i]).template downcast<double>(); d != nullptr)
                out.*members[i] = *d;
        return out;
    }
};

template <> struct Impl<geom::types::Vec2> : GeomImpl<geom::types::Vec2> {};
template <> struct Impl<geom::types::Vec3> : GeomImpl<geom::types::Vec3> {};
template <> struct Impl<geom::types::Vec4> : GeomImpl<geom::types::Vec4> {};
template <> struct Impl<geom::types::Bivec2> : GeomImpl<geom::types::Bivec2> {};
template <> struct Impl<geom::types::Bivec3> : GeomImpl<geom::types::Bivec3> {};
template <> struct Impl<geom::types::Rotor2> : GeomImpl<geom::types::Rotor2> {};
template <> struct Impl<geom::types::Rotor3> : GeomImpl<geom::types::Rotor3> {};

// ------------------------------------------------------------------------------------
// Marker types: structs without fields.

template <class T>
struct MarkerImpl {
    // No fields constant is declared, so make_info leaves the descriptor's field list at its
    // default.
    static constexpr Kind kind = Kind::struct_;
    static std::size_t field_count(const T&) { return 0; }
    static Ref field_at(const T&, std::size_t) { return {}; }
    static MutRef field_at_mut(T&, std::size_t) { return {}; }
    static std::optional<std::string_view> name_at(const T&, std::size_t) { return std::nullopt; }
    // Prints the full type path, unlike the geometry values, which print the short one.
    static void debug(const T&, Formatter& f) { f.debug_struct(TypeNames<T>::path).finish(); }
    static std::optional<bool> eq(const T&, Ref other) {
        // Having no fields is the whole test, so Flow and Wildcard compare equal to each other and
        // to an empty dynamic struct. Code that must tell the markers apart has to compare their
        // types.
        return other.kind() == Kind::struct_ && other.field_count() == 0;
    }
    static std::optional<std::uint64_t> hash(const T&) { return std::nullopt; }
    static CloneResult clone(const T&) { return Value::make(T{}); }
    static Value to_dynamic(const T&) {
        DynamicStruct d;
        d.represented = &type_of<T>();
        return Value::make(std::move(d));
    }
    static ApplyResult apply(T&, Ref source) {
        if (source.kind() != Kind::struct_)
            return std::unexpected(ApplyError::kind_mismatch(source.kind(), Kind::struct_));
        // There is nothing to copy; fields of the source are ignored and do not cause an error.
        return {};
    }
    static std::optional<T> from_reflect(Ref source) {
        // A struct with fields converts as well, so success says nothing about which type the
        // source was.
        if (source.kind() != Kind::struct_) return std::nullopt;
        return T{};
    }
};

template <> struct Impl<node::Flow> : MarkerImpl<node::Flow> {};
template <> struct Impl<node::Wildcard> : MarkerImpl<node::Wildcard> {};

// ------------------------------------------------------------------------------------
// Arrays: lists of one element type.

template <class E>
struct Impl<std::vector<E>> {
    using A = std::vector<E>;
    using T = element_of_t<E>;
    // E is the stored cell and T the element seen through reflection. They differ for booleans,
    // which are stored as BoolCell so that a reference to a real bool can be handed out;
    // std::vector<bool> cannot provide one.
    static constexpr Kind kind = Kind::list;
    static constexpr Form form = Form::array;

    // Does no bounds check, so callers test the index first. Code in this struct should go through
    // at rather than a[i], or the boolean case breaks.
    static const T& at(const A& a, std::size_t i) {
        if constexpr (std::is_same_v<E, BoolCell>)
            return a[i].value;
        else
            return a[i];
    }
    static T& at(A& a, std::size_t i) {
        if constexpr (std::is_same_v<E, BoolCell>)
            return a[i].value;
        else
            return a[i];
    }
    static std::size_t field_count(const A& a) { return a.size(); }
    static Ref field_at(const A& a, std::size_t i) { return i < a.size() ? Ref{&type_of<T>(), &at(a, i)} : Ref{}; }
    static MutRef field_at_mut(A& a, std::size_t i) {
        // The reference points into the vector's storage, so pushing, inserting or erasing can
        // leave it dangling.
        return i < a.size() ? MutRef{&type_of<T>(), &at(a, i)} : MutRef{};
    }
    static void debug(const A& a, Formatter& f) {
        auto l = f.debug_list();
        for (std::size_t i = 0; i < a.size(); ++i)
            l.entry_with([&](Formatter& inner) { Impl<T>::debug(at(a, i), inner); });
        l.finish();
    }
    static std::optional<bool> eq(const A& a, Ref other) {
        if (other.kind() != Kind::list || other.field_count() != a.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            auto r = Impl<T>::eq(at(a, i), other.field(i));
            // Stops at the first element that is unequal or has no equality and returns that very
            // answer. Two arrays of one Uuid each give none, two empty ones give true, and a
            // difference in length gives false before an element is looked at.
            if (!r || !*r) return r;
        }
        return true;
    }
    static std::optional<std::uint64_t> hash(const A& a) {
        // The length goes in first, so an empty array has a hash even when its element type has
        // none.
        std::uint64_t h = hash_mix(hash_type(type_of<A>()), a.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            auto e = Impl<T>::hash(at(a, i));
            if (!e) return std::nullopt;
            h = hash_mix(h, *e);
        }
        return h;
    }
    static CloneResult clone(const A& a) {
        A out;
        out.reserve(a.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            auto c = Impl<T>::clone(at(a, i));
            // One element that cannot be cloned fails the whole array, and the partial copy is
            // dropped. An empty array clones whatever its element type.
            if (!c) return std::unexpected(std::move(c.error()));
            out.push_back(c->template get<T>());
        }
        return Value::make(std::move(out));
    }
    static Value to_dynamic(const A& a) {
        DynamicList d;
        d.represented = &type_of<A>();
        d.items.reserve(a.size());
        // Elements are converted as well, so the result is dynamic at each level that has a
        // dynamic form; scalars stay what they are.
        for (std::size_t i = 0; i < a.size(); ++i) d.items.push_back(Impl<T>::to_dynamic(at(a, i)));
        return Value::make(std::move(d));
    }
    static ApplyResult apply(A& a, Ref source) {
        if (source.kind() != Kind::list) return std::unexpected(ApplyError::kind_mismatch(source.kind(), Kind::list));
        const std::size_t n = source.field_count();
        // Merges by position and does not shrink the target: [9] onto [1, 2, 3] gives [9, 2, 3],
        // and [5, 6] onto [1] gives [5, 6].
        for (std::size_t i = 0; i < n; ++i) {
            const Ref f = source.field(i);
            if (i < a.size()) {
                // A failure here returns at once and keeps the elements applied before it.
                if (auto r = Impl<T>::apply(at(a, i), f); !r) return r;
            } else {
                // push needs an owned value and f is only borrowed, so a dynamic copy is made. An
                // element that does not convert stops the program here, whereas a mismatch within
                // the existing length is returned as an error.
                push(a, to_dynamic_of(f));
            }
        }
        return {};
    }
    static std::optional<A> from_reflect(Ref source) {
        if (source.kind() != Kind::list) return std::nullopt;
        const std::size_t n = source.field_count();
        A out;
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Strict, unlike the struct conversions: a single element that does not convert
            // rejects the whole list.
            auto e = Impl<T>::from_reflect(source.field(i));
            if (!e) return std::nullopt;
            out.push_back(std::move(*e));
        }
        return out;
    }

    // List operations on an array held by one owner. A value of exactly the element type
    // that nothing else holds is moved in; any other value is converted by the element's kind.
    static Value to_dynamic_of(Ref r) { return core::to_dynamic(r); }
    // After a successful move v holds a moved-from element and must not be used for its contents.
    // On failure it is untouched, which lets push and insert still name its type in their message.
    static std::optional<T> convert(Value& v) {
        if (v.template is<T>()) {
            // Moving is allowed only for a sole holder; with a second holder the object is copied,
            // or the other one would see it emptied.
            if (v.ref_count() <= 1) return std::move(v.template get_mut<T>());
            return v.template get<T>();
        }
        return Impl<T>::from_reflect(v.ref());
    }
    static void push(A& a, Value v) {
        auto e = convert(v);
        if (!e) broken_precondition(fmt_msg("Attempted to push invalid value of type ", v.ref().type_path(), "."));
        a.push_back(std::move(*e));
    }
    // The value is converted first; the index is looked at afterwards.
    static void insert(A& a, std::size_t index, Value v) {
        auto e = convert(v);
        if (!e) broken_precondition(fmt_msg("Attempted to insert invalid value of type ", v.ref().type_path(), "."));
        // The index may equal the length, which appends: inserting at 3 into three elements is
        // valid, at 4 it stops the program.
        if (index > a.size())
            broken_precondition("insertion index (is " + std::to_string(index) + ") should be <= len (is " +
                                std::to_string(a.size()) + ")");
        a.insert(a.begin() + static_cast<std::ptrdiff_t>(index), std::move(*e));
    }
    static Value remove(A& a, std::size_t index) {
        if (index >= a.size())
            broken_precondition("removal index (is " + std::to_string(index) + ") should be < len (is " +
                                std::to_string(a.size()) + ")");
        // The element is moved out before erase shifts the later ones down. Wrapping it in T(...)
        // gives make a plain T, so the result holds the reflected element type and not the storage
        // cell.
        Value out = Value::make(T(std::move(at(a, index))));
        a.erase(a.begin() + static_cast<std::ptrdiff_t>(index));
        return out;
    }
    static std::optional<Value> pop(A& a) {
        // Checked first because size() - 1 would wrap around on an empty array.
        if (a.empty()) return std::nullopt;
        Value out = Value::make(T(std::move(at(a, a.size() - 1))));
        a.pop_back();
        return out;
    }
    static std::vector<Value> drain(A& a) {
        std::vector<Value> out;
        out.reserve(a.size());
        for (std::size_t i = 0; i < a.size(); ++i) out.push_back(Value::make(T(std::move(at(a, i)))));
        // The loop leaves moved-from elements behind, so the array has to be cleared to come out
        // empty.
        a.clear();
        return out;
    }
    static std::string fmt_msg(std::string_view a, std::string_view b, std::string_view c) {
        std::string s(a);
        s += b;
        s += c;
        return s;
    }
};

// ------------------------------------------------------------------------------------
// Descriptor and table of one compiled type.

template <class T>
constexpr Form form_of() {
    // Impl specializations that declare no form, which includes the dynamic values if they leave
    // it out, count as single.
    if constexpr (requires { Impl<T>::form; })
        return Impl<T>::form;
    else
        return Form::single;
}

// Runs at compile time and works from what Impl<T> declares. Pointers to other descriptors are
// stored as addresses, so an option can refer to its element's descriptor without reading it.
template <class T>
constexpr TypeInfo make_info() {
    TypeInfo info{};
    info.type_path = TypeNames<T>::path;
    info.short_type_path = TypeNames<T>::short_path;
    info.type_ident = ident_of<T>();
    info.module_path = TypeNames<T>::module;
    info.kind = Impl<T>::kind;
    info.form = form_of<T>();
    info.inline_storage = stored_inline_v<T>;
    // Declaring represented is what marks a type as dynamic.
    if constexpr (requires { Impl<T>::represented; }) info.dynamic = true;
    // The alias O identifies an option and the alias A an array. These names are therefore
    // reserved: another Impl that used one of them for its own purpose would be described as the
    // wrong form.
    if constexpr (requires { typename Impl<T>::O; }) {
        info.element = &type_of<typename T::value_type>();
        info.generic_param = "T";
        info.variants = Impl<T>::variants;
    } else if constexpr (requires { typename Impl<T>::A; }) {
        // Takes the reflected element type T, not the vector's value_type, which for booleans
        // would be the storage cell.
        info.element = &type_of<typename Impl<T>::T>();
        info.generic_param = "T";
    }
    if constexpr (requires { Impl<T>::fields; }) info.fields = Impl<T>::fields;
    info.ops = &OpsOf<T>::table;
    return info;
}

// Builds the table from captureless lambdas. The casts inside are unchecked, so the caller must
// pair a pointer with the table of the very type it points to. Entries for features the Impl lacks
// keep the state TypeOps{} gives them.
template <class T>
constexpr TypeOps make_ops() {
    using I = Impl<T>;
    TypeOps ops{};
    // Strings have their own release function. Other types stored outside the value are deleted as
    // the Box<T> they were allocated in, and types stored inline get no destroy entry because they
    // own no box.
    if constexpr (std::is_same_v<T, std::string>)
        ops.destroy = &destroy_text_box;
    else if constexpr (!stored_inline_v<T>)
        ops.destroy = [](HeapHeader* h) { delete reinterpret_cast<Box<T>*>(h); };
    ops.debug = [](const void* s, Formatter& f) { I::debug(*static_cast<const T*>(s), f); };
    ops.partial_eq = [](const void* s, Ref o) { return I::eq(*static_cast<const T*>(s), o); };
    ops.hash = [](const void* s) { return I::hash(*static_cast<const T*>(s)); };
    ops.clone = [](const void* s) { return I::clone(*static_cast<const T*>(s)); };
    ops.to_dynamic = [](const void* s) { return I::to_dynamic(*static_cast<const T*>(s)); };
    ops.apply = [](void* s, Ref src) { return I::apply(*static_cast<T*>(s), src); };
    // Boxes the typed result, so callers that do not know T receive a Value.
    ops.from_reflect = [](Ref src) -> std::optional<Value> {
        auto v = I::from_reflect(src);
        if (!v) return std::nullopt;
        return Value::make(std::move(*v));
    };
    // Scalars and other opaque types have no field_count, so their field entries stay unset. The
    // three belong together: an Impl with field_count must also supply field_at and field_at_mut.
    if constexpr (requires { I::field_count; }) {
        ops.field_count = [](const void* s) { return I::field_count(*static_cast<const T*>(s)); };
        ops.field_at = [](const void* s, std::size_t i) { return I::field_at(*static_cast<const T*>(s), i); };
        ops.field_at_mut = [](void* s, std::size_t i) { return I::field_at_mut(*static_cast<T*>(s), i); };
    }
    if constexpr (requires { I::represented; }) {
        ops.represented = [](const void* s) { return I::represented(*static_cast<const T*>(s)); };
        ops.dynamic_path = [](const void* s) {
            const TypeInfo* r = I::represented(*static_cast<const T*>(s));
            // Uses the path of the represented type when one is set, else the dynamic type's own.
            return r != nullptr ? r->type_path : TypeNames<T>::path;
        };
    }
    // Tests no type itself, so the source must already be known to hold exactly a T. Its object is
    // moved out only when nothing else holds it; a shared one is copied and stays intact.
    ops.replace = [](void* s, Value& src) {
        T& self = *static_cast<T*>(s);
        if (src.ref_count() <= 1)
            self = std::move(src.template get_mut<T>());
        else
            self = src.template get<T>();
    };
    // drain stands for the whole set of list operations, so an Impl that declares it must also
    // have insert, remove, push and pop.
    if constexpr (requires { I::drain; }) {
        ops.list_insert = [](void* s, std::size_t i, Value v) { I::insert(*static_cast<T*>(s), i, std::move(v)); };
        ops.list_remove = [](void* s, std::size_t i) { return I::remove(*static_cast<T*>(s), i); };
        ops.list_push = [](void* s, Value v) { I::push(*static_cast<T*>(s), std::move(v)); };
        ops.list_pop = [](void* s) { return I::pop(*static_cast<T*>(s)); };
        ops.list_drain = [](void* s) { return I::drain(*static_cast<T*>(s)); };
    }
    if constexpr (requires { I::name_at; })
        ops.name_at = [](const void* s, std::size_t i) { return I::name_at(*static_cast<const T*>(s), i); };
    // Name, index and kind are filled as a group, so an enum-like Impl must declare the three
    // together.
    if constexpr (requires { I::variant_name; }) {
        ops.variant_name = [](const void* s) { return I::variant_name(*static_cast<const T*>(s)); };
        ops.variant_index = [](const void* s) { return I::variant_index(*static_cast<const T*>(s)); };
        ops.variant_kind = [](const void* s) { return I::variant_kind(*static_cast<const T*>(s)); };
    }
    return ops;
}

}  // namespace exec_graph_runner::core::detail

namespace exec_graph_runner::core {

// constinit demands initialization at compile time, so the descriptor is ready before dynamic
// initializers run in whatever order. An Impl member that cannot be evaluated then fails to
// compile.
template <class T>
constinit const TypeInfo TypeInfoOf<T>::info = detail::make_info<T>();
// The descriptor stores the address of this table, so the two are reached from one another without
// registration at startup.
template <class T>
constinit const TypeOps OpsOf<T>::table = detail::make_ops<T>();

}  // namespace exec_graph_runner::core

// Every compiled type is instantiated once, in the reflect_types_*.cpp files.
#define EGR_EXTERN_TYPE(T)                                             \
    extern template struct ::exec_graph_runner::core::TypeInfoOf<T>; \
    extern template struct ::exec_graph_runner::core::OpsOf<T>;
// An element type needs three instantiations: itself, its option and its array. The types listed
// singly below get just the plain one.
#define EGR_EXTERN_FORMS(T)                                    \
    EGR_EXTERN_TYPE(T)                                         \
    EGR_EXTERN_TYPE(::exec_graph_runner::core::Option<T>)      \
    EGR_EXTERN_TYPE(::exec_graph_runner::core::Array<T>)
// Expands the list of element types, so a type added there is declared here in its three forms.
// Since extern suppresses instantiation in this translation unit, matching explicit instantiations
// must exist or the program does not link.
EGR_ELEMENT_TYPES(EGR_EXTERN_FORMS)
EGR_EXTERN_TYPE(::exec_graph_runner::node::Flow)
EGR_EXTERN_TYPE(::exec_graph_runner::node::Wildcard)
EGR_EXTERN_TYPE(::exec_graph_runner::node::EnumValue)
EGR_EXTERN_TYPE(::exec_graph_runner::node::BitmaskValue)
EGR_EXTERN_TYPE(::exec_graph_runner::core::DynamicStruct)
EGR_EXTERN_TYPE(::exec_graph_runner::core::DynamicTupleStruct)
EGR_EXTERN_TYPE(::exec_graph_runner::core::DynamicTuple)
EGR_EXTERN_TYPE(::exec_graph_runner::core::DynamicList)
EGR_EXTERN_TYPE(::exec_graph_runner::core::DynamicEnum)
#undef EGR_EXTERN_FORMS
#undef EGR_EXTERN_TYPE
