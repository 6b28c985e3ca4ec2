#pragma once
// The compiled form of a graph: its synchronous region as flat code, made once when the graph
// is built (graph/compile.cpp) and run by the fused driver's dispatch loop (graph/interpreter.cpp).
//
// Every flow node that the engine can run without the stepper becomes a block: one
// instruction per activation that an entry of the node makes, in the stepper's order (the
// pure nodes its inputs ask for, depth first in input order, each once, then the node itself),
// every operand resolved to where its value lives (a constant of the graph, a value computed
// at the build, a slot of the value table, a node's memory slot, a register of a pure node).
// The block's last instruction is the flow node's and chooses an outflow; the outflow's record
// names the block it leads to, so the flow from one node to the next is a jump, and a re-entry
// a node asks for is kept on the loop's own stack of records until its chain is done.
//
// An instruction is one of the engine's own operations (what the executor's `node::FastCode`
// says it is), the executor's kernel, or its `call`; an operation whose conditions do not
// hold (another type, an overflow) runs the kernel or `call` in its place, so the
// instruction set is only a faster way to do what the executors do.
//
// What the blocks cannot express runs on the stepper, which leaves the state exactly as
// the stepper's own steps would have: an asynchronous node, an input that is not set, a pure
// source that is not synchronous, a node that reads its own outputs, a block entered while a
// fixed slot it reads is empty.
//
// Only this header's users (the compile step, the interpreter, the stepper) see these
// records; the graph and the state hold them through pointers.

#include <cstdint>
#include <memory>
#include <vector>

#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/graph/model.hpp"
#include "exec-graph-runner/graph/node_id.hpp"
#include "exec-graph-runner/node/definition.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::core {
class CellLock;
}

namespace exec_graph_runner::graph {

class ActivationCounts;
class EventFeed;

// Where an operand's value lives.
struct Operand {
    enum class Base : std::uint8_t {
        None,
        Constant,   // the constant of `Graph::inputs[index]`
        Folded,     // `Program::folded[index]`: an output computed at the build
        Fixed,      // the value table's slot `index`
        Register,   // the state's register `index`: an output of a pure node
        Invariant,  // the state's invariant register `index` (see `Program::invariants`)
        Memory,     // the memory slot of `Graph::memory_keys[index]`
    };
    Base base = Base::None;
    std::uint32_t index = 0;

