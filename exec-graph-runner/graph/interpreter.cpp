// The dispatch loop of the compiled code (graph/program.hpp), in the manner of a register
// interpreter: the state's binding holds every instruction with its operands as addresses,
// and the loop runs one block after the other, each block's instructions in order, jumping to
// the block its flow instruction's outflow leads to. The re-entries that flow nodes ask for are
// kept on the loop's own stack of records while only blocks run, and go onto the state's stack,
// in order, before anything else can see it.
//
// Invariants of the loop:
// - the entry being run is on no stack, and the held re-entries belong above the state's stack;
// - the steps count lives in a register while blocks run (as what is left of it until the
//   loop next looks at the limit) and is written back before anything outside the loop can
//   read it (a kernel, a call, leaving);
// - a step of a copy entered in line without its passage (`Step::in`) runs with the record,
//   block and steps count of the last passage made: whatever reads them makes the copy's
//   passage first, or reads the copy's record in its place;
// - the value table neither grows nor shrinks, so the bound addresses stay valid; a fixed
//   slot that holds a value keeps one (instructions write values, never empty slots);
// - a block's registers hold no heap value once it is done (the stepper drops a flow
//   activation's pure outputs likewise), so a value's count says who else holds it;
// - the cell lock of a graph variable, once taken by a store, is kept across the blocks that
//   follow, given up before anything outside the loop runs and where the loop goes round
//   when another thread waits for it;
// - a graph variable kept in a register (`KeptCell`) has its value in the register while the
//   loop holds its lock, and in its cell whenever the lock is free.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

#include "exec-graph-runner/core/cell_lock.hpp"
#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/graph/program.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/graph/runner.hpp"
#include "exec-graph-runner/graph/sequence_step.hpp"

namespace exec_graph_runner::graph {

namespace {

struct BoundBlock;
struct Step;

// Where an outflow (or a re-entry) continues: the block there (null when its node has none),
// and the entry's target, pin and origin, as the stack would hold them.
struct Next {
    const BoundBlock* block;
    NodeId node;
    std::uint64_t pin;
    NodeId source;
    std::uint64_t outflow;
    // A re-entry's: a step that a chain's end runs, when the record is the latest one held,
    // in place of taking the record and entering its block. It runs with the record still held
    // and the steps count not grown by the block's, and either does what the block's steps
    // would (taking the record, or leaving it held where the block would ask for the same
    // re-entry again), or leaves the chain's end to take the record and enter as usual.
    const Step* in_place = nullptr;
};

// A copy of a block whose steps follow its predecessor's in line, entered by a forward
// outflow (to a block after the one left): the passage into it is not made as the steps run,
// since none of its common steps reads the entry's record, the block or the steps count. What
// that passage would have left is here, for the steps that read them: the record entered by,
// its block, where the copy's steps begin, and the steps of the blocks entered in line since
// the loop last made a passage (this one's included).
struct Entered {
    const Next* via = nullptr;
    const BoundBlock* block = nullptr;
    const Step* begin = nullptr;
    std::uint32_t steps = 0;
};

// One bound instruction (see `Instruction` for what its operands are).
struct Step {
    Code code = Code::Call;
    std::uint8_t flags = 0;
    // Concat: operands; Sequence, SequenceNext: outflows; EnterBack: the steps of its block;
    // Done: those of the copies entered without their passage that it follows (see `Entered`).
    std::uint32_t count = 0;
    std::uint32_t index = 0;  // the program's instruction
    const core::Value* a = nullptr;
    const core::Value* b = nullptr;
    core::Value* out = nullptr;  // SequenceNext: its sequence's memory slot
    // ArrayAdd: the index; ForEach: the index output; LoadCell, StoreCell: the register the
    // variable is kept in while its lock is held (see `KeptCell`), or null.
    core::Value* out2 = nullptr;
    // LoadCell, StoreCell: the cell lock (`out`/`a` its entry); ForEach: its memory slot;
    // ArrayAdd, ArraySet: the array type's operations in place; EnterBack: the record entered by;
    // SequenceFirst, SequenceFirstCounted, Loop, a test with `loop_test`: its block's re-entry
    // record (which the loop's test holds where it goes round); ContinueBack, StoreConstantBack,
    // DoneBack: that of the while loop whose body's chain they end; ContinueNext,
    // StoreConstantNext, DoneNext: that of the sequence whose first output's chain they end;
    // SequenceNext: its sequence's block.
    const void* aux = nullptr;
    // A flow step's: where the steps go on in line after outflow 0 and 1 (see
    // `inline_continuations`), or null. SequenceNext (of two outputs), ContinueNext,
    // StoreConstantNext, DoneNext: `then[1]`, where the sequence's last output goes on in line.
    const Step* then[2] = {nullptr, nullptr};
    // A step of a copy entered without its passage: the passage not made (see `Entered`); a
    // `Done` or `EnterBack` step: that of the copy it follows. Null where the loop's own
    // record, block and steps count are the step's.
    const Entered* in = nullptr;
    // The code's label in the uncounted loop, which jumps there by it (see `thread_steps`).
    const void* go = nullptr;
};


struct KeptCell;

// What the rare paths of a step read.
struct StepCold {
    const core::Value* const* args = nullptr;  // every operand, in pin order
    node::FastFrame frame{nullptr, 0, nullptr, 0, 0, nullptr, nullptr, 0, nullptr, 0, nullptr, false, 0};
    // `take_first`: the variable (or graph variable's entry) that the block stores into.
    core::Value* owner = nullptr;
    const core::CellLock* owner_cells = nullptr;
    // A step of a block that writes a graph variable's register (see `KeptCell`): the variable.
    const KeptCell* kept = nullptr;
    // A load of such a block that the continuations in line go past (see `keep_cells`).
    bool past_in_line = false;
};

struct BoundBlock {
    const Step* code = nullptr;
    const core::Value* const* checks = nullptr;
    std::uint32_t checks_count = 0;
    std::uint32_t steps = 0;
    const Next* next = nullptr;  // by outflow
    std::uint32_t outflows = 0;
    std::uint32_t index = 0;  // the program's block
    core::Value* const* clears = nullptr;
    std::uint32_t clears_count = 0;
    // Where an activation fails: those and the registers the block lends a graph variable's
    // value to (see `cell_in_place`), which hold no value once the block is done.
    core::Value* const* fail_clears = nullptr;
    std::uint32_t fail_clears_count = 0;
    // The record of a re-entry at the block's own re-entry pin.
    Next again{nullptr, {}, 0, {}, no_outflow, nullptr};
};

// The control of a counted loop as one step: a sequence re-entered for its last output, which
// leads to a block that only writes an integer operation's result into a local variable, whose
// outflow leads to a block that only computes a few integer operations and tests two integers,
// one of whose outflows enters the sequence at pin 0 again. The step is the sequence's re-entry
// record's `in_place` one: it does what the steps of those activations would (see
// `CountedLoop` in `run_blocks`), the record staying held where the flow goes round, and where
// their conditions do not hold, leaves the record to the chain's end.
struct CountedLoop {
    Step step;  // `Code::CountedLoop`, `aux` this
    // The sequence: its block, its flow step, its memory slot, its outputs.
    const BoundBlock* sequence = nullptr;
    const Step* sequence_flow = nullptr;
    core::Value* index = nullptr;
    std::uint32_t outputs = 0;
    // The store: the record of the sequence's last outflow, its block, its operation.
    const Next* to_store = nullptr;
    const BoundBlock* store = nullptr;
    Code op = Code::AddI64;
    const core::Value* x = nullptr;
    const core::Value* y = nullptr;
    core::Value* variable = nullptr;
    // The test: the record of the store's outflow, its block and flow step, the integer
    // operations before the comparison (into registers, which later ones and the comparison
    // may read), and the outflow that enters the sequence.
    const Next* to_test = nullptr;
    const BoundBlock* test = nullptr;
    struct Pure {
        Code op = Code::AddI64;
        const core::Value* x = nullptr;
        const core::Value* y = nullptr;
        core::Value* out = nullptr;
    };
    static constexpr std::uint32_t most_pure = 4;
    Pure pure[most_pure];
    std::uint32_t pure_count = 0;
    // The operations whose operands the loop may change (the others read only constants, value
    // slots that no activation of the loop writes, and the outputs of others of them), by
    // position; and the binding's `epoch` when the step last went round, having computed them
    // all, or 0. While the epoch is the same, the loop's own blocks alone have run since (its
    // re-entry stayed held), and the others' registers hold what they would compute.
    std::uint8_t varying[most_pure] = {};
    std::uint32_t varying_count = 0;
    mutable std::uint64_t computed_in = 0;
    // Whether, once the step itself has gone round, the looks below hold without looking until
    // it runs again: the sequence has two outputs and none of the loop's body steps writes its
    // memory slot or an operand the step looks at (every step of the loop one of the engine's
    // own operations), so each holds the integer the step left there; and (so that the step
    // below takes the shortest path) its store adds and its body's first step follows the
    // sequence's in line.
    bool proved = false;
    // Where it is proved, the step holds `again` in place of the sequence's own re-entry
    // record when it goes round: the same entry, whose step in place is `again_step`
    // (`Code::CountedLoopAgain`). A chain's end that meets it knows, with no look at all, that
    // the step went round last and that only the loop's own blocks have run since: the held
    // re-entries are dropped whenever they go onto the state's stack and whenever the loop is
    // entered, and nothing else holds this record. So the looks hold, and the registers of the
    // operations that do not vary hold what they would compute.
    Next again{nullptr, {}, 0, {}, no_outflow, nullptr};
    Step again_step;
    const Step* test_flow = nullptr;
    // The comparison as `a < b` (its operands swapped where it needs), and whether the flow
    // goes round into the sequence when that holds or when it does not; `back`: the outflow.
    const core::Value* a = nullptr;
    const core::Value* b = nullptr;
    bool round_when_less = true;
    std::uint32_t back = 0;
    const Next* to_sequence = nullptr;
    // The steps of the sequence's, the store's and the test's activations; those and the
    // sequence's entry at pin 0 after them, where the flow goes round; and the step its outflow
    // 0 goes on with in line (see `inline_continuations`), or null.
    std::uint32_t ahead = 0;
    std::uint32_t round_steps = 0;
    const Step* first = nullptr;
    // The operands that must hold integers for the step to run, each once: all of them but the
    // constants that do and the registers that an operation before writes. Two are always
    // looked at (the second may be a constant's), the rest after them.
    static constexpr std::uint32_t most_integers = 3 + 2 * most_pure;
    const core::Value* integers[most_integers] = {};
    std::uint32_t more_integers = 0;
};

// A graph variable kept in a register while the loop holds its lock, as a local variable is
// kept in its slot (see `keep_cells`): the register takes the variable's value when the loop
// takes the lock, the steps read and write the register, and the variable takes the
// register's value back wherever the lock is let go.
struct KeptCell {
    const core::CellLock* lock = nullptr;
    core::Value* cell = nullptr;
    core::Value* reg = nullptr;
};

// A step's flag beside the instruction's: a kernel of a value function, which reads its
// operands and writes its outputs and nothing else (no graph variable, so no cell lock), runs
// with the lock the loop holds. Not one that consumes a variable lent or grown in place.
inline constexpr std::uint8_t value_kernel = 128;
static_assert((value_kernel & (take_first | direct_output | take_value | fused | loop_test | hold_cell |
                               cell_in_place)) == 0);

}  // namespace

struct CompiledBinding {
    const Graph* graph = nullptr;
    const Program* program = nullptr;
    const GraphState* state = nullptr;
    const void* values = nullptr;
    const void* memory = nullptr;
    const GraphResources* resources = nullptr;

    std::vector<core::Value> registers;
    std::vector<core::Value> invariants;
    enum class Invariants : std::uint8_t { Stale, Ready, Failed };
    Invariants invariants_state = Invariants::Stale;

    std::vector<const core::Value*> refs;  // by program operand
    std::vector<Step> steps;
    std::vector<Step> inlined;     // see `inline_continuations`
    std::vector<Entered> entered;  // likewise
    std::vector<StepCold> cold;
    std::vector<BoundBlock> blocks;
    std::vector<Next> next;  // by graph outflow
    std::vector<const core::Value*> checks;
    std::vector<core::Value*> clears;
    std::vector<core::Value*> fail_clears;
    std::vector<const core::Value*> entry_checks;
    std::vector<node::FastFrame> invariant_frames;
    std::vector<CountedLoop> counted;  // see `counted_loops`
    std::vector<core::Value> kept_values;  // the registers of `kept`
    std::vector<KeptCell> kept;            // see `keep_cells`
    std::vector<Step> sequence_steps;      // see `sequence_steps`
    std::vector<Step> each_steps;          // see `each_steps`
    std::vector<core::Value*> lent_regs;   // the registers that stay lent, by slot (see `park_lent`)
    Step end_step;
    Next no_outflow{nullptr, {}, 0, {}, graph::no_outflow, nullptr};
    // Changes whenever the held re-entries go onto the state's stack and whenever the loop is
    // entered: what ran between two equal values ran in line, by the loop's own blocks.
    std::uint64_t epoch = 1;
    support::Error error;  // where a failing kernel puts its error
    // The labels that the steps' `go` hold, once the uncounted loop has run the binding.
    const void* const* threaded = nullptr;
};

namespace {

using core::Value;

// Lending, for a holder that keeps the source from changing while the borrower is used (see
// `HeldCells::lend`): the empty handle `to` takes `from`'s words without a count; a borrower
// is either forgotten (emptied, nothing dropped) or made a holder of its own before the source
// may change.
[[gnu::always_inline]] inline void borrow(Value& to, const Value& from) noexcept { to.store_words(from.words()); }
[[gnu::always_inline]] inline void forget(Value& borrower) noexcept { borrower.store_words({}); }
inline void take_count(const Value& borrower) noexcept {
    Value counted(borrower);
    forget(counted);
}

// The cell lock the loop holds across its writes of graph variables. Its writes are one to
// the readers without the lock: the first opens the lock's sequence, and the release closes
// it (see `CellLock::open_writes`), so that a round's store costs no sequence write and a
// reader without the lock waits for the lock, which the loop lets go where it goes round.
// The registers of the variables kept in registers (see `KeptCell`) hold a value only while
// the lock is held: a register is filled at its variable's first load or store in a hold
// (`keep`, which opens the sequence: the cell no longer holds the variable's value), and the
// filled ones are written back and emptied as the lock is let go. A hold that touches no kept
// variable (a kernel's round) costs nothing for them.
// A register lent a variable's value (see `lend`) stays lent, once its reader is done with it,
// for as long as the lock is held (`park`): the next `LendCell` into it finds the variable's
// words there and does nothing more. Such a register (one of `lent_regs_`, named by its bit) is
// only ever written by the `LendCell` steps of its variable, and is forgotten as the lock is let
// go. The variable may change under it meanwhile (a store of another value, which may drop the
// one it borrowed): a parked register's words are only compared, never followed.
class HeldCells {
public:
    HeldCells(std::span<const KeptCell> kept, std::span<Value* const> lent_regs) noexcept
        : kept_(kept), lent_regs_(lent_regs) {}
    HeldCells(const HeldCells&) = delete;
    HeldCells& operator=(const HeldCells&) = delete;
    ~HeldCells() { release(); }

