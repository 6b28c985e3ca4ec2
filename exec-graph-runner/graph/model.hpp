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

// The compiled form of a graph (graph/program.hpp).
struct Program;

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
    // Moves whenever the registry may have changed, and when it becomes poisoned: what was read from it while
    // this stayed the same holds.
    [[nodiscard]] virtual std::uint64_t generation() const = 0;
    // True once a writer failed inside the lock: every later read fails.
    [[nodiscard]] virtual bool poisoned() const = 0;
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
    // Its synchronous region as flat code; null when not compiled.
    std::shared_ptr<const Program> program;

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
