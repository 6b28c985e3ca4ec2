/*
 * Translates the QoS policies of a discovered endpoint into the profile that the graph reports.
 * qos_profile_of starts from a default profile and overwrites what the policies tell, with
 * duration_of converting the times; discovery_carries_history judges by the participant's GUID
 * whether a history can be believed.
 */
#include <cmath>

#include "plugin-ros2/types.hpp"
#include "ros-monitor-lib/monitor/graph.hpp"

namespace vantorel_ros_monitor {

namespace types = ros_monitor_lib::types;
namespace dds_types = plugin_ros2::types;

namespace {

// ROS 2's infinite duration: the largest signed 64-bit count of nanoseconds.
constexpr types::Duration infinite{9223372036, 854775807};

// The QoS mapping gives seconds as a double, empty for infinite; every count of nanoseconds
// below 2^53 comes back exactly.
types::Duration duration_of(const dds_types::QoSDuration& d) {
    if (!d.value || std::isnan(*d.value)) return infinite;
    // 1.5 s becomes 1500000000 ns and then {1, 500000000}. Rounding comes first because a decimal
    // fraction is seldom exact in a double.
    const double ns = std::round(*d.value * 1e9);
    if (ns <= 0) return {};
    // As a double this literal is 2^63, so whatever passes fits the integer cast below.
    if (ns >= 9223372036854775807.0) return infinite;
    const auto total = static_cast<std::uint64_t>(ns);
    return {total / 1'000'000'000, static_cast<std::uint32_t>(total % 1'000'000'000)};
}

}  // namespace

bool discovery_carries_history(const Guid& participant) noexcept {
    return participant[0] == 0x01 && participant[1] == 0x10;
}

types::QosProfile qos_profile_of(const dds_types::QosPolicies& q, bool history_known) {
    types::QosProfile p;
    if (q.history && history_known) {
        if (const auto* last = std::get_if<dds_types::HistoryKeepLast>(&*q.history)) {
            p.history = types::History::KeepLast;
            // A negative depth is raised to 0 before the cast, which would turn -1 into
            // 18446744073709551615.
            p.depth = static_cast<std::uint64_t>(std::max(last->depth, 0));
        } else {
            p.history = types::History::KeepAll;
        }
    }
    if (q.reliability)
        p.reliability = std::holds_alternative<dds_types::ReliabilityReliable>(*q.reliability)
                            ? types::Reliability::Reliable
                            : types::Reliability::BestEffort;
    if (q.durability) {
        switch (*q.durability) {
            case dds_types::Durability::Volatile: p.durability = types::Durability::Volatile; break;
            case dds_types::Durability::TransientLocal: p.durability = types::Durability::TransientLocal; break;
            // Other durabilities leave the profile's default in place.
            default: break;
        }
    }
    // An unset deadline or lifespan means no limit, hence infinite and not zero.
    p.deadline = q.deadline ? duration_of(q.deadline->duration) : infinite;
    p.lifespan = q.lifespan ? duration_of(q.lifespan->duration) : infinite;
    if (q.liveliness) {
        switch (q.liveliness->kind) {
            case dds_types::LivelinessKind::Automatic: p.liveliness = types::Liveliness::Automatic; break;
            case dds_types::LivelinessKind::ManualByParticipant: p.liveliness = types::Liveliness::ManualByNode; break;
            case dds_types::LivelinessKind::ManualByTopic: p.liveliness = types::Liveliness::ManualByTopic; break;
        }
        p.liveliness_lease_duration = duration_of(q.liveliness->lease_duration);
    } else {
        p.liveliness_lease_duration = infinite;
    }
    return p;
}

}  // namespace vantorel_ros_monitor
