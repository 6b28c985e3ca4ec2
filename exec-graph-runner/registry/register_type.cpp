/*
 * Stores the gathered pieces of one value type in the registry, using a single scalar id for its
 * plain, option and array forms. The scalar id comes first, since the docs, identities and entries
 * are all keyed by it or by ids built from it. The single form is then registered directly, while
 * the two container forms share a helper that also attaches their operation tables. Failed checks
 * end in support::fatal instead of returning an error.
 */
#include "exec-graph-runner/registry/register_type.hpp"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "exec-graph-runner/registry/struct_nodes.hpp"
#include "support/text/debug.hpp"

namespace exec_graph_runner::registry::detail {

namespace {

constexpr std::string_view container_trait_assertion =
    "assertion failed: self.get_trait_name(GraphTraitId::of::<D>()).is_none()";

// Moves the three functions out of the form, so a form can be stored once; its type pointer stays
// usable.
void insert_entries(Registry& registry, DataTypeId id, FormEntries& form) {
    insert_type_data(registry, id, std::move(form.default_fn));
    insert_type_data(registry, id, std::move(form.serialize_fn));
    insert_type_data(registry, id, std::move(form.deserialize_fn));
}

// Pairs a container form with its id, attaches its operation table to the form's
// reflection registration and checks that the table's record type is no graph trait.
template <class D>
void register_container_form(Registry& registry, DataTypeId id, FormEntries& form, D table) {
    // Must precede the lookup below: pairing the type with its id also creates the reflection
    // registration that the table is put into.
    registry.add_type_identity(form.type, id);
    TypeDataRecords* registration = registry.reflection_registration(form.type);
    if (registration == nullptr)
        support::fatal(fmt::format("type data attached to `{}`, which is not registered", form.type->type_path));
    registration->put(record_type_id<D>(), std::make_shared<const D>(table));
    if (!registry.data_type_of(form.type))
        support::fatal(fmt::format("no data type paired with `{}`", form.type->type_path));
    // Graph traits belong to scalar types, so a container's table must not be stored under an id
    // that is registered as a trait.
    if (registry.get_trait_name(record_type_id<D>()) != nullptr) support::fatal(container_trait_assertion);
    insert_entries(registry, id, form);
}

}  // namespace

ScalarDataTypeId register_type_erased(Registry& registry, std::string_view name, std::string description,
                                      Color theme, TypeCategory category, TypeRegistration pieces) {
    TypeDocs docs = new_type_docs(std::string(name), category);
    set_type_help_text(docs, std::move(description));
    docs.theme = theme;

    auto added = registry.types().add_type_name(name);
    if (!added) support::fatal(support::text::debug(added.error()));
    const ScalarDataTypeId scalar = *added;
    registry.set_type_docs(scalar, std::move(docs));

    // If the table issued scalar 7, the three forms become (7, Single), (7, Option) and (7,
    // Array).
    const DataTypeId single = DataTypeId::concrete(scalar, ContainerKind::Single);
    registry.add_type_identity(pieces.single.type, single);
    insert_entries(registry, single, pieces.single);
    if (registry.reflection_registration(pieces.single.type) == nullptr)
        support::fatal(fmt::format("no reflection registration of `{}`", pieces.single.type->type_path));
    // Runs once the single form has its identity and entries, but before the option and array
    // forms have theirs.
    register_struct_nodes(registry, *pieces.single.type, name, scalar, single);

    register_container_form(registry, DataTypeId::concrete(scalar, ContainerKind::Option), pieces.option,
                            pieces.option_ops);
    register_container_form(registry, DataTypeId::concrete(scalar, ContainerKind::Array), pieces.array,
                            pieces.array_ops);
    return scalar;
}

}  // namespace exec_graph_runner::registry::detail
