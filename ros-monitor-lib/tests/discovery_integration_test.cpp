// The monitor program against DDS peers on loopback, watched through the agent's side: a
// participant that acts as a ROS 2 program (its node announcement and endpoints written by
// code that CycloneDDS's idlc made from the IDL in tests/data) appears with its node, topic
// and service, changes, and disappears; a plain participant's endpoints belong to no node. A
// ROS 2 node on Fast DDS appears too, with no QoS that its discovery data do not carry.

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "plugin-ros2/tests/dds_loopback.hpp"
#include "ros-monitor-lib/tests/dds_peer_support.hpp"
#include "ros-monitor-lib/tests/monitor_test_support.hpp"
#include "support/tests/require.hpp"

namespace ros_monitor_lib {
namespace {

using namespace types;
using namespace testing;
using state::RosGraphState;

constexpr std::string_view string_type = "std_msgs::msg::dds_::String_";
constexpr std::string_view request_type = "example_interfaces::srv::dds_::AddTwoInts_Request_";
constexpr std::string_view response_type = "example_interfaces::srv::dds_::AddTwoInts_Response_";

class Discovery : public MonitorTest {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempDir();
        auto [peer, error] = build_peer(folder_->path());
        peer_ = peer;
        build_error_ = error;
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    void SetUp() override {
        MonitorTest::SetUp();
        ASSERT_FALSE(peer_.empty()) << build_error_;
        plugin_ros2::testing::isolate_dds("rosmon");
        watch();
    }
    // Starts the monitor and follows its graph.
    void watch() {
        ASSERT_TRUE(fs::exists(monitor_program())) << monitor_program() << " missing: build vantorel-ros-monitor";
        start(monitor_program());
        stream_ = subscribe();
        ASSERT_TRUE(stream_);
    }

    // Applies the stream's events to `graph_` until `done` holds; false when it does not
    // within the limit (or the stream ends).
    template <class Done>
    bool settle(Done done, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done(graph_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                   std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            auto body = [](RosGraphEventStream& s, RosGraphState& g) -> asio::awaitable<bool> {
                std::optional<RosGraphEventStream::Item> item = co_await s.next();
                if (!item || !*item) co_return false;
                state::apply_graph_update(g, ***item);
                co_return true;
            };
            std::future<bool> next = asio::co_spawn(io_, body(*stream_, graph_), asio::use_future);
            if (next.wait_for(left) != std::future_status::ready) {
                // the pending read keeps the stream: stop the context before the stream goes
                TearDown();
                torn_down_ = true;
                return false;
            }
            if (!next.get()) return false;
        }
        return true;
    }
    void TearDown() override {
        if (!torn_down_) MonitorTest::TearDown();
    }

    // What a graph holds, for a failure's message: "nodes: /demo/talker; topics: /chatter; services: ".
    static std::string entries(const RosGraphState& g) {
        std::vector<std::string> nodes, topics, services;
        for (const auto& [key, node] : g.nodes) nodes.push_back(fmt::format("{}/{}", key.ns, key.name));
        for (const auto& [name, topic] : g.topics) topics.push_back(name);
        for (const auto& [name, service] : g.services) services.push_back(name);
        return fmt::format("nodes: {}; topics: {}; services: {}", fmt::join(nodes, " "), fmt::join(topics, " "),
                           fmt::join(services, " "));
    }

    static bool has_node(const RosGraphState& g, const std::string& name, const std::string& ns) {
        return g.nodes.contains({name, ns});
    }

