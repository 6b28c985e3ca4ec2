#pragma once
// Type descriptors of the run-time values. One immutable `TypeInfo` per value type;
// a type's identity is its descriptor's address (compare, never order or print).
// The descriptors of compiled types are constant-initialised variables
// (`type_info_v<T>`), so a type check compares against a link-time address and no
// descriptor is ever built at run time or observed half-built during start-up.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support::text {
class Formatter;
}

namespace exec_graph_runner::core {

__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

class Value;
struct TypeInfo;
struct ApplyError;
struct CloneError;

// Kinds, in the reflection facility's order.
enum class Kind : std::uint8_t { struct_, tuple_struct, tuple, list, array, map, set, enum_, opaque };
// "struct", "tuple struct", "tuple", "list", "array", "map", "set", "enum", "opaque".
[[nodiscard]] std::string_view kind_name(Kind kind) noexcept;

enum class VariantKind : std::uint8_t { unit, tuple, struct_ };

// Which of the three forms of a data type a value type is.
enum class Form : std::uint8_t { single, option, array };

// A borrowed view of one reflected object: its descriptor and its address.
// An empty view (`info == nullptr`) stands for "none".
struct Ref {
    const TypeInfo* info = nullptr;
    const void* ptr = nullptr;

    explicit operator bool() const noexcept { return info != nullptr; }

    [[nodiscard]] std::string_view type_path() const noexcept;
    [[nodiscard]] std::string_view short_type_path() const noexcept;
    [[nodiscard]] Kind kind() const noexcept;
    [[nodiscard]] bool is_dynamic() const noexcept;
    // The represented type: for a concrete object its own descriptor, for a dynamic
    // one the type it stands for (nullptr when it stands for none).
    [[nodiscard]] const TypeInfo* represented() const noexcept;

    // Struct, tuple struct, tuple, list and enum views share one field access.
    [[nodiscard]] std::size_t field_count() const noexcept;
    [[nodiscard]] Ref field(std::size_t index) const noexcept;
    [[nodiscard]] std::optional<std::string_view> name_at(std::size_t index) const noexcept;
    [[nodiscard]] Ref field(std::string_view name) const noexcept;

    // Enum view.
    [[nodiscard]] std::string_view variant_name() const noexcept;
    [[nodiscard]] std::size_t variant_index() const noexcept;
    [[nodiscard]] VariantKind variant_kind() const noexcept;

    // The type check: a view of the object as a T when it is exactly a T.
    template <class T>
    [[nodiscard]] const T* downcast() const noexcept;
};

// A writable view, for objects held exclusively (never a value shared in a `Value`).
struct MutRef {
    const TypeInfo* info = nullptr;
    void* ptr = nullptr;
    [[nodiscard]] Ref as_ref() const noexcept { return {info, ptr}; }
};

struct HeapHeader;

// The table of operations of one value type. Entries that a kind does not use are null.
struct TypeOps {
    void (*destroy)(HeapHeader* box) = nullptr;                 // heap objects
    std::string_view (*dynamic_path)(const void* self) = nullptr;  // dynamic objects
    const TypeInfo* (*represented)(const void* self) = nullptr;    // dynamic objects
    void (*debug)(const void* self, support::text::Formatter& out) = nullptr;
    std::optional<bool> (*partial_eq)(const void* self, Ref other) = nullptr;
    std::optional<std::uint64_t> (*hash)(const void* self) = nullptr;
    std::expected<Value, CloneError> (*clone)(const void* self) = nullptr;
    Value (*to_dynamic)(const void* self) = nullptr;
    std::expected<void, ApplyError> (*apply)(void* self, Ref source) = nullptr;
    // The registration's conversion from a reflected value: a new owned value or none.
    std::optional<Value> (*from_reflect)(Ref source) = nullptr;
    std::size_t (*field_count)(const void* self) = nullptr;
    Ref (*field_at)(const void* self, std::size_t index) = nullptr;
    MutRef (*field_at_mut)(void* self, std::size_t index) = nullptr;
    std::optional<std::string_view> (*name_at)(const void* self, std::size_t index) = nullptr;
    std::string_view (*variant_name)(const void* self) = nullptr;
    std::size_t (*variant_index)(const void* self) = nullptr;
    VariantKind (*variant_kind)(const void* self) = nullptr;
    // Overwrites the whole object with `source`, an object of exactly this type.
    void (*replace)(void* self, Value& source) = nullptr;
    // List operations of arrays and dynamic lists, on a list held by one owner.
    void (*list_insert)(void* self, std::size_t index, Value value) = nullptr;
    Value (*list_remove)(void* self, std::size_t index) = nullptr;
    void (*list_push)(void* self, Value value) = nullptr;
    std::optional<Value> (*list_pop)(void* self) = nullptr;
    std::vector<Value> (*list_drain)(void* self) = nullptr;
};

struct FieldInfo {
    std::string_view name;  // empty for an unnamed (tuple) field
    const TypeInfo* type = nullptr;
};

struct VariantInfo {
    std::string_view name;
    VariantKind kind = VariantKind::unit;
    std::span<const FieldInfo> fields;
};

struct TypeInfo {
    std::string_view type_path;
    std::string_view short_type_path;
    std::string_view type_ident;
    std::string_view module_path;  // empty: the type has none
    Kind kind = Kind::opaque;
    Form form = Form::single;
    bool dynamic = false;
    bool inline_storage = false;  // held inside the `Value` handle itself
    const TypeInfo* element = nullptr;  // optional and array forms
    std::string_view generic_param;     // "T" for the optional and array forms
    std::span<const FieldInfo> fields;  // struct and tuple-struct records
    std::span<const VariantInfo> variants;  // enum records
    const TypeOps* ops = nullptr;

