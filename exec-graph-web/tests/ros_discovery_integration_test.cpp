// The ROS 2 discovery channels end to end: the web service's graph monitor (the monitor program
// of this build) watches DDS on loopback, where a participant acts as a ROS 2 program, and the
// published real-time client follows "ros2_types" and "ros2_discovery"; and a service whose
// monitor program is missing refuses both.

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <sstream>

#include "exec-graph-web/tests/fixture.hpp"
#include "plugin-ros2/tests/dds_loopback.hpp"
#include "ros-monitor-lib/tests/dds_peer_support.hpp"

namespace exec_graph_web {
namespace {

using testing::http_request;
using testing::peer_dir;
using testing::run_command;
using testing::Service;

// The lines the script printed, by their only key.
std::map<std::string, std::string> run_ros_script(const Service& s, const std::string& mode) {
    auto token = http_request(s.port(), "GET", "/api/token?sid=ros");
    EXPECT_EQ(token.status, 200u) << token.body;
    const std::string out = run_command(fmt::format("cd '{}' && exec timeout 120 node ros.mjs '{}' '{}' '{}' 2>&1",
                                                    peer_dir().string(), s.url("/connection/websocket", true),
                                                    token.body, mode));
    std::map<std::string, std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        auto colon = line.find("\":");
        if (!line.starts_with("{\"") || colon == std::string::npos) {
            lines["<other>"] += line + "\n";
            continue;
        }
        std::string key = line.substr(2, colon - 2);
        lines[key == "channel" ? line.substr(colon + 2, line.find(',') - colon - 2) : key] = line;
    }
    return lines;
}

TEST(WebRos, ChannelsFollowAProgramOnLoopbackDds) {
    testing::enter_scratch_directory();  // the peer is built there
    auto [peer, build_error] = ros_monitor_lib::testing::build_peer(std::filesystem::current_path());
    ASSERT_FALSE(peer.empty()) << build_error;
    const auto monitor = ros_monitor_lib::testing::monitor_program();
    ASSERT_TRUE(std::filesystem::exists(monitor)) << monitor << " missing: build vantorel-ros-monitor";
    plugin_ros2::testing::isolate_dds("web");
    WebServiceOptions options;
    options.ros_monitor_program = monitor;
    Service s(options);

    auto lines = run_ros_script(s, std::filesystem::absolute(peer).string());
    std::string all;
    for (const auto& [key, line] : lines) all += line + "\n";
    SCOPED_TRACE(all);
    EXPECT_FALSE(lines.contains("command")) << "the peer refused a command";
    EXPECT_EQ(lines["appeared"], R"({"appeared":true})");
    // A new subscriber's snapshot: every topic (sorted here), then every service, members in their order.
    EXPECT_EQ(lines["snapshot"],
              R"({"snapshot":["{\"type\":\"topic\",\"name\":\"/chatter\",\"types\":[\"std_msgs/msg/String\"]}",)"
              R"("{\"type\":\"topic\",\"name\":\"/scan\",\"types\":[\"std_msgs/msg/String\"]}",)"
              R"("{\"type\":\"service\",\"name\":\"/add_two_ints\",\"types\":[\"example_interfaces/srv/AddTwoInts\"]}"]})");
    EXPECT_EQ(lines["scanRemoved"], R"({"scanRemoved":true})");
    EXPECT_EQ(lines["ended"], R"({"ended":true})");
    EXPECT_EQ(lines["typesAreTheAdditions"], R"({"typesAreTheAdditions":true})");
    EXPECT_EQ(lines["topicAdded"],
              R"({"topicAdded":["type","name","properties"],"properties":["types","publishers","subscribers"],"types":["std_msgs/msg/String"]})");
    // Only additions, of topics and services, on ros2_types (a name may come again when re-added).
    EXPECT_EQ(lines["types"],
              R"({"types":["{\"type\":\"service\",\"name\":\"/add_two_ints\",\"types\":[\"example_interfaces/srv/AddTwoInts\"]}",)"
              R"("{\"type\":\"topic\",\"name\":\"/chatter\",\"types\":[\"std_msgs/msg/String\"]}",)"
              R"("{\"type\":\"topic\",\"name\":\"/scan\",\"types\":[\"std_msgs/msg/String\"]}"]})");
    const std::string& changes = lines["discovery"];
    for (const char* change : {"node_added:talker", "topic_added:/chatter", "topic_added:/scan", "service_added:/add_two_ints",
                               "topic_removed:/scan", "topic_removed:/chatter", "service_removed:/add_two_ints",
                               "node_removed:talker"})
        EXPECT_NE(changes.find(fmt::format("\"{}\"", change)), std::string::npos) << change;
    EXPECT_EQ(changes.find("reset"), std::string::npos);
    EXPECT_EQ(lines["errors"], R"({"errors":[],"unsubscribed":[]})");  // the stream went on throughout
}

TEST(WebRos, WithoutAMonitorBothChannelsAreNotAvailable) {
    testing::enter_scratch_directory();
    WebServiceOptions options;
    options.ros_monitor_program = std::filesystem::current_path() / "no-such-monitor";
    Service s(options);
    auto lines = run_ros_script(s, "absent");
    for (const char* channel : {"ros2_types", "ros2_discovery"}) {
        const std::string& line = lines[fmt::format("\"{}\"", channel)];
        EXPECT_NE(line.find(R"("unsubscribed":[{"code":108,"reason":"not available"}])"), std::string::npos)
            << line << lines["<other>"];
        EXPECT_NE(line.find(R"("items":0)"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace exec_graph_web
