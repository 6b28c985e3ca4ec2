#pragma once
// Registration of one compiled value type T as a data type: its name and docs, the type
// identities of its three forms (single, option, array), their nine Default/Serialize/
// Deserialize entries, the make and break nodes of a struct type with named fields, and
// the option and array operation tables.
//
// The template only gathers T's pieces; the steps run in register_type.cpp. The pieces of
// the catalogue types are instantiated once in their own files; a component that registers
// a value type of its own includes register_type_impl.hpp, which brings their bodies.

#include <string>
#include <string_view>

#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/core/json_forms.hpp"
#include "exec-graph-runner/nodes/containers/array_ops.hpp"
#include "exec-graph-runner/nodes/containers/option_ops.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::registry {

namespace detail {

struct FormEntries {
    const core::TypeInfo* type = nullptr;
    DefaultFn default_fn;
    SerializeFn serialize_fn;
    DeserializeFn deserialize_fn;
};

// Everything of T that the registration stores.
struct TypeRegistration {
    FormEntries single;
    FormEntries option;
    FormEntries array;
    nodes::containers::ReflectOption option_ops;
    nodes::containers::ReflectArray array_ops;
};

template <class T>
[[nodiscard]] FormEntries form_entries() {
    return {&core::type_of<T>(), core::default_entry<T>(), core::serialize_entry<T>(), core::deserialize_entry<T>()};
}

// The steps, in order: name (a refused name stops the program with the type table's
// error), docs, single form, struct step, option form, array form. The caller holds the
// registry's write lock.
ScalarDataTypeId register_type_erased(Registry& registry, std::string_view name, std::string description,
                                      Color theme, TypeCategory category, TypeRegistration pieces);

}  // namespace detail

// Registers T as the data type `name` (help text `description`, catalogue colour `theme`
// and group `category`) and returns its scalar id, the scalar of all three forms. Every
// failure is a programming error of the caller and stops the program.
template <class T>
ScalarDataTypeId register_type(Registry& registry, std::string_view name, std::string description, Color theme,
                               TypeCategory category) {
    return detail::register_type_erased(
        registry, name, std::move(description), theme, category,
        detail::TypeRegistration{detail::form_entries<T>(), detail::form_entries<core::Option<T>>(),
                                 detail::form_entries<core::Array<T>>(), nodes::containers::option_record<T>(),
                                 nodes::containers::array_record<T>()});
}

}  // namespace exec_graph_runner::registry
