#pragma once
// The views through which node executors see one activation: `ExecContext` (synchronous,
// borrowed, alive for one call) and `AsyncExecContext` (owned copies, travels inside an
// asynchronous node's task and comes back with its outputs and chosen outflow).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/graph/node_id.hpp"
#include "exec-graph-runner/graph/state.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::graph {

inline constexpr std::string_view invalid_input_index_text = "invalid input index";
inline constexpr std::string_view input_not_set_text = "input is not set";
inline constexpr std::string_view invalid_output_index_text = "invalid output index";
inline constexpr std::string_view invalid_memory_slot_text = "invalid memory slot";
inline constexpr std::string_view invalid_outflow_index_text = "invalid outflow index";

class ExecContext {
public:
    // The engine's form: the inputs are read through `inputs` (fixed slots, constants of the
    // graph); the outputs are slots of the value table.
    ExecContext(NodeId node, std::uint64_t pin, std::span<const Outflow> outflows, std::span<const MemoryKey> memory,
                GraphState& state, std::optional<StackEntry>& continuation, core::InputRefs inputs,
                std::uint64_t output_start, std::uint64_t output_count) noexcept
        : ExecContext(node, pin, outflows, memory, state, continuation, inputs,
                      output_count != 0 ? state.values.data() + output_start : nullptr, output_count) {}
    // The compiled form's: the outputs are `output_count` values from `outputs` on, where the
    // engine keeps them (the value table, or the registers of a pure node).
    ExecContext(NodeId node, std::uint64_t pin, std::span<const Outflow> outflows, std::span<const MemoryKey> memory,
                GraphState& state, std::optional<StackEntry>& continuation, core::InputRefs inputs,
                core::Value* outputs, std::uint64_t output_count) noexcept
        : node_(node),
          pin_(pin),
          outflows_(outflows),
          memory_(memory),
          state_(&state),
          continuation_(&continuation),
          inputs_(inputs),
          outputs_(outputs),
          output_count_(output_count) {}
    // A window form for driving one executor by hand: the inputs are the `input_count` values
    // of the value table from `input_start` on (the table must not grow while the context lives).
    ExecContext(NodeId node, std::uint64_t pin, std::span<const Outflow> outflows, std::span<const MemoryKey> memory,
                GraphState& state, std::optional<StackEntry>& continuation, std::uint64_t input_start,
                std::uint64_t input_count, std::uint64_t output_start, std::uint64_t output_count)
        : node_(node),
          pin_(pin),
          outflows_(outflows),
          memory_(memory),
          state_(&state),
          continuation_(&continuation),
          outputs_(output_count != 0 ? state.values.data() + output_start : nullptr),
          output_count_(output_count) {
        const core::Value** refs = window_local_;
        if (input_count > window_inline) {
            window_.resize(input_count);
            refs = window_.data();
        }
        for (std::uint64_t i = 0; i < input_count; ++i) refs[i] = &state.values.at(input_start + i);
        inputs_ = core::InputRefs(refs, input_count);
    }
    ExecContext(const ExecContext&) = delete;
    ExecContext& operator=(const ExecContext&) = delete;

    [[nodiscard]] NodeId node() const noexcept { return node_; }
    [[nodiscard]] std::uint64_t pin() const noexcept { return pin_; }
    [[nodiscard]] std::span<const Outflow> outflows() const noexcept { return outflows_; }
    [[nodiscard]] std::span<const MemoryKey> memory_keys() const noexcept { return memory_; }
    [[nodiscard]] GraphState& state() const noexcept { return *state_; }
    [[nodiscard]] std::optional<StackEntry>& continuation() const noexcept { return *continuation_; }

    [[nodiscard]] std::size_t input_count() const noexcept { return inputs_.size(); }
    [[nodiscard]] std::size_t output_count() const noexcept { return output_count_; }
    // This activation's inputs, and its output slots.
    [[nodiscard]] core::InputRefs inputs() const noexcept { return inputs_; }
    [[nodiscard]] std::span<core::Value> outputs() const noexcept {
        return {outputs_, output_count_};
    }

    // "invalid input index", "input is not set".
    [[nodiscard]] support::Result<const core::Value*> input(std::size_t i) const {
        return core::read_input(inputs(), i);
    }
    // ... and "invalid input type" when the value is not a T.
    template <class T>
    [[nodiscard]] support::Result<const T*> input_as(std::size_t i) const {
        return core::read_input_as<T>(inputs(), i);
    }

