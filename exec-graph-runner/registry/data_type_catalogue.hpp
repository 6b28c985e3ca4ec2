#pragma once
// The data types of the built-in catalogues, each registered with `register_type` under its
// name, help text, colour and group, in the catalogues' order. The callers hold the
// registry's write lock and call these at their place in the catalogue:
//
//   register_data_traits            "Default", "Serialize", "Deserialize", "ROS2Type"
//   register_builtin_scalar_types   boolean .. f64, with ROS 2 names and the aliases
//   register_operator_traits        "ToString" .. "Bitmask"
//   install_builtin_operator_records  their implementations for boolean .. f64
//   (the casts)
//   register_var_name_type          var_name with ToString and Eq
//   register_json_type              json with ToString and Eq (before the JSON node types)
//   register_geometry_types         vec2 .. rotor3 with their operator records
//
// A registry that lacks a trait or a type that a step relies on stops the program there.

#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::registry {

// The scalar ids that the follow-up registrations of the built-in catalogue need.
struct BuiltinTypeIds {
    ScalarDataTypeId boolean, string, text, uuid;
    ScalarDataTypeId u8, i8, u16, i16, u32, i32, u64, i64, u128, i128;
    ScalarDataTypeId f32, f64;
};

void register_data_traits(Registry& registry);

// The sixteen basic types; the ROS 2 message names of boolean and string right after
// uuid, those of the integers after i128, the aliases "integer" (i64) and "float" (f64)
// after f64 and then the names of the two float types.
BuiltinTypeIds register_builtin_scalar_types(Registry& registry);

void register_operator_traits(Registry& registry);

// ToString, Eq and Ord of boolean and string; ToString and Eq of text; ToString, Eq, Ord
// and Lerp of each integer type; the same and NaN of f32 and f64.
void install_builtin_operator_records(Registry& registry);

ScalarDataTypeId register_var_name_type(Registry& registry);
ScalarDataTypeId register_json_type(Registry& registry);

// vec2, vec3, vec4, bivec2, bivec3, rotor2, rotor3 (each with its make and break nodes),
// then type by type ToString, Eq and Lerp (Slerp for the rotors). The geometry categories
// are the geometry catalogue's.
void register_geometry_types(Registry& registry);

}  // namespace exec_graph_runner::registry
