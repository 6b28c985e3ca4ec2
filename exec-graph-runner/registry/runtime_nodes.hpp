#pragma once
// Node definitions of the run-time struct, enum and bitmask types: the make node of struct
// types (their break node is in struct_nodes.hpp), the switch node of enum types, make and
// break nodes of bitmask types.

#include <string>

#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-runner/registry/docs.hpp"
#include "exec-graph-runner/registry/struct_nodes.hpp"

namespace exec_graph_runner::registry {

class Registry;

struct RuntimeTypeNodeState {
    std::string type_name;
    DataTypeId type;
};

// Make node of a run-time struct type: a dynamic struct of the inputs (shared, not cloned)
// under the listed field names. Its break node is the shared `StructBreakNode`.
class RuntimeStructMakeNode final : public node::DefinitionBase<RuntimeStructMakeNode> {
public:
    explicit RuntimeStructMakeNode(StructNodeData data) : data_(std::move(data)) {}
    [[nodiscard]] node::Signature signature(const Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
    [[nodiscard]] const StructNodeData& data() const noexcept { return data_; }

private:
    StructNodeData data_;
};

class EnumSwitchNode final : public node::DefinitionBase<EnumSwitchNode> {
public:
    EnumSwitchNode(RuntimeTypeNodeState state, VariantList variants)
        : state_(std::move(state)), variants_(std::move(variants)) {}
    [[nodiscard]] node::Signature signature(const Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;

private:
    RuntimeTypeNodeState state_;
    VariantList variants_;
};

class BitmaskMakeNode final : public node::DefinitionBase<BitmaskMakeNode> {
public:
    BitmaskMakeNode(RuntimeTypeNodeState state, VariantList flags) : state_(std::move(state)), flags_(std::move(flags)) {}
    [[nodiscard]] node::Signature signature(const Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;

private:
    RuntimeTypeNodeState state_;
    VariantList flags_;
};

class BitmaskBreakNode final : public node::DefinitionBase<BitmaskBreakNode> {
public:
    BitmaskBreakNode(RuntimeTypeNodeState state, VariantList flags) : state_(std::move(state)), flags_(std::move(flags)) {}
    [[nodiscard]] node::Signature signature(const Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;

private:
    RuntimeTypeNodeState state_;
    VariantList flags_;
};

}  // namespace exec_graph_runner::registry
