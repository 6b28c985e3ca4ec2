// The array operation tables of the string, identifier, JSON and geometry element types.

#include "exec-graph-runner/core/type_list.hpp"
#include "exec-graph-runner/nodes/containers/array_ops_impl.hpp"

namespace exec_graph_runner::nodes::containers {

#define EGR_ARRAY_OPS_INSTANCE(T) template ReflectArray array_record<T>();
EGR_OTHER_ELEMENT_TYPES(EGR_ARRAY_OPS_INSTANCE)
EGR_GEOM_ELEMENT_TYPES(EGR_ARRAY_OPS_INSTANCE)
#undef EGR_ARRAY_OPS_INSTANCE

}  // namespace exec_graph_runner::nodes::containers
