// Agents: identifiers, graph-name timestamps, the event schedule, creation from a project or
// from a graph made in code, the executor channel and user task tables, halt results and their check.

#include "exec-graph-agent/tests/agent_test_support.hpp"
#include "exec-graph-toolbox/versions/load.hpp"

namespace exec_graph_connector::testing {
namespace {

using agent::AgentHandle;

// Both generators go through one set of checks, because only byte 6 tells the two kinds of
// identity apart. The whole of that byte is fixed, while in byte 8 only the top two bits are: the
// mask 0xc0 keeps those and expects binary 10, leaving the lower six free to vary. Two ids drawn
// in a row must differ.
TEST(AgentIds, AreRandomWithTheFixedVersionAndVariantBits) {
    // An agent's and a hub router's identities differ in byte 6 only.
    const std::pair<agent::Uuid (*)(), std::uint8_t> kinds[] = {{agent::new_agent_id, 0x87}, {agent::new_router_uuid, 0x80}};
    for (const auto& [make, byte6] : kinds) {
        SCOPED_TRACE(int{byte6});
        const auto a = make(), b = make();
        EXPECT_NE(a, b);
        for (const auto& id : {a, b}) {
            EXPECT_EQ(id.bytes[6], byte6);
            EXPECT_EQ(id.bytes[8] & 0xc0, 0x80);
            // In the text form byte 6 starts at offset 14: the six bytes before it take twelve hex
            // digits, and two hyphens fall after the eighth and the twelfth digit. This ties the
            // printed id to the raw bytes checked above.
            EXPECT_EQ(id.to_string().substr(14, 2), fmt::format("{:02x}", byte6));
        }
    }
}

// A name counts as a number only if it is one from end to end, so "12a" gives 0 and not 12. A
// leading plus is accepted, a minus is not. 18446744073709551615 is the largest 64-bit value and
// is kept; a larger number gives 0 and is neither wrapped nor clamped. The result 0 therefore does
// not tell a bad name from a graph named "0".
TEST(AgentTimestamp, IsTheGraphNameReadAsAnUnsignedNumber) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"2024", 2024}, {"+42", 42}, {"-1", 0}, {"12a", 0}, {"+", 0}, {"-", 0},
        {"", 0},        {"99999999999999999999", 0}, {"18446744073709551615", 18446744073709551615ull}, {"main", 0},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(agent::graph_name_timestamp(name), expected) << name;
}

class AgentTest : public AgentFixture {};

// Event nodes of the three kinds are mixed on purpose, with a plain node at the end that must
// appear in no list. Timers keep the order in which they were added and are not sorted by period:
// t2 with 500 ms stays ahead of t3 with about 333 ms.
TEST_F(AgentTest, ScheduleListsEventNodesInGraphOrderWithTheirPeriods) {
    begin();
    timer("t2", 2.0);
    start("s");
    tick("k");
    timer("t3", 3.0);
    mark("m");
    flow_link("s", "out", "m", "in");
    // This id depends on "s" being the second node added, after t2; adding another node before it
    // would change the expected value.
    const auto s = gr::NodeId{1, 1};
    auto agent = agent_ok();
    agent::Agent& a = agent::current_agent(agent);
    ASSERT_EQ(a.on_start.size(), 1u);
    EXPECT_EQ(a.on_start[0], s);
    EXPECT_EQ(a.on_tick.size(), 1u);
    ASSERT_EQ(a.on_timer.size(), 2u);
    EXPECT_EQ(a.on_timer[0].second, Duration::millis(500));
    // A third of a second has no exact value in nanoseconds, so the period is held as 333'333'333
    // ns and the fraction is dropped.
    EXPECT_EQ(a.on_timer[1].second, (Duration{0, 333'333'333}));
}

