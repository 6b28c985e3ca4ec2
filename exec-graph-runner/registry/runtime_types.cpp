/*
 * Registers struct, enum and bitmask types described by data at run time, with their docs, nodes
 * and per-type records, and holds the functions those records call. Registration first checks that
 * the node names are free, then enters the type and its docs, and only then adds nodes and
 * records. One shared field or variant list ties a type together: its nodes, docs and record
 * closures all hold it. Struct conversions go through the records of the field types, while enums
 * and bitmasks are written as plain numbers. The lookups at the end read the variant list back
 * from the docs.
 */
#include "exec-graph-runner/registry/runtime_types.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/registry/runtime_nodes.hpp"
#include "exec-graph-runner/registry/serialize.hpp"
#include "exec-graph-runner/registry/traits.hpp"
#include "support/json/integer.hpp"
#include "support/json/write.hpp"

namespace exec_graph_runner::registry {

namespace {

using node::BitmaskValue;
using node::EnumValue;

// Returns an error for the first name already taken. `register_node_value` would stop the program
// on a duplicate, so callers run this first, and before they enter the type, so that a refused
// call does not leave a type behind without its nodes.
std::expected<void, GraphError> names_free(const Registry& registry, std::initializer_list<std::string_view> names) {
    for (auto name : names)
        if (registry.has_node(name))
            return std::unexpected(GraphError(fmt::format("node with name `{}` already registered", name)));
    return {};
}

// ---- operator records of enum and bitmask values ----

template <class V>
std::uint32_t number_of(const V& v) {
    // The two value types keep their number under different member names; this is the one place
    // that has to know it, so the templates below can serve both.
    if constexpr (std::is_same_v<V, EnumValue>) return v.value;
    else return v.bits;
}

// A null reference or a value of another type on either side gives the invalid-type error, not
// `false`. Only the numbers are compared, not the lists the values carry, so variants order by
// number and not by position: with A = 5 listed before B = 2, B is less than A.
template <class V, class Cmp>
support::Result<bool> compare(core::Ref a, core::Ref b) {
    const V* x = a ? a.downcast<V>() : nullptr;
    const V* y = b ? b.downcast<V>() : nullptr;
    if (x == nullptr || y == nullptr) return support::fail(std::string(core::invalid_type_text));
    return Cmp{}(number_of(*x), number_of(*y));
}

// Fails with the same invalid-type error as `compare` when the reference is null or holds
// something other than V.
template <class V>
support::Result<std::string> value_to_string(core::Ref a) {
    const V* x = a ? a.downcast<V>() : nullptr;
    if (x == nullptr) return support::fail(std::string(core::invalid_type_text));
    if constexpr (std::is_same_v<V, EnumValue>) return node::enum_value_to_string(*x);
    else return node::bitmask_value_to_string(*x);
}

// These records hold plain function pointers that depend on V alone, so all run-time enums share
// one set and all bitmasks another. Nothing about the registered type is captured; whatever list
// is needed comes with the value.
template <class V>
void insert_operator_records(Registry& registry, DataTypeId id) {
    insert_type_data(registry, id, ReflectToString{&value_to_string<V>});
    insert_type_data(registry, id,
                     ReflectOrd{&compare<V, std::less<>>, &compare<V, std::less_equal<>>, &compare<V, std::greater<>>,
                                &compare<V, std::greater_equal<>>});
    insert_type_data(registry, id, ReflectEq{&compare<V, std::equal_to<>>, &compare<V, std::not_equal_to<>>});
}

// `expected` is the complete error text for a null reference or a value of another type. The
// number is widened to 64 bits unsigned, the form that `number_from_json` accepts back.
template <class V>
support::Result<boost::json::value> serialize_number(core::Ref value, std::string_view expected) {
    const V* x = value ? value.downcast<V>() : nullptr;
    if (x == nullptr) return support::fail(std::string(expected));
    return boost::json::value(std::uint64_t{number_of(*x)});
}

// Turns a JSON number into a V that carries `list`. The number is not looked up in the list, so an
// enum number without a variant is accepted here and is refused only when a switch node runs on
// it.
template <class V>
support::Result<core::Value> number_from_json(const VariantList& list, const boost::json::value& tree,
                                              std::string_view invalid) {
    if (tree.is_uint64()) {
        const std::uint64_t n = tree.get_uint64();
        // The bound keeps the narrowing cast lossless: 4294967295 is accepted, while 4294967296
        // would wrap to 0 and falls through to the error below instead.
        if (n <= 0xFFFFFFFFull) return core::Value::make(V{list, static_cast<std::uint32_t>(n)});
    } else if (!support::json::is_number(tree)) {
        return support::fail("expected number");
    }
    // Two cases end here: an unsigned number above 32 bits, and a number not held as unsigned. The
    // offending JSON is appended to the prefix, as in "invalid enum: 4294967296".
    std::string text(invalid);
    support::json::write_json(text, tree);
    return support::fail(std::move(text));
}

// Completes the docs that `register_type_docs` created, so it must run after it; a missing entry
// stops the program. Enums and bitmasks pass null for `fields` and structs pass null for
// `variants`. The kind and variants set here are what `enum_variants_of` and `bitmask_flags_of`
// read later.
void mark_docs(Registry& registry, ScalarDataTypeId scalar, TypeDocsKind kind, VariantList variants, FieldList fields,
               Color theme) {
    TypeDocs* docs = registry.type_docs(scalar);
    if (docs == nullptr) support::fatal("run-time type without docs");
    docs->kind = kind;
    docs->variants = std::move(variants);
    docs->fields = std::move(fields);
    docs->theme = theme;
}

// Stops the program if the name is taken, so callers must have passed it through `names_free`. The
// docs are built by the caller and have to list pins in the order of the definition's signature.
void install_node(Registry& registry, std::string_view name, std::shared_ptr<const node::NodeDefinition> definition,
                  NodeDocs docs, CoreCategory category) {
    NodeDocs& entry = registry.register_node_value(name, std::move(definition));
    set_node_docs(entry, std::move(docs));
    entry.set_core_category(category);
}

// Shared path of enum and bitmask registration, with V choosing the branch. Errors can come from
// the variant list, a taken node name or the type registration, and all three are settled before
// the first record or node is added.
template <class V>
std::expected<ScalarDataTypeId, GraphError> register_enum_like(Registry& registry,
                                                               std::optional<DataTypeId> existing_type,
                                                               std::string_view name, std::string description,
                                                               std::span<const EnumVariantSpec> specs,
                                                               TypeCategory category) {
    constexpr bool is_enum = std::is_same_v<V, EnumValue>;
    // The specs are copied out of the caller's span, so the caller need not keep them; from here
    // on everything shares `variants`.
    auto list = make_variant_list(std::vector<EnumVariantSpec>(specs.begin(), specs.end()));
    if (!list) return std::unexpected(GraphError(list.error().message()));
    const VariantList variants = std::move(*list);
    const std::string switch_name = fmt::format("enum/{}/switch", name);
    const std::string make_name = fmt::format("bitmask/{}/make", name);
    const std::string break_name = fmt::format("bitmask/{}/break", name);
    // An enum has one node and a bitmask two, so only the names that will really be registered are
    // checked; a clash on the others does not matter.
    if (auto free = is_enum ? names_free(registry, {switch_name}) : names_free(registry, {make_name, break_name}); !free)
        return std::unexpected(std::move(free.error()));

    auto scalar = register_type_docs(registry, existing_type, name, std::move(description), category);
    if (!scalar) return scalar;
    // Records go on the concrete id built from the scalar, not on `existing_type` itself.
    const DataTypeId id = DataTypeId::concrete(*scalar);
    if constexpr (is_enum) insert_type_data(registry, id, EnumMarker{});
    else insert_type_data(registry, id, BitmaskMarker{});
    insert_operator_records<V>(registry, id);

    const RuntimeTypeNodeState state{std::string(name), id};
    const std::string type_name = display_type_name(name);
    if constexpr (is_enum) {
        NodeDocs docs;
        docs.set_label("Switch on " + type_name).set_help_text("Selects a branch that matches input value.");
        docs.add_flow_input_doc("", "").add_data_input_doc("Enum", "");
        // One flow output per variant in list order, matching the outputs of `EnumSwitchNode`, so
        // that each label sits on the branch its number selects.
        for (const auto& v : *variants) docs.add_flow_output_doc(v.name, v.description.value_or(""));
        install_node(registry, switch_name, std::make_shared<const EnumSwitchNode>(state, variants), std::move(docs),
                     CoreCategory::Utilities_Enum);
        mark_docs(registry, *scalar, TypeDocsKind::Enum, variants, nullptr, Color::Green);
        // The closure holds the variant list because a default has to be made without any existing
        // value to take the list from.
        insert_type_data(registry, id, std::make_shared<const DefaultFn::element_type>(
                                           [variants](const Registry&) -> support::Result<core::Value> {
                                               return default_enum_value(variants);
                                           }));
        // Needs no list, unlike the default and deserialize records: the number is read from the
        // value itself.
        insert_type_data(registry, id, std::make_shared<const SerializeFn::element_type>(
                                           [](core::Ref v, const Registry&) { return serialize_enum_value(v); }));
        insert_type_data(registry, id, std::make_shared<const DeserializeFn::element_type>(
                                           [variants](boost::json::value tree, const Registry&) {
                                               return enum_value_from_json(variants, tree);
                                           }));
    } else {
        NodeDocs make = make_docs_of(name);
        // Inputs follow the flag order, as `BitmaskMakeNode` reads them by position; the break
        // docs below do the same for its outputs.
        for (const auto& f : *variants) make.add_data_input_doc(f.name, f.description.value_or(""));
        make.add_data_output_doc("Bits", "");
        install_node(registry, make_name, std::make_shared<const BitmaskMakeNode>(state, variants), std::move(make),
                     CoreCategory::Utilities_Bitmask);
        NodeDocs brk = break_docs_of(name);
        brk.add_data_input_doc("Bits", "");
        for (const auto& f : *variants) brk.add_data_output_doc(f.name, f.description.value_or(""));
        install_node(registry, break_name, std::make_shared<const BitmaskBreakNode>(state, variants), std::move(brk),
                     CoreCategory::Utilities_Bitmask);
        mark_docs(registry, *scalar, TypeDocsKind::Bitmask, variants, nullptr, Color::Lime);
        insert_type_data(registry, id, std::make_shared<const DefaultFn::element_type>(
                                           [variants](const Registry&) -> support::Result<core::Value> {
                                               return default_bitmask_value(variants);
                                           }));
        insert_type_data(registry, id, std::make_shared<const SerializeFn::element_type>(
                                           [](core::Ref v, const Registry&) { return serialize_bitmask_value(v); }));
        insert_type_data(registry, id, std::make_shared<const DeserializeFn::element_type>(
                                           [variants](boost::json::value tree, const Registry&) {
                                               return bitmask_value_from_json(variants, tree);
                                           }));
    }
    return scalar;
}

// True for a struct without fields, which therefore gets all three conversion records. Only the
// records present at this moment count: one added to a field type later does not give the struct
// its own.
template <class D>
bool every_field_has(const Registry& registry, const std::vector<StructFieldSpec>& fields) {
    for (const auto& f : fields)
        if (get_type_data<D>(registry, f.data_type) == nullptr) return false;
    return true;
}

}  // namespace


// Without `existing_type` a new scalar type is registered under `name`; with it, the type's scalar
// id is reused and no name is registered. Either way the scalar id comes back, and on an error the
// docs are left untouched.
std::expected<ScalarDataTypeId, GraphError> register_type_docs(Registry& registry,
                                                               std::optional<DataTypeId> existing_type,
                                                               std::string_view name, std::string description,
                                                               TypeCategory category) {
    ScalarDataTypeId scalar;
    if (!existing_type) {
        auto id = registry.register_type_name(name);
        if (!id) return id;
        scalar = *id;
    } else {
        auto id = existing_type->scalar_id();
        if (!id) return std::unexpected(exec_graph_toolbox::error::graph_error_from(id.error()));
        scalar = *id;
    }
    TypeDocs docs = new_type_docs(std::string(name), category);
    docs.help_text = std::move(description);
    // Replaces whatever docs the id had, including the kind and lists of an earlier registration,
    // which is why `mark_docs` has to follow.
    registry.set_type_docs(scalar, std::move(docs));
    return scalar;
}

// Field types should have their records before this is called, since the struct's default,
// serialize and deserialize records are decided here once. The nodes are registered whether or not
// those records can be given.
std::expected<ScalarDataTypeId, GraphError> register_struct_type(Registry& registry,
                                                                 std::optional<DataTypeId> existing_type,
                                                                 std::string_view name, std::string description,
                                                                 std::span<const StructFieldSpec> specs,
                                                                 TypeCategory category) {
    const std::string make_name = fmt::format("struct/{}/make", name);
    const std::string break_name = fmt::format("struct/{}/break", name);
    // Both names are checked before the type is entered, so a clash on the break node cannot leave
    // the make node registered alone.
    if (auto free = names_free(registry, {make_name, break_name}); !free) return std::unexpected(std::move(free.error()));
    auto scalar = register_type_docs(registry, existing_type, name, std::move(description), category);
    if (!scalar) return scalar;
    const DataTypeId id = DataTypeId::concrete(*scalar);
    // Copies the specs out of the caller's span into one list, held from here on by both nodes,
    // the docs and the record closures.
    const FieldList fields = std::make_shared<const std::vector<StructFieldSpec>>(specs.begin(), specs.end());

    StructNodeData make{std::string(name), id, fields};
    // The docs must be built before `make` is moved into the node below; the same holds for `brk`.
    NodeDocs make_docs = make_node_docs(make);
    install_node(registry, make_name, std::make_shared<const RuntimeStructMakeNode>(std::move(make)),
                 std::move(make_docs), CoreCategory::Utilities_Struct);
    StructNodeData brk{std::string(name), id, fields};
    NodeDocs break_docs = break_node_docs(brk);
    install_node(registry, break_name, std::make_shared<const StructBreakNode>(std::move(brk)), std::move(break_docs),
                 CoreCategory::Utilities_Struct);

    mark_docs(registry, *scalar, TypeDocsKind::Struct, nullptr, fields, Color::Red);

    // The three records are decided separately: if one field type can be serialized but has no
    // default, the struct can be serialized and has no default. The closures take the registry as
    // an argument at each call instead of capturing one.
    if (every_field_has<DefaultFn>(registry, *fields))
        insert_type_data(registry, id, std::make_shared<const DefaultFn::element_type>(
                                           [fields](const Registry& r) { return default_struct_value(fields, r); }));
    if (every_field_has<SerializeFn>(registry, *fields))
        insert_type_data(registry, id, std::make_shared<const SerializeFn::element_type>(
                                           [fields](core::Ref v, const Registry& r) {
                                               return serialize_struct_value(fields, v, r);
                                           }));
    if (every_field_has<DeserializeFn>(registry, *fields))
        insert_type_data(registry, id, std::make_shared<const DeserializeFn::element_type>(
                                           [fields](boost::json::value tree, const Registry& r) {
                                               return struct_value_from_json(fields, std::move(tree), r);
                                           }));
    return scalar;
}

std::expected<ScalarDataTypeId, GraphError> register_enum_type(Registry& registry,
                                                               std::optional<DataTypeId> existing_type,
                                                               std::string_view name, std::string description,
                                                               std::span<const EnumVariantSpec> variants,
                                                               TypeCategory category) {
    return register_enum_like<EnumValue>(registry, existing_type, name, std::move(description), variants, category);
}

std::expected<ScalarDataTypeId, GraphError> register_bitmask_type(Registry& registry,
                                                                  std::optional<DataTypeId> existing_type,
                                                                  std::string_view name, std::string description,
                                                                  std::span<const EnumVariantSpec> flags,
                                                                  TypeCategory category) {
    return register_enum_like<BitmaskValue>(registry, existing_type, name, std::move(description), flags, category);
}

// Passes on the error of `variant_list_from_specs` when it rejects the specs, which ends an enum
// or bitmask registration before anything is entered.
support::Result<VariantList> make_variant_list(std::vector<EnumVariantSpec> specs) {
    return node::variant_list_from_specs(std::move(specs));
}

// Builds the fields in list order and stops at the first one whose type has no default or whose
// default fails. A field that is itself a run-time struct comes back here through its own record.
support::Result<core::Value> default_struct_value(const FieldList& fields, const Registry& registry) {
    core::DynamicStruct out;
    for (const auto& f : *fields) {
        auto entry = require_default(get_type_data<DefaultFn>(registry, f.data_type), registry, f.data_type);
        if (!entry) return std::unexpected(std::move(entry.error()));
        // The three dereferences open the result, the pointer to the record and the shared pointer
        // the record consists of, leaving the function to call.
        auto value = (***entry)(registry);
        if (!value) return value;
        out.insert(f.name, std::move(*value));
    }
    return core::Value::make(std::move(out));
}

// Writes one JSON member per field, keyed by field name. The field list decides what is written,
// so anything else the value holds is left out.
support::Result<boost::json::value> serialize_struct_value(const FieldList& fields, core::Ref value,
                                                           const Registry& registry) {
    // Tests for any struct kind rather than for a dynamic struct, so fields are reached by name
    // below and not by position.
    if (!value || value.kind() != core::Kind::struct_) return support::fail("expected struct");
    boost::json::object out;
    for (const auto& f : *fields) {
        auto entry = require_serializable(get_type_data<SerializeFn>(registry, f.data_type), registry, f.data_type);
        if (!entry) return std::unexpected(std::move(entry.error()));
        auto json = (***entry)(value.field(f.name), registry);
        if (!json) return json;
        out.insert_or_assign(f.name, std::move(*json));
    }
    return boost::json::value(std::move(out));
}

// Every listed field must be present, even one whose type has a default; members that are not in
// the list are ignored. With fields `x` and `y`, the object {"x": 1} fails with "field `y` not
// found".
support::Result<core::Value> struct_value_from_json(const FieldList& fields, boost::json::value tree,
                                                    const Registry& registry) {
    if (!tree.is_object()) return support::fail("expected object");
    const boost::json::object& object = tree.get_object();
    core::DynamicStruct out;
    for (const auto& f : *fields) {
        const boost::json::value* member = object.if_contains(f.name);
        // Only a missing member fails here; a member that is JSON null is present and goes to the
        // field type's deserializer.
        if (member == nullptr) return support::fail(fmt::format("field `{}` not found", f.name));
        auto entry =
            require_deserializable(get_type_data<DeserializeFn>(registry, f.data_type), registry, f.data_type);
        if (!entry) return std::unexpected(std::move(entry.error()));
        auto value = (***entry)(*member, registry);
        if (!value) return value;
        out.insert(f.name, std::move(*value));
    }
    return core::Value::make(std::move(out));
}

// The default is the first listed variant, whatever its number: a list starting with 3 gives 3,
// not 0. An empty list gives 0, which also keeps `front` from being called on it.
core::Value default_enum_value(const VariantList& variants) {
    return core::Value::make(EnumValue{variants, variants->empty() ? 0u : variants->front().value});
}

// No flag is set, but the value still carries the flag list.
core::Value default_bitmask_value(const VariantList& flags) { return core::Value::make(BitmaskValue{flags, 0}); }

support::Result<boost::json::value> serialize_enum_value(core::Ref value) {
    return serialize_number<EnumValue>(value, "expected enum");
}

support::Result<boost::json::value> serialize_bitmask_value(core::Ref value) {
    return serialize_number<BitmaskValue>(value, "expected bitmask");
}

// The text is a prefix: the rejected JSON is appended after the colon and space. A tree that is no
// number at all gets "expected number" instead.
support::Result<core::Value> enum_value_from_json(const VariantList& variants, const boost::json::value& tree) {
    return number_from_json<EnumValue>(variants, tree, "invalid enum: ");
}

support::Result<core::Value> bitmask_value_from_json(const VariantList& flags, const boost::json::value& tree) {
    return number_from_json<BitmaskValue>(flags, tree, "invalid bitmask: ");
}

// Null means the id is not a run-time enum as far as the docs tell: it is not concrete, is a
// container form, has no docs or has docs of another kind. The form is tested first so that
// `scalar` is asked only of a concrete single id.
VariantList enum_variants_of(const Registry& registry, DataTypeId id) {
    if (!id.is_concrete() || id.container() != ContainerKind::Single) return nullptr;
    const TypeDocs* docs = registry.type_docs(id.scalar());
    return docs && docs->kind == TypeDocsKind::Enum ? docs->variants : nullptr;
}

VariantList bitmask_flags_of(const Registry& registry, DataTypeId id) {
    if (!id.is_concrete() || id.container() != ContainerKind::Single) return nullptr;
    const TypeDocs* docs = registry.type_docs(id.scalar());
    // The kind has to be tested because enums keep their variants in the same docs member; without
    // it an enum's variants would be returned as flags.
    return docs && docs->kind == TypeDocsKind::Bitmask ? docs->variants : nullptr;
}

}  // namespace exec_graph_runner::registry
