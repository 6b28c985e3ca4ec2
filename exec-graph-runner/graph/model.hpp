#pragma once
// The runnable graph: flattened and immutable after the build. Node records hold spans into
// shared arrays of inputs, outflows and memory keys; every data input is lowered to a
// constant, a fixed value slot, a pure source or nothing, so gathering inputs does no lookup.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/graph/meta.hpp"
#include "exec-graph-runner/graph/node_id.hpp"
#include "exec-graph-runner/graph/state.hpp"
#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-toolbox/registry.hpp"

namespace exec_graph_runner::core {
struct TypeInfo;
}

namespace exec_graph_runner::graph {

enum class NodeSlotKind : std::uint64_t { EventEntry = 0, FunctionEntry = 1, Sync = 2, Async = 3, Vacant = 4 };

// One data input. The tags are those of the graph fingerprint.
struct InputRef {
    enum class Kind : std::uint8_t { Unset = 0, Link = 1, Constant = 2 };

    Kind kind = Kind::Unset;
    // Link: the source node and its data output.
    NodeId source;
    std::uint64_t source_output = 0;
    // Link, lowered by the build: whether the source is pure; otherwise the fixed value slot.
    bool source_pure = false;
    std::uint64_t slot = 0;
    // Constant.
    core::Value constant;

