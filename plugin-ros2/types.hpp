#pragma once
// The ROS 2 value types that graphs hold: a set of DDS quality-of-service policies, a topic
// name and a service name. Their JSON forms, equality and diagnostic text are here; their
// registration as the data types `ros2_qos`, `ros2_topic` and `ros2_service` is in lib.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/fwd.hpp>

#include "exec-graph-runner/core/type_info.hpp"
#include "support/error.hpp"

namespace support::text {
class Formatter;
}

namespace plugin_ros2::types {

// A duration without a fixed unit (the QoS mapping reads it as seconds); empty: none.
struct QoSDuration {
    std::optional<double> value;
    // Both empty, or both numbers that compare equal (so a NaN equals nothing).
    friend bool operator==(const QoSDuration&, const QoSDuration&) = default;
};

enum class Durability : std::uint8_t { Volatile, TransientLocal, Transient, Persistent };
enum class PresentationAccessScope : std::uint8_t { Instance, Topic, Group };
enum class DestinationOrder : std::uint8_t { ByReceptionTimestamp, BySourceTimeStamp };
enum class LivelinessKind : std::uint8_t { Automatic, ManualByParticipant, ManualByTopic };

struct Presentation {
    PresentationAccessScope access_scope = PresentationAccessScope::Instance;
    bool coherent_access = false;
    bool ordered_access = false;
    friend bool operator==(const Presentation&, const Presentation&) = default;
};
struct Deadline {
    QoSDuration duration;
    friend bool operator==(const Deadline&, const Deadline&) = default;
};
struct LatencyBudget {
    QoSDuration duration;
    friend bool operator==(const LatencyBudget&, const LatencyBudget&) = default;
};
struct Lifespan {
    QoSDuration duration;
    friend bool operator==(const Lifespan&, const Lifespan&) = default;
};
struct TimeBasedFilter {
    QoSDuration minimum_separation;
    friend bool operator==(const TimeBasedFilter&, const TimeBasedFilter&) = default;
};
struct ResourceLimits {
    std::int32_t max_samples = 0;
    std::int32_t max_instances = 0;
    std::int32_t max_samples_per_instance = 0;
    friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};

// The tagged policies: the variant, then its one field where it has one.
struct OwnershipShared {
    friend bool operator==(const OwnershipShared&, const OwnershipShared&) = default;
};
struct OwnershipExclusive {
    std::int32_t strength = 0;
    friend bool operator==(const OwnershipExclusive&, const OwnershipExclusive&) = default;
};
using Ownership = std::variant<OwnershipShared, OwnershipExclusive>;

struct Liveliness {
    LivelinessKind kind = LivelinessKind::Automatic;
    QoSDuration lease_duration;
    friend bool operator==(const Liveliness&, const Liveliness&) = default;
};

struct ReliabilityBestEffort {
    friend bool operator==(const ReliabilityBestEffort&, const ReliabilityBestEffort&) = default;
};
struct ReliabilityReliable {
    QoSDuration max_blocking_time;
    friend bool operator==(const ReliabilityReliable&, const ReliabilityReliable&) = default;
};
using Reliability = std::variant<ReliabilityBestEffort, ReliabilityReliable>;

struct HistoryKeepLast {
    std::int32_t depth = 0;
    friend bool operator==(const HistoryKeepLast&, const HistoryKeepLast&) = default;
};
struct HistoryKeepAll {
    friend bool operator==(const HistoryKeepAll&, const HistoryKeepAll&) = default;
};
using History = std::variant<HistoryKeepLast, HistoryKeepAll>;

// Twelve policies, each unset or set; the declaration order is the order of writing, of the
// array form and of the diagnostic text. A plain record: copying it copies the bytes.
struct QosPolicies {
    std::optional<Durability> durability;
    std::optional<Presentation> presentation;
    std::optional<Deadline> deadline;
    std::optional<LatencyBudget> latency_budget;
    std::optional<Ownership> ownership;
    std::optional<Liveliness> liveliness;
    std::optional<TimeBasedFilter> time_based_filter;
    std::optional<Reliability> reliability;
    std::optional<DestinationOrder> destination_order;
    std::optional<History> history;
    std::optional<ResourceLimits> resource_limits;
    std::optional<Lifespan> lifespan;
    // Policy by policy: both unset, or both set and equal.
    friend bool operator==(const QosPolicies&, const QosPolicies&) = default;
};

// A topic name and a service name, unchecked (the node types check them when they use them).
struct RosTopic {
    std::string value;
    friend bool operator==(const RosTopic&, const RosTopic&) = default;
};
struct RosService {
    std::string value;
    friend bool operator==(const RosService&, const RosService&) = default;
};

// ---- JSON forms ----

// The set policies, in declaration order; never fails.
[[nodiscard]] boost::json::value qos_to_json(const QosPolicies& qos);
// An object (any key order, unknown keys skipped, null for unset) or an array of twelve.
[[nodiscard]] support::Result<QosPolicies> qos_from_json(const boost::json::value& tree);

// ---- diagnostic text ----

void debug_fmt(support::text::Formatter& f, const QoSDuration& v);
void debug_fmt(support::text::Formatter& f, const QosPolicies& v);
void debug_fmt(support::text::Formatter& f, const RosTopic& v);
void debug_fmt(support::text::Formatter& f, const RosService& v);

}  // namespace plugin_ros2::types

namespace exec_graph_runner::core {
template <>
struct TypeNames<plugin_ros2::types::QosPolicies> {
    static constexpr std::string_view path = "plugin_ros2::types::QosPolicies";
    static constexpr std::string_view short_path = "QosPolicies";
    static constexpr std::string_view module = "plugin_ros2::types";
};
template <>
struct TypeNames<plugin_ros2::types::RosTopic> {
    static constexpr std::string_view path = "plugin_ros2::types::RosTopic";
    static constexpr std::string_view short_path = "RosTopic";
    static constexpr std::string_view module = "plugin_ros2::types";
};
template <>
struct TypeNames<plugin_ros2::types::RosService> {
    static constexpr std::string_view path = "plugin_ros2::types::RosService";
    static constexpr std::string_view short_path = "RosService";
    static constexpr std::string_view module = "plugin_ros2::types";
};
}  // namespace exec_graph_runner::core
