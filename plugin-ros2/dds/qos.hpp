#pragma once
// The QoS mapping: a `QosPolicies` value as DDS QoS settings and back. Durations are seconds
// on our side; an empty duration is DDS's infinite one. Unset policies stay unset, so an
// empty `QosPolicies` leaves every decision to the DDS implementation's defaults.

#include <memory>

#include "plugin-ros2/types.hpp"

struct dds_qos;

namespace plugin_ros2::dds {

struct QosDeleter {
    void operator()(dds_qos* qos) const noexcept;
};
using QosPtr = std::unique_ptr<dds_qos, QosDeleter>;

// ROS 2's default profile where `qos` leaves a policy unset: reliable (blocking a write at
// most 100 ms, as DDS does by default), volatile, keep last 10. Policies that `qos` sets win;
// the others stay unset, so DDS's defaults decide them.
[[nodiscard]] types::QosPolicies with_ros2_defaults(types::QosPolicies qos);

// A new DDS QoS object holding the set policies.
[[nodiscard]] QosPtr to_dds_qos(const types::QosPolicies& qos);
// The policies a DDS QoS object holds (a discovered endpoint's, for example).
[[nodiscard]] types::QosPolicies from_dds_qos(const dds_qos* qos);

}  // namespace plugin_ros2::dds
