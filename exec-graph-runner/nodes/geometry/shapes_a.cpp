// The definitions of the first half of the plain shapes and of the folding shapes.

#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/nodes/geometry/shapes.hpp"

namespace exec_graph_runner::nodes::geometry {

// One list entry becomes one overload: X(double, Vec2, Vec2) gives a register_shape whose fn is
// Result<double> (*)(const Vec2&, const Vec2&). The tail after R must hold at least one type, or
// the expansion ends in a stray comma.
#define EGR_GEOM_DEFINE_PLAIN(R, ...)                                                                       \
    registry::NodeDocs& register_shape(registry::Registry& registry, std::string_view name,                   \
                                       PlainFn<R, __VA_ARGS__> fn) {                                          \
        return node::register_fn(registry, name, fn);                                                        \
    }
// The separate name is needed: FoldFn<Vec3> is the same pointer type as PlainFn<Vec3, Vec3, Vec3>,
// so one shared name would define the same function twice.
#define EGR_GEOM_DEFINE_FOLD(T)                                                                                \
    registry::NodeDocs& register_fold_shape(registry::Registry& registry, std::string_view name, FoldFn<T> fn) { \
        return node::register_fold_fn(registry, name, fn);                                                     \
    }

EGR_GEOM_PLAIN_SHAPES_A(EGR_GEOM_DEFINE_PLAIN)
EGR_GEOM_FOLD_SHAPES(EGR_GEOM_DEFINE_FOLD)

}  // namespace exec_graph_runner::nodes::geometry
