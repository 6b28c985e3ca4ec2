/*
 * Builds fixed graph values for the tests: chatter() and talker() describe one publisher from the
 * topic's side and from the node's, so their names and types belong together, and every_event()
 * reuses both.
 */
#pragma once
// Sample graph entries for the monitor's tests.

#include "ros-monitor-lib/types.hpp"

namespace ros_monitor_lib::testing {

inline types::QosProfile sensor_qos() {
    types::QosProfile q;
    q.history = types::History::KeepLast;
    q.depth = 5;
    q.reliability = types::Reliability::BestEffort;
    q.durability = types::Durability::Volatile;
    // Seconds and nanoseconds that together make 2^63 - 1 nanoseconds, the same pair that the QoS
    // test expects for a duration left unset.
    q.deadline = {9223372036, 854775807};
    q.lifespan = {0, 250'000'000};
    q.liveliness = types::Liveliness::ManualByTopic;
    q.liveliness_lease_duration = {3, 0};
    return q;
}

inline types::TopicInfo chatter() {
    types::TopicInfo t;
    t.types = {"std_msgs/msg/String"};
    t.publishers = {{"talker", "/demo", "std_msgs/msg/String", sensor_qos()}};
    // The listener keeps the default profile, so one topic carries both a filled and a default
    // QoS.
    t.subscribers = {{"listener", "/", "std_msgs/msg/String", {}}};
    return t;
}

inline types::NodeProperties talker() {
    types::NodeProperties p;
    p.enclave = "/";
    p.publishers = {{"/chatter", "std_msgs/msg/String"}};
    p.services = {{"/talker/get_parameters", "rcl_interfaces/srv/GetParameters"}};
    return p;
}

// One event of every kind, in index order.
inline std::vector<types::RosGraphEvent> every_event() {
    return {
        types::Reset{},
        types::NodeAdded{"talker", "/demo", talker()},
        types::NodeRemoved{"talker", "/demo"},
        types::TopicAdded{"/chatter", chatter()},
        types::TopicRemoved{"/chatter"},
        types::ServiceAdded{"/add_two_ints", {{"example_interfaces/srv/AddTwoInts"}}},
        types::ServiceRemoved{"/add_two_ints"},
    };
}

}  // namespace ros_monitor_lib::testing
