#pragma once
// For components that register value types of their own with `register_type`: the bodies
// of the per-type pieces it gathers (descriptors, JSON forms and entries, option and array
// tables), so that they are instantiated for the component's types. The component's type
// brings its own `TypeNames`, reflection implementation (`core::detail::Impl`) and JSON
// form (`core::json_detail::Form`). Include it in the few files that register such types.

#include "exec-graph-runner/core/json_forms_impl.hpp"
#include "exec-graph-runner/core/reflect_impl.hpp"
#include "exec-graph-runner/nodes/containers/array_ops_impl.hpp"
#include "exec-graph-runner/nodes/containers/option_ops_impl.hpp"
#include "exec-graph-runner/registry/register_type.hpp"
