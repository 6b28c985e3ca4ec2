#pragma once
// The JSON forms that the web server sends: a `RosGraphEvent` as one object whose first key
// `type` names the change ("topic_added", ...) followed by its fields, and a `RosTypesRecord`
// as {"type":"topic"|"service","name":...,"types":[...]}. Compact, keys in declaration order.

#include <string>

#include "ros-monitor-lib/types.hpp"

namespace ros_monitor_lib::types {

[[nodiscard]] std::string serialize_ros_graph_event(const RosGraphEvent& event);
[[nodiscard]] std::string serialize_ros_types_record(const RosTypesRecord& record);

}  // namespace ros_monitor_lib::types
