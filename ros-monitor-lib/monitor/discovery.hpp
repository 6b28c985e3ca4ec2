#pragma once
// The monitor program's discovery loop: a participant on the ROS 2 domain reads DDS's built-in
// topics (participants, writers, readers) and the ROS 2 node announcements, and after each
// wake-up writes the changes of the ROS 2 graph as frames of update records.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "plugin-ros2/dds/entity.hpp"
#include "ros-monitor-lib/monitor/graph.hpp"
#include "ros-monitor-lib/state.hpp"
#include "support/error.hpp"

namespace vantorel_ros_monitor {

class Discovery {
public:
    // The participant and its readers on `domain`; fails with CycloneDDS's text.
    [[nodiscard]] support::Result<void> open(std::uint32_t domain);

    // Runs until the output's reader goes (0) or discovery fails (1, the reason on standard
    // error). Frames go to the file descriptor `out`.
    [[nodiscard]] int run(int out);

private:
    void take_participants();
    void take_endpoints(plugin_ros2::dds::Handle reader, bool writers);
    void take_announcements();
    // Tells on standard error, at most once in 10 s, how much the model's bounds left out.
    void tell_left_out();
    // Writes the changes since the last call; false when the output's reader has gone.
    [[nodiscard]] support::Result<bool> emit(int out);

    plugin_ros2::dds::Entity participant_;
    plugin_ros2::dds::Entity participants_;
    plugin_ros2::dds::Entity publications_;
    plugin_ros2::dds::Entity subscriptions_;
    plugin_ros2::dds::Reader announcements_;
    plugin_ros2::dds::Entity waitset_;
    GraphModel model_;
    ros_monitor_lib::state::RosGraphState sent_;
    std::uint64_t sequence_ = 0;
    std::string frames_;
    // What the model's bounds left out, as last told on standard error, and when.
    std::uint64_t told_left_out_ = 0;
    std::optional<std::chrono::steady_clock::time_point> told_at_;
};

}  // namespace vantorel_ros_monitor
