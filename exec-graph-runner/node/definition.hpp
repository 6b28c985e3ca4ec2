#pragma once
// Node definitions: the one interface through which every node type, whatever library or
// plugin supplies it, tells the graph builder its pins and builds the executor that the
// graph engine runs for one node of one graph.
//
// Asio stays out of this header: the asynchronous closure returns an `AsyncTask` and a
// deferred build is a `DeferredBuild`, both defined in node/async.hpp, which the node types
// that use them include.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/graph/node_id.hpp"
#include "exec-graph-toolbox/registry.hpp"
#include "exec-graph-toolbox/signature.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::registry {
class Registry;
template <class T>
class Locked;
using RegistryHandle = std::shared_ptr<Locked<Registry>>;
}  // namespace exec_graph_runner::registry

namespace exec_graph_runner::core {
class CellLock;
}  // namespace exec_graph_runner::core

namespace exec_graph_runner::graph {
class ExecContext;
class AsyncExecContext;
class GraphResources;
class GraphState;
}  // namespace exec_graph_runner::graph

namespace exec_graph_runner::node {

using exec_graph_toolbox::registry::DataTypeId;
using exec_graph_toolbox::signature::Signature;

// The 128-bit identity of a definition's implementation type (not of the registered name:
// every node type implemented by the same definition class answers the same identity). It is
// a hash of the type's name, so it is the same in every build and every process.
struct DefinitionTypeId {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    friend constexpr bool operator==(DefinitionTypeId, DefinitionTypeId) = default;
};

namespace detail {
template <class T>
constexpr std::string_view definition_type_text() noexcept {
    return __PRETTY_FUNCTION__;
}
constexpr std::uint64_t fnv1a(std::string_view text, std::uint64_t basis) noexcept {
    for (char c : text) {
        basis ^= static_cast<unsigned char>(c);
        basis *= 0x100000001b3ull;
    }
    return basis;
}
}  // namespace detail

template <class T>
[[nodiscard]] constexpr DefinitionTypeId definition_type_id() noexcept {
    constexpr std::string_view text = detail::definition_type_text<T>();
    return DefinitionTypeId{detail::fnv1a(text, 0xcbf29ce484222325ull), detail::fnv1a(text, 0x84222325cbf29ce4ull)};
}

// The identity that the `function/return` definition answers; the graph builder recognises
// return nodes by it.
struct FunctionReturnTag;
[[nodiscard]] constexpr DefinitionTypeId function_return_type_id() noexcept {
    return definition_type_id<FunctionReturnTag>();
}

enum class NodeKind : std::uint8_t { MacroEntry = 0, MacroExit = 1, Regular = 2 };

// One entry per memory slot that a node keeps between activations: an unnamed entry asks
// for a slot of the node's own, a named one for the graph's slot of that name. Executors
// address their slots by position in this list.
using MemorySlots = std::vector<std::optional<std::string>>;

// The closure of a synchronous node: one activation per call. Shared by every activation
// of the node and immutable; anything that changes between activations lives in memory
// slots or graph resources.
class SyncClosure;

// What a fast kernel sees of one activation: the inputs in pin order (never null, possibly
// empty values), the output slots, the number of flow outputs and the resources of the run
// (may be null).
struct FastFrame {
    const core::Value* const* inputs;
    std::size_t input_count;
    core::Value* outputs;
    std::size_t output_count;
    std::size_t outflow_count;
    const graph::GraphResources* resources;
    support::Error* error;  // where a kernel that fails puts its error
    // The activation itself, for kernels of flow nodes with memory: the triggered flow input
    // (`graph::pure_pin` for a pure node), the node's memory slots and the state holding them.
    std::uint64_t pin;
    const graph::MemoryKey* memory;
    std::size_t memory_count;
    graph::GraphState* state;
    // A kernel that wants the node entered again once the continuation is done sets `reenter`
    // and the flow input to enter at; the engine puts that entry under the continuation, as
    // `ExecContext::push_reentry` does. A kernel touches the stack in no other way.
    mutable bool reenter;
    mutable std::uint64_t reentry_pin;
};

// A kernel's answer when it leaves the activation to `call`, having changed nothing.
inline constexpr std::uint32_t fast_declined = ~std::uint32_t{0};
// A kernel's answer when the activation failed as `call` would have, with `*frame.error`.
inline constexpr std::uint32_t fast_failed = ~std::uint32_t{0} - 1;
// A kernel's answer when the activation ends without continuing on any flow output.
inline constexpr std::uint32_t fast_no_outflow = ~std::uint32_t{0} - 2;
// The success path of an executor without error values: it does exactly what `call` does
// and returns the flow output the activation continues with (0 for a node without flow
// outputs, where it means none; `fast_no_outflow` for none), or `fast_failed` where `call` would fail with that error,
// or it changes nothing and returns `fast_declined`; the engine then runs `call` (the usual
// reason: an input of an unexpected type, whose error text `call` knows). On success a
// kernel has set every output of the node.
using FastKernel = std::uint32_t (*)(const SyncClosure& self, const FastFrame& frame);

// The operations of one array type that change an array in place, for the engine to call on
// an array that nothing else holds (its count is one): each answers false, having changed
// nothing, when an operand is not of the array's element type or an index is out of bounds.
struct ArrayInPlace {
    // Appends `element`; `index` is its index.
    bool (*add)(core::Value& array, const core::Value& element, std::uint64_t& index) = nullptr;
    // Replaces the element at `index` by `element`.
    bool (*set)(core::Value& array, std::int64_t index, const core::Value& element) = nullptr;
};

// An executor's success path as one of the engine's own operations: the instruction that the
// compiled form of a graph (graph/program.hpp) runs inline for an activation of the node.
// Whenever the operation's conditions do not hold (an input of another type, an integer
// overflow, a variable without a value or read from other resources, an unexpected outflow
// count), the engine runs the executor's kernel, or `call` when it has none.
struct FastCode {
    enum class Op : std::uint8_t {
        None,
        // Output 0 = input 0 op input 1, both 64-bit signed integers; overflow: the kernel.
        AddI64,
        SubI64,
        MulI64,
        // Output 0 = the comparison of input 0 with input 1, both of the type named.
        LessI64,
        LessEqualI64,
        GreaterI64,
        GreaterEqualI64,
        LessF64,
        LessEqualF64,
        GreaterF64,
        GreaterEqualF64,
        // Output 0 = input 0 op input 1, both 64-bit floats.
        AddF64,
        SubF64,
        MulF64,
        DivF64,
        // Output 0 = input 0, a 64-bit signed integer, as the nearest 64-bit float.
        IntegerToFloat,
        // Output 0 = the truncating quotient (the remainder) of two 64-bit signed integers; a
        // zero divisor or the one overflowing division: the kernel.
        DivI64,
        RemI64,
        // Output 0 = whether input 0 equals (differs from) input 1, both of the type named.
        EqualI64,
        NotEqualI64,
        EqualF64,
        NotEqualF64,
        EqualBool,
        NotEqualBool,
        // Output 0 = the strings of every input, in order. Where the engine knows that the
        // first input's value is this activation's to consume, and nothing else holds it, the
        // string grows in place.
        ConcatText,
        // Continues at outflow 0 when boolean input 0 is true, else at outflow 1.
        Branch,
        // While boolean input 0 is true: continues at outflow 0 and re-enters at `pin` once
        // that chain is done; else continues at outflow 1.
        Loop,
        // Output 0 = the value of memory slot 0, when it holds one.
        LoadLocal,
        // Memory slot 0 = input 1 (any value); continues at outflow 0.
        StoreLocal,
        // Output 0 = the inline value of `*entry`, read under `cells`' sequence.
        LoadCell,
        // `*entry` = input 1 (any value), written under `cells`' lock; continues at outflow 0.
        StoreCell,
        // Runs through `count` flow outputs, one per activation, keeping the index of the
        // output in progress in memory slot 0 and re-entering at `pin` while outputs remain
        // (`graph::sequence_step`).
        Sequence,
        // Runs through the array at input 0 (of 64-bit integers or floats; any other array:
        // the kernel): output 0 = the element, output 1 = its index, memory slot 0 = the index
        // of the next one. Entered at pin 0 it starts at the first element, re-entered at `pin`
        // it goes on with the next; continues at outflow 0 and re-enters at `pin` while an
        // element remains, else at outflow 1. Any other pin: the kernel.
        ForEach,
        // Output 0 = the array at input 0 with the element at input 1 added at its end, output
        // 1 = the element's index (`array` does it in place); any other operands: the kernel
        // or `call`.
        ArrayAdd,
        // Output 0 = the array at input 0 with the element at input 2's index replaced by the
        // element at input 1 (`array` does it in place).
        ArraySet,
    };
    Op op = Op::None;
    // LoadCell/StoreCell: the entry, the sequence lock that guards it and the graph resources
    // it belongs to (the run's resources must be these, or absent).
    const core::CellLock* cells = nullptr;
    core::Value* entry = nullptr;
    const graph::GraphResources* home = nullptr;
    // Sequence: the number of flow outputs; Sequence, Loop, ForEach: the re-entry pin.
    std::uint64_t count = 0;
    std::uint64_t pin = 0;
    // ArrayAdd, ArraySet: the array type's operations in place.
    const ArrayInPlace* array = nullptr;
};

class SyncClosure {
public:
    virtual ~SyncClosure() = default;
    virtual support::Result<void> call(graph::ExecContext& ctx) const = 0;
    // The kernel of this executor, or nullptr when it has none. The engine asks once, when
    // it builds the graph.
    [[nodiscard]] virtual FastKernel fast_kernel() const noexcept { return nullptr; }
    // Its success path as an operation of the engine, if it is one; asked once, at the build.
    [[nodiscard]] virtual FastCode fast_code() const noexcept { return {}; }
    // Whether a call's outcome (its outputs, or its error) follows from its input values
    // alone and the call does nothing else (no memory, resources, log or choice of outflow):
    // the engine may then compute it once for inputs that cannot change.
    [[nodiscard]] virtual bool value_function() const noexcept { return false; }
};

// A lazy coroutine that does an asynchronous node's work: it owns an `AsyncExecContext`
// made from the activation's context and yields it back (outputs set, outflow chosen) or
// an error. Defined in node/async.hpp.
class AsyncTask;

// The closure of an asynchronous node: each call makes the activation's task without
// starting it. The interpreter hands the task to whoever drives the graph.
class AsyncClosure {
public:
    virtual ~AsyncClosure() = default;
    virtual AsyncTask call(graph::ExecContext& ctx) const = 0;
};

// A build that has to wait: a lazy coroutine yielding a ready executor or an error.
// Defined in node/async.hpp.
class DeferredBuild;

template <class F>
class SyncFn final : public SyncClosure {
public:
    explicit SyncFn(F f) : f_(std::move(f)) {}
    support::Result<void> call(graph::ExecContext& ctx) const override { return f_(ctx); }

private:
    F f_;
};

// A shared synchronous closure over a callable `support::Result<void>(graph::ExecContext&) const`.
template <class F>
[[nodiscard]] std::shared_ptr<const SyncClosure> make_sync(F f) {
    return std::make_shared<const SyncFn<F>>(std::move(f));
}

// What `NodeDefinition::build` returns. The first four kinds are ready executors; only they
// reach a built graph. The codes of the first four are those of the engine's node slots.
class NodeExecutor {
public:
    enum class Kind : std::uint8_t { EventEntry = 0, FunctionEntry = 1, Sync = 2, Async = 3, Deferred = 4, Failed = 5 };

