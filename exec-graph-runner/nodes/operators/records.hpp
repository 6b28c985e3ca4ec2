#pragma once
// The operator records of the core data types: equality, ordering, text, interpolation and
// float checks, one record per (trait, type), in the shapes of registry/traits.hpp.
//
// Every function checks each operand by type identity first (A, then B) and fails with
// "invalid type" on a mismatch or a dynamic value; nothing is converted. The record makers
// are defined and instantiated in this directory's .cpp files for the types listed there.

#include <boost/json/fwd.hpp>

#include "exec-graph-runner/geom/types.hpp"
#include "exec-graph-runner/registry/traits.hpp"

namespace exec_graph_runner::registry {
class Registry;
}

namespace exec_graph_runner::nodes::operators {

// boolean, the integers, f32, f64, string, text, var_name, the geometry types, json.
template <class T>
[[nodiscard]] registry::ReflectEq eq_record();
// boolean, the integers, f32, f64, string.
template <class T>
[[nodiscard]] registry::ReflectOrd ord_record();
// The types of `eq_record`.
template <class T>
[[nodiscard]] registry::ReflectToString to_string_record();
// The integers, f32, f64, vec2, vec3, vec4, bivec2, bivec3.
template <class T>
[[nodiscard]] registry::ReflectLerp lerp_record();
// rotor2, rotor3.
template <class T>
[[nodiscard]] registry::ReflectSlerp slerp_record();
// f32, f64.
template <class T>
[[nodiscard]] registry::ReflectCheckNaN nan_record();

// Deep equality of two JSON values: numbers only within one representation (1 and 1.0
// differ), floats by IEEE equality, objects regardless of member order. Never fails.
[[nodiscard]] bool json_value_eq(const boost::json::value& a, const boost::json::value& b) noexcept;

// Spherical interpolation of two rotors along the shorter arc; nearly equal or opposite
// rotors are interpolated component-wise. Never fails.
[[nodiscard]] geom::types::Rotor3 rotor3_slerp(const geom::types::Rotor3& a, const geom::types::Rotor3& b,
                                               double t) noexcept;

// Installs the records with `register_trait_impl`; the types and the traits must already be
// registered. Booleans, string, text, integers and floats, in their catalogue order:
void install_scalar_operator_records(registry::Registry& registry);
// var_name:
void install_var_name_operator_records(registry::Registry& registry);
// The seven geometry types:
void install_geometry_operator_records(registry::Registry& registry);
// json:
void install_json_operator_records(registry::Registry& registry);

}  // namespace exec_graph_runner::nodes::operators
