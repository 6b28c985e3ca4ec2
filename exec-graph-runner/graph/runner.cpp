#include "exec-graph-runner/graph/runner.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

#include <fmt/format.h>

#include "exec-graph-runner/core/cell_lock.hpp"
#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/graph/async.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/graph/debug_log.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/graph/sequence_step.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::graph {

namespace err = exec_graph_toolbox::error;

namespace {

using Kind = StepOutcome::Kind;

void snapshot(const GraphState& s, std::uint64_t begin, std::uint64_t count, std::vector<core::Value>& out) {
    out.assign(s.values.begin() + static_cast<std::ptrdiff_t>(begin),
               s.values.begin() + static_cast<std::ptrdiff_t>(begin + count));
}

// Sets the value table to `n` slots. The step only ever cuts its scratch part back, one or
// two values at a time, which popping does far cheaper than the general resize.
inline void cut_back(std::vector<core::Value>& values, std::size_t n) {
    if (values.size() == n) [[likely]]
        return;
    if (values.size() < n) {
        values.resize(n);
        return;
    }
    while (values.size() > n) values.pop_back();
}

// Appends `n` empty slots.
void append_empty(std::vector<core::Value>& values, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) values.emplace_back();
}

// Pops entries down to the nearest catch entry, which stays and runs next.
void unwind(std::vector<StackEntry>& stack) noexcept {
    while (!stack.empty() && stack.back().catch_flag == 0) stack.pop_back();
}

// After a failed activation nothing it computed may reach the catch target.
void discard_scratch(GraphState& s) {
    cut_back(s.values, s.value_count);
    s.clear_pure_outputs();
}

StackTrace input_path(const Graph& g, NodeId node, std::size_t input) {
    std::string_view pin;
    if (g.meta) {
        if (auto name = g.meta->nodes.data_input_name(node, input)) pin = *name;
    }
    return err::node_path_with_pin(g.node_name(node), err::PinDirection::In, pin);
}

// How a step reports: `Snap` fills the outcome record with value snapshots, `Plain` fills it
// without them, `Fast` builds no record at all (the caller reads only the kind; a failure
// still unwinds and logs exactly as in the other modes).
enum class Mode : std::uint8_t { Snap, Plain, Fast };

// What the fast driver keeps across its steps: the pure nodes it is evaluating in place,
// outermost first (none of them is on the stack; when the driver has to hand a dependency
// back to the stepper, it pushes them all first, so the stack then looks exactly as the
// stepper would have left it), and where it counts activations, if anywhere.
struct Virtual {
    std::vector<StackEntry> entries;
    ActivationCounts* counts = nullptr;
};

void snapshot_refs(const core::Value* const* refs, std::size_t count, std::vector<core::Value>& out) {
    out.clear();
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(*refs[i]);
}

template <Mode M>
Kind input_error(const Graph& g, GraphState& s, StepOutcome* out, const core::Value* const* refs, std::size_t input,
                 std::string_view message) {
    if constexpr (M == Mode::Snap) snapshot_refs(refs, input, out->values);
    unwind(s.stack);
    discard_scratch(s);
    if constexpr (M != Mode::Fast) {
        out->path = input_path(g, out->node, input);
        out->message = std::string(message);
    }
    return Kind::InputError;
}

// A synchronous executor failed with `text`: unwind to the nearest catch entry, forget what
// the activation computed, log the error at the node.
template <Mode M>
Kind node_failed(const Graph& g, GraphState& s, const StackEntry& top, StepOutcome* out,
                 const core::Value* const* refs, std::size_t input_count, const std::string& message) {
    if constexpr (M == Mode::Snap) snapshot_refs(refs, input_count, out->values);
    unwind(s.stack);
    discard_scratch(s);
    std::string text = message;
    if (s.resources) debug_log_push(*s.resources, top.target, DebugLogMessage{text, 1});
    if constexpr (M != Mode::Fast) {
        out->path = err::split_node_path(g.node_name(top.target));
        out->message = std::move(text);
    }
    return Kind::NodeError;
}

// The operand pointers of one activation: on the C++ stack for the usual few inputs; the
// rare cases (many inputs, copies of inputs) allocate.
class OperandRefs {
public:
    explicit OperandRefs(std::size_t n) {
        if (n > inline_count) [[unlikely]] {
            rare_ = std::make_unique<Rare>();
            rare_->spill.resize(n);
            refs_ = rare_->spill.data();
        }
    }
    OperandRefs(const OperandRefs&) = delete;
    OperandRefs& operator=(const OperandRefs&) = delete;
    [[nodiscard]] const core::Value** data() noexcept { return refs_; }

    // Points every operand at a copy of its own. Needed when an input reads one of the node's
    // own output slots: the executor may overwrite that slot before it is done with the input.
    void own_copies(std::size_t n) {
        if (!rare_) rare_ = std::make_unique<Rare>();
        rare_->owned.reserve(n);
        for (std::size_t i = 0; i < n; ++i) rare_->owned.push_back(*refs_[i]);
        for (std::size_t i = 0; i < n; ++i) refs_[i] = &rare_->owned[i];
    }

private:
    static constexpr std::size_t inline_count = 8;
    struct Rare {
        std::vector<const core::Value*> spill;
        std::vector<core::Value> owned;
    };
    const core::Value* local_[inline_count];
    const core::Value** refs_ = local_;
    std::unique_ptr<Rare> rare_;
};

// Runs the executor of `top` over gathered operands (`n` of them) and settles the stack and
// the value table. `on_stack`: `top` is the stack's last entry, popped before the call.
template <Mode M>
Kind execute(const Graph& g, GraphState& s, const StackEntry& top, const NodeSlot* slot, const core::Value* const* refs,
             std::size_t n, std::uint64_t out_start, bool on_stack, StepOutcome* out, bool use_kernel = true) {
    if (slot->kind != NodeSlotKind::Sync && slot->kind != NodeSlotKind::Async)
        support::fatal("unable to execute node variant");

    const std::span<const Outflow> outflows = g.outflows_of(*slot);
    if constexpr (M == Mode::Fast) {
        // The executor's kernel: the same outcome as `call` without building a context or
        // an error value on success. A declined activation falls through to `call`.
        if (slot->fast != nullptr && use_kernel) {
            support::Error error;
            core::Value* outputs = slot->output_count != 0 ? s.values.data() + out_start : nullptr;
            const std::span<const MemoryKey> memory = g.memory_of(*slot);
            const node::FastFrame frame{refs,
                                        n,
                                        outputs,
                                        slot->output_count,
                                        outflows.size(),
                                        s.resources.get(),
                                        &error,
                                        top.pin,
                                        memory.data(),
                                        memory.size(),
                                        &s,
                                        false,
                                        0};
            const std::uint32_t k = slot->fast(*slot->sync, frame);
            if (k != node::fast_declined) {
                if (k == node::fast_failed) [[unlikely]] {
                    if (on_stack) s.stack.pop_back();
                    return node_failed<M>(g, s, top, out, refs, n, error.message());
                }
                // What follows the finished entry takes its place: the re-entry the kernel
                // asked for, then the continuation on top, as `call` leaves them. Writing
                // over the finished entry saves the stack a pop and a push.
                bool replace = on_stack;
                if (frame.reenter) {
                    const StackEntry again{top.target, frame.reentry_pin, top.target, no_outflow, 0};
                    if (replace)
                        s.stack.back() = again;
                    else
                        s.stack.push_back(again);
                    replace = false;
                }
                if (k < outflows.size() && !outflows[k].target.is_null()) {
                    const StackEntry next{outflows[k].target, outflows[k].pin, top.target, k, 0};
                    if (replace)
                        s.stack.back() = next;
                    else
                        s.stack.push_back(next);
                } else if (replace) {
                    s.stack.pop_back();
                }
                if (!slot->pure) {
                    cut_back(s.values, s.value_count);
                    s.clear_pure_outputs();
                }
                return Kind::Executed;
            }
        }
    }

    if (on_stack) s.stack.pop_back();
    std::optional<StackEntry> continuation;
    if (!outflows.empty() && !outflows[0].target.is_null())
        continuation = StackEntry{outflows[0].target, outflows[0].pin, top.target, 0, 0};
    ExecContext ctx(top.target, top.pin, outflows, g.memory_of(*slot), s, continuation,
                    core::InputRefs(refs, n), out_start, slot->output_count);

    if (slot->kind == NodeSlotKind::Sync) {
        support::Result<void> result = slot->sync->call(ctx);
        if (!result) return node_failed<M>(g, s, top, out, refs, n, result.error().message());
        if (continuation) s.stack.push_back(*continuation);
        if constexpr (M == Mode::Snap) {
            snapshot_refs(refs, n, out->values);
            snapshot(s, out_start, slot->output_count, out->outputs);
        }
        // A pure node's outputs stay until the flow activation that asked for them ends.
        if (!slot->pure) {
            cut_back(s.values, s.value_count);
            s.clear_pure_outputs();
        }
        return Kind::Executed;
    }

    if constexpr (M == Mode::Snap) snapshot_refs(refs, n, out->values);
    if (s.is_running(top.target)) {
        unwind(s.stack);
        discard_scratch(s);
        return Kind::AlreadyRunning;
    }
    node::AsyncTask task = slot->async->call(ctx);
    std::vector<StackEntry> saved = std::move(s.stack);
    s.stack.clear();
    s.insert_running(top.target);
    s.pending.emplace_back(top.target,
                           std::make_unique<PendingTask>(async_node_future(std::move(task), std::move(saved))));
    if (!slot->pure) {
        cut_back(s.values, s.value_count);
        s.clear_pure_outputs();
    }
    return Kind::AsyncStarted;
}


template <Mode M>
Kind activate(const Graph& g, GraphState& s, const StackEntry& top, const NodeSlot* slot, Virtual* virt,
              StepOutcome* out);

// How deep the look-ahead may nest before it hands the rest of a chain of pure nodes to the
// stepper, whose stack is not the native one.
constexpr std::size_t max_look_ahead = 256;

// The fast driver's look-ahead over the inputs of an activation: every pure source that the
// gathering below would find missing, before the first input that would fail, is evaluated
// here, depth-first and in input order. Each evaluation costs the steps the stepper spends on
// it: the source's own activations plus the re-gathering of this node afterwards.
// Returns Executed when gathering may go ahead.
template <Mode M>
Kind evaluate_pure_inputs(const Graph& g, GraphState& s, const StackEntry& top, std::span<const InputRef> inputs,
                          Virtual& virt) {
    for (const InputRef& in : inputs) {
        if (in.kind == InputRef::Kind::Unset) break;
        if (in.kind == InputRef::Kind::Constant) continue;
        if (!in.source_pure) {
            if (in.slot >= s.values.size() || !s.values[in.slot].has_value()) break;
            continue;
        }
        if (const std::optional<std::uint64_t> base = s.pure_output(in.source)) {
            const std::uint64_t index = *base + in.source_output;
            if (index >= s.values.size() || !s.values[index].has_value()) break;
            continue;
        }
        const StackEntry dep{in.source, pure_pin, top.target, no_outflow, 0};
        const NodeSlot* source = g.node(in.source);
        if (source == nullptr || source->kind != NodeSlotKind::Sync || virt.entries.size() >= max_look_ahead) {
            // Asynchronous (or gone), or the look-ahead is as deep as it may go: leave it to
            // the stepper, as it would have found it.
            s.stack.insert(s.stack.end(), virt.entries.begin(), virt.entries.end());
            s.stack.push_back(dep);
            return Kind::InputPending;
        }
        virt.entries.push_back(dep);
        ++s.steps;
        const Kind k = activate<M>(g, s, dep, source, &virt, nullptr);
        virt.entries.pop_back();
        if (k != Kind::Executed) return k;
        ++s.steps;
    }
    return Kind::Executed;
}

template <Mode M>
Kind gather_and_execute(const Graph& g, GraphState& s, const StackEntry& top, const NodeSlot* slot, Virtual* virt,
                        StepOutcome* out);

// One activation of `top` (already counted in `steps`). `virt` is null for the stepper, where
// `top` is the stack's last entry; with the fast driver `top` is either that entry (`virt`
// empty) or the last of `virt`. The fast driver counts the activation, unless it ended in
// an `InputPending` or in the failure of one of its dependencies (which counted itself).
template <Mode M>
Kind activate(const Graph& g, GraphState& s, const StackEntry& top, const NodeSlot* slot, Virtual* virt,
              StepOutcome* out) {
    if constexpr (M == Mode::Fast) {
        if (virt != nullptr) {
            const Kind k = evaluate_pure_inputs<M>(g, s, top, g.inputs_of(*slot), *virt);
            if (k != Kind::Executed) return k;
            const Kind done = gather_and_execute<M>(g, s, top, slot, virt, out);
            if (virt->counts != nullptr && done != Kind::InputPending) virt->counts->count(top.source, top.source_outflow);
            return done;
        }
    }
    return gather_and_execute<M>(g, s, top, slot, virt, out);
}

// The activation once the fast driver's look-ahead is done: gathers the inputs and runs the
// executor.
template <Mode M>
Kind gather_and_execute(const Graph& g, GraphState& s, const StackEntry& top, const NodeSlot* slot, Virtual* virt,
                        StepOutcome* out) {
    const std::span<const InputRef> inputs = g.inputs_of(*slot);
    const bool on_stack = virt == nullptr || virt->entries.empty();

    std::uint64_t out_start = slot->output_base;
    if (slot->pure) {
        out_start = s.values.size();
        s.set_pure_output(top.target, out_start);
        append_empty(s.values, slot->output_count);
    }

    // Gather: a pointer per input, to its fixed slot, to a pure source's output or to the
    // constant kept in the graph. Nothing is copied and no count changes. The value table
    // does not grow again before the executor returns, so the pointers stay valid.
    OperandRefs operands(inputs.size());
    const core::Value** refs = operands.data();
    bool aliases_output = false;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const InputRef& in = inputs[i];
        switch (in.kind) {
            case InputRef::Kind::Link: {
                std::uint64_t index = in.slot;
                if (in.source_pure) {
                    const std::optional<std::uint64_t> base = s.pure_output(in.source);
                    if (!base) {
                        if (virt != nullptr)
                            s.stack.insert(s.stack.end(), virt->entries.begin(), virt->entries.end());
                        s.stack.push_back(StackEntry{in.source, pure_pin, top.target, no_outflow, 0});
                        if constexpr (M == Mode::Snap) snapshot_refs(refs, i, out->values);
                        return Kind::InputPending;
                    }
                    index = *base + in.source_output;
                }
                if (index >= s.values.size()) support::fatal("value slot outside the value table");
                if (!s.values[index].has_value())
                    return input_error<M>(g, s, out, refs, i, unable_to_get_input_text);
                aliases_output |= index - out_start < slot->output_count;
                refs[i] = &s.values[index];
                break;
            }
            case InputRef::Kind::Constant:
                refs[i] = &in.constant;
                break;
            case InputRef::Kind::Unset:
                return input_error<M>(g, s, out, refs, i, input_not_set_text);
        }
    }
    if (aliases_output) [[unlikely]]
        operands.own_copies(inputs.size());

    return execute<M>(g, s, top, slot, refs, inputs.size(), out_start, on_stack, out);
}

