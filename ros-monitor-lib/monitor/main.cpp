// vantorel-ros-monitor: reports the ROS 2 graph (nodes, topics, services, with their
// endpoints and QoS) on standard output as a stream of update records, for the agent that
// started it. Usage: vantorel-ros-monitor -f compact
//
// It runs while discovery works and ends when its output's reader goes; when discovery
// cannot work it ends at once, with the reason on standard error.

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ros-monitor-lib/monitor/discovery.hpp"
#include "ros-monitor-lib/record.hpp"

namespace {

// ROS_DOMAIN_ID as ROS 2 programs read it: 0 when unset or empty.
bool domain_from_env(std::uint32_t& domain) {
    const char* text = std::getenv("ROS_DOMAIN_ID");
    domain = 0;
    if (text == nullptr || *text == '\0') return true;
    const std::string_view s(text);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), domain);
    return ec == std::errc() && end == s.data() + s.size() && domain <= 232;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "-f" ||
        std::string_view(argv[2]) != ros_monitor_lib::record::format_name) {
        std::fprintf(stderr, "usage: vantorel-ros-monitor -f %s\n", ros_monitor_lib::record::format_name.data());
        return 2;
    }
    // A reader that goes shows as a failed write, not as a signal.
    ::signal(SIGPIPE, SIG_IGN);
    std::uint32_t domain = 0;
    if (!domain_from_env(domain)) {
        std::fprintf(stderr, "vantorel-ros-monitor: invalid ROS_DOMAIN_ID `%s` (expected 0 to 232)\n",
                     std::getenv("ROS_DOMAIN_ID"));
        return 1;
    }
    vantorel_ros_monitor::Discovery discovery;
    if (auto opened = discovery.open(domain); !opened) {
        std::fprintf(stderr, "vantorel-ros-monitor: %s\n", opened.error().message().c_str());
        return 1;
    }
    return discovery.run(STDOUT_FILENO);
}