    friend constexpr bool operator==(Operand, Operand) = default;
};

// The instructions. The pure ones write their node's outputs and go on with the next
// instruction; the last instruction of a block is the flow node's, which chooses the outflow.
enum class Code : std::uint8_t {
    // Pure, two operands: output = a op b (see `node::FastCode::Op` for each one's conditions).
    AddI64,
    SubI64,
    MulI64,
    DivI64,
    RemI64,
    AddF64,
    SubF64,
    MulF64,
    DivF64,
    // Pure, one operand: output = the operand converted.
    IntToF64,
    LessI64,
    LessEqualI64,
    GreaterI64,
    GreaterEqualI64,
    EqualI64,
    NotEqualI64,
    LessF64,
    LessEqualF64,
    GreaterF64,
    GreaterEqualF64,
    EqualF64,
    NotEqualF64,
    EqualBool,
    NotEqualBool,
    // Pure, any operands.
    Concat,
    ArrayAdd,
    ArraySet,
    LoadLocal,
    LoadCell,
    // Bound code only: a `LoadCell` that lends the variable's value to its register (see
    // `cell_in_place`).
    LendCell,
    // Bound code only: the operation before a `Continue` that goes on in line, which goes on
    // at the `Continue`'s continuation at once (see `past_continues` in graph/interpreter.cpp).
    AddI64Past,
    SubI64Past,
    MulI64Past,
    DivI64Past,
    RemI64Past,
    AddF64Past,
    SubF64Past,
    MulF64Past,
    DivF64Past,
    IntToF64Past,
    // Its operands must hold values, or the stepper takes the block: the block's first, where
    // it has checks (see `Block::checks_begin`), and, where the stepper would look at a fixed
    // slot before pure nodes that come after it run, at that place.
    Check,
    Kernel,  // the executor's kernel, then its `call` if the kernel declines
    Call,    // the executor's `call`
    // Flow.
    Branch,
    Loop,
    // A branch (a loop, with `loop_test`) on a comparison that its last pure instruction
    // makes for it alone: the comparison's operands and the choice in one, the comparison's
    // instruction kept for its rare path (see `fused`).
    TestLessI64,
    TestLessEqualI64,
    TestGreaterI64,
    TestGreaterEqualI64,
    TestEqualI64,
    TestNotEqualI64,
    TestLessF64,
    TestLessEqualF64,
    TestGreaterF64,
    TestGreaterEqualF64,
    TestEqualF64,
    TestNotEqualF64,
    TestEqualBool,
    TestNotEqualBool,
    Sequence,
    ForEach,
    StoreLocal,
    StoreCell,
    Continue,  // a store whose value its last pure instruction wrote into the variable itself
    FlowCall,  // the executor's kernel if it has one, else its `call`
    // The loop's own, never compiled: the passage into a block at or before the one left
    // (where the flow may go round) whose steps follow in line,
    EnterBack,
    // an outflow that leads nowhere, followed in line (the chain ends),
    Done,
    // a sequence entered at pin 0 where its copy was made (see `Sequence`),
    SequenceFirst,
    // one entered by the test of a counted loop whose operations its step may skip (see
    // `after_counted_test` in graph/interpreter.cpp),
    SequenceFirstCounted,
    // the whole control of a counted loop, from a sequence's re-entry at its last output
    // round to its entry at pin 0 (see `counted_loops` in graph/interpreter.cpp),
    CountedLoop,
    // the same where the step went round last with only the loop's own blocks run since (see
    // `CountedLoop::again` in graph/interpreter.cpp),
    CountedLoopAgain,
    // a `StoreLocal` of a constant held inline: its words copied, no count to take,
    StoreConstant,
    // a `Continue` and a `StoreConstant` whose outflow ends the chain in line (a `Done` after
    // them): the chain's end at once,
    ContinueEnd,
    StoreConstantEnd,
    // these and a `Done` where the chain is a counted loop's body, which asks for no re-entry:
    // the loop's step follows at once where the latest held record says it went round (see
    // `round_ends` in graph/interpreter.cpp),
    ContinueRound,
    StoreConstantRound,
    DoneRound,
    // and where the chain is a while loop's body: the loop's block entered again at once where
    // the latest held record is the re-entry its test holds (see `back_ends` in
    // graph/interpreter.cpp),
    ContinueBack,
    StoreConstantBack,
    DoneBack,
    // and where the chain is a two-output sequence's first output: the sequence's last output at
    // once where the latest held record is its re-entry (see `sequence_ends` in
    // graph/interpreter.cpp),
    ContinueNext,
    StoreConstantNext,
    DoneNext,
    // the step in place of the record below the held re-entries, met where none is held,
    NoneHeld,
    // the step in place of a sequence's re-entry record: the sequence's next output (see
    // `sequence_steps` in graph/interpreter.cpp),
    SequenceNext,
    // the step in place of an array loop's re-entry record: the loop's next element (see
    // `each_steps` in graph/interpreter.cpp),
    ForEachNext,
    // and the end of a chain (or a node without a block).
    End,
};
inline constexpr std::size_t code_count = static_cast<std::size_t>(Code::End) + 1;

// The test of a comparison's code.
[[nodiscard]] constexpr Code test_of(Code comparison) noexcept {
    return static_cast<Code>(static_cast<std::uint8_t>(Code::TestLessI64) +
                             (static_cast<std::uint8_t>(comparison) - static_cast<std::uint8_t>(Code::LessI64)));
}
[[nodiscard]] constexpr bool is_comparison(Code c) noexcept { return c >= Code::LessI64 && c <= Code::NotEqualBool; }

[[nodiscard]] constexpr bool is_flow(Code c) noexcept { return c >= Code::Branch; }

// Instruction flags.
// The first operand is the instruction's to consume: a register nothing reads after it, or
// the variable that the block's store writes the output into (`Instruction::owner`). Where
// those are all that hold its value, the operation changes it in place.
inline constexpr std::uint8_t take_first = 1;
// The output `out` is the variable the block's store writes (see `Code::Continue`), not the
// node's register: the slow path writes the register and moves it there.
inline constexpr std::uint8_t direct_output = 2;
// A store whose value operand is a register nothing reads after it: the value moves in.
inline constexpr std::uint8_t take_value = 4;
// A comparison that the flow instruction after it tests (`Code::TestLessI64` ...): run only
// on the test's rare path, for its executor.
inline constexpr std::uint8_t fused = 8;
// A test that re-enters at the block's re-entry pin when it holds (a while loop's).
inline constexpr std::uint8_t loop_test = 16;
// A load of the graph variable that the block's store writes: it takes the variable's lock,
// which the loop keeps to the store, so that loops on several threads updating one variable
// lose no update.
inline constexpr std::uint8_t hold_cell = 32;
// A graph variable read without a count while the loop holds the variables' lock: the load
// lends the variable's value to its register, and the register's one reader gives it back. A
// variable grown in place by the block: the operation that consumes the load (`take_first`, the
// block's last pure instruction) changes the variable's object in place when nothing else holds
// it and lends it on to its output, and the store finds it there. An array loop's array: the loop
// gives it back once it has read its element. The registers hold no value once their reader is
// done.
inline constexpr std::uint8_t cell_in_place = 64;

struct Instruction {
    Code code = Code::Call;
    std::uint8_t flags = 0;
    std::uint32_t site = 0;  // `Program::sites`
    // The node's data inputs in pin order (`Program::operands`).
    std::uint32_t operands_begin = 0;
    std::uint32_t operands_count = 0;
    // The output (the node's first register, the variable of a direct output, the memory slot
    // a flow operation keeps, the value table slot of a flow node's first output).
    Operand out;
    // `take_first`: the variable the block stores into, which may hold the first operand's value.
    Operand owner;
};

// What the rare paths of an instruction need: its node and executor, where its activation
// stands in the stepper's order and where its outputs go.
struct Site {
    NodeId node;
    // A pure node's: the node whose inputs asked for it (its activations are counted under it).
    NodeId requester;
    const NodeSlot* slot = nullptr;
    node::FastCode code;
    // The steps counted, from the block's start, when this activation runs: where a failure
    // of it leaves the steps count.
    std::uint32_t steps = 0;
    // The pure activations of the block up to this one (for a flow node: all of them).
    std::uint32_t deps = 0;
    // A pure node's first register.
    std::uint32_t registers = 0;
};

struct Block {
    NodeId node;
    std::uint32_t code_begin = 0;
    std::uint32_t code_count = 0;  // the last is the flow node's
    // The activations of its pure dependencies, in order, each under its requester: the
    // counts of the ones computed at the build or per start too.
    std::uint32_t deps_begin = 0;
    std::uint32_t deps_count = 0;
    // Fixed slots and memory slots that must hold values for the block to run: those read
    // after an executor that may do more than compute its outputs has run (elsewhere an empty
    // operand hands the block to the stepper when it is met).
    std::uint32_t checks_begin = 0;
    std::uint32_t checks_count = 0;
    // Registers that may hold a heap value when the block is done: dropped then, as the
    // stepper drops a flow activation's pure outputs.
    std::uint32_t clears_begin = 0;
    std::uint32_t clears_count = 0;
    // The steps of one activation that succeeds: the node's, 2 per pure dependency.
    std::uint32_t steps = 0;
    // The pin that its re-entries use (a sequence's, a loop's), when it has one.
    std::uint64_t reentry_pin = 0;
};

// A value function whose inputs cannot change during a call (constants, values computed at
// the build, a function's parameters, the outputs of others of these): computed by its kernel
// when the compiled code is entered after a start of the graph, into invariant registers that
// its consumers read; its activations are still counted where the stepper runs it.
struct Invariant {
    NodeId node;
    const NodeSlot* slot = nullptr;
    std::uint32_t operands_begin = 0;
    std::uint32_t operands_count = 0;
    std::uint32_t registers = 0;  // its first invariant register
};

inline constexpr std::uint32_t no_block = ~std::uint32_t{0};

struct Program {
    std::vector<Instruction> code;
    std::vector<Site> sites;
    std::vector<Operand> operands;
    std::vector<Block> blocks;
    std::vector<std::uint32_t> block_of;  // by node index: its block or `no_block`
    std::vector<NodeId> dep_requesters;   // `Block::deps_begin`
    std::vector<Operand> checks;          // `Block::checks_begin`
    std::vector<std::uint32_t> clears;    // registers, `Block::clears_begin`
    std::vector<core::Value> folded;
    std::vector<Invariant> invariants;
    // The fixed slots of the function's parameters that any block reads: written only when
    // the function is called, so checked once when the compiled code is entered.
    std::vector<std::uint32_t> entry_checks;
    std::uint32_t registers = 0;
    std::uint32_t invariant_registers = 0;

