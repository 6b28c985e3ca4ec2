// The JSON forms of the graph's changes and of the types records, and the record stream's
// encoding.

#include <gtest/gtest.h>

#include "ros-monitor-lib/json.hpp"
#include "ros-monitor-lib/record.hpp"
#include "ros-monitor-lib/tests/fixtures.hpp"

namespace ros_monitor_lib {
namespace {

using namespace types;

// The span borrows the string's bytes, so the string must outlive it. The callers below pass a
// named string or a table entry that lives past the decode call.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(RosGraphEventJson, EveryKindInItsFormWithKeysInOrder) {
    const std::vector<RosGraphEvent> events = testing::every_event();
    // Adjacent raw literals join into one string and a comma ends an entry. The seven entries
    // stand in the order of the variant's alternatives; a lost comma would merge two of them.
    const std::vector<std::string> want = {
        R"({"type":"reset"})",
        R"({"type":"node_added","name":"talker","namespace":"/demo","properties":{"enclave":"/",)"
        R"("publishers":{"/chatter":"std_msgs/msg/String"},"subscribers":{},"clients":{},)"
        R"("services":{"/talker/get_parameters":"rcl_interfaces/srv/GetParameters"}}})",
        R"({"type":"node_removed","name":"talker","namespace":"/demo"})",
        R"({"type":"topic_added","name":"/chatter","properties":{"types":["std_msgs/msg/String"],)"
        R"("publishers":[{"node_name":"talker","node_namespace":"/demo","topic_type":"std_msgs/msg/String",)"
        R"("qos_profile":{"history":"KeepLast","depth":5,"reliability":"BestEffort","durability":"Volatile",)"
        R"("deadline":{"secs":9223372036,"nanos":854775807},"lifespan":{"secs":0,"nanos":250000000},)"
        R"("liveliness":"ManualByTopic","liveliness_lease_duration":{"secs":3,"nanos":0}}}],)"
        R"("subscribers":[{"node_name":"listener","node_namespace":"/","topic_type":"std_msgs/msg/String",)"
        R"("qos_profile":{"history":"Unknown","depth":0,"reliability":"Unknown","durability":"Unknown",)"
        R"("deadline":{"secs":0,"nanos":0},"lifespan":{"secs":0,"nanos":0},"liveliness":"Unknown",)"
        R"("liveliness_lease_duration":{"secs":0,"nanos":0}}}]}})",
        R"({"type":"topic_removed","name":"/chatter"})",
        R"({"type":"service_added","name":"/add_two_ints","properties":{"types":["example_interfaces/srv/AddTwoInts"]}})",
        R"({"type":"service_removed","name":"/add_two_ints"})",
    };
    // The loop indexes `want` by the events' positions, so a difference in length has to end the
    // test before it starts.
    ASSERT_EQ(events.size(), want.size());
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(serialize_ros_graph_event(events[i]), want[i]) << i;
}

TEST(RosGraphEventJson, EmptyEntriesAndTextsThatNeedEscapes) {
    EXPECT_EQ(serialize_ros_graph_event(NodeAdded{"n", "/", {}}),
              R"({"type":"node_added","name":"n","namespace":"/","properties":{"enclave":"",)"
              R"("publishers":{},"subscribers":{},"clients":{},"services":{}}})");
    EXPECT_EQ(serialize_ros_graph_event(TopicAdded{"/t", {}}),
              R"({"type":"topic_added","name":"/t","properties":{"types":[],"publishers":[],"subscribers":[]}})");
    EXPECT_EQ(serialize_ros_graph_event(TopicRemoved{"/a\"b\\c\n\x01"}),
              R"({"type":"topic_removed","name":"/a\"b\\c\n\u0001"})");
}

TEST(RosGraphEventJson, EnumerationNamesByIndex) {
    EXPECT_EQ(name_of(History::KeepAll), "KeepAll");
    EXPECT_EQ(name_of(History::SystemDefault), "SystemDefault");
    EXPECT_EQ(name_of(Reliability::BestAvailable), "BestAvailable");
    EXPECT_EQ(name_of(Durability::TransientLocal), "TransientLocal");
    EXPECT_EQ(name_of(Liveliness::ManualByNode), "ManualByNode");
    EXPECT_EQ(name_of(Liveliness::Unknown), "Unknown");
}

TEST(RosTypesRecord, OnlyAddedTopicsAndServicesWithTheirTypes) {
    const std::vector<RosGraphEvent> events = testing::every_event();
    std::vector<std::string> out;
    // Seven events go in and two records come out, in the events' order; the other five give
    // nullopt and add nothing.
    for (const RosGraphEvent& e : events)
        if (auto r = ros_types_record_of(e)) out.push_back(serialize_ros_types_record(*r));
    EXPECT_EQ(out, (std::vector<std::string>{
                       R"({"type":"topic","name":"/chatter","types":["std_msgs/msg/String"]})",
                       R"({"type":"service","name":"/add_two_ints","types":["example_interfaces/srv/AddTwoInts"]})",
                   }));
}

