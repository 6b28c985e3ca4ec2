#pragma once
// The agent's picture of the ROS 2 graph: nodes by (name, namespace), topics and services by
// name; how one change applies to it, and the changes that turn one picture into another.

#include <cstddef>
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

    [[nodiscard]] bool empty() const noexcept { return nodes.empty() && topics.empty() && services.empty(); }
    void clear() noexcept;
};

// Inserts (replacing) for an added-event, removes (if there) for a removed-event; `reset`
// changes nothing.
void apply_graph_update(RosGraphState& state, const types::RosGraphEvent& event);

// The events that turn `old_state` into `new_state`: node removals, node additions (new or
// changed), then the same for topics and for services, each in its map's iteration order. A
// changed entry gives only its added-event; never a `reset`.
[[nodiscard]] std::vector<types::RosGraphEvent> diff_graph_states(const RosGraphState& new_state,
                                                                  const RosGraphState& old_state);

// Applies `event` to `state` and returns what `diff_graph_states` of the state after and before
// would list, in O(1) instead of a copy and a walk of the whole state: one change touches one
// entry, so the list is that event when the entry really changed, and empty otherwise.
[[nodiscard]] std::optional<types::RosGraphEvent> update_graph_state(RosGraphState& state,
                                                                     types::RosGraphEvent event);

}  // namespace ros_monitor_lib::state