    // The part of the module path before its first ':'; none without a module path.
    [[nodiscard]] constexpr std::optional<std::string_view> root_module_name() const noexcept {
        if (module_path.empty()) return std::nullopt;
        return module_path.substr(0, module_path.find(':'));
    }
    [[nodiscard]] constexpr std::optional<std::string_view> module() const noexcept {
        if (module_path.empty()) return std::nullopt;
        return module_path;
    }
    [[nodiscard]] std::optional<std::size_t> field_index(std::string_view name) const noexcept {
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].name == name) return i;
        return std::nullopt;
    }
    [[nodiscard]] const VariantInfo* variant(std::string_view name) const noexcept {
        for (const auto& v : variants)
            if (v.name == name) return &v;
        return nullptr;
    }
};

// ---------------------------------------------------------------------------------
// Compile-time paths of compiled types.

namespace detail {
template <std::size_t N>
struct FixedText {
    std::array<char, N> chars{};
    [[nodiscard]] constexpr std::string_view view() const noexcept { return {chars.data(), N}; }
};

template <const std::string_view&... Parts>
struct Concat {
    static constexpr std::size_t size = (Parts.size() + ... + 0);
    static constexpr FixedText<size> text = [] {
        FixedText<size> out;
        std::size_t at = 0;
        ((void)[&] {
            for (char c : Parts) out.chars[at++] = c;
        }(), ...);
        return out;
    }();
    static constexpr std::string_view value = text.view();
};
}  // namespace detail

// The paths that the reflection facility gives its own types: fixed here, once.
namespace facility_paths {
inline constexpr std::string_view boolean = "bool";
inline constexpr std::string_view string = "std::string";
inline constexpr std::string_view string_short = "string";
inline constexpr std::string_view std_module = "std";
inline constexpr std::string_view option_open = "std::optional<";
inline constexpr std::string_view option_short_open = "optional<";
inline constexpr std::string_view option_ident = "optional";
inline constexpr std::string_view array_open = "std::vector<";
inline constexpr std::string_view array_short_open = "vector<";
inline constexpr std::string_view array_ident = "vector";
inline constexpr std::string_view close = ">";
}  // namespace facility_paths

// Names of a compiled type: specialised once per value type (see the value headers).
template <class T>
struct TypeNames;

// The descriptor and operation table of a compiled type. Declared here, defined in
// reflect_impl.hpp and instantiated once per type in a few translation units; the
// address is a constant everywhere.
template <class T>
struct TypeInfoOf {
    static const TypeInfo info;
};
template <class T>
struct OpsOf {
    static const TypeOps table;
};

template <class T>
[[nodiscard]] constexpr const TypeInfo& type_of() noexcept {
    return TypeInfoOf<T>::info;
}

// ---------------------------------------------------------------------------------

inline std::string_view Ref::type_path() const noexcept {
    if (info->ops->dynamic_path != nullptr) return info->ops->dynamic_path(ptr);
    return info->type_path;
}
inline std::string_view Ref::short_type_path() const noexcept {
    if (const TypeInfo* r = represented(); r != nullptr) return r->short_type_path;
    return info->short_type_path;
}
inline Kind Ref::kind() const noexcept { return info->kind; }
inline bool Ref::is_dynamic() const noexcept { return info->dynamic; }
inline const TypeInfo* Ref::represented() const noexcept {
    if (info->ops->represented != nullptr) return info->ops->represented(ptr);
    return info->dynamic ? nullptr : info;
}
inline std::size_t Ref::field_count() const noexcept {
    return info->ops->field_count != nullptr ? info->ops->field_count(ptr) : 0;
}
inline Ref Ref::field(std::size_t index) const noexcept {
    return info->ops->field_at != nullptr ? info->ops->field_at(ptr, index) : Ref{};
}
inline std::optional<std::string_view> Ref::name_at(std::size_t index) const noexcept {
    return info->ops->name_at != nullptr ? info->ops->name_at(ptr, index) : std::nullopt;
}
inline Ref Ref::field(std::string_view name) const noexcept {
    const std::size_t n = field_count();
    for (std::size_t i = 0; i < n; ++i)
        if (name_at(i) == name) return field(i);
    return {};
}
inline std::string_view Ref::variant_name() const noexcept {
    return info->ops->variant_name != nullptr ? info->ops->variant_name(ptr) : std::string_view{};
}
inline std::size_t Ref::variant_index() const noexcept {
    return info->ops->variant_index != nullptr ? info->ops->variant_index(ptr) : 0;
}
inline VariantKind Ref::variant_kind() const noexcept {
    return info->ops->variant_kind != nullptr ? info->ops->variant_kind(ptr) : VariantKind::unit;
}
template <class T>
const T* Ref::downcast() const noexcept {
    return info == &type_of<T>() ? static_cast<const T*>(ptr) : nullptr;
}

}  // namespace exec_graph_runner::core
