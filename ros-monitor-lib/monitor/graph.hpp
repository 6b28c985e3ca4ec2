#pragma once
// What the monitor program knows of the DDS domain, and the ROS 2 graph made from it.
//
// DDS's built-in discovery topics give the participants (with the security enclave in their
// user data) and every writer and reader (topic, type, QoS). ROS 2 programs announce on the
// topic "ros_discovery_info" which nodes each participant holds and which endpoints belong to
// each node. ROS 2 topics are the DDS topics "rt/<name>"; a service is the pair of DDS topics
// "rq/<name>Request" and "rr/<name>Reply", whose request readers are its servers and request
// writers its clients. Endpoints that no node claims belong to the node
// "_NODE_NAME_UNKNOWN_" in "_NODE_NAMESPACE_UNKNOWN_", as ROS 2 tools show them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ros-monitor-lib/state.hpp"
#include "ros-monitor-lib/types.hpp"
#include "support/error.hpp"

namespace vantorel_ros_monitor {

using Guid = std::array<std::uint8_t, 16>;

struct Endpoint {
    Guid participant{};
    bool writer = false;
    std::string topic;  // the DDS names
    std::string type;
    ros_monitor_lib::types::QosProfile qos;
};

// One node of a participant's announcement.
struct NodeEntry {
    std::string ns;
    std::string name;
    std::vector<Guid> readers;
    std::vector<Guid> writers;
};

struct Announcement {
    Guid participant{};
    std::vector<NodeEntry> nodes;
};

// A ros_discovery_info sample (its encapsulation header and CDR data): the participant's GUID
// and its nodes. GUIDs are 16 bytes, or 24 (16 and zero padding) from older ROS 2 releases.
[[nodiscard]] support::Result<Announcement> decode_announcement(std::span<const std::uint8_t> sample);

// "enclave=/;" gives "/"; empty when the user data names none.
[[nodiscard]] std::string enclave_of(std::string_view user_data);

// "pkg::msg::dds_::Name_" gives "pkg/msg/Name", and "pkg::srv::dds_::Name_Request_" (or
// "_Response_") "pkg/srv/Name"; any other type name is kept as it is.
[[nodiscard]] std::string ros_type_name(std::string_view dds_type);

// How much of the domain the model keeps: any participant can create endpoints and announce
// nodes without end. Past these bounds what is new is left out, and counted.
struct ModelBounds {
    std::size_t participants = 4096;
    std::size_t endpoints = 65536;
    std::size_t nodes = 4096;                // announced, over all participants
    std::size_t endpoints_per_node = 1024;  // a node's readers, and its writers
};

class GraphModel {
public:
    explicit GraphModel(ModelBounds bounds = {}) : bounds_(bounds) {}

    void participant_seen(const Guid& key, std::string enclave);
    void participant_gone(const Guid& key);
    void endpoint_seen(const Guid& key, Endpoint endpoint);
    void endpoint_gone(const Guid& key);
    void announced(Announcement announcement);

    // The ROS 2 graph as it stands.
    [[nodiscard]] ros_monitor_lib::state::RosGraphState graph() const;

    // How many participants, endpoints, nodes and node endpoints the bounds have left out so far.
    [[nodiscard]] std::uint64_t left_out() const noexcept { return left_out_; }

private:
    // Makes room for the participant: false (and counted) when it is new and there is none.
    bool admit(const Guid& participant);

    ModelBounds bounds_;
    std::uint64_t left_out_ = 0;
    std::size_t node_count_ = 0;  // of every participant's announcement
    struct Participant {
        std::string enclave;
        std::vector<NodeEntry> nodes;
    };
    std::map<Guid, Participant> participants_;
    std::map<Guid, Endpoint> endpoints_;  // by endpoint GUID: lists come out in a stable order
    // Participants that went, the latest last, at most `max_gone`: an announcement of theirs that is
    // taken after the news that they went brings nothing back.
    static constexpr std::size_t max_gone = 1024;
    std::deque<Guid> gone_;
};

}  // namespace vantorel_ros_monitor

namespace plugin_ros2::types {
struct QosPolicies;
}

namespace vantorel_ros_monitor {

// An endpoint's QoS as ROS 2 reports it: durations in seconds and nanoseconds, an infinite one
// (unset) as ROS 2's infinite duration, manual liveliness by participant as by node; a policy
// that is not set, or that ROS 2 has no name for, is `Unknown`. Without `history_known` the
// history is `Unknown` with depth 0, whatever `qos` holds.
[[nodiscard]] ros_monitor_lib::types::QosProfile qos_profile_of(const plugin_ros2::types::QosPolicies& qos,
                                                                bool history_known = true);

// Whether the discovery data of a participant's endpoints tell their history. The standard
// discovery data have no history policy: a discovered endpoint's history is DDS's default
// (keep last 1) filled in, not what the endpoint uses. CycloneDDS participants (vendor 1.16,
// the first two bytes of the GUID prefix) send it all the same whenever it is not that default.
[[nodiscard]] bool discovery_carries_history(const Guid& participant) noexcept;

}  // namespace vantorel_ros_monitor
