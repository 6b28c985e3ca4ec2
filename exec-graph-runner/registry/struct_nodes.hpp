#pragma once
// The make and break node types of struct data types: "struct/{name}/make" builds a value
// from one input per field, "struct/{name}/break" splits one into one output per field.
// Compiled struct types get `StructMakeNode` (a value of the compiled type) and run-time
// struct types `RuntimeStructMakeNode` (a dynamic struct, runtime_nodes.hpp); both share
// `StructBreakNode`, which accepts either kind of value.

#include <string>
#include <string_view>

#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-runner/registry/docs.hpp"

namespace exec_graph_runner::core {
struct TypeInfo;
}

namespace exec_graph_runner::registry {

class Registry;

// What both nodes of one struct type carry; the field list is shared by the two nodes,
// the type's docs and every executor built from them.
struct StructNodeData {
    std::string type_name;
    DataTypeId data_type;
    FieldList fields;
};

// One input per field in list order, one output of the struct type.
[[nodiscard]] node::Signature struct_make_signature(const StructNodeData& data);

// Make node of a compiled struct type: takes the type's default value under the registry's
// read lock and sets the listed fields from the inputs (shared, not cloned).
class StructMakeNode final : public node::DefinitionBase<StructMakeNode> {
public:
    explicit StructMakeNode(StructNodeData data) : data_(std::move(data)) {}
    [[nodiscard]] node::Signature signature(const Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
    [[nodiscard]] const StructNodeData& data() const noexcept { return data_; }

private:
    StructNodeData data_;
};

// Break node of every struct type: "expected struct" for a value that is no struct,
// "field not found" (before any output is written) for a value that lacks a listed field.
class StructBreakNode final : public node::DefinitionBase<StructBreakNode> {
public:
    explicit StructBreakNode(StructNodeData data) : data_(std::move(data)) {}
    [[nodiscard]] node::Signature signature(const Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
    [[nodiscard]] const StructNodeData& data() const noexcept { return data_; }

private:
    StructNodeData data_;
};

// The type name with a leading a-z upper-cased: "vec3" gives "Vec3".
[[nodiscard]] std::string display_type_name(std::string_view type_name);

// The label and help text of the make (break) node of a struct or bitmask type, no pin docs:
// "Make {N}", "Creates {N} from its components." ("Break {N}", "Breaks {N} into its components.").
[[nodiscard]] NodeDocs make_docs_of(std::string_view type_name);
[[nodiscard]] NodeDocs break_docs_of(std::string_view type_name);

// "Make {N}", "Creates {N} from its components.", one input per field, output "Result".
[[nodiscard]] NodeDocs make_node_docs(const StructNodeData& data);
// "Break {N}", "Breaks {N} into its components.", input "Value", one output per field.
[[nodiscard]] NodeDocs break_node_docs(const StructNodeData& data);

// The struct step of a compiled type registration. For a struct type with at least one
// named field: the field list (each field's data type from the type identity map; a field
// type that has none stops the program with "subtype not registered"), the make node,
// then the break node (a taken name stops the program), both under Utilities/Struct, and
// last the type's docs become a struct's with that list. Any other type is left alone.
void register_struct_nodes(Registry& registry, const core::TypeInfo& type, std::string_view name,
                           ScalarDataTypeId scalar, DataTypeId single);

}  // namespace exec_graph_runner::registry