    // "invalid output index" (the value is dropped).
    support::Result<void> set_output(std::size_t i, core::Value value) const {
        if (i >= output_count_) return support::fail(std::string(invalid_output_index_text));
        outputs_[i] = std::move(value);
        return {};
    }
    support::Result<void> set_output_i64(std::size_t i, std::int64_t n) const {
        return set_output(i, core::Value::make(n));
    }

    // The node's memory slot i: nullptr when it was never written (or i is out of range).
    [[nodiscard]] const core::Value* memory(std::size_t i) const noexcept {
        return i < memory_.size() ? state_->memory(memory_[i]) : nullptr;
    }
    // "invalid memory slot" (the value is dropped).
    support::Result<void> set_memory(std::size_t i, core::Value value) const {
        if (i >= memory_.size()) return support::fail(std::string(invalid_memory_slot_text));
        state_->set_memory(memory_[i], std::move(value));
        return {};
    }
    support::Result<void> set_memory_i64(std::size_t i, std::int64_t n) const {
        return set_memory(i, core::Value::make(n));
    }

    // Chooses where the flow goes after this activation: clears the continuation first;
    // "invalid outflow index"; an unconnected output leaves it clear.
    support::Result<void> outflow(std::size_t i) const {
        continuation_->reset();
        if (i >= outflows_.size()) return support::fail(std::string(invalid_outflow_index_text));
        const Outflow& o = outflows_[i];
        if (!o.target.is_null()) *continuation_ = StackEntry{o.target, o.pin, node_, i, 0};
        return {};
    }
    // Re-enters this node at pin `p` once the chain that follows this activation has drained.
    void push_reentry(std::uint64_t p) const { state_->stack.push_back(StackEntry{node_, p, node_, no_outflow, 0}); }
    // Starts outflow i as a separate branch (a pending future that is ready at once).
    support::Result<void> spawn_outflow(std::size_t i) const;

private:
    NodeId node_;
    std::uint64_t pin_;
    std::span<const Outflow> outflows_;
    std::span<const MemoryKey> memory_;
    GraphState* state_;
    std::optional<StackEntry>* continuation_;
    core::InputRefs inputs_;
    core::Value* outputs_;
    std::uint64_t output_count_;
    // The window form's pointers: inline for a few inputs, so that driving an executor by
    // hand allocates nothing either.
    static constexpr std::size_t window_inline = 8;
    const core::Value* window_local_[window_inline];
    std::vector<const core::Value*> window_;
};

class AsyncExecContext {
public:
    AsyncExecContext() = default;
    // Copies the outflows, shares the input and output values and takes the continuation.
    explicit AsyncExecContext(const ExecContext& ctx);

    [[nodiscard]] NodeId node() const noexcept { return node_; }
    [[nodiscard]] std::uint64_t pin() const noexcept { return pin_; }
    [[nodiscard]] const std::vector<Outflow>& outflows() const noexcept { return outflows_; }
    [[nodiscard]] const std::vector<core::Value>& inputs() const noexcept { return inputs_; }
    [[nodiscard]] std::vector<core::Value>& outputs() noexcept { return outputs_; }
    [[nodiscard]] std::optional<StackEntry>& continuation() noexcept { return continuation_; }

    [[nodiscard]] support::Result<const core::Value*> input(std::size_t i) const {
        return core::read_input(inputs_, i);
    }
    template <class T>
    [[nodiscard]] support::Result<const T*> input_as(std::size_t i) const {
        return core::read_input_as<T>(inputs_, i);
    }
    support::Result<void> set_output(std::size_t i, core::Value value) {
        if (i >= outputs_.size()) return support::fail(std::string(invalid_output_index_text));
        outputs_[i] = std::move(value);
        return {};
    }
    support::Result<void> outflow(std::size_t i) {
        continuation_.reset();
        if (i >= outflows_.size()) return support::fail(std::string(invalid_outflow_index_text));
        const Outflow& o = outflows_[i];
        if (!o.target.is_null()) continuation_ = StackEntry{o.target, o.pin, node_, i, 0};
        return {};
    }

private:
    std::vector<Outflow> outflows_;
    std::vector<core::Value> inputs_;
    std::vector<core::Value> outputs_;
    std::optional<StackEntry> continuation_;
    NodeId node_;
    std::uint64_t pin_ = 0;
};

}  // namespace exec_graph_runner::graph
