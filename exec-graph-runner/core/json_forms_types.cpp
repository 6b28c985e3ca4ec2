// JSON forms and conversion entries of every form of every catalogue type.
#include "exec-graph-runner/core/json_forms_impl.hpp"
#include "exec-graph-runner/core/type_list.hpp"

#define EGR_JSON_FORMS_INSTANCE(T) EGR_JSON_FORMS(, T)
EGR_ELEMENT_TYPES(EGR_JSON_FORMS_INSTANCE)