// The compiled op of the node, or null when the general step must run it.
inline const FastOp* fast_op(const Graph& g, NodeId node) noexcept {
    if (node.index >= g.fast_ops.size()) return nullptr;
    const FastOp* op = &g.fast_ops[node.index];
    return op->kernel != nullptr && op->version == node.version ? op : nullptr;
}

// Whether every fixed slot in `checks` holds a value.
inline bool slots_set(const GraphState& s, const std::uint64_t* checks, std::uint32_t count) noexcept {
    for (std::uint32_t i = 0; i < count; ++i)
        if (!s.values[checks[i]].has_value()) [[unlikely]]
            return false;
    return true;
}

// Whether every fixed slot a bound op reads holds a value.
inline bool bound_inputs_set(const GraphState& s, const FastBinding::Op& op) noexcept {
    return op.checks_count == 0 || slots_set(s, op.checks, op.checks_count);
}

// Whether the fused driver's look-ahead, started now, would evaluate exactly the op's
// dependencies and meet no empty input: the value table holds only its fixed region (no
// pure node has run for this activation yet) and every fixed slot the op reads holds a value.
// The function's parameters that any op reads are checked here for the whole fast loop:
// only a start writes them, and none comes while the loop runs.
inline bool op_ready(const Graph& g, const GraphState& s, const FastOp& op) noexcept {
    const auto entry_slots = static_cast<std::uint32_t>(g.fast_entry_slots.size());
    return s.values.size() == s.value_count && slots_set(s, g.fast_checks.data() + op.checks_begin, op.checks_count) &&
           (entry_slots == 0 || slots_set(s, g.fast_entry_slots.data(), entry_slots));
}

// The engine operations. Each answers the outflow the activation continues with, or
// `not_done`, having changed nothing, when its conditions do not hold and the kernel must run.
constexpr std::uint32_t not_done = ~std::uint32_t{0};

using Kernel = FastBinding::Kernel;

template <class T, class F>
[[gnu::always_inline]] inline std::uint32_t compare(const Kernel& k, F op) noexcept {
    const T* a = k.in0->template get_if<T>();
    const T* b = k.in1->template get_if<T>();
    if (a == nullptr || b == nullptr) [[unlikely]]
        return not_done;
    k.out->assign_inline(static_cast<bool>(op(*a, *b)));
    return 0;
}

template <class F>
[[gnu::always_inline]] inline std::uint32_t arithmetic(const Kernel& k, F overflows) noexcept {
    const auto* a = k.in0->get_if<std::int64_t>();
    const auto* b = k.in1->get_if<std::int64_t>();
    std::int64_t r = 0;
    if (a == nullptr || b == nullptr || overflows(*a, *b, &r)) [[unlikely]]
        return not_done;
    k.out->assign_inline(r);
    return 0;
}

// The resources checks of the cell operations are made when the ops are bound: an op
// whose run reads other resources than its cell's is bound without its operation.
[[gnu::always_inline]] inline std::uint32_t load_cell(const Kernel& k) noexcept {
    core::Value::Words words;
    if (!k.code.cells->try_read_words(*k.code.entry, words) || words.tagged == 0) [[unlikely]]
        return not_done;
    k.out->assign_inline_words(words);
    return 0;
}

// The cell lock the fast loop holds across its writes of cells (see `core::CellLock`): taken
// at the first write of a cell, kept while the loop writes cells under it, and given up
// before anything outside the loop runs, before another lock is taken, and as soon as
// another thread waits for it.
class HeldCells {
public:
    HeldCells() = default;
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
            held_->unlock();
            held_ = &none_;
        }
    }
    // Lets go when another thread waits. The fast loop asks wherever it may go round a loop:
    // at every re-entry it takes up and every hand-off to an op that does not come after the
    // current one (every cycle of ops has one of the two).
    [[gnu::always_inline]] void yield_to_waiters() noexcept {
        if (held_->contended()) [[unlikely]]
            release();
    }

private:
    // Held when no lock is: nobody ever waits for it.
    static const core::CellLock none_;
    const core::CellLock* held_ = &none_;
};
const core::CellLock HeldCells::none_;

[[gnu::always_inline]] inline std::uint32_t store_cell(const Kernel& k, HeldCells& held) noexcept {
    const core::Value& value = *k.in1;
    const core::Value::Words words = value.words();
    if (words.tagged == 0) [[unlikely]]
        return not_done;
    held.hold(k.code.cells);
    if (!words.is_inline() || !k.code.cells->try_store_inline_held(*k.code.entry, words))
        (void)k.code.cells->replace(*k.code.entry, value);
    return 0;
}

[[gnu::always_inline]] inline std::uint32_t branch(const Kernel& k) noexcept {
    const bool* condition = k.in0->get_if<bool>();
    if (condition == nullptr) [[unlikely]]
        return not_done;
    return *condition ? 0 : 1;
}

template <class F>
[[gnu::always_inline]] inline std::uint32_t float_arithmetic(const Kernel& k, F op) noexcept {
    const auto* a = k.in0->get_if<double>();
    const auto* b = k.in1->get_if<double>();
    if (a == nullptr || b == nullptr) [[unlikely]]
        return not_done;
    k.out->assign_inline(static_cast<double>(op(*a, *b)));
    return 0;
}

// The truncating quotient or remainder; a zero divisor and the one overflowing division are
// the kernel's to fail.
template <bool Remainder>
[[gnu::always_inline]] inline std::uint32_t division(const Kernel& k) noexcept {
    const auto* a = k.in0->get_if<std::int64_t>();
    const auto* b = k.in1->get_if<std::int64_t>();
    if (a == nullptr || b == nullptr || *b == 0 || (*b == -1 && *a == std::numeric_limits<std::int64_t>::min()))
        return not_done;
    k.out->assign_inline(Remainder ? *a % *b : *a / *b);
    return 0;
}

// `to` = `from`, moved: `from` is left empty. Inline, unlike the general move assignment.
[[gnu::always_inline]] inline void move_value(core::Value& to, core::Value& from) noexcept {
    to.reset();  // left empty: nothing for its destructor to do
    std::construct_at(&to, std::move(from));
}

// A string built up in place grows from this size on by `grow_text`'s own step.
constexpr std::size_t big_text = std::size_t{1} << 20;
// The most room `grow_text` gives a big string beyond its size, unless that is less than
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

// `grown` followed by `tail` beyond the string's room, out of line. A small string (or one
// near the largest size) grows by the library's append. A big one moves to a new block four
// times its size (at most 64 MB beyond it, but at least twice it: the growth stays
// geometric), advised for huge pages before anything is written in it. A string built up in
// a loop is then copied about a third as often as by doubling, and most of its pages come
// 2 MB to a fault. The spare room costs address space only: its pages are backed when first
// written, so no more than the huge page around the string's end is backed beyond what the
// string holds. `tail` may be `grown` itself.
[[gnu::noinline]] void grow_text(std::string& grown, const std::string& tail) {
    const std::size_t size = grown.size() + tail.size();
    if (size < big_text || size > grown.max_size() / 4) {
        grown.append(tail);
        return;
    }
    std::string next;
    next.reserve(std::max(2 * size, std::min(4 * size, size + most_spare_text)));
    advise_huge_pages(next.data(), next.capacity());
    next.append(grown).append(tail);
    grown.swap(next);
}

// `grown` followed by `n` characters at `tail`, or by the character `c`, which fit in its
// room. The library's resize is inlined here (the fast loop is too big for the compiler to
// inline it there) without its branch for a string beyond its room, which these never take:
// the one character's call is a leaf of a few instructions, where the library's `push_back`
// takes two dozen.
[[gnu::noinline, gnu::flatten]] void append_within_room(std::string& grown, const char* tail, std::size_t n) noexcept {
    if (grown.size() + n > grown.capacity()) __builtin_unreachable();
    grown.resize_and_overwrite(grown.size() + n, [tail, n](char* p, std::size_t size) {
        std::memcpy(p + size - n, tail, n);
        return size;
    });
}
[[gnu::noinline, gnu::flatten]] void append_within_room(std::string& grown, char c) noexcept {
    if (grown.size() + 1 > grown.capacity()) __builtin_unreachable();
    grown.resize_and_overwrite(grown.size() + 1, [c](char* p, std::size_t size) {
        p[size - 1] = c;
        return size;
    });
}

// `grown` followed by `tail`, in place: within the string's room by a plain copy (one
// character, the commonest tail, by a store), beyond it by `grow_text`. `tail` may be
// `grown` itself.
[[gnu::always_inline]] inline void append_text(std::string& grown, const std::string& tail) {
    const std::size_t n = tail.size();
    if (grown.capacity() - grown.size() < n) [[unlikely]]
        grow_text(grown, tail);
    else if (n == 1)
        append_within_room(grown, tail[0]);
    else
        append_within_room(grown, tail.data(), n);
}

// `out` = a new string, `a` followed by `b`. Out of line, to keep the frame of the
// operation that grows a string in place small.
[[gnu::noinline]] void join_text(core::Value& out, const std::string& a, const std::string& b) {
    std::string joined;
    joined.reserve(a.size() + b.size());
    joined.append(a).append(b);
    out = core::Value::make(std::move(joined));
}

// `a` followed by `b`. With `fast_take` the first operand is this op's to consume (a value
// that nothing reads after this kernel): when nothing else holds its string, the string
// grows in place and moves to the output, so that a string built up in a loop is not
// copied at every step.
[[gnu::always_inline]] inline std::uint32_t concat_text(const Kernel& k) {
    const auto* a = k.in0->get_if<std::string>();
    const auto* b = k.in1->get_if<std::string>();
    if (a == nullptr || b == nullptr) [[unlikely]]
        return not_done;
    auto* first = const_cast<core::Value*>(k.in0);
    if ((k.flags & fast_take) != 0 && first->ref_count() == 1 && first != k.out) {
        // The block moves with its string: `a` stays valid, and the output is its only holder.
        move_value(*k.out, *first);
        append_text(*const_cast<std::string*>(a), *b);
        return 0;
    }
    join_text(*k.out, *a, *b);
    return 0;
}

// The memory slot of a local variable. With `fast_take`, the value moves out of the slot:
// the op that runs this load stores into the same slot before anything else reads it
// (the op puts the value back if it stops earlier).
[[gnu::always_inline]] inline std::uint32_t load_local(const Kernel& k) noexcept {
    core::Value& held = *k.memory;
    if (!held.has_value()) [[unlikely]]
        return not_done;
    if ((k.flags & fast_take) != 0)
        move_value(*k.out, held);
    else
        *k.out = held;
    return 0;
}

// With `fast_take`, the value is this op's own (nothing reads it after the store) and moves.
[[gnu::always_inline]] inline std::uint32_t store_local(const Kernel& k) noexcept {
    if (!k.in1->has_value()) [[unlikely]]
        return not_done;
    if ((k.flags & fast_take) != 0)
        move_value(*k.memory, *const_cast<core::Value*>(k.in1));
    else
        *k.memory = *k.in1;
    return 0;
}

constexpr auto add_i64 = [](std::int64_t a, std::int64_t b, std::int64_t* r) { return __builtin_add_overflow(a, b, r); };

// Does an executor's engine operation `op` (its `code.op`) on its frame, exactly as its
// kernel would.
[[gnu::always_inline]] inline std::uint32_t run_code(const Kernel& k, node::FastCode::Op op) {
    using Op = node::FastCode::Op;
    switch (op) {
        case Op::None:
            return not_done;
        case Op::AddI64:
            return arithmetic(k, add_i64);
        case Op::SubI64:
            return arithmetic(k, [](std::int64_t a, std::int64_t b, std::int64_t* r) { return __builtin_sub_overflow(a, b, r); });
        case Op::MulI64:
            return arithmetic(k, [](std::int64_t a, std::int64_t b, std::int64_t* r) { return __builtin_mul_overflow(a, b, r); });
        case Op::LessI64:
            return compare<std::int64_t>(k, [](auto a, auto b) { return a < b; });
        case Op::LessEqualI64:
            return compare<std::int64_t>(k, [](auto a, auto b) { return a <= b; });
        case Op::GreaterI64:
            return compare<std::int64_t>(k, [](auto a, auto b) { return a > b; });
        case Op::GreaterEqualI64:
            return compare<std::int64_t>(k, [](auto a, auto b) { return a >= b; });
        case Op::LessF64:
            return compare<double>(k, [](auto a, auto b) { return a < b; });
        case Op::LessEqualF64:
            return compare<double>(k, [](auto a, auto b) { return a <= b; });
        case Op::GreaterF64:
            return compare<double>(k, [](auto a, auto b) { return a > b; });
        case Op::GreaterEqualF64:
            return compare<double>(k, [](auto a, auto b) { return a >= b; });
        case Op::AddF64:
            return float_arithmetic(k, [](double a, double b) { return a + b; });
        case Op::SubF64:
            return float_arithmetic(k, [](double a, double b) { return a - b; });
        case Op::MulF64:
            return float_arithmetic(k, [](double a, double b) { return a * b; });
        case Op::DivF64:
            return float_arithmetic(k, [](double a, double b) { return a / b; });
        case Op::DivI64:
            return division<false>(k);
        case Op::RemI64:
            return division<true>(k);
        case Op::EqualI64:
            return compare<std::int64_t>(k, [](auto a, auto b) { return a == b; });
        case Op::NotEqualI64:
            return compare<std::int64_t>(k, [](auto a, auto b) { return a != b; });
        case Op::EqualF64:
            return compare<double>(k, [](auto a, auto b) { return a == b; });
        case Op::NotEqualF64:
            return compare<double>(k, [](auto a, auto b) { return a != b; });
        case Op::EqualBool:
            return compare<bool>(k, [](auto a, auto b) { return a == b; });
        case Op::NotEqualBool:
            return compare<bool>(k, [](auto a, auto b) { return a != b; });
        case Op::ConcatText:
            return concat_text(k);
        case Op::Branch:
            return branch(k);
        case Op::Loop:  // run by the fast loop itself, which keeps its re-entry
            return not_done;
        case Op::LoadLocal:
            return load_local(k);
        case Op::StoreLocal:
            return store_local(k);
        case Op::LoadCell:
            return load_cell(k);
        case Op::StoreCell:  // run by the fast loop itself, which holds the cell's lock
            return not_done;
        case Op::Sequence:  // run by the fast loop itself, which keeps its re-entry
        case Op::ForEach:
            return not_done;
    }
    return not_done;
}