// A bad frequency is refused when the agent is made, not when the timer would first fire. Each
// case also holds a valid timer added first, so the single error location has to name the node at
// fault and not simply the first timer.
TEST_F(AgentTest, TimerFrequenciesAreChecked) {
    struct Case {
        std::optional<boost::json::value> hz;  // none: linked instead of constant
        const char* message;
    };
    // At 4e9 Hz the period is 0.25 ns, which becomes zero in whole nanoseconds; such a frequency
    // is positive and so needs its own refusal, apart from the check against zero.
    const Case cases[] = {
        {boost::json::value(0.0), "invalid frequency, must be > 0"},
        {boost::json::value(-2.0), "invalid frequency, must be > 0"},
        {boost::json::value(4e9), "invalid frequency, period rounds to zero"},
        {std::nullopt, "frequency must be constant"},
    };
    for (const Case& c : cases) {
        begin();
        timer("ok", 1.0);
        add("bad", "event/on_timer", {{"Hz", f64}}, {{"out", flow}});
        if (c.hz) {
            constant("bad", "Hz", *c.hz);
        } else {
            // Linking Hz to another node's output leaves the pin without a constant, which is the
            // case under test.
            add("src", "t/event", {}, {{"out", flow}, {"v", f64}});
            data_link("bad", "Hz", "src", "v");
        }
        auto made = make_agent();
        ASSERT_FALSE(made.has_value()) << c.message;
        EXPECT_EQ(made.error().message(), c.message);
        ASSERT_EQ(made.error().locations().size(), 1u);
        EXPECT_EQ(made.error().locations()[0].node, "bad");
    }
}

TEST_F(AgentTest, AgentResourcesAreInPlaceAndTheChannelIsReachableOnce) {
    begin();
    start("s");
    auto agent = agent_ok();
    auto& res = *agent::current_agent(agent).state.resources;
    EXPECT_TRUE(res.get_resource<agent::NetworkAgentId>().has_value());
    EXPECT_EQ((*res.get_resource<agent::NetworkAgentId>())->id, agent.agent_id());
    EXPECT_TRUE(res.get_resource<connector::ConnectorResource>().has_value());
    EXPECT_TRUE(res.get_resource<agent::NetworkOutbox>().has_value());
    EXPECT_TRUE(res.get_resource<agent::TelemetryOutbox>().has_value());
    EXPECT_EQ(agent::agent_time_driver(agent), (*res.get_resource<agent::TimeResource>())->driver);

    // The channel is looked up by the state key packed in one word, and both halves of the key
    // must match. A wrong key, an entry already removed and resources that have no channel table
    // at all are refused with the same message.
    auto sender = gr::graph_channel(res, gr::agent_state_key.word());
    ASSERT_TRUE(sender.has_value());
    EXPECT_EQ(gr::graph_channel(res, gr::StateKey{0, 2}.word()).error().message(), "channel is not available");
    EXPECT_EQ(gr::graph_channel(res, gr::StateKey{1, 1}.word()).error().message(), "channel is not available");
    // Once the agent task has taken the entry, no new sending end is handed out.
    res.resource<gr::ExecutorChannel>()->entries.remove(gr::agent_state_key);
    EXPECT_EQ(gr::graph_channel(res, gr::agent_state_key.word()).error().message(), "channel is not available");
    EXPECT_EQ(gr::graph_channel(*gr::GraphResources::make(), 0).error().message(), "channel is not available");
}

// Queuing a task reports by its return value whether the key had an entry, and a refused task
// leaves the queue as it was: of the four calls only the first adds to it, hence the size of 1 at
// the end.
TEST_F(AgentTest, UserTasksAreQueuedOnlyForALiveStateKey) {
    auto res = agent::new_agent_resources(link, agent::new_agent_id());
    // Each call makes a new coroutine, since one is handed over per attempt. The lambda captures
    // nothing, so a queued coroutine has no reference back to it.
    auto task = []() -> agent::UserTask { co_return std::expected<void, exec_graph_toolbox::error::GraphError>{}; };
    EXPECT_TRUE(agent::spawn_agent_task(*res, gr::agent_state_key, task()));
    EXPECT_FALSE(agent::spawn_agent_task(*res, gr::StateKey{0, 2}, task())) << "another version";
    EXPECT_FALSE(agent::spawn_agent_task(*res, gr::StateKey{3, 1}, task())) << "no entry";
    EXPECT_FALSE(agent::spawn_agent_task(*gr::GraphResources::make(), gr::agent_state_key, task())) << "no table";
    EXPECT_EQ(res->resource<agent::ExecutorTasks>()->entries.get(gr::agent_state_key)->size(), 1u);
}