    [[nodiscard]] const Block* block(NodeId node) const noexcept {
        if (node.index >= block_of.size() || block_of[node.index] == no_block) return nullptr;
        const Block& b = blocks[block_of[node.index]];
        return b.node == node ? &b : nullptr;
    }
};

// Compiles the graph's program (the builder calls it last; a graph changed afterwards must be
// compiled again).
void compile_program(Graph& graph);

// The state's binding of a program (defined in graph/interpreter.cpp).
struct CompiledBinding;

// The dispatch loop: runs the stack's top entry, and all that follows it, for as long as the
// blocks can; returns false, having changed nothing, when the top entry is not a block's or
// cannot run as one now (the stepper takes it then). Returns between two activations once the
// steps count has reached `step_limit`. `counts`, when given, counts each activation; `uncaught`
// counts the failures that left the stack empty (no catch took them).
bool run_compiled(const Graph& graph, GraphState& state, ActivationCounts* counts, std::uint64_t step_limit,
                  std::size_t& uncaught);

// `run_compiled` for an entry node that a start has just given its values, where the start has
// not pushed its entry: runs the block its first outflow leads to, and all that follows, as
// `run_compiled` would once the entry were on the stack (the stack below it is as it was).
// False, having changed nothing, where that block cannot run now: the entry is the caller's to
// push then, for the loop or the stepper. With a `feed`, where the stack is empty at an event's
// end, the loop goes on with the feed's next event (see `EventFeed`), entered by
// `enter_next_event`; it stops at one it cannot run (`EventFeed::taken` says how far it went).
bool run_compiled_entry(const Graph& graph, GraphState& state, const NodeSlot& entry, ActivationCounts* counts,
                        std::uint64_t step_limit, std::size_t& uncaught, EventFeed* feed = nullptr);

// The feed's next event at the end of the last one's run (the stack empty), its values entered
// in the entry's outputs where its start repeats the last start (defined in graph/runner.cpp):
// the entry's slot then; else null, with `feed.taken` set where the feed gave an event.
const NodeSlot* enter_next_event(const Graph& graph, GraphState& state, EventFeed& feed);

// Binds the program to the state (what `run_compiled` does first where nothing is bound yet, or
// the state has moved since); nothing where the program has no block.
void bind_compiled(const Graph& graph, GraphState& state);

// The compiled code's invariants follow the values the graph was started with.
void invalidate_invariants(GraphState& state) noexcept;

// Drops what the registers hold (nothing in them outlives a run).
void drop_registers(GraphState& state) noexcept;

// The stepper's handling of a failed synchronous activation of `entry` (defined in
// graph/runner.cpp): unwinds to the nearest catch entry, forgets the pure outputs, logs the
// error at the node.
void fail_activation(const Graph& graph, GraphState& state, const StackEntry& entry, const std::string& message);

}  // namespace exec_graph_runner::graph
