#pragma once
// Bodies of the option operation table; included only by the instantiation files.

#include "exec-graph-runner/core/element_ops.hpp"
#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/core/type_list.hpp"
#include "exec-graph-runner/nodes/containers/option_ops.hpp"

namespace exec_graph_runner::nodes::containers {

namespace detail {

template <class T>
support::Result<core::Value> option_make_none() {
    return core::Value::make(core::Option<T>{});
}

template <class T, bool Some>
support::Result<bool> option_holds(core::Ref option) {
    const core::Option<T>* o = option.template downcast<core::Option<T>>();
    if (o == nullptr) return support::fail(std::string(core::invalid_type_text));
    return o->has_value() == Some;
}

}  // namespace detail

template <class T>
ReflectOption option_record() {
    return {&core::reflect_option_make_some<T>,       &detail::option_make_none<T>,
            &detail::option_holds<T, true>,           &detail::option_holds<T, false>,
            &core::reflect_option_unwrap_or<T>,       &core::reflect_option_unwrap_or_error<T>};
}

// The tables of the catalogue's element types are instantiated once, in option_ops.cpp: a unit
// that sees these bodies (a type's registration with register_type_impl.hpp, and every later
// file of its unity batch) uses those.
#define EGR_OPTION_OPS_EXTERN(T) extern template ReflectOption option_record<T>();
EGR_ELEMENT_TYPES(EGR_OPTION_OPS_EXTERN)
#undef EGR_OPTION_OPS_EXTERN

}  // namespace exec_graph_runner::nodes::containers
