// Descriptors and tables of the text, identifier and JSON types with their optional and
// array forms, and of the types without forms (markers, enum and bitmask values).
#include "exec-graph-runner/core/reflect_impl.hpp"
#include "exec-graph-runner/core/type_list.hpp"

EGR_OTHER_ELEMENT_TYPES(EGR_INSTANTIATE_FORMS)
EGR_INSTANTIATE_TYPE(::exec_graph_runner::node::Flow)
EGR_INSTANTIATE_TYPE(::exec_graph_runner::node::Wildcard)
EGR_INSTANTIATE_TYPE(::exec_graph_runner::node::EnumValue)
EGR_INSTANTIATE_TYPE(::exec_graph_runner::node::BitmaskValue)
