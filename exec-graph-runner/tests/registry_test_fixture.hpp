/*
 * Prepares the registry that the tests build on and looks up type ids in it. scalar_registry
 * starts from registry_init, adds the categories, and then calls the register functions one after
 * another. It returns the registry by value, so each caller owns its own and can add types, traits
 * or nodes without affecting other tests.
 */
#pragma once
// A registry filled the way the built-in catalogue starts: the first four traits, the
// scalar types with their aliases and ROS 2 names, the other eight traits, and the casts.

#include <cstdint>
#include <string>

#include <boost/json/value.hpp>

#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/core/text.hpp"
#include "exec-graph-runner/core/uuid.hpp"
#include "exec-graph-runner/registry/casts.hpp"
#include "exec-graph-runner/registry/register_type.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "exec-graph-runner/registry/traits.hpp"

namespace exec_graph_runner::registry::testing {

// Each call ties a C++ record type to a trait name. That name is what signatures put in their
// constraints and what error messages show.
inline void register_leading_traits(Registry& r) {
    register_trait<DefaultFn>(r, "Default");
    register_trait<SerializeFn>(r, "Serialize");
    register_trait<DeserializeFn>(r, "Deserialize");
    register_trait<Ros2TypeName>(r, "ROS2Type");
}

inline void register_other_traits(Registry& r) {
    register_trait<ReflectToString>(r, "ToString");
    register_trait<ReflectCheckNaN>(r, "NaN");
    register_trait<ReflectEq>(r, "Eq");
    register_trait<ReflectOrd>(r, "Ord");
    register_trait<ReflectLerp>(r, "Lerp");
    register_trait<ReflectSlerp>(r, "Slerp");
    register_trait<EnumMarker>(r, "Enum");
    register_trait<BitmaskMarker>(r, "Bitmask");
}

inline void register_scalar_types(Registry& r) {
    using core::i128;
    using core::u128;
    constexpr Color c = Color::Green;
    register_type<bool>(r, "boolean", "A true or false value.", c, 1);
    register_type<std::string>(r, "string", "Text.", c, 1);
    register_type<core::Text>(r, "text", "Shared text.", c, 1);
    register_type<core::Uuid>(r, "uuid", "An identifier.", c, 3);
    register_type<std::uint8_t>(r, "u8", "", c, 1);
    register_type<std::int8_t>(r, "i8", "", c, 1);
    register_type<std::uint16_t>(r, "u16", "", c, 1);
    register_type<std::int16_t>(r, "i16", "", c, 1);
    register_type<std::uint32_t>(r, "u32", "", c, 1);
    register_type<std::int32_t>(r, "i32", "", c, 1);
    register_type<std::uint64_t>(r, "u64", "", c, 1);
    // The ids of i64 and f64 are kept for the aliases at the end, which give an existing type a
    // second name and do not create a new one.
    const auto i64 = register_type<std::int64_t>(r, "i64", "", c, 1);
    register_type<u128>(r, "u128", "", c, 1);
    register_type<i128>(r, "i128", "", c, 1);
    register_type<float>(r, "f32", "", c, 1);
    const auto f64 = register_type<double>(r, "f64", "", c, 1);
    r.add_type_alias("integer", i64);
    r.add_type_alias("float", f64);
}

// Accepts whatever parse_data_type understands, including containers such as array<f64>. An
// unknown name ends in support::fatal, so a misspelled type stops the run at once and callers need
// no check of their own.
inline DataTypeId id_of(const Registry& r, std::string_view name) {
    auto id = r.parse_data_type(name);
    if (!id) support::fatal("test type not registered");
    return *id;
}

// The catalogue's start, without node types.
inline Registry scalar_registry() {
    Registry r = registry_init();
    r.register_core_categories();
    r.register_default_category();
    // Default, Serialize and Deserialize exist before the first type is registered; the remaining
    // traits follow after the types.
    register_leading_traits(r);
    register_scalar_types(r);
    register_other_traits(r);
    register_builtin_casts(r);
    return r;
}

}  // namespace exec_graph_runner::registry::testing