    static InputRef unset() { return {}; }
    static InputRef link(NodeId source, std::uint64_t output) {
        InputRef r;
        r.kind = Kind::Link;
        r.source = source;
        r.source_output = output;
        return r;
    }
    static InputRef constant_value(core::Value value) {
        InputRef r;
        r.kind = Kind::Constant;
        r.constant = std::move(value);
        return r;
    }
};

inline constexpr std::uint64_t no_output_base = ~std::uint64_t{0};

struct NodeSlot {
    NodeSlotKind kind = NodeSlotKind::Vacant;
    // Sync: the closure, called through this pointer; the shared pointer keeps it alive.
    const node::SyncClosure* sync = nullptr;
    node::FastKernel fast = nullptr;  // the closure's kernel, if it has one
    std::shared_ptr<const node::SyncClosure> sync_owner;
    std::shared_ptr<const node::AsyncClosure> async;
    node::MemorySlots memory_slots;  // the declarations the build returned
    std::uint32_t inputs_begin = 0;
    std::uint32_t inputs_count = 0;
    std::uint32_t outflows_begin = 0;
    std::uint32_t outflows_count = 0;
    std::uint32_t memory_begin = 0;
    std::uint32_t memory_count = 0;
    std::uint64_t output_base = no_output_base;
    std::uint64_t output_count = 0;
    bool pure = false;
    std::uint32_t version = 0;
};

// The fast loop's form of the graph. A flow node with a kernel whose pure dependencies all
// have kernels too becomes one `FastOp`: its dependencies in the order in which the fused
// driver evaluates them (depth first, in input order, each once) and every operand as a
// fixed address. Built with the graph by `compile_fast_ops`; run by the fused driver.
//
// An operand is a byte offset from one of four bases, the base in its two low bits (values
// are 8-byte aligned): the graph's input records (a constant), the value table (a fixed
// slot), the state's scratch buffer (a dependency's output) or the graph's folded values (the
// output of a dependency computed when the graph was built).
//
// One rule makes a value that cannot change while the graph runs cost what a constant costs:
// it is read where it lives, through the operand's address, and nothing runs to produce it.
// Constants live in the input records; the outputs of value functions (see
// `node::SyncClosure::value_function`) whose inputs are all such values are computed once, at
// the build, into `Graph::fast_folded` (a literal node, `2 * 3`); a function's parameters
// (its entry node's outputs) are fixed slots written only when it is called, checked once
// when the fast loop is entered rather than at every activation;
// value functions of these and of constants (`n - 1` of a parameter) are computed once per
// start, when the fast loop is entered (`Graph::fast_invariants`), into slots beside the
// folded values; a local variable is read in its memory slot when the op reads it. A
// dependency whose output is held so stays in its op (for the steps and activation counts)
// but never runs there.
using FastOperand = std::uint64_t;
inline constexpr std::uint64_t fast_base_constants = 0;
inline constexpr std::uint64_t fast_base_values = 1;
inline constexpr std::uint64_t fast_base_scratch = 2;
inline constexpr std::uint64_t fast_base_folded = 3;

inline constexpr std::uint32_t no_fast_op = ~std::uint32_t{0};

// A kernel flag: the engine operation may consume its operand instead of copying it (a
// local variable's value moves out of its slot, a string that nothing else holds grows in
// place, a stored value moves in). Set by the compiler where the operand is read by no
// one else in the op; see `compile_fast_ops`.
inline constexpr std::uint8_t fast_take = 1;
// A dependency flag: its outputs were computed at the build (`Graph::fast_folded`), where its
// consumers read them; the fast loop counts it and does not run it.
inline constexpr std::uint8_t fast_held = 2;

// One pure dependency.
struct FastPure {
    node::FastKernel kernel = nullptr;
    const node::SyncClosure* closure = nullptr;
    node::FastCode code;  // run inline when not None
    NodeId node;
    NodeId requester;  // the node whose inputs asked for it
    std::uint32_t operands_begin = 0;
    std::uint32_t operands_count = 0;
    // The activations that begin before this one runs: itself and the dependencies entered
    // since the previous one ran.
    std::uint32_t steps_before = 0;
    std::uint32_t output_count = 0;
    std::uint64_t output_offset = 0;  // where its outputs begin in the scratch buffer
    std::uint8_t flags = 0;
};

// One flow node; its outputs, outflows and memory are those of its `NodeSlot`, at the same index.
struct FastOp {
    node::FastKernel kernel = nullptr;  // null: the node is left to the general step
    const node::SyncClosure* closure = nullptr;
    node::FastCode code;  // run inline when not None
    std::uint32_t version = 0;
    std::uint32_t pures_begin = 0;
    std::uint32_t pures_count = 0;
    std::uint32_t checks_begin = 0;
    std::uint32_t checks_count = 0;  // fixed slots that must hold a value for the op to run
    std::uint32_t operands_begin = 0;
    std::uint32_t operands_count = 0;  // the flow node's own operands
    // The steps one activation counts when it succeeds: itself, its dependencies and the
    // re-gathering after each.
    std::uint64_t steps = 0;
    std::uint8_t flags = 0;
    // The dependency whose load takes its local variable out of the slot the op stores into
    // (`fast_take`), or `no_fast_op`: an op that stops before its store puts the value back.
    std::uint32_t taken = no_fast_op;
};

// The ops of one graph bound to one state: every operand resolved to its address and every
// kernel frame filled in, so running an op reads its frame and calls its kernel. Valid while
// the graph, the state, its value table's storage and its resources stay where they were
// when it was bound; the fused driver checks that and binds again when they moved.
struct FastBinding {
    const void* graph = nullptr;
    const void* inputs = nullptr;
    const void* ops = nullptr;
    const void* state = nullptr;
    const void* values = nullptr;
    const void* resources = nullptr;
    const void* memory = nullptr;
    std::vector<core::Value> scratch;  // the dependencies' outputs
    std::vector<const core::Value*> refs;
    // A kernel with its frame, and the frame's first two inputs, first output and first
    // memory slot where the engine's operations read them.
    struct Kernel {
        node::FastCode code;
        std::uint8_t flags = 0;
        const core::Value* in0 = nullptr;
        const core::Value* in1 = nullptr;
        core::Value* out = nullptr;
        core::Value* memory = nullptr;
        node::FastKernel kernel = nullptr;
        const node::SyncClosure* closure = nullptr;
        node::FastFrame frame{nullptr, 0, nullptr, 0, 0, nullptr, nullptr, 0, nullptr, 0, nullptr, false, 0};
        // `code.op` as a function of this record, for the operations the fast loop does not
        // test for first: one call instead of a chain of tests.
        std::uint32_t (*operation)(const Kernel&) = nullptr;
    };
    // Every op's dependencies in order, then the op itself: an op's kernels are contiguous.
    std::vector<Kernel> kernels;
    // One per flow output of the graph: where it continues, the bound op there (null when
    // the target has none), and the node and outflow it leaves from. The fast loop keeps the
    // record an activation entered through as its whole origin (target pin, source,
    // outflow): a hand-off from op to op is one pointer.
    struct Op;
    struct Next {
        const Op* op = nullptr;
        NodeId node;
        std::uint64_t pin = 0;
        NodeId source;
        std::uint64_t outflow = no_outflow;
    };
    std::vector<Next> next;
    // A counting step: an op that stores `step[0]` op `step[1]` into the local variable
    // `slot` and continues straight into `then`, a branch on the variable compared with
    // `bound` (`i = i + 1`, then `i <= last`: the step of a counting loop). A step operand
    // that is the variable's loaded value points at the slot itself. The branch takes its
    // first outflow where the order of the variable to the bound (bit 0: less, bit 1: equal,
    // bit 2: greater) is one of `holds`. The fast loop runs the pair as one operation on
    // 64-bit integers, leaving and counting what the two would; anything else (another type,
    // an overflow, an input not ready) runs the two as ever.
    struct Counting {
        const Op* op = nullptr;  // the store
        const Op* then = nullptr;
        core::Value* slot = nullptr;
        const core::Value* step[2] = {nullptr, nullptr};
        const core::Value* bound = nullptr;
        node::FastCode::Op step_op = node::FastCode::Op::None;
        std::uint8_t holds = 0;
        // The sequence the branch's first outflow enters (a for loop's body comes first, its
        // step after), run with the pair when the branch takes that outflow; or null.
        const Op* sequence = nullptr;
        std::uint64_t steps = 0;  // the steps of the store and the branch
        // Whether the store and the branch read no fixed slot, which must hold a value.
        bool unchecked = false;
        // Where a sequence comes back into this op (see `Op::back`): the steps of the
        // sequence, the store and the branch, and with the sequence again.
        std::uint64_t exit_steps = 0;
        std::uint64_t round_steps = 0;
    };
    std::vector<Counting> counting;
    // An update of one variable: an op that stores into a local variable (or a graph
    // variable's cell) a value computed from that variable's own value by a chain of
    // arithmetic (`v = v * 0.5 + 1.5`, `n = n + i`) or one string append (`s = s + x`),
    // whose dependencies are the variable's load, the chain's operations and loads of
    // other local variables, nothing else. The fast loop runs it as one operation on the
    // variable's value, without the dependencies' outputs: each link applies `op` to the
    // value so far and `operand` (a constant, a fixed slot or a local variable's slot), the
    // value on the operand's right when `value_right`. Anything else (another type, an
    // overflow, a heap value in a cell) runs the dependencies as ever.
    struct Link {
        const core::Value* operand = nullptr;
        node::FastCode::Op op = node::FastCode::Op::None;
        bool value_right = false;
    };
    static constexpr std::uint32_t max_links = 4;
    // Applies a chain of links to the bits of a value (a 64-bit integer or float), as their
    // operations would compute it: the bits of the result, or not `ok` when an operand is of
    // another type, an integer operation overflows or divides by zero. A chain of one or two
    // links has a function of its own, with their operations and sides built in.
    struct Applied {
        std::uint64_t bits = 0;
        bool ok = false;
    };
    using ApplyLinks = Applied (*)(const Link* links, std::uint32_t count, std::uint64_t bits);
    struct Update {
        enum class Type : std::uint8_t { Integer, Float, Text };  // of the value and every operand
        core::Value* slot = nullptr;  // the local variable's slot, or the cell's entry
        const core::CellLock* cells = nullptr;  // the cell's lock; null for a local variable
        Type type = Type::Integer;
        std::uint32_t link_count = 0;
        std::uintptr_t tagged = 0;  // the words' type of a value of `type` (not Text)
        ApplyLinks apply = nullptr;  // not Text
        bool one_add = false;  // the chain is one integer add (a count, a sum), run inline
        Link links[max_links];
    };
    std::vector<Update> updates;
    // A test of one variable: a branch (or a while loop) on the comparison of 64-bit integers
    // `value op bound`, where the value is computed from a variable's value (a local
    // variable's slot, or a graph variable's cell read under its sequence) by a chain of
    // integer links as an update's (none at all: the variable itself), and `bound` is a
    // constant, a fixed slot or a local variable's slot (`i % 3 == 0`, `i < n`). Its
    // dependencies are the variable's load, the chain's operations, the comparison and
    // loads of other local variables, nothing else. The fast loop runs it as one
    // operation without the dependencies' outputs; anything else (another type, an
    // overflow, a zero divisor, a cell being written) runs the dependencies as ever.
    struct Test {
        const core::Value* slot = nullptr;  // the local variable's slot, or the cell's entry
        const core::CellLock* cells = nullptr;  // the cell's lock; null for a local variable
        const core::Value* bound = nullptr;
        std::uint8_t holds = 0;  // the orders of value to bound in which the comparison holds, as `Counting::holds`
        bool loop = false;  // a while loop: re-entered at `pin` when it takes its first outflow
        std::uint64_t pin = 0;
        std::uint32_t link_count = 0;
        ApplyLinks apply = nullptr;
        Link links[max_links];
    };
    std::vector<Test> tests;
    // How the fast loop enters an op: through its dependencies and its kernel, as the
    // counting step it begins (`counting`), as an update of one variable (`update`), as a
    // test of one variable (`test`), as a sequence (a sequence node's op: no dependencies,
    // no inputs, its step is the whole activation), or through its own operation and
    // kernel when it has no dependencies (`Plain`). An op that reads fixed slots, which must
    // hold values for it to run, is `Checked` first and then entered as its `checked` shape.
    enum class Shape : std::uint8_t { General, Counting, Sequence, Update, Test, Plain, Checked };
    // One per node index, holding what the fast loop reads of the op (one cache line, and
    // a second for its re-entry; the compiled `FastOp` is at the same index); `self` null
    // where the node has no op.
    struct alignas(64) Op {
        Kernel* first = nullptr;  // the first dependency (`self` when there are none)
        Kernel* self = nullptr;
        const std::uint64_t* checks = nullptr;
        const Next* next = nullptr;  // the node's outflows
        union {
            const Counting* counting = nullptr;  // Shape::Counting: the op and its successor as one step
            const Update* update;  // Shape::Update: the op as one update of its variable
            const Test* test;  // Shape::Test: the op as one test of its variable
            // Shape::Sequence: the counting step its last output enters, when that step's
            // branch comes back into it at its flow input (a for loop); or null.
            const Counting* back;
        };
        NodeId node;
        std::uint32_t steps = 0;
        std::uint32_t checks_count = 0;
        std::uint32_t outflows_count = 0;
        Shape shape = Shape::General;
        Shape checked = Shape::General;  // the shape of a `Checked` op once its checks hold
        // The record of the op's re-entry at its own pin (`Kernel::code.pin`): the fast loop
        // keeps a pointer to it for a re-entry the op asks for, and enters the op by it.
        alignas(64) Next again;
    };
    static_assert(sizeof(Op) == 128);
    std::vector<Op> bound;
    support::Error error;  // where a failing kernel puts its error
    // The graph's folded values, then the outputs of its invariants (`Graph::fast_invariants`),
    // `Ready` once computed since the graph's last start, `Failed` when one of them did not
    // give its outputs (the general step runs the graph until the next start).
    std::vector<core::Value> held;
    std::vector<Kernel> invariants;
    enum class Invariants : std::uint8_t { Stale, Ready, Failed };
    Invariants invariants_state = Invariants::Stale;
};

struct FunctionKind {
    std::vector<DataTypeId> input_types;
    std::vector<DataTypeId> output_types;
    NodeId entry;
};
struct MacroKind {};
struct EventKind {
    std::vector<NodeId> entries;
};
using GraphKind = std::variant<FunctionKind, MacroKind, EventKind>;

// What the engine reads of the registry after the build, under its read lock.
class RegistryLink {
public:
    class Access {
    public:
        virtual ~Access() = default;
        // The data type registered for a value type, or none.
        [[nodiscard]] virtual std::optional<DataTypeId> data_type_of(const core::TypeInfo& type) const = 0;
        // "f64", "option<vec3>", "<unknown>" ...
        [[nodiscard]] virtual std::string type_display_name(DataTypeId type) const = 0;
    };
    virtual ~RegistryLink() = default;
    // Read access, held until the result is destroyed; nullptr when the lock is poisoned.
    [[nodiscard]] virtual std::unique_ptr<const Access> read() const = 0;
};

// Names of a built graph: the pin metadata and the named memory slots.
struct GraphNames {
    NodeMetaTable nodes;
    std::unordered_map<std::string, MemoryKey> memory_names;
};

class Graph {
public:
    std::vector<NodeSlot> nodes;
    std::vector<InputRef> inputs;
    std::vector<Outflow> outflows;
    std::vector<MemoryKey> memory_keys;
    GraphKind kind = EventKind{};
    RunTemplate run;
    std::shared_ptr<const RegistryLink> registry;
    std::shared_ptr<const GraphNames> meta;
    std::uint64_t fingerprint = 0;
    // By node index; empty when not compiled.
    std::vector<FastOp> fast_ops;
    std::vector<FastPure> fast_pures;
    std::vector<FastOperand> fast_operands;
    std::vector<std::uint64_t> fast_checks;
    // By outflow: the index of the op it leads to, or `no_fast_op`.
    std::vector<std::uint32_t> fast_next;
    std::uint64_t fast_scratch = 0;  // the largest scratch buffer an op needs
    // The outputs of the dependencies computed at the build (see `FastOperand`).
    std::vector<core::Value> fast_folded;
    // The value functions whose inputs cannot change during a call (constants, folded
    // values, parameters, the outputs of others of these): computed when the fast loop starts
    // after a start of the graph, in order, into the slots that follow the folded values
    // (`fast_base_folded`), and, like folded dependencies, never run by an op.
    std::vector<FastPure> fast_invariants;
    // The function's parameters (its entry node's slots) that ops read: they must hold
    // values for the fast loop to start (they are checked there, not by each op).
    std::vector<std::uint64_t> fast_entry_slots;

