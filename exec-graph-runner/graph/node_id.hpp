#pragma once
// Versioned keys of the graph engine (a node of a graph's node table, a memory slot of a
// run's memory store; a key whose version is 0 names nothing), flow links and stack entries.

#include <cstdint>
#include <functional>
#include <string>

namespace support::text {
class Formatter;
}

namespace exec_graph_runner::graph {

struct NodeId {
    std::uint32_t index = 0;
    std::uint32_t version = 0;  // 0: no node

    [[nodiscard]] constexpr bool is_null() const noexcept { return version == 0; }
    [[nodiscard]] constexpr std::uint64_t word() const noexcept {
        return (std::uint64_t{version} << 32) | index;
    }
    friend constexpr bool operator==(NodeId, NodeId) = default;
};

// "NodeId(3v1)".
[[nodiscard]] std::string to_string(NodeId id);
// The debug form: the tuple "NodeId" holding the slot key, "NodeId(3v1)".
void debug_fmt(support::text::Formatter& f, NodeId id);

struct MemoryKey {
    std::uint32_t index = 0;
    std::uint32_t version = 0;

    friend constexpr bool operator==(MemoryKey, MemoryKey) = default;
};

// The stack entry pin that asks for the evaluation of a pure node, and the source outflow
// of an entry that does not come from an outflow.
inline constexpr std::uint64_t pure_pin = ~std::uint64_t{0};
inline constexpr std::uint64_t no_outflow = ~std::uint64_t{0};

// A flow output: the node and flow input pin it leads to (target version 0: not connected).
struct Outflow {
    NodeId target;
    std::uint64_t pin = 0;

    friend constexpr bool operator==(Outflow, Outflow) = default;
};

// One entry of the execution stack.
struct StackEntry {
    NodeId target;
    std::uint64_t pin = 0;  // the triggered flow input; `pure_pin` for a pure evaluation
    NodeId source;
    std::uint64_t source_outflow = no_outflow;
    std::uint8_t catch_flag = 0;  // nonzero: error unwinding stops here

    friend constexpr bool operator==(const StackEntry&, const StackEntry&) = default;
};

}  // namespace exec_graph_runner::graph

template <>
struct std::hash<exec_graph_runner::graph::NodeId> {
    std::size_t operator()(exec_graph_runner::graph::NodeId id) const noexcept {
        return std::hash<std::uint64_t>{}(id.word());
    }
};
