/*
 * Fills a registry with the built-in data types, the traits they can carry and the data attached
 * to them. Each step relies on earlier ones: traits must exist before data is attached under them,
 * and a type must be registered before its operator records. The scalar step hands back the ids it
 * was given so that later registrations can refer to those types directly. The work is otherwise
 * done by effect on the registry passed in, with no state kept here.
 */
#include "exec-graph-runner/registry/data_type_catalogue.hpp"

#include <cstdint>
#include <string>

#include "exec-graph-runner/core/text.hpp"
#include "exec-graph-runner/core/uuid.hpp"
#include "exec-graph-runner/geom/types.hpp"
#include "exec-graph-runner/nodes/json/json_value.hpp"
#include "exec-graph-runner/nodes/operators/records.hpp"
#include "exec-graph-runner/nodes/variables2/var_name.hpp"
#include "exec-graph-runner/registry/register_type.hpp"
#include "exec-graph-runner/registry/traits.hpp"

namespace exec_graph_runner::registry {

namespace {

namespace ops = nodes::operators;

// These codes must agree with type_category_text, which turns 1, 2 and 3 into the displayed group
// names.
constexpr TypeCategory primitive = 1;
constexpr TypeCategory geometry = 2;
constexpr TypeCategory other = 3;

// Attaches a ROS 2 message name to a type that already has an id. The scalar id is wrapped as a
// concrete data type first, since trait data is keyed by DataTypeId. The Ros2TypeName trait has to
// be registered by then.
void set_ros2_name(Registry& registry, ScalarDataTypeId id, const char* name) {
    insert_type_data(registry, DataTypeId::concrete(id), Ros2TypeName{name});
}

}  // namespace

// Has to run before register_builtin_scalar_types, which attaches ROS 2 names as it goes. The
// strings are the names the traits are registered under.
void register_data_traits(Registry& registry) {
    register_trait<DefaultFn>(registry, "Default");
    register_trait<SerializeFn>(registry, "Serialize");
    register_trait<DeserializeFn>(registry, "Deserialize");
    register_trait<Ros2TypeName>(registry, "ROS2Type");
}

// Registration order is part of the result, so keep new types and names in their place. Each id is
// stored before it is used for a message name or an alias.
BuiltinTypeIds register_builtin_scalar_types(Registry& r) {
    BuiltinTypeIds ids{};
    ids.boolean = register_type<bool>(r, "boolean", "Boolean (true or false).", Color::Red, primitive);
    ids.string = register_type<std::string>(r, "string", "String (valid UTF-8).", Color::Purple, primitive);
    ids.text = register_type<core::Text>(r, "text", "Text (script source code).", Color::Lime, primitive);
    ids.uuid = register_type<core::Uuid>(r, "uuid", "Universally unique identifier (UUID).", Color::Purple, primitive);
    // Of the first four types just boolean and string get a message name; text and uuid carry
    // none.
    set_ros2_name(r, ids.boolean, "std_msgs/msg/Bool");
    set_ros2_name(r, ids.string, "std_msgs/msg/String");

    ids.u8 = register_type<std::uint8_t>(r, "u8", "Unsigned 8-bit integer (byte).", Color::Lime, primitive);
    ids.i8 = register_type<std::int8_t>(r, "i8", "Signed 8-bit integer.", Color::Lime, primitive);
    ids.u16 = register_type<std::uint16_t>(r, "u16", "Unsigned 16-bit integer.", Color::Lime, primitive);
    ids.i16 = register_type<std::int16_t>(r, "i16", "Signed 16-bit integer.", Color::Lime, primitive);
    ids.u32 = register_type<std::uint32_t>(r, "u32", "Unsigned 32-bit integer.", Color::Lime, primitive);
    ids.i32 = register_type<std::int32_t>(r, "i32", "Signed 32-bit integer.", Color::Lime, primitive);
    ids.u64 = register_type<std::uint64_t>(r, "u64", "Unsigned 64-bit integer.", Color::Lime, primitive);
    ids.i64 = register_type<std::int64_t>(r, "i64", "Integer (signed 64-bit).", Color::Lime, primitive);
    ids.u128 = register_type<core::u128>(r, "u128", "Unsigned 128-bit integer.", Color::Lime, primitive);
    ids.i128 = register_type<core::i128>(r, "i128", "Signed 128-bit integer.", Color::Lime, primitive);
    // Eight of the ten integer types are named. The names stop at 64 bits, so u128 and i128 have
    // no ROS 2 message name attached.
    set_ros2_name(r, ids.u8, "std_msgs/msg/UInt8");
    set_ros2_name(r, ids.i8, "std_msgs/msg/Int8");
    set_ros2_name(r, ids.u16, "std_msgs/msg/UInt16");
    set_ros2_name(r, ids.i16, "std_msgs/msg/Int16");
    set_ros2_name(r, ids.u32, "std_msgs/msg/UInt32");
    set_ros2_name(r, ids.i32, "std_msgs/msg/Int32");
    set_ros2_name(r, ids.u64, "std_msgs/msg/UInt64");
    set_ros2_name(r, ids.i64, "std_msgs/msg/Int64");

    ids.f32 = register_type<float>(r, "f32", "Floating point (single-precision, 32-bit).", Color::Green, primitive);
    ids.f64 = register_type<double>(r, "f64", "Floating point (double-precision, 64-bit).", Color::Green, primitive);
    // An alias points at an existing id and creates no type of its own: "integer" leads to the
    // same type as "i64", and "float" to the 64-bit type, not to f32.
    r.add_type_alias("integer", ids.i64);
    r.add_type_alias("float", ids.f64);
    set_ros2_name(r, ids.f32, "std_msgs/msg/Float32");
    set_ros2_name(r, ids.f64, "std_msgs/msg/Float64");
    return ids;
}

// Registers the operator traits without any implementations. The record installers below attach
// those per type, so this must come before them.
void register_operator_traits(Registry& registry) {
    register_trait<ReflectToString>(registry, "ToString");
    register_trait<ReflectCheckNaN>(registry, "NaN");
    register_trait<ReflectEq>(registry, "Eq");
    register_trait<ReflectOrd>(registry, "Ord");
    register_trait<ReflectLerp>(registry, "Lerp");
    register_trait<ReflectSlerp>(registry, "Slerp");
    register_trait<EnumMarker>(registry, "Enum");
    register_trait<BitmaskMarker>(registry, "Bitmask");
}

// Needs both the scalar types and the operator traits in the registry, because it ties
// implementations of the one to the other.
void install_builtin_operator_records(Registry& r) { ops::install_scalar_operator_records(r); }

// The type is registered first because its operator records are attached to it; swapping the two
// steps would leave them without a type.
ScalarDataTypeId register_var_name_type(Registry& r) {
    const ScalarDataTypeId id =
        register_type<nodes::variables2::VarName>(r, "var_name", "Variable name.", Color::Purple, other);
    ops::install_var_name_operator_records(r);
    return id;
}

// Follows the same order as var_name: register the type, attach its records, then return the id
// for callers that build on it.
ScalarDataTypeId register_json_type(Registry& r) {
    const ScalarDataTypeId id = register_type<nodes::json::JsonValue>(r, "json", "JSON value.", Color::Red, other);
    ops::install_json_operator_records(r);
    return id;
}

// The ids are not kept, so callers look these types up in the registry. The operator records come
// last, in one call for the whole group, once all seven types exist.
void register_geometry_types(Registry& r) {
    using namespace geom::types;
    register_type<Vec2>(r, "vec2", "Set of two coordinates (vector or point in 2d space).", Color::Blue, geometry);
    register_type<Vec3>(r, "vec3", "Set of three coordinates (vector or point in 3d space).", Color::Blue, geometry);
    register_type<Vec4>(r, "vec4", "Set of four coordinates (vector or point in 4d space).", Color::Blue, geometry);
    register_type<Bivec2>(r, "bivec2", "Bivector (oriented area) in 2d space.", Color::Blue, geometry);
    register_type<Bivec3>(r, "bivec3", "Bivector (oriented area) in 3d space.", Color::Blue, geometry);
    register_type<Rotor2>(r, "rotor2", "Rotor (construct that describe and perform rotations) in 2d space.", Color::Blue,
                          geometry);
    register_type<Rotor3>(r, "rotor3", "Rotor (construct that describe and perform rotations) in 3d space.", Color::Blue,
                          geometry);
    ops::install_geometry_operator_records(r);
}

}  // namespace exec_graph_runner::registry
