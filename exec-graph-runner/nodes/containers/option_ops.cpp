// The option operation tables of the core element types.

#include "exec-graph-runner/core/type_list.hpp"
#include "exec-graph-runner/nodes/containers/option_ops_impl.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::nodes::containers {

// These definitions pair with the extern template declarations in option_ops_impl.hpp. An element
// type missing here would compile elsewhere but leave its option_record unresolved at link time.
#define EGR_OPTION_OPS_INSTANCE(T) template ReflectOption option_record<T>();
EGR_ELEMENT_TYPES(EGR_OPTION_OPS_INSTANCE)
#undef EGR_OPTION_OPS_INSTANCE

void install_option_tables(registry::Registry& r) {
// An element type whose option type the registry does not know is skipped without an error, so the
// option types have to be registered before this runs.
#define EGR_OPTION_OPS_INSTALL(T)                                                                \
    if (r.data_type_of(&core::type_of<core::Option<T>>()))                                       \
        registry::register_trait_impl<core::Option<T>>(r, option_record<T>());
    EGR_ELEMENT_TYPES(EGR_OPTION_OPS_INSTALL)
#undef EGR_OPTION_OPS_INSTALL
}

}  // namespace exec_graph_runner::nodes::containers
