#pragma once
// The DDS domain of ROS 2 programs: ROS_DOMAIN_ID, as ROS 2 programs read it.

#include <cstdint>

#include "support/error.hpp"

namespace plugin_ros2::dds {

// 0 when ROS_DOMAIN_ID is unset or empty; otherwise its decimal value, 0 to 232 (the domains
// whose ports fit the standard port mapping). Fails with
// "invalid ROS_DOMAIN_ID `{}` (expected 0 to 232)".
[[nodiscard]] support::Result<std::uint32_t> ros2_domain_from_env();

}  // namespace plugin_ros2::dds
