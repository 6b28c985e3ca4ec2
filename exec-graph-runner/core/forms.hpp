/*
 * Gives scalars, strings, optionals and vectors the names by which the type system reports them,
 * all fixed at compile time. Option and array names are put together from the element's own names,
 * so forms nest without further code. Boolean arrays take a detour: `ArrayStorage` swaps the
 * element for `BoolCell`, and `ElementOf` swaps it back when the name is made.
 */
#pragma once
// Names of the scalar value types and of the optional and array forms of every type.
// `Option<T>` is std::optional<T>; `Array<T>` is std::vector<T> (booleans are held in
// one-byte cells so that every element has an address).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec-graph-runner/core/type_info.hpp"

namespace exec_graph_runner::core {

// Converts implicitly both ways, so generic code can push a `bool` into an array and read one back
// without a special case.
struct BoolCell {
    bool value = false;
    constexpr BoolCell() noexcept = default;
    constexpr BoolCell(bool b) noexcept : value(b) {}  // NOLINT: implicit like the bool it holds
    constexpr operator bool() const noexcept { return value; }  // NOLINT
};

template <class T>
struct ArrayStorage {
    using type = std::vector<T>;
};
// std::vector<bool> packs its elements into bits and hands out proxies, so no pointer or reference
// to a real `bool` could be taken from it.
template <>
struct ArrayStorage<bool> {
    using type = std::vector<BoolCell>;
};

template <class T>
using Option = std::optional<T>;
// T cannot be deduced through this alias, since it names a nested type. Templates that must match
// an array therefore match std::vector<E> and get T back with `element_of_t`.
template <class T>
using Array = typename ArrayStorage<T>::type;

// The reflected element type of an array's storage element.
template <class E>
struct ElementOf {
    using type = E;
};
// Without this, naming a boolean array would look for `TypeNames<BoolCell>`, which has no
// specialization here.
template <>
struct ElementOf<BoolCell> {
    using type = bool;
};
template <class E>
using element_of_t = typename ElementOf<E>::type;

// Scalars have no module, so the full and the short path are the same text. Unlike options and
// arrays they get no `ident`.
#define EGR_SCALAR_NAMES(T, NAME)                                \
    template <>                                                  \
    struct TypeNames<T> {                                        \
        static constexpr std::string_view path = NAME;           \
        static constexpr std::string_view short_path = NAME;     \
        static constexpr std::string_view module = {};           \
    };
EGR_SCALAR_NAMES(bool, facility_paths::boolean)
EGR_SCALAR_NAMES(std::uint8_t, "u8")
EGR_SCALAR_NAMES(std::uint16_t, "u16")
EGR_SCALAR_NAMES(std::uint32_t, "u32")
EGR_SCALAR_NAMES(std::uint64_t, "u64")
EGR_SCALAR_NAMES(u128, "u128")
EGR_SCALAR_NAMES(std::int8_t, "i8")
EGR_SCALAR_NAMES(std::int16_t, "i16")
EGR_SCALAR_NAMES(std::int32_t, "i32")
EGR_SCALAR_NAMES(std::int64_t, "i64")
EGR_SCALAR_NAMES(i128, "i128")
EGR_SCALAR_NAMES(float, "f32")
EGR_SCALAR_NAMES(double, "f64")
#undef EGR_SCALAR_NAMES

template <>
struct TypeNames<std::string> {
    static constexpr std::string_view path = facility_paths::string;
    static constexpr std::string_view short_path = facility_paths::string_short;
    static constexpr std::string_view module = facility_paths::std_module;
};

template <class T>
struct TypeNames<std::optional<T>> {
    static constexpr std::string_view path =
        detail::Concat<facility_paths::option_open, TypeNames<T>::path, facility_paths::close>::value;
    // Built from the element's short path, so a nested form is short at every level.
    static constexpr std::string_view short_path =
        detail::Concat<facility_paths::option_short_open, TypeNames<T>::short_path, facility_paths::close>::value;
    static constexpr std::string_view ident = facility_paths::option_ident;
    static constexpr std::string_view module = facility_paths::std_module;
};

template <class E>
struct TypeNames<std::vector<E>> {
    using T = element_of_t<E>;
    // `T` is the reflected element: a std::vector<BoolCell> is named as an array of `bool`, and
    // the storage type never shows in a name.
    static constexpr std::string_view path =
        detail::Concat<facility_paths::array_open, TypeNames<T>::path, facility_paths::close>::value;
    static constexpr std::string_view short_path =
        detail::Concat<facility_paths::array_short_open, TypeNames<T>::short_path, facility_paths::close>::value;
    static constexpr std::string_view ident = facility_paths::array_ident;
    static constexpr std::string_view module = facility_paths::std_module;
};

}  // namespace exec_graph_runner::core
