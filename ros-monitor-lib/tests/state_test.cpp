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

// Builds the state that most tests start from: two nodes, two topics and one service. A diff
// against an empty state therefore gives five events. Each call returns a separate value, so a
// test can change one copy and keep another as the baseline.
RosGraphState sample_state() {
    RosGraphState s;
    s.nodes[{"talker", "/demo"}] = testing::talker();
    s.nodes[{"listener", "/"}] = {};
    s.topics["/chatter"] = testing::chatter();
    // The type list has one name and both endpoint lists are empty, unlike /chatter, whose
    // publishers the tests reach through front().
    s.topics["/rosout"] = {{"rcl_interfaces/msg/Log"}, {}, {}};
    s.services["/add_two_ints"] = {{"example_interfaces/srv/AddTwoInts"}};
    return s;
}

// The event kinds of a list, in order.
std::vector<std::string_view> kinds(const std::vector<RosGraphEvent>& events) {
    // The result holds views, and some callers pass a temporary event list, so the names returned
    // by event_type_name must not point into the events themselves.
    std::vector<std::string_view> out;
    for (const auto& e : events) out.push_back(event_type_name(e));
    return out;
}

// Edits one of two equal states, then checks the diff in both directions of use: the exact list of
// events, and that replaying them on the old state reproduces the new one. The new state is the
// first argument of diff_graph_states.
TEST(GraphState, DiffListsRemovalsThenAdditionsPerMapInOrder) {
    RosGraphState old_state = sample_state();
    RosGraphState new_state = sample_state();
    new_state.nodes.erase({"listener", "/"});
    // A changed entry has no event kind of its own. It comes out as a second node_added with the
    // full properties and no node_removed before it, which is why the seven events hold two node
    // additions: extra and talker.
    new_state.nodes[{"talker", "/demo"}].publishers.clear();  // changed
    new_state.nodes[{"extra", "/x"}] = {};                   // new
    new_state.topics.erase("/rosout");
    // The difference sits deep inside one publisher's QoS profile, so the comparison has to reach
    // nested fields for the topic to be reported.
    new_state.topics["/chatter"].publishers.front().qos_profile.depth = 10;  // changed
    new_state.services.erase("/add_two_ints");
    new_state.services["/other"] = {};
    const std::vector<RosGraphEvent> events = diff_graph_states(new_state, old_state);
    const auto k = kinds(events);
    // Nodes give 1 removal and 2 additions, topics 1 and 1, services 1 and 1: seven in all. This
    // must be an ASSERT because the lines below index k and events directly.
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

// With an empty old state the diff is a full snapshot made of additions only; with an empty new
// state it is removals only.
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

// Removing n in /c must leave both entries alone, since the name matches but the namespace does
// not.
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
    // The extra client makes this differ from the stored talker in one map entry, enough for the
    // update to be passed on as a new addition.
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
    // Every case starts from a fresh sample state, so their order does not matter. The slow path
    // (copy, apply, diff) gives the expected value, and update_graph_state must return the same
    // event and leave the same maps.
    for (const RosGraphEvent& e : cases) {
        SCOPED_TRACE(std::string(event_type_name(e)));
        RosGraphState before = sample_state();
        RosGraphState after = before;
        state::apply_graph_update(after, e);
        const std::vector<RosGraphEvent> want = diff_graph_states(after, before);
        RosGraphState updated = before;
        const std::optional<RosGraphEvent> got = state::update_graph_state(updated, e);
        // An optional holds at most one event, so it is turned into a list of zero or one to
        // compare with the diff. For Reset this means the maps must stay as they are: clearing
        // them would give five removals.
        EXPECT_EQ(got ? std::vector<RosGraphEvent>{*got} : std::vector<RosGraphEvent>{}, want);
        EXPECT_EQ(updated.nodes, after.nodes);
        EXPECT_EQ(updated.topics, after.topics);
        EXPECT_EQ(updated.services, after.services);
    }
}