    static inline TempDir* folder_ = nullptr;
    static inline fs::path peer_;
    static inline std::string build_error_;
    std::optional<RosGraphEventStream> stream_;
    RosGraphState graph_;
    bool torn_down_ = false;
};

TEST_F(Discovery, Ros2ProgramAppearsChangesAndDisappears) {
    Peer peer(peer_);
    ASSERT_EQ(peer.command("node /demo talker"), "ok");
    ASSERT_EQ(peer.command(fmt::format("pub 0 rt/chatter {} best_effort transient_local 7", string_type)), "ok");
    ASSERT_EQ(peer.command(fmt::format("sub 0 rq/add_two_intsRequest {}", request_type)), "ok");
    ASSERT_EQ(peer.command(fmt::format("pub 0 rr/add_two_intsReply {}", response_type)), "ok");
    ASSERT_EQ(peer.command("announce"), "ok");

    ASSERT_TRUE(settle([](const RosGraphState& g) {
        // The enclave comes with the participant's own announcement, which may follow the node's.
        return has_node(g, "talker", "/demo") && g.nodes.at({"talker", "/demo"}).enclave == "/peer" &&
               !g.nodes.at({"talker", "/demo"}).publishers.empty() &&
               !g.nodes.at({"talker", "/demo"}).services.empty() && g.topics.contains("/chatter") &&
               !g.topics.at("/chatter").publishers.empty() &&
               g.topics.at("/chatter").publishers[0].node_name == "talker" && g.services.contains("/add_two_ints");
    })) << "the peer's node, topic and service did not appear";
    const NodeProperties& talker = graph_.nodes.at({"talker", "/demo"});
    EXPECT_EQ(talker.enclave, "/peer");
    EXPECT_EQ(talker.publishers, (TextMap{{"/chatter", "std_msgs/msg/String"}}));
    EXPECT_EQ(talker.services, (TextMap{{"/add_two_ints", "example_interfaces/srv/AddTwoInts"}}));
    EXPECT_TRUE(talker.subscribers.empty());
    EXPECT_TRUE(talker.clients.empty());
    const TopicInfo& chatter = graph_.topics.at("/chatter");
    EXPECT_EQ(chatter.types, (std::vector<std::string>{"std_msgs/msg/String"}));
    ASSERT_EQ(chatter.publishers.size(), 1u);
    const EndpointInfo& pub = chatter.publishers[0];
    EXPECT_EQ(pub.node_namespace, "/demo");
    EXPECT_EQ(pub.topic_type, "std_msgs/msg/String");
    EXPECT_EQ(pub.qos_profile.history, History::KeepLast);
    EXPECT_EQ(pub.qos_profile.depth, 7u);
    EXPECT_EQ(pub.qos_profile.reliability, Reliability::BestEffort);
    EXPECT_EQ(pub.qos_profile.durability, Durability::TransientLocal);
    EXPECT_EQ(pub.qos_profile.deadline, (Duration{9223372036, 854775807}));
    EXPECT_EQ(pub.qos_profile.liveliness, Liveliness::Automatic);
    EXPECT_TRUE(chatter.subscribers.empty());
    EXPECT_EQ(graph_.services.at("/add_two_ints").types,
              (std::vector<std::string>{"example_interfaces/srv/AddTwoInts"}));

    // A second program: a plain participant's reader of the topic belongs to no node.
    {
        Peer plain(peer_);
        ASSERT_EQ(plain.command(fmt::format("sub - rt/chatter {}", string_type)), "ok");
        ASSERT_TRUE(settle([](const RosGraphState& g) {
            return g.topics.contains("/chatter") && g.topics.at("/chatter").subscribers.size() == 1;
        }));
        EXPECT_EQ(graph_.topics.at("/chatter").subscribers[0].node_name, "_NODE_NAME_UNKNOWN_");
        EXPECT_EQ(graph_.topics.at("/chatter").subscribers[0].node_namespace, "_NODE_NAMESPACE_UNKNOWN_");
    }
    ASSERT_TRUE(settle([](const RosGraphState& g) {
        return g.topics.contains("/chatter") && g.topics.at("/chatter").subscribers.empty();
    })) << "the plain participant's reader did not go";

    // The writer goes: so does the topic, and the node no longer publishes.
    ASSERT_EQ(peer.command("drop 0"), "ok");
    ASSERT_EQ(peer.command("announce"), "ok");
    ASSERT_TRUE(settle([](const RosGraphState& g) {
        return !g.topics.contains("/chatter") && has_node(g, "talker", "/demo") &&
               g.nodes.at({"talker", "/demo"}).publishers.empty();
    })) << "the dropped writer's topic stayed";

    // The program ends: its node and service go.
    EXPECT_EQ(peer.end(), 0);
    ASSERT_TRUE(settle([](const RosGraphState& g) { return g.empty(); }))
        << "the ended program's entries stayed: " << entries(graph_);
    EXPECT_TRUE(monitor_->is_running());
}

// A subscriber that joins later gets the graph as its snapshot.
TEST_F(Discovery, LateSubscriberGetsTheGraphAsItsSnapshot) {
    Peer peer(peer_);
    ASSERT_EQ(peer.command("node / listener"), "ok");
    ASSERT_EQ(peer.command(fmt::format("sub 0 rt/scan {}", string_type)), "ok");
    ASSERT_EQ(peer.command("announce"), "ok");
    ASSERT_TRUE(settle([](const RosGraphState& g) {
        return g.topics.contains("/scan") && !g.topics.at("/scan").subscribers.empty() &&
               g.topics.at("/scan").subscribers[0].node_name == "listener" && has_node(g, "listener", "/") &&
               !g.nodes.at({"listener", "/"}).subscribers.empty() && g.nodes.at({"listener", "/"}).enclave == "/peer";
    }));
    std::optional<RosGraphEventStream> late = subscribe();
    ASSERT_TRUE(late);
    EXPECT_EQ(read(*late, 2), (std::vector<std::string>{
                                  json(NodeAdded{"listener", "/", graph_.nodes.at({"listener", "/"})}),
                                  json(TopicAdded{"/scan", graph_.topics.at("/scan")}),
                              }));
}

// A ROS 2 node on another DDS implementation (Fast DDS), on a domain of its own: a Fast DDS
// participant knows no CycloneDDS discovery tag.
class FastDdsDiscovery : public Discovery {
protected:
    static void SetUpTestSuite() {}  // no CycloneDDS peer
    void SetUp() override {
        MonitorTest::SetUp();
        VANTOREL_REQUIRE(fs::exists(fastdds_peer_program()),
                         "the Fast DDS peer " << fastdds_peer_program() << " is not built (libfastrtps-dev: scripts/setup)");
        domain_ = std::make_unique<plugin_ros2::testing::DomainLock>();
        plugin_ros2::testing::isolate_dds_domain(*domain_);
        watch();
    }
    std::unique_ptr<plugin_ros2::testing::DomainLock> domain_;
};

// Its node, topics and endpoints appear; its discovery data carry no history policy, so the
// history is unknown (not the keep last 1 that DDS's defaults would fill in); the reliability
// and durability are the endpoints' own.
TEST_F(FastDdsDiscovery, ANodeOnAnotherImplementationWithNoInventedHistory) {
    Peer peer(fastdds_peer_program(), {"node", "/fast", "talker"});
    ASSERT_TRUE(peer.wait_for_line("ready"));
    ASSERT_TRUE(settle([](const RosGraphState& g) {
        return has_node(g, "talker", "/fast") && g.nodes.at({"talker", "/fast"}).publishers.size() == 2 &&
               g.topics.contains("/chatter") && g.topics.at("/chatter").publishers.size() == 1 &&
               g.topics.at("/chatter").subscribers.size() == 1 && g.topics.contains("/scan") &&
               g.topics.at("/chatter").publishers[0].node_name == "talker";
    }, 20s)) << "the Fast DDS node did not appear";
    const NodeProperties& talker = graph_.nodes.at({"talker", "/fast"});
    EXPECT_EQ(talker.enclave, "/");
    EXPECT_EQ(talker.publishers, (TextMap{{"/chatter", "std_msgs/msg/String"}, {"/scan", "sensor_msgs/msg/LaserScan"}}));
    EXPECT_EQ(talker.subscribers, (TextMap{{"/chatter", "std_msgs/msg/String"}}));

    struct Expected {
        const EndpointInfo* endpoint;
        Reliability reliability;
        Durability durability;
    };
    const TopicInfo& chatter = graph_.topics.at("/chatter");
    const TopicInfo& scan = graph_.topics.at("/scan");
    ASSERT_EQ(scan.publishers.size(), 1u);
    for (const auto& [e, reliability, durability] :
         {Expected{&chatter.publishers[0], Reliability::Reliable, Durability::Volatile},      // keep all
          Expected{&chatter.subscribers[0], Reliability::Reliable, Durability::Volatile},     // keep last 10
          Expected{&scan.publishers[0], Reliability::BestEffort, Durability::TransientLocal}}) {  // keep last 100
        SCOPED_TRACE(e->topic_type);
        EXPECT_EQ(e->node_name, "talker");
        EXPECT_EQ(e->qos_profile.history, History::Unknown);
        EXPECT_EQ(e->qos_profile.depth, 0u);
        EXPECT_EQ(e->qos_profile.reliability, reliability);
        EXPECT_EQ(e->qos_profile.durability, durability);
    }
    EXPECT_EQ(peer.end(), 0);
    ASSERT_TRUE(settle([](const RosGraphState& g) { return g.empty(); })) << "the ended node's entries stayed";
}

}  // namespace
}  // namespace ros_monitor_lib
