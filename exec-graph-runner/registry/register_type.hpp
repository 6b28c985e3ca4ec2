#pragma once
// Registration of one compiled value type: its name, docs, the type identities of its
// three forms and their nine conversion entries.

#include <string>
#include <string_view>

#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/core/json_forms.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::registry {

namespace detail {
// The name and docs; a name the type table refuses stops the program.
ScalarDataTypeId register_type_row(Registry& registry, std::string_view name, std::string description, Color theme,
                                   TypeCategory category);
}  // namespace detail

// Registers T as the data type `name` with its option and array forms and gives every form
// its Default, Serialize and Deserialize entries (marking those traits where registered).
// T must be one of the catalogue value types, whose entries are instantiated once.
template <class T>
ScalarDataTypeId register_type(Registry& registry, std::string_view name, std::string description, Color theme,
                               TypeCategory category) {
    const ScalarDataTypeId scalar = detail::register_type_row(registry, name, std::move(description), theme, category);
    const DataTypeId single = DataTypeId::concrete(scalar, ContainerKind::Single);
    const DataTypeId option = DataTypeId::concrete(scalar, ContainerKind::Option);
    const DataTypeId array = DataTypeId::concrete(scalar, ContainerKind::Array);
    registry.add_type_identity(&core::type_of<T>(), single);
    registry.add_type_identity(&core::type_of<core::Option<T>>(), option);
    registry.add_type_identity(&core::type_of<core::Array<T>>(), array);
    insert_type_data(registry, single, core::default_entry<T>());
    insert_type_data(registry, single, core::serialize_entry<T>());
    insert_type_data(registry, single, core::deserialize_entry<T>());
    insert_type_data(registry, option, core::default_entry<core::Option<T>>());
    insert_type_data(registry, option, core::serialize_entry<core::Option<T>>());
    insert_type_data(registry, option, core::deserialize_entry<core::Option<T>>());
    insert_type_data(registry, array, core::default_entry<core::Array<T>>());
    insert_type_data(registry, array, core::serialize_entry<core::Array<T>>());
    insert_type_data(registry, array, core::deserialize_entry<core::Array<T>>());
    return scalar;
}

}  // namespace exec_graph_runner::registry
