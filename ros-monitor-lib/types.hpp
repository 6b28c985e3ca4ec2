#pragma once
// The discovered ROS 2 graph as the monitor program reports it: nodes with their endpoints,
// topics with their types and endpoints (with QoS), services with their types, and the
// changes of that graph (`RosGraphEvent`).
//
// The declaration orders here are those of the record stream (record.hpp) and of the JSON
// forms (json.hpp): enumerations by index, records field by field.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ros_monitor_lib::types {

// Whole seconds and nanoseconds.
struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;
    friend bool operator==(const Duration&, const Duration&) = default;
};

enum class History : std::uint8_t { KeepAll, KeepLast, SystemDefault, Unknown };
enum class Reliability : std::uint8_t { BestEffort, Reliable, SystemDefault, BestAvailable, Unknown };
enum class Durability : std::uint8_t { TransientLocal, Volatile, SystemDefault, BestAvailable, Unknown };
enum class Liveliness : std::uint8_t { Automatic, ManualByNode, ManualByTopic, SystemDefault, BestAvailable, Unknown };

// The number of values of each enumeration (indexes 0 .. count-1).
inline constexpr std::uint32_t history_count = 4;
inline constexpr std::uint32_t reliability_count = 5;
inline constexpr std::uint32_t durability_count = 5;
inline constexpr std::uint32_t liveliness_count = 6;

// The names of the JSON form ("KeepAll", "BestEffort", ...).
[[nodiscard]] std::string_view name_of(History v) noexcept;
[[nodiscard]] std::string_view name_of(Reliability v) noexcept;
[[nodiscard]] std::string_view name_of(Durability v) noexcept;
[[nodiscard]] std::string_view name_of(Liveliness v) noexcept;

// The QoS of one endpoint.
struct QosProfile {
    History history = History::Unknown;
    std::uint64_t depth = 0;
    Reliability reliability = Reliability::Unknown;
    Durability durability = Durability::Unknown;
    Duration deadline;
    Duration lifespan;
    Liveliness liveliness = Liveliness::Unknown;
    Duration liveliness_lease_duration;
    friend bool operator==(const QosProfile&, const QosProfile&) = default;
};

struct EndpointInfo {
    std::string node_name;
    std::string node_namespace;
    std::string topic_type;
    QosProfile qos_profile;
    friend bool operator==(const EndpointInfo&, const EndpointInfo&) = default;
};

struct TopicInfo {
    std::vector<std::string> types;
    std::vector<EndpointInfo> publishers;
    std::vector<EndpointInfo> subscribers;
    friend bool operator==(const TopicInfo&, const TopicInfo&) = default;
};

struct ServiceInfo {
    std::vector<std::string> types;
    friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

// Texts to texts as the monitor program sends them; the agent does not interpret them. Equal
// maps hold the same keys with the same values.
using TextMap = std::map<std::string, std::string, std::less<>>;

struct NodeProperties {
    std::string enclave;
    TextMap publishers;
    TextMap subscribers;
    TextMap clients;
    TextMap services;
    friend bool operator==(const NodeProperties&, const NodeProperties&) = default;
};

// ---- the changes of the graph; the variant index is the record stream's ----

struct Reset {
    friend bool operator==(const Reset&, const Reset&) = default;
};
struct NodeAdded {
    std::string name;
    std::string ns;  // "namespace"
    NodeProperties properties;
    friend bool operator==(const NodeAdded&, const NodeAdded&) = default;
};
struct NodeRemoved {
    std::string name;
    std::string ns;
    friend bool operator==(const NodeRemoved&, const NodeRemoved&) = default;
};
struct TopicAdded {
    std::string name;
    TopicInfo properties;
    friend bool operator==(const TopicAdded&, const TopicAdded&) = default;
};
struct TopicRemoved {
    std::string name;
    friend bool operator==(const TopicRemoved&, const TopicRemoved&) = default;
};
struct ServiceAdded {
    std::string name;
    ServiceInfo properties;
    friend bool operator==(const ServiceAdded&, const ServiceAdded&) = default;
};
struct ServiceRemoved {
    std::string name;
    friend bool operator==(const ServiceRemoved&, const ServiceRemoved&) = default;
};

// An added-event carries the complete current details of its entry: new, or changed.
using RosGraphEvent = std::variant<Reset, NodeAdded, NodeRemoved, TopicAdded, TopicRemoved, ServiceAdded, ServiceRemoved>;

// The `type` of the JSON form: "reset", "node_added", ...
[[nodiscard]] std::string_view event_type_name(const RosGraphEvent& event) noexcept;

// The short record of the web server's types view: a topic or a service with its types.
struct RosTypesRecord {
    enum class Kind : std::uint8_t { topic, service };
    Kind kind = Kind::topic;
    std::string name;
    std::vector<std::string> types;
    friend bool operator==(const RosTypesRecord&, const RosTypesRecord&) = default;
};

// The record of a `topic_added` or `service_added` event; nothing for any other event.
[[nodiscard]] std::optional<RosTypesRecord> ros_types_record_of(const RosGraphEvent& event);

}  // namespace ros_monitor_lib::types
