// The monitor program's model: node announcements, ROS 2 names and types from DDS names, QoS,
// and the ROS 2 graph made of participants, endpoints and announcements.

#include <gtest/gtest.h>

#include "plugin-ros2/dds/cdr.hpp"
#include "plugin-ros2/types.hpp"
#include "ros-monitor-lib/monitor/graph.hpp"

namespace vantorel_ros_monitor {
namespace {

namespace t = ros_monitor_lib::types;
namespace q = plugin_ros2::types;

// Every byte takes the participant's number, then the last one is overwritten: guid(1, 3) and
// guid(1, 0xc1) share their first 15 bytes and differ only in the entity. The tests mostly use
// 0xc1 for the participant itself and small numbers for its endpoints.
Guid guid(std::uint8_t participant, std::uint8_t entity) {
    Guid g{};
    g.fill(participant);
    g[15] = entity;
    return g;
}

// An announcement as ROS 2 programs write it, with GUIDs of `gid_size` bytes (zero padded).
std::vector<std::uint8_t> announcement(const Announcement& a, std::size_t gid_size) {
    plugin_ros2::dds::CdrWriter w;
    auto put = [&](const Guid& g) {
        // The copy needs `gid_size` to be at least the 16 bytes of a Guid, or it would write past
        // the vector. With 24, eight zero bytes follow the GUID.
        std::vector<std::uint8_t> padded(gid_size, 0);
        std::copy(g.begin(), g.end(), padded.begin());
        w.put_array(padded.data(), padded.size());
    };
    put(a.participant);
    // Each list is written as a 32-bit count followed by its items, and an empty list is just a
    // zero count.
    w.put(static_cast<std::uint32_t>(a.nodes.size()));
    for (const NodeEntry& n : a.nodes) {
        // The namespace goes before the name and the readers before the writers. This order has to
        // match what decode_announcement reads, since the bytes carry no field names.
        w.put_string(n.ns);
        w.put_string(n.name);
        w.put(static_cast<std::uint32_t>(n.readers.size()));
        for (const Guid& g : n.readers) put(g);
        w.put(static_cast<std::uint32_t>(n.writers.size()));
        for (const Guid& g : n.writers) put(g);
    }
    return w.take();
}

TEST(MonitorAnnouncement, BothGidSizesDecode) {
    // One reader against two writers makes swapped lists show up, and the second node covers empty
    // lists followed by nothing else.
    const Announcement a{guid(1, 0xc1), {{"/demo", "talker", {guid(1, 4)}, {guid(1, 3), guid(1, 7)}},
                                          {"/", "listener", {}, {}}}};
    for (std::size_t size : {16u, 24u}) {
        SCOPED_TRACE(size);
        // The decoder is not told the GUID size, so it has to find it from the bytes alone. Both
        // sizes must give the same 16-byte GUIDs back.
        auto got = decode_announcement(announcement(a, size));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->participant, a.participant);
        ASSERT_EQ(got->nodes.size(), 2u);
        EXPECT_EQ(got->nodes[0].ns, "/demo");
        EXPECT_EQ(got->nodes[0].name, "talker");
        EXPECT_EQ(got->nodes[0].readers, a.nodes[0].readers);
        EXPECT_EQ(got->nodes[0].writers, a.nodes[0].writers);
        EXPECT_EQ(got->nodes[1].name, "listener");
    }
    std::vector<std::uint8_t> cut = announcement(a, 16);
    // The listener's two zero counts, four bytes each, are written last, so losing five bytes
    // damages more than the final count. The decoder must then fail rather than return the nodes
    // it had already read.
    cut.resize(cut.size() - 5);
    EXPECT_FALSE(decode_announcement(cut));
}

TEST(MonitorNames, RosTypesAndEnclaves) {
    // A request and a response type both give the name of their service. A name without the full
    // package, kind and `dds_` pattern comes back unchanged: "a::dds_::B_" lacks the kind, so even
    // its trailing underscore stays.
    const std::pair<std::string_view, std::string_view> types[] = {
        {"std_msgs::msg::dds_::String_", "std_msgs/msg/String"},
        {"example_interfaces::srv::dds_::AddTwoInts_Request_", "example_interfaces/srv/AddTwoInts"},
        {"example_interfaces::srv::dds_::AddTwoInts_Response_", "example_interfaces/srv/AddTwoInts"},
        {"plain_dds_type", "plain_dds_type"},
        {"a::dds_::B_", "a::dds_::B_"},
    };
    for (const auto& [dds, ros] : types) EXPECT_EQ(ros_type_name(dds), ros) << dds;
    EXPECT_EQ(enclave_of("enclave=/;"), "/");
    // The enclave is found behind another key and ends before the semicolon. Text without the key
    // gives an empty enclave.
    EXPECT_EQ(enclave_of("securitycontext=x;enclave=/robot/a;"), "/robot/a");
    EXPECT_EQ(enclave_of(""), "");
}

TEST(MonitorQos, ProfilesAsRos2ReportsThem) {
    q::QosPolicies qos;
    qos.history = q::HistoryKeepLast{7};
    qos.reliability = q::ReliabilityReliable{{0.1}};
    qos.durability = q::Durability::TransientLocal;
    // Fractional seconds are split into whole seconds and nanoseconds: 1.5 becomes {1, 500000000},
    // and the lease of 2.000000001 below becomes {2, 1}, so a single nanosecond must survive the
    // conversion.
    qos.deadline = q::Deadline{{1.5}};
    qos.liveliness = q::Liveliness{q::LivelinessKind::ManualByParticipant, {{2.000000001}}};
    const t::QosProfile p = qos_profile_of(qos);
    EXPECT_EQ(p.history, t::History::KeepLast);
    EXPECT_EQ(p.depth, 7u);
    EXPECT_EQ(p.reliability, t::Reliability::Reliable);
    EXPECT_EQ(p.durability, t::Durability::TransientLocal);
    EXPECT_EQ(p.deadline, (t::Duration{1, 500'000'000}));
    EXPECT_EQ(p.lifespan, (t::Duration{9223372036, 854775807}));  // unset: infinite
    EXPECT_EQ(p.liveliness, t::Liveliness::ManualByNode);
    EXPECT_EQ(p.liveliness_lease_duration, (t::Duration{2, 1}));

    // Policies that are absent come out as Unknown, not as a default that nobody sent.
    const t::QosProfile none = qos_profile_of({});
    EXPECT_EQ(none.history, t::History::Unknown);
    EXPECT_EQ(none.reliability, t::Reliability::Unknown);
    EXPECT_EQ(none.durability, t::Durability::Unknown);
    EXPECT_EQ(none.liveliness, t::Liveliness::Unknown);
    q::QosPolicies other;
    other.history = q::HistoryKeepAll{};
    // Persistent is reported as Unknown although it is set, while KeepAll and BestEffort map to
    // values of the same name.
    other.durability = q::Durability::Persistent;
    other.reliability = q::ReliabilityBestEffort{};
    const t::QosProfile p2 = qos_profile_of(other);
    EXPECT_EQ(p2.history, t::History::KeepAll);
    EXPECT_EQ(p2.durability, t::Durability::Unknown);
    EXPECT_EQ(p2.reliability, t::Reliability::BestEffort);
}

// Discovery data without a history policy get DDS's default (keep last 1) filled in: reported
// as such it would be invented. Only CycloneDDS participants send the history.
TEST(MonitorQos, HistoryOnlyWhereDiscoveryCarriesIt) {
    q::QosPolicies qos;
    qos.history = q::HistoryKeepLast{1};
    qos.reliability = q::ReliabilityReliable{};
    qos.durability = q::Durability::Volatile;
    // The second argument tells whether the history can be believed. With false, KeepLast{1} gives
    // Unknown and depth 0, not depth 1.
    const t::QosProfile unknown = qos_profile_of(qos, false);
    EXPECT_EQ(unknown.history, t::History::Unknown);
    EXPECT_EQ(unknown.depth, 0u);
    EXPECT_EQ(unknown.reliability, t::Reliability::Reliable);  // the other policies stay
    EXPECT_EQ(unknown.durability, t::Durability::Volatile);
    qos.history = q::HistoryKeepAll{};
    EXPECT_EQ(qos_profile_of(qos, false).history, t::History::Unknown);
    EXPECT_EQ(qos_profile_of(qos, true).history, t::History::KeepAll);

    // The first and third GUIDs differ only in their first two bytes, which are swapped. The pair
    // 0x01, 0x10 counts in that order only.
    const std::vector<std::pair<Guid, bool>> participants = {
        {{0x01, 0x10, 0x73, 0x32, 0x5f, 0xb0, 0xed, 0x32, 0xaa, 0xc2, 0xd0, 0x2d, 0, 0, 0x01, 0xc1}, true},  // CycloneDDS
        {{0x01, 0x0f, 0x45, 0x2e, 0x6b, 0x1f, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0, 0, 0x01, 0xc1}, false},  // Fast DDS
        {{0x10, 0x01, 0x73, 0x32, 0x5f, 0xb0, 0xed, 0x32, 0xaa, 0xc2, 0xd0, 0x2d, 0, 0, 0x01, 0xc1}, false},
        {Guid{}, false},
    };
    // The casts make the bytes print as numbers, since an 8-bit value would be streamed as a
    // character.
    for (const auto& [participant, carries] : participants)
        EXPECT_EQ(discovery_carries_history(participant), carries) << int{participant[0]} << "." << int{participant[1]};
}

Endpoint endpoint(std::uint8_t participant, bool writer, std::string topic, std::string type) {
    Endpoint e;
    e.participant = guid(participant, 0xc1);
    e.writer = writer;
    e.topic = std::move(topic);
    e.type = std::move(type);
    // The depth repeats the participant's number, so a test can tell from a reported profile whose
    // endpoint it came from.
    e.qos.depth = participant;
    return e;
}

TEST(MonitorGraph, TopicsServicesAndNodesFromEndpointsAndAnnouncements) {
    GraphModel m;
    m.participant_seen(guid(1, 0xc1), "/");
    m.participant_seen(guid(2, 0xc1), "/robot");
    m.endpoint_seen(guid(1, 3), endpoint(1, true, "rt/chatter", "std_msgs::msg::dds_::String_"));
    m.endpoint_seen(guid(2, 4), endpoint(2, false, "rt/chatter", "std_msgs::msg::dds_::String_"));
    m.endpoint_seen(guid(2, 5), endpoint(2, false, "rt/chatter", "other::msg::dds_::Text_"));
    // Participant 1 reads requests and writes replies, which makes it the server. Participant 2
    // writes requests below and so is the client. Prefix and suffix are dropped, so both topics
    // give "/add_two_ints".
    m.endpoint_seen(guid(1, 6), endpoint(1, false, "rq/add_two_intsRequest", "ex::srv::dds_::AddTwoInts_Request_"));
    m.endpoint_seen(guid(1, 7), endpoint(1, true, "rr/add_two_intsReply", "ex::srv::dds_::AddTwoInts_Response_"));
    m.endpoint_seen(guid(2, 8), endpoint(2, true, "rq/add_two_intsRequest", "ex::srv::dds_::AddTwoInts_Request_"));
    // This topic has none of the prefixes rt/, rq/ or rr/, and must appear neither among the
    // topics nor among the services.
    m.endpoint_seen(guid(2, 9), endpoint(2, false, "ros_discovery_info", "rmw_dds_common::msg::dds_::X_"));
    m.announced({guid(1, 0xc1), {{"/demo", "talker", {guid(1, 6)}, {guid(1, 3), guid(1, 7)}}}});
    // Endpoint guid(2, 5) is left out of the announcement on purpose, to get a subscriber without
    // a known node.
    m.announced({guid(2, 0xc1), {{"/", "listener", {guid(2, 4)}, {guid(2, 8)}}}});

    const auto g = m.graph();
    ASSERT_EQ(g.topics.size(), 1u);
    const t::TopicInfo& chatter = g.topics.at("/chatter");
    // Two endpoints use String, yet each type is listed once.
    EXPECT_EQ(chatter.types, (std::vector<std::string>{"std_msgs/msg/String", "other/msg/Text"}));
    ASSERT_EQ(chatter.publishers.size(), 1u);
    EXPECT_EQ(chatter.publishers[0].node_name, "talker");
    EXPECT_EQ(chatter.publishers[0].node_namespace, "/demo");
    EXPECT_EQ(chatter.publishers[0].qos_profile.depth, 1u);
    ASSERT_EQ(chatter.subscribers.size(), 2u);
    EXPECT_EQ(chatter.subscribers[0].node_name, "listener");
    EXPECT_EQ(chatter.subscribers[1].node_name, "_NODE_NAME_UNKNOWN_");  // claimed by no node
    EXPECT_EQ(chatter.subscribers[1].node_namespace, "_NODE_NAMESPACE_UNKNOWN_");
    EXPECT_EQ(chatter.subscribers[1].topic_type, "other/msg/Text");
    ASSERT_EQ(g.services.size(), 1u);
    // Three endpoints with request and response types make one service with one type.
    EXPECT_EQ(g.services.at("/add_two_ints").types, (std::vector<std::string>{"ex/srv/AddTwoInts"}));

    ASSERT_EQ(g.nodes.size(), 2u);
    const t::NodeProperties& talker = g.nodes.at({"talker", "/demo"});
    EXPECT_EQ(talker.enclave, "/");
    EXPECT_EQ(talker.publishers, (t::TextMap{{"/chatter", "std_msgs/msg/String"}}));
    EXPECT_EQ(talker.services, (t::TextMap{{"/add_two_ints", "ex/srv/AddTwoInts"}}));
    // The request reader must not count as a subscription, nor the reply writer as a publisher:
    // they show up only under services.
    EXPECT_TRUE(talker.subscribers.empty());
    EXPECT_TRUE(talker.clients.empty());
    const t::NodeProperties& listener = g.nodes.at({"listener", "/"});
    EXPECT_EQ(listener.enclave, "/robot");
    EXPECT_EQ(listener.subscribers, (t::TextMap{{"/chatter", "std_msgs/msg/String"}}));
    EXPECT_EQ(listener.clients, (t::TextMap{{"/add_two_ints", "ex/srv/AddTwoInts"}}));

    // A participant that goes takes its nodes and endpoints with it.
    m.participant_gone(guid(1, 0xc1));
    const auto after = m.graph();
    EXPECT_EQ(after.nodes.size(), 1u);
    // The topic itself stays, because two readers of participant 2 are still there.
    EXPECT_TRUE(after.topics.at("/chatter").publishers.empty());
    m.endpoint_gone(guid(2, 4));
    m.endpoint_gone(guid(2, 5));
    m.endpoint_gone(guid(2, 8));
    const auto last = m.graph();
    EXPECT_TRUE(last.topics.empty());
    EXPECT_TRUE(last.services.empty());
    // The node outlives its endpoints: it exists through its announcement, and only its lists are
    // emptied.
    EXPECT_TRUE(last.nodes.at({"listener", "/"}).subscribers.empty());
}

// A participant's last announcement can be taken after the news that it ended: it brings no node back, but
// the participant's announcements count again once it is seen again (its lease had run out).
TEST(MonitorGraph, AnAnnouncementTakenAfterItsParticipantWentBringsNothingBack) {
    GraphModel m;
    const Announcement talker{guid(1, 0xc1), {{"/demo", "talker", {}, {guid(1, 3)}}}};
    m.participant_seen(guid(1, 0xc1), "/");
    m.announced(talker);
    // The writer the node claims was never seen as an endpoint, and the node is listed all the
    // same.
    ASSERT_EQ(m.graph().nodes.size(), 1u);
    m.participant_gone(guid(1, 0xc1));
    m.announced(talker);
    EXPECT_TRUE(m.graph().empty());

    m.participant_seen(guid(1, 0xc1), "/");
    m.announced(talker);
    EXPECT_EQ(m.graph().nodes.size(), 1u);

    // Only the latest 1024 that went are remembered: the oldest of 1025 announces again.
    for (int i = 0; i < 1025; ++i) {
        // Gives 1025 different keys: i = 0 is guid(0, 0), i = 256 is guid(0, 1) and i = 1024 is
        // guid(0, 4). None of them equals guid(1, 0xc1) from above.
        const Guid key = guid(static_cast<std::uint8_t>(i % 256), static_cast<std::uint8_t>(i / 256));
        m.participant_seen(key, "/");
        m.participant_gone(key);
    }
    // Key 0 was pushed out by the last of the 1025, so its announcement counts even though the
    // participant is not present now. Key 1 is still remembered as gone and is ignored.
    m.announced({guid(0, 0), {{"/", "oldest", {}, {}}}});
    m.announced({guid(1, 0), {{"/", "second", {}, {}}}});
    const auto g = m.graph();
    EXPECT_TRUE(g.nodes.contains({"oldest", "/"}));
    EXPECT_FALSE(g.nodes.contains({"second", "/"}));
}

// Within small bounds: what is new past them is left out and counted, what is known still
// changes, and what goes gives its room back.
TEST(MonitorGraph, BoundsLeaveOutWhatIsNewPastThem) {
    // The bound on nodes holds for all participants together, while the last one limits the
    // endpoints taken from a single node's announcement.
    GraphModel m({.participants = 2, .endpoints = 3, .nodes = 3, .endpoints_per_node = 2});
    m.participant_seen(guid(1, 0xc1), "/");
    m.participant_seen(guid(2, 0xc1), "/");
    m.participant_seen(guid(3, 0xc1), "/");  // a third participant
    m.announced({guid(3, 0xc1), {{"/", "third", {}, {}}}});
    // One for the participant and one for its announced node.
    EXPECT_EQ(m.left_out(), 2u);
    for (std::uint8_t e = 1; e <= 4; ++e)  // four endpoints
        m.endpoint_seen(guid(1, e), endpoint(1, true, "rt/t" + std::to_string(e), "std_msgs::msg::dds_::String_"));
    EXPECT_EQ(m.graph().topics.size(), 3u);
    // The two from before and the fourth endpoint.
    EXPECT_EQ(m.left_out(), 3u);
    // four nodes over two participants, one with three writers
    m.announced({guid(1, 0xc1), {{"/", "a", {}, {guid(1, 1), guid(1, 2), guid(1, 3)}}, {"/", "b", {}, {}}}});
    m.announced({guid(2, 0xc1), {{"/", "c", {}, {}}, {"/", "d", {}, {}}}});
    auto g = m.graph();
    EXPECT_EQ(g.nodes.size(), 3u);
    EXPECT_TRUE(g.nodes.contains({"c", "/"}));
    EXPECT_FALSE(g.nodes.contains({"d", "/"}));
    EXPECT_EQ(g.nodes.at({"a", "/"}).publishers.size(), 2u);
    // Node "a" has its third writer cut and node "d" finds no room, so 3 + 1 + 1 = 5.
    EXPECT_EQ(m.left_out(), 5u);
    // A participant's new announcement replaces its old one within the same room.
    m.announced({guid(1, 0xc1), {{"/", "a", {}, {}}}});
    // Participant 1 has just given up "b", which leaves room for "d": the nodes are now a, c and
    // d, again three.
    m.announced({guid(2, 0xc1), {{"/", "c", {}, {}}, {"/", "d", {}, {}}}});
    EXPECT_EQ(m.graph().nodes.size(), 3u);
    EXPECT_TRUE(m.graph().nodes.contains({"d", "/"}));
    // What goes makes room.
    m.participant_gone(guid(2, 0xc1));
    // With participant 2 gone, its place and those of "c" and "d" are free, so the participant
    // turned away earlier gets in when it is seen again.
    m.participant_seen(guid(3, 0xc1), "/");
    m.announced({guid(3, 0xc1), {{"/", "third", {}, {}}}});
    m.endpoint_gone(guid(1, 1));
    // Endpoint 1 has left, so the fourth endpoint now fits within the bound of three.
    m.endpoint_seen(guid(1, 4), endpoint(1, true, "rt/t4", "std_msgs::msg::dds_::String_"));
    g = m.graph();
    EXPECT_TRUE(g.nodes.contains({"third", "/"}));
    EXPECT_TRUE(g.topics.contains("/t4"));
    // The count is a running total: it does not fall when room is freed, and nothing since the
    // fifth was left out.
    EXPECT_EQ(m.left_out(), 5u);
}

}  // namespace
}  // namespace vantorel_ros_monitor