// Each operation as a function of its kernel record (`Kernel::operation`).
template <node::FastCode::Op O>
std::uint32_t operation(const Kernel& k) {
    return run_code(k, O);
}
template <std::size_t... I>
constexpr std::array<std::uint32_t (*)(const Kernel&), sizeof...(I)> operation_table(std::index_sequence<I...>) {
    return {&operation<static_cast<node::FastCode::Op>(I)>...};
}
constexpr auto operations =
    operation_table(std::make_index_sequence<static_cast<std::size_t>(node::FastCode::Op::ForEach) + 1>());

// An array loop's step on the elements `a` (see `node::FastCode::Op::ForEach`), entered at
// `pin` (0 or the re-entry); `not_done`, having changed nothing, when the next index is no
// integer or negative.
template <class T>
[[gnu::always_inline]] inline std::uint32_t each_element(const Kernel& k, const core::Array<T>& a, std::uint64_t pin,
                                                         bool& reenter) noexcept {
    std::int64_t i = 0;
    if (pin != 0) {
        const auto* next = k.memory->get_if<std::int64_t>();
        if (next == nullptr || *next < 0) [[unlikely]]
            return not_done;
        i = *next;
    }
    if (static_cast<std::uint64_t>(i) >= a.size()) {
        if (pin == 0) k.memory->assign_inline(std::int64_t{0});
        return 1;
    }
    k.out[0].assign_inline(a[static_cast<std::size_t>(i)]);
    k.out[1].assign_inline(i);
    k.memory->assign_inline(i + 1);
    reenter = true;
    return 0;
}

// Entered at pin 0 or at the re-entry; a break (pin 1) or any other pin is the kernel's.
[[gnu::always_inline]] inline std::uint32_t for_each(const Kernel& k, std::uint64_t pin, bool& reenter) noexcept {
    if (pin != 0 && pin != k.code.pin) return not_done;
    if (const auto* a = k.in0->get_if<core::Array<std::int64_t>>())
        return each_element<std::int64_t>(k, *a, pin, reenter);
    if (const auto* a = k.in0->get_if<core::Array<double>>()) return each_element<double>(k, *a, pin, reenter);
    return not_done;
}

// The same, testing first for the operations dependencies (pure nodes) use most and calling
// the others.
[[gnu::always_inline]] inline std::uint32_t run_pure_code(const Kernel& k) {
    using Op = node::FastCode::Op;
    if (k.code.op == Op::LoadCell) return load_cell(k);
    if (k.code.op == Op::LoadLocal) return load_local(k);
    if (k.code.op == Op::AddI64) return arithmetic(k, add_i64);
    return k.operation(k);
}

// And for those of flow nodes, entered at `pin`; a sequence or a loop sets `reenter`.
[[gnu::always_inline]] inline std::uint32_t run_flow_code(const Kernel& k, std::uint64_t pin, bool& reenter,
                                                          HeldCells& held) {
    using Op = node::FastCode::Op;
    if (k.code.op == Op::StoreCell) return store_cell(k, held);
    if (k.code.op == Op::StoreLocal) return store_local(k);
    if (k.code.op == Op::Branch) return branch(k);
    if (k.code.op == Op::Loop) {
        const std::uint32_t next = branch(k);
        reenter = next == 0;
        return next;
    }
    // The fast loop runs a sequence before it gets here (see `FastBinding::Shape`).
    if (k.code.op == Op::Sequence) return sequence_step(*k.memory, pin, k.code.count, reenter);
    if (k.code.op == Op::ForEach) return for_each(k, pin, reenter);
    if (k.code.op == Op::None) return not_done;
    return k.operation(k);
}

// The orders of two 64-bit integers `x` and `y` (bit 0: x < y, bit 1: x == y, bit 2: x > y)
// in which the comparison `op` holds; 0 when `op` compares no integers.
constexpr std::uint8_t holding_orders(node::FastCode::Op op) noexcept {
    using Op = node::FastCode::Op;
    switch (op) {
        case Op::LessI64:
            return 0b001;
        case Op::LessEqualI64:
            return 0b011;
        case Op::GreaterI64:
            return 0b100;
        case Op::GreaterEqualI64:
            return 0b110;
        case Op::EqualI64:
            return 0b010;
        case Op::NotEqualI64:
            return 0b101;
        default:
            return 0;
    }
}

// A counting step (see `FastBinding::Counting`): the outflow its branch takes, having stored
// the variable; `not_done`, having changed nothing, when an operand is no integer or the step
// overflows, for the two ops to run as ever.
[[gnu::always_inline]] inline std::uint32_t run_counting(const FastBinding::Counting& c) noexcept {
    using Op = node::FastCode::Op;
    const auto* a = c.step[0]->get_if<std::int64_t>();
    const auto* b = c.step[1]->get_if<std::int64_t>();
    const auto* y = c.bound->get_if<std::int64_t>();
    std::int64_t r = 0;
    if (a == nullptr || b == nullptr || y == nullptr ||
        (c.step_op == Op::AddI64 ? __builtin_add_overflow(*a, *b, &r) : __builtin_sub_overflow(*a, *b, &r)))
        [[unlikely]] return not_done;
    // The comparison reads the variable after the store: `r`.
    const unsigned order = static_cast<unsigned>((r > *y) - (r < *y) + 1);
    c.slot->assign_inline(r);
    return ((c.holds >> order) & 1U) ^ 1U;
}

// The dependencies of `a` that run in the fast loop: all but those computed at the build.
std::size_t running_dependencies(const FastBinding::Op& a) noexcept {
    std::size_t n = 0;
    for (const Kernel* p = a.first; p != a.self; ++p) n += (p->flags & fast_held) == 0 ? 1 : 0;
    return n;
}

// The dependencies of an op that a fused shape (an update, a test) is matched against: which
// one produces a value, which are used up, and what a link's other operand is.
class Dependencies {
public:
    static constexpr std::size_t most = 2 * FastBinding::max_links + 3;

    // A dependency computed at the build (`fast_held`) is used up from the start: nothing
    // reads its output (its consumers read the folded value, like a constant).
    Dependencies(const Kernel* deps, std::size_t n, const FastBinding& b) noexcept
        : deps_(deps), n_(n), scratch_begin_(b.scratch.data()), scratch_end_(b.scratch.data() + b.scratch.size()) {
        for (std::size_t j = 0; j < n && j < most; ++j) used_[j] = (deps[j].flags & fast_held) != 0;
    }

    const Kernel& operator[](std::size_t j) const noexcept { return deps_[j]; }
    bool used(std::size_t j) const noexcept { return used_[j]; }
    void use(std::size_t j) noexcept { used_[j] = true; }
    bool all_used() const noexcept {
        return std::all_of(used_.begin(), used_.begin() + static_cast<std::ptrdiff_t>(n_), [](bool u) { return u; });
    }

    // The index of the dependency whose output is `v`; their count when none is.
    std::size_t producer(const core::Value* v) const noexcept {
        for (std::size_t j = 0; j < n_; ++j)
            if (deps_[j].out == v) return j;
        return n_;
    }

    // An operand that is not the value: a constant, a fixed slot or a local variable's slot
    // (its load then used up); null when it is none of these.
    const core::Value* operand(const core::Value* v) noexcept {
        if (const std::size_t p = producer(v); p < n_) {
            if (used_[p] || deps_[p].code.op != node::FastCode::Op::LoadLocal) return nullptr;
            used_[p] = true;
            return deps_[p].memory;
        }
        if (v >= scratch_begin_ && v < scratch_end_) return nullptr;  // another output of a dependency
        return v;
    }

private:
    const Kernel* deps_;
    std::size_t n_;
    const core::Value* scratch_begin_;
    const core::Value* scratch_end_;
    std::array<bool, most> used_{};
};

// The counting step of `a`, when its kernels and its successor's are those of one: `a` stores
// the sum (difference) of its local variable's value and another operand back into the
// variable, and goes on into an op that branches on a comparison of the variable's value,
// loaded again, with another operand. Each op's dependencies are those: the loads, the
// arithmetic, the comparison, loads of other local variables the operands are; the other
// operands are constants, fixed slots, folded values or other local variables' slots (never
// another dependency's output), read when the step runs.
std::optional<FastBinding::Counting> counting_step(const FastBinding::Op& a, const FastBinding& b) {
    using Op = node::FastCode::Op;
    if (a.self == nullptr || a.self->code.op != Op::StoreLocal || a.outflows_count == 0) return std::nullopt;
    const FastBinding::Op* then = a.next[0].op;
    if (then == nullptr || then == &a || then->self == nullptr || then->outflows_count < 2 ||
        then->self->code.op != Op::Branch)
        return std::nullopt;
    const auto n = static_cast<std::size_t>(a.self - a.first);
    const auto m = static_cast<std::size_t>(then->self - then->first);
    if (n > Dependencies::most || m > Dependencies::most) return std::nullopt;
    core::Value* const slot = a.self->memory;
    Dependencies deps(a.first, n, b);
    const std::size_t s = deps.producer(a.self->in1);
    if (s == n) return std::nullopt;
    const Kernel& step = deps[s];
    if ((step.code.op != Op::AddI64 && step.code.op != Op::SubI64) || step.frame.input_count != 2) return std::nullopt;
    deps.use(s);
    // A local variable's load reads as its slot: the variable's own, or another's.
    const core::Value* const step0 = deps.operand(step.in0);
    const core::Value* const step1 = deps.operand(step.in1);
    if (step0 == nullptr || step1 == nullptr || !deps.all_used()) return std::nullopt;
    Dependencies tests(then->first, m, b);
    const std::size_t t = tests.producer(then->self->in0);
    if (t == m) return std::nullopt;
    const Kernel& test = tests[t];
    if (holding_orders(test.code.op) == 0 || test.frame.input_count != 2) return std::nullopt;
    tests.use(t);
    // The comparison as `variable op bound`: the variable on exactly one side of it, and
    // on the left once the orders of a comparison with it on the right are mirrored.
    const core::Value* x = tests.operand(test.in0);
    const core::Value* y = tests.operand(test.in1);
    if (x == nullptr || y == nullptr || (x == slot) == (y == slot) || !tests.all_used()) return std::nullopt;
    std::uint8_t holds = holding_orders(test.code.op);
    if (y == slot) {
        y = x;
        holds = static_cast<std::uint8_t>(((holds & 1) << 2) | (holds & 2) | (holds >> 2));
    }
    return FastBinding::Counting{&a,      then,  slot, {step0, step1},
                                 y,       step.code.op, holds, nullptr, std::uint64_t{a.steps} + then->steps,
                                 a.checks_count == 0 && then->checks_count == 0};
}

// The operations an update's (a test's) links apply (see `FastBinding::Update`), by the type
// they work on.
constexpr bool integer_link(node::FastCode::Op op) noexcept {
    using Op = node::FastCode::Op;
    return op == Op::AddI64 || op == Op::SubI64 || op == Op::MulI64 || op == Op::DivI64 || op == Op::RemI64;
}
constexpr bool float_link(node::FastCode::Op op) noexcept {
    using Op = node::FastCode::Op;
    return op == Op::AddF64 || op == Op::SubF64 || op == Op::MulF64 || op == Op::DivF64;
}

// `v` with the links applied to it, as their operations would compute it; false when an
// operand is not of the value's type, an integer operation overflows or divides by zero.
// An integer add or multiply has the value on its left (see `commuted`).
template <class T>
[[gnu::always_inline]] inline bool apply_links(const FastBinding::Link* links, std::uint32_t count, T& v) noexcept {
    using Op = node::FastCode::Op;
    for (std::uint32_t i = 0; i < count; ++i) {
        const FastBinding::Link& link = links[i];
        const T* operand = link.operand->template get_if<T>();
        if (operand == nullptr) [[unlikely]]
            return false;
        const T x = *operand;
        if constexpr (std::is_same_v<T, std::int64_t>) {
            if (link.op == Op::AddI64) {
                if (__builtin_add_overflow(v, x, &v)) [[unlikely]]
                    return false;
                continue;
            }
            const T a = link.value_right ? x : v;
            const T b = link.value_right ? v : x;
            if (link.op == Op::SubI64 || link.op == Op::MulI64) {
                if (link.op == Op::SubI64 ? __builtin_sub_overflow(a, b, &v) : __builtin_mul_overflow(a, b, &v))
                    return false;
            } else {
                // Truncating, as `division`; a zero divisor and the one overflowing division fail.
                if (b == 0 || (b == -1 && a == std::numeric_limits<std::int64_t>::min())) return false;
                v = link.op == Op::DivI64 ? a / b : a % b;
            }
        } else {
            const T a = link.value_right ? x : v;
            const T b = link.value_right ? v : x;
            v = link.op == Op::AddF64 ? a + b : link.op == Op::SubF64 ? a - b : link.op == Op::MulF64 ? a * b : a / b;
        }
    }
    return true;
}

// `link` with the value on the left of an integer add or multiply, where the side does not
// change the result (floats keep their order: two NaNs give the left one's payload).
FastBinding::Link commuted(FastBinding::Link link) noexcept {
    using Op = node::FastCode::Op;
    if (link.op == Op::AddI64 || link.op == Op::MulI64) link.value_right = false;
    return link;
}

// One link of a chain (see `FastBinding::ApplyLinks`) as a code: its operation and the side
// of the value, so that a chain's function has both built in.
enum class LinkCode : std::uint8_t {
    AddI, SubI, SubIRight, MulI, DivI, DivIRight, RemI, RemIRight,  // 64-bit integers
    AddF, AddFRight, SubF, SubFRight, MulF, MulFRight, DivF, DivFRight,  // 64-bit floats
};
constexpr std::size_t link_codes = 16;
constexpr std::size_t integer_link_codes = 8;