    // The live slot of a key, or nullptr for a stale key.
    [[nodiscard]] const NodeSlot* node(NodeId id) const noexcept {
        if (id.index >= nodes.size()) return nullptr;
        const NodeSlot& s = nodes[id.index];
        return (s.kind != NodeSlotKind::Vacant && s.version == id.version && id.version != 0) ? &s : nullptr;
    }
    [[nodiscard]] std::span<const InputRef> inputs_of(const NodeSlot& s) const noexcept {
        return {inputs.data() + s.inputs_begin, s.inputs_count};
    }
    [[nodiscard]] std::span<const Outflow> outflows_of(const NodeSlot& s) const noexcept {
        return {outflows.data() + s.outflows_begin, s.outflows_count};
    }
    [[nodiscard]] std::span<const MemoryKey> memory_of(const NodeSlot& s) const noexcept {
        return {memory_keys.data() + s.memory_begin, s.memory_count};
    }

    // The value bound to an input when it is a constant; a stale key or an index past the
    // node's inputs is a programming error.
    [[nodiscard]] std::optional<core::Value> constant_input(NodeId id, std::size_t input) const;

    // The node's document name, "<unknown>" when it has none.
    [[nodiscard]] std::string_view node_name(NodeId id) const;
};

}  // namespace exec_graph_runner::graph
