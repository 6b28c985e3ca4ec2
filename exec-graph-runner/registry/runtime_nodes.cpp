/*
 * Declares the pins and builds the executors of the nodes that assemble a struct, branch on an
 * enum and pack or unpack a bitmask. Executors pair pin i with entry i of the field, variant or
 * flag list, so a signature has to list its pins in that same order. Each executor captures the
 * shared list rather than the node, so it does not depend on the definition staying alive. The
 * first input that cannot be read ends the run with its error.
 */
#include "exec-graph-runner/registry/runtime_nodes.hpp"

#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::registry {

using exec_graph_toolbox::signature::PinType;
using node::NodeExecutor;
using node::Signature;

namespace {

// Stops the program when `bool` has no data type, so its identity must be entered before either
// bitmask signature is asked for.
DataTypeId boolean_type(const Registry& registry) {
    auto id = registry.data_type_of(&core::type_of<bool>());
    if (!id) support::fatal("the data type of booleans is not registered");
    return *id;
}

}  // namespace

Signature RuntimeStructMakeNode::signature(const Registry&) const { return struct_make_signature(data_); }

NodeExecutor RuntimeStructMakeNode::build(const node::BuildContext&) const {
    // Field values are shared, not cloned: several value types cannot be cloned.
    return NodeExecutor::sync(node::make_sync([fields = data_.fields](graph::ExecContext& ctx) -> support::Result<void> {
        core::DynamicStruct out;
        out.fields.reserve(fields->size());
        for (std::size_t i = 0; i < fields->size(); ++i) {
            auto in = ctx.input(i);
            if (!in) return std::unexpected(std::move(in.error()));
            out.insert((*fields)[i].name, **in);
        }
        // Reached only once every field has been read, so a failing input never yields a partly
        // filled struct.
        return ctx.set_output(0, core::Value::make(std::move(out)));
    }));
}

Signature EnumSwitchNode::signature(const Registry&) const {
    Signature s;
    // The enum value is the second pin here but input 0 in `build`, because the flow pin is not
    // counted among the data inputs there.
    s.input(DataTypeId::flow()).input(state_.type);
    for (std::size_t i = 0; i < variants_->size(); ++i) s.output(DataTypeId::flow());
    return s;
}

NodeExecutor EnumSwitchNode::build(const node::BuildContext&) const {
    return NodeExecutor::sync(node::make_sync([variants = variants_](graph::ExecContext& ctx) -> support::Result<void> {
        auto in = ctx.input(0);
        if (!in) return std::unexpected(std::move(in.error()));
        const auto* value = (*in)->get_if<node::EnumValue>();
        if (value == nullptr) return support::fail("expected enum");
        // Matches by number, not by position: with variants numbered 10, 20 and 30, the value 20
        // leaves through flow output 1. A number that no variant has is an error, not a default
        // branch.
        for (std::size_t i = 0; i < variants->size(); ++i)
            if ((*variants)[i].value == value->value) return ctx.outflow(i);
        return support::fail("variant not found");
    }));
}

Signature BitmaskMakeNode::signature(const Registry& registry) const {
    Signature s;
    const DataTypeId boolean = boolean_type(registry);
    for (std::size_t i = 0; i < flags_->size(); ++i) s.input(boolean);
    s.output(state_.type);
    return s;
}

NodeExecutor BitmaskMakeNode::build(const node::BuildContext&) const {
    return NodeExecutor::sync(node::make_sync([flags = flags_](graph::ExecContext& ctx) -> support::Result<void> {
        std::uint32_t bits = 0;
        for (std::size_t i = 0; i < flags->size(); ++i) {
            auto set = ctx.input_as<bool>(i);
            if (!set) return std::unexpected(std::move(set.error()));
            // Flags may cover several bits or overlap: setting flags 1 and 6 gives 7, and setting
            // 1 and 3 gives 3.
            if (**set) bits |= (*flags)[i].value;
        }
        return ctx.set_output(0, core::Value::make(node::BitmaskValue{flags, bits}));
    }));
}

Signature BitmaskBreakNode::signature(const Registry& registry) const {
    Signature s;
    s.input(state_.type);
    const DataTypeId boolean = boolean_type(registry);
    for (std::size_t i = 0; i < flags_->size(); ++i) s.output(boolean);
    return s;
}

NodeExecutor BitmaskBreakNode::build(const node::BuildContext&) const {
    return NodeExecutor::sync(node::make_sync([flags = flags_](graph::ExecContext& ctx) -> support::Result<void> {
        auto in = ctx.input(0);
        if (!in) return std::unexpected(std::move(in.error()));
        const auto* value = (*in)->get_if<node::BitmaskValue>();
        if (value == nullptr) return support::fail("expected bitmask");
        for (std::size_t i = 0; i < flags->size(); ++i) {
            // A flag counts as set only when all its bits are: flag 6 is false for bits 2 (6 & ~2
            // = 4) and true for bits 7. A flag of value 0 is therefore true for any bits.
            auto stored = ctx.set_output(i, core::Value::make(((*flags)[i].value & ~value->bits) == 0));
            if (!stored) return stored;
        }
        return {};
    }));
}

}  // namespace exec_graph_runner::registry
