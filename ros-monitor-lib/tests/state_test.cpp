// The graph state: applying changes, the differences between two states, and the shortcut
// that the reader uses instead of copying and diffing the whole state.

#include <gtest/gtest.h>

#include <algorithm>

#include "ros-monitor-lib/state.hpp"
#include "ros-monitor-lib/tests/fixtures.hpp"

namespace ros_monitor_lib {
namespace {

using namespace types;
using state::diff_graph_states;
using state::RosGraphState;

RosGraphState sample_state() {
    RosGraphState s;
    s.nodes[{"talker", "/demo"}] = testing::talker();
    s.nodes[{"listener", "/"}] = {};
    s.topics["/chatter"] = testing::chatter();
    s.topics["/rosout"] = {{"rcl_interfaces/msg/Log"}, {}, {}};
    s.services["/add_two_ints"] = {{"example_interfaces/srv/AddTwoInts"}};
    return s;
}

// The event kinds of a list, in order.
std::vector<std::string_view> kinds(const std::vector<RosGraphEvent>& events) {
    std::vector<std::string_view> out;
    for (const auto& e : events) out.push_back(event_type_name(e));
    return out;
}

TEST(GraphState, DiffListsRemovalsThenAdditionsPerMapInOrder) {
    RosGraphState old_state = sample_state();
    RosGraphState new_state = sample_state();
    new_state.nodes.erase({"listener", "/"});
    new_state.nodes[{"talker", "/demo"}].publishers.clear();  // changed
    new_state.nodes[{"extra", "/x"}] = {};                   // new
    new_state.topics.erase("/rosout");
    new_state.topics["/chatter"].publishers.front().qos_profile.depth = 10;  // changed
    new_state.services.erase("/add_two_ints");
    new_state.services["/other"] = {};
    const std::vector<RosGraphEvent> events = diff_graph_states(new_state, old_state);
    const auto k = kinds(events);
    ASSERT_EQ(k.size(), 7u);
    EXPECT_EQ(k[0], "node_removed");
    EXPECT_EQ(k[1], "node_added");
    EXPECT_EQ(k[2], "node_added");
    EXPECT_EQ((std::vector<std::string_view>(k.begin() + 3, k.end())),
              (std::vector<std::string_view>{"topic_removed", "topic_added", "service_removed", "service_added"}));
    EXPECT_EQ(std::get<NodeRemoved>(events[0]), (NodeRemoved{"listener", "/"}));
    EXPECT_EQ(std::get<TopicAdded>(events[4]).properties.publishers.front().qos_profile.depth, 10u);
    // applying the list to the old state gives the new one
    for (const auto& e : events) state::apply_graph_update(old_state, e);
    EXPECT_EQ(old_state.nodes, new_state.nodes);
    EXPECT_EQ(old_state.topics, new_state.topics);
    EXPECT_EQ(old_state.services, new_state.services);
    EXPECT_TRUE(diff_graph_states(new_state, old_state).empty());
}

TEST(GraphState, SnapshotAndClearing) {
    const RosGraphState s = sample_state();
    const RosGraphState empty;
    const auto snapshot = kinds(diff_graph_states(s, empty));
    EXPECT_EQ(snapshot, (std::vector<std::string_view>{"node_added", "node_added", "topic_added", "topic_added",
                                                       "service_added"}));
    const auto clearing = kinds(diff_graph_states(empty, s));
    EXPECT_EQ(clearing, (std::vector<std::string_view>{"node_removed", "node_removed", "topic_removed",
                                                       "topic_removed", "service_removed"}));
    EXPECT_TRUE(diff_graph_states(empty, empty).empty());
}

TEST(GraphState, NamesAndNamespacesAreBothPartOfANodesKey) {
    RosGraphState s;
    state::apply_graph_update(s, NodeAdded{"n", "/a", {}});
    state::apply_graph_update(s, NodeAdded{"n", "/b", {}});
    state::apply_graph_update(s, NodeRemoved{"n", "/c"});
    EXPECT_EQ(s.nodes.size(), 2u);
    state::apply_graph_update(s, NodeRemoved{"n", "/a"});
    EXPECT_EQ(s.nodes.size(), 1u);
    EXPECT_TRUE(s.nodes.contains({"n", "/b"}));
}

// Each update gives exactly what a copy, the change and a diff of the two would give.
TEST(GraphState, UpdateGivesWhatTheDiffOfTheStatesGives) {
    NodeProperties changed_talker = testing::talker();
    changed_talker.clients["/x"] = "pkg/srv/X";
    TopicInfo reordered = testing::chatter();
    std::swap(reordered.publishers, reordered.subscribers);
    const std::vector<RosGraphEvent> cases = {
        Reset{},
        NodeAdded{"talker", "/demo", testing::talker()},  // equal: nothing
        NodeAdded{"talker", "/demo", changed_talker},     // changed: added again
        NodeAdded{"new", "/", {}},
        NodeRemoved{"listener", "/"},
        NodeRemoved{"unknown", "/"},
        TopicAdded{"/chatter", testing::chatter()},
        TopicAdded{"/chatter", reordered},
        TopicRemoved{"/nothing"},
        TopicRemoved{"/rosout"},
        ServiceAdded{"/add_two_ints", {{"example_interfaces/srv/AddTwoInts"}}},
        ServiceAdded{"/add_two_ints", {{"other/srv/Type"}}},
        ServiceRemoved{"/add_two_ints"},
        ServiceRemoved{"/nothing"},
    };
    for (const RosGraphEvent& e : cases) {
        SCOPED_TRACE(std::string(event_type_name(e)));
        RosGraphState before = sample_state();
        RosGraphState after = before;
        state::apply_graph_update(after, e);
        const std::vector<RosGraphEvent> want = diff_graph_states(after, before);
        RosGraphState updated = before;
        const std::optional<RosGraphEvent> got = state::update_graph_state(updated, e);
        EXPECT_EQ(got ? std::vector<RosGraphEvent>{*got} : std::vector<RosGraphEvent>{}, want);
        EXPECT_EQ(updated.nodes, after.nodes);
        EXPECT_EQ(updated.topics, after.topics);
        EXPECT_EQ(updated.services, after.services);
    }
}

}  // namespace
}  // namespace ros_monitor_lib
