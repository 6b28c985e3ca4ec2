// A stand-in for the ROS monitor program that floods: it announces new topics (and now and then
// a new node and service) without end on its standard output, as a participant on the DDS
// domain that keeps creating them would make the real monitor do. It ends when its reader goes.
// scripts/ros-graph-flood puts it beside a copy of the agent and reads the agent's memory.
//
//     vantorel-ros-flood-monitor -f compact

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include <fmt/format.h>

#include "ros-monitor-lib/record.hpp"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    namespace t = ros_monitor_lib::types;
    t::EndpointInfo endpoint{"flooder", "/", "std_msgs/msg/String", {}};
    std::uint64_t sequence = 0;
    std::string frames;
    for (std::uint64_t i = 0;;) {
        frames.clear();
        for (int k = 0; k < 256; ++k, ++i) {
            const std::string name = fmt::format("/flood/topic_{}", i);
            t::TopicInfo topic{{"std_msgs/msg/String"}, {endpoint}, {endpoint}};
            ros_monitor_lib::record::append_frame(frames, sequence++, t::TopicAdded{name, std::move(topic)});
            if (i % 16 == 0) {
                t::NodeProperties node;
                node.enclave = "/";
                node.publishers.emplace(name, "std_msgs/msg/String");
                ros_monitor_lib::record::append_frame(frames, sequence++,
                                                      t::NodeAdded{fmt::format("node_{}", i), "/flood", std::move(node)});
                ros_monitor_lib::record::append_frame(frames, sequence++,
                                                      t::ServiceAdded{name + "/get", {{"std_srvs/srv/Trigger"}}});
            }
        }
        for (std::size_t done = 0; done < frames.size();) {
            const ssize_t n = ::write(STDOUT_FILENO, frames.data() + done, frames.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;
            done += static_cast<std::size_t>(n);
        }
    }
}