    static NodeExecutor event_entry(MemorySlots memory = {});
    static NodeExecutor function_entry(MemorySlots memory = {});
    static NodeExecutor sync(std::shared_ptr<const SyncClosure> closure, MemorySlots memory = {});
    static NodeExecutor async(std::shared_ptr<const AsyncClosure> closure, MemorySlots memory = {});
    static NodeExecutor deferred(DeferredBuild build);
    static NodeExecutor failed(support::Error error);
    static NodeExecutor failed(std::string message) { return failed(support::Error(std::move(message))); }

    // A failed build without a message (what a task that yields nothing leaves behind).
    NodeExecutor() = default;
    NodeExecutor(NodeExecutor&&) noexcept;
    NodeExecutor& operator=(NodeExecutor&&) noexcept;
    ~NodeExecutor();

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] bool is_ready() const noexcept { return kind_ <= Kind::Async; }
    [[nodiscard]] const MemorySlots& memory() const noexcept { return memory_; }
    [[nodiscard]] MemorySlots& memory() noexcept { return memory_; }
    [[nodiscard]] const std::shared_ptr<const SyncClosure>& sync_closure() const noexcept { return sync_; }
    [[nodiscard]] const std::shared_ptr<const AsyncClosure>& async_closure() const noexcept { return async_; }
    // The deferred build, moved out (kind Deferred only; a programming error otherwise).
    [[nodiscard]] DeferredBuild take_deferred();
    // The build's error (kind Failed only).
    [[nodiscard]] const support::Error& error() const noexcept { return error_; }

private:
    Kind kind_ = Kind::Failed;
    MemorySlots memory_;
    std::shared_ptr<const SyncClosure> sync_;
    std::shared_ptr<const AsyncClosure> async_;
    std::unique_ptr<DeferredBuild> deferred_;
    support::Error error_;
};

