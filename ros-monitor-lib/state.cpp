/*
 * Keeps a bounded picture of a ROS 2 graph in three hash maps and a running byte estimate, and
 * computes the events between two such pictures. An added-event has its lists cut, is compared
 * with the stored entry, is checked against the bounds and only then stored; a removed-event
 * erases its entry. Both paths adjust the same byte total, so it stays right only while entries
 * change through them or are all cleared together. The event handed back is the one that was
 * applied, cuts included, so a receiver that replays it ends up with the same entry.
 */
#include "ros-monitor-lib/state.hpp"

#include <algorithm>
#include <functional>
#include <iterator>

namespace ros_monitor_lib::state {

namespace t = types;

// Mixes the two hashes unevenly, so that swapping name and namespace normally gives another value.
// A plain XOR would give ("a", "b") and ("b", "a") the same hash, and 0 whenever both texts are
// equal.
std::size_t NodeKeyHash::operator()(const NodeKey& key) const noexcept {
    const std::size_t a = std::hash<std::string>{}(key.name);
    const std::size_t b = std::hash<std::string>{}(key.ns);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

void RosGraphState::clear() noexcept {
    nodes.clear();
    topics.clear();
    services.clear();
    // Must be reset with the maps: a leftover total would use up the byte bound for entries that
    // are gone.
    bytes = 0;
}

Dropped& Dropped::operator+=(const Dropped& other) noexcept {
    nodes += other.nodes;
    topics += other.topics;
    services += other.services;
    cut += other.cut;
    return *this;
}

namespace {

// What a text, an item or an entry costs beside its characters: the string or the item
// itself, and the allocator's or the map node's overhead.
constexpr std::size_t text_cost = 48;
constexpr std::size_t item_cost = 96;
constexpr std::size_t entry_cost = 128;

// One type "std_msgs/msg/String" counts 19 + 48 = 67 bytes; an empty list counts 0.
std::size_t texts_bytes(const std::vector<std::string>& texts) noexcept {
    std::size_t n = 0;
    for (const std::string& t : texts) n += t.size() + text_cost;
    return n;
}

std::size_t map_bytes(const t::TextMap& map) noexcept {
    std::size_t n = 0;
    for (const auto& [k, v] : map) n += k.size() + v.size() + item_cost;
    return n;
}

std::size_t endpoints_bytes(const std::vector<t::EndpointInfo>& endpoints) noexcept {
    std::size_t n = 0;
    for (const t::EndpointInfo& e : endpoints)
        n += e.node_name.size() + e.node_namespace.size() + e.topic_type.size() + item_cost + sizeof(e);
    return n;
}

}  // namespace

// The result must depend on the value alone: the same function gives the amount to add when an
// entry is stored and the amount to take off when it is replaced or removed.
std::size_t entry_bytes(const t::NodeProperties& node) noexcept {
    return entry_cost + node.enclave.size() + map_bytes(node.publishers) + map_bytes(node.subscribers) +
           map_bytes(node.clients) + map_bytes(node.services);
}

std::size_t entry_bytes(const t::TopicInfo& topic) noexcept {
    return entry_cost + texts_bytes(topic.types) + endpoints_bytes(topic.publishers) +
           endpoints_bytes(topic.subscribers);
}

std::size_t entry_bytes(const t::ServiceInfo& service) noexcept { return entry_cost + texts_bytes(service.types); }

namespace {

// Cuts a list to its first `items`; true when it was longer.
template <class List>
bool cut_list(List& list, std::size_t items) {
    // A list of exactly `items` entries is left whole and does not count as cut.
    if (list.size() <= items) return false;
    // Containers without `resize` lose their tail by iterator instead, which keeps the first
    // `items` in iteration order.
    if constexpr (requires { list.resize(items); }) {
        list.resize(items);
    } else {
        list.erase(std::next(list.begin(), static_cast<std::ptrdiff_t>(items)), list.end());
    }
    return true;
}

bool cut_lists(t::NodeProperties& p, std::size_t items) {
    // Each result is stored before the `||` below, because a short circuit there would leave the
    // lists after the first cut one at full length.
    const bool a = cut_list(p.publishers, items), b = cut_list(p.subscribers, items);
    const bool c = cut_list(p.clients, items), d = cut_list(p.services, items);
    return a || b || c || d;
}
bool cut_lists(t::TopicInfo& p, std::size_t items) {
    const bool a = cut_list(p.types, items), b = cut_list(p.publishers, items), c = cut_list(p.subscribers, items);
    return a || b || c;
}
bool cut_lists(t::ServiceInfo& p, std::size_t items) { return cut_list(p.types, items); }

// Puts `value` (its lists cut to the bounds) under `key`, keeping `state.bytes`; false when an
// equal value was there already, or when the bounds leave it out (counted in `left_out`).
template <class Map, class Key, class Value>
bool put(RosGraphState& state, Map& map, std::size_t max_entries, const GraphBounds& bounds, Dropped& dropped,
         std::uint64_t& left_out, Key&& key, Value& value) {
    // Cutting comes before the comparison, so an overlong entry that arrives again unchanged
    // equals its stored, cut form and is not reported as a change. It alters the caller's event in
    // place.
    if (cut_lists(value, bounds.items)) ++dropped.cut;
    const std::size_t size = entry_bytes(value);
    auto it = map.find(key);
    if (it != map.end() && it->second == value) return false;
    const std::size_t old_size = it != map.end() ? entry_bytes(it->second) : 0;
    // The bytes of all other entries, as a replacement frees the old value's share. The `min`
    // keeps the unsigned subtraction from wrapping.
    const std::size_t others = state.bytes - std::min(state.bytes, old_size);
    // The count bound stops new keys only, while the byte bound applies to replacements too. With
    // a bound of 1000, a total of 900 and an old size of 200, the others take 700, so a new size
    // of 300 fits and 301 is left out, with the old value staying in place. Comparing with the
    // room left avoids a sum that could overflow.
    if ((it == map.end() && map.size() >= max_entries) || size > bounds.bytes - std::min(bounds.bytes, others)) {
        ++left_out;
        return false;
    }
    // The value is copied rather than moved, since the caller still returns the event that holds
    // it.
    if (it == map.end())
        map.emplace(std::forward<Key>(key), value);
    else
        it->second = value;
    state.bytes = others + size;
    return true;
}

template <class Map, class Key>
bool remove(RosGraphState& state, Map& map, const Key& key) {
    const auto it = map.find(key);
    if (it == map.end()) return false;
    // The size has to be read before the erase, which invalidates the iterator. The `min` stops
    // the total from wrapping if the map holds entries that were never counted.
    state.bytes -= std::min(state.bytes, entry_bytes(it->second));
    map.erase(it);
    return true;
}

// Removals of the keys of `old_map` that `new_map` lacks, then additions of the entries of
// `new_map` that `old_map` lacks or holds otherwise.
template <class Map, class Removed, class Added>
void diff_map(std::vector<t::RosGraphEvent>& out, const Map& new_map, const Map& old_map, Removed removed,
              Added added) {
    // From old {a:1, b:2} to new {b:3, c:4} this pass gives the removal of a, and the next one the
    // additions of b and c. A changed key is in both maps, so it gets no removal.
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

// Compares entries only: two states that differ just in `bytes` give an empty list.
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

std::optional<t::RosGraphEvent> update_graph_state(RosGraphState& state, t::RosGraphEvent event,
                                                   const GraphBounds& bounds, Dropped* dropped) {
    // Gives the counters somewhere to go when the caller passes no `dropped`, so `put` needs no
    // null check.
    Dropped ignored;
    Dropped& d = dropped != nullptr ? *dropped : ignored;
    // The overloads for added-events take a mutable reference because `put` cuts the lists inside
    // `event` itself; the visit below therefore passes it as an lvalue.
    struct Change {
        RosGraphState& s;
        const GraphBounds& b;
        Dropped& d;
        bool operator()(const t::Reset&) const { return false; }
        bool operator()(t::NodeAdded& e) const {
            return put(s, s.nodes, b.nodes, b, d, d.nodes, NodeKey{e.name, e.ns}, e.properties);
        }
        bool operator()(const t::NodeRemoved& e) const { return remove(s, s.nodes, NodeKey{e.name, e.ns}); }
        bool operator()(t::TopicAdded& e) const { return put(s, s.topics, b.topics, b, d, d.topics, e.name, e.properties); }
        bool operator()(const t::TopicRemoved& e) const { return remove(s, s.topics, e.name); }
        bool operator()(t::ServiceAdded& e) const {
            return put(s, s.services, b.services, b, d, d.services, e.name, e.properties);
        }
        bool operator()(const t::ServiceRemoved& e) const { return remove(s, s.services, e.name); }
    };
    // False covers a reset, an equal entry, a removal of an unknown key and an entry left out by
    // the bounds; only the last can be told apart, through `dropped`.
    if (!std::visit(Change{state, bounds, d}, event)) return std::nullopt;
    return event;
}

}  // namespace ros_monitor_lib::state
