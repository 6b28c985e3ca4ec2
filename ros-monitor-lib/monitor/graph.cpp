/*
 * Turns DDS discovery data and node announcements into a ROS 2 graph. The functions at the top
 * decode and rename without keeping state. GraphModel stores participants with their announced
 * nodes in one map and endpoints in another, and graph() joins the two by GUID, so an endpoint may
 * arrive before or after the node that claims it. New entries have to pass the bounds, and
 * node_count_ must stay equal to the number of nodes held over all participants.
 */
#include "ros-monitor-lib/monitor/graph.hpp"

#include <algorithm>
#include <optional>

#include "plugin-ros2/dds/cdr.hpp"

namespace vantorel_ros_monitor {

namespace types = ros_monitor_lib::types;
using ros_monitor_lib::state::NodeKey;
using ros_monitor_lib::state::RosGraphState;

namespace {

constexpr std::string_view unknown_node_name = "_NODE_NAME_UNKNOWN_";
constexpr std::string_view unknown_node_namespace = "_NODE_NAMESPACE_UNKNOWN_";

// gid_size is the width of a GUID in the sample. It must lie between 16 and 24: get_gid reads that
// many bytes into a 24-byte buffer and keeps the first 16.
support::Result<Announcement> decode_with(std::span<const std::uint8_t> sample, std::size_t gid_size) {
    plugin_ros2::dds::CdrReader r = VR_TRY(plugin_ros2::dds::CdrReader::open(sample.data(), sample.size()));
    std::array<std::uint8_t, 24> gid{};
    auto get_gid = [&](Guid& out) -> support::Result<void> {
        VR_TRY_VOID(r.get_array(gid.data(), gid_size));
        std::copy_n(gid.begin(), out.size(), out.begin());
        return {};
    };
    auto get_gids = [&](std::vector<Guid>& out) -> support::Result<void> {
        const std::uint32_t n = VR_TRY(r.get_count(gid_size));
        out.resize(n);
        for (Guid& g : out) VR_TRY_VOID(get_gid(g));
        return {};
    };
    Announcement a;
    VR_TRY_VOID(get_gid(a.participant));
    // The smallest node is 16 bytes: the lengths of two strings and the counts of two GUID lists.
    const std::uint32_t n = VR_TRY(r.get_count(4 + 4 + 4 + 4));
    a.nodes.resize(n);
    for (NodeEntry& node : a.nodes) {
        node.ns = VR_TRY(r.get_string());
        node.name = VR_TRY(r.get_string());
        VR_TRY_VOID(get_gids(node.readers));
        VR_TRY_VOID(get_gids(node.writers));
    }
    // Up to 3 bytes may remain as padding to a multiple of 4. More show that the GUID width was
    // wrong: an announcement with 24-byte GUIDs and no nodes has 28 bytes of data, and read with
    // 16 it finds a count of 0 in the zero padding and has 8 bytes left. decode_announcement needs
    // this failure to go on to the other width.
    if (r.left() > 3) return support::fail("bytes left after the announcement");
    return a;
}

// A DDS topic name as a ROS 2 topic ("rt") or service ("rq" / "rr") name.
struct RosName {
    enum class Kind { topic, request, reply } kind;
    std::string name;
};

// "rt/chatter" gives topic "/chatter", and "rq/addRequest" gives request "/add". Names with none
// of the three prefixes, such as "ros_discovery_info", give nothing, and graph() skips their
// endpoints.
std::optional<RosName> ros_name_of(std::string_view topic) {
    auto strip = [&](std::string_view prefix, std::string_view suffix) -> std::optional<std::string> {
        // The comparison includes equality so that an empty name is refused, and it keeps prefix
        // and suffix from overlapping in the substr below.
        if (topic.size() <= prefix.size() + suffix.size() || !topic.starts_with(prefix) || !topic.ends_with(suffix))
            return std::nullopt;
        return std::string(topic.substr(prefix.size(), topic.size() - prefix.size() - suffix.size()));
    };
    if (auto n = strip("rt/", "")) return RosName{RosName::Kind::topic, "/" + *n};
    if (auto n = strip("rq/", "Request")) return RosName{RosName::Kind::request, "/" + *n};
    if (auto n = strip("rr/", "Reply")) return RosName{RosName::Kind::reply, "/" + *n};
    return std::nullopt;
}

void add_unique(std::vector<std::string>& list, std::string value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

}  // namespace

// When neither width fits, the error of the 16-byte attempt is the one returned.
support::Result<Announcement> decode_announcement(std::span<const std::uint8_t> sample) {
    auto current = decode_with(sample, 16);
    if (current) return current;
    if (auto older = decode_with(sample, 24)) return older;
    return current;
}

std::string enclave_of(std::string_view user_data) {
    constexpr std::string_view key = "enclave=";
    const std::size_t at = user_data.find(key);
    if (at == std::string_view::npos) return {};
    std::string_view rest = user_data.substr(at + key.size());
    // Without a ';' find gives npos, and substr then takes everything to the end.
    return std::string(rest.substr(0, rest.find(';')));
}

// For "pkg::srv::dds_::Add_Request_" the marker is at 8, the name becomes "Add_Request" and the
// scope "pkg::srv", which gives "pkg/srv/Add". The response type gives the same text, so graph()
// lists one type for both halves of a service.
std::string ros_type_name(std::string_view dds_type) {
    constexpr std::string_view marker = "::dds_::";
    const std::size_t at = dds_type.find(marker);
    if (at == std::string_view::npos || !dds_type.ends_with('_')) return std::string(dds_type);
    std::string_view name = dds_type.substr(at + marker.size());
    // The name has at least one character here: the marker ends in ':' and the whole text in '_'.
    name.remove_suffix(1);
    const std::string_view scope = dds_type.substr(0, at);  // "pkg::msg"
    const std::size_t sep = scope.find("::");
    if (sep == std::string_view::npos || name.empty()) return std::string(dds_type);
    const std::string_view package = scope.substr(0, sep);
    const std::string_view kind = scope.substr(sep + 2);
    // Only service types lose the half's suffix; a message type that ends in "_Request" keeps it.
    if (kind == "srv") {
        for (std::string_view half : {"_Request", "_Response"})
            if (name.ends_with(half)) name.remove_suffix(half.size());
    }
    std::string out;
    out.reserve(dds_type.size());
    out.append(package).append("/").append(kind).append("/").append(name);
    return out;
}

// Creates no entry itself; the callers do that with operator[]. Each refusal is counted, so one
// participant refused twice counts as two.
bool GraphModel::admit(const Guid& participant) {
    if (participants_.contains(participant) || participants_.size() < bounds_.participants) return true;
    ++left_out_;
    return false;
}

void GraphModel::participant_seen(const Guid& key, std::string enclave) {
    std::erase(gone_, key);  // back, after its lease ran out
    if (!admit(key)) return;
    // operator[] keeps the nodes of an entry that an earlier announcement created, and only the
    // enclave changes.
    participants_[key].enclave = std::move(enclave);
}

void GraphModel::participant_gone(const Guid& key) {
    if (const auto it = participants_.find(key); it != participants_.end()) {
        node_count_ -= it->second.nodes.size();
        participants_.erase(it);
    }
    // Endpoints are keyed by their own GUID, so finding those of one participant takes a pass over
    // the whole map.
    std::erase_if(endpoints_, [&](const auto& entry) { return entry.second.participant == key; });
    // The key is remembered even when the participant was not in the map, so that its late
    // announcement is still dropped.
    if (std::find(gone_.begin(), gone_.end(), key) != gone_.end()) return;
    if (gone_.size() == max_gone) gone_.pop_front();
    gone_.push_back(key);
}

void GraphModel::endpoint_seen(const Guid& key, Endpoint endpoint) {
    const auto it = endpoints_.find(key);
    if (it != endpoints_.end()) {
        // A known endpoint is updated even when the map is full, because it takes no new room.
        it->second = std::move(endpoint);
    } else if (endpoints_.size() < bounds_.endpoints) {
        endpoints_.emplace(key, std::move(endpoint));
    } else {
        ++left_out_;
    }
}

void GraphModel::endpoint_gone(const Guid& key) { endpoints_.erase(key); }

void GraphModel::announced(Announcement announcement) {
    // Announcements and the participants' comings and goings arrive by different readers: the last
    // announcement of a participant that ended can be taken after its end, and would bring its nodes back.
    if (std::find(gone_.begin(), gone_.end(), announcement.participant) != gone_.end()) return;
    if (!admit(announcement.participant)) return;
    // An announcement can come before participant_seen; the entry then starts with an empty
    // enclave.
    Participant& p = participants_[announcement.participant];
    // The participant's earlier announcement is replaced: the room it took is its own again.
    const std::size_t others = node_count_ - p.nodes.size();
    // The min keeps the unsigned subtraction from wrapping. With a bound of 4096, a node_count_ of
    // 4090 and 10 nodes held by this participant, others is 4080 and room 16; of 20 announced
    // nodes the first 16 stay, 4 are counted as left out, and node_count_ becomes 4096.
    const std::size_t room = bounds_.nodes - std::min(bounds_.nodes, others);
    std::vector<NodeEntry>& nodes = announcement.nodes;
    if (nodes.size() > room) {
        left_out_ += nodes.size() - room;
        nodes.resize(room);
    }
    for (NodeEntry& node : nodes)
        for (std::vector<Guid>* list : {&node.readers, &node.writers})
            if (list->size() > bounds_.endpoints_per_node) {
                left_out_ += list->size() - bounds_.endpoints_per_node;
                list->resize(bounds_.endpoints_per_node);
            }
    node_count_ = others + nodes.size();
    p.nodes = std::move(nodes);
}

// Builds the graph anew from the two maps on each call and changes nothing in the model.
RosGraphState GraphModel::graph() const {
    RosGraphState graph;
    // Every announced node, and the node that claims each endpoint (the first that lists it).
    // References into `graph.nodes` stay valid while it grows.
    struct Owner {
        const NodeEntry* node;
        types::NodeProperties* properties;
    };
    std::map<Guid, Owner> owner;
    for (const auto& [key, participant] : participants_)
        for (const NodeEntry& node : participant.nodes) {
            // Nodes with the same name and namespace share one entry, even from different
            // participants; the enclave of the last one visited stays.
            types::NodeProperties& p = graph.nodes[NodeKey{node.name, node.ns}];
            p.enclave = participant.enclave;
            // emplace does nothing for a GUID already present, which is what makes the first claim
            // win.
            for (const Guid& g : node.readers) owner.emplace(g, Owner{&node, &p});
            for (const Guid& g : node.writers) owner.emplace(g, Owner{&node, &p});
        }

    // One pass over the endpoints fills the topics, the services and the claiming nodes' maps.
    for (const auto& [key, endpoint] : endpoints_) {
        std::optional<RosName> ros = ros_name_of(endpoint.topic);
        if (!ros) continue;
        std::string type = ros_type_name(endpoint.type);
        const auto it = owner.find(key);
        const Owner* by = it != owner.end() ? &it->second : nullptr;
        switch (ros->kind) {
            case RosName::Kind::topic: {
                if (by != nullptr)
                    (endpoint.writer ? by->properties->publishers : by->properties->subscribers)
                        .insert_or_assign(ros->name, type);
                // The name is moved from here on, so the claiming node's map has to be filled
                // before this line; the type is moved further down, after its last use.
                types::TopicInfo& topic = graph.topics[std::move(ros->name)];
                add_unique(topic.types, type);
                types::EndpointInfo info;
                info.node_name = by != nullptr ? by->node->name : std::string(unknown_node_name);
                info.node_namespace = by != nullptr ? by->node->ns : std::string(unknown_node_namespace);
                info.topic_type = std::move(type);
                info.qos_profile = endpoint.qos;
                (endpoint.writer ? topic.publishers : topic.subscribers).push_back(std::move(info));
                break;
            }
            case RosName::Kind::request:
                // a service's request readers are its servers, its request writers its clients
                if (by != nullptr)
                    (endpoint.writer ? by->properties->clients : by->properties->services)
                        .insert_or_assign(ros->name, type);
                // Both halves add the service, so it appears as soon as either is seen. Only the
                // request half fills the node's maps, since in the reply half the writer is the
                // server.
                [[fallthrough]];
            case RosName::Kind::reply:
                add_unique(graph.services[std::move(ros->name)].types, std::move(type));
                break;
        }
    }
    return graph;
}

}  // namespace vantorel_ros_monitor
