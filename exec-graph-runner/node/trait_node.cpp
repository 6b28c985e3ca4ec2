/*
 * Implements nodes whose behaviour comes from a trait record registered for the type of their
 * first input. A definition states its pins from a per-record shape; when a graph is built it
 * finds the record, takes one operation out of it through a member pointer and wraps that in an
 * executor. The executors then pass type-erased references to the operation and put its result in
 * output 0. Equality and ordering on a few built-in types also carry an engine operation code.
 */
#include "exec-graph-runner/node/trait_node.hpp"

#include <memory>
#include <utility>

#include "exec-graph-runner/core/type_info.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "exec-graph-toolbox/signature.hpp"

namespace exec_graph_runner::node {

namespace {

using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;

// Every wildcard pin made here uses number 0, so the single constraint added in `signature`
// applies to them all.
constexpr PinType wildcard_0{PinCount::one(), PinKind::wildcard(0), false, PinContainer::Single};

// The data type of a compiled value type; an unregistered type stops the program.
DataTypeId data_type_or_stop(const registry::Registry& registry, const core::TypeInfo& type) {
    const std::optional<DataTypeId> id = registry.data_type_of(&type);
    if (!id) support::fatal("called `Option::unwrap()` on a `None` value");
    return *id;
}

// The pins of each trait's nodes: inputs of wildcard 0, whether Alpha follows, and the
// output (a compiled value type, or wildcard 0 when null).
struct Shape {
    // Alpha, when present, comes after these inputs; with two of them it is input 2, the index
    // TraitInterpolationExecutor reads.
    int wildcard_inputs;
    bool alpha;
    const core::TypeInfo* output;
};

// Chosen at compile time from the record type. A new record type needs a branch here, or the
// assertion in the last branch rejects it.
template <class Record>
Shape shape_of() {
    using namespace registry;
    if constexpr (std::is_same_v<Record, ReflectEq> || std::is_same_v<Record, ReflectOrd>) {
        return {2, false, &core::type_of<bool>()};
    } else if constexpr (std::is_same_v<Record, ReflectToString>) {
        return {1, false, &core::type_of<std::string>()};
    } else if constexpr (std::is_same_v<Record, ReflectCheckNaN>) {
        return {1, false, &core::type_of<bool>()};
    } else {
        static_assert(std::is_same_v<Record, ReflectLerp> || std::is_same_v<Record, ReflectSlerp>);
        // The null output means wildcard 0: interpolation yields a value of the wildcard's type,
        // not a fixed one.
        return {2, true, nullptr};
    }
}

// Picks the executor by the operation's signature alone, so equality and ordering share one class,
// as do both interpolations. No engine code is passed here; `build` handles the cases that have
// one.
template <class Op>
std::shared_ptr<const SyncClosure> executor_of(Op op) {
    if constexpr (std::is_same_v<Op, TraitPredicate2>) {
        return std::make_shared<const TraitBinaryExecutor>(op);
    } else if constexpr (std::is_same_v<Op, TraitPredicate1>) {
        return std::make_shared<const TraitUnaryExecutor<bool>>(op);
    } else if constexpr (std::is_same_v<Op, TraitText1>) {
        return std::make_shared<const TraitUnaryExecutor<std::string>>(op);
    } else {
        static_assert(std::is_same_v<Op, TraitInterpolation>);
        return std::make_shared<const TraitInterpolationExecutor>(op);
    }
}

// Whether `record` is the one registered for the compiled type `T`.
template <class T, class Record>
bool is_record_of(const registry::Registry& registry, const Record* record) {
    const std::optional<DataTypeId> id = registry.data_type_of(&core::type_of<T>());
    // Compares addresses, not contents: a record counts only if it is the very one the registry
    // holds for `T`. An unregistered `T` gives false.
    return id && registry::find_trait_data<Record>(registry, *id) == record;
}

// The engine operation of an ordering of 64-bit integers or floats: the one the type's own
// record answers for the selected comparison.
FastCode::Op ord_code(const registry::Registry& registry, const registry::ReflectOrd* record,
                      TraitPredicate2 registry::ReflectOrd::* selector) {
    using registry::ReflectOrd;
    using Op = FastCode::Op;
    // The member pointer tells which comparison the node stands for; one that matches none of the
    // four gets no code.
    auto pick = [&](Op lt, Op le, Op gt, Op ge) {
        if (selector == &ReflectOrd::lt) return lt;
        if (selector == &ReflectOrd::le) return le;
        if (selector == &ReflectOrd::gt) return gt;
        if (selector == &ReflectOrd::ge) return ge;
        return Op::None;
    };
    if (is_record_of<std::int64_t>(registry, record))
        return pick(Op::LessI64, Op::LessEqualI64, Op::GreaterI64, Op::GreaterEqualI64);
    if (is_record_of<double>(registry, record))
        return pick(Op::LessF64, Op::LessEqualF64, Op::GreaterF64, Op::GreaterEqualF64);
    // Other types have no engine operation; `build` then falls through to the plain executor.
    return Op::None;
}

// The engine operation of an equality of 64-bit integers, floats or booleans.
FastCode::Op eq_code(const registry::Registry& registry, const registry::ReflectEq* record,
                     TraitPredicate2 registry::ReflectEq::* selector) {
    using registry::ReflectEq;
    using Op = FastCode::Op;
    // For example, the `ne` selector with the record of double gives NotEqualF64.
    auto pick = [&](Op eq, Op ne) {
        return selector == &ReflectEq::eq ? eq : selector == &ReflectEq::ne ? ne : Op::None;
    };
    if (is_record_of<std::int64_t>(registry, record)) return pick(Op::EqualI64, Op::NotEqualI64);
    if (is_record_of<double>(registry, record)) return pick(Op::EqualF64, Op::NotEqualF64);
    if (is_record_of<bool>(registry, record)) return pick(Op::EqualBool, Op::NotEqualBool);
    return Op::None;
}

template <class R>
support::Result<void> store(const graph::ExecContext& ctx, support::Result<R> result) {
    // A failed operation returns before the slot is touched, so output 0 is written only on
    // success.
    if (!result) return std::unexpected(std::move(result.error()));
    // A result that is already a core::Value is moved in as it is; bool and string results must be
    // wrapped first.
    if constexpr (std::is_same_v<R, core::Value>) {
        return ctx.set_output(0, std::move(*result));
    } else {
        return ctx.set_output(0, core::Value::make(std::move(*result)));
    }
}

}  // namespace

// ---- executors ----

support::Result<void> TraitBinaryExecutor::call(graph::ExecContext& ctx) const {
    // Inputs are read in pin order, so if both are missing the error of input 0 is the one
    // reported.
    auto a = ctx.input(0);
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = ctx.input(1);
    if (!b) return std::unexpected(std::move(b.error()));
    return store(ctx, op_((*a)->ref(), (*b)->ref()));
}

FastKernel TraitBinaryExecutor::fast_kernel() const noexcept { return &fast; }

std::uint32_t TraitBinaryExecutor::fast(const SyncClosure& self, const FastFrame& f) {
    // The counts are tested before the slots are indexed. An absent or empty input is declined
    // without setting an error; `call` is the path that reports one. Types are not compared here,
    // that is left to the operation.
    if (f.input_count < 2 || f.output_count == 0 || !f.inputs[0]->has_value() || !f.inputs[1]->has_value())
        return fast_declined;
    support::Result<bool> r = static_cast<const TraitBinaryExecutor&>(self).op_(f.inputs[0]->ref(), f.inputs[1]->ref());
    if (!r) [[unlikely]] {
        *f.error = std::move(r.error());
        // Unlike a decline, this means the operation ran and failed, and its error has been moved
        // into the frame first.
        return fast_failed;
    }
    f.outputs[0].set_inline(*r);
    return 0;
}

template <class R>
support::Result<void> TraitUnaryExecutor<R>::call(graph::ExecContext& ctx) const {
    auto value = ctx.input(0);
    if (!value) return std::unexpected(std::move(value.error()));
    return store(ctx, op_((*value)->ref()));
}

// The member template is defined in this source file, so each result type used elsewhere must be
// instantiated here.
template class TraitUnaryExecutor<bool>;
template class TraitUnaryExecutor<std::string>;

support::Result<void> TraitInterpolationExecutor::call(graph::ExecContext& ctx) const {
    auto a = ctx.input(0);
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = ctx.input(1);
    if (!b) return std::unexpected(std::move(b.error()));
    // Alpha is the one input read as a concrete type; the result holds a pointer, hence the double
    // dereference in the call below.
    auto alpha = ctx.input_as<double>(2);
    if (!alpha) return std::unexpected(std::move(alpha.error()));
    return store(ctx, op_((*a)->ref(), (*b)->ref(), **alpha));
}

// ---- definitions ----

template <class Record, class Op>
Signature TraitNode<Record, Op>::signature(const registry::Registry& registry) const {
    const Shape shape = shape_of<Record>();
    Signature out;
    // The order of these calls fixes the pin indices that the executors read: wildcards first,
    // then Alpha.
    for (int i = 0; i < shape.wildcard_inputs; ++i) out.input_pin(wildcard_0);
    if (shape.alpha) out.input(data_type_or_stop(registry, core::type_of<double>()));
    if (shape.output != nullptr) {
        out.output(data_type_or_stop(registry, *shape.output));
    } else {
        out.output_pin(wildcard_0);
    }
    // The trait must be registered before a signature is asked for, because a missing name ends
    // the program.
    const std::string* trait = registry::get_trait_name<Record>(registry);
    if (trait == nullptr) support::fatal("called `Option::unwrap()` on a `None` value");
    out.constraint(0, *trait);
    return out;
}

template <class Record, class Op>
NodeExecutor TraitNode<Record, Op>::build(const BuildContext& ctx) const {
    // The builder holds the registry's read lock for the whole build and hands the view
    // down; locking again here could wait behind a queued writer, so only the poisoned
    // state is checked.
    if (ctx.registry_handle != nullptr && ctx.registry_handle->poisoned())
        return NodeExecutor::failed(std::string(registry::registry_lock_poisoned_text));
    // Only input 0 selects the record; the types of B and Alpha are not consulted.
    if (ctx.inputs.empty()) return NodeExecutor::failed(std::string(missing_trait_registration_text));
    const Record* record = registry::find_trait_data<Record>(ctx.registry, ctx.inputs.front().type);
    if (record == nullptr) return NodeExecutor::failed(std::string(missing_trait_registration_text));
    // The selector is fixed per node type while the record varies with the input type, so one
    // definition serves every type that has the trait.
    const Op op = record->*selector_;
    // A record without this operation is as good as none: never call through null.
    if (op == nullptr) return NodeExecutor::failed(std::string(missing_trait_registration_text));
    // Runs after the null check, so a code is only attached to an operation that exists. The
    // executor still gets `op` along with the code, since `call` and `fast` both go through it.
    if constexpr (std::is_same_v<Record, registry::ReflectOrd>) {
        const FastCode::Op code = ord_code(ctx.registry, record, selector_);
        if (code != FastCode::Op::None) return NodeExecutor::sync(std::make_shared<const TraitBinaryExecutor>(op, code));
    } else if constexpr (std::is_same_v<Record, registry::ReflectEq>) {
        const FastCode::Op code = eq_code(ctx.registry, record, selector_);
        if (code != FastCode::Op::None) return NodeExecutor::sync(std::make_shared<const TraitBinaryExecutor>(op, code));
    }
    return NodeExecutor::sync(executor_of(op));
}

// These pairs must agree with the branches of `shape_of` and `executor_of`; a further record type
// needs an entry here as well.
template class TraitNode<registry::ReflectEq, TraitPredicate2>;
template class TraitNode<registry::ReflectOrd, TraitPredicate2>;
template class TraitNode<registry::ReflectToString, TraitText1>;
template class TraitNode<registry::ReflectCheckNaN, TraitPredicate1>;
template class TraitNode<registry::ReflectLerp, TraitInterpolation>;
template class TraitNode<registry::ReflectSlerp, TraitInterpolation>;

namespace trait_detail {
// Hands its share of the definition to the registry and returns the docs entry for the caller to
// fill in.
registry::NodeDocs& register_definition(registry::Registry& registry, std::string_view name,
                                        std::shared_ptr<const NodeDefinition> definition) {
    return registry.register_node_value(name, std::move(definition));
}
}  // namespace trait_detail

}  // namespace exec_graph_runner::node