constexpr LinkCode link_code(const FastBinding::Link& link) noexcept {
    using Op = node::FastCode::Op;
    const auto side = static_cast<std::uint8_t>(link.value_right ? 1 : 0);
    auto code = [](LinkCode c, std::uint8_t plus) { return static_cast<LinkCode>(static_cast<std::uint8_t>(c) + plus); };
    switch (link.op) {
        case Op::AddI64:
            return LinkCode::AddI;  // commuted: the value on the left
        case Op::SubI64:
            return code(LinkCode::SubI, side);
        case Op::MulI64:
            return LinkCode::MulI;  // commuted too
        case Op::DivI64:
            return code(LinkCode::DivI, side);
        case Op::RemI64:
            return code(LinkCode::RemI, side);
        case Op::AddF64:
            return code(LinkCode::AddF, side);
        case Op::SubF64:
            return code(LinkCode::SubF, side);
        case Op::MulF64:
            return code(LinkCode::MulF, side);
        default:
            return code(LinkCode::DivF, side);
    }
}

// The link `C` applied to the bits `bits` with the operand `x`, as its operation computes it.
template <LinkCode C>
[[gnu::always_inline]] inline bool apply_link(const core::Value& x, std::uint64_t& bits) noexcept {
    constexpr auto c = static_cast<std::size_t>(C);
    if constexpr (c < integer_link_codes) {
        const auto* operand = x.get_if<std::int64_t>();
        if (operand == nullptr) [[unlikely]]
            return false;
        const auto v = std::bit_cast<std::int64_t>(bits);
        constexpr bool right = C == LinkCode::SubIRight || C == LinkCode::DivIRight || C == LinkCode::RemIRight;
        const std::int64_t a = right ? *operand : v;
        const std::int64_t b = right ? v : *operand;
        std::int64_t r = 0;
        if constexpr (C == LinkCode::AddI) {
            if (__builtin_add_overflow(a, b, &r)) [[unlikely]]
                return false;
        } else if constexpr (C == LinkCode::SubI || C == LinkCode::SubIRight) {
            if (__builtin_sub_overflow(a, b, &r)) [[unlikely]]
                return false;
        } else if constexpr (C == LinkCode::MulI) {
            if (__builtin_mul_overflow(a, b, &r)) [[unlikely]]
                return false;
        } else {
            // Truncating, as `division`; a zero divisor and the one overflowing division fail.
            if (b == 0 || (b == -1 && a == std::numeric_limits<std::int64_t>::min())) [[unlikely]]
                return false;
            r = C == LinkCode::DivI || C == LinkCode::DivIRight ? a / b : a % b;
        }
        bits = std::bit_cast<std::uint64_t>(r);
    } else {
        const auto* operand = x.get_if<double>();
        if (operand == nullptr) [[unlikely]]
            return false;
        const auto v = std::bit_cast<double>(bits);
        constexpr bool right = ((c - integer_link_codes) & 1) != 0;
        const double a = right ? *operand : v;
        const double b = right ? v : *operand;
        double r = 0;
        if constexpr (C == LinkCode::AddF || C == LinkCode::AddFRight)
            r = a + b;
        else if constexpr (C == LinkCode::SubF || C == LinkCode::SubFRight)
            r = a - b;
        else if constexpr (C == LinkCode::MulF || C == LinkCode::MulFRight)
            r = a * b;
        else
            r = a / b;
        bits = std::bit_cast<std::uint64_t>(r);
    }
    return true;
}

// A chain's function: of one or two links with their codes built in, or of any chain of T.
using Applied = FastBinding::Applied;
template <LinkCode A>
Applied apply_one(const FastBinding::Link* links, std::uint32_t, std::uint64_t bits) {
    const bool ok = apply_link<A>(*links[0].operand, bits);
    return {bits, ok};
}
template <LinkCode A, LinkCode B>
Applied apply_two(const FastBinding::Link* links, std::uint32_t, std::uint64_t bits) {
    const bool ok = apply_link<A>(*links[0].operand, bits) && apply_link<B>(*links[1].operand, bits);
    return {bits, ok};
}
template <class T>
Applied apply_chain(const FastBinding::Link* links, std::uint32_t count, std::uint64_t bits) {
    T v = std::bit_cast<T>(bits);
    const bool ok = apply_links(links, count, v);
    return {std::bit_cast<std::uint64_t>(v), ok};
}

template <std::size_t... I>
constexpr std::array<FastBinding::ApplyLinks, sizeof...(I)> one_link_table(std::index_sequence<I...>) {
    return {&apply_one<static_cast<LinkCode>(I)>...};
}
// Links of one type only: integers with integers, floats with floats.
template <std::size_t A, std::size_t... B>
constexpr std::array<FastBinding::ApplyLinks, sizeof...(B)> two_link_row(std::index_sequence<B...>) {
    return {((A < integer_link_codes) == (B < integer_link_codes)
                 ? &apply_two<static_cast<LinkCode>(A), static_cast<LinkCode>(B)>
                 : FastBinding::ApplyLinks{nullptr})...};
}
template <std::size_t... A>
constexpr std::array<std::array<FastBinding::ApplyLinks, link_codes>, sizeof...(A)> two_link_table(
    std::index_sequence<A...>) {
    return {two_link_row<A>(std::make_index_sequence<link_codes>())...};
}

// The function of a chain of `count` links (at least one) of type T.
template <class T>
FastBinding::ApplyLinks chain_function(const FastBinding::Link* links, std::uint32_t count) noexcept {
    static constexpr auto one = one_link_table(std::make_index_sequence<link_codes>());
    static constexpr auto two = two_link_table(std::make_index_sequence<link_codes>());
    if (count == 1) return one[static_cast<std::size_t>(link_code(links[0]))];
    if (count == 2)
        return two[static_cast<std::size_t>(link_code(links[0]))][static_cast<std::size_t>(link_code(links[1]))];
    return &apply_chain<T>;
}

// The words of `held` updated, into `next`; false when it is not an inline value of the
// update's type or a link fails.
[[gnu::always_inline]] inline bool updated_words(const FastBinding::Update& u, core::Value::Words held,
                                                 core::Value::Words& next) noexcept {
    if (held.tagged != u.tagged) [[unlikely]]
        return false;
    if (u.one_add) {
        std::uint64_t bits = held.bits;
        if (!apply_link<LinkCode::AddI>(*u.links[0].operand, bits)) [[unlikely]]
            return false;
        next = core::Value::Words{held.tagged, bits};
        return true;
    }
    const Applied applied = u.apply(u.links, u.link_count, held.bits);
    if (!applied.ok) [[unlikely]]
        return false;
    next = core::Value::Words{held.tagged, applied.bits};
    return true;
}

// An update (see `FastBinding::Update`): 0, the store's outflow, having stored the variable's
// new value; `not_done`, having changed nothing, when it must run as its operations.
[[gnu::always_inline]] inline std::uint32_t run_update(const FastBinding::Update& u, HeldCells& cells) {
    using Type = FastBinding::Update::Type;
    if (u.cells != nullptr) {
        // The cell read under its lock: no other write comes between the read and the store.
        // (A string is updated in local variables only.)
        cells.hold(u.cells);
        const bool done = u.cells->try_update_inline_held(
            *u.slot, [&u](core::Value::Words held, core::Value::Words& next)
                         __attribute__((always_inline)) { return updated_words(u, held, next); });
        return done ? 0 : not_done;
    }
    if (u.type != Type::Text) {
        // The slot holds an inline value of the update's type: its words are replaced as they are.
        core::Value::Words next;
        if (!updated_words(u, u.slot->words(), next)) [[unlikely]]
            return not_done;
        u.slot->store_words(next);
        return 0;
    }
    // `s = s + x`: the string grows in place when the variable is its only holder.
    core::Value& held = *u.slot;
    const auto* a = held.get_if<std::string>();
    const auto* b = u.links[0].operand->get_if<std::string>();
    if (a == nullptr || b == nullptr) [[unlikely]]
        return not_done;
    if (held.ref_count() == 1)
        append_text(*const_cast<std::string*>(a), *b);
    else
        join_text(held, *a, *b);
    return 0;
}

// The update of `a`, when its kernels are those of one (see `FastBinding::Update`): `a`
// stores into a local variable (a cell) the end of a chain of links that starts at a load
// of that variable, each link an operation with the value so far on one side and, on the
// other, a constant, a fixed slot or the load of another local variable; the op has no
// other dependency.
std::optional<FastBinding::Update> update_step(const FastBinding::Op& a, const FastBinding& b) {
    using Op = node::FastCode::Op;
    using Update = FastBinding::Update;
    const Kernel* const self = a.self;
    if (self == nullptr || self->frame.input_count < 2) return std::nullopt;
    Update u;
    if (self->code.op == Op::StoreLocal) {
        u.slot = self->memory;
    } else if (self->code.op == Op::StoreCell) {
        u.slot = self->code.entry;
        u.cells = self->code.cells;
    } else {
        return std::nullopt;
    }
    // A load and, per link, an operation and a load.
    const auto n = static_cast<std::size_t>(self - a.first);
    const std::size_t running = running_dependencies(a);
    if (running < 2 || running > 2 * FastBinding::max_links + 1 || n > Dependencies::most) return std::nullopt;
    Dependencies deps(a.first, n, b);
    auto is_load = [&](const Kernel& d) {
        return u.cells == nullptr ? d.code.op == Op::LoadLocal && d.memory == u.slot
                                  : d.code.op == Op::LoadCell && d.code.entry == u.slot;
    };
    auto is_link = [](const Kernel& d) {
        return integer_link(d.code.op) || float_link(d.code.op) || d.code.op == Op::ConcatText;
    };
    // Whether `v` carries the value: the load's output or a link's.
    auto carries = [&](const core::Value* v) {
        const std::size_t p = deps.producer(v);
        return p < n && (is_load(deps[p]) || is_link(deps[p]));
    };
    // From the stored value back to the load.
    FastBinding::Link links[FastBinding::max_links];
    std::uint32_t count = 0;
    const core::Value* value = self->in1;
    for (;;) {
        const std::size_t j = deps.producer(value);
        if (j == n || deps.used(j)) return std::nullopt;
        deps.use(j);
        const Kernel& d = deps[j];
        if (is_load(d)) break;
        if (count == FastBinding::max_links || d.frame.input_count != 2 || !is_link(d)) return std::nullopt;
        const bool right = carries(d.in1);
        if (right == carries(d.in0)) return std::nullopt;
        const core::Value* operand = deps.operand(right ? d.in0 : d.in1);
        if (operand == nullptr) return std::nullopt;
        links[count++] = commuted(FastBinding::Link{operand, d.code.op, right});
        value = right ? d.in1 : d.in0;
    }
    if (count == 0 || !deps.all_used()) return std::nullopt;
    // Every link of one type; a string only by one append to a local variable.
    const Op first = links[count - 1].op;
    if (first == Op::ConcatText) {
        if (count != 1 || links[0].value_right || u.cells != nullptr || links[0].operand == u.slot)
            return std::nullopt;
        u.type = Update::Type::Text;
    } else {
        const bool integer = integer_link(first);
        for (std::uint32_t i = 0; i < count; ++i)
            if (integer ? !integer_link(links[i].op) : !float_link(links[i].op)) return std::nullopt;
        u.type = integer ? Update::Type::Integer : Update::Type::Float;
    }
    u.link_count = count;
    std::reverse_copy(links, links + count, u.links);
    if (u.type == Update::Type::Integer) {
        u.tagged = reinterpret_cast<std::uintptr_t>(&core::type_of<std::int64_t>());
        u.apply = chain_function<std::int64_t>(u.links, count);
        u.one_add = count == 1 && link_code(u.links[0]) == LinkCode::AddI;
    } else if (u.type == Update::Type::Float) {
        u.tagged = reinterpret_cast<std::uintptr_t>(&core::type_of<double>());
        u.apply = chain_function<double>(u.links, count);
    }
    return u;
}

// A test (see `FastBinding::Test`): the outflow its comparison takes; `not_done`, having
// changed nothing, when it must run as its operations.
[[gnu::always_inline]] inline std::uint32_t run_test(const FastBinding::Test& t) noexcept {
    std::int64_t v = 0;
    if (t.cells != nullptr) {
        core::Value::Words words;
        if (!t.cells->try_read_words(*t.slot, words) ||
            words.tagged != reinterpret_cast<std::uintptr_t>(&core::type_of<std::int64_t>()))
            return not_done;
        v = std::bit_cast<std::int64_t>(words.bits);
    } else {
        const auto* held = t.slot->get_if<std::int64_t>();
        if (held == nullptr) [[unlikely]]
            return not_done;
        v = *held;
    }
    const auto* y = t.bound->get_if<std::int64_t>();
    if (y == nullptr) [[unlikely]]
        return not_done;
    if (t.apply != nullptr) {
        const Applied applied = t.apply(t.links, t.link_count, std::bit_cast<std::uint64_t>(v));
        if (!applied.ok) [[unlikely]]
            return not_done;
        v = std::bit_cast<std::int64_t>(applied.bits);
    }
    const unsigned order = static_cast<unsigned>((v > *y) - (v < *y) + 1);
    return ((t.holds >> order) & 1U) ^ 1U;
}

