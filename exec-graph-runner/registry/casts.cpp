/*
 * Converts one boolean, integer or float value to another such type at run time, and fills the
 * registry with the permitted conversions. Registration resolves both types to ids and stores one
 * shared function object per ordered pair. When called, that object checks the value's type, then
 * either takes a short float path or reads the integer into a sign and magnitude and writes it out
 * as the target. Range errors come back as failed results at call time, whereas an unregistered
 * type or an inexact integer-to-float pair stops the program at registration.
 */
#include "exec-graph-runner/registry/casts.hpp"

#include <limits>
#include <string>

#include <fmt/format.h>

namespace exec_graph_runner::registry {

namespace {

using core::i128;
using core::u128;

// An integer of any width as a sign and a magnitude, so that every range check is exact.
struct Wide {
    // True just for values below zero, so a negative Wide has a magnitude of at least 1;
    // store_integer relies on this when it subtracts 1.
    bool negative = false;
    u128 magnitude = 0;
};

// Adding 1 before negating keeps the smallest i128 from overflowing, since its positive
// counterpart does not fit in i128. For s = -128 the steps are -127, 127, then 128 as u128.
Wide wide_of(i128 s) noexcept {
    if (s >= 0) return {false, static_cast<u128>(s)};
    return {true, static_cast<u128>(-(s + 1)) + 1};
}
Wide wide_of(u128 u) noexcept { return {false, u}; }

// The cast is unchecked: T must be the exact type behind the reference. The call operator ensures
// this by comparing type pointers before it reads anything.
template <class T>
const T& object(core::Ref v) noexcept {
    return *static_cast<const T*>(v.ptr);
}

// Each case widens to u128 or i128 by name, because a plain narrow integer would match both
// wide_of overloads equally well and not compile. A boolean reads as 1 or 0.
Wide load_integer(CastScalar kind, core::Ref v) noexcept {
    switch (kind) {
    case CastScalar::Bool: return wide_of(u128{object<bool>(v) ? 1u : 0u});
    case CastScalar::U8: return wide_of(u128{object<std::uint8_t>(v)});
    case CastScalar::I8: return wide_of(i128{object<std::int8_t>(v)});
    case CastScalar::U16: return wide_of(u128{object<std::uint16_t>(v)});
    case CastScalar::I16: return wide_of(i128{object<std::int16_t>(v)});
    case CastScalar::U32: return wide_of(u128{object<std::uint32_t>(v)});
    case CastScalar::I32: return wide_of(i128{object<std::int32_t>(v)});
    case CastScalar::U64: return wide_of(u128{object<std::uint64_t>(v)});
    case CastScalar::I64: return wide_of(i128{object<std::int64_t>(v)});
    case CastScalar::U128: return wide_of(object<u128>(v));
    case CastScalar::I128: return wide_of(object<i128>(v));
    // Floats have no sign-and-magnitude form here and would read as zero, so the caller must
    // branch them off first.
    case CastScalar::F32:
    case CastScalar::F64: break;
    }
    return {};
}

// Narrows a Wide to T, or fails if the value lies outside T's range. Nothing is wrapped or
// clamped: 300 into u8 and -1 into u8 both give the range error.
template <class T>
support::Result<core::Value> store_integer(Wide w) {
    if constexpr (std::is_unsigned_v<T>) {
        if (w.negative || w.magnitude > static_cast<u128>(std::numeric_limits<T>::max()))
            return support::fail(std::string(out_of_range_cast_text));
        return core::Value::make(static_cast<T>(w.magnitude));
    } else {
        const u128 max = static_cast<u128>(std::numeric_limits<T>::max());
        // A signed type reaches one further below zero than above it. For i8 max is 127, so
        // magnitude 128 passes when negative and fails when positive.
        if (w.negative ? w.magnitude > max + 1 : w.magnitude > max)
            return support::fail(std::string(out_of_range_cast_text));
        if (!w.negative) return core::Value::make(static_cast<T>(w.magnitude));
        // Negating magnitude - 1 and then subtracting 1 also works for the minimum of i128, whose
        // full magnitude does not fit in i128. For -128 into i8 this gives 127, -127, -128.
        return core::Value::make(static_cast<T>(-static_cast<i128>(w.magnitude - 1) - 1));
    }
}

template <class F>
F float_of(Wide w) noexcept {
    // Only the small integer types and booleans reach here; they convert exactly.
    const F m = static_cast<F>(static_cast<std::uint64_t>(w.magnitude));
    return w.negative ? -m : m;
}

// The names are indexed by the enumerator's value, so their order must follow CastScalar; a new
// enumerator needs its name at the same position.
std::string_view scalar_name(CastScalar kind) noexcept {
    static constexpr std::string_view names[] = {"bool", "u8",  "i8",   "u16",  "i16", "u32", "i32",
                                                 "u64",  "i64", "u128", "i128", "f32", "f64"};
    return names[static_cast<std::size_t>(kind)];
}

}  // namespace

// Works from the stored scalar kinds alone, so the same code serves each registered pair. Floats
// must be handled before load_integer, which has no case for them.
support::Result<core::Value> CastFunction::operator()(core::Ref value) const {
    // An empty reference is refused before its type is looked at. The type check compares
    // pointers, so the stored source type must be the very object that the values carry.
    if (!value || value.info != source_type_) return support::fail(std::string(core::invalid_type_text));
    if (source_ == CastScalar::F32 || source_ == CastScalar::F64) {
        // Widening float to double is exact, so a single double covers both float sources.
        const double d = source_ == CastScalar::F32 ? double{object<float>(value)} : object<double>(value);
        if (target_ == CastScalar::F64) return core::Value::make(d);
        if (target_ == CastScalar::F32) return core::Value::make(static_cast<float>(d));
        // A float source has no route to an integer or boolean target, so such a pair fails here
        // whatever the value.
        return support::fail(std::string(core::invalid_type_text));
    }
    const Wide w = load_integer(source_, value);
    switch (target_) {
    // A boolean target has no range check: zero gives false and any other value, such as 256 or
    // -1, gives true.
    case CastScalar::Bool: return core::Value::make(w.magnitude != 0);
    case CastScalar::U8: return store_integer<std::uint8_t>(w);
    case CastScalar::I8: return store_integer<std::int8_t>(w);
    case CastScalar::U16: return store_integer<std::uint16_t>(w);
    case CastScalar::I16: return store_integer<std::int16_t>(w);
    case CastScalar::U32: return store_integer<std::uint32_t>(w);
    case CastScalar::I32: return store_integer<std::int32_t>(w);
    case CastScalar::U64: return store_integer<std::uint64_t>(w);
    case CastScalar::I64: return store_integer<std::int64_t>(w);
    case CastScalar::U128: return store_integer<u128>(w);
    case CastScalar::I128: return store_integer<i128>(w);
    case CastScalar::F32: return core::Value::make(float_of<float>(w));
    case CastScalar::F64: return core::Value::make(float_of<double>(w));
    }
    // Reached just when the target holds a value outside the enumerators.
    return support::fail(std::string(core::invalid_type_text));
}

namespace detail {

// Both types must already have ids in the registry, as the cast is keyed by the ordered id pair:
// u8 to i8 and i8 to u8 are separate entries. Error messages take names from the scalar kind,
// which is known even when the type is not registered.
void register_cast_erased(Registry& registry, const core::TypeInfo* source, CastScalar from,
                          const core::TypeInfo* target, CastScalar to, bool plain) {
    const auto source_id = registry.data_type_of(source);
    if (!source_id) support::fatal(fmt::format("cast from unregistered type `{}`", scalar_name(from)));
    const auto target_id = registry.data_type_of(target);
    if (!target_id) support::fatal(fmt::format("cast into unregistered type `{}`", scalar_name(to)));
    // Wider integer sources into floats would not be exact; the table has none.
    if (!plain && (to == CastScalar::F32 || to == CastScalar::F64) &&
        !(from == CastScalar::Bool || from == CastScalar::U8 || from == CastScalar::I8 || from == CastScalar::U16 ||
          from == CastScalar::I16))
        support::fatal(fmt::format("no exact cast from `{}` to `{}`", scalar_name(from), scalar_name(to)));
    // The source type pointer goes along because the function needs it to check each value it is
    // given.
    registry.insert_cast(CastKey{*source_id, *target_id}, std::make_shared<const CastFunction>(from, to, source, plain));
}

}  // namespace detail

// Adds up as 12 casts from bool, 4 x 11 from the 8-bit and 16-bit types, 6 x 9 from the wider
// integers and 2 between the floats, 112 in all. Narrowing pairs are included since the range is
// checked per value.
void register_builtin_casts(Registry& r) {
    using core::i128;
    using core::u128;
    using u8 = std::uint8_t;
    using i8 = std::int8_t;
    using u16 = std::uint16_t;
    using i16 = std::int16_t;
    using u32 = std::uint32_t;
    using i32 = std::int32_t;
    using u64 = std::uint64_t;
    using i64 = std::int64_t;

    register_cast<bool, u8>(r), register_cast<bool, i8>(r), register_cast<bool, u16>(r), register_cast<bool, i16>(r);
    register_cast<bool, u32>(r), register_cast<bool, i32>(r), register_cast<bool, u64>(r), register_cast<bool, i64>(r);
    register_cast<bool, u128>(r), register_cast<bool, i128>(r), register_cast<bool, float>(r);
    register_cast<bool, double>(r);

    register_cast<u8, i8>(r), register_cast<u8, u16>(r), register_cast<u8, i16>(r), register_cast<u8, u32>(r);
    register_cast<u8, i32>(r), register_cast<u8, u64>(r), register_cast<u8, i64>(r), register_cast<u8, u128>(r);
    register_cast<u8, i128>(r), register_cast<u8, float>(r), register_cast<u8, double>(r);

    register_cast<i8, u8>(r), register_cast<i8, u16>(r), register_cast<i8, i16>(r), register_cast<i8, u32>(r);
    register_cast<i8, i32>(r), register_cast<i8, u64>(r), register_cast<i8, i64>(r), register_cast<i8, u128>(r);
    register_cast<i8, i128>(r), register_cast<i8, float>(r), register_cast<i8, double>(r);

    register_cast<u16, u8>(r), register_cast<u16, i8>(r), register_cast<u16, i16>(r), register_cast<u16, u32>(r);
    register_cast<u16, i32>(r), register_cast<u16, u64>(r), register_cast<u16, i64>(r), register_cast<u16, u128>(r);
    register_cast<u16, i128>(r), register_cast<u16, float>(r), register_cast<u16, double>(r);

    register_cast<i16, u8>(r), register_cast<i16, i8>(r), register_cast<i16, u16>(r), register_cast<i16, u32>(r);
    register_cast<i16, i32>(r), register_cast<i16, u64>(r), register_cast<i16, i64>(r), register_cast<i16, u128>(r);
    register_cast<i16, i128>(r), register_cast<i16, float>(r), register_cast<i16, double>(r);

    // From this row on there are no float targets, and adding one would stop the program. For
    // example, 16777217 fits in u32 but float cannot represent it.
    register_cast<u32, u8>(r), register_cast<u32, i8>(r), register_cast<u32, u16>(r), register_cast<u32, i16>(r);
    register_cast<u32, i32>(r), register_cast<u32, u64>(r), register_cast<u32, i64>(r), register_cast<u32, u128>(r);
    register_cast<u32, i128>(r);

    register_cast<i32, u8>(r), register_cast<i32, i8>(r), register_cast<i32, u16>(r), register_cast<i32, i16>(r);
    register_cast<i32, u32>(r), register_cast<i32, u64>(r), register_cast<i32, i64>(r), register_cast<i32, u128>(r);
    register_cast<i32, i128>(r);

    register_cast<u64, u8>(r), register_cast<u64, i8>(r), register_cast<u64, u16>(r), register_cast<u64, i16>(r);
    register_cast<u64, u32>(r), register_cast<u64, i32>(r), register_cast<u64, i64>(r), register_cast<u64, u128>(r);
    register_cast<u64, i128>(r);

    register_cast<i64, u8>(r), register_cast<i64, i8>(r), register_cast<i64, u16>(r), register_cast<i64, i16>(r);
    register_cast<i64, u32>(r), register_cast<i64, i32>(r), register_cast<i64, u64>(r), register_cast<i64, u128>(r);
    register_cast<i64, i128>(r);

    register_cast<u128, u8>(r), register_cast<u128, i8>(r), register_cast<u128, u16>(r), register_cast<u128, i16>(r);
    register_cast<u128, u32>(r), register_cast<u128, i32>(r), register_cast<u128, u64>(r), register_cast<u128, i64>(r);
    register_cast<u128, i128>(r);

    register_cast<i128, u8>(r), register_cast<i128, i8>(r), register_cast<i128, u16>(r), register_cast<i128, i16>(r);
    register_cast<i128, u32>(r), register_cast<i128, i32>(r), register_cast<i128, u64>(r), register_cast<i128, i64>(r);
    register_cast<i128, u128>(r);

    // Float sources need the plain form: register_cast would pass plain as false, and the
    // exactness check then rejects the pair, even the lossless f32 to f64.
    register_plain_cast<float, double>(r);
    register_plain_cast<double, float>(r);
}

}  // namespace exec_graph_runner::registry