// One data input of the node being built, in pin order (a variable-count pin gives one
// entry per pin instance): its resolved type, its name and the document's constant for it
// when no link feeds it.
struct BuildInput {
    DataTypeId type;
    std::string_view name;
    const core::Value* constant = nullptr;
};

struct BuildOutput {
    DataTypeId type;
    std::string_view name;
};

// What a build receives for one node. Everything is borrowed for the call only; a build
// that needs something later copies it into its executor.
struct BuildContext {
    std::span<const std::string_view> flow_inputs;
    std::span<const BuildInput> inputs;
    std::span<const std::string_view> flow_outputs;
    std::span<const BuildOutput> outputs;
    graph::NodeId node;
    // The node's document id.
    std::string_view name;
    // The registry, read-locked by the builder for the whole build: never lock it again here.
    const registry::Registry& registry;
    // Its shared handle, for executors that keep a clone (they lock it when they run).
    const registry::RegistryHandle& registry_handle;
    const std::shared_ptr<graph::GraphResources>& resources;
    std::uint64_t run_tag = 0;
    // The path of the macro instance the node was expanded from.
    std::optional<std::string_view> scope;
    // Passed through unchanged by whoever builds the graph; 0 outside an agent's task.
    std::uint64_t channel_key = 0;
};

// The interface of a node type. The registry owns one definition per registered node
// type; a definition is immutable after registration and may be used from any thread while
// the caller holds the registry's read lock.
class NodeDefinition {
public:
    virtual ~NodeDefinition() = default;

