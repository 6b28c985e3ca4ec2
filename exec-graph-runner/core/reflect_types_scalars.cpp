// Descriptors and tables of the scalar types and their optional and array forms.
#include "exec-graph-runner/core/reflect_impl.hpp"
#include "exec-graph-runner/core/type_list.hpp"

EGR_SCALAR_ELEMENT_TYPES(EGR_INSTANTIATE_FORMS)
