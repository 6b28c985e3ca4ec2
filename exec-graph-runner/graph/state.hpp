#pragma once
// The per-run state of a graph: the value table, the execution stack, node memory, the
// futures of asynchronous nodes and the counters. One task owns a state and drives it
// through the interpreter; only the graph's resources are shared with other states.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/graph/node_id.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::graph {

class Graph;
class GraphResources;
struct CompiledBinding;
// Destroys a state's binding of the compiled code (graph/interpreter.cpp, where it is defined).
struct CompiledBindingDelete {
    void operator()(CompiledBinding* binding) const noexcept;
};

// What a pending future yields: the stack to resume with, the node's outputs, the time from
// its first poll to its completion and its error, if any.
struct AsyncCompletion {
    std::vector<StackEntry> stack;
    std::vector<core::Value> outputs;
    std::chrono::nanoseconds elapsed{0};
    std::optional<support::Error> error;
    // A branch started by `ExecContext::spawn_outflow`: its node was never put into `running`
    // and it carries no outputs; applying it only appends its stack.
    bool branch = false;
};

// The lazy task of a pending future; defined in graph/async.hpp (Asio lives there).
class PendingTask;

struct PendingFuture {
    NodeId node;
    std::unique_ptr<PendingTask> future;

    PendingFuture(NodeId node, std::unique_ptr<PendingTask> future);
    PendingFuture(PendingFuture&&) noexcept;
    PendingFuture& operator=(PendingFuture&&) noexcept;
    ~PendingFuture();
};

// What a graph's run template gives every new state.
struct RunTemplate {
    std::shared_ptr<GraphResources> resources;
    std::uint64_t fingerprint = 0;
    std::uint64_t value_count = 0;
    std::uint64_t run_tag = 0;
};

class GraphState {
public:
    explicit GraphState(const RunTemplate& run);
    static GraphState for_graph(const Graph& graph);

    GraphState(GraphState&&) noexcept;
    GraphState& operator=(GraphState&&) noexcept;
    ~GraphState();

    std::vector<PendingFuture> pending;
    std::vector<core::Value> values;
    std::vector<core::Value> returned;
    std::vector<StackEntry> stack;
    std::shared_ptr<GraphResources> resources;
    std::uint64_t fingerprint = 0;
    std::uint64_t run_tag = 0;
    std::uint64_t value_count = 0;
    std::uint64_t steps = 0;
    // `resources->changes()` when what this state's runs queued there (logs, outgoing messages)
    // was last delivered, and the resources it was read from: while neither moved there is
    // nothing to deliver.
    const GraphResources* delivered_from = nullptr;
    std::uint64_t delivered_at_change = 0;
    // Entry values whose types `Runner::start` found to agree with their pins, as (value slot, value type):
    // valid for the graph `agreed_graph` (address and fingerprint) while its registry's generation is
    // `agreed_generation`, so that a start takes the registry's lock only for a type it has not seen.
    const void* agreed_graph = nullptr;
    std::uint64_t agreed_fingerprint = 0;
    std::uint64_t agreed_generation = 0;
    std::vector<std::pair<std::size_t, const core::TypeInfo*>> agreed_types;
    // The last start that passed its checks: its entry, the graph (address and fingerprint), the registry's
    // generation then (0 without a registry) and the types of its values (nullptr for an empty one). A start of
    // the same entry of that graph with values of the same types, the generation unchanged, would pass the same
    // checks: it moves its values in and pushes the entry's first outflow. The registry's generation also moves
    // when the registry is poisoned. `graph` is null (nothing kept) after a start of more than `max_types` values.
    struct LastStart {
        static constexpr std::size_t max_types = 4;
        const void* graph = nullptr;
        std::uint64_t fingerprint = 0;
        std::uint64_t generation = 0;
        NodeId node;
        std::uint32_t count = 0;
        const core::TypeInfo* types[max_types] = {};
    } last_start;
    // The graph's compiled code bound to this state; made on first use.
    std::unique_ptr<CompiledBinding, CompiledBindingDelete> compiled;

    // Node memory, by key: nullptr when the slot was never written.
    [[nodiscard]] const core::Value* memory(MemoryKey key) const noexcept {
        const core::Value* v = current_memory(key);
        return v != nullptr && v->has_value() ? v : nullptr;
    }
    // The slot's value, empty or not, when the slot is the key's; nullptr otherwise.
    [[nodiscard]] core::Value* memory_if_current(MemoryKey key) noexcept {
        return const_cast<core::Value*>(current_memory(key));
    }
    void set_memory(MemoryKey key, core::Value value) { memory_slot(key) = std::move(value); }
    // The slot's value to write in place (`set_memory` without the temporary); a slot left
    // by another version of the node is emptied first.
    [[gnu::always_inline]] core::Value& memory_slot(MemoryKey key) {
        if (key.index >= memory_.size()) [[unlikely]]
            grow_memory(key.index);
        MemoryEntry& e = memory_[key.index];
        if (e.version != key.version) [[unlikely]] {
            e.version = key.version;
            e.value.reset();
        }
        return e.value;
    }

    // Where the memory slots are: they move only when a key past the last slot is first written.
    [[nodiscard]] const void* memory_data() const noexcept { return memory_.data(); }

    // Where the outputs of a pure node evaluated for the current flow activation begin.
    [[nodiscard]] std::optional<std::uint64_t> pure_output(NodeId node) const noexcept {
        if (node.index >= pure_.size()) return std::nullopt;
        const PureMark& m = pure_[node.index];
        if (m.epoch != epoch_ || m.version != node.version) return std::nullopt;
        return m.base;
    }
    void set_pure_output(NodeId node, std::uint64_t base);
    // Forgets every pure output at once.
    void clear_pure_outputs() noexcept { ++epoch_; }

    // The set of asynchronous nodes whose future is pending.
    [[nodiscard]] bool is_running(NodeId node) const noexcept {
        return node.index < running_.size() && running_[node.index] == node.version && node.version != 0;
    }
    // False when the node was already in the set.
    bool insert_running(NodeId node);
    // False when the node was not in the set.
    bool remove_running(NodeId node) noexcept;

private:
    void grow_memory(std::uint32_t index);
    [[nodiscard]] const core::Value* current_memory(MemoryKey key) const noexcept {
        if (key.index >= memory_.size() || memory_[key.index].version != key.version) return nullptr;
        return &memory_[key.index].value;
    }

    struct MemoryEntry {
        std::uint32_t version = 0;
        core::Value value;
    };
    struct PureMark {
        std::uint64_t epoch = 0;
        std::uint64_t base = 0;
        std::uint32_t version = 0;
    };

    std::vector<MemoryEntry> memory_;
    std::vector<PureMark> pure_;
    std::uint64_t epoch_ = 1;
    std::vector<std::uint32_t> running_;
};

}  // namespace exec_graph_runner::graph
