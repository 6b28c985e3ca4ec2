#pragma once
// The generic enum and bitmask nodes: `enum/to_int`, `enum/from_int`, `bitmask/to_int` and
// `bitmask/from_int`. One wildcard pin, constrained to the trait "Enum" or "Bitmask", takes
// the run-time enum or bitmask type that the graph gives it; the other pin is an `i64`.

#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-runner/node/enum_value.hpp"

namespace exec_graph_runner::registry {
class Registry;
}

namespace exec_graph_runner::nodes::enum_bitmask {

// Zero-extends the value's 32-bit number; "expected enum" ("expected bitmask") for any other
// value. The build fails with "missing trait registration" when the input's type lacks the
// trait's type data.
template <class V>
class ToIntNode final : public node::DefinitionBase<ToIntNode<V>> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

// Keeps the low 32 bits of the integer, named by a variant (flag) or not. The build captures
// the output type's variant (flag) list: "missing trait registration" without the trait's
// type data, "invalid enum" ("invalid bitmask") when the type is no run-time enum (bitmask).
template <class V>
class FromIntNode final : public node::DefinitionBase<FromIntNode<V>> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

using EnumToIntNode = ToIntNode<node::EnumValue>;
using EnumFromIntNode = FromIntNode<node::EnumValue>;
using BitmaskToIntNode = ToIntNode<node::BitmaskValue>;
using BitmaskFromIntNode = FromIntNode<node::BitmaskValue>;

extern template class ToIntNode<node::EnumValue>;
extern template class ToIntNode<node::BitmaskValue>;
extern template class FromIntNode<node::EnumValue>;
extern template class FromIntNode<node::BitmaskValue>;

// Registers the four node types with their docs, in catalogue order.
void register_enum_bitmask_nodes(registry::Registry& registry);

}  // namespace exec_graph_runner::nodes::enum_bitmask
