#include "exec-graph-runner/graph/runner.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/graph/async.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/graph/debug_log.hpp"
#include "exec-graph-runner/graph/program.hpp"
#include "exec-graph-runner/graph/resources.hpp"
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
             std::size_t n, std::uint64_t out_start, bool on_stack, StepOutcome* out) {
    if (slot->kind != NodeSlotKind::Sync && slot->kind != NodeSlotKind::Async)
        support::fatal("unable to execute node variant");

    const std::span<const Outflow> outflows = g.outflows_of(*slot);
    if constexpr (M == Mode::Fast) {
        // The executor's kernel: the same outcome as `call` without building a context or
        // an error value on success. A declined activation falls through to `call`.
        if (slot->fast != nullptr) {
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
// counted; returns how many failures left the stack empty (no catch took them). In line in
// both its callers: `Runner::run` is an event's run in the agent, one call each.
[[gnu::always_inline]] inline std::size_t run_fused(const Graph& graph, GraphState& state, Virtual& virt, std::uint64_t step_limit = UINT64_MAX) {
    std::size_t uncaught = 0;
    while (state.steps < step_limit) {
        // The compiled code runs what it can; each entry it cannot run takes one step here.
        if (run_compiled(graph, state, virt.counts, step_limit, uncaught)) continue;
        const Kind kind = step_core<Mode::Fast>(graph, state, &virt, nullptr);
        if (kind == Kind::Finished) break;
        if ((kind == Kind::NodeError || kind == Kind::InputError || kind == Kind::AlreadyRunning) &&
            state.stack.empty())
            ++uncaught;
    }
    return uncaught;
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
}

}  // namespace

void fail_activation(const Graph& graph, GraphState& state, const StackEntry& entry, const std::string& message) {
    node_failed<Mode::Fast>(graph, state, entry, nullptr, nullptr, 0, message);
}

// The (value slot, type) pairs a state remembers as checked; beyond them a start checks under the lock.
constexpr std::size_t max_agreed_types = 16;

namespace {

// Whether `inputs` are values of the types the last start kept.
[[gnu::always_inline]] inline bool same_types(const GraphState::LastStart& last,
                                             std::span<const core::Value> inputs) noexcept {
    for (std::size_t i = 0; i < inputs.size(); ++i)
        if (inputs[i].type() != last.types[i]) return false;
    return true;
}

// Whether a start of `node` with `inputs` repeats the last start that passed its checks (see `LastStart`).
[[gnu::always_inline]] inline bool repeats_last_start(const Graph& graph, const GraphState& state, NodeId node,
                                                     std::span<const core::Value> inputs) noexcept {
    const GraphState::LastStart& last = state.last_start;
    if (last.graph != &graph || last.node != node || last.count != inputs.size() ||
        last.fingerprint != graph.fingerprint || !same_types(last, inputs))
        return false;
    return graph.registry == nullptr || graph.registry->generation() == last.generation;
}

void keep_start(const Graph& graph, GraphState& state, NodeId node, std::span<const core::Value> inputs,
                std::uint64_t generation) noexcept {
    GraphState::LastStart& last = state.last_start;
    last.graph = nullptr;
    if (inputs.size() > GraphState::LastStart::max_types) return;
    for (std::size_t i = 0; i < inputs.size(); ++i) last.types[i] = inputs[i].type();
    last.graph = &graph;
    last.fingerprint = graph.fingerprint;
    last.generation = generation;
    last.node = node;
    last.count = static_cast<std::uint32_t>(inputs.size());
}

// The values into the entry's output slots.
[[gnu::always_inline]] inline void enter_values(GraphState& state, const NodeSlot& slot, std::span<core::Value> inputs) {
    if (slot.output_base + inputs.size() > state.values.size()) support::fatal("value slot outside the value table");
    for (std::size_t i = 0; i < inputs.size(); ++i) state.values[slot.output_base + i] = std::move(inputs[i]);
    // The invariants follow the values the entry was started with.
    invalidate_invariants(state);
}

// The entry's first outflow onto the stack.
[[gnu::always_inline]] inline void push_entry(const Graph& graph, GraphState& state, NodeId node, const NodeSlot& slot) {
    const std::span<const Outflow> outflows = graph.outflows_of(slot);
    if (outflows.empty()) support::fatal("entry node without flow outputs");
    if (!outflows[0].target.is_null())
        state.stack.push_back(StackEntry{outflows[0].target, outflows[0].pin, node, 0, 0});
}

[[gnu::always_inline]] inline void enter(const Graph& graph, GraphState& state, NodeId node, const NodeSlot& slot,
                                         std::span<core::Value> inputs) {
    enter_values(state, slot, inputs);
    push_entry(graph, state, node, slot);
}

// A start checked whole: `start_with` for a start that does not repeat the last one.
[[gnu::noinline]] std::expected<void, GraphError> start_checked(const Graph& graph, GraphState& state, NodeId node,
                                                                const NodeSlot* slot, std::span<core::Value> inputs) {
    if (slot->kind != NodeSlotKind::EventEntry && slot->kind != NodeSlotKind::FunctionEntry)
        return std::unexpected(GraphError("can only start execution with entry nodes"));
    // The slot counts the entry's outputs; their pins (types, names) are looked up only for a
    // value whose type is checked.
    if (graph.meta == nullptr) support::fatal("entry node without pin metadata");
    if (slot->output_count != inputs.size()) {
        const std::string_view name = graph.node_name(node);
        return std::unexpected(GraphError::at_node(
            fmt::format("expected {} inputs for {}, got {}", slot->output_count, name, inputs.size()), name));
    }
    std::span<const DataOutputMeta> outputs;
    // A value's type is checked against its pin's under the registry's lock once; the pair is then remembered
    // until the registry or the graph changes.
    std::unique_ptr<const RegistryLink::Access> access;
    std::uint64_t generation = 0;
    if (graph.registry) {
        // Read before the poisoned flag, which a poisoning sets before it moves the generation: a start kept with
        // this generation was checked against a registry that was not poisoned when the generation was read.
        generation = graph.registry->generation();
        // A poisoned registry fails every start, whether or not a value here needs its lock.
        if (graph.registry->poisoned()) return std::unexpected(GraphError("registry lock poisoned"));
        if (state.agreed_graph != &graph || state.agreed_fingerprint != graph.fingerprint ||
            state.agreed_generation != generation) {
            state.agreed_types.clear();
            state.agreed_graph = &graph;
            state.agreed_fingerprint = graph.fingerprint;
            state.agreed_generation = generation;
        }
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::size_t at = slot->output_base + i;
        if (graph.registry && inputs[i].has_value() &&
            std::ranges::find(state.agreed_types, std::pair{at, inputs[i].type()}) == state.agreed_types.end()) {
            if (!access) {
                access = graph.registry->read();
                if (!access) return std::unexpected(GraphError("registry lock poisoned"));
                const NodeMeta* meta = graph.meta->nodes.get(node);
                if (meta == nullptr) support::fatal("entry node without pin metadata");
                outputs = meta->data_outputs();
            }
            const std::optional<DataTypeId> type = access->data_type_of(*inputs[i].type());
            if (type && *type != outputs[i].type) {
                return std::unexpected(GraphError::at_pin(
                    fmt::format("expected input to be of type {}, got {}", access->type_display_name(outputs[i].type),
                                access->type_display_name(*type)),
                    graph.node_name(node), err::PinDirection::Out, outputs[i].name));
            }
            if (state.agreed_types.size() < max_agreed_types) state.agreed_types.emplace_back(at, inputs[i].type());
        }
    }
    keep_start(graph, state, node, inputs, generation);
    enter(graph, state, node, *slot, inputs);
    return {};
}

}  // namespace

// Every event's start: flattened, so that the push of the entry onto the stack (a vector's, whose growth is rare)
// is in line, where g++ calls it out of line; the checked start stays out of line (it is noinline).
[[gnu::flatten]] std::expected<void, GraphError> Runner::start_with(const Graph& graph, GraphState& state,
                                                                    NodeId node, std::span<core::Value> inputs) {
    const NodeSlot* slot = graph.node(node);
    if (slot == nullptr) support::fatal("invalid node id");
    // An entry started again as it was last (every event of a steady stream): its checks held then and hold now.
    if (!repeats_last_start(graph, state, node, inputs)) [[unlikely]]
        return start_checked(graph, state, node, slot, inputs);
    enter(graph, state, node, *slot, inputs);
    return {};
}

// The start of every event that repeats the last one (see `start_with`), then its run: where the
// block of the entry's first outflow can run now, the compiled code runs it from the record of
// that outflow, and the entry is never pushed for `run_compiled` to take off the stack again.
// With a feed, the compiled code goes on with the batch's next events itself, for as long as it
// can run them; an event it took and stopped at is started here, and the batch goes on.
std::expected<std::size_t, GraphError> Runner::start_and_run(const Graph& graph, GraphState& state, NodeId node,
                                                            std::span<core::Value> inputs, ActivationCounts* counts,
                                                            std::uint64_t steps, EventFeed* feed) {
    std::size_t uncaught = 0;
    EventFeed::Taken taken = EventFeed::Taken::none;
    if (feed != nullptr) feed->steps = steps;
    for (;;) {
        const NodeSlot* slot = graph.node(node);
        if (slot == nullptr) support::fatal("invalid node id");
        const std::uint64_t limit = steps > UINT64_MAX - state.steps ? UINT64_MAX : state.steps + steps;
        if (taken == EventFeed::Taken::none && !repeats_last_start(graph, state, node, inputs)) [[unlikely]]
            taken = EventFeed::Taken::to_start;
        if (taken == EventFeed::Taken::to_start) [[unlikely]] {
            if (std::expected<void, GraphError> started = start_checked(graph, state, node, slot, inputs); !started) {
                if (feed == nullptr) return std::unexpected(std::move(started.error()));
                feed->start_failed(std::move(started.error()));
            }
            uncaught += run(graph, state, counts, limit);
        } else {
            if (taken == EventFeed::Taken::none) enter_values(state, *slot, inputs);
            if (feed != nullptr) {
                feed->taken = EventFeed::Taken::none;
                feed->limit = limit;
            }
            if (!run_compiled_entry(graph, state, *slot, counts, limit, uncaught, feed)) {
                push_entry(graph, state, node, *slot);
                uncaught += run(graph, state, counts, limit);
            } else if (!state.stack.empty()) {
                // The rest of the last event the compiled code ran, to that event's limit.
                uncaught += run(graph, state, counts, feed != nullptr ? feed->limit : limit);
            }
        }
        if (feed == nullptr || !state.stack.empty()) return uncaught;
        // The compiled code stopped at an event it took, or the feed was not asked yet.
        taken = feed->taken;
        feed->taken = EventFeed::Taken::none;
        if (taken == EventFeed::Taken::none && !feed->next()) return uncaught;
        node = feed->node;
        inputs = feed->inputs;
    }
}

const NodeSlot* enter_next_event(const Graph& graph, GraphState& state, EventFeed& feed) {
    if (!feed.next()) return nullptr;
    const NodeSlot* slot = graph.node(feed.node);
    if (slot == nullptr) support::fatal("invalid node id");
    if (!repeats_last_start(graph, state, feed.node, feed.inputs)) [[unlikely]] {
        feed.taken = EventFeed::Taken::to_start;
        return nullptr;
    }
    enter_values(state, *slot, feed.inputs);
    return slot;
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

void ActivationCounts::resize(const Graph& graph) {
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

void ActivationCounts::count_other(NodeId source, std::uint64_t outflow) {
    for (Activations& o : others_) {
        if (o.source == source && o.outflow == outflow) {
            ++o.n;
            return;
        }
    }
    order_.push_back(by_outflow_.size() + by_node_.size() + others_.size());
    others_.push_back(Activations{source, outflow, 1});
}

std::span<const ActivationCounts::Activations> ActivationCounts::take() {
    taken_.resize(order_.size());
    Activations* out = taken_.data();
    const std::uint64_t outflows = by_outflow_.size();
    const std::uint64_t nodes = by_node_.size();
    for (const std::uint64_t cell : order_) {
        if (cell < outflows) {
            const std::uint32_t i = outflow_owner_[cell];
            const NodeSlot& n = graph_->nodes[i];
            *out++ = Activations{NodeId{i, n.version}, cell - n.outflows_begin, std::exchange(by_outflow_[cell], 0)};
        } else if (cell < outflows + nodes) {
            const auto i = static_cast<std::uint32_t>(cell - outflows);
            *out++ = Activations{NodeId{i, graph_->nodes[i].version}, no_outflow, std::exchange(by_node_[i], 0)};
        } else {
            *out++ = others_[cell - outflows - nodes];
        }
    }
    others_.clear();
    order_.clear();
    return taken_;
}

void Runner::prepare(const Graph& graph, GraphState& state) { bind_compiled(graph, state); }

std::size_t Runner::run(const Graph& graph, GraphState& state, ActivationCounts* counts, std::uint64_t step_limit) {
    Virtual virt;
    virt.counts = counts;
    return run_fused(graph, state, virt, step_limit);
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

}  // namespace exec_graph_runner::graph
