#include "ros-monitor-lib/state.hpp"

#include <functional>

namespace ros_monitor_lib::state {

namespace t = types;

std::size_t NodeKeyHash::operator()(const NodeKey& key) const noexcept {
    const std::size_t a = std::hash<std::string>{}(key.name);
    const std::size_t b = std::hash<std::string>{}(key.ns);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

void RosGraphState::clear() noexcept {
    nodes.clear();
    topics.clear();
    services.clear();
}

namespace {

// Puts `value` under `key`; false when an equal value was there already.
template <class Map, class Key, class Value>
bool put(Map& map, Key&& key, Value&& value) {
    auto [it, inserted] = map.try_emplace(std::forward<Key>(key), std::forward<Value>(value));
    if (inserted) return true;
    if (it->second == value) return false;
    it->second = std::forward<Value>(value);
    return true;
}

// Removals of the keys of `old_map` that `new_map` lacks, then additions of the entries of
// `new_map` that `old_map` lacks or holds otherwise.
template <class Map, class Removed, class Added>
void diff_map(std::vector<t::RosGraphEvent>& out, const Map& new_map, const Map& old_map, Removed removed,
              Added added) {
    for (const auto& [key, value] : old_map)
        if (!new_map.contains(key)) out.emplace_back(removed(key));
    for (const auto& [key, value] : new_map) {
        const auto it = old_map.find(key);
        if (it == old_map.end() || !(it->second == value)) out.emplace_back(added(key, value));
    }
}

}  // namespace

void apply_graph_update(RosGraphState& state, const t::RosGraphEvent& event) {
    (void)update_graph_state(state, event);
}

std::vector<t::RosGraphEvent> diff_graph_states(const RosGraphState& new_state, const RosGraphState& old_state) {
    std::vector<t::RosGraphEvent> out;
    diff_map(
        out, new_state.nodes, old_state.nodes, [](const NodeKey& k) { return t::NodeRemoved{k.name, k.ns}; },
        [](const NodeKey& k, const t::NodeProperties& p) { return t::NodeAdded{k.name, k.ns, p}; });
    diff_map(
        out, new_state.topics, old_state.topics, [](const std::string& k) { return t::TopicRemoved{k}; },
        [](const std::string& k, const t::TopicInfo& p) { return t::TopicAdded{k, p}; });
    diff_map(
        out, new_state.services, old_state.services, [](const std::string& k) { return t::ServiceRemoved{k}; },
        [](const std::string& k, const t::ServiceInfo& p) { return t::ServiceAdded{k, p}; });
    return out;
}

std::optional<t::RosGraphEvent> update_graph_state(RosGraphState& state, t::RosGraphEvent event) {
    struct Change {
        RosGraphState& s;
        bool operator()(const t::Reset&) const { return false; }
        bool operator()(const t::NodeAdded& e) const { return put(s.nodes, NodeKey{e.name, e.ns}, e.properties); }
        bool operator()(const t::NodeRemoved& e) const { return s.nodes.erase(NodeKey{e.name, e.ns}) != 0; }
        bool operator()(const t::TopicAdded& e) const { return put(s.topics, e.name, e.properties); }
        bool operator()(const t::TopicRemoved& e) const { return s.topics.erase(e.name) != 0; }
        bool operator()(const t::ServiceAdded& e) const { return put(s.services, e.name, e.properties); }
        bool operator()(const t::ServiceRemoved& e) const { return s.services.erase(e.name) != 0; }
    };
    if (!std::visit(Change{state}, event)) return std::nullopt;
    return event;
}

}  // namespace ros_monitor_lib::state
