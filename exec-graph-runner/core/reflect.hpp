#pragma once
// The reflection layer that values answer: apply with its errors, clone, equality,
// hash, debug text, conversion from a reflected value, and the dynamic struct, tuple
// struct, tuple, list and enum values that readers and plugins build from parts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exec-graph-runner/core/type_info.hpp"
#include "exec-graph-runner/core/value.hpp"

namespace exec_graph_runner::core {

struct ApplyError {
    enum class Reason : std::uint8_t { kind_mismatch, missing_field, type_mismatch, unknown_variant };
    Reason reason = Reason::kind_mismatch;
    // kind mismatch: from_kind, to_kind; missing field: a = variant name, b = field name;
    // type mismatch: a = source type path, b = target type path;
    // unknown variant: a = enum type path, b = variant name.
    Kind from_kind = Kind::opaque;
    Kind to_kind = Kind::opaque;
    std::string a;
    std::string b;

    static ApplyError kind_mismatch(Kind from, Kind to) { return {Reason::kind_mismatch, from, to, {}, {}}; }
    static ApplyError type_mismatch(std::string_view from, std::string_view to) {
        return {Reason::type_mismatch, Kind::opaque, Kind::opaque, std::string(from), std::string(to)};
    }
    static ApplyError missing_field(std::string_view variant, std::string_view field) {
        return {Reason::missing_field, Kind::opaque, Kind::opaque, std::string(variant), std::string(field)};
    }
    static ApplyError unknown_variant(std::string_view enum_path, std::string_view variant) {
        return {Reason::unknown_variant, Kind::opaque, Kind::opaque, std::string(enum_path), std::string(variant)};
    }
    [[nodiscard]] std::string text() const;
    friend bool operator==(const ApplyError&, const ApplyError&) = default;
};

struct CloneError {
    std::string type_path;  // the type whose clone is not implemented
    [[nodiscard]] std::string text() const;
    friend bool operator==(const CloneError&, const CloneError&) = default;
};

using ApplyResult = std::expected<void, ApplyError>;
using CloneResult = std::expected<Value, CloneError>;

// Apply `source` onto the exclusively held `target`; stops at the first failure and keeps
// what it applied before it.
[[nodiscard]] ApplyResult apply(MutRef target, Ref source);
// Apply that must not fail: a failure stops the program with the error's text.
void apply_forced(MutRef target, Ref source);
[[nodiscard]] CloneResult clone(Ref object);
[[nodiscard]] Value to_dynamic(Ref object);
// True, false, or none when the type has no equality.
[[nodiscard]] std::optional<bool> partial_eq(Ref a, Ref b);
[[nodiscard]] std::optional<std::uint64_t> reflect_hash(Ref object);
void debug_text(Ref object, std::string& out);
void debug_text(Ref object, support::text::Formatter& f);
[[nodiscard]] std::string debug_text(Ref object);

// Replaces the whole of the exclusively held `target` with `source` when it is exactly of
// the target's type (a value nothing else holds is moved in); any other value is handed
// back unchanged.
[[nodiscard]] std::expected<void, Value> replace(MutRef target, Value source);

// The path of an enum value's variant: its type path, "::" and the variant name.
[[nodiscard]] std::string variant_path(Ref enum_value);

// List operations on a list held by one owner (an array, whose element type converts
// the value as its own conversion does, or a dynamic list). An index outside the list, a
// value that does not convert and a target that is no such list stop the program.
void list_insert(MutRef list, std::size_t index, Value value);
[[nodiscard]] Value list_remove(MutRef list, std::size_t index);
void list_push(MutRef list, Value value);
// None when the list is empty.
[[nodiscard]] std::optional<Value> list_pop(MutRef list);
// Every element in order; the list is empty afterwards.
[[nodiscard]] std::vector<Value> list_drain(MutRef list);

// The registration's conversion from a reflected value into a compiled type.
template <class T>
[[nodiscard]] std::optional<Value> from_reflect(Ref source) {
    return OpsOf<T>::table.from_reflect(source);
}
template <class T>
[[nodiscard]] std::optional<T> from_reflect_as(Ref source) {
    auto v = from_reflect<T>(source);
    if (!v) return std::nullopt;
    return v->template get<T>();
}

// Takes an owned value as a T: the very object when it is a T (moved out when nothing
// else holds it), else the conversion from a reflected value; a value that does not
// convert is handed back unchanged.
template <class T>
[[nodiscard]] std::expected<T, Value> take_from_reflect(Value boxed) {
    if (boxed.template is<T>()) {
        if (boxed.ref_count() <= 1) return std::move(boxed.template get_mut<T>());
        return boxed.template get<T>();
    }
    if (auto converted = from_reflect<T>(boxed.ref()); converted) return std::move(converted->template get_mut<T>());
    return std::unexpected(std::move(boxed));
}

// Hands a serializer a value of type T for `object`: a view of it when it is exactly a
// T, else the conversion from a reflected value; an object that does not convert stops
// the program ("FromReflect::from_reflect failed when called on type ...").
template <class T>
[[nodiscard]] Value serialize_view(Ref object, const Value& holder) {
    if (object.template downcast<T>() != nullptr) return holder;
    auto converted = from_reflect<T>(object);
    if (!converted) {
        std::string text = "FromReflect::from_reflect failed when called on type `";
        text += type_of<T>().type_path;
        text += "` with this value: ";
        debug_text(object, text);
        support::fatal(text);
    }
    return std::move(*converted);
}

// --------------------------------------------------------------------------------
// Dynamic values. They are marked dynamic and fail every concrete type check; the
// represented type (when set) gives them its type path.

struct DynamicStruct {
    const TypeInfo* represented = nullptr;
    std::vector<std::pair<std::string, Value>> fields;
    void insert(std::string name, Value value);
};

struct DynamicTupleStruct {
    const TypeInfo* represented = nullptr;
    std::vector<Value> fields;
};

struct DynamicTuple {
    std::vector<Value> fields;
};

struct DynamicList {
    const TypeInfo* represented = nullptr;
    std::vector<Value> items;
};

struct DynamicEnum {
    const TypeInfo* represented = nullptr;
    std::string variant;
    std::size_t index = 0;
    VariantKind kind = VariantKind::unit;
    // Unnamed fields (tuple variants) have empty names.
    std::vector<std::pair<std::string, Value>> fields;
};

#define EGR_DYNAMIC_NAMES(T)                                                  \
    template <>                                                               \
    struct TypeNames<T> {                                                     \
        static constexpr std::string_view path = "exec_graph_runner::core::" #T; \
        static constexpr std::string_view short_path = #T;                    \
        static constexpr std::string_view module = "exec_graph_runner::core";   \
    };
EGR_DYNAMIC_NAMES(DynamicStruct)
EGR_DYNAMIC_NAMES(DynamicTupleStruct)
EGR_DYNAMIC_NAMES(DynamicTuple)
EGR_DYNAMIC_NAMES(DynamicList)
EGR_DYNAMIC_NAMES(DynamicEnum)
#undef EGR_DYNAMIC_NAMES

}  // namespace exec_graph_runner::core
