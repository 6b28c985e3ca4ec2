#pragma once
// Registration of geometry function nodes, one overload per function shape: 41 plain shapes
// and 7 folding ones. Each overload is defined once, in shapes_*.cpp, which are the only
// files that instantiate the function-node definitions; the catalogue calls the overloads
// and so never instantiates one.
//
// Each list entry is (result, parameters...).

#include <string_view>

#include "exec-graph-runner/nodes/geometry/functions.hpp"
#include "exec-graph-runner/registry/docs.hpp"

namespace exec_graph_runner::registry {
class Registry;
}

// Plain shapes, first half.
#define EGR_GEOM_PLAIN_SHAPES_A(X)    \
    X(Vec2, double)                   \
    X(Vec3, double)                   \
    X(Vec4, double)                   \
    X(double, Vec2, Vec2)             \
    X(double, Vec3, Vec3)             \
    X(double, Vec4, Vec4)             \
    X(Vec2, Vec2)                     \
    X(Vec3, Vec3)                     \
    X(Vec4, Vec4)                     \
    X(Bivec2, Bivec2)                 \
    X(Bivec3, Bivec3)                 \
    X(double, Vec2)                   \
    X(double, Vec3)                   \
    X(double, Vec4)                   \
    X(double, Bivec2)                 \
    X(double, Bivec3)                 \
    X(double, Rotor2)                 \
    X(double, Rotor3)                 \
    X(Rotor2, Rotor2)                 \
    X(Rotor3, Rotor3)

// Plain shapes, second half.
#define EGR_GEOM_PLAIN_SHAPES_B(X)    \
    X(double, Bivec2, Bivec2)         \
    X(double, Bivec3, Bivec3)         \
    X(double, Rotor2, Rotor2)         \
    X(double, Rotor3, Rotor3)         \
    X(Vec3, Vec3, Vec3)               \
    X(Bivec2, Vec2, Vec2)             \
    X(Bivec3, Vec3, Vec3)             \
    X(Rotor2, Vec2, Vec2)             \
    X(Rotor3, Vec3, Vec3)             \
    X(Bivec3, Vec3)                   \
    X(Vec2, Vec2, Rotor2)             \
    X(Vec3, Vec3, Rotor3)             \
    X(Rotor2, Rotor2, Rotor2)         \
    X(Rotor3, Rotor3, Rotor3)         \
    X(Vec2, Vec2, Vec2)               \
    X(Vec4, Vec4, Vec4)               \
    X(Rotor2, double)                 \
    X(Rotor3, double, double, double) \
    X(Rotor2, double, Bivec2)         \
    X(Rotor3, double, Bivec3)         \
    X(EulerAngles, Rotor3)

#define EGR_GEOM_FOLD_SHAPES(X) X(Vec2) X(Vec3) X(Vec4) X(Bivec2) X(Bivec3) X(Rotor2) X(Rotor3)

namespace exec_graph_runner::nodes::geometry {

template <class R, class... A>
using PlainFn = Result<R> (*)(const A&...);
template <class T>
using FoldFn = Result<T> (*)(const T&, const T&);

#define EGR_GEOM_DECLARE_PLAIN(R, ...) \
    registry::NodeDocs& register_shape(registry::Registry& registry, std::string_view name, PlainFn<R, __VA_ARGS__> fn);
#define EGR_GEOM_DECLARE_FOLD(T) \
    registry::NodeDocs& register_fold_shape(registry::Registry& registry, std::string_view name, FoldFn<T> fn);

// `node::register_fn` for the plain shapes.
EGR_GEOM_PLAIN_SHAPES_A(EGR_GEOM_DECLARE_PLAIN)
EGR_GEOM_PLAIN_SHAPES_B(EGR_GEOM_DECLARE_PLAIN)
// `node::register_fold_fn` for the folding shapes.
EGR_GEOM_FOLD_SHAPES(EGR_GEOM_DECLARE_FOLD)

#undef EGR_GEOM_DECLARE_PLAIN
#undef EGR_GEOM_DECLARE_FOLD

}  // namespace exec_graph_runner::nodes::geometry