// Within small bounds: each step's event (or none), and what was left out.
TEST(GraphState, BoundsLeaveOutNewEntriesAndCutLongLists) {
    // The byte limit of 1 MiB is far above what these entries need, so only the count limits act
    // here.
    const state::GraphBounds bounds{.nodes = 2, .topics = 2, .services = 1, .items = 2, .bytes = 1 << 20};
    TopicInfo crowded = testing::chatter();
    crowded.types = {"a/msg/A", "b/msg/B", "c/msg/C"};
    crowded.publishers.assign(3, crowded.publishers.front());
    TopicInfo crowded_cut = crowded;
    // Cutting keeps the first two items of a list and drops the rest.
    crowded_cut.types.resize(2);
    crowded_cut.publishers.resize(2);
    NodeProperties busy = testing::talker();
    busy.publishers = {{"/a", "t/msg/A"}, {"/b", "t/msg/B"}, {"/c", "t/msg/C"}};
    NodeProperties busy_cut = busy;
    // For a map the cut follows key order, so /a and /b stay and /c goes.
    busy_cut.publishers.erase("/c");
    // One update, the event expected back (nullopt when there is nothing to pass on) and the
    // running totals.
    struct Step {
        const char* what;
        RosGraphEvent event;
        std::optional<RosGraphEvent> want;
        state::Dropped dropped;  // the total after this step
    };
    // The steps share one state and depend on their order: /t3 is refused while /t1 and /t2 fill
    // the two places, then accepted once /t1 is removed. Totals never go down, and cut counts
    // entries rather than lists, so /t3 adds 1 although two of its lists are shortened.
    const std::vector<Step> steps = {
        {"first topic", TopicAdded{"/t1", {}}, TopicAdded{"/t1", {}}, {}},
        {"second topic", TopicAdded{"/t2", {}}, TopicAdded{"/t2", {}}, {}},
        {"third topic: left out", TopicAdded{"/t3", {}}, std::nullopt, {.topics = 1}},
        {"a change of a kept topic", TopicAdded{"/t2", testing::chatter()}, TopicAdded{"/t2", testing::chatter()},
         {.topics = 1}},
        {"a left-out topic's removal", TopicRemoved{"/t3"}, std::nullopt, {.topics = 1}},
        {"room after a removal", TopicRemoved{"/t1"}, TopicRemoved{"/t1"}, {.topics = 1}},
        {"long lists cut", TopicAdded{"/t3", crowded}, TopicAdded{"/t3", crowded_cut}, {.topics = 1, .cut = 1}},
        {"a node's long map cut", NodeAdded{"n1", "/", busy}, NodeAdded{"n1", "/", busy_cut},
         {.topics = 1, .cut = 2}},
        {"second node", NodeAdded{"n2", "/", {}}, NodeAdded{"n2", "/", {}}, {.topics = 1, .cut = 2}},
        {"third node: left out", NodeAdded{"n3", "/", {}}, std::nullopt, {.nodes = 1, .topics = 1, .cut = 2}},
        {"first service", ServiceAdded{"/s1", {}}, ServiceAdded{"/s1", {}}, {.nodes = 1, .topics = 1, .cut = 2}},
        {"second service: left out", ServiceAdded{"/s2", {}}, std::nullopt,
         {.nodes = 1, .topics = 1, .services = 1, .cut = 2}},
    };
    RosGraphState s;
    state::Dropped dropped;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The returned event carries the shortened entry, matching what the state now stores.
        EXPECT_EQ(state::update_graph_state(s, step.event, bounds, &dropped), step.want);
        EXPECT_EQ(dropped, step.dropped);
    }
    EXPECT_EQ(s.topics.size(), 2u);
    EXPECT_EQ(s.topics.at("/t3"), crowded_cut);
    EXPECT_EQ(s.nodes.size(), 2u);
    EXPECT_EQ(s.services.size(), 1u);
}

// The bytes bound: an entry too large for what is left is left out, a change that would grow
// past it keeps the entry as it was, and removals give the room back.
TEST(GraphState, BytesBoundKeepsTheSizeOfTheGraph) {
    // The size of one entry with a single 1000-character type name, used as the unit for the limit
    // and the expected totals.
    const std::size_t one = state::entry_bytes(ServiceInfo{{std::string(1000, 'x')}});
    // Room for two and a half such entries: two fit, a third would need 3 * one and does not.
    const state::GraphBounds bounds{.bytes = 2 * one + one / 2};
    RosGraphState s;
    state::Dropped dropped;
    const ServiceInfo big{{std::string(1000, 'x')}};
    const ServiceInfo bigger{{std::string(1000, 'x'), std::string(1000, 'y')}};
    EXPECT_TRUE(state::update_graph_state(s, ServiceAdded{"/a", big}, bounds, &dropped));
    EXPECT_TRUE(state::update_graph_state(s, ServiceAdded{"/b", big}, bounds, &dropped));
    // The total is exactly twice the entry size, so the names /a and /b add nothing to it.
    EXPECT_EQ(s.bytes, 2 * one);
    EXPECT_FALSE(state::update_graph_state(s, ServiceAdded{"/c", big}, bounds, &dropped));
    // The second 1000-character string does not fit in the half entry that is left. The refused
    // change returns no event and counts as dropped, which brings the services total to 2.
    EXPECT_FALSE(state::update_graph_state(s, ServiceAdded{"/a", bigger}, bounds, &dropped));
    EXPECT_EQ(s.services.at("/a"), big);
    EXPECT_EQ(dropped.services, 2u);
    EXPECT_TRUE(state::update_graph_state(s, ServiceRemoved{"/b"}, bounds, &dropped));
    EXPECT_EQ(s.bytes, one);
    // The same addition was refused above; it succeeds now because removing /b brought the total
    // back to one entry.
    EXPECT_TRUE(state::update_graph_state(s, ServiceAdded{"/c", big}, bounds, &dropped));
    EXPECT_EQ(s.bytes, 2 * one);
    // Clearing must reset the byte total along with the maps, or later additions would be measured
    // against entries that are gone.
    s.clear();
    EXPECT_EQ(s.bytes, 0u);
}

}  // namespace
}  // namespace ros_monitor_lib
