// The definitions of the second half of the plain shapes.

#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/nodes/geometry/shapes.hpp"

namespace exec_graph_runner::nodes::geometry {

// The first entry, X(double, Bivec2, Bivec2), gives R = double and leaves both Bivec2 as parameter
// types.
#define EGR_GEOM_DEFINE_PLAIN(R, ...)                                                                     \
    registry::NodeDocs& register_shape(registry::Registry& registry, std::string_view name,                 \
                                       PlainFn<R, __VA_ARGS__> fn) {                                        \
        return node::register_fn(registry, name, fn);                                                      \
    }

// A shape listed here must not also stand in the first list, or the same overload would be defined
// in two source files and fail to link.
EGR_GEOM_PLAIN_SHAPES_B(EGR_GEOM_DEFINE_PLAIN)

}  // namespace exec_graph_runner::nodes::geometry