    [[nodiscard]] virtual DefinitionTypeId type_id() const noexcept = 0;
    // The node type's pins, the same on every call.
    [[nodiscard]] virtual Signature signature(const registry::Registry& registry) const = 0;
    [[nodiscard]] virtual NodeKind kind() const noexcept { return NodeKind::Regular; }
    [[nodiscard]] virtual NodeExecutor build(const BuildContext& ctx) const = 0;
};

// A definition whose identity is that of its class `Derived`.
template <class Derived>
class DefinitionBase : public NodeDefinition {
public:
    [[nodiscard]] DefinitionTypeId type_id() const noexcept override { return definition_type_id<Derived>(); }
};

// `macro/entry` and `macro/exit`: they stand in macro definitions only, where the macro's
// own pins are edited. Building either is a programming error.
class MacroEntryNode final : public DefinitionBase<MacroEntryNode> {
public:
    [[nodiscard]] Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] NodeKind kind() const noexcept override { return NodeKind::MacroEntry; }
    [[nodiscard]] NodeExecutor build(const BuildContext& ctx) const override;
};

class MacroExitNode final : public DefinitionBase<MacroExitNode> {
public:
    [[nodiscard]] Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] NodeKind kind() const noexcept override { return NodeKind::MacroExit; }
    [[nodiscard]] NodeExecutor build(const BuildContext& ctx) const override;
};

}  // namespace exec_graph_runner::node