// The environment fixes the agent id, so both creations ask for the same one. The first agent must
// stay alive through the second attempt, since releasing an agent takes its id off the link. The
// counter shows that the id is checked before the plugins are initialised.
TEST_F(AgentTest, SecondAgentWithTheSameIdOnOneLinkIsRefused) {
    auto env = std::make_shared<agent::AgentEnvironment>();
    env->agent_id = agent::new_agent_id();
    int plugin_inits = 0;
    env->init_plugins = [&plugin_inits](const reg::RegistryHandle&) -> boost::asio::awaitable<void> {
        ++plugin_inits;
        co_return;
    };
    begin();
    start("s");
    auto first = run_sync(agent::create_agent_from_builder(link, registry, env, std::move(*builder), "1"));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->agent_id(), env->agent_id);
    // The first graph's builder was moved into the first agent, so a new one is needed here.
    begin();
    start("s");
    auto second = run_sync(agent::create_agent_from_builder(link, registry, env, std::move(*builder), "1"));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), fmt::format("agent {} already exists", env->agent_id.to_string()));
    EXPECT_EQ(plugin_inits, 1) << "no plugin is initialised for the refused agent";
}

// A 0.6 document over the test node types: start -> mark.
constexpr std::string_view start_mark_graph = R"({"vantorelVersion":"0.6.0","operations":[
  {"NodeAdd":{"id":"s","type":"event/on_start","position":[0,0],"inputs":[],
              "outputs":[{"id":"out","label":"out","valueType":"flow"}]}},
  {"NodeAdd":{"id":"m","type":"t/mark","position":[0,0],"inputs":[{"id":"in","label":"in","valueType":"flow"}],
              "outputs":[{"id":"out","label":"out","valueType":"flow"}]}},
  {"ConnectionAdd":{"source":"s","sourceHandle":"out","target":"m","targetHandle":"in"}}]})";

// With no graph name given, the project's graph "7" is used, and its name becomes the timestamp 7.
// The recorder's state is shared, so the test can still read it after the connector itself has
// moved into the link.
TEST_F(AgentTest, CreatedFromTheLinksProjectAndRunByItsName) {
    auto graph = exec_graph_toolbox::versions::parse_graph_document<exec_graph_toolbox::graphv6::GraphV6>(start_mark_graph);
    ASSERT_TRUE(graph.has_value()) << graph.error().report();
    auto shared = std::make_shared<RecordingConnector::Shared>();
    auto project_link = connector::make_shared_connector(test_project("7", std::move(*graph)), {},
                                                         std::make_unique<RecordingConnector>(shared));
    auto made = run_sync(agent::create_agent(project_link, registry, nullptr, std::nullopt));
    ASSERT_TRUE(made.has_value()) << made.error().report();
    EXPECT_EQ(agent::current_agent(*made).timestamp, 7u);
    EXPECT_TRUE(agent::current_agent(*made).state.resources->get_resource<agent::ProjectGraphs>().has_value());
    agent_task::SteppedRun run(*made);
    EXPECT_TRUE(run.finished());
    EXPECT_EQ(journal->lines(), std::vector<std::string>{"m@0"});

    // The second creation on the same link fails by name. Its error is the only log recorded,
    // which also shows that the successful creation and run before it reported none.
    auto missing = run_sync(agent::create_agent(project_link, registry, nullptr, std::string("nope")));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "graph not found: nope");
    std::lock_guard lock(shared->mutex);
    ASSERT_EQ(shared->logs.size(), 1u) << "the failure is reported through the link";
    EXPECT_EQ(shared->logs[0].message, "graph not found: nope");
    EXPECT_TRUE(shared->logs[0].is_error);
}

// The optional lets the test destroy the handle at a chosen point. The id is copied out first,
// because it is needed for the lookup after the handle is gone.
TEST_F(AgentTest, ReleasingTheAgentDisconnectsItFromItsLink) {
    begin();
    start("s");
    std::optional<AgentHandle> agent(agent_ok());
    const auto id = agent->agent_id();
    EXPECT_EQ(link->with_state([](connector::ConnectorState& s) { return s.agents.size(); }), 1u);
    agent.reset();
    EXPECT_EQ(link->with_state([&](connector::ConnectorState& s) { return s.agents.count(id); }), 0u);
}