// The test of `a`, when its kernels are those of one (see `FastBinding::Test`): `a` branches
// (or loops) on a dependency that compares two 64-bit integers, one side the end of a chain
// of links that starts at a load of a local variable (a cell), each link an integer
// operation with the value so far on one side and, on the other, a constant, a fixed slot
// or the load of another local variable; the comparison's other side is such an operand
// too. The op has no other dependency.
std::optional<FastBinding::Test> test_step(const FastBinding::Op& a, const FastBinding& b) {
    using Op = node::FastCode::Op;
    using Link = FastBinding::Link;
    const Kernel* const self = a.self;
    if (self == nullptr || (self->code.op != Op::Branch && self->code.op != Op::Loop) || a.outflows_count < 2 ||
        self->frame.input_count < 1)
        return std::nullopt;
    // A load and, per link, an operation and a load; the comparison and a load.
    const auto n = static_cast<std::size_t>(self - a.first);
    if (running_dependencies(a) < 2 || n > Dependencies::most) return std::nullopt;
    Dependencies deps(a.first, n, b);
    auto is_load = [](const Kernel& d) { return d.code.op == Op::LoadLocal || d.code.op == Op::LoadCell; };
    // Whether `v` carries a value: a load's output or a link's.
    auto carries = [&](const core::Value* v) {
        const std::size_t p = deps.producer(v);
        return p < n && !deps.used(p) && (is_load(deps[p]) || integer_link(deps[p].code.op));
    };
    FastBinding::Test t;
    const std::size_t c = deps.producer(self->in0);
    if (c == n) return std::nullopt;
    const Kernel& test = deps[c];
    t.holds = holding_orders(test.code.op);
    if (t.holds == 0 || test.frame.input_count != 2) return std::nullopt;
    deps.use(c);
    // The value on the left where both sides could carry it.
    const bool mirrored = !carries(test.in0);
    if (mirrored) {
        if (!carries(test.in1)) return std::nullopt;
        t.holds = static_cast<std::uint8_t>(((t.holds & 1) << 2) | (t.holds & 2) | (t.holds >> 2));
    }
    const core::Value* value = mirrored ? test.in1 : test.in0;
    t.bound = deps.operand(mirrored ? test.in0 : test.in1);
    if (t.bound == nullptr) return std::nullopt;
    // From the compared value back to the load.
    Link links[FastBinding::max_links];
    std::uint32_t count = 0;
    for (;;) {
        const std::size_t j = deps.producer(value);
        if (j == n || deps.used(j)) return std::nullopt;
        deps.use(j);
        const Kernel& d = deps[j];
        if (d.code.op == Op::LoadLocal) {
            t.slot = d.memory;
            break;
        }
        if (d.code.op == Op::LoadCell) {
            t.slot = d.code.entry;
            t.cells = d.code.cells;
            break;
        }
        if (count == FastBinding::max_links || d.frame.input_count != 2 || !integer_link(d.code.op))
            return std::nullopt;
        const bool right = !carries(d.in0);
        if (right && !carries(d.in1)) return std::nullopt;
        const core::Value* other = deps.operand(right ? d.in0 : d.in1);
        if (other == nullptr) return std::nullopt;
        links[count++] = commuted(Link{other, d.code.op, right});
        value = right ? d.in1 : d.in0;
    }
    if (t.slot == nullptr || !deps.all_used()) return std::nullopt;
    t.loop = self->code.op == Op::Loop;
    t.pin = self->code.pin;
    t.link_count = count;
    std::reverse_copy(links, links + count, t.links);
    t.apply = count == 0 ? nullptr : chain_function<std::int64_t>(t.links, count);
    return t;
}

// An op's operation for a run of the state: the cell operations only where the run's
// resources are those of the cell (or absent); otherwise the kernel looks the cell up.
node::FastCode code_for_run(const node::FastCode& code, const GraphState& s) noexcept {
    using Op = node::FastCode::Op;
    const GraphResources* run = s.resources.get();
    if ((code.op == Op::LoadCell || code.op == Op::StoreCell) && run != nullptr && run != code.home)
        return node::FastCode{};
    return code;
}

// A kernel with its frame, its first inputs, output and memory slot where the operations
// read them. The state's memory slots stay where they are once every key has been written
// (see `bind`).
Kernel bound_kernel(const node::FastCode& code, std::uint8_t flags, node::FastKernel kernel,
                    const node::SyncClosure* closure, const node::FastFrame& frame, GraphState& s) noexcept {
    Kernel k{code, flags, nullptr, nullptr, nullptr, nullptr, kernel, closure, frame};
    if (frame.input_count > 0) k.in0 = frame.inputs[0];
    if (frame.input_count > 1) k.in1 = frame.inputs[1];
    if (frame.output_count > 0) k.out = frame.outputs;
    if (frame.memory_count > 0) k.memory = &s.memory_slot(frame.memory[0]);
    k.operation = operations[static_cast<std::size_t>(code.op)];
    return k;
}

// The state's binding of the graph's ops, made again when anything it points into moved.
[[gnu::noinline]] FastBinding& bind(const Graph& g, GraphState& s) {
    FastBinding* b = s.fast.get();
    if (b != nullptr && b->graph == &g && b->inputs == g.inputs.data() && b->ops == g.fast_ops.data() &&
        b->state == &s && b->values == s.values.data() && b->resources == s.resources.get() &&
        b->memory == s.memory_data()) [[likely]]
        return *b;
    if (b == nullptr || b->graph != &g || b->ops != g.fast_ops.data()) {
        s.fast = std::make_unique<FastBinding>();
        b = s.fast.get();
        b->scratch.resize(g.fast_scratch);
    }
    b->graph = &g;
    b->inputs = g.inputs.data();
    b->ops = g.fast_ops.data();
    b->state = &s;
    b->values = s.values.data();
    b->resources = s.resources.get();
    // Every memory slot of the graph, written once (left empty) so that the slots stay where
    // they are: the kernels hold their addresses.
    for (const MemoryKey key : g.memory_keys) (void)s.memory_slot(key);
    b->memory = s.memory_data();

    // The folded values, then the invariants' slots, which are computed again.
    std::uint64_t held_count = g.fast_folded.size();
    for (const FastPure& inv : g.fast_invariants) held_count = std::max(held_count, inv.output_offset + inv.output_count);
    b->held.assign(g.fast_folded.begin(), g.fast_folded.end());
    b->held.resize(held_count);
    b->invariants_state = FastBinding::Invariants::Stale;
    const char* const bases[4] = {reinterpret_cast<const char*>(g.inputs.data()),
                                  reinterpret_cast<const char*>(s.values.data()),
                                  reinterpret_cast<const char*>(b->scratch.data()),
                                  reinterpret_cast<const char*>(b->held.data())};
    b->refs.resize(g.fast_operands.size());
    for (std::size_t i = 0; i < g.fast_operands.size(); ++i) {
        const FastOperand o = g.fast_operands[i];
        b->refs[i] = reinterpret_cast<const core::Value*>(bases[o & 3] + (o & ~std::uint64_t{3}));
    }
    b->invariants.clear();
    for (const FastPure& inv : g.fast_invariants) {
        const NodeSlot& inv_slot = g.nodes[inv.node.index];
        b->invariants.push_back(bound_kernel(node::FastCode{}, 0, inv.kernel, inv.closure,
                                             node::FastFrame{b->refs.data() + inv.operands_begin,
                                                             inv.operands_count,
                                                             b->held.data() + inv.output_offset,
                                                             inv.output_count,
                                                             0,
                                                             s.resources.get(),
                                                             &b->error,
                                                             pure_pin,
                                                             g.memory_keys.data() + inv_slot.memory_begin,
                                                             inv_slot.memory_count,
                                                             &s,
                                                             false,
                                                             0},
                                             s));
    }
    // Every op's dependencies, then the op itself. The reserve keeps the kernels where they
    // are while they are added.
    const std::size_t n = g.fast_ops.size();
    b->kernels.clear();
    b->kernels.reserve(n + g.fast_pures.size());
    b->bound.assign(n, FastBinding::Op{});
    b->next.resize(g.outflows.size());
    for (std::size_t i = 0; i < n; ++i) {
        const FastOp& op = g.fast_ops[i];
        if (op.kernel == nullptr) continue;
        const NodeSlot& slot = g.nodes[i];
        Kernel* const first = b->kernels.data() + b->kernels.size();
        for (std::size_t j = op.pures_begin; j < op.pures_begin + op.pures_count; ++j) {
            const FastPure& p = g.fast_pures[j];
            const NodeSlot& pure_slot = g.nodes[p.node.index];
            b->kernels.push_back(bound_kernel(code_for_run(p.code, s), p.flags, p.kernel, p.closure,
                                              node::FastFrame{b->refs.data() + p.operands_begin,
                                                              p.operands_count,
                                                              b->scratch.data() + p.output_offset,
                                                              p.output_count,
                                                              0,
                                                              s.resources.get(),
                                                              &b->error,
                                                              pure_pin,
                                                              g.memory_keys.data() + pure_slot.memory_begin,
                                                              pure_slot.memory_count,
                                                              &s,
                                                              false,
                                                              0},
                                              s));
        }
        b->kernels.push_back(bound_kernel(code_for_run(op.code, s), op.flags, op.kernel, op.closure,
                                          node::FastFrame{b->refs.data() + op.operands_begin,
                                                          op.operands_count,
                                                          slot.output_count != 0 ? s.values.data() + slot.output_base
                                                                                 : nullptr,
                                                          slot.output_count,
                                                          slot.outflows_count,
                                                          s.resources.get(),
                                                          &b->error,
                                                          0,
                                                          g.memory_keys.data() + slot.memory_begin,
                                                          slot.memory_count,
                                                          &s,
                                                          false,
                                                          0},
                                          s));
        FastBinding::Op& bound = b->bound[i];
        bound.first = first;
        bound.self = first + op.pures_count;
        bound.checks = g.fast_checks.data() + op.checks_begin;
        bound.next = b->next.data() + slot.outflows_begin;
        bound.node = NodeId{static_cast<std::uint32_t>(i), slot.version};
        bound.steps = static_cast<std::uint32_t>(op.steps);
        bound.checks_count = op.checks_count;
        bound.outflows_count = slot.outflows_count;
        bound.again = FastBinding::Next{&bound, bound.node, bound.self->code.pin, bound.node, no_outflow};
        if (bound.self->code.op == node::FastCode::Op::Sequence && op.pures_count == 0 && op.checks_count == 0)
            bound.shape = FastBinding::Shape::Sequence;
    }
    for (std::size_t i = 0; i < g.outflows.size(); ++i) {
        const std::uint32_t target = g.fast_next[i];
        b->next[i] = {target != no_fast_op ? b->bound.data() + target : nullptr, g.outflows[i].target,
                      g.outflows[i].pin, NodeId{}, no_outflow};
    }
    for (std::size_t i = 0; i < g.nodes.size(); ++i) {
        const NodeSlot& slot = g.nodes[i];
        for (std::uint32_t k = 0; k < slot.outflows_count; ++k) {
            b->next[slot.outflows_begin + k].source = NodeId{static_cast<std::uint32_t>(i), slot.version};
            b->next[slot.outflows_begin + k].outflow = k;
        }
    }
    // The reserve keeps the counting steps where the ops point at them.
    b->counting.clear();
    b->counting.reserve(n);
    for (FastBinding::Op& a : b->bound) {
        if (std::optional<FastBinding::Counting> c = counting_step(a, *b)) {
            const FastBinding::Next& taken = c->then->next[0];
            if (taken.op != nullptr && taken.op->shape == FastBinding::Shape::Sequence && taken.pin == 0)
                c->sequence = taken.op;
            b->counting.push_back(*c);
            a.counting = &b->counting.back();
            a.shape = FastBinding::Shape::Counting;
            // The sequence comes back into this op by its last output (a for loop's step):
            // it runs the pair when re-entered there.
            auto* sequence = const_cast<FastBinding::Op*>(c->sequence);
            if (sequence != nullptr && sequence->outflows_count >= 2 &&
                sequence->next[sequence->outflows_count - 1].op == &a && sequence->self->memory != c->slot) {
                sequence->back = a.counting;
                b->counting.back().exit_steps = sequence->steps + c->steps;
                b->counting.back().round_steps = 2 * std::uint64_t{sequence->steps} + c->steps;
            }
        }
    }
    // Likewise the updates (stores) and the tests (branches and loops).
    b->updates.clear();
    b->updates.reserve(n);
    b->tests.clear();
    b->tests.reserve(n);
    for (FastBinding::Op& a : b->bound) {
        if (a.shape != FastBinding::Shape::General) continue;
        if (std::optional<FastBinding::Update> u = update_step(a, *b)) {
            b->updates.push_back(*u);
            a.update = &b->updates.back();
            a.shape = FastBinding::Shape::Update;
        } else if (std::optional<FastBinding::Test> t = test_step(a, *b)) {
            b->tests.push_back(*t);
            a.test = &b->tests.back();
            a.shape = FastBinding::Shape::Test;
        } else if (a.self != nullptr && running_dependencies(a) == 0) {
            a.shape = FastBinding::Shape::Plain;
        }
    }
    for (FastBinding::Op& a : b->bound) {
        if (a.self == nullptr || a.checks_count == 0) continue;
        a.checked = a.shape;
        a.shape = FastBinding::Shape::Checked;
    }
    return *b;
}

// `p` as it is. A choice between values that pass through here stays a branch: the
// compiler does not turn it into a conditional move, whose result waits for the condition.
template <class T>
[[gnu::always_inline]] inline T* as_is(T* p) noexcept {
    asm("" : "+r"(p));
    return p;
}

// The state of one run of the fast loop that its rare paths need. The hot path keeps its own
// few values in locals that never leave it (the op, the record it entered by, the steps
// counted, the number of re-entries held, the cell lock held) and hands them to the rare
// paths, which are out of line, as arguments.
struct FastRun {
    static constexpr std::uint32_t re_entry_room = 16;

    const Graph& g;
    GraphState& s;
    FastBinding& b;
    ActivationCounts* counts;
    // The record of an entry taken from the stack.
    FastBinding::Next origin;
    // The re-entries the ops of this run asked for, which belong on the stack above its
    // entries, oldest first. They stay here while only ops run (an op's kernels never look
    // at the stack) and move onto the stack, in order, before anything else can see it.
    // Each is the record the op enters by: its own (`Op::again`), or, for a re-entry at
    // another pin, one made in `made` at the same index.
    const FastBinding::Next* re_entries[re_entry_room];
    FastBinding::Next made[re_entry_room];
    // The cell lock kept across the loop's writes of cells; given up with the steps.
    HeldCells cells;
};

using FastOpRecord = FastBinding::Op;
using FastNext = FastBinding::Next;

inline StackEntry entry_of(const FastOpRecord* op, const FastNext* via) noexcept {
    return StackEntry{op->node, via->pin, via->source, via->outflow, 0};
}

// Moves the `held` re-entries onto the stack.
[[gnu::noinline]] void flush_re_entries(FastRun& r, std::uint32_t held) {
    for (std::uint32_t i = 0; i < held; ++i) {
        const FastNext& e = *r.re_entries[i];
        r.s.stack.push_back(StackEntry{e.node, e.pin, e.source, e.outflow, 0});
    }
}

// Leaves the loop with `next` on the stack, above the held re-entries.
[[gnu::noinline]] bool leave_with(FastRun& r, std::uint32_t held, const StackEntry& next) {
    flush_re_entries(r, held);
    r.s.stack.push_back(next);
    return true;
}

