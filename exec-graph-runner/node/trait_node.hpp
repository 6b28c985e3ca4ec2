#pragma once
// Trait operator nodes: node types whose pins are a wildcard constrained by a graph trait
// and whose behaviour is one operation of that trait's record. One definition class exists
// per trait record; it stores a selector (a member pointer naming one operation of the
// record), so every node type of one trait shares the definition's identity.
//
// The build looks the record up once for the type that input 0 resolved to (the registry's
// type data first, then the compiled type's reflection registration) and gives the
// executor the selected operation as a plain function pointer: running the node makes no
// lookup.
//
// Pins, in order:
// - Eq, Ord: A, B (wildcard 0) -> boolean
// - ToString: Value (wildcard 0) -> string
// - NaN: Value (wildcard 0) -> boolean
// - Lerp, Slerp: A, B (wildcard 0), Alpha (f64) -> wildcard 0
// with the constraint that wildcard 0 implements the trait under its registered name. The
// data types `boolean`, `string`, `f64` and the trait must be registered before the
// signature is asked for; otherwise the program stops.

#include <string>
#include <string_view>

#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-runner/registry/docs.hpp"
#include "exec-graph-runner/registry/traits.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::node {

using registry::missing_trait_registration_text;

// The operation shapes of the trait records.
using TraitPredicate2 = support::Result<bool> (*)(core::Ref a, core::Ref b);
using TraitPredicate1 = support::Result<bool> (*)(core::Ref value);
using TraitText1 = support::Result<std::string> (*)(core::Ref value);
using TraitInterpolation = support::Result<core::Value> (*)(core::Ref a, core::Ref b, double alpha);

// Executors over one selected operation.

// Reads A and B, calls the operation, stores the boolean as output 0.
class TraitBinaryExecutor final : public SyncClosure {
public:
    // `code`: the engine operation that `op` is, if any.
    explicit TraitBinaryExecutor(TraitPredicate2 op, FastCode::Op code = FastCode::Op::None) noexcept
        : op_(op), code_(code) {}
    support::Result<void> call(graph::ExecContext& ctx) const override;
    [[nodiscard]] FastKernel fast_kernel() const noexcept override;
    [[nodiscard]] FastCode fast_code() const noexcept override { return FastCode{code_}; }
    [[nodiscard]] bool value_function() const noexcept override { return true; }
    [[nodiscard]] TraitPredicate2 operation() const noexcept { return op_; }

private:
    static std::uint32_t fast(const SyncClosure& self, const FastFrame& f);
    TraitPredicate2 op_;
    FastCode::Op code_;
};

// Reads Value, calls the operation, stores its boolean or text as output 0.
template <class R>
class TraitUnaryExecutor final : public SyncClosure {
public:
    using Op = support::Result<R> (*)(core::Ref value);
    explicit TraitUnaryExecutor(Op op) noexcept : op_(op) {}
    support::Result<void> call(graph::ExecContext& ctx) const override;
    [[nodiscard]] bool value_function() const noexcept override { return true; }
    [[nodiscard]] Op operation() const noexcept { return op_; }

private:
    Op op_;
};
extern template class TraitUnaryExecutor<bool>;
extern template class TraitUnaryExecutor<std::string>;

// Reads A and B, then Alpha as f64, calls the operation, stores the new value as output 0.
class TraitInterpolationExecutor final : public SyncClosure {
public:
    explicit TraitInterpolationExecutor(TraitInterpolation op) noexcept : op_(op) {}
    support::Result<void> call(graph::ExecContext& ctx) const override;
    [[nodiscard]] bool value_function() const noexcept override { return true; }
    [[nodiscard]] TraitInterpolation operation() const noexcept { return op_; }

private:
    TraitInterpolation op_;
};

// The definition of every node type of the trait whose record is `Record`; `Op` is the type
// of the record's operations.
template <class Record, class Op>
class TraitNode final : public DefinitionBase<TraitNode<Record, Op>> {
public:
    using Selector = Op Record::*;
    explicit TraitNode(Selector selector) noexcept : selector_(selector) {}

    [[nodiscard]] Signature signature(const registry::Registry& registry) const override;
    // Fails with "registry lock poisoned" or "missing trait registration".
    [[nodiscard]] NodeExecutor build(const BuildContext& ctx) const override;
    [[nodiscard]] Selector selector() const noexcept { return selector_; }

private:
    Selector selector_;
};

extern template class TraitNode<registry::ReflectEq, TraitPredicate2>;
extern template class TraitNode<registry::ReflectOrd, TraitPredicate2>;
extern template class TraitNode<registry::ReflectToString, TraitText1>;
extern template class TraitNode<registry::ReflectCheckNaN, TraitPredicate1>;
extern template class TraitNode<registry::ReflectLerp, TraitInterpolation>;
extern template class TraitNode<registry::ReflectSlerp, TraitInterpolation>;

using EqNode = TraitNode<registry::ReflectEq, TraitPredicate2>;
using OrdNode = TraitNode<registry::ReflectOrd, TraitPredicate2>;
using ToStringNode = TraitNode<registry::ReflectToString, TraitText1>;
using NaNNode = TraitNode<registry::ReflectCheckNaN, TraitPredicate1>;
using LerpNode = TraitNode<registry::ReflectLerp, TraitInterpolation>;
using SlerpNode = TraitNode<registry::ReflectSlerp, TraitInterpolation>;

namespace trait_detail {
registry::NodeDocs& register_definition(registry::Registry& registry, std::string_view name,
                                        std::shared_ptr<const NodeDefinition> definition);
}

// Registers `name` as a trait operator node calling the selected operation of the trait's
// record (`&ReflectOrd::lt`); gives back its docs to fill in. Nothing is looked up here.
template <class Record, class Op>
registry::NodeDocs& register_fn(registry::Registry& registry, std::string_view name, Op Record::* selector) {
    return trait_detail::register_definition(registry, name,
                                             std::make_shared<const TraitNode<Record, Op>>(selector));
}

}  // namespace exec_graph_runner::node
