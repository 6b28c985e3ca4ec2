// vantorel-ros-monitor: reports the ROS 2 graph (nodes, topics, services, with their
// endpoints and QoS) on standard output as a stream of update records, for the agent that
// started it. Usage: vantorel-ros-monitor -f compact
//
// It runs while discovery works and ends when its output's reader goes; when discovery
// cannot work it ends at once, with the reason on standard error.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "plugin-ros2/dds/domain.hpp"
#include "ros-monitor-lib/monitor/discovery.hpp"
#include "ros-monitor-lib/record.hpp"

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "-f" ||
        std::string_view(argv[2]) != ros_monitor_lib::record::format_name) {
        std::fprintf(stderr, "usage: vantorel-ros-monitor -f %s\n", ros_monitor_lib::record::format_name.data());
        return 2;
    }
    // A reader that goes shows as a failed write, not as a signal.
    ::signal(SIGPIPE, SIG_IGN);
    const support::Result<std::uint32_t> domain = plugin_ros2::dds::ros2_domain_from_env();
    if (!domain) {
        std::fprintf(stderr, "vantorel-ros-monitor: %s\n", domain.error().message().c_str());
        return 1;
    }
    vantorel_ros_monitor::Discovery discovery;
    if (auto opened = discovery.open(*domain); !opened) {
        std::fprintf(stderr, "vantorel-ros-monitor: %s\n", opened.error().message().c_str());
        return 1;
    }
    return discovery.run(STDOUT_FILENO);
}