// Counts an op's activation as the general step does: each dependency under the node that
// asked for it, the op under its entry's source.
[[gnu::noinline]] void count_activation(const FastRun& r, const FastOpRecord* op, const FastNext* via) {
    const FastOp& c = r.g.fast_ops[op->node.index];
    const FastPure* info = r.g.fast_pures.data() + c.pures_begin;
    for (std::uint32_t j = 0; j < c.pures_count; ++j) r.counts->count(info[j].requester, no_outflow);
    r.counts->count(via->source, via->outflow);
}

// An op that stops before its store puts back the local variable its load took.
void put_back(const FastRun& r, const FastOpRecord* op, const Kernel* stopped) {
    const std::uint32_t t = r.g.fast_ops[op->node.index].taken;
    if (t == no_fast_op || op->first + t >= stopped) return;
    const Kernel& load = op->first[t];
    if (load.out->has_value()) move_value(*load.memory, *load.out);
}

// The kernel of the dependency `p` of `op` answered `answer` (declined or failed) instead of
// running it; the steps counted before the op are `steps`.
template <bool Count>
[[gnu::noinline]] bool dependency_stopped(FastRun& r, const FastOpRecord* op, const FastNext* via,
                                          std::uint64_t steps, std::uint32_t held, const Kernel* p,
                                          std::uint32_t answer) {
    put_back(r, op, p);
    flush_re_entries(r, held);
    if (answer == node::fast_declined) {
        // Nothing observable has happened to this entry yet: hand it over whole.
        r.s.steps = steps;
        r.s.stack.push_back(entry_of(op, via));
        return false;
    }
    // The steps the activation and the dependencies up to this one counted.
    const auto at = static_cast<std::uint32_t>(p - op->first);
    const FastPure* info = r.g.fast_pures.data() + r.g.fast_ops[op->node.index].pures_begin;
    steps += 1 + at;
    for (std::uint32_t j = 0; j <= at; ++j) steps += info[j].steps_before;
    if constexpr (Count)
        for (std::uint32_t j = 0; j <= at; ++j) r.counts->count(info[j].requester, no_outflow);
    r.s.steps = steps;
    const StackEntry failed{info[at].node, pure_pin, op->node, no_outflow, 0};
    node_failed<Mode::Fast>(r.g, r.s, failed, nullptr, p->frame.inputs, info[at].operands_count,
                            r.b.error.message());
    return true;
}

// The kernel of `op` itself declined or failed (`answer`); the steps are published.
[[gnu::noinline]] bool op_stopped(FastRun& r, const FastOpRecord* op, const FastNext* via, std::uint32_t held,
                                  std::uint32_t answer) {
    put_back(r, op, op->self);
    flush_re_entries(r, held);
    const NodeSlot* slot = &r.g.nodes[op->node.index];
    const Kernel& self = *op->self;
    if (answer == node::fast_declined)
        execute<Mode::Fast>(r.g, r.s, entry_of(op, via), slot, self.frame.inputs, self.frame.input_count,
                            slot->output_base, false, nullptr, false);
    else
        node_failed<Mode::Fast>(r.g, r.s, entry_of(op, via), nullptr, self.frame.inputs, self.frame.input_count,
                                r.b.error.message());
    return true;
}

// What an op's general activation (`run_general`) answers the fast loop: the outflow it
// continues with and the re-entry it asked for; or, `left`, that the loop is to return
// `reenter`.
struct GeneralAnswer {
    std::uint64_t reentry_pin = 0;
    std::uint32_t k = 0;
    bool reenter = false;
    bool left = false;
};

// An op's activation through its dependencies and its operation or kernel, out of line:
// the fast loop's own shapes keep the registers. `steps` are those counted before the op,
// whose own the caller adds.
template <bool Count>
[[gnu::noinline]] GeneralAnswer run_general(FastRun& r, const FastOpRecord* op, const FastNext* via,
                                            std::uint64_t steps, std::uint32_t held) {
    // Dependencies, in order. Each answers 0 on success.
    Kernel* const self = op->self;
    for (Kernel* p = op->first; p != self; ++p) {
        if ((p->flags & fast_held) != 0 || run_pure_code(*p) == 0) continue;
        r.s.steps = steps;
        r.cells.release();
        const std::uint32_t answer = p->kernel(*p->closure, p->frame);
        if (answer != 0) [[unlikely]]
            return {0, 0, dependency_stopped<Count>(r, op, via, steps, held, p, answer), true};
    }
    if constexpr (Count) count_activation(r, op, via);
    const std::uint64_t pin = via->pin;
    bool reenter = false;
    std::uint32_t k = run_flow_code(*self, pin, reenter, r.cells);
    if (k != not_done) return {self->code.pin, k, reenter, false};
    self->frame.pin = pin;
    self->frame.reenter = false;
    r.s.steps = steps + op->steps;
    r.cells.release();
    k = self->kernel(*self->closure, self->frame);
    if (k >= op->outflows_count && (k == node::fast_declined || k == node::fast_failed)) [[unlikely]]
        return {0, 0, op_stopped(r, op, via, held, k), true};
    return {self->frame.reentry_pin, k, self->frame.reenter, false};
}

// Computes the graph's invariants for the values its entries were started with. One whose
// kernel does not give its outputs (an input of another type, a failure) leaves every op to
// the general step until the next start, which runs them where the graph asks for them.
[[gnu::noinline]] void compute_invariants(FastBinding& b) {
    b.invariants_state = FastBinding::Invariants::Ready;
    for (Kernel& k : b.invariants) {
        const std::uint32_t answer = k.kernel(*k.closure, k.frame);
        if (answer != 0 || !k.out->has_value()) {
            b.invariants_state = FastBinding::Invariants::Failed;
            return;
        }
    }
}

// The fast loop. Runs the stack's top entry when it is a compiled op that is ready, then
// follows each continuation directly, without going through the stack, for as long as the
// next node is a ready op too; when a chain ends, it goes on with the latest re-entry, or
// with the stack's new top entry in the same way. Every activation counts the steps, leaves
// the stack and the value table, logs and fails exactly as the fused driver's general step
// would; pure dependencies write their outputs to the binding's scratch buffer, where
// nothing else reads them. Returns false, the stack as the general step expects it, when the
// top entry is left to the general step (not compiled, not ready, a catch entry, or a
// dependency's kernel declined).
//
// Kept out of line: inlined into the driver's loop, it measured slower.
//
// Invariants: the entry being run is on no stack; the value table neither grows nor
// shrinks while the loop runs (the paths that could change it return), so its size check
// holds for the whole loop and the bound frames stay valid; a fixed slot that holds a value
// keeps one (ops write values, never empty slots).
//
// With `Count`, each activation is counted in `counts` as the fused driver's general step
// counts it: every dependency under the node that asked for it, the op under its entry's
// source; an op whose dependency fails counts the dependencies up to that one.
//
// Once the steps counted reach `step_limit`, the loop leaves before the next activation, with
// that activation on the stack, as it leaves for an op whose inputs are not ready.
template <bool Count>
[[gnu::noinline]] bool run_fast(const Graph& g, GraphState& s, ActivationCounts* counts, std::uint64_t step_limit) {
    using Shape = FastBinding::Shape;
    if (s.stack.empty()) return false;
    const StackEntry& start = s.stack.back();
    const FastOp* first_op = fast_op(g, start.target);
    if (first_op == nullptr || start.catch_flag != 0 || !op_ready(g, s, *first_op)) return false;

    FastBinding& b = bind(g, s);
    if (b.invariants_state != FastBinding::Invariants::Ready) [[unlikely]] {
        if (b.invariants_state == FastBinding::Invariants::Stale) compute_invariants(b);
        if (b.invariants_state == FastBinding::Invariants::Failed) return false;
    }
    // No activation of this loop marks pure outputs, so forgetting the marks once here does
    // what forgetting them after each activation would.
    s.clear_pure_outputs();
    FastRun r{g, s, b, counts, FastNext{nullptr, start.target, start.pin, start.source, start.source_outflow}, {}, {}, {}};
    // The entry being run: its op, and `via`, the record it entered through, which holds its
    // pin and where it came from: an outflow's record when it came from an op, its re-entry's
    // when it re-enters, else `r.origin`. A re-entry asked for by the activation may take
    // the place of the record `via` points at: `via` is not read once the activation has run.
    const FastOpRecord* op = b.bound.data() + start.target.index;
    const FastNext* via = &r.origin;
    s.stack.pop_back();
    // The steps counted, kept here while the loop runs (a memory operand would make every
    // activation wait for the previous one's store) and written back to the state before
    // anything else can read them: before every kernel and every call out, and on leaving.
    std::uint64_t steps = s.steps;
    std::uint32_t held = 0;  // re-entries in `r.re_entries`
    HeldCells& cells = r.cells;
    auto publish = [&] {
        s.steps = steps;
        cells.release();
    };

    for (;;) {
        if (steps >= step_limit) [[unlikely]] {
            publish();
            return leave_with(r, held, entry_of(op, via));
        }
        std::uint32_t k = 0;
        bool reenter = false;
        std::uint64_t reentry_pin = 0;
        Shape shape = op->shape;
    dispatch:
        if (shape == Shape::Sequence) {
            Kernel& self = *op->self;
            // Re-entered to go on with its last output, which enters the counting step that
            // comes back into it (a for loop's step): the sequence, the step and, when the
            // step's branch takes its first outflow, the sequence at its flow input again,
            // as one operation. Each is counted as it would have been; the sequence's memory
            // ends as its step at the flow input leaves it, the index of its first output.
            const FastBinding::Counting* back = op->back;
            const std::uint64_t* index =
                back != nullptr && via->pin != 0 ? self.memory->get_if<std::uint64_t>() : nullptr;
            if (index != nullptr && *index + 2 == self.code.count &&
                (back->unchecked || (bound_inputs_set(s, *back->op) && bound_inputs_set(s, *back->then))) &&
                (k = run_counting(*back)) != not_done) {
                if constexpr (Count) {
                    count_activation(r, op, via);
                    count_activation(r, back->op, &op->next[self.code.count - 1]);
                    count_activation(r, back->then, &back->op->next[0]);
                }
                if (k == 0) {
                    if constexpr (Count) count_activation(r, op, &back->then->next[0]);
                    steps += back->round_steps;
                    self.memory->assign_inline(std::uint64_t{0});
                    reenter = true;
                    reentry_pin = self.code.pin;
                } else {
                    steps += back->exit_steps;
                    self.memory->reset();
                    op = back->then;
                }
            } else {
                steps += op->steps;
                if constexpr (Count) count_activation(r, op, via);
                reentry_pin = self.code.pin;
                k = sequence_step(*self.memory, via->pin, self.code.count, reenter);
            }
        } else if (shape == Shape::Counting &&
                   (op->counting->unchecked || bound_inputs_set(s, *op->counting->then)) &&
                   (k = run_counting(*op->counting)) != not_done) {
            // The op and its successor in one: both counted as they would have been; the
            // successor entered through the op's first outflow. (It may go round a loop
            // without a hand-off back.)
            cells.yield_to_waiters();
            const FastBinding::Counting& counting = *op->counting;
            steps += counting.steps;
            if constexpr (Count) {
                count_activation(r, op, via);
                count_activation(r, counting.then, &op->next[0]);
            }
            op = counting.then;
            if (k == 0 && counting.sequence != nullptr) {
                // And the sequence the branch goes on into, at its flow input.
                via = &op->next[0];
                op = counting.sequence;
                steps += op->steps;
                if constexpr (Count) count_activation(r, op, via);
                Kernel& self = *op->self;
                reentry_pin = self.code.pin;
                k = sequence_step(*self.memory, via->pin, self.code.count, reenter);
            }
        } else if (shape == Shape::Update && (k = run_update(*op->update, cells)) != not_done) {
            steps += op->steps;
            if constexpr (Count) count_activation(r, op, via);
        } else if (shape == Shape::Test && (k = run_test(*op->test)) != not_done) {
            steps += op->steps;
            if constexpr (Count) count_activation(r, op, via);
            if (op->test->loop && k == 0) {
                reenter = true;
                reentry_pin = op->test->pin;
            }
        } else if (shape == Shape::Plain &&
                   (k = run_flow_code(*op->self, via->pin, reenter, cells)) != not_done) {
            // No dependencies: the op's own operation.
            steps += op->steps;
            if constexpr (Count) count_activation(r, op, via);
            reentry_pin = op->self->code.pin;
        } else if (shape == Shape::Checked) [[unlikely]] {
            // An op that reads fixed slots: entered as its own shape once they hold values.
            if (!bound_inputs_set(s, *op)) {
                publish();
                return leave_with(r, held, entry_of(op, via));
            }
            shape = op->checked;
            goto dispatch;
        } else {
            const GeneralAnswer a = run_general<Count>(r, op, via, steps, held);
            if (a.left) [[unlikely]]
                return a.reenter;
            steps += op->steps;
            k = a.k;
            reenter = a.reenter;
            reentry_pin = a.reentry_pin;
        }
        // What `call` leaves: the re-entry the op asked for, under the continuation.
        if (reenter) {
            if (held == FastRun::re_entry_room) [[unlikely]] {
                flush_re_entries(r, held);
                held = 0;
            }
            const FastNext* record = &op->again;
            if (reentry_pin != record->pin) [[unlikely]] {
                r.made[held] = FastNext{op, op->node, reentry_pin, op->node, no_outflow};
                record = &r.made[held];
            }
            r.re_entries[held++] = record;
        }
        if (k < op->outflows_count) {
            // The record of outflow 0 or 1 is picked by a branch, not computed from `k`: the
            // processor then predicts it and starts on the next op before the activation's
            // outcome (a comparison, say) is known.
            if (k == 0)
                via = as_is(op->next);
            else if (k == 1)
                via = as_is(op->next + 1);
            else
                via = op->next + k;
            if (via->op != nullptr) {
                if (via->op <= op) cells.yield_to_waiters();
                op = via->op;
                continue;
            }
            if (!via->node.is_null()) {
                // A node without an op: the general step takes it from the stack.
                publish();
                return leave_with(r, held, StackEntry{via->node, via->pin, via->source, via->outflow, 0});
            }
        }
        // The chain ended: go on with the latest re-entry, or with the stack's top entry
        // when it is an op too.
        if (held != 0) {
            cells.yield_to_waiters();
            via = r.re_entries[--held];
            op = via->op;
            continue;
        }
        publish();
        if (s.stack.empty()) return true;
        const StackEntry& top = s.stack.back();
        if (top.target.index >= b.bound.size() || top.catch_flag != 0) return true;
        op = b.bound.data() + top.target.index;
        if (op->self == nullptr || op->node != top.target || !bound_inputs_set(s, *op)) return true;
        r.origin = FastNext{nullptr, top.target, top.pin, top.source, top.source_outflow};
        via = &r.origin;
        s.stack.pop_back();
    }
}

