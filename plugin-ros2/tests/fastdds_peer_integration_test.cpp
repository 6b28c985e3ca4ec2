// ROS 2 over DDS against a second DDS implementation: the agent runs graphs with the ROS 2
// node types; the peer (tests/data/fastdds_peer.cpp, built as vantorel-fastdds-peer) is an
// ordinary ROS 2 node on eProsima Fast DDS that writes and reads its messages with Fast CDR.
// The agent loads the ROS 2 definitions of the messages as ROS 2's packages give them.
//
// A Fast DDS participant knows no CycloneDDS discovery tag: each test has a DDS domain of its
// own (ROS_DOMAIN_ID), on loopback without multicast.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec-graph-bin/tests/e2e_support.hpp"
#include "plugin-ros2/tests/dds_loopback.hpp"
#include "plugin-ros2/tests/graph_runs.hpp"
#include "plugin-ros2/tests/ros2_test_support.hpp"
#include "support/tests/require.hpp"

namespace plugin_ros2::fastdds_tests {
namespace {

namespace e2e = vantorel_agent::e2e;
namespace fs = std::filesystem;
namespace t = plugin_ros2::testing;

class FastDds : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        packages_ = new t::TempDir();
        const fs::path p = packages_->path();
        const std::vector<std::pair<std::string, std::string>> definitions = {
            {"builtin_interfaces/msg/Time.msg", "int32 sec\nuint32 nanosec\n"},
            {"std_msgs/msg/Header.msg", "builtin_interfaces/Time stamp\nstring frame_id\n"},
            {"geometry_msgs/msg/Quaternion.msg", "float64 x 0\nfloat64 y 0\nfloat64 z 0\nfloat64 w 1\n"},
            {"geometry_msgs/msg/Vector3.msg", "float64 x\nfloat64 y\nfloat64 z\n"},
            {"sensor_msgs/msg/Imu.msg",
             "std_msgs/Header header\ngeometry_msgs/Quaternion orientation\nfloat64[9] orientation_covariance\n"
             "geometry_msgs/Vector3 angular_velocity\nfloat64[9] angular_velocity_covariance\n"
             "geometry_msgs/Vector3 linear_acceleration\nfloat64[9] linear_acceleration_covariance\n"},
        };
        for (const auto& [file, text] : definitions) {
            const std::string package = file.substr(0, file.find('/'));
            t::write_file(p / package / "package.xml", t::manifest(package));
            t::write_file(p / file, text);
        }
    }
    static void TearDownTestSuite() {
        delete packages_;
        packages_ = nullptr;
    }
    void SetUp() override {
        VANTOREL_REQUIRE(fs::exists(peer()), "the Fast DDS peer " << peer()
                                                                  << " is not built (libfastrtps-dev: scripts/setup)");
        domain_ = std::make_unique<t::DomainLock>();
        t::isolate_dds_domain(*domain_);
    }

    static std::string peer() { return e2e::binary_dir() + "/plugin-ros2/vantorel-fastdds-peer"; }

    t::Outcome run_graph(const std::string& name, const std::string& graph, std::string_view ready,
                         const std::string& peer_args, std::chrono::milliseconds timeout,
                         std::function<bool(const std::string&, const std::string&)> stop_when = {}) {
        return t::run_graph(dir_.path(), packages_->path(), name, graph, ready, fmt::format("'{}' {}", peer(), peer_args),
                            {}, timeout, std::move(stop_when));
    }

    static inline t::TempDir* packages_ = nullptr;
    std::unique_ptr<t::DomainLock> domain_;
    t::TempDir dir_;
};