    [[gnu::always_inline]] void hold(const core::CellLock* cells) noexcept {
        if (held_ == cells) [[likely]]
            return;
        release();
        cells->lock();
        held_ = cells;
    }
    [[gnu::always_inline]] void release() noexcept {
        if (held_ != &none_) {
            if (lent_ != nullptr) [[unlikely]]
                settle();
            if (parked_ != 0) [[unlikely]]
                forget_parked();
            if (open_) {
                if (filled_) [[unlikely]]
                    write_back(true);
                held_->close_writes();
                open_ = false;
            }
            held_->unlock();
            held_ = &none_;
        }
    }
    [[nodiscard]] bool holds(const core::CellLock* cells) const noexcept { return held_ == cells; }
    // Before a write of a cell of the held lock.
    [[gnu::always_inline]] void open_writes() noexcept {
        if (!open_) [[unlikely]] {
            held_->open_writes();
            open_ = true;
        }
    }
    // A kept variable's register of the held lock takes a value: written back at the release.
    [[gnu::always_inline]] void keep() noexcept {
        if (!filled_) [[unlikely]] {
            open_writes();
            filled_ = true;
        }
    }
    // The kept variable's value, at its first load in the hold: made in the register, which is
    // empty (holds nothing to drop), with no call.
    [[gnu::noinline]] void fill(Value& reg, const Value& cell) noexcept {
        std::construct_at(&reg, cell);
        keep();
    }
    // For a step's rare path inside a block that writes a kept variable's register: the lock
    // is let go with the registers left as they are (the step's operands may be registers),
    // and taken again afterwards with the registers filled anew (`take_again`).
    [[gnu::noinline]] void release_keeping() noexcept {
        if (filled_) {
            write_back(false);
            filled_ = false;
        }
        release();
    }
    [[gnu::noinline]] void take_again(const core::CellLock* cells) noexcept {
        hold(cells);
        for (const KeptCell& k : kept_)
            if (k.lock == held_) {
                *k.reg = *k.cell;
                keep();
            }
    }
    // After a rare path that let the lock go with the registers left as they are and failed.
    void drop_kept() noexcept {
        for (const KeptCell& k : kept_) k.reg->reset();
    }
    [[nodiscard]] bool holds_none() const noexcept { return held_ == &none_; }
    // A register lent the value of a graph variable whose lock is held (see `cell_in_place`):
    // it holds the value's words without a count, and becomes a holder of its own (`settle`)
    // before the lock is let go while its reader still needs it, so that no other thread can
    // drop the value under it. `bit`: its slot among the registers that stay lent (0: none).
    [[gnu::always_inline]] void lend(Value& reg, const Value& cell, std::uint32_t bit) noexcept {
        if (lent_ != nullptr) [[unlikely]]
            settle();
        // A parked register holds no count: its words go, nothing is dropped.
        if ((parked_ & bit) != 0)
            forget(reg);
        else
            reg.reset();
        borrow(reg, cell);
        parked_ |= bit;
        lent_ = &reg;
        lent_bit_ = bit;
    }
    // Whether `reg` is parked (see `park`) with `cell`'s value still: its reader may use it as
    // lent, which `lend_parked` makes it.
    [[nodiscard]] bool parked(const Value& reg, const Value& cell, std::uint32_t bit) const noexcept {
        return (parked_ & bit) != 0 && reg.same_object(cell);
    }
    [[gnu::always_inline]] void lend_parked(Value& reg, std::uint32_t bit) noexcept {
        if (lent_ != nullptr) [[unlikely]] {
            if (lent_ == &reg) return;
            settle();
        }
        lent_ = &reg;
        lent_bit_ = bit;
    }
    [[nodiscard]] bool lent(const Value* reg) const noexcept { return lent_ == reg; }
    // Whether `reg` is parked with `cell`'s value still and no register is lent: a `LendCell`
    // into it and its reader's `park` would leave everything as it is.
    [[nodiscard]] bool parked_alone(const Value& reg, const Value& cell, std::uint32_t bit) const noexcept {
        return lent_ == nullptr && parked(reg, cell, bit);
    }
    // The lent register's value goes on to `to` (an empty register), the lent one left empty.
    [[gnu::always_inline]] void lend_on(Value& to) noexcept {
        to.reset();
        borrow(to, *lent_);
        forget(*lent_);
        parked_ &= ~lent_bit_;
        lent_ = &to;
        lent_bit_ = 0;
    }
    // The lent register is given back: emptied, nothing dropped.
    [[gnu::always_inline]] void give_back() noexcept {
        forget(*lent_);
        parked_ &= ~lent_bit_;
        lent_ = nullptr;
    }
    // The lent register's reader is done: it stays lent while the lock is held where it has a
    // slot, and is given back where it has none.
    [[gnu::always_inline]] void park() noexcept {
        if (lent_bit_ == 0) [[unlikely]]
            forget(*lent_);
        lent_ = nullptr;
    }
    [[gnu::noinline]] void settle() noexcept {
        take_count(*lent_);
        parked_ &= ~lent_bit_;
        lent_ = nullptr;
    }
    // As the lock is let go (after `settle`): the parked registers are forgotten.
    [[gnu::noinline]] void forget_parked() noexcept {
        for (std::uint32_t bits = parked_; bits != 0; bits &= bits - 1)
            forget(*lent_regs_[static_cast<std::size_t>(std::countr_zero(bits))]);
        parked_ = 0;
    }
    // The filled registers' values back into their variables; `empty`: the registers emptied.
    // Scalars over scalars here, with no call (so with no frame to keep); from the first other
    // value on, `write_back_from`.
    [[gnu::noinline]] void write_back(bool empty) noexcept {
        filled_ = false;
        for (const KeptCell* k = kept_.data(), *end = k + kept_.size(); k != end; ++k) {
            if (k->lock != held_ || !k->reg->has_value()) continue;
            // A scalar over a scalar: its words, with no count to take or drop (the sequence is
            // open while a register is filled).
            if (k->reg->words().is_inline() && core::CellLock::try_store_inline_open(*k->cell, k->reg->words())) {
                if (empty) forget(*k->reg);
                continue;
            }
            return write_back_from(k, empty);
        }
    }
    [[gnu::noinline]] void write_back_from(const KeptCell* from, bool empty) noexcept {
        for (const KeptCell* k = from, *end = kept_.data() + kept_.size(); k != end; ++k) {
            if (k->lock != held_ || !k->reg->has_value()) continue;
            if (k->reg->same_object(*k->cell)) {
                if (empty) k->reg->reset();
            } else if (empty) {
                (void)held_->replace(*k->cell, std::move(*k->reg));
            } else {
                (void)held_->replace(*k->cell, *k->reg);
            }
        }
    }
    // Lets go when another thread waits: asked wherever the loop may go round.
    [[gnu::always_inline]] void yield_to_waiters() noexcept {
        if (held_->contended()) [[unlikely]]
            hand_over();
    }
    [[gnu::noinline]] void hand_over() noexcept {
        const core::CellLock& lock = *held_;
        release();
        lock.let_waiter_in();
    }

private:
    // Held when no lock is: nobody ever waits for it.
    static const core::CellLock none_;
    const core::CellLock* held_ = &none_;
    Value* lent_ = nullptr;
    std::uint32_t lent_bit_ = 0;  // `lent_`'s slot among `lent_regs_`, or 0
    std::uint32_t parked_ = 0;    // the registers of `lent_regs_` that borrow their variable's value
    bool open_ = false;           // the held lock's sequence is open
    bool filled_ = false;         // a kept register holds a value (the sequence is open)
    std::span<const KeptCell> kept_;
    std::span<Value* const> lent_regs_;
};
const core::CellLock HeldCells::none_;

// ---- binding ----

const Value* resolve(const Graph& g, GraphState& s, CompiledBinding& b, Operand o) {
    switch (o.base) {
        case Operand::Base::None:
            return nullptr;
        case Operand::Base::Constant:
            return &g.inputs[o.index].constant;
        case Operand::Base::Folded:
            return &b.program->folded[o.index];
        case Operand::Base::Fixed:
            return &s.values[o.index];
        case Operand::Base::Register:
            return &b.registers[o.index];
        case Operand::Base::Invariant:
            return &b.invariants[o.index];
        case Operand::Base::Memory:
            return &s.memory_slot(g.memory_keys[o.index]);
    }
    return nullptr;
}

Value* writable(const Graph& g, GraphState& s, CompiledBinding& b, Operand o) {
    return const_cast<Value*>(resolve(g, s, b, o));
}

// Whether the cell operations of `code` may run inline in this state: the run's resources are
// those of the cell, or absent (otherwise the executor looks the variable up by name).
bool cell_at_home(const node::FastCode& code, const GraphState& s) {
    return s.resources == nullptr || s.resources.get() == code.home;
}

// The position of a block's flow step: its last, or the one before when a fused comparison
// follows its test (see `bind`).
std::uint32_t flow_position(const Program& p, const Block& block) noexcept {
    const std::uint32_t last = block.code_begin + block.code_count - 1;
    return block.code_count >= 2 && (p.code[last - 1].flags & fused) != 0 ? last - 1 : last;
}

// The most copies of blocks one block's steps continue with, and how deep they go. The room
// bounds the copies; the depth only stops a chain of short blocks (each loop a body enters
// brings three: its index's store, its test and its sequence) well after the room would.
constexpr std::size_t inline_room = 40;
constexpr std::uint32_t inline_depth = 12;

// A `SequenceFirst` entered by the test of a counted loop whose test computes operations that
// the loop leaves as they are (see `CountedLoop::varying`) is a `SequenceFirstCounted`: the
// test's own steps have just computed them all, as the counted step's would where it goes
// round. Whether `via` is the record by which such a test enters its sequence:
bool enters_after_counted_test(const CompiledBinding& b, const Next& via) {
    return std::any_of(b.counted.begin(), b.counted.end(),
                       [&](const CountedLoop& c) { return c.to_sequence == &via && c.varying_count < c.pure_count; });
}

// Whether the step goes round by holding its block's re-entry where it holds (a while loop's test).
bool holds_again(const Step& st) {
    return st.code == Code::Loop || (st.code >= Code::TestLessI64 && st.code <= Code::TestNotEqualBool &&
                                     (st.flags & loop_test) != 0);
}

// Lets the steps run on from one block to the next without the loop's general passage between
// blocks: outflows 0 and 1 of each block's flow step continue, room allowing, in a copy of the
// block they lead to, placed after it (`b.inlined`), whose own flow step continues likewise,
// nearest copies first. Into a block after the one left the copy's steps follow at once, each
// with the passage not made (`Entered`), which the few steps that read it take from there;
// into a block at or before it (where the flow may go round) an `EnterBack` step makes the
// passage that the outflow's record would (the block left is done, the steps count grows by
// the block's, the limit is looked at); an outflow that leads nowhere is a `Done` step, which
// ends the chain as the end block would. A copy runs as its block would; a re-entry, the stack
// or an outflow not copied enters a block by its own steps. A copy is entered by one record,
// whose pin is known here: a sequence entered at pin 0 becomes `SequenceFirst`, which needs
// neither the pin nor the block to find the re-entry it asks for.
//
// A chain of forward copies goes from block to block in the order of the blocks, so the block
// of a copy not yet entered is never the loop's own (see `VR_MATERIALISE`).
void inline_continuations(const Program& p, CompiledBinding& b) {
    const std::size_t block_count = p.blocks.size();
    const BoundBlock* end = &b.blocks[block_count];
    // Where a block's own steps begin (the end block's: `end_step`), and its flow step.
    auto source = [&](std::size_t bi) -> std::pair<const Step*, std::uint32_t> {
        if (bi == block_count) return {&b.end_step, 1};
        const Block& block = p.blocks[bi];
        return {b.steps.data() + block.code_begin, block.code_count};
    };
    // A continuation to fill: the flow step (its index, in `b.steps` or, when `copy`, in
    // `b.inlined`) of block `from`, at `depth` copies from its block's own steps, in the copy
    // entered without its passage `entered` (1 + index in `b.entered`, or 0).
    struct Open {
        bool copy;
        std::uint32_t flow;
        std::uint32_t from;
        std::uint32_t depth;
        std::uint32_t entered;
    };
    // Where a record's copy begins, by record.
    std::vector<std::uint32_t> begins;
    std::vector<Open> open;
    std::vector<std::array<std::uint32_t, 2>> own(b.steps.size(), {0, 0});  // 1 + index in `inlined`
    std::vector<std::array<std::uint32_t, 2>> copied;
    std::vector<std::uint32_t> in;  // by step of `inlined`: 1 + index in `entered`, or 0
    b.inlined.clear();
    b.entered.clear();
    // A while loop's test holds its block's re-entry: the record, known here (a copy's is its
    // block's too).
    for (std::size_t bi = 0; bi < block_count; ++bi) {
        const Block& block = p.blocks[bi];
        for (std::uint32_t i = 0; i < block.code_count; ++i)
            if (Step& st = b.steps[block.code_begin + i]; holds_again(st)) st.aux = &b.blocks[bi].again;
    }
    for (std::size_t root = 0; root < block_count; ++root) {
        std::size_t room = inline_room;
        open.clear();
        open.push_back(Open{false, flow_position(p, p.blocks[root]), static_cast<std::uint32_t>(root), 0, 0});
        for (std::size_t at = 0; at < open.size(); ++at) {
            const Open o = open[at];
            const BoundBlock& from = b.blocks[o.from];
            if (from.clears_count != 0) continue;
            // A sequence entered at pin 0 goes on at outflow 0 only (its others are taken by
            // its re-entries, which enter its own block).
            const Code flow_code = o.copy ? b.inlined[o.flow].code : Code::End;
            const bool first_only = flow_code == Code::SequenceFirst || flow_code == Code::SequenceFirstCounted;
            const std::uint32_t outs =
                first_only ? 1 : std::min<std::uint32_t>(std::max<std::uint32_t>(from.outflows, 1), 2);
            const std::uint32_t steps_before = o.entered != 0 ? b.entered[o.entered - 1].steps : 0;
            for (std::uint32_t k = 0; k < outs; ++k) {
                const Next& via = from.next[k];
                const auto to = static_cast<std::size_t>(via.block - b.blocks.data());
                const auto start = static_cast<std::uint32_t>(b.inlined.size());
                if (via.block == end && via.node.is_null()) {
                    // The chain ends there: one step does what entering the end block would.
                    if (room == 0) continue;
                    --room;
                    Step done;
                    done.code = Code::Done;
                    b.inlined.push_back(done);
                    in.push_back(o.entered);
                    copied.resize(b.inlined.size(), {0, 0});
                    (o.copy ? copied : own)[o.flow][k] = start + 1;
                    continue;
                }
                const auto [code, count] = source(to);
                if (room < count + 1) continue;
                room -= count + 1;
                std::uint32_t entered = 0;
                if (via.block <= &from) {
                    Step enter;
                    enter.code = Code::EnterBack;
                    enter.count = via.block->steps;
                    enter.aux = &via;
                    b.inlined.push_back(enter);
                    in.push_back(o.entered);
                } else {
                    b.entered.push_back(Entered{&via, via.block, nullptr, steps_before + via.block->steps});
                    begins.push_back(start);
                    entered = static_cast<std::uint32_t>(b.entered.size());
                }
                const auto first = static_cast<std::uint32_t>(b.inlined.size());
                b.inlined.insert(b.inlined.end(), code, code + count);
                if (Step& flow = b.inlined[first + count - 1]; flow.code == Code::Sequence && via.pin == 0) {
                    flow.code = Code::SequenceFirst;
                    flow.aux = &via.block->again;
                    if (enters_after_counted_test(b, via)) flow.code = Code::SequenceFirstCounted;
                }
                in.resize(b.inlined.size(), entered);
                copied.resize(b.inlined.size(), {0, 0});
                (o.copy ? copied : own)[o.flow][k] = start + 1;
                if (via.block != end && o.depth + 1 < inline_depth) {
                    const std::uint32_t flow = flow_position(p, p.blocks[to]) - p.blocks[to].code_begin;
                    open.push_back(Open{true, first + flow, static_cast<std::uint32_t>(to), o.depth + 1, entered});
                }
            }
        }
    }
    for (std::size_t i = 0; i < b.entered.size(); ++i) b.entered[i].begin = b.inlined.data() + begins[i];
    auto link = [&](Step& st, const std::array<std::uint32_t, 2>& to) {
        for (std::size_t k = 0; k < 2; ++k) st.then[k] = to[k] != 0 ? b.inlined.data() + (to[k] - 1) : nullptr;
    };
    for (std::size_t i = 0; i < b.steps.size(); ++i) link(b.steps[i], own[i]);
    for (std::size_t i = 0; i < b.inlined.size(); ++i) {
        Step& st = b.inlined[i];
        link(st, copied[i]);
        st.in = in[i] != 0 ? &b.entered[in[i] - 1] : nullptr;
        if (st.code == Code::Done) st.count = st.in != nullptr ? st.in->steps : 0;
    }
    // A step that does nothing (a check of no operand) and a load that a block's readers do
    // without when they run in line (see `keep_cells`) are gone on past. Neither is ever a
    // block's last step, which is its flow step.
    auto past_nothing = [&b](Step& st) {
        for (const Step*& then : st.then)
            while (then != nullptr && ((then->code == Code::Check && then->count == 0) ||
                                       (then->code == Code::LoadCell && b.cold[then->index].past_in_line)))
                ++then;
    };
    for (Step& st : b.steps) past_nothing(st);
    for (Step& st : b.inlined) past_nothing(st);
    // A store whose outflow ends the chain there ends it itself, with the `Done`'s steps.
    auto ends_chain = [](Step& st) {
        if (st.then[0] == nullptr || st.then[0]->code != Code::Done) return;
        if (st.code == Code::Continue) st.code = Code::ContinueEnd;
        else if (st.code == Code::StoreConstant) st.code = Code::StoreConstantEnd;
        else return;
        st.count = st.then[0]->count;
    };
    for (Step& st : b.steps) ends_chain(st);
    for (Step& st : b.inlined) ends_chain(st);
}

// Whether `v` is a constant of the graph or a value computed at the build: it never changes.
bool constant_of(const Graph& g, const Program& p, const core::Value* v) {
    if (!p.folded.empty() && v >= p.folded.data() && v < p.folded.data() + p.folded.size()) return true;
    const auto* first = reinterpret_cast<const char*>(g.inputs.data());
    const auto* at = reinterpret_cast<const char*>(v);
    return at >= first && at < first + g.inputs.size() * sizeof(InputRef) &&
           &g.inputs[static_cast<std::size_t>(at - first) / sizeof(InputRef)].constant == v;
}

// Finds which of a counted loop's operations compute what they computed when the loop last went
// round (see `CountedLoop::varying`): those whose operands are constants of the graph, values
// computed at the build or for the start, outputs of others of them, value slots that no
// node of the loop writes, or memory slots (a local variable read in place) that none of the
// loop's steps writes where every step is one of the engine's own operations, whose writes
// are its outputs (an executor's kernel or `call` may write any local variable). The loop's
// nodes are those of its sequence, store and test and of
// every block that the sequence's outflows into its body lead to; where one of them leads to
// a node without a block, or back into the loop's control, every operation varies. So does
// each where anything but the test enters the sequence at pin 0: the body is then entered
// only after a test that computed them all, and what runs between (the sequence, the body)
// writes nothing they read.
void loop_stable_operations(const Graph& g, GraphState& s, const Program& p, const CompiledBinding& b,
                            CountedLoop& c) {
    c.varying_count = 0;
    auto all_vary = [&] {
        c.varying_count = c.pure_count;
        for (std::uint32_t i = 0; i < c.pure_count; ++i) c.varying[i] = static_cast<std::uint8_t>(i);
    };
    for (const Next& via : b.next)
        if (via.block == c.sequence && via.pin == 0 && &via != c.to_sequence) return all_vary();
    const BoundBlock* end = &b.blocks[p.blocks.size()];
    std::vector<const BoundBlock*> blocks = {c.sequence, c.store, c.test};
    std::vector<const BoundBlock*> open;
    for (std::uint32_t k = 0; k + 1 < c.outputs; ++k) open.push_back(c.sequence->next[k].block);
    while (!open.empty()) {
        const BoundBlock* blk = open.back();
        open.pop_back();
        if (blk == end) continue;
        if (blk == c.sequence || blk == c.store || blk == c.test) return all_vary();
        if (std::find(blocks.begin(), blocks.end(), blk) != blocks.end()) continue;
        blocks.push_back(blk);
        for (std::uint32_t k = 0; k < std::max<std::uint32_t>(blk->outflows, 1); ++k) {
            const Next& via = blk->next[k];
            if (via.block == end && !via.node.is_null()) return all_vary();
            open.push_back(via.block);
        }
    }
    // What the loop's nodes write: their value slots, and whatever their steps write.
    const auto* values = static_cast<const core::Value*>(b.values);
    std::vector<std::pair<const core::Value*, const core::Value*>> written;
    bool own_operations = true;
    // The writes of the loop's control (its first three blocks) come after the body's.
    std::size_t body_writes = 0;
    for (std::size_t bi = blocks.size(); bi-- > 0;) {
        const BoundBlock* blk = blocks[bi];
        if (bi == 2) body_writes = written.size();
        const Block& block = p.blocks[blk->index];
        const NodeSlot& slot = g.nodes[block.node.index];
        written.emplace_back(values + slot.output_base, values + slot.output_base + slot.output_count);
        for (std::uint32_t i = 0; i < block.code_count; ++i) {
            const Step& st = blk->code[i];
            if (st.code == Code::Kernel || st.code == Code::Call || st.code == Code::FlowCall) own_operations = false;
            const core::Value* const outputs[] = {st.out, st.out2};
            for (const core::Value* v : outputs)
                if (v != nullptr) written.emplace_back(v, v + 1);
            if (st.code == Code::ForEach && st.aux != nullptr) {
                const auto* memory = static_cast<const core::Value*>(st.aux);
                written.emplace_back(memory, memory + 1);
            }
            const node::FastFrame& f = b.cold[block.code_begin + i].frame;
            if (f.outputs != nullptr) written.emplace_back(f.outputs, f.outputs + f.output_count);
        }
    }
    auto written_in = [&](const core::Value* v, std::size_t n) {
        return std::any_of(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(n),
                           [v](const auto& r) { return v >= r.first && v < r.second; });
    };
    auto is_written = [&](const core::Value* v) { return written_in(v, written.size()); };
    const auto* invariants = b.invariants.data();
    std::vector<const core::Value*> stable;
    auto stable_operand = [&](const core::Value* v) {
        if (std::find(stable.begin(), stable.end(), v) != stable.end() || constant_of(g, p, v)) return true;
        if (v >= invariants && v < invariants + b.invariants.size()) return true;
        if (v >= values && v < values + s.values.size()) return !is_written(v);
        const bool memory = std::any_of(g.memory_keys.begin(), g.memory_keys.end(),
                                        [&](MemoryKey key) { return &s.memory_slot(key) == v; });
        return memory && own_operations && !is_written(v);
    };
    for (std::uint32_t i = 0; i < c.pure_count; ++i) {
        const CountedLoop::Pure& pure = c.pure[i];
        if (pure.x != c.variable && pure.y != c.variable && stable_operand(pure.x) && stable_operand(pure.y) &&
            !written_in(pure.out, body_writes)) {
            stable.push_back(pure.out);
        } else {
            c.varying[c.varying_count++] = static_cast<std::uint8_t>(i);
        }
    }
    // The looks: the sequence's slot, which only its own steps write, and the operands, which
    // the control writes with integers (the store its variable, the operations their
    // registers) and the body not at all.
    c.proved = c.outputs == 2 && own_operations && !written_in(c.index, body_writes) &&
               std::none_of(c.integers, c.integers + 2 + c.more_integers,
                            [&](const core::Value* v) { return written_in(v, body_writes); });
}

// Finds the counted loops among the bound blocks (see `CountedLoop`) and makes their steps
// the in-place steps of their sequences' re-entry records. Only the kinds of the steps and how the
// blocks' outflows join them decide; the operands are read where they live at each step.
void counted_loops(const Graph& g, GraphState& s, const Program& p, CompiledBinding& b) {
    static const core::Value an_integer = core::Value::make(std::int64_t{0});
    auto constant_integer = [&](const core::Value* v) { return constant_of(g, p, v) && v->is<std::int64_t>(); };
    auto integer_code = [](Code c) { return c == Code::AddI64 || c == Code::SubI64 || c == Code::MulI64; };
    const std::size_t block_count = p.blocks.size();
    const BoundBlock* end = &b.blocks[block_count];
    // A block with no registers to drop, of `steps` steps (0: any).
    auto single = [&](const BoundBlock* blk, std::uint32_t steps) {
        return blk != nullptr && blk < end && blk->clears_count == 0 &&
               (steps == 0 || p.blocks[blk->index].code_count == steps);
    };
    std::vector<CountedLoop> found;
    for (std::size_t si = 0; si < block_count; ++si) {
        const BoundBlock& sequence = b.blocks[si];
        if (!single(&sequence, 1)) continue;
        const Step& flow = sequence.code[0];
        if (flow.code != Code::Sequence || flow.count < 2 || sequence.outflows != flow.count || sequence.again.pin == 0)
            continue;
        CountedLoop c;
        c.sequence = &sequence;
        c.sequence_flow = &flow;
        c.index = flow.out;
        c.outputs = flow.count;
        c.to_store = &sequence.next[flow.count - 1];
        c.store = c.to_store->block;
        if (!single(c.store, 2) || c.store == &sequence) continue;
        const Step& op = c.store->code[0];
        if (!integer_code(op.code) || (op.flags & direct_output) == 0 || c.store->code[1].code != Code::Continue)
            continue;
        c.op = op.code;
        c.x = op.a;
        c.y = op.b;
        c.variable = op.out;
        c.to_test = &c.store->next[0];
        c.test = c.to_test->block;
        if (c.test == c.store || c.test == &sequence || !single(c.test, 0) || c.test->outflows < 2) continue;
        const std::uint32_t test_steps = p.blocks[c.test->index].code_count;
        if (test_steps < 2 || test_steps - 2 > CountedLoop::most_pure) continue;
        c.pure_count = test_steps - 2;
        bool pure_ok = true;
        for (std::uint32_t i = 0; i < c.pure_count; ++i) {
            const Step& pure = c.test->code[i];
            const bool arithmetic = integer_code(pure.code) || pure.code == Code::DivI64 || pure.code == Code::RemI64;
            if (!arithmetic || (pure.flags & direct_output) != 0 || pure.out == c.variable) pure_ok = false;
            c.pure[i] = CountedLoop::Pure{pure.code, pure.a, pure.b, pure.out};
        }
        if (!pure_ok) continue;
        const Step& test = c.test->code[c.pure_count];
        if (test.code < Code::TestLessI64 || test.code > Code::TestGreaterEqualI64 || (test.flags & loop_test) != 0)
            continue;
        c.test_flow = &test;
        c.back = 2;
        for (std::uint32_t k = 2; k-- > 0;)
            if (c.test->next[k].block == &sequence && c.test->next[k].pin == 0) c.back = k;
        if (c.back == 2) continue;
        // x > y is y < x; x <= y is not y < x; x >= y is not x < y. The test holds at outflow 0.
        const bool swap = test.code == Code::TestGreaterI64 || test.code == Code::TestLessEqualI64;
        const bool negate = test.code == Code::TestLessEqualI64 || test.code == Code::TestGreaterEqualI64;
        c.a = swap ? test.b : test.a;
        c.b = swap ? test.a : test.b;
        c.round_when_less = (c.back == 0) != negate;
        c.to_sequence = &c.test->next[c.back];
        c.ahead = sequence.steps + c.store->steps + c.test->steps;
        c.round_steps = c.ahead + sequence.steps;
        // The operands to look at, in the order the step reads them.
        std::vector<const core::Value*> reads = {c.variable, c.x, c.y};
        std::vector<const core::Value*> written = {c.variable};
        for (std::uint32_t i = 0; i < c.pure_count; ++i) {
            for (const core::Value* v : {c.pure[i].x, c.pure[i].y})
                if (std::find(written.begin(), written.end(), v) == written.end()) reads.push_back(v);
            written.push_back(c.pure[i].out);
        }
        for (const core::Value* v : {c.a, c.b})
            if (std::find(written.begin(), written.end(), v) == written.end()) reads.push_back(v);
        std::uint32_t n = 0;
        for (const core::Value* v : reads)
            if (!constant_integer(v) && std::find(c.integers, c.integers + n, v) == c.integers + n) c.integers[n++] = v;
        // The looks that have no operand to look at: at an integer.
        while (n < 2) c.integers[n++] = &an_integer;
        c.more_integers = n - 2;
        loop_stable_operations(g, s, p, b, c);
        found.push_back(c);
    }
    b.counted = std::move(found);
    for (CountedLoop& c : b.counted) {
        c.step = Step{};
        c.step.code = Code::CountedLoop;
        c.step.aux = &c;
        c.again_step = Step{};
        c.again_step.code = Code::CountedLoopAgain;
        c.again_step.aux = &c;
        Next& again = b.blocks[c.sequence->index].again;
        again.in_place = &c.step;
        c.again = again;
        c.again.in_place = &c.again_step;
    }
}

// The re-entry record of a sequence's block (one flow step of two outputs or more, which reads
// no operand) has a step in place (`SequenceNext`): a chain's end that meets the record the
// latest held goes on with the sequence's next output at once, as the record's block would,
// without taking the record, entering the block and finding out from the record's pin that it
// is a re-entry. Not where a counted loop's step is in place already.
void sequence_steps(const Program& p, CompiledBinding& b) {
    auto sequence = [&](std::size_t bi) {
        const BoundBlock& blk = b.blocks[bi];
        return p.blocks[bi].code_count == 1 && blk.code[0].code == Code::Sequence && blk.code[0].count >= 2 &&
               blk.checks_count == 0 && blk.clears_count == 0 && blk.again.pin != 0 && blk.again.in_place == nullptr;
    };
    std::size_t n = 0;
    for (std::size_t bi = 0; bi < p.blocks.size(); ++bi) n += sequence(bi) ? 1 : 0;
    b.sequence_steps.assign(n, Step{});
    std::size_t next = 0;
    for (std::size_t bi = 0; bi < p.blocks.size(); ++bi) {
        if (!sequence(bi)) continue;
        const Step& flow = b.blocks[bi].code[0];
        Step& st = b.sequence_steps[next++];
        st.code = Code::SequenceNext;
        st.aux = &b.blocks[bi];
        st.count = flow.count;
        st.out = flow.out;
        b.blocks[bi].again.in_place = &st;
    }
}

// The re-entry record of an array loop's block (its `ForEach` alone, or after the `LendCell`
// of a graph variable's array into its operand, whose register has a slot, see `park_lent`)
// has a step in place (`ForEachNext`): a chain's end that meets the record the latest held
// writes the next element and index and goes on into the body at once, the record left held,
// as taking it, entering the block and running its steps would, where the register is parked
// with the variable's array still (the `LendCell` would do nothing) and the element, the index
// and the memory slot hold what the last round wrote. Else the chain's end takes the record.
// `then[0]`: the `ForEach`; `a`, `out`, `count`: the `LendCell`'s variable, register and bit
// (`count` 0: none).
void each_steps(const Program& p, CompiledBinding& b) {
    auto each = [&](std::size_t bi) -> const Step* {
        const BoundBlock& blk = b.blocks[bi];
        const std::uint32_t n = p.blocks[bi].code_count;
        if (n == 0 || n > 2 || blk.checks_count != 0 || blk.clears_count != 0 || blk.again.pin != pure_pin ||
            blk.again.in_place != nullptr)
            return nullptr;
        const Step& st = blk.code[n - 1];
        if (st.code != Code::ForEach || st.out2 == nullptr || st.aux == nullptr) return nullptr;
        if (n == 1) return (st.flags & cell_in_place) == 0 ? &st : nullptr;
        const Step& lend = blk.code[0];
        return lend.code == Code::LendCell && lend.count != 0 && lend.out == st.a ? &st : nullptr;
    };
    std::size_t n = 0;
    for (std::size_t bi = 0; bi < p.blocks.size(); ++bi) n += each(bi) != nullptr ? 1 : 0;
    b.each_steps.assign(n, Step{});
    std::size_t next = 0;
    for (std::size_t bi = 0; bi < p.blocks.size(); ++bi) {
        const Step* loop = each(bi);
        if (loop == nullptr) continue;
        Step& st = b.each_steps[next++];
        st.code = Code::ForEachNext;
        st.aux = &b.blocks[bi];
        st.then[0] = loop;
        if (loop != b.blocks[bi].code) {
            const Step& lend = b.blocks[bi].code[0];
            st.a = lend.a;
            st.out = lend.out;
            st.count = lend.count;
        }
        b.blocks[bi].again.in_place = &st;
    }
}

// Where the last output of a two-output sequence's first step (`SequenceFirst`) goes on in line
// from its re-entry record's step in place (`SequenceNext`); null for any other sequence.
const Step* last_output_in_line(const Step& first) {
    const Step* next = static_cast<const Next*>(first.aux)->in_place;
    if (first.count != 2 || next == nullptr || next->code != Code::SequenceNext) return nullptr;
    return next->then[1];
}

// The ends of a loop's body's chain that its steps reach in line from `first` (the body's
// first) through steps that ask for no re-entry (so that the record held when the body was
// entered is still the latest there), every branch's way followed, become the codes given
// (`ends`: for `ContinueEnd`, `StoreConstantEnd`, `Done`), with `aux`. A two-output sequence
// on the way holds its own re-entry over that record until its last output, whose steps its
// record's step in place goes on with in line: the walk goes on there. Each end looks at the
// latest held record when it runs, so the walk only picks the ends where it is likely to be
// the loop's.
void mark_round_ends(const Step* first, const void* aux, const std::array<Code, 3>& ends) {
    std::vector<Step*> open = {const_cast<Step*>(first)};
    while (!open.empty()) {
        Step* st = open.back();
        open.pop_back();
        for (;; ++st) {
            if (!is_flow(st->code)) continue;
            switch (st->code) {
                case Code::ContinueEnd:
                    st->code = ends[0];
                    st->aux = aux;
                    break;
                case Code::StoreConstantEnd:
                    st->code = ends[1];
                    st->aux = aux;
                    break;
                case Code::Done:
                    st->code = ends[2];
                    st->aux = aux;
                    break;
                case Code::Branch:
                case Code::TestLessI64:
                case Code::TestLessEqualI64:
                case Code::TestGreaterI64:
                case Code::TestGreaterEqualI64:
                case Code::TestEqualI64:
                case Code::TestNotEqualI64:
                case Code::TestLessF64:
                case Code::TestLessEqualF64:
                case Code::TestGreaterF64:
                case Code::TestGreaterEqualF64:
                case Code::TestEqualF64:
                case Code::TestNotEqualF64:
                case Code::TestEqualBool:
                case Code::TestNotEqualBool:
                    if ((st->flags & loop_test) != 0) break;
                    for (const Step* then : st->then)
                        if (then != nullptr) open.push_back(const_cast<Step*>(then));
                    break;
                case Code::StoreLocal:
                case Code::StoreConstant:
                case Code::StoreCell:
                case Code::Continue:
                    if (st->then[0] != nullptr) open.push_back(const_cast<Step*>(st->then[0]));
                    break;
                case Code::SequenceFirst:
                    // The ends of its first output meet its own re-entry; those of its last
                    // meet the record below it again.
                    if (const Step* last = last_output_in_line(*st)) open.push_back(const_cast<Step*>(last));
                    break;
                default:
                    break;
            }
            break;
        }
    }
}

// The ends of the body's chain of a counted loop whose step holds `CountedLoop::again`
// (`proved`) go on with the loop's step themselves where the latest held record is `again`
// (`ContinueRound`, `StoreConstantRound`, `DoneRound`), one dispatch less a round.
void round_ends(CountedLoop& c) {
    mark_round_ends(c.first, &c, {Code::ContinueRound, Code::StoreConstantRound, Code::DoneRound});
}

// The ends of the body's chain of each while loop whose test goes on into it in line take its
// re-entry and enter its block themselves where the latest held record is the one its test
// holds (`ContinueBack`, `StoreConstantBack`, `DoneBack`): no step in place to look for, no
// dispatch between. Not where the record has a step in place, which the chain's end runs.
void back_ends(CompiledBinding& b) {
    auto mark = [](Step& st) {
        const auto* again = static_cast<const Next*>(st.aux);
        if (holds_again(st) && st.then[0] != nullptr && again->in_place == nullptr)
            mark_round_ends(st.then[0], again, {Code::ContinueBack, Code::StoreConstantBack, Code::DoneBack});
    };
    for (Step& st : b.steps) mark(st);
    for (Step& st : b.inlined) mark(st);
}

// The ends of the chain that a two-output sequence's first output runs in line (from its
// `SequenceFirst`), where the latest held record is likely the sequence's own re-entry, take
// that re-entry and go on with the sequence's last output themselves (`ContinueNext`,
// `StoreConstantNext`, `DoneNext`: `aux` the record, `then[1]` where the last output goes on in
// line, as its step in place would). Only where the record's step in place is `SequenceNext`
// and its last output goes on in line.
void sequence_ends(CompiledBinding& b) {
    for (const Step& st : b.inlined)
        if (st.code == Code::SequenceFirst && st.then[0] != nullptr && last_output_in_line(st) != nullptr)
            mark_round_ends(st.then[0], st.aux, {Code::ContinueNext, Code::StoreConstantNext, Code::DoneNext});
    for (Step& st : b.inlined)
        if (st.code == Code::ContinueNext || st.code == Code::StoreConstantNext || st.code == Code::DoneNext)
            st.then[1] = static_cast<const Next*>(st.aux)->in_place->then[1];
}

// An arithmetic operation whose output is the variable the `Continue` after it stores (its
// block's last pure step, `direct_output`), where that `Continue` goes on in line: the operation
// goes on there itself, a dispatch fewer per assignment (the uncounted loop's; the counted one
// runs the `Continue`, which counts the block it closes). A rare path of the operation goes on
// with the `Continue` as before. Only the bind's last pass: the passes before it read the codes.
void past_continues(CompiledBinding& b) {
    auto past = [](Code c) -> std::optional<Code> {
        switch (c) {
            case Code::AddI64: return Code::AddI64Past;
            case Code::SubI64: return Code::SubI64Past;
            case Code::MulI64: return Code::MulI64Past;
            case Code::DivI64: return Code::DivI64Past;
            case Code::RemI64: return Code::RemI64Past;
            case Code::AddF64: return Code::AddF64Past;
            case Code::SubF64: return Code::SubF64Past;
            case Code::MulF64: return Code::MulF64Past;
            case Code::DivF64: return Code::DivF64Past;
            case Code::IntToF64: return Code::IntToF64Past;
            default: return std::nullopt;
        }
    };
    // A pure step is never a block's last, so the one before a `Continue` is of its block.
    auto mark = [&](std::vector<Step>& steps) {
        for (std::size_t i = 1; i < steps.size(); ++i) {
            const Step& store = steps[i];
            Step& op = steps[i - 1];
            if (store.code != Code::Continue || store.then[0] == nullptr || (op.flags & direct_output) == 0) continue;
            if (const std::optional<Code> code = past(op.code)) op.code = *code;
        }
    };
    mark(b.steps);
    mark(b.inlined);
}

// Keeps graph variables in registers while the loop holds their lock, as local variables are
// kept in their slots (see `KeptCell`): a block that takes a variable's lock with its load and
// stores into it the value that its last operation computes, every step before its store a
// load, one of the engine's scalar operations or a value function's kernel (which runs with the
// lock held, see `value_kernel`), reads and writes the variable in a register
// of its own. Its loads of the variable only take the lock, its last operation writes the
// register, its store is gone; the other loads and stores of the variable read and write the
// register while the lock is held. A step's rare path lets the lock go (which writes the
// register back): the block's steps take it again after theirs, before the block goes on to
// write the register. Not a variable that a step reads or changes in place (`cell_in_place`,
// `take_first`): those work on the cell itself.
void keep_cells(const Program& p, CompiledBinding& b) {
    b.kept.clear();
    b.kept_values.clear();
    auto cell_of = [](const Step& st) -> const Value* {
        if (st.code == Code::LoadCell) return st.a;
        return st.code == Code::StoreCell ? st.out : nullptr;
    };
    std::vector<const Value*> in_place;
    for (std::size_t i = 0; i < b.steps.size(); ++i) {
        const Step& st = b.steps[i];
        if (cell_of(st) != nullptr && (st.flags & cell_in_place) != 0) in_place.push_back(cell_of(st));
        if ((st.flags & take_first) != 0 && b.cold[i].owner != nullptr) in_place.push_back(b.cold[i].owner);
    }
    auto scalar = [](Code c) { return c <= Code::NotEqualBool; };
    std::vector<std::size_t> blocks;  // the blocks that keep their variable, by index
    std::vector<const Value*> cells;  // by kept variable
    for (std::size_t bi = 0; bi < p.blocks.size(); ++bi) {
        const Block& block = p.blocks[bi];
        if (block.code_count < 3) continue;
        const Step* code = b.steps.data() + block.code_begin;
        const Step& store = code[block.code_count - 1];
        const Step& last = code[block.code_count - 2];
        if (store.code != Code::StoreCell || (store.flags & (take_value | cell_in_place)) != take_value ||
            !scalar(last.code) || last.out != store.b)
            continue;
        if (std::find(in_place.begin(), in_place.end(), store.out) != in_place.end()) continue;
        bool loads = false;
        bool others = false;
        for (std::uint32_t i = 0; i + 1 < block.code_count; ++i) {
            const Step& st = code[i];
            loads = loads || (st.code == Code::LoadCell && st.a == store.out && (st.flags & hold_cell) != 0);
            others = others || !(scalar(st.code) || st.code == Code::LoadCell || st.code == Code::LoadLocal ||
                                 st.code == Code::Check || (st.flags & value_kernel) != 0);
        }
        if (!loads || others) continue;
        blocks.push_back(bi);
        if (std::find(cells.begin(), cells.end(), store.out) == cells.end()) cells.push_back(store.out);
    }
    if (cells.empty()) return;
    b.kept_values.resize(cells.size());
    auto reg_of = [&](const Value* cell) {
        return &b.kept_values[static_cast<std::size_t>(std::find(cells.begin(), cells.end(), cell) - cells.begin())];
    };
    for (const Value* cell : cells) {
        const core::CellLock* lock = nullptr;
        for (Step& st : b.steps)
            if (cell_of(st) == cell) lock = static_cast<const core::CellLock*>(st.aux);
        b.kept.push_back(KeptCell{lock, const_cast<Value*>(cell), reg_of(cell)});
    }
    for (const std::size_t bi : blocks) {
        const Block& block = p.blocks[bi];
        Step* code = b.steps.data() + block.code_begin;
        Step& store = code[block.code_count - 1];
        Value* reg = reg_of(store.out);
        const KeptCell* kept = &b.kept[static_cast<std::size_t>(reg - b.kept_values.data())];
        for (std::uint32_t i = 0; i + 1 < block.code_count; ++i) {
            Step& load = code[i];
            b.cold[block.code_begin + i].kept = kept;
            if (load.code != Code::LoadCell || load.a != store.out) continue;
            // Its readers read the variable's register.
            const Value* const loaded = load.out;
            for (std::uint32_t j = 0; j + 1 < block.code_count; ++j) {
                Step& reader = code[j];
                const Instruction& ins = p.code[block.code_begin + j];
                if (reader.a == loaded) reader.a = reg;
                if (reader.b == loaded) reader.b = reg;
                for (std::uint32_t k = 0; k < ins.operands_count; ++k)
                    if (b.refs[ins.operands_begin + k] == loaded) b.refs[ins.operands_begin + k] = reg;
            }
            load.out = reg;
        }
        Step& last = code[block.code_count - 2];
        last.out = reg;
        last.flags |= direct_output;
        store.code = Code::Continue;
        // Where the last operation reads the register, and every reader of it is one of the
        // engine's scalar operations or a value function's kernel, the continuations in line
        // go past the loads: a register holds a value only while its lock is held (see
        // `HeldCells`), and a reader that finds it empty takes its rare path, which takes the
        // lock and fills it (see `pure_slow_path`) before the last operation writes it. A block
        // entered by a passage (from the stack, at an event's start, by a re-entry) runs them:
        // a hold that begins there fills the register at its load, with no rare path.
        bool readers_check = last.a == reg || last.b == reg;
        for (std::uint32_t j = 0; j + 1 < block.code_count; ++j) {
            const Instruction& ins = p.code[block.code_begin + j];
            bool reads = false;
            for (std::uint32_t k = 0; k < ins.operands_count; ++k) reads = reads || b.refs[ins.operands_begin + k] == reg;
            if (reads && !(scalar(code[j].code) || (code[j].flags & value_kernel) != 0)) readers_check = false;
        }
        if (!readers_check) continue;
        for (std::uint32_t i = 0; i + 1 < block.code_count; ++i)
            if (code[i].code == Code::LoadCell && code[i].out == reg) b.cold[block.code_begin + i].past_in_line = true;
    }
    for (Step& st : b.steps)
        for (const Value* cell : cells)
            if (cell_of(st) == cell) st.out2 = reg_of(cell);
}

// Lets the registers that `LendCell` steps lend graph variables' values to stay lent while the
// lock is held (see `HeldCells::park`): a register that no step but the `LendCell` steps of one
// variable writes gets a slot, whose bit the steps hold (`Step::count`). Then, in a block whose
// last pure step grows such a register's variable in place (`take_first`, `cell_in_place`) and
// whose store of the same variable is the one reader of that step's output, the step's output
// is the lent register itself: growth in place leaves the variable's words as they were, so
// the variable holds the result already and the store is gone (`Continue`). The step's rare
// path, where the executor computes a new value, moves it into the register
// (`direct_output`) and stores it (`store_grown`).
void park_lent(const Program& p, CompiledBinding& b) {
    b.lent_regs.clear();
    std::vector<const Value*> cells;  // by slot
    for (std::size_t i = 0; i < b.steps.size(); ++i) {
        Step& lend = b.steps[i];
        if (lend.code != Code::LendCell) continue;
        lend.count = 0;
        if (std::find(b.lent_regs.begin(), b.lent_regs.end(), lend.out) != b.lent_regs.end()) continue;
        bool alone = true;
        for (std::size_t j = 0; j < b.steps.size() && alone; ++j) {
            const Step& st = b.steps[j];
            const node::FastFrame& f = b.cold[j].frame;
            const bool writes = st.out == lend.out || (f.outputs != nullptr && !is_flow(p.code[j].code) &&
                                                       lend.out >= f.outputs && lend.out < f.outputs + f.output_count);
            if (writes && (st.code != Code::LendCell || st.a != lend.a)) alone = false;
        }
        if (!alone || b.lent_regs.size() == 32) continue;
        b.lent_regs.push_back(lend.out);
        cells.push_back(lend.a);
    }
    for (Step& st : b.steps)
        if (st.code == Code::LendCell)
            for (std::size_t k = 0; k < b.lent_regs.size(); ++k)
                if (b.lent_regs[k] == st.out) st.count = std::uint32_t{1} << k;
    for (const Block& block : p.blocks) {
        if (block.code_count < 3) continue;
        Step* code = b.steps.data() + block.code_begin;
        Step& store = code[block.code_count - 1];
        Step& grow = code[block.code_count - 2];
        const StepCold& cold = b.cold[block.code_begin + block.code_count - 2];
        if (store.code != Code::StoreCell || (store.flags & cell_in_place) == 0 || store.b != grow.out ||
            (grow.flags & (cell_in_place | take_first)) != (cell_in_place | take_first) ||
            !(grow.code == Code::ArrayAdd || grow.code == Code::ArraySet || grow.code == Code::Concat) ||
            cold.owner != store.out || cold.owner_cells != store.aux)
            continue;
        const auto slot = std::find(b.lent_regs.begin(), b.lent_regs.end(), grow.a);
        if (slot == b.lent_regs.end() || cells[static_cast<std::size_t>(slot - b.lent_regs.begin())] != store.out)
            continue;
        // Nor where a step of the block lets the lock go (a kernel or call but a value
        // function's, see `pure_slow`): the register is then no longer lent when the consumer
        // runs.
        bool one_reader = true;
        bool holds = true;
        for (std::uint32_t j = 0; j + 1 < block.code_count; ++j) {
            const Instruction& ins = p.code[block.code_begin + j];
            for (std::uint32_t k = 0; k < ins.operands_count; ++k)
                one_reader = one_reader && b.refs[ins.operands_begin + k] != grow.out;
            if (code[j].code == Code::Kernel) holds = holds && (code[j].flags & value_kernel) != 0;
            if (code[j].code == Code::Call)
                holds = holds && p.sites[ins.site].slot->sync->value_function() &&
                        (code[j].flags & (take_first | cell_in_place)) == 0;
        }
        if (!one_reader || !holds) continue;
        grow.out = const_cast<Value*>(grow.a);
        grow.flags |= direct_output;
        store.code = Code::Continue;
    }
}

[[gnu::noinline]] CompiledBinding& bind(const Graph& g, GraphState& s) {
    CompiledBinding* b = s.compiled.get();
    const Program& p = *g.program;
    if (b == nullptr || b->graph != &g || b->program != &p) {
        s.compiled.reset(new CompiledBinding());
        b = s.compiled.get();
        b->registers.resize(p.registers);
        b->invariants.resize(p.invariant_registers);
    }
    b->graph = &g;
    b->program = &p;
    b->state = &s;
    // Every memory slot of the graph, written once (left empty), so that the slots stay where
    // they are: the steps hold their addresses.
    for (const MemoryKey key : g.memory_keys) (void)s.memory_slot(key);
    b->memory = s.memory_data();
    b->values = s.values.data();
    b->resources = s.resources.get();
    b->invariants_state = CompiledBinding::Invariants::Stale;

    b->refs.resize(p.operands.size());
    for (std::size_t i = 0; i < p.operands.size(); ++i) b->refs[i] = resolve(g, s, *b, p.operands[i]);
    b->checks.resize(p.checks.size());
    for (std::size_t i = 0; i < p.checks.size(); ++i) b->checks[i] = resolve(g, s, *b, p.checks[i]);
    b->fail_clears.resize(p.clears.size());
    for (std::size_t i = 0; i < p.clears.size(); ++i) b->fail_clears[i] = &b->registers[p.clears[i]];
    // Filled block by block, within the room reserved: the blocks hold addresses in it.
    b->clears.clear();
    b->clears.reserve(p.clears.size());
    b->entry_checks.resize(p.entry_checks.size());
    for (std::size_t i = 0; i < p.entry_checks.size(); ++i) b->entry_checks[i] = &s.values[p.entry_checks[i]];

    auto frame_of = [&](const NodeSlot& slot, const Value* const* args, std::size_t n, Value* outputs) {
        return node::FastFrame{args,
                               n,
                               outputs,
                               slot.output_count,
                               slot.outflows_count,
                               s.resources.get(),
                               &b->error,
                               pure_pin,
                               g.memory_keys.data() + slot.memory_begin,
                               slot.memory_count,
                               &s,
                               false,
                               0};
    };
    b->invariant_frames.clear();
    for (const Invariant& inv : p.invariants)
        b->invariant_frames.push_back(frame_of(*inv.slot, b->refs.data() + inv.operands_begin, inv.operands_count,
                                               &b->invariants[inv.registers]));

    b->steps.assign(p.code.size(), Step{});
    b->cold.assign(p.code.size(), StepCold{});
    // The blocks, then the end of every chain: the block of an unconnected outflow and of a
    // node without a block of its own.
    b->blocks.assign(p.blocks.size() + 1, BoundBlock{});
    b->end_step = Step{};
    b->end_step.code = Code::End;
    b->next.assign(g.outflows.size(), Next{});
    for (std::size_t bi = 0; bi < p.blocks.size(); ++bi) {
        const Block& block = p.blocks[bi];
        const Instruction& flow_ins = p.code[block.code_begin + block.code_count - 1];
        const Site& flow_site = p.sites[flow_ins.site];
        for (std::uint32_t i = block.code_begin; i < block.code_begin + block.code_count; ++i) {
            const Instruction& ins = p.code[i];
            Step& st = b->steps[i];
            StepCold& cold = b->cold[i];
            st.code = ins.code;
            st.flags = ins.flags;
            st.index = i;
            cold.args = b->refs.data() + ins.operands_begin;
            if (ins.code == Code::Check) {
                st.count = ins.operands_count;
                continue;
            }
            const Site& site = p.sites[ins.site];
            const NodeSlot& slot = *site.slot;
            const Value* const* args = cold.args;
            const std::uint32_t n = ins.operands_count;
            Value* outputs = is_flow(ins.code) ? (slot.output_count != 0 ? &s.values[slot.output_base] : nullptr)
                                               : &b->registers[site.registers];
            cold.frame = frame_of(slot, args, n, outputs);
            st.out = writable(g, s, *b, ins.out);
            if (n > 0) st.a = args[0];
            if (n > 1) st.b = args[1];
            switch (ins.code) {
                case Code::Concat:
                    st.count = n;
                    break;
                case Code::ArrayAdd:
                    st.out2 = &b->registers[site.registers + 1];
                    st.aux = site.code.array;
                    break;
                case Code::ArraySet:
                    st.aux = site.code.array;
                    break;
                case Code::LoadLocal:
                    st.a = resolve(g, s, *b, ins.owner);
                    break;
                case Code::LoadCell:
                    if (!cell_at_home(site.code, s)) {
                        st.code = slot.fast != nullptr ? Code::Kernel : Code::Call;
                        st.flags &= static_cast<std::uint8_t>(~cell_in_place);
                        break;
                    }
                    st.a = site.code.entry;
                    st.aux = site.code.cells;
                    break;
                case Code::StoreCell:
                    if (!cell_at_home(site.code, s)) {
                        st.code = Code::FlowCall;
                        st.flags &= static_cast<std::uint8_t>(~cell_in_place);
                        break;
                    }
                    st.out = site.code.entry;
                    st.aux = site.code.cells;
                    break;
                case Code::StoreLocal:
                    if ((st.flags & take_value) == 0 && st.b != nullptr && st.b->has_value() &&
                        st.b->words().is_inline() && constant_of(g, p, st.b))
                        st.code = Code::StoreConstant;
                    break;
                case Code::Sequence:
                    st.count = static_cast<std::uint32_t>(site.code.count);
                    break;
                case Code::ForEach:
                    st.out2 = slot.output_count > 1 ? &s.values[slot.output_base + 1] : nullptr;
                    st.aux = resolve(g, s, *b, ins.owner);
                    break;
                default:
                    break;
            }
            if (st.code == Code::Kernel) {
                st.aux = &slot;
                st.count = site.steps;
                if (slot.sync->value_function() && (st.flags & (take_first | cell_in_place)) == 0)
                    st.flags |= value_kernel;
            }
            if ((ins.flags & take_first) != 0) {
                if (ins.owner.base != Operand::Base::None) {
                    cold.owner = writable(g, s, *b, ins.owner);
                } else if (flow_ins.code == Code::StoreCell && cell_at_home(flow_site.code, s)) {
                    cold.owner = flow_site.code.entry;
                    cold.owner_cells = flow_site.code.cells;
                } else {
                    st.flags &= static_cast<std::uint8_t>(~(take_first | cell_in_place));
                }
            }
        }
        // Graph variables read without a count where every step of it is the engine's (see
        // `cell_in_place`): its registers are not dropped after the block.
        const auto lent = [&] {
            std::uint32_t steps = 0;
            for (std::uint32_t i = block.code_begin; i < block.code_begin + block.code_count; ++i)
                steps += (p.code[i].flags & cell_in_place) != 0 ? 1 : 0;
            std::uint32_t kept = 0;
            for (std::uint32_t i = block.code_begin; i < block.code_begin + block.code_count; ++i)
                kept += (b->steps[i].flags & cell_in_place) != 0 ? 1 : 0;
            if (steps != 0 && kept == steps) return true;
            for (std::uint32_t i = block.code_begin; i < block.code_begin + block.code_count; ++i)
                b->steps[i].flags &= static_cast<std::uint8_t>(~cell_in_place);
            return false;
        }();
        const std::size_t clears_begin = b->clears.size();
        for (std::uint32_t i = block.clears_begin; i < block.clears_begin + block.clears_count; ++i) {
            Value* reg = b->fail_clears[i];
            bool borrowed = false;
            if (lent)
                for (std::uint32_t j = block.code_begin; j < block.code_begin + block.code_count; ++j)
                    borrowed = borrowed || ((p.code[j].flags & cell_in_place) != 0 && b->steps[j].out == reg);
            if (!borrowed) b->clears.push_back(reg);
        }
        // A comparison that the test after it makes: the test comes first, with the
        // comparison's operands, and the comparison's step after it, for its rare path.
        const std::uint32_t last = block.code_begin + block.code_count - 1;
        if (block.code_count >= 2 && (p.code[last - 1].flags & fused) != 0) {
            Step compare = b->steps[last - 1];
            Step test = b->steps[last];
            test.a = compare.a;
            test.b = compare.b;
            test.out2 = compare.out;
            b->steps[last - 1] = test;
            b->steps[last] = compare;
        }
        BoundBlock& bb = b->blocks[bi];
        bb.code = b->steps.data() + block.code_begin;
        bb.checks = b->checks.data() + block.checks_begin;
        bb.checks_count = block.checks_count;
        bb.steps = block.steps;
        const NodeSlot& slot = g.nodes[block.node.index];
        bb.next = b->next.data() + slot.outflows_begin;
        bb.outflows = slot.outflows_count;
        bb.index = static_cast<std::uint32_t>(bi);
        bb.clears = b->clears.data() + clears_begin;
        bb.clears_count = static_cast<std::uint32_t>(b->clears.size() - clears_begin);
        bb.fail_clears = b->fail_clears.data() + block.clears_begin;
        bb.fail_clears_count = block.clears_count;
        bb.again = Next{&bb, block.node, block.reentry_pin, block.node, no_outflow, nullptr};
    }
    BoundBlock& end = b->blocks.back();
    end.code = &b->end_step;
    end.index = static_cast<std::uint32_t>(p.blocks.size());
    for (std::uint32_t i = 0; i < g.nodes.size(); ++i) {
        const NodeSlot& slot = g.nodes[i];
        for (std::uint32_t k = 0; k < slot.outflows_count; ++k) {
            const Outflow& o = g.outflows[slot.outflows_begin + k];
            const Block* target = p.block(o.target);
            b->next[slot.outflows_begin + k] =
                Next{target != nullptr ? &b->blocks[static_cast<std::size_t>(target - p.blocks.data())] : &end,
                     o.target, o.pin, NodeId{i, slot.version}, k, nullptr};
        }
    }
    // A block whose node has no outflows continues nowhere: its record of outflow 0.
    b->no_outflow = Next{&end, NodeId{}, 0, NodeId{}, no_outflow, nullptr};
    for (BoundBlock& bb : b->blocks)
        if (bb.outflows == 0) bb.next = &b->no_outflow;
    keep_cells(p, *b);
    // A load that lends its variable's value has a path of its own.
    for (Step& st : b->steps)
        if (st.code == Code::LoadCell && (st.flags & cell_in_place) != 0) st.code = Code::LendCell;
    park_lent(p, *b);
    counted_loops(g, s, p, *b);
    sequence_steps(p, *b);
    each_steps(p, *b);
    inline_continuations(p, *b);
    // The last of two outputs goes on in line where the sequence's own flow step does.
    for (Step& st : b->sequence_steps)
        if (st.count == 2) st.then[1] = static_cast<const BoundBlock*>(st.aux)->code[0].then[1];
    for (CountedLoop& c : b->counted) {
        c.first = c.sequence_flow->then[0];
        // The step that holds `again` goes on in line and adds (see `CountedLoopAgain`).
        c.proved = c.proved && c.first != nullptr && c.op == Code::AddI64;
        if (c.proved) round_ends(c);
    }
    back_ends(*b);
    sequence_ends(*b);
    past_continues(*b);
    b->threaded = nullptr;
    return *b;
}

[[gnu::always_inline]] inline CompiledBinding& bound(const Graph& g, GraphState& s) {
    CompiledBinding* b = s.compiled.get();
    if (b != nullptr && b->graph == &g && b->program == g.program.get() && b->state == &s &&
        b->values == s.values.data() && b->resources == s.resources.get() && b->memory == s.memory_data()) [[likely]]
        return *b;
    return bind(g, s);
}

// Computes the invariants for the values the graph was started with. One whose kernel does not
// give its outputs (an input of another type, a failure) leaves the graph to the stepper until
// the next start, which runs them where the graph asks for them.
[[gnu::noinline]] void compute_invariants(const Program& p, CompiledBinding& b) {
    b.invariants_state = CompiledBinding::Invariants::Ready;
    for (std::size_t i = 0; i < p.invariants.size(); ++i) {
        const NodeSlot& slot = *p.invariants[i].slot;
        const node::FastFrame& f = b.invariant_frames[i];
        const std::uint32_t answer = slot.fast(*slot.sync, f);
        if (answer != 0 || !std::all_of(f.outputs, f.outputs + f.output_count, [](const Value& v) { return v.has_value(); })) {
            b.invariants_state = CompiledBinding::Invariants::Failed;
            return;
        }
    }
}

[[gnu::always_inline]] inline bool all_set(const Value* const* values, std::uint32_t n) noexcept {
    for (std::uint32_t i = 0; i < n; ++i)
        if (!values[i]->has_value()) [[unlikely]]
            return false;
    return true;
}

// ---- the engine's operations on values ----

// `to` = `from`, moved: `from` is left empty. Inline, unlike the general move assignment.
[[gnu::always_inline]] inline void move_value(Value& to, Value& from) noexcept {
    if (&to == &from) return;
    to.reset();
    std::construct_at(&to, std::move(from));
}

// Drops a heap value; a scalar stays, since it holds nothing.
[[gnu::always_inline]] inline void drop_heap(Value& v) noexcept {
    if (!v.words().is_inline()) v.reset();
}

// A string built up in place grows from this size on by `make_room`'s own step.
constexpr std::size_t big_text = std::size_t{1} << 20;
// The most room `make_room` gives a big string beyond its size, unless that is less than
// the size itself.
constexpr std::size_t most_spare_text = std::size_t{64} << 20;
constexpr std::size_t huge_page = std::size_t{2} << 20;

// Asks the kernel to back [p, p + n) with huge pages where whole ones fit. A fresh page costs
// a fault when first written, and the fault costs far more than writing the page's 4096
// characters; a huge page is one fault for 512 pages.
void advise_huge_pages(char* p, std::size_t n) noexcept {
#if defined(MADV_HUGEPAGE)
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + huge_page - 1) & ~(huge_page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(huge_page - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

// Makes room in `grown` for `size` characters. A small string (or one near the largest size)
// grows geometrically. A big one moves to a new block four times its size (at most 64 MB
// beyond it, but at least twice it), advised for huge pages before anything is written in it:
// a string built up in a loop is then copied about a third as often as by doubling, and most
// of its pages come 2 MB to a fault. The spare room costs address space only, since pages are
// backed when first written. `grown` is `first`'s string, which first gets a buffer of its own if it reads
// its characters in its value's block (a text made from bytes): only then may it grow.
[[gnu::noinline]] void make_room(Value& first, std::string& grown, std::size_t size) {
    first.own_text_buffer();
    if (size < big_text || size > grown.max_size() / 4) {
        grown.reserve(std::max(size, std::min(2 * grown.capacity(), grown.max_size())));
        return;
    }
    std::string next;
    next.reserve(std::max(2 * size, std::min(4 * size, size + most_spare_text)));
    advise_huge_pages(next.data(), next.capacity());
    next.append(grown);
    grown.swap(next);
}

// The heap object of `first`, which the step may change in place when nothing but the
// step's own holders hold it: `first` itself (a register nothing reads afterwards, or the
// variable the block stores into) and that variable, or graph variable, when it holds the
// same object. The cell lock of a graph variable is taken first and kept until the store.
[[gnu::always_inline]] inline bool owned(const Step& st, const StepCold& c, const Value& first, HeldCells& cells) {
    if ((st.flags & take_first) == 0 || first.ref_count() == 0) return false;
    std::uint32_t holders = 1;
    if (c.owner != nullptr && c.owner != &first) {
        if (c.owner_cells != nullptr) cells.hold(c.owner_cells);
        if (c.owner->same_object(first)) ++holders;
    }
    return first.ref_count() == holders;
}

// After `first`'s object changed in place: the output holds it, the register is left empty,
// and a local variable that held it too lets it go (the store puts the output there). A
// graph variable keeps it: the store finds its value already there.
[[gnu::always_inline]] inline void hand_over(const StepCold& c, Value& first, Value& out) {
    if (&first == &out) return;
    if (c.owner != nullptr && c.owner_cells == nullptr && c.owner != &out && c.owner->same_object(first)) c.owner->reset();
    Value moved = std::move(first);
    out = std::move(moved);
}

// The consumer of a graph variable grown in place (see `cell_in_place`), its first operand the
// register the variable's value is lent to: false, with the register made a holder of its own,
// when anything else holds the value (or the register no longer borrows it).
template <class Grow>
[[gnu::always_inline]] inline bool grow_lent(const Step& st, HeldCells& cells, Grow grow) {
    auto& first = const_cast<Value&>(*st.a);
    if (!cells.lent(&first)) return false;
    if (first.ref_count() == 1 && grow(first)) [[likely]] {
        // Into the lent register itself (the store is gone, see `park_lent`): the variable
        // holds what grew; else the output takes the loan on to the store.
        if (st.out == &first)
            cells.park();
        else
            cells.lend_on(*st.out);
        return true;
    }
    cells.settle();
    return false;
}
// The same where the consumer cannot grow it as it is (an output or operand of another type).
[[gnu::always_inline]] inline void settle_lent(const Step& st, HeldCells& cells) noexcept {
    if (cells.lent(st.a)) [[unlikely]]
        cells.settle();
}
// The register that the variable's value was lent to, once its reader is done: given back, or
// dropped where it became a holder of its own.
[[gnu::always_inline]] inline void done_with_lent(const Step& st, HeldCells& cells) noexcept {
    if (cells.lent(st.a)) [[likely]]
        cells.park();
    else
        drop_heap(*const_cast<Value*>(st.a));
}

// The store that a consumer growing a lent variable into the lent register replaces (see
// `park_lent`), where the register holds a value of its own: the consumer grew it in place
// with the lock let go since the load, or its executor (which always gives an output where it
// succeeds) ran in its place.
[[gnu::noinline]] void store_grown(HeldCells& held, const Step& st, const StepCold& c) noexcept {
    Value& value = *st.out;
    if (!value.has_value()) return;
    held.hold(c.owner_cells);
    if (c.owner->same_object(value)) {
        value.reset();
        return;
    }
    held.open_writes();
    const Value previous = c.owner_cells->replace(*c.owner, std::move(value));
}

// Such a consumer where its register is not lent (the lock was let go since the load): grown
// in place where the register and the variable are all that hold the value, and stored.
template <class Grow>
[[gnu::always_inline]] inline bool grow_own(const Step& st, const StepCold& c, HeldCells& cells, Grow grow) {
    auto& first = const_cast<Value&>(*st.a);
    if (!owned(st, c, first, cells) || !grow(first)) return false;
    store_grown(cells, st, c);
    return true;
}

// Appends the strings of operands 1 to `n` to `first`'s, which nothing else holds, of
// `size` characters then. The other operands are other objects: the count of one shared with
// `first` would be more than its holders'.
[[gnu::always_inline]] inline void append_in_place(const StepCold& c, Value& first, std::uint32_t n,
                                                    std::size_t size) {
    auto& grown = const_cast<std::string&>(*first.object_as<std::string>());
    if (grown.capacity() < size) [[unlikely]]
        make_room(first, grown, size);
    const std::size_t before = grown.size();
    grown.resize_and_overwrite(size, [&c, n, before](char* p, std::size_t total) {
        char* at = p + before;
        for (std::uint32_t i = 1; i < n; ++i) {
            const std::string& tail = *c.args[i]->object_as<std::string>();
            std::memcpy(at, tail.data(), tail.size());
            at += tail.size();
        }
        return total;
    });
}

// `Concat`: the strings of every operand, in order; false when one is not a string.
[[gnu::noinline]] bool run_concat(const Step& st, const StepCold& c, HeldCells& cells) {
    const std::uint32_t n = st.count;
    std::size_t size = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::string* s = c.args[i]->get_if<std::string>();
        if (s == nullptr) return false;
        size += s->size();
    }
    auto& first = const_cast<Value&>(*c.args[0]);
    if ((st.flags & cell_in_place) != 0) {
        if (grow_lent(st, cells, [&](Value& lent) {
                append_in_place(c, lent, n, size);
                return true;
            }))
            return true;
        // Into the lent register, with no store after it.
        if (st.out == &first)
            return grow_own(st, c, cells, [&](Value& own) {
                append_in_place(c, own, n, size);
                return true;
            });
    }
    if (owned(st, c, first, cells)) {
        append_in_place(c, first, n, size);
        hand_over(c, first, *st.out);
        return true;
    }
    std::string joined;
    joined.reserve(size);
    for (std::uint32_t i = 0; i < n; ++i) joined.append(*c.args[i]->object_as<std::string>());
    *st.out = Value::make(std::move(joined));
    if ((st.flags & cell_in_place) != 0) first.reset();
    return true;
}

// The object of `v` when it holds a T stored inline, to write in place (the bytes are the
// value's own: no other value shares them); null when it holds anything else.
template <class T>
[[gnu::always_inline]] inline T* inline_object(Value& v) noexcept {
    static_assert(core::stored_inline_v<T>);
    return const_cast<T*>(v.get_if<T>());
}

// The common case of a change in place, which needs neither `owned`'s count of holders nor
// `hand_over`: the first operand is the step's output too (the variable that the block
// stores into, where the step reads it) and alone holds its object.
[[gnu::always_inline]] inline bool sole_holder(const Step& st, const StepCold& c, const Value& first) noexcept {
    return (st.flags & take_first) != 0 && &first == st.out && (c.owner == &first || c.owner == nullptr) &&
           first.ref_count() == 1;
}

// `ArrayAdd`, `ArraySet` in place, when the array is owned; false otherwise (the executor
// then copies, or fails with its own error).
[[gnu::noinline]] bool run_array_add_held(const Step& st, const StepCold& c, HeldCells& cells) {
    auto& first = const_cast<Value&>(*st.a);
    if (!owned(st, c, first, cells)) return false;
    std::uint64_t index = 0;
    if (!static_cast<const node::ArrayInPlace*>(st.aux)->add(first, *st.b, index)) return false;
    hand_over(c, first, *st.out);
    st.out2->assign_inline(static_cast<std::int64_t>(index));
    return true;
}
// The append of `run_array_add` where its first operand is no variable's lent register.
[[gnu::always_inline]] inline bool add_to_own(const Step& st, const StepCold& c, HeldCells& cells) {
    auto& first = const_cast<Value&>(*st.a);
    auto* index_out = inline_object<std::int64_t>(*st.out2);
    if (!sole_holder(st, c, first) || index_out == nullptr) [[unlikely]]
        return run_array_add_held(st, c, cells);
    std::uint64_t index = 0;
    if (!static_cast<const node::ArrayInPlace*>(st.aux)->add(first, *st.b, index)) return false;
    *index_out = static_cast<std::int64_t>(index);
    return true;
}
// `run_array_add` of a graph variable's array grown in place (see `cell_in_place`) but for its
// common path.
[[gnu::noinline]] bool run_array_add_lent(const Step& st, const StepCold& c, HeldCells& cells) {
    auto* index_out = inline_object<std::int64_t>(*st.out2);
    const auto* in_place = static_cast<const node::ArrayInPlace*>(st.aux);
    std::uint64_t index = 0;
    if (index_out == nullptr) [[unlikely]]
        settle_lent(st, cells);
    else if (grow_lent(st, cells, [&](Value& lent) { return in_place->add(lent, *st.b, index); })) {
        *index_out = static_cast<std::int64_t>(index);
        return true;
    }
    if (st.out == st.a)  // see `run_concat`
        return index_out != nullptr && grow_own(st, c, cells, [&](Value& own) {
                   if (!in_place->add(own, *st.b, index)) return false;
                   *index_out = static_cast<std::int64_t>(index);
                   return true;
               });
    return add_to_own(st, c, cells);
}
// The append of an element of one of the engine's own types (an integer, a float) to an array
// of them that has room, in line, as the array type's append does it; false where the array or
// the element is of another type or the array is full (the array type's append grows it).
template <class T>
[[gnu::always_inline]] inline bool append_with_room(Value& array, const Value& element, std::uint64_t& index) noexcept {
    const auto* a = array.get_if<core::Array<T>>();
    const T* e = element.get_if<T>();
    if (a == nullptr || e == nullptr || a->size() == a->capacity()) return false;
    index = a->size();
    const_cast<core::Array<T>*>(a)->push_back(*e);
    return true;
}
// Inline in the loop, as is `run_array_set`: the common path is a few tests and the call of the
// array type's append, a leaf where the array has room; the rest is out of line. The common
// path of a graph variable's array is `grow_lent`'s into the lent register (the store gone, see
// `park_lent`), where that register alone holds it and the append succeeds (a failed one
// changes nothing, and the rest tries again); an integer's or a float's with room in line.
[[gnu::always_inline]] inline bool run_array_add(const Step& st, const CompiledBinding& b, HeldCells& cells) {
    if ((st.flags & cell_in_place) != 0) {
        auto& first = const_cast<Value&>(*st.a);
        auto* index_out = inline_object<std::int64_t>(*st.out2);
        std::uint64_t index = 0;
        if (st.out == &first && index_out != nullptr && cells.lent(&first) && first.ref_count() == 1 &&
            (append_with_room<std::int64_t>(first, *st.b, index) || append_with_room<double>(first, *st.b, index) ||
             static_cast<const node::ArrayInPlace*>(st.aux)->add(first, *st.b, index))) [[likely]] {
            cells.park();
            *index_out = static_cast<std::int64_t>(index);
            return true;
        }
        return run_array_add_lent(st, b.cold[st.index], cells);
    }
    return add_to_own(st, b.cold[st.index], cells);
}
[[gnu::noinline]] bool run_array_set_held(const Step& st, const StepCold& c, HeldCells& cells) {
    auto& first = const_cast<Value&>(*st.a);
    const auto* index = c.args[2]->get_if<std::int64_t>();
    if (index == nullptr || !owned(st, c, first, cells)) return false;
    if (!static_cast<const node::ArrayInPlace*>(st.aux)->set(first, *index, *st.b)) return false;
    hand_over(c, first, *st.out);
    return true;
}
[[gnu::always_inline]] inline bool run_array_set(const Step& st, const StepCold& c, HeldCells& cells) {
    auto& first = const_cast<Value&>(*st.a);
    const auto* index = c.args[2]->get_if<std::int64_t>();
    if ((st.flags & cell_in_place) != 0) {
        if (index == nullptr) [[unlikely]]
            settle_lent(st, cells);
        else if (grow_lent(st, cells, [&](Value& lent) {
                     return static_cast<const node::ArrayInPlace*>(st.aux)->set(lent, *index, *st.b);
                 })) [[likely]]
            return true;
        if (st.out == st.a)  // see `run_concat`
            return index != nullptr && grow_own(st, c, cells, [&](Value& own) {
                       return static_cast<const node::ArrayInPlace*>(st.aux)->set(own, *index, *st.b);
                   });
    }
    if (index == nullptr || !sole_holder(st, c, first)) [[unlikely]]
        return run_array_set_held(st, c, cells);
    return static_cast<const node::ArrayInPlace*>(st.aux)->set(first, *index, *st.b);
}

// An array loop's step on the elements `a` (see `node::FastCode::Op::ForEach`), entered at
// `pin` (0 or the re-entry); `not_done`, having changed nothing, when the next index is no
// integer or negative.
constexpr std::uint32_t not_done = ~std::uint32_t{0};

template <class T>
[[gnu::always_inline]] inline std::uint32_t each_element(const Step& st, const core::Array<T>& a, std::uint64_t pin,
                                                         bool& reenter) noexcept {
    auto* memory = static_cast<Value*>(const_cast<void*>(st.aux));
    std::int64_t i = 0;
    if (pin != 0) {
        const auto* next = memory->get_if<std::int64_t>();
        if (next == nullptr || *next < 0) [[unlikely]]
            return not_done;
        i = *next;
    }
    if (static_cast<std::uint64_t>(i) >= a.size()) {
        if (pin == 0) memory->assign_inline(std::int64_t{0});
        return 1;
    }
    st.out->assign_inline(a[static_cast<std::size_t>(i)]);
    st.out2->assign_inline(i);
    memory->assign_inline(i + 1);
    reenter = true;
    return 0;
}

// A re-entry that goes on to the next element, where the outputs and the memory slot hold
// what the previous round wrote there: their bytes are overwritten, nothing is dropped.
template <class T>
[[gnu::always_inline]] inline bool next_element(const Step& st, std::int64_t& next, std::int64_t& index,
                                                bool& reenter) noexcept {
    const auto* a = st.a->get_if<core::Array<T>>();
    T* element = a != nullptr ? inline_object<T>(*st.out) : nullptr;
    if (element == nullptr || static_cast<std::uint64_t>(next) >= a->size()) return false;
    *element = (*a)[static_cast<std::size_t>(next)];
    index = next;
    next = next + 1;
    reenter = true;
    return true;
}

[[gnu::noinline]] std::uint32_t for_each_entry(const Step& st, std::uint64_t pin, bool& reenter) noexcept {
    if (const auto* a = st.a->get_if<core::Array<std::int64_t>>()) return each_element<std::int64_t>(st, *a, pin, reenter);
    if (const auto* a = st.a->get_if<core::Array<double>>()) return each_element<double>(st, *a, pin, reenter);
    return not_done;
}

// Entered at pin 0 or at the re-entry; a break (pin 1) or any other pin is the executor's.
// Inline in the loop: its common path, a re-entry to the next element, calls nothing.
[[gnu::always_inline]] inline std::uint32_t for_each(const Step& st, std::uint64_t pin, bool& reenter) noexcept {
    if ((pin != 0 && pin != pure_pin) || st.out2 == nullptr) return not_done;
    if (pin != 0) {
        auto* next = inline_object<std::int64_t>(*static_cast<Value*>(const_cast<void*>(st.aux)));
        auto* index = inline_object<std::int64_t>(*st.out2);
        if (next != nullptr && index != nullptr && *next >= 0 &&
            (next_element<std::int64_t>(st, *next, *index, reenter) || next_element<double>(st, *next, *index, reenter)))
            return 0;
    }
    return for_each_entry(st, pin, reenter);
}

[[gnu::always_inline]] inline bool store_cell(const Step& st, HeldCells& held) noexcept {
    const Value& value = *st.b;
    const Value::Words words = value.words();
    if (words.tagged == 0) [[unlikely]]
        return false;
    const auto* cells = static_cast<const core::CellLock*>(st.aux);
    held.hold(cells);
    // A variable kept in a register takes its value back when the lock is let go.
    if (st.out2 != nullptr) {
        *st.out2 = value;
        held.keep();
        return true;
    }
    // A value changed in place is there already.
    if ((st.flags & take_value) != 0 && st.out->same_object(value)) return true;
    held.open_writes();
    if (!words.is_inline() || !core::CellLock::try_store_inline_open(*st.out, words)) (void)cells->replace(*st.out, value);
    return true;
}

// `StoreCell` of a graph variable grown in place (see `cell_in_place`): the value register is
// left empty, its value lent by the variable, or moved in.
[[gnu::always_inline]] inline bool store_lent(const Step& st, HeldCells& held) noexcept {
    auto& value = const_cast<Value&>(*st.b);
    if (held.lent(&value)) [[likely]] {
        held.give_back();
        return true;
    }
    if (!value.has_value()) [[unlikely]]
        return false;
    const auto* cells = static_cast<const core::CellLock*>(st.aux);
    held.hold(cells);
    if (st.out->same_object(value)) {
        value.reset();
        return true;
    }
    held.open_writes();
    const Value previous = cells->replace(*st.out, std::move(value));
    return true;
}

// `p` as it is. A choice between values that pass through here stays a branch: the
// compiler does not turn it into a conditional move, whose result waits for the condition.
template <class T>
[[gnu::always_inline]] inline T* as_is(T* p) noexcept {
    asm("" : "+r"(p));
    return p;
}

// The integer operations of a counted loop's step (see `CountedLoop`): `z` = x op y, false
// when it overflows or divides by zero.
[[gnu::always_inline]] inline bool integer_op(Code op, std::int64_t x, std::int64_t y, std::int64_t& z) noexcept {
    switch (op) {
        case Code::AddI64: return !__builtin_add_overflow(x, y, &z);
        case Code::SubI64: return !__builtin_sub_overflow(x, y, &z);
        case Code::MulI64: return !__builtin_mul_overflow(x, y, &z);
        default: break;
    }
    if (y == 0 || (y == -1 && x == std::numeric_limits<std::int64_t>::min())) return false;
    z = op == Code::DivI64 ? x / y : x % y;
    return true;
}
// A counted loop entered by its test, whose steps computed every operation of it (see
// `SequenceFirstCounted`): its counted step need compute only those the loop changes when it
// first goes round, as when it went round itself. The step reads the others' registers
// without looking at them: each must hold an integer.
[[gnu::always_inline]] inline void counted_test_ran(const CompiledBinding& b, const Next& again) noexcept {
    const auto& c = *static_cast<const CountedLoop*>(again.in_place->aux);
    // Entered by the test where the counted step gave up on the way round (at a look at the
    // limit), the registers hold what it computed last: as they are.
    if (c.computed_in == b.epoch) return;
    for (std::uint32_t i = 0; i < c.pure_count; ++i)
        if (!c.pure[i].out->is<std::int64_t>()) return;
    c.computed_in = b.epoch;
}

// The store's operation and the test's of a counted loop's step (see `CountedLoop`), `fresh`:
// only those that vary; `adds`: the store's operation is known to be an addition. False, the
// variable as it was, where one overflows or divides by zero (the registers of those before it
// hold their results, as the test's own steps would leave them).
[[gnu::always_inline]] inline bool counted_operations(const CountedLoop& c, bool fresh, bool adds = false) noexcept {
    auto& variable = *const_cast<std::int64_t*>(c.variable->object_as<std::int64_t>());
    const std::int64_t before = variable;
    const std::int64_t x = *c.x->object_as<std::int64_t>();
    const std::int64_t y = *c.y->object_as<std::int64_t>();
    std::int64_t z;
    if (adds || c.op == Code::AddI64) [[likely]] {
        if (__builtin_add_overflow(x, y, &z)) [[unlikely]]
            return false;
    } else if (!integer_op(c.op, x, y, z)) [[unlikely]] {
        return false;
    }
    // The test's operations read the variable as the store leaves it.
    variable = z;
    // Mostly none vary (the test compares the index with a bound the loop leaves as it is): the
    // way past them is the one laid out straight on.
    if (const std::uint32_t n = fresh ? c.varying_count : c.pure_count; n != 0) [[unlikely]] {
        for (std::uint32_t i = 0; i < n; ++i) {
            const CountedLoop::Pure& pure = c.pure[fresh ? c.varying[i] : i];
            std::int64_t w;
            if (!integer_op(pure.op, *pure.x->object_as<std::int64_t>(), *pure.y->object_as<std::int64_t>(), w))
                [[unlikely]] {
                variable = before;
                return false;
            }
            pure.out->set_inline(w);
        }
    }
    return true;
}

// Whether a counted loop's test, its operations done, enters the sequence again.
[[gnu::always_inline]] inline bool counted_goes_round(const CountedLoop& c) noexcept {
    return (*c.a->object_as<std::int64_t>() < *c.b->object_as<std::int64_t>()) == c.round_when_less;
}

// Whether a counted loop's step may run (see `CountedLoop`): the sequence re-entered for its
// last output, and every operand it looks at an integer.
[[gnu::always_inline]] inline bool counted_operands(const CountedLoop& c) noexcept {
    const auto* last = c.index->get_if<std::uint64_t>();
    if (last == nullptr || *last + 2 != c.outputs || !c.integers[0]->is<std::int64_t>() ||
        !c.integers[1]->is<std::int64_t>())
        return false;
    for (std::uint32_t i = 0; i < c.more_integers; ++i)
        if (!c.integers[2 + i]->is<std::int64_t>()) return false;
    return true;
}

// ---- the loop's rare paths ----

// The record below the held re-entries (see `Run::held_records`).
Step none_held_step{Code::NoneHeld};
constexpr Next none_held{nullptr, {}, 0, {}, no_outflow, &none_held_step};

// What one run of the loop keeps beside its hot locals.
struct Run {
    static constexpr std::uint32_t re_entry_room = 16;

    // The re-entry records are written before they are read: left as they are.
    Run(const Graph& graph, GraphState& state, CompiledBinding& binding, ActivationCounts* counted,
        std::size_t& uncaught_failures)
        : g(graph), s(state), b(binding), p(*binding.program), counts(counted), uncaught(uncaught_failures) {
        held_records[0] = &none_held;
    }

    const Graph& g;
    GraphState& s;
    CompiledBinding& b;
    const Program& p;
    ActivationCounts* counts;
    std::size_t& uncaught;
    // The record of an entry taken from the stack.
    Next origin;
    // The re-entries the blocks asked for, oldest first: each the record its block enters
    // by (its own `again`, or, for a re-entry at another pin, one made in `made`), from
    // `re_entries` on; below them `none_held`, so that a chain's end finds the step to go on
    // with in the latest record whether one is held or not.
    const Next* held_records[re_entry_room + 1];
    const Next** const re_entries = held_records + 1;
    // Room that its constructor leaves as it is (a `NodeId` member would be zeroed).
    union Made {
        Made() noexcept {}
        Next at[re_entry_room];
    } made;
    HeldCells cells{std::span<const KeptCell>(b.kept), std::span<Value* const>(b.lent_regs)};
};

StackEntry entry_of(const Next& via) noexcept { return StackEntry{via.node, via.pin, via.source, via.outflow, 0}; }

// Moves the `held` re-entries onto the stack.
[[gnu::noinline]] void flush_re_entries(Run& r, std::uint32_t held) {
    ++r.b.epoch;
    for (std::uint32_t i = 0; i < held; ++i) r.s.stack.push_back(entry_of(*r.re_entries[i]));
}

// Leaves the loop with `next` on the stack, above the held re-entries.
[[gnu::noinline]] void leave_with(Run& r, std::uint32_t held, const StackEntry& next) {
    flush_re_entries(r, held);
    r.s.stack.push_back(next);
}

// The requesters are nodes of the graph the program was compiled from: where the counts are
// that graph's, each is counted without looking it up.
[[gnu::always_inline]] inline void count_deps(Run& r, const BoundBlock& blk, std::uint32_t n) {
    const Block& block = r.p.blocks[blk.index];
    const NodeId* requesters = r.p.dep_requesters.data() + block.deps_begin;
    ActivationCounts& counts = *r.counts;
    if (counts.sized_for(r.g)) [[likely]] {
        for (std::uint32_t j = 0; j < n; ++j) counts.count_own(requesters[j]);
        return;
    }
    for (std::uint32_t j = 0; j < n; ++j) counts.count(requesters[j], no_outflow);
}

// Counts a block's activations as the stepper does: each dependency under the node that asked
// for it, the flow node under its entry's source. A record of the binding's outflow records
// (an outflow taken, an entry node's first) counts under that outflow's cell, which is where
// it is among them, where the counts are the graph's.
[[gnu::noinline]] void count_block(Run& r, const BoundBlock& blk, const Next& via) {
    count_deps(r, blk, r.p.blocks[blk.index].deps_count);
    ActivationCounts& counts = *r.counts;
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(&via) - reinterpret_cast<std::uintptr_t>(r.b.next.data());
    if (counts.sized_for(r.g) && at < r.b.next.size() * sizeof(Next)) [[likely]] {
        counts.count_outflow(at / sizeof(Next));
        return;
    }
    counts.count(via.source, via.outflow);
}

// Counts the block that a chain's end closes: the one its step was entered by (`in`), else the
// block running.
[[gnu::always_inline]] inline void count_closed(Run& r, const Entered* in, const BoundBlock* blk, const Next* via) {
    count_block(r, in != nullptr ? *in->block : *blk, in != nullptr ? *in->via : *via);
}

[[gnu::noinline]] void drop_block_registers(const BoundBlock& blk) {
    for (std::uint32_t i = 0; i < blk.clears_count; ++i) drop_heap(*blk.clears[i]);
}

// A block's activation failed with `message`: as the stepper fails it.
template <bool Count>
void activation_failed(Run& r, const BoundBlock& blk, std::uint32_t held, const StackEntry& entry, std::uint32_t deps,
                       bool flow, const Next& via, const std::string& message) {
    flush_re_entries(r, held);
    if constexpr (Count) {
        count_deps(r, blk, deps);
        if (flow) r.counts->count(via.source, via.outflow);
    }
    for (std::uint32_t i = 0; i < blk.fail_clears_count; ++i) drop_heap(*blk.fail_clears[i]);
    fail_activation(r.g, r.s, entry, message);
    if (r.s.stack.empty()) ++r.uncaught;
}

// Whether an operand that may be empty (a fixed slot, a variable read in place) is.
bool meets_empty(const Run& r, const Instruction& ins, const StepCold& c) {
    for (std::uint32_t i = 0; i < ins.operands_count; ++i) {
        const Operand::Base base = r.p.operands[ins.operands_begin + i].base;
        if ((base == Operand::Base::Fixed || base == Operand::Base::Memory) && !c.args[i]->has_value()) return true;
    }
    return false;
}

// `Again`: the step is to run again (see `pure_slow`).
enum class Slow : std::uint8_t { Done, Failed, Stepper, Again };

// `pure_slow`'s `answer` when the kernel has not run yet.
constexpr std::uint32_t kernel_not_run = node::fast_no_outflow - 1;

// A pure instruction's executor: its kernel, then its `call` if the kernel declines. `base`:
// the steps before the block. `answer`: what the kernel answered where the loop ran it (its
// operands all held values, the steps count and the cell lock were as here), else
// `kernel_not_run`.
template <bool Count>
[[gnu::noinline]] Slow pure_slow(Run& r, const BoundBlock& blk, const Step& st, std::uint64_t base, std::uint32_t held,
                                 const Next& via, std::uint32_t answer = kernel_not_run) {
    const Instruction& ins = r.p.code[st.index];
    const Site& site = r.p.sites[ins.site];
    const NodeSlot& slot = *site.slot;
    StepCold& c = r.b.cold[st.index];
    Value* outputs = &r.b.registers[site.registers];
    // A step of a block that writes a graph variable's register (see `keep_cells`) finding the
    // register empty: the variable's value is not there yet in this hold. Its lock is taken and
    // the register filled, and the step runs again; an empty variable leaves the block to the
    // stepper (whose load gives the empty variable's answer) before anything has read it.
    if (c.kept != nullptr && !c.kept->reg->has_value()) [[unlikely]] {
        r.cells.hold(c.kept->lock);
        r.cells.fill(*c.kept->reg, *c.kept->cell);
        return c.kept->reg->has_value() ? Slow::Again : Slow::Stepper;
    }
    // An empty operand: the stepper's gathering has its own answer (the variable's default, a
    // missing input), given when the block runs there; nothing observable has happened yet.
    if (answer == kernel_not_run && meets_empty(r, ins, c)) return Slow::Stepper;
    // A value function's kernel and call compute its outputs from its operands and do nothing
    // else (no cell lock, nothing that waits): they run with the lock the loop holds, so that a
    // block's load of a graph variable and its store into it stay one update for the other
    // threads, whichever path its operations take. Not one that consumes a variable lent or
    // grown in place (see `value_kernel`). Any other executor may take a cell lock or wait:
    // the lock is let go first. Inside a block that writes a kept variable's register, the
    // operands may be the register, which is written back and kept as it is; the registers
    // are read again from their variables once the lock is taken back (`take_again`).
    const bool keeps_lock = slot.sync->value_function() && (st.flags & (take_first | cell_in_place)) == 0;
    if (!keeps_lock) {
        if (c.kept != nullptr) [[unlikely]]
            r.cells.release_keeping();
        else
            r.cells.release();
    }
    if (answer == kernel_not_run) {
        r.s.steps = base + site.steps;
        answer = slot.fast != nullptr ? slot.fast(*slot.sync, c.frame) : node::fast_declined;
    }
    std::string message;
    bool ok = false;
    if (answer == node::fast_failed) {
        message = r.b.error.message();
    } else if (answer != node::fast_declined) {
        ok = true;
    } else {
        std::optional<StackEntry> continuation;
        ExecContext ctx(site.node, pure_pin, {}, r.g.memory_of(slot), r.s, continuation,
                        core::InputRefs(c.args, ins.operands_count), outputs, slot.output_count);
        support::Result<void> result = slot.sync->call(ctx);
        ok = result.has_value();
        if (!ok) message = result.error().message();
    }
    if (ok) {
        // Into a graph variable's register: the lock taken again (the registers filled anew), so
        // that the value goes back to the variable when the lock is let go.
        if (c.kept != nullptr && !keeps_lock) r.cells.take_again(c.kept->lock);
        if ((st.flags & direct_output) != 0) move_value(*st.out, outputs[0]);
        return Slow::Done;
    }
    // The failure goes as any other: the registers the lock kept go back to their variables.
    if (keeps_lock)
        r.cells.release();
    else if (c.kept != nullptr)
        r.cells.drop_kept();
    activation_failed<Count>(r, blk, held, StackEntry{site.node, pure_pin, site.requester, no_outflow, 0}, site.deps,
                             false, via, message);
    return Slow::Failed;
}

// What a flow instruction's executor answers the loop.
struct FlowAnswer {
    std::uint64_t reentry_pin = 0;
    std::uint32_t k = 0;
    bool reenter = false;
    Slow slow = Slow::Done;
    bool flushed = false;  // the held re-entries went onto the stack
    bool pushed = false;   // the continuation is on the stack: the chain ends here
};

// A flow instruction's executor: its kernel, or its `call` with the stack as the stepper
// would have it (held re-entries first), which may do anything a node may do to the stack.
template <bool Count>
[[gnu::noinline]] FlowAnswer flow_slow(Run& r, const BoundBlock& blk, const Step& st, const Next& via,
                                       std::uint64_t steps, std::uint32_t held) {
    const Instruction& ins = r.p.code[st.index];
    const Site& site = r.p.sites[ins.site];
    const NodeSlot& slot = *site.slot;
    StepCold& c = r.b.cold[st.index];
    if (meets_empty(r, ins, c)) return FlowAnswer{0, 0, false, Slow::Stepper, false, false};
    r.cells.release();
    r.s.steps = steps;
    const StackEntry entry = entry_of(via);
    if (slot.fast != nullptr) {
        c.frame.pin = via.pin;
        c.frame.reenter = false;
        const std::uint32_t k = slot.fast(*slot.sync, c.frame);
        if (k == node::fast_failed) {
            activation_failed<Count>(r, blk, held, entry, site.deps, true, via, r.b.error.message());
            return {0, 0, false, Slow::Failed, true, false};
        }
        if (k != node::fast_declined) return {c.frame.reentry_pin, k, c.frame.reenter, Slow::Done, false, false};
    }
    flush_re_entries(r, held);
    const std::span<const Outflow> outflows = r.g.outflows_of(slot);
    std::optional<StackEntry> continuation;
    if (!outflows.empty() && !outflows[0].target.is_null())
        continuation = StackEntry{outflows[0].target, outflows[0].pin, site.node, 0, 0};
    ExecContext ctx(site.node, via.pin, outflows, r.g.memory_of(slot), r.s, continuation,
                    core::InputRefs(c.args, ins.operands_count), c.frame.outputs, slot.output_count);
    support::Result<void> result = slot.sync->call(ctx);
    if (!result) {
        activation_failed<Count>(r, blk, 0, entry, site.deps, true, via, result.error().message());
        return {0, 0, false, Slow::Failed, true, false};
    }
    FlowAnswer a{0, node::fast_no_outflow, false, Slow::Done, true, false};
    if (continuation) {
        const std::uint64_t k = continuation->source_outflow;
        if (k < blk.outflows && entry_of(blk.next[k]) == *continuation) {
            a.k = static_cast<std::uint32_t>(k);
        } else {
            r.s.stack.push_back(*continuation);
            a.pushed = true;
        }
    }
    return a;
}

// Whether the slots the block reads after an executor that may do more hold values (see `Block::checks`).
[[gnu::always_inline]] inline bool block_ready(const BoundBlock& blk) noexcept {
    return blk.checks_count == 0 || all_set(blk.checks, blk.checks_count);
}

// Whether the value slots that the program checks before any entry runs hold values (`entry_checks`).
[[gnu::always_inline]] inline bool entry_slots_set(const CompiledBinding& b) noexcept {
    return b.entry_checks.empty() || all_set(b.entry_checks.data(), static_cast<std::uint32_t>(b.entry_checks.size()));
}

// Whether an entry may run compiled now: the entry checks holding and the invariants computed
// (stale ones are computed here; they read constants and the entries' values alone).
[[gnu::always_inline]] inline bool entries_ready(CompiledBinding& b) {
    if (!entry_slots_set(b)) return false;
    if (b.invariants_state != CompiledBinding::Invariants::Ready) [[unlikely]] {
        if (b.invariants_state == CompiledBinding::Invariants::Stale) compute_invariants(*b.program, b);
        if (b.invariants_state == CompiledBinding::Invariants::Failed) return false;
    }
    return true;
}

// The record an entry node just started enters by, as `enterable` would find the entry once
// pushed: the binding's record of its first outflow, where that leads to a block that can run
// now (not the end block, which stands where the target has no block of its own or there is
// none); else null.
[[gnu::always_inline]] inline const Next* entry_record(const CompiledBinding& b, const NodeSlot& entry) noexcept {
    if (entry.outflows_count == 0) return nullptr;
    const Next& via = b.next[entry.outflows_begin];
    return via.block != &b.blocks.back() && block_ready(*via.block) ? &via : nullptr;
}

// The block of the stack's top entry, when the loop can run it now.
const BoundBlock* enterable(const GraphState& s, const CompiledBinding& b) noexcept {
    if (s.stack.empty()) return nullptr;
    const StackEntry& top = s.stack.back();
    if (top.catch_flag != 0) return nullptr;
    const Block* block = b.program->block(top.target);
    if (block == nullptr) return nullptr;
    const BoundBlock* blk = &b.blocks[static_cast<std::size_t>(block - b.program->blocks.data())];
    return block_ready(*blk) ? blk : nullptr;
}

// A counted loop's test, its operations done (see `CountedLoop`): whether it enters the
// sequence again, the activations counted as their own steps would count them.
template <bool Count>
[[gnu::always_inline]] inline bool counted_test(Run& r, const CountedLoop& c, const Next& via) {
    if constexpr (Count) {
        count_block(r, *c.sequence, via);
        count_block(r, *c.store, *c.to_store);
    }
    if (!counted_goes_round(c)) return false;
    if constexpr (Count) count_block(r, *c.test, *c.to_test);
    return true;
}

// ---- the loop ----

// Every step of the binding gets its code's label in `labels` (the uncounted loop's), where the
// loop jumps by one load from the step, not two (its code, then the table).
void thread_steps(CompiledBinding& b, const void* const* labels) noexcept {
    auto go = [labels](Step& st) { st.go = labels[static_cast<std::size_t>(st.code)]; };
    for (std::vector<Step>* steps : {&b.steps, &b.inlined, &b.sequence_steps, &b.each_steps})
        for (Step& st : *steps) go(st);
    for (CountedLoop& c : b.counted) {
        go(c.step);
        go(c.again_step);
    }
    go(b.end_step);
    b.threaded = labels;
}

// How many steps the loop may run between two looks at whether another thread waits for the
// cell lock it holds.
constexpr std::uint64_t yield_interval = 4096;

// A local of the loop that every round reads and writes, held in the named register, which
// calls keep (g++'s explicit register variables). Left to itself, g++'s allocator keeps these
// in the stack frame of a function this size, and each step then loads and stores them: a
// chain through memory from one round to the next. The loop never takes their addresses (no
// lambda captures them: its helpers are macros). Elsewhere they are plain locals.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define VR_HELD_IN(type, name, reg) register type name asm(reg)
#else
#define VR_HELD_IN(type, name, reg) type name
#endif

// Runs blocks from the stack's top entry, which is `blk`'s, or, with `entered_by`, from that
// record, whose entry is not on the stack (an entry node's first outflow, just started: see
// `run_compiled_entry`). Returns true when it stopped at the step limit; false when the stack's
// top entry is the stepper's to take (or the stack is empty).
//
// Kept out of line, so that its locals own the registers. It dispatches by the GNU
// extension of labels as values: each operation ends with its own jump to the next one's,
// which the processor predicts apart, where a switch shares one jump among all of them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
template <bool Count>
[[gnu::noinline]] bool run_blocks(const Graph& g, GraphState& s, CompiledBinding& b, ActivationCounts* counts,
                                  std::uint64_t limit, const BoundBlock* blk, std::size_t& uncaught,
                                  const Next* entered_by, EventFeed* feed) {
    Run r(g, s, b, counts, uncaught);
    ++b.epoch;
    if (entered_by == nullptr) {
        const StackEntry& top = s.stack.back();
        r.origin = Next{blk, top.target, top.pin, top.source, top.source_outflow, nullptr};
        s.stack.pop_back();
        entered_by = &r.origin;
    }
    // The entry being run: its block, and `via`, the record it entered through (its pin and
    // where it came from): an outflow's record, its re-entry's, or `r.origin`. A re-entry the
    // activation asks for may take the place of the record `via` points at: `via` is not read
    // once the activation has run.
    VR_HELD_IN(const Next*, via, "r12") = entered_by;
    // The held re-entries: `r.re_entries` up to `held`.
    VR_HELD_IN(const Next**, held, "r13") = r.re_entries;
    HeldCells& cells = r.cells;
    const Step* ins = nullptr;
    std::uint32_t k = 0;
    std::uint32_t answer = kernel_not_run;  // a kernel's, for `pure_general`
    const CountedLoop* counted = nullptr;   // the counted loop whose step runs
    // The steps count, as what is `left` of it until `look_at`, where the loop next looks at
    // the limit and at threads waiting for its cell lock: one local, which every block's entry
    // lowers and every place where the flow may go round tests (the count `look_at - left`,
    // which may pass `look_at` between two such places), where a count and its bound would
    // take two registers.
    std::uint64_t look_at = std::min(limit, s.steps + yield_interval);
    VR_HELD_IN(std::int64_t, left, "r14") = static_cast<std::int64_t>(look_at - s.steps);
#define VR_STEPS() (look_at - static_cast<std::uint64_t>(left))
#define VR_STEPS_ARE(n) (left = static_cast<std::int64_t>(look_at - (n)))
#define VR_LOOK_AGAIN()                                      \
    do {                                                     \
        const std::uint64_t now_ = VR_STEPS();               \
        cells.yield_to_waiters();                            \
        look_at = std::min(limit, now_ + yield_interval);    \
        VR_STEPS_ARE(now_);                                  \
    } while (0)
#define VR_HELD() static_cast<std::uint32_t>(held - r.re_entries)
#define VR_PUBLISH()          \
    do {                      \
        s.steps = VR_STEPS(); \
        cells.release();      \
    } while (0)
    // A step whose code only counts, before the code of another (an end that closes a block
    // before a `Done`'s), is that one's where nothing is counted: a label of its own would be a
    // jump more.
#define VR_COUNTED(counting, otherwise) (Count ? &&counting : &&otherwise)
    // An operation that goes on past the `Continue` after it (see `past_continues`) is the plain
    // operation where the `Continue` counts the block it closes.
#define VR_PAST_LABEL(name) (Count ? &&name : &&name##Past)
    static const void* const labels[code_count] = {
        &&AddI64,              &&SubI64,              &&MulI64,              &&DivI64,              &&RemI64,
        &&AddF64,              &&SubF64,              &&MulF64,              &&DivF64,              &&IntToF64,
        &&LessI64,             &&LessEqualI64,        &&GreaterI64,          &&GreaterEqualI64,     &&EqualI64,
        &&NotEqualI64,         &&LessF64,             &&LessEqualF64,        &&GreaterF64,          &&GreaterEqualF64,
        &&EqualF64,            &&NotEqualF64,         &&EqualBool,           &&NotEqualBool,        &&Concat,
        &&ArrayAdd,            &&ArraySet,            &&LoadLocal,           &&LoadCell,            &&LendCell,
        VR_PAST_LABEL(AddI64), VR_PAST_LABEL(SubI64), VR_PAST_LABEL(MulI64), VR_PAST_LABEL(DivI64), VR_PAST_LABEL(RemI64),
        VR_PAST_LABEL(AddF64), VR_PAST_LABEL(SubF64), VR_PAST_LABEL(MulF64), VR_PAST_LABEL(DivF64), VR_PAST_LABEL(IntToF64),
        &&Check,               &&Kernel,              &&Call,                &&Branch,              &&Loop,                &&TestLessI64,
        &&TestLessEqualI64,    &&TestGreaterI64,      &&TestGreaterEqualI64, &&TestEqualI64,        &&TestNotEqualI64,
        &&TestLessF64,         &&TestLessEqualF64,    &&TestGreaterF64,      &&TestGreaterEqualF64, &&TestEqualF64,
        &&TestNotEqualF64,     &&TestEqualBool,       &&TestNotEqualBool,    &&Sequence,            &&ForEach,
        &&StoreLocal,          &&StoreCell,           &&Continue,            &&FlowCall,            &&EnterBack,
        &&Done,                &&SequenceFirst,       &&SequenceFirstCounted, &&CountedLoop,        &&CountedLoopAgain,
        &&StoreConstant,       &&ContinueEnd,         &&StoreConstantEnd,    VR_COUNTED(ContinueRound, DoneRound),
        &&StoreConstantRound,  &&DoneRound,           VR_COUNTED(ContinueBack, DoneBack),            &&StoreConstantBack,
        &&DoneBack,            VR_COUNTED(ContinueNext, DoneNext),            &&StoreConstantNext,   &&DoneNext,
        &&NoneHeld,            &&SequenceNext,        &&ForEachNext,         &&End,
    };
    // The uncounted loop jumps by the label each step holds (`Step::go`): the jump's target is
    // then one load from the step away, not two, and a mispredicted jump costs that much less.
    // The counted loop jumps through the table by the step's code. The table's address, in a
    // register: hidden from the compiler, which would otherwise make it again before every jump
    // once the registers above are taken (an instruction a step).
    VR_HELD_IN(const void* const*, table, "rbx") = labels;
    asm("" : "+r"(table));
    if constexpr (!Count) {
        static const bool none_held_threaded =
            (none_held_step.go = labels[static_cast<std::size_t>(Code::NoneHeld)], true);
        (void)none_held_threaded;
        if (b.threaded != labels) thread_steps(b, labels);
    }
#define VR_DISPATCH()                                                 \
    do {                                                              \
        if constexpr (Count)                                          \
            goto* table[static_cast<std::size_t>(ins->code)];         \
        else                                                          \
            goto* ins->go;                                            \
    } while (0)
#define VR_NEXT()      \
    do {               \
        ++ins;         \
        VR_DISPATCH(); \
    } while (0)
// The step after the `Continue` that follows (see `past_continues`): the store's value is in its
// variable, and the `Continue` would only go on in line.
#define VR_PAST()              \
    do {                       \
        ins = ins[1].then[0];  \
        VR_DISPATCH();         \
    } while (0)
// The passage into the copy that `ins` belongs to, where it was not made (see `Entered`): the
// record, the block and the steps count become the copy's, and the steps go on in the block's
// own, so that no later step makes it again. Nothing when `ins` is a step of the loop's own
// block (its own steps, or a copy already entered by a passage).
#define VR_MATERIALISE()                                                      \
    do {                                                                      \
        if (const Entered* e = ins->in; e != nullptr && e->block != blk) {    \
            via = e->via;                                                     \
            blk = e->block;                                                   \
            left -= e->steps;                                                 \
            ins = blk->code + (ins - e->begin);                               \
        }                                                                     \
    } while (0)
// The chain's end: go on with the latest re-entry (by its step in place where it has one), or,
// where none is held (the step in place of the record below them), with the stack's top entry
// when it is a block's too.
#define VR_CHAIN_END()                                 \
    do {                                               \
        via = held[-1];                                \
        if (const Step* in_place = via->in_place) {    \
            ins = in_place;                            \
            VR_DISPATCH();                             \
        }                                              \
        goto take_re_entry;                            \
    } while (0)
// The record the entry being run came by, without making the passage.
#define VR_VIA() (ins->in != nullptr ? ins->in->via : static_cast<const Next*>(via))
// Two operands of type T, as `x` and `y`; another type: `otherwise`.
#define VR_OPERANDS(T, otherwise)                  \
    const Value* va = ins->a;                      \
    const Value* vb = ins->b;                      \
    if (!va->is<T>() || !vb->is<T>()) [[unlikely]] \
        goto otherwise;                            \
    const T x = *va->object_as<T>();               \
    const T y = *vb->object_as<T>()
// Each arithmetic operation twice: going on with the next step, and (`…Past`) past the
// `Continue` after it.
#define VR_INTEGER_THEN(name, builtin, then)       \
    name : {                                       \
        VR_OPERANDS(std::int64_t, pure_slow_path); \
        std::int64_t z;                            \
        if (builtin(x, y, &z)) [[unlikely]]        \
            goto pure_slow_path;                   \
        ins->out->set_inline(z);                   \
        then;                                      \
    }
#define VR_INTEGER(name, builtin)                 \
    VR_INTEGER_THEN(name, builtin, VR_NEXT())     \
    VR_INTEGER_THEN(name##Past, builtin, VR_PAST())
#define VR_DIVISION_THEN(name, op, then)                                                     \
    name : {                                                                                 \
        VR_OPERANDS(std::int64_t, pure_slow_path);                                           \
        if (y == 0 || (y == -1 && x == std::numeric_limits<std::int64_t>::min())) [[unlikely]] \
            goto pure_slow_path;                                                             \
        ins->out->set_inline(x op y);                                                        \
        then;                                                                                \
    }
#define VR_DIVISION(name, op)                \
    VR_DIVISION_THEN(name, op, VR_NEXT())    \
    VR_DIVISION_THEN(name##Past, op, VR_PAST())
#define VR_BINARY_THEN(name, T, R, expr, then)         \
    name : {                                           \
        VR_OPERANDS(T, pure_slow_path);                \
        ins->out->set_inline(static_cast<R>(expr));    \
        then;                                          \
    }
#define VR_BINARY(name, T, R, expr) VR_BINARY_THEN(name, T, R, expr, VR_NEXT())
#define VR_FLOAT(name, expr)                                 \
    VR_BINARY_THEN(name, double, double, expr, VR_NEXT())    \
    VR_BINARY_THEN(name##Past, double, double, expr, VR_PAST())
#define VR_TO_FLOAT(name, then)                                                  \
    name : {                                                                     \
        const Value* va = ins->a;                                                \
        if (!va->is<std::int64_t>()) [[unlikely]]                                \
            goto pure_slow_path;                                                 \
        ins->out->set_inline(static_cast<double>(*va->object_as<std::int64_t>())); \
        then;                                                                    \
    }
#define VR_TEST(name, T, expr)                  \
    name : {                                    \
        VR_OPERANDS(T, test_slow_path);         \
        if (expr) {                             \
            if ((ins->flags & loop_test) != 0)  \
                goto reenter_first;             \
            k = 0;                              \
            VR_GO_ON(0);                        \
            goto passage;                       \
        }                                       \
        k = 1;                                  \
        VR_GO_ON(1);                            \
        goto passage;                           \
    }
// The outflow `k` (`chosen`), and outflow 0 (`chosen_first`), taken where the step is: each step
// that chooses one jumps to the next step's code by a jump of its own, which the processor
// predicts from where it is (see graph/CMakeLists.txt). A step whose choice follows a value
// (a branch, a test) takes outflow 0 and 1 by a jump each, picked by a conditional branch on
// the value itself: each jump has one target, and the choice is the branch predictor's, which
// predicts a choice that alternates in a pattern from the branches before it. Through
// `then[k]`, one jump would have a target per outflow, which the processor predicts far worse,
// and whose every misprediction waits for the value to be known.
#define VR_GO_ON(outflow)                                                                          \
    do {                                                                                           \
        if (const Step* then_ = ins->then[outflow]) {                                              \
            if constexpr (Count) count_closed(r, ins->in, blk, via);                             \
            ins = then_;                                                                           \
            VR_DISPATCH();                                                                         \
        }                                                                                          \
    } while (0)
#define VR_CHOSEN()             \
    do {                        \
        if (k < 2) VR_GO_ON(k); \
        goto passage;           \
    } while (0)
#define VR_CHOSEN_FIRST() \
    do {                  \
        VR_GO_ON(0);      \
        k = 0;            \
        goto passage;     \
    } while (0)

enter:
    left -= blk->steps;
    ins = blk->code;
    VR_DISPATCH();

    VR_INTEGER(AddI64, __builtin_add_overflow)
    VR_INTEGER(SubI64, __builtin_sub_overflow)
    VR_INTEGER(MulI64, __builtin_mul_overflow)
    VR_DIVISION(DivI64, /)
    VR_DIVISION(RemI64, %)
    VR_FLOAT(AddF64, x + y)
    VR_FLOAT(SubF64, x - y)
    VR_FLOAT(MulF64, x * y)
    VR_FLOAT(DivF64, x / y)
    VR_TO_FLOAT(IntToF64, VR_NEXT())
    VR_TO_FLOAT(IntToF64Past, VR_PAST())
    VR_BINARY(LessI64, std::int64_t, bool, x < y)
    VR_BINARY(LessEqualI64, std::int64_t, bool, x <= y)
    VR_BINARY(GreaterI64, std::int64_t, bool, x > y)
    VR_BINARY(GreaterEqualI64, std::int64_t, bool, x >= y)
    VR_BINARY(EqualI64, std::int64_t, bool, x == y)
    VR_BINARY(NotEqualI64, std::int64_t, bool, x != y)
    VR_BINARY(LessF64, double, bool, x < y)
    VR_BINARY(LessEqualF64, double, bool, x <= y)
    VR_BINARY(GreaterF64, double, bool, x > y)
    VR_BINARY(GreaterEqualF64, double, bool, x >= y)
    VR_BINARY(EqualF64, double, bool, x == y)
    VR_BINARY(NotEqualF64, double, bool, x != y)
    VR_BINARY(EqualBool, bool, bool, x == y)
    VR_BINARY(NotEqualBool, bool, bool, x != y)
Concat:
    if (!run_concat(*ins, b.cold[ins->index], cells)) goto pure_slow_path;
    VR_NEXT();
ArrayAdd:
    if (!run_array_add(*ins, b, cells)) goto pure_slow_path;
    VR_NEXT();
ArraySet:
    if (!run_array_set(*ins, b.cold[ins->index], cells)) goto pure_slow_path;
    VR_NEXT();
LoadLocal : {
    const Value* held_value = ins->a;
    if (!held_value->has_value()) [[unlikely]]
        goto pure_slow_path;
    *ins->out = *held_value;
    VR_NEXT();
}
LoadCell : {
    const auto* lock = static_cast<const core::CellLock*>(ins->aux);
    if ((ins->flags & hold_cell) != 0) cells.hold(lock);
    if (!cells.holds(lock)) {
        Value::Words words;
        if (lock->try_read_words(*ins->a, words) && words.tagged != 0) [[likely]] {
            ins->out->assign_inline_words(words);
            VR_NEXT();
        }
        // A heap value (an array, a text) is copied under the lock, which the loop keeps as it
        // keeps a lock it holds for a store: unless it holds another, which it must keep to its
        // store.
        if (!cells.holds_none()) goto pure_slow_path;
        cells.hold(lock);
    }
    // A variable kept in a register while the lock is held: the value is there. The load whose
    // output is that register only takes the lock; an empty variable leaves the block to the
    // stepper (whose load gives the empty variable's answer) before anything has read it.
    if (Value* kept = ins->out2) {
        if (!kept->has_value()) [[unlikely]] {
            // Its first load or store in this hold.
            cells.fill(*kept, *ins->a);
            if (!kept->has_value()) {
                if (kept == ins->out) goto to_stepper;
                goto pure_slow_path;
            }
        }
        if (kept != ins->out) *ins->out = *kept;
        VR_NEXT();
    }
    // No other writer while the loop holds the lock. (A load that lends the value is a
    // `LendCell`.)
    if (!ins->a->has_value()) [[unlikely]]
        goto pure_slow_path;
    *ins->out = *ins->a;
    VR_NEXT();
}
LendCell : {
    // `LoadCell` of a variable lent to its register (never kept in one): under the lock, which
    // the loop then keeps; not while it holds another, unless the block stores into this one.
    // A register parked with the variable's value (which only this lock's hold can leave
    // there) is lent already.
    if (cells.parked(*ins->out, *ins->a, ins->count)) [[likely]] {
        cells.lend_parked(*ins->out, ins->count);
        VR_NEXT();
    }
    const auto* lock = static_cast<const core::CellLock*>(ins->aux);
    if (!cells.holds(lock)) [[unlikely]] {
        if ((ins->flags & hold_cell) == 0 && !cells.holds_none()) goto pure_slow_path;
        cells.hold(lock);
    }
    // No other writer while the loop holds the lock.
    if (!ins->a->has_value()) [[unlikely]]
        goto pure_slow_path;
    cells.lend(*ins->out, *ins->a, ins->count);
    VR_NEXT();
}
Check:
    if (!all_set(b.cold[ins->index].args, ins->count)) [[unlikely]]
        goto to_stepper;
    VR_NEXT();
Kernel : {
    // The executor's kernel, its operands all holding values (else the general path, which
    // knows the stepper's answer to an empty one): the steps count and the cell lock as
    // anything outside the loop must find them.
    VR_MATERIALISE();
    const StepCold& c = b.cold[ins->index];
    if (!all_set(c.args, static_cast<std::uint32_t>(c.frame.input_count))) [[unlikely]]
        goto pure_slow_path;
    const auto* slot = static_cast<const NodeSlot*>(ins->aux);
    if ((ins->flags & value_kernel) == 0) cells.release();
    s.steps = VR_STEPS() - blk->steps + ins->count;
    answer = slot->fast(*slot->sync, c.frame);
    if (answer == node::fast_declined || answer == node::fast_failed) [[unlikely]]
        goto pure_general;
    if ((ins->flags & direct_output) != 0) move_value(*ins->out, c.frame.outputs[0]);
    VR_NEXT();
}
Call:
pure_slow_path:
    VR_MATERIALISE();
    answer = kernel_not_run;
pure_general : {
    const Slow slow = pure_slow<Count>(r, *blk, *ins, VR_STEPS() - blk->steps, VR_HELD(), *via, answer);
    // The consumer of a graph variable grown in place leaves the register it read empty; one
    // whose output is that register stores it, as the store it replaces would.
    if (slow == Slow::Done && (ins->flags & cell_in_place) != 0 && ins->code != Code::LoadCell &&
        ins->code != Code::LendCell) {
        if (ins->out == ins->a)
            store_grown(cells, *ins, b.cold[ins->index]);
        else
            drop_heap(*const_cast<Value*>(ins->a));
    }
    if (slow == Slow::Done) [[likely]]
        VR_NEXT();
    if (slow == Slow::Again) VR_DISPATCH();
    if (slow == Slow::Failed) {
        held = r.re_entries;
        VR_STEPS_ARE(s.steps);
        goto chain_end;
    }
    goto to_stepper;
}

Branch : {
    const Value* condition = ins->a;
    if (!condition->is<bool>()) [[unlikely]]
        goto flow_slow_path;
    if (*condition->object_as<bool>()) {
        k = 0;
        VR_GO_ON(0);
        goto passage;
    }
    k = 1;
    VR_GO_ON(1);
    goto passage;
}
Loop : {
    const Value* condition = ins->a;
    if (!condition->is<bool>()) [[unlikely]]
        goto flow_slow_path;
    if (!*condition->object_as<bool>()) {
        k = 1;
        VR_GO_ON(1);
        goto passage;
    }
    goto reenter_first;
}
    VR_TEST(TestLessI64, std::int64_t, x < y)
    VR_TEST(TestLessEqualI64, std::int64_t, x <= y)
    VR_TEST(TestGreaterI64, std::int64_t, x > y)
    VR_TEST(TestGreaterEqualI64, std::int64_t, x >= y)
    VR_TEST(TestEqualI64, std::int64_t, x == y)
    VR_TEST(TestNotEqualI64, std::int64_t, x != y)
    VR_TEST(TestLessF64, double, x < y)
    VR_TEST(TestLessEqualF64, double, x <= y)
    VR_TEST(TestGreaterF64, double, x > y)
    VR_TEST(TestGreaterEqualF64, double, x >= y)
    VR_TEST(TestEqualF64, double, x == y)
    VR_TEST(TestNotEqualF64, double, x != y)
    VR_TEST(TestEqualBool, bool, x == y)
    VR_TEST(TestNotEqualBool, bool, x != y)
test_slow_path : {
    // The comparison's own step (after the test's) runs its executor; the test then
    // branches on its output.
    VR_MATERIALISE();
    const Slow slow = pure_slow<Count>(r, *blk, ins[1], VR_STEPS() - blk->steps, VR_HELD(), *via);
    if (slow == Slow::Failed) {
        held = r.re_entries;
        VR_STEPS_ARE(s.steps);
        goto chain_end;
    }
    if (slow == Slow::Stepper) goto to_stepper;
    if (slow == Slow::Again) VR_DISPATCH();
    const Value* condition = ins->out2;
    if (!condition->is<bool>()) [[unlikely]]
        goto flow_slow_path;
    k = *condition->object_as<bool>() ? 0 : 1;
    goto tested;
}
tested:
    if ((ins->flags & loop_test) == 0 || k != 0) goto chosen;
    goto reenter;
Sequence : {
    // See `sequence_step`: the output after the one whose index the memory slot holds (the
    // first at pin 0), and a re-entry while outputs remain.
    Value& index = *ins->out;
    const std::uint32_t n = ins->count;
    if (VR_VIA()->pin == 0) {
        k = 0;
    } else {
        const auto* last = index.get_if<std::uint64_t>();
        if (last == nullptr) [[unlikely]]
            goto chain_end_done;
        if (*last + 1 >= n) [[unlikely]] {
            index.reset();
            goto chain_end_done;
        }
        k = static_cast<std::uint32_t>(*last) + 1;
    }
    if (k + 1 < n) {
        index.set_inline(std::uint64_t{k});
        goto reenter;
    }
    index.reset();
    VR_CHOSEN();
}
SequenceFirst:
    // `Sequence` at pin 0: the first output, and the re-entry while outputs remain (its
    // block's, in `aux`). The slot is mostly empty (its last output emptied it).
    if (ins->count > 1) {
        ins->out->assign_inline(std::uint64_t{0});
        if (held == r.re_entries + Run::re_entry_room) [[unlikely]] {
            flush_re_entries(r, VR_HELD());
            held = r.re_entries;
        }
        *held++ = static_cast<const Next*>(ins->aux);
    } else {
        ins->out->reset();
    }
    VR_CHOSEN_FIRST();
SequenceFirstCounted:
    // As `SequenceFirst` (its count is more than one: the sequence's last output re-enters).
    ins->out->set_inline(std::uint64_t{0});
    if (held == r.re_entries + Run::re_entry_room) [[unlikely]] {
        flush_re_entries(r, VR_HELD());
        held = r.re_entries;
    }
    *held++ = static_cast<const Next*>(ins->aux);
    counted_test_ran(b, *static_cast<const Next*>(ins->aux));
    VR_CHOSEN_FIRST();
CountedLoop : {
    // Run at a chain's end, the sequence's re-entry record the latest held (`via`): the
    // sequence re-entered for its last output, the store and the test, and where the test goes
    // round, the sequence entered at pin 0, which asks for the same re-entry again (the record
    // stays held, or `CountedLoop::again` in its place): as their own steps would leave the
    // state, counts and steps. Where the loop would look at the limit on the way, or an operand
    // is not an integer, or an operation overflows: the chain's end takes the record, the
    // variable as it was, and the step looks at everything again the next time.
    counted = static_cast<const CountedLoop*>(ins->aux);
    if (!counted_operands(*counted)) [[unlikely]]
        goto take_re_entry;
    // Where the flow goes round, the steps count then; the limit is looked at as if that were
    // already where the test leaves it (a little early, never late).
    if (left <= static_cast<std::int64_t>(counted->round_steps)) [[unlikely]]
        goto take_re_entry;
    // Where the step went round last with nothing but the loop in between, only the
    // operations whose operands the loop changes.
    if (!counted_operations(*counted, counted->computed_in == b.epoch)) [[unlikely]]
        goto take_re_entry;
    if (!counted_test<Count>(r, *counted, *via)) goto counted_out;
    left -= counted->round_steps;
    // Entered at pin 0: the first output (the slot holds the index of the one before the
    // last), and the re-entry asked for, which is held still: in its record's place the one
    // that says the step went round, where its looks are proved.
    *const_cast<std::uint64_t*>(counted->index->object_as<std::uint64_t>()) = 0;
    counted->computed_in = b.epoch;
    if (counted->proved) held[-1] = &counted->again;
    goto counted_round;
}
CountedLoopAgain:
    // `CountedLoop` where it went round last (see `CountedLoop::again`): its looks hold, the
    // sequence's slot holds 0 as the step left it, and only the varying operations compute;
    // the step adds, and the body's first step follows the sequence's in line.
    counted = static_cast<const CountedLoop*>(ins->aux);
counted_again:
    {
        const std::int64_t round = static_cast<std::int64_t>(counted->round_steps);
        if (left <= round) [[unlikely]]
            goto take_re_entry;
        if (!counted_operations(*counted, true, true)) [[unlikely]]
            goto take_re_entry;
        if (!counted_test<Count>(r, *counted, *via)) goto counted_out;
        left -= round;
    }
    blk = counted->sequence;
    via = counted->to_sequence;
    if constexpr (!Count) {
        // The body's first step follows in line.
        ins = counted->first;
        VR_DISPATCH();
    }
counted_round:
    blk = counted->sequence;
    via = counted->to_sequence;
    if constexpr (!Count) {
        // Going round: straight on with the body's first step where it follows in line.
        if (const Step* first = counted->first) [[likely]] {
            ins = first;
            VR_DISPATCH();
        }
    }
    ins = counted->sequence_flow;
    goto chosen_first;
counted_out:
    // The test leaves the loop: its other outflow, the sequence done.
    counted->computed_in = 0;
    left -= counted->ahead;
    --held;
    k = 1 - counted->back;
    counted->index->reset();
    blk = counted->test;
    via = counted->to_test;
    ins = counted->test_flow;
    goto chosen;
ForEach : {
    bool again = false;
    k = for_each(*ins, VR_VIA()->pin, again);
    if ((ins->flags & cell_in_place) != 0) {
        if (k == not_done) [[unlikely]] {
            settle_lent(*ins, cells);
            goto flow_slow_path;
        }
        done_with_lent(*ins, cells);
    }
    if (k == not_done) goto flow_slow_path;
    if (again) goto reenter;
    VR_CHOSEN();
}
StoreLocal : {
    auto* value = const_cast<Value*>(ins->b);
    if (!value->has_value()) [[unlikely]]
        goto flow_slow_path;
    if ((ins->flags & take_value) != 0)
        move_value(*ins->out, *value);
    else
        *ins->out = *value;
    VR_CHOSEN_FIRST();
}
StoreConstant:
    // Nothing else holds an inline value's words: the copy takes no count.
    ins->out->assign_inline_words(ins->b->words());
    VR_CHOSEN_FIRST();
StoreCell:
    if ((ins->flags & cell_in_place) != 0) {
        if (!store_lent(*ins, cells)) [[unlikely]]
            goto flow_slow_path;
        goto chosen_first;
    }
    if (!store_cell(*ins, cells)) [[unlikely]]
        goto flow_slow_path;
    VR_CHOSEN_FIRST();
Continue:
    VR_CHOSEN_FIRST();
StoreConstantEnd:
    ins->out->assign_inline_words(ins->b->words());
ContinueEnd:
    // As `chosen_first` into the `Done` after it.
    if constexpr (Count) count_closed(r, ins->in, blk, via);
    left -= ins->count;
    VR_CHAIN_END();
StoreConstantRound:
    ins->out->assign_inline_words(ins->b->words());
ContinueRound:
    // As `ContinueEnd` (`Done`), the end of the body of the counted loop in `aux`: where the
    // latest held record is the one that says its step went round, that step, with no dispatch.
    if constexpr (Count) count_closed(r, ins->in, blk, via);
DoneRound:
    left -= ins->count;
    counted = static_cast<const CountedLoop*>(ins->aux);
    via = held[-1];
    if (via == &counted->again) [[likely]]
        goto counted_again;
    VR_CHAIN_END();
StoreConstantBack:
    ins->out->assign_inline_words(ins->b->words());
ContinueBack:
    // As `ContinueEnd` (`Done`), the end of the body of the while loop whose re-entry is in
    // `aux`: where that is the latest held record (which has no step in place), it is taken and
    // its block entered, as `take_re_entry` would.
    if constexpr (Count) count_closed(r, ins->in, blk, via);
DoneBack:
    left -= ins->count;
    via = held[-1];
    if (via != ins->aux) [[unlikely]]
        VR_CHAIN_END();
    --held;
    blk = via->block;
    if (left <= 0) [[unlikely]] {
        if (VR_STEPS() >= limit) goto at_limit;
        VR_LOOK_AGAIN();
    }
    left -= blk->steps;
    ins = blk->code;
    VR_DISPATCH();
StoreConstantNext:
    ins->out->assign_inline_words(ins->b->words());
ContinueNext:
    // As `ContinueEnd` (`Done`), the end of the chain of a two-output sequence's first output,
    // whose re-entry is in `aux`: where that is the latest held record, the slot holds the first
    // output's index and the limit is not in reach, the record is taken and the last output
    // follows at once, as `SequenceNext` would run it; else the chain's end as usual.
    if constexpr (Count) count_closed(r, ins->in, blk, via);
DoneNext : {
    left -= ins->count;
    via = held[-1];
    if (via != ins->aux || left <= 0) [[unlikely]]
        VR_CHAIN_END();
    Value& index = *via->in_place->out;
    if (const auto* last = index.get_if<std::uint64_t>(); last == nullptr || *last != 0) [[unlikely]]
        VR_CHAIN_END();
    --held;
    index.reset();
    blk = via->block;
    left -= blk->steps;
    if constexpr (Count) count_closed(r, nullptr, blk, via);
    ins = ins->then[1];
    VR_DISPATCH();
}
FlowCall:
flow_slow_path : {
    VR_MATERIALISE();
    const FlowAnswer a = flow_slow<Count>(r, *blk, *ins, *via, VR_STEPS(), VR_HELD());
    if (a.flushed) held = r.re_entries;
    if (a.slow == Slow::Stepper) goto to_stepper;
    if (a.slow == Slow::Failed) [[unlikely]] {
        VR_STEPS_ARE(s.steps);
        goto chain_end;
    }
    k = a.k;
    if (a.pushed) {
        drop_block_registers(*blk);
        if constexpr (Count) count_block(r, *blk, *via);
        goto chain_end;
    }
    if (a.reenter) {
        if (a.reentry_pin != blk->again.pin) {
            // A re-entry at a pin of its own: a record made for it.
            if (held == r.re_entries + Run::re_entry_room) {
                flush_re_entries(r, VR_HELD());
                held = r.re_entries;
            }
            Next& made = r.made.at[held - r.re_entries];
            made = Next{blk, blk->again.node, a.reentry_pin, blk->again.node, no_outflow, nullptr};
            *held++ = &made;
            goto chosen;
        }
        goto reenter;
    }
    if (k >= blk->outflows && k != 0) goto chain_end_done;
    goto chosen;
}

// The re-entry at the block's own pin that the activation asked for, held under the
// continuation.
#define VR_HOLD_AGAIN()                                                  \
    do {                                                                 \
        if (held == r.re_entries + Run::re_entry_room) [[unlikely]] {    \
            flush_re_entries(r, VR_HELD());                              \
            held = r.re_entries;                                         \
        }                                                                \
        *held++ = &(ins->in != nullptr ? ins->in->block : blk)->again;   \
    } while (0)
reenter_first:
    // As `reenter` with outflow 0 (a loop's, a while loop's test that holds): the re-entry it
    // holds is its block's (`aux`), and its own jump on.
    if (held == r.re_entries + Run::re_entry_room) [[unlikely]] {
        flush_re_entries(r, VR_HELD());
        held = r.re_entries;
    }
    *held++ = static_cast<const Next*>(ins->aux);
    VR_CHOSEN_FIRST();
reenter:
    // What `call` leaves: the re-entry the activation asked for, under the continuation.
    VR_HOLD_AGAIN();
chosen:
    // The activation succeeded with outflow `k`. Where the steps go on in line, they go on
    // there (an `EnterBack` making the passage where the flow may go round); else its pure
    // outputs are dropped, and the flow goes on to the block of the outflow (the end block
    // when there is none).
    VR_CHOSEN();
chosen_first:
    // As `chosen`, with outflow 0 (a store's).
    VR_CHOSEN_FIRST();
passage:
    VR_MATERIALISE();
    if (blk->clears_count != 0) drop_block_registers(*blk);
    if constexpr (Count) count_block(r, *blk, *via);
    // The record of outflow 0 or 1 is picked by a branch, not computed from `k`: the
    // processor then predicts it and starts on the next block before the activation's
    // outcome (a comparison, say) is known.
    if (k == 0)
        via = as_is(blk->next);
    else if (k == 1)
        via = as_is(blk->next + 1);
    else
        via = blk->next + k;
    // Where the flow may go round (every cycle of blocks has a jump back to a block at or
    // before the one it leaves), every so often: the limit, and the threads that wait for
    // the cell lock.
    if (via->block <= blk && left <= 0) [[unlikely]] {
        if (VR_STEPS() >= limit) goto at_limit;
        VR_LOOK_AGAIN();
    }
    blk = via->block;
    goto enter;

EnterBack:
    // As `chosen` goes on through the outflow's record (the block left, counted there, has no
    // registers to drop), the steps of the block it leads to following in line; the steps of
    // the blocks entered in line before it first.
    if (const Entered* e = ins->in) left -= e->steps;
    if (left <= 0) [[unlikely]] {
        if (VR_STEPS() >= limit) {
            via = static_cast<const Next*>(ins->aux);
            goto at_limit;
        }
        VR_LOOK_AGAIN();
    }
    via = static_cast<const Next*>(ins->aux);
    blk = via->block;
    left -= ins->count;
    VR_NEXT();

Done:
    // An outflow that leads nowhere, in line: the chain ends, as through the end block (the
    // block left was counted where its outflow was chosen), the steps of the blocks entered in
    // line before it counted.
    left -= ins->count;
    VR_CHAIN_END();

End:
    // The end block: the chain ended, or went on to a node without a block.
    VR_MATERIALISE();
    if (!via->node.is_null()) {
        VR_PUBLISH();
        leave_with(r, VR_HELD(), entry_of(*via));
        return false;
    }
    goto chain_end;

chain_end_done:
    // A flow activation that continues on no outflow: done, as with any other.
    VR_MATERIALISE();
    if (blk->clears_count != 0) drop_block_registers(*blk);
    if constexpr (Count) count_block(r, *blk, *via);
chain_end:
    VR_CHAIN_END();
take_re_entry:
    --held;
    blk = via->block;
    if (left <= 0) [[unlikely]] {
        if (VR_STEPS() >= limit) goto at_limit;
        VR_LOOK_AGAIN();
    }
    goto enter;
SequenceNext : {
    // Run at a chain's end, the sequence's re-entry record the latest held (`via`): the
    // sequence's activation at its re-entry pin, as `take_re_entry` and the block's own step
    // would run it (see `Sequence`), where the slot holds the index of an output that has one
    // after it and the limit is not in reach; else the chain's end takes the record.
    const auto* seq = static_cast<const BoundBlock*>(ins->aux);
    Value& index = *ins->out;
    const auto* last = index.get_if<std::uint64_t>();
    if (last == nullptr || left <= 0) [[unlikely]]
        goto take_re_entry;
    const std::uint64_t n = ins->count;
    if (*last + 2 == n) [[likely]] {
        // The last output: the record taken, the slot emptied.
        --held;
        index.reset();
        blk = seq;
        left -= seq->steps;
        VR_GO_ON(1);
        ins = seq->code;
        k = static_cast<std::uint32_t>(n - 1);
        goto passage;
    }
    if (*last + 2 > n) [[unlikely]]
        goto take_re_entry;
    // An output with one after it: the re-entry is asked for again, and stays held.
    k = static_cast<std::uint32_t>(*last) + 1;
    index.set_inline(std::uint64_t{k});
    blk = seq;
    left -= seq->steps;
    ins = seq->code;
    VR_CHOSEN();
}
ForEachNext : {
    // Run at a chain's end, the array loop's re-entry record the latest held (`via`): its next
    // element, as `take_re_entry` and the block's steps would give it (see `each_steps`), the
    // record staying held, where the array register is parked with the variable's array and
    // the element, index and memory slot hold what the last round wrote; the last element
    // done, or anything else, the chain's end takes the record.
    const Step* loop = ins->then[0];
    if (left <= 0) [[unlikely]]
        goto take_re_entry;
    if (ins->count != 0 && !cells.parked_alone(*ins->out, *ins->a, ins->count)) [[unlikely]]
        goto take_re_entry;
    {
        auto* next = inline_object<std::int64_t>(*static_cast<Value*>(const_cast<void*>(loop->aux)));
        auto* index = inline_object<std::int64_t>(*loop->out2);
        bool again = false;
        if (next == nullptr || index == nullptr || *next < 0 ||
            !(next_element<std::int64_t>(*loop, *next, *index, again) || next_element<double>(*loop, *next, *index, again)))
            goto take_re_entry;
    }
    blk = static_cast<const BoundBlock*>(ins->aux);
    left -= blk->steps;
    ins = loop;
    k = 0;
    VR_GO_ON(0);
    goto passage;
}
NoneHeld:
    if (feed != nullptr && s.stack.empty()) goto next_event;
    VR_PUBLISH();
    if (s.stack.empty()) return false;  // the end of every run
    blk = enterable(s, b);
    if (blk == nullptr) return false;
    if (VR_STEPS() >= limit) return true;
    {
        const StackEntry& top = s.stack.back();
        r.origin = Next{blk, top.target, top.pin, top.source, top.source_outflow, nullptr};
        s.stack.pop_back();
    }
    via = &r.origin;
    goto enter;

at_limit:
    VR_PUBLISH();
    leave_with(r, VR_HELD(), entry_of(*via));
    return true;

next_event: {
    // An event's end, the stack empty: the feed's next event, run from its entry's first outflow
    // as `run_compiled_entry` would run it, with the cell lock still held (the feed only reads)
    // and the steps allowance of its own. The values it entered are new operands: the counted
    // loops' registers no longer hold what they would compute (a new epoch).
    const std::uint64_t now = VR_STEPS();
    s.steps = now;
    const NodeSlot* entry = enter_next_event(g, s, *feed);
    if (entry == nullptr) {
        cells.release();
        return false;
    }
    // The values entered, the invariants that follow them are computed again, as `runnable` does.
    const Next* first = entries_ready(b) ? entry_record(b, *entry) : nullptr;
    if (first == nullptr) [[unlikely]] {
        feed->taken = EventFeed::Taken::entered;
        cells.release();
        return false;
    }
    ++b.epoch;
    limit = feed->steps > UINT64_MAX - now ? UINT64_MAX : now + feed->steps;
    feed->limit = limit;
    cells.yield_to_waiters();
    look_at = std::min(limit, now + yield_interval);
    VR_STEPS_ARE(now);
    via = first;
    blk = first->block;
    goto enter;
}

to_stepper:
    // Nothing observable happened to this activation: the stepper takes it whole.
    VR_MATERIALISE();
    left += blk->steps;
    drop_block_registers(*blk);
    VR_PUBLISH();
    leave_with(r, VR_HELD(), entry_of(*via));
    return false;

#undef VR_COUNTED
#undef VR_DISPATCH
#undef VR_NEXT
#undef VR_PAST
#undef VR_PAST_LABEL
#undef VR_INTEGER_THEN
#undef VR_DIVISION_THEN
#undef VR_BINARY_THEN
#undef VR_DIVISION
#undef VR_FLOAT
#undef VR_TO_FLOAT
#undef VR_MATERIALISE
#undef VR_CHAIN_END
#undef VR_VIA
#undef VR_OPERANDS
#undef VR_INTEGER
#undef VR_BINARY
#undef VR_TEST
#undef VR_GO_ON
#undef VR_CHOSEN
#undef VR_CHOSEN_FIRST
#undef VR_HOLD_AGAIN
#undef VR_STEPS
#undef VR_STEPS_ARE
#undef VR_LOOK_AGAIN
#undef VR_HELD
#undef VR_PUBLISH
}
#pragma GCC diagnostic pop
#undef VR_HELD_IN

}  // namespace

void bind_compiled(const Graph& graph, GraphState& state) {
    const Program* program = graph.program.get();
    if (program == nullptr || program->blocks.empty() || state.values.size() != state.value_count) return;
    (void)bound(graph, state);
}

// The state's binding, bound now where it was not, when the compiled code may run: a program
// with blocks, the step limit not reached, no pure evaluation that the stepper has begun (which
// is the stepper's to finish), the entry checks holding and the invariants computed; else null.
[[gnu::always_inline]] inline CompiledBinding* runnable(const Graph& graph, GraphState& state,
                                                        std::uint64_t step_limit) {
    const Program* program = graph.program.get();
    if (program == nullptr || program->blocks.empty() || state.steps >= step_limit ||
        state.values.size() != state.value_count)
        return nullptr;
    CompiledBinding& b = bound(graph, state);
    return entries_ready(b) ? &b : nullptr;
}

// Runs the loop from `blk` (see `run_blocks`). No block marks pure outputs: forgetting the marks
// once here does what forgetting them after each activation would.
[[gnu::always_inline]] inline bool run_from(const Graph& graph, GraphState& state, CompiledBinding& b,
                                            ActivationCounts* counts, std::uint64_t step_limit, const BoundBlock* blk,
                                            std::size_t& uncaught, const Next* entered_by, EventFeed* feed) {
    state.clear_pure_outputs();
    return counts != nullptr ? run_blocks<true>(graph, state, b, counts, step_limit, blk, uncaught, entered_by, feed)
                             : run_blocks<false>(graph, state, b, nullptr, step_limit, blk, uncaught, entered_by, feed);
}

bool run_compiled(const Graph& graph, GraphState& state, ActivationCounts* counts, std::uint64_t step_limit,
                  std::size_t& uncaught) {
    if (state.stack.empty()) return false;
    CompiledBinding* b = runnable(graph, state, step_limit);
    if (b == nullptr) return false;
    const BoundBlock* blk = enterable(state, *b);
    if (blk == nullptr) return false;
    return run_from(graph, state, *b, counts, step_limit, blk, uncaught, nullptr, nullptr);
}

bool run_compiled_entry(const Graph& graph, GraphState& state, const NodeSlot& entry, ActivationCounts* counts,
                        std::uint64_t step_limit, std::size_t& uncaught, EventFeed* feed) {
    CompiledBinding* b = runnable(graph, state, step_limit);
    if (b == nullptr) return false;
    const Next* via = entry_record(*b, entry);
    if (via == nullptr) return false;
    (void)run_from(graph, state, *b, counts, step_limit, via->block, uncaught, via, feed);
    return true;
}

void CompiledBindingDelete::operator()(CompiledBinding* binding) const noexcept { delete binding; }

void invalidate_invariants(GraphState& state) noexcept {
    // A program without invariants has nothing to compute again.
    if (state.compiled && !state.compiled->invariant_frames.empty())
        state.compiled->invariants_state = CompiledBinding::Invariants::Stale;
}

void drop_registers(GraphState& state) noexcept {
    if (!state.compiled) return;
    for (Value& v : state.compiled->registers) v.reset();
}

}  // namespace exec_graph_runner::graph