TEST(UpdateRecord, EveryKindRoundTrips) {
    // The eight bytes all differ and the top bit is set. The decoded value is compared with the
    // event alone, not with the sequence.
    std::uint64_t sequence = 0xfedcba9876543210;
    for (const RosGraphEvent& e : testing::every_event()) {
        const std::string bytes = record::encode_update_record(sequence++, e);
        auto back = record::decode_update_record(bytes_of(bytes));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, e);
    }
}

TEST(UpdateRecord, LayoutOfASmallRecord) {
    const std::string bytes = record::encode_update_record(7, TopicRemoved{"/a"});
    // Integers are little-endian and a text is its 32-bit length followed by its bytes: 8 + 4 + 4
    // + 2 = 18. The length is passed because the string constructor would otherwise stop at the
    // first zero byte.
    EXPECT_EQ(bytes, std::string("\x07\0\0\0\0\0\0\0"  // sequence
                                 "\x04\0\0\0"          // variant index
                                 "\x02\0\0\0/a",       // the name
                                 18));
    std::string frames;
    record::append_frame(frames, 7, TopicRemoved{"/a"});
    // The frame's prefix is the record's length without the prefix itself: 0x12 is 18.
    EXPECT_EQ(frames, std::string("\x12\0\0\0", 4) + bytes);
}

TEST(UpdateRecord, RepeatedMapKeyKeepsTheLastValue) {
    std::string bytes = record::encode_update_record(0, NodeAdded{"n", "/", {}});
    // the publishers map (the first of the four, after the enclave) with two pairs of one key
    const std::string empty_maps(16, '\0');
    // Four empty maps are four zero counts of four bytes each. If the record ended otherwise, the
    // cut below would remove something else.
    ASSERT_TRUE(bytes.ends_with(empty_maps));
    bytes.resize(bytes.size() - 16);
    // A count of 2, then two pairs of 4 + 2 + 4 + 1 = 11 bytes for the key /t with the values a
    // and b, then 12 zero bytes as the counts of the other three maps.
    bytes += std::string("\x02\0\0\0", 4) + std::string("\x02\0\0\0/t\x01\0\0\0a", 11) +
             std::string("\x02\0\0\0/t\x01\0\0\0b", 11) + std::string(12, '\0');
    auto back = record::decode_update_record(bytes_of(bytes));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(std::get<NodeAdded>(*back).properties.publishers, (TextMap{{"/t", "b"}}));
}

TEST(UpdateRecord, MalformedRecordsDoNotDecode) {
    const std::string good = record::encode_update_record(1, TopicAdded{"/chatter", testing::chatter()});
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string bad_enum = good;
    // the first publisher's history index follows the name, the types and three texts
    const std::size_t history_at = 8 + 4 + (4 + 8) + 4 + (4 + 19) + 4 + (4 + 6) + (4 + 5) + (4 + 19);
    // The sum above is 97, and index 1 is KeepLast. The check fails if the fixture or the layout
    // shifts, before the wrong byte is changed.
    ASSERT_EQ(bad_enum[history_at], '\x01');
    // 4 equals history_count, one past the last valid index 3.
    bad_enum[history_at] = '\x04';
    // The byte 0xFF occurs nowhere in valid UTF-8.
    std::string bad_utf8 = record::encode_update_record(1, TopicRemoved{"/\xff"});
    // The variant's indexes run from 0 to 6, so 7 names no alternative. The left-over byte shows
    // that a record must be used up exactly. The last case is a topic_added named / that announces
    // 0x7FFFFFFF types and then ends.
    const Case cases[] = {
        {"empty", ""},
        {"only the sequence", good.substr(0, 8)},
        {"cut in the middle", good.substr(0, good.size() / 2)},
        {"one byte short", good.substr(0, good.size() - 1)},
        {"a byte left over", good + '\0'},
        {"unknown variant", std::string(8, '\0') + std::string("\x07\0\0\0", 4)},
        {"enumeration out of range", bad_enum},
        {"text that is not UTF-8", bad_utf8},
        {"a count larger than the record", std::string(8, '\0') + std::string("\x03\0\0\0\x01\0\0\0/\xff\xff\xff\x7f", 13)},
    };
    for (const Case& c : cases) EXPECT_FALSE(record::decode_update_record(bytes_of(c.bytes))) << c.what;
}

}  // namespace
}  // namespace ros_monitor_lib
