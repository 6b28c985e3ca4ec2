// The array operation tables of the core element types (the scalar ones here, the others in
// array_ops_other.cpp, so that the two halves compile in parallel).

#include "exec-graph-runner/core/type_list.hpp"
#include "exec-graph-runner/nodes/containers/array_ops_impl.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::nodes::containers {

#define EGR_ARRAY_OPS_INSTANCE(T) template ReflectArray array_record<T>();
EGR_SCALAR_ELEMENT_TYPES(EGR_ARRAY_OPS_INSTANCE)
#undef EGR_ARRAY_OPS_INSTANCE

void install_array_tables(registry::Registry& r) {
#define EGR_ARRAY_OPS_INSTALL(T)                                                                 \
    if (r.data_type_of(&core::type_of<core::Array<T>>()))                                        \
        registry::register_trait_impl<core::Array<T>>(r, array_record<T>());
    EGR_ELEMENT_TYPES(EGR_ARRAY_OPS_INSTALL)
#undef EGR_ARRAY_OPS_INSTALL
}

}  // namespace exec_graph_runner::nodes::containers
