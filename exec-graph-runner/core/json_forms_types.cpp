// JSON forms and conversion entries of every form of every catalogue type.
#include "exec-graph-runner/core/json_forms_impl.hpp"
#include "exec-graph-runner/core/type_list.hpp"

#define EGR_JSON_TYPE(T)                                                                                   \
    template support::Result<T> exec_graph_runner::core::from_json<T>(boost::json::value);                \
    template support::Result<boost::json::value> exec_graph_runner::core::to_json<T>(const T&);           \
    template support::Result<boost::json::value> exec_graph_runner::core::serialize_typed<T>(             \
        exec_graph_runner::core::Ref);                                                                     \
    template support::Result<exec_graph_runner::core::Value> exec_graph_runner::core::deserialize_typed<T>( \
        boost::json::value);                                                                               \
    template exec_graph_runner::core::Value exec_graph_runner::core::default_typed<T>();                   \
    template exec_graph_runner::registry::DefaultFn exec_graph_runner::core::default_entry<T>();           \
    template exec_graph_runner::registry::SerializeFn exec_graph_runner::core::serialize_entry<T>();       \
    template exec_graph_runner::registry::DeserializeFn exec_graph_runner::core::deserialize_entry<T>();

#define EGR_JSON_FORMS(T)                                   \
    EGR_JSON_TYPE(T)                                        \
    EGR_JSON_TYPE(::exec_graph_runner::core::Option<T>)     \
    EGR_JSON_TYPE(::exec_graph_runner::core::Array<T>)

EGR_ELEMENT_TYPES(EGR_JSON_FORMS)
