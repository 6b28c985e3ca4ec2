#pragma once
// The agent's picture of the ROS 2 graph: nodes by (name, namespace), topics and services by
// name; how one change applies to it, and the changes that turn one picture into another.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ros-monitor-lib/types.hpp"

namespace ros_monitor_lib::state {

struct NodeKey {
    std::string name;
    std::string ns;
    friend bool operator==(const NodeKey&, const NodeKey&) = default;
};

struct NodeKeyHash {
    std::size_t operator()(const NodeKey& key) const noexcept;
};

// Iteration order is unspecified.
struct RosGraphState {
    std::unordered_map<NodeKey, types::NodeProperties, NodeKeyHash> nodes;
    std::unordered_map<std::string, types::TopicInfo> topics;
    std::unordered_map<std::string, types::ServiceInfo> services;
    std::size_t bytes = 0;  // the size of the entries that `update_graph_state` put here (entry_bytes)

    [[nodiscard]] bool empty() const noexcept { return nodes.empty() && topics.empty() && services.empty(); }
    void clear() noexcept;
};

// How much of the graph is kept. Any participant on the DDS domain can announce nodes,
// topics and services without end, and the monitor passes them all on: past these bounds an
// entry that is not known yet is left out (a change of one that is known is taken while it
// fits), and lists longer than `items` are cut to their first `items`.
struct GraphBounds {
    std::size_t nodes = 4096;
    std::size_t topics = 4096;
    std::size_t services = 4096;
    // Each of a topic's publishers, subscribers and types, a service's types, and each of a
    // node's publishers, subscribers, clients and services.
    std::size_t items = 256;
    std::size_t bytes = std::size_t{16} << 20;  // of all entries together, as `entry_bytes` counts
};

// What updates left out of the graph.
struct Dropped {
    std::uint64_t nodes = 0;     // entries left out: past the count, or too large for the bytes left
    std::uint64_t topics = 0;
    std::uint64_t services = 0;
    std::uint64_t cut = 0;       // entries taken with lists cut to `items`
    [[nodiscard]] std::uint64_t entries() const noexcept { return nodes + topics + services; }
    [[nodiscard]] bool any() const noexcept { return entries() != 0 || cut != 0; }
    Dropped& operator+=(const Dropped& other) noexcept;
    friend bool operator==(const Dropped&, const Dropped&) = default;
};

// The memory an entry takes, near enough: its texts and a fixed cost per text and per item.
[[nodiscard]] std::size_t entry_bytes(const types::NodeProperties& node) noexcept;
[[nodiscard]] std::size_t entry_bytes(const types::TopicInfo& topic) noexcept;
[[nodiscard]] std::size_t entry_bytes(const types::ServiceInfo& service) noexcept;

// Inserts (replacing) for an added-event, removes (if there) for a removed-event; `reset`
// changes nothing. Within the default bounds.
void apply_graph_update(RosGraphState& state, const types::RosGraphEvent& event);

// The events that turn `old_state` into `new_state`: node removals, node additions (new or
// changed), then the same for topics and for services, each in its map's iteration order. A
// changed entry gives only its added-event; never a `reset`.
[[nodiscard]] std::vector<types::RosGraphEvent> diff_graph_states(const RosGraphState& new_state,
                                                                  const RosGraphState& old_state);

// Applies `event` to `state` within `bounds` and returns what `diff_graph_states` of the state
// after and before would list, in O(1) instead of a copy and a walk of the whole state: one
// change touches one entry, so the list is that event (its lists cut to the bounds) when the
// entry really changed, and empty otherwise. What the bounds left out is added to `dropped`.
[[nodiscard]] std::optional<types::RosGraphEvent> update_graph_state(RosGraphState& state,
                                                                     types::RosGraphEvent event,
                                                                     const GraphBounds& bounds = {},
                                                                     Dropped* dropped = nullptr);

}  // namespace ros_monitor_lib::state
