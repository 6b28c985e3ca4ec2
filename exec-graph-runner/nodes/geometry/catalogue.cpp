/*
 * Registers the vector, bivector and rotor function nodes and writes their documentation. Each
 * registration pairs a node name with a pointer to an operation and passes the resulting docs
 * record straight to one shared helper. Three private functions cover arithmetic, metrics with
 * products, and rotations, and one public function runs them in that order. The entry point that
 * takes the registry handle adds categories and data types right away under the write lock, but
 * only announces the node names, together with the callback that registers them later.
 */
#include "exec-graph-runner/nodes/geometry/catalogue.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "exec-graph-runner/nodes/geometry/functions.hpp"
#include "exec-graph-runner/nodes/geometry/shapes.hpp"
#include "exec-graph-runner/registry/data_type_catalogue.hpp"
#include "exec-graph-runner/registry/docs.hpp"

namespace exec_graph_runner::nodes::geometry {

namespace {

using registry::CoreCategory;
using registry::GeomCategory;
using registry::NodeDocs;

// One documented output pin. Both views point at text owned elsewhere, here string literals, and
// `describe` copies them into strings, so an OutputDoc only has to live for the call.
struct OutputDoc {
    std::string_view name;
    std::string_view description;
};

// The two overloads let `describe` accept either category enum: the type of its last argument
// picks the setter at compile time. A further kind of category needs an overload here, or
// `describe` will not compile for it.
void set_category(NodeDocs& docs, GeomCategory category) { docs.set_geometry_category(category); }
void set_category(NodeDocs& docs, CoreCategory category) { docs.set_core_category(category); }

// The documentation scheme of every geometry node: label, help text, one doc per input
// (empty description, no default), one per output, category.
template <class C>
void describe(NodeDocs& docs, std::string_view label, std::string_view help, std::initializer_list<std::string_view> inputs,
              std::initializer_list<OutputDoc> outputs, C category) {
    // A string_view does not convert to std::string implicitly, hence the explicit copies here and
    // below.
    docs.set_label(std::string(label));
    docs.set_help_text(std::string(help));
    // The names are passed on in list order, and the lists below follow the parameters of the
    // operations: {"Vector", "Rotor"} stands for `vec3_rotate(v, r)`. Reordering a parameter means
    // reordering its name too.
    for (std::string_view name : inputs) docs.add_data_input_doc(std::string(name), std::string());
    for (const OutputDoc& out : outputs) docs.add_data_output_doc(std::string(out.name), std::string(out.description));
    set_category(docs, category);
}

// Texts used by more than one node sit here, so one edit reaches each size of an operation. They
// are views of string literals and stay valid for the whole run.
constexpr std::string_view vec_add_help = "Element-wise vector addition.";
constexpr std::string_view vec_add_out = "Result = [A.x+B.x, A.y+B.y, ..]";
constexpr std::string_view distance_help = "Computes the distance between two vectors.";
constexpr std::string_view vec_neg_out = "Result = [-A.x, -A.y, ..]";
constexpr std::string_view bivec_neg_out = "Result = [-A.xy, ..]";
constexpr std::string_view min_help = "Find minimum elements between vector components.";
constexpr std::string_view min_out = "Result = [min(A.x, B.x), min(A.y, B.y), ..]";
constexpr std::string_view max_help = "Find maximum elements between vector components.";
constexpr std::string_view max_out = "Result = [max(A.x, B.x), max(A.y, B.y), ..]";
// One text serves vectors, bivectors and rotors alike, since each component is scaled by the same
// length.
constexpr std::string_view normalize_out = "Result = A / length(A)";
constexpr std::string_view wedge_help =
    "Computes the wedge (aka exterior) product of two vectors. Result is a bivector, which represents the plane "
    "parallel to the two vectors, and whose magnitude is the area of the parallelogram formed by the two vectors.";
// The doubled, reversed angle can be traced with (1, 0) and (0.707, 0.707), which are 45 degrees
// apart. `vec2_geom` gives s = 0.707 and xy = 0.707, and `vec2_rotate` with that rotor takes (1,
// 0) to (0, -1), a turn of 90 degrees the other way.
constexpr std::string_view geom_help =
    "Computes the geometric product of two vectors, which is defined as a sum of the dot product and a wedge "
    "product. Result can be seen as a not-normalized rotor, which represents a rotation in the plane parallel to "
    "the two vectors by twice the angle between them in the opposite direction.";
constexpr std::string_view rotate_help = "Rotates a vector by a specified rotor.";
constexpr std::string_view reflect_help = "Reflects a vector across another vector.";

// Adds the component-wise nodes and distance, 24 of the 66: 3 splat, 7 add, 3 distance, 5 neg and
// 6 min or max. The calls follow `geometry_node_names`, so a node added or moved here has to be
// added or moved there as well, and a new one also changes the asserted count.
void register_arithmetic(registry::Registry& r) {
    using enum GeomCategory;
    // A named initializer_list keeps its backing array alive as long as the variable, which is why
    // one list can be handed to many calls. Keeping a copy of the list beyond this function would
    // leave it pointing at a dead array.
    const std::initializer_list<std::string_view> ab = {"A", "B"};
    // This list goes with `register_fold_shape`: each fold node names three inputs, although the
    // function behind it takes two operands.
    const std::initializer_list<std::string_view> abc = {"A", "B", "@C"};

    // The splat nodes are the only ones in this catalogue filed under a core category. Its enum is
    // spelled out because `using enum` above brings in the GeomCategory names alone.
    // `&splat<Vec2>` takes a single double, hence the one input name.
    describe(register_shape(r, "geom/vec2/splat", &splat<Vec2>), "Float to Vec2",
             "Converts a float value to a 2D vector, where each element is that float.", {"Value"},
             {{"Result", "2D vector with all components set to the input value."}}, CoreCategory::Math_Conversions);
    describe(register_shape(r, "geom/vec3/splat", &splat<Vec3>), "Float to Vec3",
             "Converts a float value to a 3D vector, where each element is that float.", {"Value"},
             {{"Result", "3D vector with all components set to the input value."}}, CoreCategory::Math_Conversions);
    describe(register_shape(r, "geom/vec4/splat", &splat<Vec4>), "Float to Vec4",
             "Converts a float value to a 4D vector, where each element is that float.", {"Value"},
             {{"Result", "4D vector with all components set to the input value."}}, CoreCategory::Math_Conversions);

    // The functions given to `register_fold_shape` take two values of one type and return that
    // same type, so a result can serve again as an operand. A function with another result type,
    // such as distance, does not have this property and goes through `register_shape`.
    describe(register_fold_shape(r, "geom/vec2/add", &add<Vec2>), "+ (Vec2)", vec_add_help, abc,
             {{"Result", vec_add_out}}, Geom_Vector2);
    describe(register_fold_shape(r, "geom/vec3/add", &add<Vec3>), "+ (Vec3)", vec_add_help, abc,
             {{"Result", vec_add_out}}, Geom_Vector3);
    describe(register_fold_shape(r, "geom/vec4/add", &add<Vec4>), "+ (Vec4)", vec_add_help, abc,
             {{"Result", vec_add_out}}, Geom_Vector4);
    describe(register_fold_shape(r, "geom/bivec2/add", &add<Bivec2>), "+ (Bivec2)", "Element-wise bivector addition.",
             abc, {{"Result", "Result = [A.xy+B.xy, ..]"}}, Geom_Bivector2);
    describe(register_fold_shape(r, "geom/bivec3/add", &add<Bivec3>), "+ (Bivec3)", "Element-wise bivector addition.",
             abc, {{"Result", "Result = [A.xy+B.xy, A.zx+B.zx, A.yz+B.yz, ..]"}}, Geom_Bivector3);
    describe(register_fold_shape(r, "geom/rotor2/add", &add<Rotor2>), "+ (Rotor2)", "Element-wise rotor addition.",
             abc, {{"Result", "Result = [A.s+B.s, A.xy+B.xy, ..]"}}, Geom_Rotor2);
    describe(register_fold_shape(r, "geom/rotor3/add", &add<Rotor3>), "+ (Rotor3)", "Element-wise rotor addition.",
             abc, {{"Result", "Result = [A.s+B.s, A.xy+B.xy, A.zx+B.zx, A.yz+B.yz, ..]"}}, Geom_Rotor3);

    // Distance exists for the three vector types only, matching the instantiations in
    // functions.cpp. Registering it for another type would compile but not link until an
    // instantiation is added there.
    describe(register_shape(r, "geom/vec2/distance", &distance<Vec2>), "Distance", distance_help, ab,
             {{"Result", "Result = sqrt((A.x-B.x)^2 + (A.y-B.y)^2)"}}, Geom_Vector2);
    describe(register_shape(r, "geom/vec3/distance", &distance<Vec3>), "Distance", distance_help, ab,
             {{"Result", "Result = sqrt((A.x-B.x)^2 + (A.y-B.y)^2 + (A.z-B.z)^2)"}}, Geom_Vector3);
    describe(register_shape(r, "geom/vec4/distance", &distance<Vec4>), "Distance", distance_help, ab,
             {{"Result", "Result = sqrt((A.x-B.x)^2 + (A.y-B.y)^2 + (A.z-B.z)^2 + (A.w-B.w)^2)"}}, Geom_Vector4);

    // Negation covers vectors and bivectors. Rotors have no such node, and functions.cpp
    // instantiates `neg` for these five types only.
    describe(register_shape(r, "geom/vec2/neg", &neg<Vec2>), "Negate Vec2", "Negate a vector.", {"A"},
             {{"Result", vec_neg_out}}, Geom_Vector2);
    describe(register_shape(r, "geom/vec3/neg", &neg<Vec3>), "Negate Vec3", "Negate a vector.", {"A"},
             {{"Result", vec_neg_out}}, Geom_Vector3);
    describe(register_shape(r, "geom/vec4/neg", &neg<Vec4>), "Negate Vec4", "Negate a vector.", {"A"},
             {{"Result", vec_neg_out}}, Geom_Vector4);
    describe(register_shape(r, "geom/bivec2/neg", &neg<Bivec2>), "Negate Bivec2", "Negate a bivector.", {"A"},
             {{"Result", bivec_neg_out}}, Geom_Bivector2);
    describe(register_shape(r, "geom/bivec3/neg", &neg<Bivec3>), "Negate Bivec3", "Negate a bivector.", {"A"},
             {{"Result", bivec_neg_out}}, Geom_Bivector3);

    // Here the nodes go size by size, min and then max, while the groups above finish one
    // operation before the next. `geometry_node_names` interleaves them in the same way: vec2/min,
    // vec2/max, vec3/min.
    describe(register_fold_shape(r, "geom/vec2/min", &min<Vec2>), "Min (Vec2)", min_help, abc, {{"Result", min_out}},
             Geom_Vector2);
    describe(register_fold_shape(r, "geom/vec2/max", &max<Vec2>), "Max (Vec2)", max_help, abc, {{"Result", max_out}},
             Geom_Vector2);
    describe(register_fold_shape(r, "geom/vec3/min", &min<Vec3>), "Min (Vec3)", min_help, abc, {{"Result", min_out}},
             Geom_Vector3);
    describe(register_fold_shape(r, "geom/vec3/max", &max<Vec3>), "Max (Vec3)", max_help, abc, {{"Result", max_out}},
             Geom_Vector3);
    describe(register_fold_shape(r, "geom/vec4/min", &min<Vec4>), "Min (Vec4)", min_help, abc, {{"Result", min_out}},
             Geom_Vector4);
    describe(register_fold_shape(r, "geom/vec4/max", &max<Vec4>), "Max (Vec4)", max_help, abc, {{"Result", max_out}},
             Geom_Vector4);
}

// Adds 26 of the 66 nodes. Length, normalize and dot product are registered for all seven types,
// the cross product for Vec3 alone, and the wedge and geometric products for Vec2 and Vec3.
void register_metrics(registry::Registry& r) {
    using enum GeomCategory;
    const std::initializer_list<std::string_view> a = {"A"};
    const std::initializer_list<std::string_view> ab = {"A", "B"};

    // These texts are needed only in this function and so stay local. The views refer to literals,
    // so nothing dangles once the function returns.
    constexpr std::string_view vec_len = "Computes the length of a vector.";
    constexpr std::string_view bivec_len = "Computes the length of a bivector.";
    constexpr std::string_view rotor_len = "Computes the length of a rotor.";
    describe(register_shape(r, "geom/vec2/length", &length<Vec2>), "Length", vec_len, a,
             {{"Result", "Result = sqrt(A.x^2 + A.y^2)"}}, Geom_Vector2);
    describe(register_shape(r, "geom/vec3/length", &length<Vec3>), "Length", vec_len, a,
             {{"Result", "Result = sqrt(A.x^2 + A.y^2 + A.z^2)"}}, Geom_Vector3);
    describe(register_shape(r, "geom/vec4/length", &length<Vec4>), "Length", vec_len, a,
             {{"Result", "Result = sqrt(A.x^2 + A.y^2 + A.z^2 + A.w^2)"}}, Geom_Vector4);
    // With a single component the length is just its absolute value: xy = -3 gives sqrt(9) = 3.
    describe(register_shape(r, "geom/bivec2/length", &length<Bivec2>), "Length", bivec_len, a,
             {{"Result", "Result = sqrt(A.xy^2)"}}, Geom_Bivector2);
    describe(register_shape(r, "geom/bivec3/length", &length<Bivec3>), "Length", bivec_len, a,
             {{"Result", "Result = sqrt(A.xy^2 + A.zx^2 + A.yz^2)"}}, Geom_Bivector3);
    describe(register_shape(r, "geom/rotor2/length", &length<Rotor2>), "Length", rotor_len, a,
             {{"Result", "Result = sqrt(A.s^2 + A.xy^2)"}}, Geom_Rotor2);
    describe(register_shape(r, "geom/rotor3/length", &length<Rotor3>), "Length", rotor_len, a,
             {{"Result", "Result = sqrt(A.s^2 + A.xy^2 + A.zx^2 + A.yz^2)"}}, Geom_Rotor3);

    // The NaN comes out of the arithmetic, not out of a check: a zero value has length 0, and both
    // 0 / 0 and 0 times infinity are NaN. The node's function still returns a value and no error,
    // so a graph that cares has to test for it.
    constexpr std::string_view vec_norm = "Normalizes a vector to unit length, returns NaN if the vector is zero.";
    constexpr std::string_view bivec_norm =
        "Normalizes a bivector to unit length, returns NaN if the bivector is zero.";
    constexpr std::string_view rotor_norm = "Normalizes a rotor to unit length, returns NaN if the rotor is zero.";
    describe(register_shape(r, "geom/vec2/normalize", &normalize<Vec2>), "Normalize", vec_norm, a,
             {{"Result", normalize_out}}, Geom_Vector2);
    describe(register_shape(r, "geom/vec3/normalize", &normalize<Vec3>), "Normalize", vec_norm, a,
             {{"Result", normalize_out}}, Geom_Vector3);
    describe(register_shape(r, "geom/vec4/normalize", &normalize<Vec4>), "Normalize", vec_norm, a,
             {{"Result", normalize_out}}, Geom_Vector4);
    describe(register_shape(r, "geom/bivec2/normalize", &normalize<Bivec2>), "Normalize", bivec_norm, a,
             {{"Result", normalize_out}}, Geom_Bivector2);
    describe(register_shape(r, "geom/bivec3/normalize", &normalize<Bivec3>), "Normalize", bivec_norm, a,
             {{"Result", normalize_out}}, Geom_Bivector3);
    describe(register_shape(r, "geom/rotor2/normalize", &normalize<Rotor2>), "Normalize", rotor_norm, a,
             {{"Result", normalize_out}}, Geom_Rotor2);
    describe(register_shape(r, "geom/rotor3/normalize", &normalize<Rotor3>), "Normalize", rotor_norm, a,
             {{"Result", normalize_out}}, Geom_Rotor3);

    constexpr std::string_view vec_dot = "Computes the dot product of two vectors.";
    constexpr std::string_view bivec_dot = "Computes the dot product of two bivectors.";
    constexpr std::string_view rotor_dot = "Computes the dot product of two rotors.";
    // The dot product treats the parts of a bivector or rotor as plain coordinates, with plus
    // signs throughout. A rotor's product with itself is therefore its squared length: s = 0.6 and
    // xy = 0.8 give 0.36 + 0.64 = 1.
    describe(register_shape(r, "geom/vec2/dot", &dot<Vec2>), "Dot Product", vec_dot, ab,
             {{"Result", "Result = A.x*B.x + A.y*B.y"}}, Geom_Vector2);
    describe(register_shape(r, "geom/vec3/dot", &dot<Vec3>), "Dot Product", vec_dot, ab,
             {{"Result", "Result = A.x*B.x + A.y*B.y + A.z*B.z"}}, Geom_Vector3);
    describe(register_shape(r, "geom/vec4/dot", &dot<Vec4>), "Dot Product", vec_dot, ab,
             {{"Result", "Result = A.x*B.x + A.y*B.y + A.z*B.z + A.w*B.w"}}, Geom_Vector4);
    describe(register_shape(r, "geom/bivec2/dot", &dot<Bivec2>), "Dot Product", bivec_dot, ab,
             {{"Result", "Result = A.xy*B.xy"}}, Geom_Bivector2);
    describe(register_shape(r, "geom/bivec3/dot", &dot<Bivec3>), "Dot Product", bivec_dot, ab,
             {{"Result", "Result = A.xy*B.xy + A.zx*B.zx + A.yz*B.yz"}}, Geom_Bivector3);
    describe(register_shape(r, "geom/rotor2/dot", &dot<Rotor2>), "Dot Product", rotor_dot, ab,
             {{"Result", "Result = A.s*B.s + A.xy*B.xy"}}, Geom_Rotor2);
    describe(register_shape(r, "geom/rotor3/dot", &dot<Rotor3>), "Dot Product", rotor_dot, ab,
             {{"Result", "Result = A.s*B.s + A.xy*B.xy + A.zx*B.zx + A.yz*B.yz"}}, Geom_Rotor3);

    // Cross and wedge of two Vec3 compute the same three numbers and differ in the type that
    // carries them. For (1, 0, 0) and (0, 1, 0) the cross product has z = 1 and the wedge product
    // has xy = 1.
    describe(register_shape(r, "geom/vec3/cross", &vec3_cross), "Cross Product",
             "Computes the cross product of two vectors.", ab, {{"Result", "Result = A x B"}}, Geom_Vector3);
    // The result type differs from the operand type from here on: two Vec2 give a Bivec2 here and
    // a Rotor2 in the geometric product, and two Vec3 give a Bivec3 and a Rotor3.
    describe(register_shape(r, "geom/vec2/wedge", &vec2_wedge), "Wedge Product", wedge_help, ab,
             {{"Result", "Result = A ^ B"}}, Geom_Vector2);
    describe(register_shape(r, "geom/vec3/wedge", &vec3_wedge), "Wedge Product", wedge_help, ab,
             {{"Result", "Result = A ^ B"}}, Geom_Vector3);
    describe(register_shape(r, "geom/vec2/geom", &vec2_geom), "Geometric Product", geom_help, ab,
             {{"Result", "Result = A * B"}}, Geom_Vector2);
    describe(register_shape(r, "geom/vec3/geom", &vec3_geom), "Geometric Product", geom_help, ab,
             {{"Result", "Result = A * B"}}, Geom_Vector3);
}

// Adds the last 16 nodes, which build, apply, combine and take apart rotors, along with reflect
// and the bivector made from an axis. Angles are in radians on every pin, since the operations
// pass them to std::cos and std::sin and obtain them from std::acos and std::atan2.
void register_rotations(registry::Registry& r) {
    using enum GeomCategory;
    // Shared by the nodes whose single output carries no description. The two nodes that extract
    // angles name their outputs themselves.
    const std::initializer_list<OutputDoc> result = {{"Result", ""}};

    describe(register_shape(r, "geom/bivec3/from_axis", &bivec3_from_axis), "Bivec3 from Axis",
             "Creates a bivector which represents the same plane of rotation as a given normalized axis vector.",
             {"Axis"}, {{"Result", "Result = [Axis.yz, -Axis.zx, Axis.xy]"}}, Geom_Bivector3);
    describe(register_shape(r, "geom/vec2/rotate", &vec2_rotate), "Rotate", rotate_help, {"Vector", "Rotor"}, result,
             Geom_Vector2);
    describe(register_shape(r, "geom/vec3/rotate", &vec3_rotate), "Rotate", rotate_help, {"Vector", "Rotor"}, result,
             Geom_Vector3);
    // For rotors this operation composes instead of turning a vector. In two dimensions the angles
    // simply add, so swapping Rotor1 and Rotor2 gives the same rotation.
    describe(register_shape(r, "geom/rotor2/rotate", &rotor2_rotate), "Rotate", "Compose two 2d rotations.",
             {"Rotor1", "Rotor2"}, result, Geom_Rotor2);
    // In three dimensions the order counts: `vec3_rotate` with the composed rotor turns a vector
    // by Rotor2 first and by Rotor1 second.
    describe(register_shape(r, "geom/rotor3/rotate", &rotor3_rotate), "Rotate", "Compose two 3d rotations.",
             {"Rotor1", "Rotor2"}, result, Geom_Rotor3);
    describe(register_shape(r, "geom/vec2/reflect", &reflect<Vec2>), "Reflect", reflect_help, {"Vector", "Normal"},
             result, Geom_Vector2);
    describe(register_shape(r, "geom/vec3/reflect", &reflect<Vec3>), "Reflect", reflect_help, {"Vector", "Normal"},
             result, Geom_Vector3);
    describe(register_shape(r, "geom/vec4/reflect", &reflect<Vec4>), "Reflect", reflect_help, {"Vector", "Normal"},
             result, Geom_Vector4);
    describe(register_shape(r, "geom/rotor2/from_angle", &rotor2_from_angle), "from Angle",
             "Creates a 2D rotor from an angle.", {"Angle"}, result, Geom_Rotor2);
    // The inputs have the same order as the outputs of the to_euler node below, so the two can be
    // wired pin to pin.
    describe(register_shape(r, "geom/rotor3/from_euler", &rotor3_from_euler), "from Euler",
             "Creates a 3D rotor from Euler angles.", {"Yaw", "Pitch", "Roll"}, result, Geom_Rotor3);
    // The single component of Plane scales the sine part. With xy = 1 the rotor equals the one
    // made from the angle alone, and with xy = -1 it turns the opposite way.
    describe(register_shape(r, "geom/rotor2/from_angle_plane", &rotor2_from_angle_plane), "from Angle+Plane",
             "Creates a 2D rotor from an angle and a plane of rotation.", {"Angle", "Plane"}, result, Geom_Rotor2);
    describe(register_shape(r, "geom/rotor3/from_angle_plane", &rotor3_from_angle_plane), "from Angle+Plane",
             "Creates a 3D rotor from an angle and a plane of rotation.", {"Angle", "Plane"}, result, Geom_Rotor3);
    describe(register_shape(r, "geom/rotor2/rotation_between", &rotor2_rotation_between), "from Rotation",
             "Creates a 2D rotor representing the minimal rotation between two vectors. Returns NaN if either vector "
             "is zero, or vectors are colinear.",
             {"A", "B"}, result, Geom_Rotor2);
    describe(register_shape(r, "geom/rotor3/rotation_between", &rotor3_rotation_between), "from Rotation",
             "Creates a 3D rotor representing the minimal rotation between two vectors. Returns NaN if either vector "
             "is zero, or vectors are colinear.",
             {"A", "B"}, result, Geom_Rotor3);
    describe(register_shape(r, "geom/rotor2/to_angle", &rotor2_to_angle), "to Angle",
             "Extracts the angle from a 2D rotor.", {"Rotor"}, {{"Angle", ""}}, Geom_Rotor2);
    // The only node here with three outputs. `rotor3_to_euler` returns one EulerAngles value, and
    // the docs list its parts in the order in which that function fills them.
    describe(register_shape(r, "geom/rotor3/to_euler", &rotor3_to_euler), "to Euler",
             "Extracts Euler angles from a 3D rotor.", {"Rotor"}, {{"Yaw", ""}, {"Pitch", ""}, {"Roll", ""}},
             Geom_Rotor3);
}


}  // namespace

// Serves as the callback given to `defer_nodes` below. The order of the three calls produces the
// order of `geometry_node_names`: entries 1 to 24, then 25 to 50, then 51 to 66.
void register_geometry_nodes(registry::Registry& registry) {
    register_arithmetic(registry);
    register_metrics(registry);
    register_rotations(registry);
}

support::Result<void> register_geometry(const registry::RegistryHandle& registry) {
    // The guard stays in scope until the function returns, so the categories, types and announced
    // names go in under a single lock.
    auto guard = registry->write();
    if (!guard) return support::fail(std::string(registry::poisoned_lock_text));
    // The first star opens the checked result, the second goes through the lock guard to the
    // registry itself.
    registry::Registry& r = **guard;
    r.register_geometry_categories();
    // The data types precede the node names because the signatures of the nodes refer to these
    // types.
    registry::register_geometry_types(r);
    // The names array has static storage and so outlives any later use of it. It has to agree with
    // what the callback registers, since lookups before that moment can only go by the announced
    // names.
    r.defer_nodes(geometry_node_names, &register_geometry_nodes);
    return {};
}

}  // namespace exec_graph_runner::nodes::geometry