// One step of the stepper (`virt` null) or of the fast driver (`virt` empty).
template <Mode M>
Kind step_core(const Graph& g, GraphState& s, Virtual* virt, StepOutcome* out) {
    const NodeSlot* slot = nullptr;
    StackEntry top;
    for (;;) {
        if (s.stack.empty()) return Kind::Finished;
        top = s.stack.back();
        slot = g.node(top.target);
        if (slot != nullptr) break;
        s.stack.pop_back();
    }
    ++s.steps;
    if constexpr (M != Mode::Fast) {
        out->node = top.target;
        out->pin = top.pin;
    }
    return activate<M>(g, s, top, slot, virt, out);
}

template <Mode M>
StepOutcome step_record(const Graph& g, GraphState& s) {
    StepOutcome out;
    out.kind = step_core<M>(g, s, nullptr, &out);
    return out;
}

// Runs the fused driver until the stack is empty, or until `step_limit` steps have been
// counted; returns how many failures left the stack empty (no catch took them).
std::size_t run_fused(const Graph& graph, GraphState& state, Virtual& virt, std::uint64_t step_limit = UINT64_MAX) {
    std::size_t uncaught = 0;
    while (state.steps < step_limit) {
        if (virt.counts != nullptr ? run_fast<true>(graph, state, virt.counts, step_limit)
                                   : run_fast<false>(graph, state, nullptr, step_limit))
            continue;
        const Kind kind = step_core<Mode::Fast>(graph, state, &virt, nullptr);
        if (kind == Kind::Finished) break;
        if ((kind == Kind::NodeError || kind == Kind::InputError || kind == Kind::AlreadyRunning) &&
            state.stack.empty())
            ++uncaught;
    }
    return uncaught;
}

// The dependencies' outputs are not kept beyond a run.
void drop_scratch(GraphState& state) {
    if (state.fast)
        for (core::Value& v : state.fast->scratch) v.reset();
}

// Runs to the end, applying spawned branches as they come. `fused` evaluates pure inputs in
// place; otherwise one stepper step at a time.
void drive(const Graph& graph, GraphState& state, bool fused) {
    Virtual virt;
    for (;;) {
        if (fused) {
            run_fused(graph, state, virt);
        } else {
            while (Runner::step_plain(graph, state).kind != Kind::Finished) {
            }
        }
        // Spawned branches are complete at once: run them one after the other.
        auto it = std::find_if(state.pending.begin(), state.pending.end(),
                               [](const PendingFuture& p) { return p.future && p.future->is_ready(); });
        if (it == state.pending.end()) break;
        const NodeId node = it->node;
        AsyncCompletion completion = it->future->take_ready();
        state.pending.erase(it);
        (void)Runner::complete_async(graph, state, node, std::move(completion));
    }
    drop_scratch(state);
}

}  // namespace

std::expected<void, GraphError> Runner::start(const Graph& graph, GraphState& state, NodeId node,
                                              std::vector<core::Value> inputs) {
    const NodeSlot* slot = graph.node(node);
    if (slot == nullptr) support::fatal("invalid node id");
    if (slot->kind != NodeSlotKind::EventEntry && slot->kind != NodeSlotKind::FunctionEntry)
        return std::unexpected(GraphError("can only start execution with entry nodes"));
    std::unique_ptr<const RegistryLink::Access> access;
    if (graph.registry) {
        access = graph.registry->read();
        if (!access) return std::unexpected(GraphError("registry lock poisoned"));
    }
    const NodeMeta* meta = graph.meta ? graph.meta->nodes.get(node) : nullptr;
    if (meta == nullptr) support::fatal("entry node without pin metadata");
    const std::vector<DataOutputMeta>& outputs = meta->data_outputs;
    if (outputs.size() != inputs.size()) {
        const std::string_view name = graph.node_name(node);
        return std::unexpected(GraphError::at_node(
            fmt::format("expected {} inputs for {}, got {}", outputs.size(), name, inputs.size()), name));
    }
    if (slot->output_base + outputs.size() > state.values.size()) support::fatal("value slot outside the value table");
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (access && inputs[i].has_value()) {
            const std::optional<DataTypeId> type = access->data_type_of(*inputs[i].type());
            if (type && *type != outputs[i].type) {
                return std::unexpected(GraphError::at_pin(
                    fmt::format("expected input to be of type {}, got {}", access->type_display_name(outputs[i].type),
                                access->type_display_name(*type)),
                    graph.node_name(node), err::PinDirection::Out, outputs[i].name));
            }
        }
        state.values[slot->output_base + i] = std::move(inputs[i]);
    }
    // The invariants follow the values the entry was started with.
    if (state.fast) state.fast->invariants_state = FastBinding::Invariants::Stale;
    const std::span<const Outflow> outflows = graph.outflows_of(*slot);
    if (outflows.empty()) support::fatal("entry node without flow outputs");
    if (!outflows[0].target.is_null())
        state.stack.push_back(StackEntry{outflows[0].target, outflows[0].pin, node, 0, 0});
    return {};
}

StepOutcome Runner::step(const Graph& graph, GraphState& state) { return step_record<Mode::Snap>(graph, state); }

StepOutcome Runner::step_plain(const Graph& graph, GraphState& state) {
    return step_record<Mode::Plain>(graph, state);
}

std::optional<GraphError> outcome_to_error(StepOutcome& outcome) {
    switch (outcome.kind) {
        case Kind::InputError:
        case Kind::NodeError:
            return GraphError(std::move(outcome.message), std::move(outcome.path));
        case Kind::AlreadyRunning:
            return GraphError(std::string(node_already_running_text));
        default:
            return std::nullopt;
    }
}

std::expected<StepKind, GraphError> Runner::run_step(const Graph& graph, GraphState& state) {
    StepOutcome outcome = step_plain(graph, state);
    switch (outcome.kind) {
        case Kind::Finished:
            return StepKind::Finished;
        case Kind::InputPending:
            return StepKind::InputPending;
        case Kind::Executed:
            return StepKind::Executed;
        case Kind::AsyncStarted:
            return StepKind::AsyncStarted;
        default:
            return std::unexpected(*outcome_to_error(outcome));
    }
}

void ActivationCounts::prepare(const Graph& graph) {
    if (graph_ == &graph && by_outflow_.size() == graph.outflows.size() && by_node_.size() == graph.nodes.size())
        return;
    graph_ = &graph;
    by_outflow_.assign(graph.outflows.size(), 0);
    by_node_.assign(graph.nodes.size(), 0);
    outflow_owner_.assign(graph.outflows.size(), 0);
    for (std::uint32_t i = 0; i < graph.nodes.size(); ++i) {
        const NodeSlot& n = graph.nodes[i];
        for (std::uint32_t k = 0; k < n.outflows_count; ++k) outflow_owner_[n.outflows_begin + k] = i;
    }
    others_.clear();
    order_.clear();
}

void ActivationCounts::count(NodeId source, std::uint64_t outflow) {
    if (source.is_null()) return;
    if (const NodeSlot* slot = graph_->node(source)) {
        if (outflow == no_outflow) {
            bump(by_node_[source.index], by_outflow_.size() + source.index);
            return;
        }
        if (outflow < slot->outflows_count) {
            const std::uint64_t cell = slot->outflows_begin + outflow;
            bump(by_outflow_[cell], cell);
            return;
        }
    }
    for (Activations& o : others_) {
        if (o.source == source && o.outflow == outflow) {
            ++o.n;
            return;
        }
    }
    order_.push_back(by_outflow_.size() + by_node_.size() + others_.size());
    others_.push_back(Activations{source, outflow, 1});
}

std::vector<ActivationCounts::Activations> ActivationCounts::take() {
    std::vector<Activations> out;
    out.reserve(order_.size());
    const std::uint64_t outflows = by_outflow_.size();
    const std::uint64_t nodes = by_node_.size();
    for (const std::uint64_t cell : order_) {
        if (cell < outflows) {
            const std::uint32_t i = outflow_owner_[cell];
            const NodeSlot& n = graph_->nodes[i];
            out.push_back(Activations{NodeId{i, n.version}, cell - n.outflows_begin, std::exchange(by_outflow_[cell], 0)});
        } else if (cell < outflows + nodes) {
            const auto i = static_cast<std::uint32_t>(cell - outflows);
            out.push_back(Activations{NodeId{i, graph_->nodes[i].version}, no_outflow, std::exchange(by_node_[i], 0)});
        } else {
            out.push_back(others_[cell - outflows - nodes]);
        }
    }
    others_.clear();
    order_.clear();
    return out;
}

std::size_t Runner::run(const Graph& graph, GraphState& state, ActivationCounts* counts, std::uint64_t step_limit) {
    Virtual virt;
    virt.counts = counts;
    const std::size_t uncaught = run_fused(graph, state, virt, step_limit);
    drop_scratch(state);
    return uncaught;
}

std::expected<std::vector<core::Value>, GraphError> Runner::call_function(const Graph& graph, GraphState& state,
                                                                          Driver driver) {
    if (std::holds_alternative<MacroKind>(graph.kind)) support::fatal("unable to execute a macro");
    drive(graph, state, driver == Driver::Fused);
    std::vector<core::Value> returned = std::move(state.returned);
    state.returned.clear();
    if (const auto* function = std::get_if<FunctionKind>(&graph.kind)) {
        if (function->output_types.empty()) return std::vector<core::Value>{};
        if (returned.empty())
            return std::unexpected(GraphError("function did not return, make sure flow ends at a return node"));
        return returned;
    }
    return std::vector<core::Value>{};
}

std::expected<std::vector<core::Value>, GraphError> Runner::call(const Graph& graph, GraphState& state, NodeId node,
                                                                 std::vector<core::Value> inputs, Driver driver) {
    if (auto started = start(graph, state, node, std::move(inputs)); !started)
        return std::unexpected(std::move(started.error()));
    return call_function(graph, state, driver);
}

std::expected<void, GraphError> Runner::complete_async(const Graph& graph, GraphState& state, NodeId node,
                                                       AsyncCompletion completion) {
    auto append = [&state](std::vector<StackEntry>& stack) {
        state.stack.insert(state.stack.end(), stack.begin(), stack.end());
    };
    if (completion.branch) {
        append(completion.stack);
        return {};
    }
    if (!state.remove_running(node))
        return std::unexpected(GraphError("internal error: node is expected to be running, but is not"));
    if (completion.error) {
        // The error unwinds the saved stack to its nearest catch entry; the rest resumes.
        unwind(completion.stack);
        append(completion.stack);
        return std::unexpected(GraphError::at_node(completion.error->message(), graph.node_name(node)));
    }
    const NodeSlot* slot = graph.node(node);
    if (slot == nullptr) support::fatal("invalid node id");
    if (slot->output_base + slot->output_count > state.values.size())
        support::fatal("value slot outside the value table");
    if (completion.outputs.size() != slot->output_count) {
        return std::unexpected(GraphError::at_node(
            fmt::format("mismatched output count, {} != {}", slot->output_count, completion.outputs.size()),
            graph.node_name(node)));
    }
    for (std::size_t i = 0; i < completion.outputs.size(); ++i)
        state.values[slot->output_base + i] = std::move(completion.outputs[i]);
    append(completion.stack);
    return {};
}

namespace {

// The executor's engine operation, when the node has the pins it works on.
node::FastCode code_for(const node::SyncClosure& closure, std::size_t inputs, std::uint64_t outputs,
                        std::uint64_t outflows, std::uint64_t memory) {
    using Op = node::FastCode::Op;
    node::FastCode code = closure.fast_code();
    bool fits = false;
    switch (code.op) {
        case Op::None:
            return code;
        case Op::AddI64:
        case Op::SubI64:
        case Op::MulI64:
        case Op::LessI64:
        case Op::LessEqualI64:
        case Op::GreaterI64:
        case Op::GreaterEqualI64:
        case Op::LessF64:
        case Op::LessEqualF64:
        case Op::GreaterF64:
        case Op::GreaterEqualF64:
        case Op::AddF64:
        case Op::SubF64:
        case Op::MulF64:
        case Op::DivF64:
        case Op::DivI64:
        case Op::RemI64:
        case Op::EqualI64:
        case Op::NotEqualI64:
        case Op::EqualF64:
        case Op::NotEqualF64:
        case Op::EqualBool:
        case Op::NotEqualBool:
            fits = inputs >= 2 && outputs >= 1;
            break;
        case Op::ConcatText:
            fits = inputs == 2 && outputs >= 1;
            break;
        case Op::Branch:
        case Op::Loop:
            fits = inputs >= 1 && outflows >= 2;
            break;
        case Op::LoadLocal:
            fits = outputs >= 1 && memory >= 1;
            break;
        case Op::StoreLocal:
            fits = inputs >= 2 && outflows >= 1 && memory >= 1;
            break;
        case Op::LoadCell:
            fits = outputs >= 1 && code.cells != nullptr && code.entry != nullptr;
            break;
        case Op::StoreCell:
            fits = inputs >= 2 && code.cells != nullptr && code.entry != nullptr;
            break;
        case Op::Sequence:
            fits = code.count != 0 && outflows == code.count && memory >= 1;
            break;
        case Op::ForEach:
            fits = inputs >= 1 && outputs >= 2 && outflows >= 2 && memory >= 1;
            break;
    }
    return fits ? code : node::FastCode{};
}

// Compiles one flow node's op; false when some dependency cannot be compiled (an input not
// set, an asynchronous or gone source, a source without a kernel or without outputs, a
// cycle) or when the node reads its own outputs.
class FastCompiler {
public:
    explicit FastCompiler(Graph& g) : g_(g) {}