// Taking a snapshot hands over the period's link counts and starts them again from nothing, but a
// node marked as started is carried into each following snapshot until its time is added. Here b
// is active in the first two; adding 1500 ms records that time with a count of 1 and ends the
// mark, so the snapshot after the third has no active node.
TEST(AgentStats, LinkCountsSaturateAndRunningNodesStayActiveAcrossSnapshots) {
    agent_task::ExecutionStats stats;
    const gr::NodeId a{1, 1}, b{2, 1};
    agent_task::count_link(stats, a, 0);
    agent_task::count_link(stats, a, 0);
    // The counter is set straight to the largest 32-bit value, so one more activation reaches the
    // limit; without saturation it would wrap to 0.
    stats.period.link_counts[{a, 1}] = 4'294'967'295u;
    agent_task::count_link(stats, a, 1);
    agent_task::mark_async_started(stats, b);
    auto first = agent_task::take_stats(stats);
    EXPECT_EQ((first.link_counts[{a, 0}]), 2u);
    EXPECT_EQ((first.link_counts[{a, 1}]), 4'294'967'295u);
    EXPECT_TRUE(first.active_nodes.contains(b));
    auto second = agent_task::take_stats(stats);
    EXPECT_TRUE(second.active_nodes.contains(b)) << "still running";
    EXPECT_TRUE(second.link_counts.empty());
    agent_task::add_node_time(stats, b, Duration::millis(1500));
    auto third = agent_task::take_stats(stats);
    EXPECT_EQ(third.node_times[b], (agent_task::NodeTime{Duration::millis(1500), 1}));
    EXPECT_TRUE(agent_task::take_stats(stats).active_nodes.empty());
}

// The check asked after every run looks the resources up again only when one was added: a halt
// inserted after any number of looks that found none is seen at the next, in any of two graphs'
// resources, and a halt replaced by another is read again; writes to a resource that is there
// (a graph that logs at every event) cost no look.
struct Marker {
    static constexpr std::string_view resource_name = "Marker";
    // The number is never read back. Writing it is only a way to touch a resource that is not a
    // halt.
    int n = 0;
};

// The check remembers one thing: which resources it last looked at without finding a halt, and how
// many additions they had then. It may skip a look only when both still match, so the order of the
// calls below matters, each depending on the look before it.
TEST(HaltCheck, SeesAHaltInsertedAfterLooksThatFoundNone) {
    auto one = gr::GraphResources::make(), two = gr::GraphResources::make();
    agent::HaltCheck check;
    // Asking this is not a look and leaves the check's memory alone, so it can be asked before
    // each real call.
    auto may_find = [&check](const gr::GraphResources& r) { return check.may_find(r, r.additions()); };
    EXPECT_TRUE(may_find(*one)) << "before any look";
    EXPECT_EQ(check(*one), std::nullopt);
    EXPECT_FALSE(may_find(*one)) << "nothing written since a look that found none";
    EXPECT_EQ(check(*one), std::nullopt);
    one->resource<Marker>()->n = 1;  // made by the write: an addition that is no halt
    EXPECT_TRUE(may_find(*one)) << "added since";
    EXPECT_EQ(check(*one), std::nullopt);
    // The marker exists by now, so the same call as before only writes to it and the count of
    // additions stays the same.
    one->resource<Marker>()->n = 2;
    EXPECT_FALSE(may_find(*one)) << "a write to a resource that is there adds none";
    EXPECT_EQ(check(*one), std::nullopt);
    // Only the last resources are remembered, so moving between two graphs costs a fresh look at
    // each change.
    EXPECT_TRUE(may_find(*two)) << "the last look was at other resources";
    EXPECT_EQ(check(*two), std::nullopt);
    one->insert(agent::Halt{false});
    EXPECT_EQ(check(*two), std::nullopt) << "the other graph's resources did not halt";
    EXPECT_TRUE(may_find(*one));
    EXPECT_EQ(check(*one), std::optional<bool>(false));
    EXPECT_TRUE(may_find(*one)) << "a look that found a halt is no look that found none";
    EXPECT_EQ(check(*one), std::optional<bool>(false)) << "a halt stays";
    // A halt that was found is not remembered as an answer, which is why the replacement's value
    // true is seen in place of false.
    one->insert(agent::Halt{true});
    EXPECT_EQ(check(*one), std::optional<bool>(true));
    two->insert(agent::Halt{true});
    EXPECT_EQ(check(*two), std::optional<bool>(true));
}

}  // namespace
}  // namespace exec_graph_connector::testing
