#pragma once
// Node definitions of the run-time struct, enum and bitmask types: make and break nodes of
// struct types, the switch node of enum types, make and break nodes of bitmask types.

#include <string>

#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-runner/registry/docs.hpp"

namespace exec_graph_runner::registry {

class Registry;

struct RuntimeTypeNodeState {
    std::string type_name;
    DataTypeId type;
};

class StructMakeNode final : public node::DefinitionBase<StructMakeNode> {
public:
    StructMakeNode(RuntimeTypeNodeState state, FieldList fields) : state_(std::move(state)), fields_(std::move(fields)) {}
    [[nodiscard]] node::Signature signature(const Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;

private:
    RuntimeTypeNodeState state_;
    FieldList fields_;
};

class StructBreakNode final : public node::DefinitionBase<StructBreakNode> {
public:
    StructBreakNode(RuntimeTypeNodeState state, FieldList fields) : state_(std::move(state)), fields_(std::move(fields)) {}
    [[nodiscard]] node::Signature signature(const Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;

private:
    RuntimeTypeNodeState state_;
    FieldList fields_;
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