    bool compile(NodeId self, const NodeSlot& slot, FastOp& op) {
        pures_.clear();
        operands_.clear();
        checks_.clear();
        offsets_.clear();
        entering_.clear();
        scratch_ = 0;
        entered_ = 0;
        const std::span<const InputRef> inputs = g_.inputs_of(slot);
        for (const InputRef& in : inputs) {
            if (!look_ahead(in, self)) return false;
            if (in.kind == InputRef::Kind::Link && !in.source_pure && in.slot - slot.output_base < slot.output_count)
                return false;
        }
        std::vector<FastOperand> own;
        for (const InputRef& in : inputs) own.push_back(operand(in));

        op.kernel = slot.fast;
        op.closure = slot.sync;
        op.code = code_for(*slot.sync, inputs.size(), slot.output_count, slot.outflows_count, slot.memory_count);
        mark_takes(slot, own, op);
        op.version = slot.version;
        op.pures_begin = static_cast<std::uint32_t>(g_.fast_pures.size());
        op.pures_count = static_cast<std::uint32_t>(pures_.size());
        g_.fast_pures.insert(g_.fast_pures.end(), pures_.begin(), pures_.end());
        // Dependency operands were numbered from 0; move them behind the graph's operands.
        const auto base = static_cast<std::uint32_t>(g_.fast_operands.size());
        for (std::size_t i = op.pures_begin; i < g_.fast_pures.size(); ++i) g_.fast_pures[i].operands_begin += base;
        g_.fast_operands.insert(g_.fast_operands.end(), operands_.begin(), operands_.end());
        op.operands_begin = static_cast<std::uint32_t>(g_.fast_operands.size());
        op.operands_count = static_cast<std::uint32_t>(own.size());
        g_.fast_operands.insert(g_.fast_operands.end(), own.begin(), own.end());
        op.checks_begin = static_cast<std::uint32_t>(g_.fast_checks.size());
        op.checks_count = static_cast<std::uint32_t>(checks_.size());
        g_.fast_checks.insert(g_.fast_checks.end(), checks_.begin(), checks_.end());
        op.steps = 1 + pures_.size();
        for (const FastPure& p : pures_) op.steps += p.steps_before;
        g_.fast_scratch = std::max(g_.fast_scratch, scratch_);
        return true;
    }

private:
    // Where the op's operations may consume operands instead of copying them (`fast_take`):
    // - a string concatenation may grow its first operand in place when that operand is a
    //   dependency's output that nothing else in the op reads;
    // - a store into a local variable may move its value in on the same condition;
    // - the op's one load of the local variable it stores into may move the value out of the
    //   slot, since the op stores into the slot before anything else reads it (when it stops
    //   before the store, the fast loop puts the value back).
    // So `s = concat(s, x)` in a loop appends to one string instead of copying it each time.
    void mark_takes(const NodeSlot& slot, std::span<const FastOperand> own, FastOp& op) {
        constexpr std::uint64_t size = sizeof(core::Value);
        auto scratch_index = [](FastOperand o) -> std::optional<std::uint64_t> {
            if ((o & 3) != fast_base_scratch) return std::nullopt;
            return (o & ~std::uint64_t{3}) / size;
        };
        std::unordered_map<std::uint64_t, int> uses;
        for (const FastOperand o : operands_)
            if (auto i = scratch_index(o)) ++uses[*i];
        for (const FastOperand o : own)
            if (auto i = scratch_index(o)) ++uses[*i];
        auto single_use = [&](FastOperand o) {
            const auto i = scratch_index(o);
            return i && uses[*i] == 1;
        };
        using Op = node::FastCode::Op;
        for (FastPure& p : pures_)
            if (p.code.op == Op::ConcatText && single_use(operands_[p.operands_begin])) p.flags |= fast_take;
        if (op.code.op != Op::StoreLocal) return;
        if (single_use(own[1])) op.flags |= fast_take;
        const MemoryKey stored = g_.memory_of(slot)[0];
        std::uint32_t load = no_fast_op;
        for (std::uint32_t j = 0; j < pures_.size(); ++j) {
            const std::span<const MemoryKey> keys = g_.memory_of(g_.nodes[pures_[j].node.index]);
            if (std::find(keys.begin(), keys.end(), stored) == keys.end()) continue;
            if (load != no_fast_op || pures_[j].code.op != Op::LoadLocal) return;  // read elsewhere in the op
            load = j;
        }
        if (load == no_fast_op) return;
        pures_[load].flags |= fast_take;
        op.taken = load;
    }

    // What the fused driver's look-ahead does with one input of the node being gathered.
    bool look_ahead(const InputRef& in, NodeId requester) {
        switch (in.kind) {
            case InputRef::Kind::Unset:
                return false;
            case InputRef::Kind::Constant:
                return true;
            case InputRef::Kind::Link:
                break;
        }
        if (!in.source_pure) {
            // A function's parameters are written when it is called, all at once, and by
            // nothing else: the fast loop checks them once, when it starts. (An event graph's
            // entries start one at a time: an op keeps the check of an event's outputs, which
            // may not have come yet while another event's program runs.)
            std::vector<std::uint64_t>& checks = entry_slot(in) ? g_.fast_entry_slots : checks_;
            if (std::find(checks.begin(), checks.end(), in.slot) == checks.end()) checks.push_back(in.slot);
            return true;
        }
        if (offsets_.contains(in.source.index)) return true;
        if (std::find(entering_.begin(), entering_.end(), in.source.index) != entering_.end()) return false;
        const NodeSlot* source = g_.node(in.source);
        if (source == nullptr || source->kind != NodeSlotKind::Sync || source->output_count == 0) return false;
        const bool value_function = source->sync->value_function();
        if (source->fast == nullptr && !value_function) return false;
        ++entered_;
        entering_.push_back(in.source.index);
        const std::span<const InputRef> inputs = g_.inputs_of(*source);
        for (const InputRef& dep : inputs)
            if (!look_ahead(dep, in.source)) return false;
        entering_.pop_back();
        FastPure pure;
        pure.kernel = source->fast;
        pure.closure = source->sync;
        pure.code = code_for(*source->sync, inputs.size(), source->output_count, 0, source->memory_count);
        pure.node = in.source;
        pure.requester = requester;
        pure.operands_begin = static_cast<std::uint32_t>(operands_.size());
        pure.operands_count = static_cast<std::uint32_t>(inputs.size());
        for (const InputRef& dep : inputs) operands_.push_back(operand(dep));
        pure.steps_before = entered_;
        entered_ = 0;
        pure.output_count = static_cast<std::uint32_t>(source->output_count);
        pure.output_offset = scratch_;
        offsets_.emplace(in.source.index, scratch_);
        scratch_ += source->output_count;
        if (value_function && (fold(in.source, *source, inputs) || hold_invariant(in.source, *source, inputs)))
            pure.flags |= fast_held;
        // Without a kernel, only a dependency computed at the build can be part of an op.
        if (source->fast == nullptr && (pure.flags & fast_held) == 0) return false;
        pures_.push_back(pure);
        return true;
    }

    // Whether every input reads a value that cannot change: a constant or a folded output.
    [[nodiscard]] bool unchanging(std::span<const InputRef> inputs) const {
        return std::all_of(inputs.begin(), inputs.end(), [this](const InputRef& in) {
            return in.kind == InputRef::Kind::Constant ||
                   (in.kind == InputRef::Kind::Link && in.source_pure && folded_.contains(in.source.index));
        });
    }

    // Computes the outputs of the value function `source` once, where its inputs cannot
    // change, into `Graph::fast_folded`; false (nothing kept) when they can, or when the call
    // fails: the failure is then the activation's, each time it runs.
    bool fold(NodeId node, const NodeSlot& source, std::span<const InputRef> inputs) {
        if (folded_.contains(node.index)) return true;
        if (!unchanging(inputs)) return false;
        std::vector<const core::Value*> refs;
        refs.reserve(inputs.size());
        for (const InputRef& in : inputs)
            refs.push_back(in.kind == InputRef::Kind::Constant
                               ? &in.constant
                               : &g_.fast_folded[folded_.at(in.source.index) + in.source_output]);
        if (!fold_state_) fold_state_ = std::make_unique<GraphState>(RunTemplate{});
        GraphState& s = *fold_state_;
        s.values.assign(source.output_count, core::Value{});
        std::optional<StackEntry> continuation;
        ExecContext ctx(node, pure_pin, {}, g_.memory_of(source), s, continuation,
                        core::InputRefs(refs.data(), refs.size()), 0, source.output_count);
        if (!source.sync->call(ctx)) return false;
        if (!std::all_of(s.values.begin(), s.values.end(), [](const core::Value& v) { return v.has_value(); }))
            return false;
        folded_.emplace(node.index, g_.fast_folded.size());
        for (core::Value& v : s.values) g_.fast_folded.push_back(std::move(v));
        return true;
    }

    // Whether an input reads a function's parameter (its entry node's output).
    [[nodiscard]] bool entry_slot(const InputRef& in) const {
        if (in.kind != InputRef::Kind::Link || in.source_pure) return false;
        const NodeSlot* source = g_.node(in.source);
        return source != nullptr && source->kind == NodeSlotKind::FunctionEntry;
    }

    // Makes the value function `source` (with a kernel) one of the graph's invariants when
    // every input reads a constant, a folded value, a parameter or another invariant's
    // output; false otherwise.
    bool hold_invariant(NodeId node, const NodeSlot& source, std::span<const InputRef> inputs) {
        if (invariant_.contains(node.index)) return true;
        // Of constants alone it would fail at every start: it fails where the graph asks for it.
        if (source.fast == nullptr || unchanging(inputs)) return false;
        const bool fixed = std::all_of(inputs.begin(), inputs.end(), [this](const InputRef& in) {
            return in.kind == InputRef::Kind::Constant || entry_slot(in) ||
                   (in.kind == InputRef::Kind::Link && in.source_pure &&
                    (folded_.contains(in.source.index) || invariant_.contains(in.source.index)));
        });
        if (!fixed) return false;
        FastPure inv;
        inv.kernel = source.fast;
        inv.closure = source.sync;
        inv.node = node;
        inv.operands_begin = static_cast<std::uint32_t>(invariant_operands_.size());
        inv.operands_count = static_cast<std::uint32_t>(inputs.size());
        for (const InputRef& in : inputs) invariant_operands_.push_back(operand(in));
        inv.output_count = static_cast<std::uint32_t>(source.output_count);
        inv.output_offset = invariant_slots_;
        invariant_.emplace(node.index, invariant_slots_);
        invariant_slots_ += source.output_count;
        g_.fast_invariants.push_back(inv);
        return true;
    }

public:
    // Once every op is compiled: the invariants' slots follow the folded values, so their
    // operands (marked by `invariant_mark`) get their places; the invariants' own operands
    // go behind the graph's.
    void place_invariants() {
        constexpr std::uint64_t size = sizeof(core::Value);
        const std::uint64_t first = g_.fast_folded.size();
        auto place = [&](FastOperand& o) {
            if ((o & invariant_mark) != 0) o = ((o & ~invariant_mark & ~std::uint64_t{3}) / size + first) * size | fast_base_folded;
        };
        for (FastOperand& o : g_.fast_operands) place(o);
        for (FastOperand& o : invariant_operands_) place(o);
        const auto base = static_cast<std::uint32_t>(g_.fast_operands.size());
        for (FastPure& inv : g_.fast_invariants) {
            inv.operands_begin += base;
            inv.output_offset += first;
        }
        g_.fast_operands.insert(g_.fast_operands.end(), invariant_operands_.begin(), invariant_operands_.end());
    }

private:
    // An operand that reads an invariant's output, until `place_invariants` places it.
    static constexpr std::uint64_t invariant_mark = std::uint64_t{1} << 63;

    [[nodiscard]] FastOperand operand(const InputRef& in) const {
        constexpr std::uint64_t size = sizeof(core::Value);
        if (in.kind == InputRef::Kind::Link && in.source_pure) {
            if (const auto v = invariant_.find(in.source.index); v != invariant_.end())
                return (v->second + in.source_output) * size | fast_base_folded | invariant_mark;
        }
        if (in.kind == InputRef::Kind::Constant) {
            const auto offset = reinterpret_cast<const char*>(&in.constant) - reinterpret_cast<const char*>(g_.inputs.data());
            return static_cast<std::uint64_t>(offset) | fast_base_constants;
        }
        if (!in.source_pure) return in.slot * size | fast_base_values;
        if (const auto f = folded_.find(in.source.index); f != folded_.end())
            return (f->second + in.source_output) * size | fast_base_folded;
        return (offsets_.at(in.source.index) + in.source_output) * size | fast_base_scratch;
    }

    Graph& g_;
    std::vector<FastPure> pures_;
    std::vector<FastOperand> operands_;
    std::vector<std::uint64_t> checks_;
    std::unordered_map<std::uint32_t, std::uint64_t> offsets_;
    // By node index, for the whole graph: where a folded dependency's outputs begin in
    // `Graph::fast_folded`.
    std::unordered_map<std::uint32_t, std::uint64_t> folded_;
    // Likewise for the invariants, by their slots' offset among themselves.
    std::unordered_map<std::uint32_t, std::uint64_t> invariant_;
    std::vector<FastOperand> invariant_operands_;
    std::uint64_t invariant_slots_ = 0;
    std::unique_ptr<GraphState> fold_state_;  // where folding calls write their outputs
    std::vector<std::uint32_t> entering_;
    std::uint64_t scratch_ = 0;
    std::uint32_t entered_ = 0;
};

static_assert(alignof(core::Value) >= 4 && alignof(InputRef) >= 4, "operand offsets keep two low bits free");

}  // namespace

void compile_fast_ops(Graph& graph) {
    graph.fast_ops.assign(graph.nodes.size(), FastOp{});
    graph.fast_pures.clear();
    graph.fast_operands.clear();
    graph.fast_checks.clear();
    graph.fast_next.clear();
    graph.fast_scratch = 0;
    graph.fast_folded.clear();
    graph.fast_entry_slots.clear();
    graph.fast_invariants.clear();
    FastCompiler compiler(graph);
    for (std::uint32_t i = 0; i < graph.nodes.size(); ++i) {
        const NodeSlot& slot = graph.nodes[i];
        if (slot.kind != NodeSlotKind::Sync || slot.pure || slot.fast == nullptr) continue;
        FastOp op;
        if (compiler.compile(NodeId{i, slot.version}, slot, op)) graph.fast_ops[i] = op;
    }
    compiler.place_invariants();
    graph.fast_next.assign(graph.outflows.size(), no_fast_op);
    for (std::size_t i = 0; i < graph.outflows.size(); ++i)
        if (fast_op(graph, graph.outflows[i].target) != nullptr) graph.fast_next[i] = graph.outflows[i].target.index;
}

}  // namespace exec_graph_runner::graph
