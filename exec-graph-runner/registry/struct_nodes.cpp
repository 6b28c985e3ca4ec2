/*
 * Provides a pair of nodes per struct type: one builds the struct from a pin per field, the other
 * splits it into a pin per field. Signatures, docs and executors all walk the same shared field
 * list, so field i is pin i everywhere, and a change of order in one place would attach values or
 * labels to the wrong pins. For compiled types, register_struct_nodes derives that list from the
 * type's reflection data, registers both nodes and puts the list in the type's docs.
 */
#include "exec-graph-runner/registry/struct_nodes.hpp"

#include <fmt/format.h>

#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "exec-graph-runner/registry/serialize.hpp"

namespace exec_graph_runner::registry {

using node::NodeExecutor;
using node::Signature;

Signature struct_make_signature(const StructNodeData& data) {
    Signature s;
    for (const auto& field : *data.fields) s.input(field.data_type);
    s.output(data.data_type);
    return s;
}

Signature StructMakeNode::signature(const Registry&) const { return struct_make_signature(data_); }

NodeExecutor StructMakeNode::build(const node::BuildContext& ctx) const {
    // The executor needs the registry again on each run to make a default value, so a missing
    // handle stops the program at build time. The lambda holds its own copies of the type, list
    // pointer and handle and does not refer back to the node.
    if (!ctx.registry_handle) support::fatal("a struct make node built without a registry handle");
    // Inputs are shared, not cloned: several value types cannot be cloned.
    return NodeExecutor::sync(node::make_sync([type = data_.data_type, fields = data_.fields,
                                               handle = ctx.registry_handle](
                                                  graph::ExecContext& exec) -> support::Result<void> {
        // The inputs are gathered by field name before the lock is taken, so a failing input
        // returns without touching the registry.
        core::DynamicStruct parts;
        parts.fields.reserve(fields->size());
        for (std::size_t i = 0; i < fields->size(); ++i) {
            auto in = exec.input(i);
            if (!in) return std::unexpected(std::move(in.error()));
            parts.insert((*fields)[i].name, **in);
        }
        // Declared outside the block so that the value outlives the guard: the lock is held just
        // while the default is made, and is released before the fields are applied and the output
        // is stored.
        core::Value made;
        {
            auto guard = handle->read_or_error();
            if (!guard) return std::unexpected(std::move(guard.error()));
            // The struct starts as the type's default and the inputs are written over it, so a
            // type without a default value makes the node fail when it runs.
            auto fresh = default_value(**guard, type);
            if (!fresh) return std::unexpected(std::move(fresh.error()));
            made = std::move(*fresh);
        }
        // The pins carry the field types, so the apply meets no mismatch.
        if (auto applied = core::apply(made.as_mut(), core::Ref{&core::type_of<core::DynamicStruct>(), &parts});
            !applied)
            return support::fail(applied.error().text());
        return exec.set_output(0, std::move(made));
    }));
}

Signature StructBreakNode::signature(const Registry&) const {
    Signature s;
    s.input(data_.data_type);
    for (const auto& field : *data_.fields) s.output(field.data_type);
    return s;
}

// Needs no registry, as the fields are found by name on the incoming value itself; the shared
// field list is all the executor keeps.
NodeExecutor StructBreakNode::build(const node::BuildContext&) const {
    return NodeExecutor::sync(node::make_sync([fields = data_.fields](graph::ExecContext& ctx) -> support::Result<void> {
        auto in = ctx.input(0);
        if (!in) return std::unexpected(std::move(in.error()));
        const core::Ref value = (*in)->ref();
        // Field lookup by name is meant for structs, so a value of another kind ends the run with
        // an error first.
        if (value.kind() != core::Kind::struct_) return support::fail("expected struct");
        // Every field is looked up before the first output is written.
        std::vector<core::Value> copies;
        // If the last of three fields is missing, the function returns with none of the outputs
        // set, where writing as it went would have left two.
        copies.reserve(fields->size());
        for (const auto& spec : *fields) {
            const core::Ref field = value.field(spec.name);
            if (!field) return support::fail("field not found");
            copies.push_back(core::to_dynamic(field));
        }
        // Copy i goes to output i, the order in which signature lists the fields; the first output
        // that cannot be stored ends the loop with its error.
        for (std::size_t i = 0; i < copies.size(); ++i)
            if (auto stored = ctx.set_output(i, std::move(copies[i])); !stored) return stored;
        return {};
    }));
}

// Only a leading ASCII lower-case letter is changed: "pose" becomes "Pose", while an empty name or
// one starting with another character comes back as it was.
std::string display_type_name(std::string_view type_name) {
    std::string out(type_name);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

NodeDocs make_docs_of(std::string_view type_name) {
    NodeDocs docs;
    const std::string name = display_type_name(type_name);
    docs.set_label("Make " + name).set_help_text("Creates " + name + " from its components.");
    return docs;
}

NodeDocs break_docs_of(std::string_view type_name) {
    NodeDocs docs;
    const std::string name = display_type_name(type_name);
    docs.set_label("Break " + name).set_help_text("Breaks " + name + " into its components.");
    return docs;
}

// Docs are added in field order, matching the inputs of struct_make_signature, because node_spec
// pairs them by position and refuses a differing count.
NodeDocs make_node_docs(const StructNodeData& data) {
    NodeDocs docs = make_docs_of(data.type_name);
    for (const auto& f : *data.fields) docs.add_data_input_doc(f.name, f.description.value_or(""));
    docs.add_data_output_doc("Result", "");
    return docs;
}

// The mirror of make_node_docs: one input, then an output per field in list order. A field without
// a description gets an empty one, so the counts still agree.
NodeDocs break_node_docs(const StructNodeData& data) {
    NodeDocs docs = break_docs_of(data.type_name);
    docs.add_data_input_doc("Value", "");
    for (const auto& f : *data.fields) docs.add_data_output_doc(f.name, f.description.value_or(""));
    return docs;
}

// Types that are not structs, and structs without fields, get no nodes and their docs stay
// untouched. For the rest, the type itself must already have docs in the registry.
void register_struct_nodes(Registry& registry, const core::TypeInfo& type, std::string_view name,
                           ScalarDataTypeId scalar, DataTypeId single) {
    if (type.kind != core::Kind::struct_ || type.fields.empty()) return;
    std::vector<StructFieldSpec> specs;
    specs.reserve(type.fields.size());
    for (const core::FieldInfo& field : type.fields) {
        // The types of all fields must be registered before the struct that holds them; otherwise
        // the program stops here, before either node is registered.
        const auto field_type = registry.data_type_of(field.type);
        if (!field_type) support::fatal("subtype not registered");
        // Compiled fields carry no documentation text.
        specs.push_back(StructFieldSpec{std::nullopt, *field_type, std::string(field.name)});
    }
    // One immutable list is shared by both nodes and the type's docs, so they cannot drift apart.
    const FieldList fields = std::make_shared<const std::vector<StructFieldSpec>>(std::move(specs));

    StructNodeData make{std::string(name), single, fields};
    // The docs are built first because the node data is moved into the node by the next statement.
    NodeDocs make_docs = make_node_docs(make);
    NodeDocs& make_entry = registry.register_node_value(fmt::format("struct/{}/make", name),
                                                        std::make_shared<const StructMakeNode>(std::move(make)));
    set_node_docs(make_entry, std::move(make_docs));
    make_entry.set_core_category(CoreCategory::Utilities_Struct);

    StructNodeData brk{std::string(name), single, fields};
    NodeDocs break_docs = break_node_docs(brk);
    NodeDocs& break_entry = registry.register_node_value(fmt::format("struct/{}/break", name),
                                                         std::make_shared<const StructBreakNode>(std::move(brk)));
    set_node_docs(break_entry, std::move(break_docs));
    break_entry.set_core_category(CoreCategory::Utilities_Struct);

    TypeDocs* docs = registry.type_docs(scalar);
    if (docs == nullptr) support::fatal(fmt::format("no docs of the registered data type `{}`", name));
    // The kind and the list change together, since data_type_docs reads the fields only when the
    // kind is Struct.
    docs->kind = TypeDocsKind::Struct;
    docs->variants = nullptr;
    docs->fields = fields;
}

}  // namespace exec_graph_runner::registry
