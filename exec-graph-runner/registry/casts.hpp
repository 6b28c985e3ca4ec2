#pragma once
// The cast table: conversions between the boolean, integer and float types that a graph
// asks for explicitly. One run-time function covers every (source, target) pair.

#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>

#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::registry {

enum class CastScalar : std::uint8_t { Bool, U8, I8, U16, I16, U32, I32, U64, I64, U128, I128, F32, F64 };

template <class T>
constexpr CastScalar cast_scalar_of() noexcept {
    using core::i128;
    using core::u128;
    if constexpr (std::is_same_v<T, bool>) return CastScalar::Bool;
    else if constexpr (std::is_same_v<T, std::uint8_t>) return CastScalar::U8;
    else if constexpr (std::is_same_v<T, std::int8_t>) return CastScalar::I8;
    else if constexpr (std::is_same_v<T, std::uint16_t>) return CastScalar::U16;
    else if constexpr (std::is_same_v<T, std::int16_t>) return CastScalar::I16;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return CastScalar::U32;
    else if constexpr (std::is_same_v<T, std::int32_t>) return CastScalar::I32;
    else if constexpr (std::is_same_v<T, std::uint64_t>) return CastScalar::U64;
    else if constexpr (std::is_same_v<T, std::int64_t>) return CastScalar::I64;
    else if constexpr (std::is_same_v<T, u128>) return CastScalar::U128;
    else if constexpr (std::is_same_v<T, i128>) return CastScalar::I128;
    else if constexpr (std::is_same_v<T, float>) return CastScalar::F32;
    else {
        static_assert(std::is_same_v<T, double>, "casts convert between booleans, integers and floats");
        return CastScalar::F64;
    }
}

// A shared, immutable conversion from one data type to another.
class CastFunction {
public:
    // `plain`: the float-to-float conversion (nearest value, never fails).
    CastFunction(CastScalar source, CastScalar target, const core::TypeInfo* source_type, bool plain) noexcept
        : source_(source), target_(target), plain_(plain), source_type_(source_type) {}

    // A new value of the target type; "invalid type" for a value that is not exactly of the
    // source type, "out of range integral type conversion attempted" for an integer that
    // does not fit.
    [[nodiscard]] support::Result<core::Value> operator()(core::Ref value) const;
    [[nodiscard]] support::Result<core::Value> operator()(const core::Value& value) const {
        return (*this)(value.ref());
    }

    [[nodiscard]] CastScalar source() const noexcept { return source_; }
    [[nodiscard]] CastScalar target() const noexcept { return target_; }
    [[nodiscard]] bool plain() const noexcept { return plain_; }

private:
    CastScalar source_;
    CastScalar target_;
    bool plain_;
    const core::TypeInfo* source_type_;
};

inline constexpr std::string_view out_of_range_cast_text = "out of range integral type conversion attempted";

namespace detail {
void register_cast_erased(Registry& registry, const core::TypeInfo* source, CastScalar from,
                          const core::TypeInfo* target, CastScalar to, bool plain);
}

// Installs the value-preserving conversion A -> B; A or B not registered stops the program.
// A later registration of the same pair replaces the earlier function.
template <class A, class B>
void register_cast(Registry& registry) {
    static_assert(!(std::is_floating_point_v<A> && std::is_integral_v<B>), "no value-preserving float to integer cast");
    detail::register_cast_erased(registry, &core::type_of<A>(), cast_scalar_of<A>(), &core::type_of<B>(),
                                 cast_scalar_of<B>(), false);
}

// The plain numeric conversion A -> B (f32 <-> f64).
template <class A, class B>
void register_plain_cast(Registry& registry) {
    static_assert(std::is_floating_point_v<A> && std::is_floating_point_v<B>, "plain casts are between floats");
    detail::register_cast_erased(registry, &core::type_of<A>(), cast_scalar_of<A>(), &core::type_of<B>(),
                                 cast_scalar_of<B>(), true);
}

// The 112 built-in casts, row by row; the 13 types must be registered.
void register_builtin_casts(Registry& registry);

// A new shared reference to the function of the pair, or none.
[[nodiscard]] inline CastFn get_cast(const Registry& registry, DataTypeId source, DataTypeId target) {
    return registry.get_cast(source, target);
}

}  // namespace exec_graph_runner::registry