// Each message goes from the peer through the graph and back: the subscribe node decodes what
// Fast CDR wrote (the graph logs it), the publish node encodes it again, and the peer reads it
// with Fast CDR, strictly (no bytes after the message but the padding that the encapsulation
// options count), and compares it bit for bit with what it sent.
TEST_F(FastDds, MessagesGoBothWaysBitForBit) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"utf8", "string"}, {"empty", "string"}, {"big", "string"}, {"imu", "ros2/sensor_msgs/Imu"}};
    std::vector<std::string> ops;
    for (const auto& [name, type] : cases) {
        ops.push_back(t::subscribe("sub_" + name, "in_" + name, type));
        ops.push_back(t::publish("pub_" + name, "out_" + name, type));
        ops.push_back(t::link("sub_" + name, 1, "pub_" + name, 2));
        if (name == "big") {  // 64 KiB are not logged
            ops.push_back(t::link("sub_" + name, 0, "pub_" + name, 0));
            continue;
        }
        ops.push_back(t::log_node("log_" + name, type));
        ops.push_back(t::link("sub_" + name, 0, "log_" + name, 0));
        ops.push_back(t::link("sub_" + name, 1, "log_" + name, 1));
        ops.push_back(t::link("log_" + name, 0, "pub_" + name, 0));
    }
    const t::Outcome r = run_graph("fecho", t::document(ops), "Creating subscriber for topic: /fecho/in_imu",
                                   "echo /fecho", std::chrono::milliseconds(150'000));
    const std::string all = r.agent.out + r.agent.err;
    EXPECT_EQ(r.peer.exit_code, 0) << r.peer.output << all;
    for (const auto& [name, type] : cases) EXPECT_TRUE(e2e::contains(r.peer.output, "OK " + name + "\n")) << r.peer.output;
    // what the graph decoded, as its log nodes show it
    for (const std::string expected :
         {"\"h\u00e9llo w\u00f6rld \u2713 \U0001F600\"", "sec: -2147483648", "nanosec: 4294967295",
          "frame_id: \"imu_link \u2713\"", "x: -0.0", "5e-324", "-5e-324", "1.7976931348623157e308", "inf", "-inf",
          "6.02214076e23", "9007199254740992.0"})
        EXPECT_TRUE(e2e::contains(all, expected)) << expected << "\n" << all;
}

// A reliable writer sends its messages back to back, as a ROS 2 publisher with the default
// profile does: every one reaches the graph, in order, and comes back through its publish node.
TEST_F(FastDds, ABurstReachesTheGraphCompleteAndInOrder) {
    const std::string graph = t::document({t::subscribe("sub", "in_burst", "string"), t::log_node("log", "string"),
                                           t::publish("pub", "out_burst", "string"), t::link("sub", 0, "log", 0),
                                           t::link("sub", 1, "log", 1), t::link("log", 0, "pub", 0),
                                           t::link("sub", 1, "pub", 2)});
    for (const int count : {10, 200}) {
        SCOPED_TRACE(count);
        const std::string name = fmt::format("fburst{}", count);
        const t::Outcome r = run_graph(name, graph, "Creating publisher for topic", fmt::format("burst /{} {}", name, count),
                                       std::chrono::milliseconds(120'000));
        const std::string all = r.agent.out + r.agent.err;
        EXPECT_EQ(t::bursts_in_order(r.agent.out, count), count) << all;
        EXPECT_TRUE(e2e::contains(r.peer.output, fmt::format("ECHOED {} IN ORDER", count))) << r.peer.output;
        EXPECT_EQ(r.peer.exit_code, 0) << r.peer.output;
    }
}

// What the agent's endpoints offer and ask for, as the peer's discovery sees them: ROS 2's default
// profile where the graph sets nothing, and the node announcement's own policies where they are
// set. Endpoints that cannot match are reported on both sides.
TEST_F(FastDds, QosOnTheWireAndMismatchesReported) {
    const std::string graph = t::document(
        {t::node("timer", "event/on_timer", t::pin(0, "Hz", "f64", "10.0"), t::out_pin(0, "out", "flow")),
         t::publish("pub", "out_string", "string", "\"tick\""), t::link("timer", 0, "pub", 0),
         t::subscribe("sub", "in_string", "string"), t::log_node("log", "string"), t::link("sub", 0, "log", 0),
         t::link("sub", 1, "log", 1)});
    const std::vector<std::string> agent_says = {
        "a reader of topic rt/fstrict/out_string asks for a QoS that this writer does not offer",
        "a writer of topic rt/fstrict/in_string offers a QoS that does not match this reader"};
    const std::vector<std::string> peer_says = {
        "WRITER rt/fstrict/out_string RELIABLE VOLATILE\n", "READER rt/fstrict/in_string RELIABLE VOLATILE\n",
        "WRITER ros_discovery_info RELIABLE TRANSIENT_LOCAL\n", "REQUESTED INCOMPATIBLE rt/fstrict/out_string",
        "OFFERED INCOMPATIBLE rt/fstrict/in_string"};
    const auto all_said = [&](const std::string& agent, const std::string& peer_out) {
        return std::all_of(agent_says.begin(), agent_says.end(), [&](const auto& s) { return e2e::contains(agent, s); }) &&
               std::all_of(peer_says.begin(), peer_says.end(), [&](const auto& s) { return e2e::contains(peer_out, s); });
    };
    const t::Outcome r = run_graph("fstrict", graph, "Creating subscriber for topic", "strict /fstrict",
                                   std::chrono::milliseconds(60'000), all_said);
    const std::string all = r.agent.out + r.agent.err;
    for (const auto& s : agent_says) EXPECT_TRUE(e2e::contains(all, s)) << s << "\n" << all;
    for (const auto& s : peer_says) EXPECT_TRUE(e2e::contains(r.peer.output, s)) << s << "\n" << r.peer.output;
    EXPECT_FALSE(e2e::contains(r.peer.output, "WRITER rt/fstrict/out_string BEST_EFFORT")) << r.peer.output;
}

}  // namespace
}  // namespace plugin_ros2::fastdds_tests
