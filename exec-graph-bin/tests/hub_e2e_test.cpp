// `run` and `dbg` with a hub link, against a hub of our own on loopback: the project comes from
// the hub's REST resources, logs and telemetry go to its real-time endpoint; a hub that drops
// the connection mid-run or never answers it does not stop the run. Keys and tokens never
// show in the agent's output.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "exec-graph-bin/tests/e2e_support.hpp"
#include "exec-graph-connector/tests/fake_hub.hpp"

namespace vantorel_agent::e2e {
namespace {

using exec_graph_connector::testing::FakeHub;
using exec_graph_connector::testing::graph_record;
using exec_graph_connector::testing::history_record;
using exec_graph_connector::testing::project_record;
using support::centrifuge::testing::FakeRealtimeServer;

// Every 0.25 s: logs the clock and sends it as telemetry; halts with success at `seconds`.
std::string ticker(double seconds) {
    return fmt::format(
        R"({{"vantorelVersion":"0.6.0","operations":[)"
        R"({{"NodeAdd":{{"id":"timer","type":"event/on_timer","position":[0,0],"inputs":[{{"id":"in-0","label":"Hz","valueType":"f64","value":4.0}}],"outputs":[{{"id":"out-0","label":"out","valueType":"flow"}}]}}}},)"
        R"({{"NodeAdd":{{"id":"clock","type":"robotics/sensors/clock","position":[0,0],"inputs":[],"outputs":[{{"id":"out-0","label":"Time","valueType":"f64"}}]}}}},)"
        R"({{"NodeAdd":{{"id":"show","type":"debug/log","position":[0,0],"inputs":[{{"id":"in-0","label":"in","valueType":"flow"}},{{"id":"in-1","label":"time","valueType":"f64"}}],"outputs":[{{"id":"out-0","label":"out","valueType":"flow"}}]}}}},)"
        R"({{"NodeAdd":{{"id":"tele","type":"robotics/telemetry","position":[0,0],"inputs":[{{"id":"in-0","label":"flow","valueType":"flow"}},{{"id":"in-1","label":"value","valueType":"f64"}}],"outputs":[{{"id":"out-0","label":"flow","valueType":"flow"}}]}}}},)"
        R"({{"NodeAdd":{{"id":"enough","type":"compare/greater_equal","position":[0,0],"inputs":[{{"id":"in-0","label":"A","valueType":"f64"}},{{"id":"in-1","label":"B","valueType":"f64","value":{}}}],"outputs":[{{"id":"out-0","label":"Result","valueType":"boolean"}}]}}}},)"
        R"({{"NodeAdd":{{"id":"check","type":"flow/branch","position":[0,0],"inputs":[{{"id":"in-0","label":"flow","valueType":"flow"}},{{"id":"in-1","label":"Condition","valueType":"boolean"}}],"outputs":[{{"id":"out-0","label":"True","valueType":"flow"}},{{"id":"out-1","label":"False","valueType":"flow"}}]}}}},)"
        R"({{"NodeAdd":{{"id":"halt","type":"flow/halt_success","position":[0,0],"inputs":[{{"id":"in-0","label":"in","valueType":"flow"}}],"outputs":[]}}}},)"
        R"({{"ConnectionAdd":{{"source":"timer","sourceHandle":"out-0","target":"show","targetHandle":"in-0"}}}},)"
        R"({{"ConnectionAdd":{{"source":"clock","sourceHandle":"out-0","target":"show","targetHandle":"in-1"}}}},)"
        R"({{"ConnectionAdd":{{"source":"show","sourceHandle":"out-0","target":"tele","targetHandle":"in-0"}}}},)"
        R"({{"ConnectionAdd":{{"source":"clock","sourceHandle":"out-0","target":"tele","targetHandle":"in-1"}}}},)"
        R"({{"ConnectionAdd":{{"source":"tele","sourceHandle":"out-0","target":"check","targetHandle":"in-0"}}}},)"
        R"({{"ConnectionAdd":{{"source":"clock","sourceHandle":"out-0","target":"enough","targetHandle":"in-0"}}}},)"
        R"({{"ConnectionAdd":{{"source":"enough","sourceHandle":"out-0","target":"check","targetHandle":"in-1"}}}},)"
        R"({{"ConnectionAdd":{{"source":"check","sourceHandle":"out-0","target":"halt","targetHandle":"in-0"}}}}]}})",
        seconds);
}

void serve(FakeHub& hub, double seconds) {
    hub.json("/api/projects/12", project_record("feed-token-xyz", 31));
    hub.json("/api/graphs/history/31", history_record({31}));
    hub.json("/api/graphs/31", graph_record(ticker(seconds)));
}

// What a ticker that halts at `seconds` logs, at any speed of the machine: the clock at each
// firing, never falling, below `seconds` but for the last, which halted the run; at most one per
// quarter second. How many there are is not fixed: the clock starts when the agent is made and the
// timer when its task starts, and a stall hands several firings over at once, of which the first
// to see the clock past `seconds` halts the run.
void expect_ticks_until_halt(const std::string& all, double seconds) {
    std::vector<double> clocks;
    for (const std::string& line : logged(all)) clocks.push_back(std::stod(line));
    ASSERT_FALSE(clocks.empty()) << all;
    EXPECT_TRUE(std::is_sorted(clocks.begin(), clocks.end())) << all;
    EXPECT_GE(clocks.back(), seconds) << all;
    EXPECT_TRUE(std::all_of(clocks.begin(), clocks.end() - 1, [&](double c) { return c < seconds; })) << all;
    EXPECT_LE(clocks.size(), static_cast<std::size_t>(seconds * 4)) << all;
}

std::size_t count_on(const FakeRealtimeServer& r, std::string_view prefix, std::string_view suffix) {
    std::size_t n = 0;
    for (const auto& p : r.publications())
        if (p.channel.starts_with(prefix) && p.channel.ends_with(suffix)) ++n;
    return n;
}

TEST(HubE2e, RunTakesTheProjectFromTheHubAndReportsToIt) {
    FakeHub hub;
    serve(hub, 2.0);
    AgentRun r = run_agent({"run", hub.link("12", "KEY-SECRET-1")}, {.timeout = std::chrono::seconds(60)});
    const std::string all = r.out + r.err;
    EXPECT_EQ(r.exit_code, 0) << all;
    expect_ticks_until_halt(all, 2.0);
    const auto& realtime = hub.realtime();
    ASSERT_FALSE(realtime.connects().empty());
    EXPECT_EQ(realtime.connects()[0].token, "feed-token-xyz");
    EXPECT_GE(count_on(realtime, "data:logs#12", ""), 4u);
    EXPECT_GE(count_on(realtime, "data:", ":f64#12"), 4u);
    EXPECT_EQ(count_on(realtime, "info:telemetry#12", ""), 1u);
    EXPECT_TRUE(realtime.unreadable().empty());
    EXPECT_EQ(all.find("KEY-SECRET-1"), std::string::npos) << all;
    EXPECT_EQ(all.find("feed-token-xyz"), std::string::npos) << all;
}

TEST(HubE2e, TheRunGoesOnWhenTheHubDropsTheLinkAndTheLinkComesBack) {
    FakeHub hub;
    serve(hub, 3.0);
    std::thread dropper([&hub] {
        if (hub.realtime().wait_until([](const FakeRealtimeServer& r) { return !r.publications().empty(); },
                                      std::chrono::seconds(30)))
            hub.server().drop_connections();
    });
    AgentRun r = run_agent({"run", hub.link("12", "k")}, {.timeout = std::chrono::seconds(60)});
    dropper.join();
    const std::string all = r.out + r.err;
    EXPECT_EQ(r.exit_code, 0) << all;
    expect_ticks_until_halt(all, 3.0);
    EXPECT_GE(hub.realtime().connects().size(), 2u);
    EXPECT_GE(count_on(hub.realtime(), "data:logs#12", ""), 6u);
}

TEST(HubE2e, ARealTimeEndpointThatNeverAnswersDoesNotStopTheRun) {
    FakeHub hub(FakeRealtimeServer::Options{.answer_connect = false});
    serve(hub, 1.0);
    AgentRun r = run_agent({"run", hub.link("12", "k")}, {.timeout = std::chrono::seconds(60)});
    const std::string all = r.out + r.err;
    EXPECT_EQ(r.exit_code, 0) << all;
    expect_ticks_until_halt(all, 1.0);
    EXPECT_NE(all.find("failed to connect to centrifuge"), std::string::npos) << all;
}

TEST(HubE2e, AProjectThatTheHubCannotServeFailsTheRun) {
    FakeHub hub;
    hub.json("/api/projects/12", project_record("t", 31));
    hub.json("/api/graphs/history/31", history_record({}));
    AgentRun r = run_agent({"run", hub.link("12", "KEY-2")}, {.timeout = std::chrono::seconds(60)});
    const std::string all = r.out + r.err;
    EXPECT_EQ(r.exit_code, 1) << all;
    EXPECT_NE(all.find("project failed to load: Error: unexpected status: 404 Not Found"), std::string::npos) << all;
    EXPECT_NE(all.find(fmt::format("<- 404, {}/api/graphs/31", hub.base())), std::string::npos) << all;
    EXPECT_EQ(all.find("KEY-2"), std::string::npos) << all;
}

TEST(HubE2e, DbgLoadsTheProjectFromTheHub) {
    FakeHub hub;
    // the debugger has no link to report through: a graph without telemetry
    hub.json("/api/projects/12", project_record("t", 31));
    hub.json("/api/graphs/history/31", history_record({31}));
    hub.json("/api/graphs/31", graph_record(R"({"vantorelVersion":"0.6.0","operations":[]})"));
    AgentRun r = run_agent({"dbg", hub.link("12", "k")}, {.timeout = std::chrono::seconds(60)});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("received CtrlD, exitting...\n"), std::string::npos) << r.out;
    EXPECT_EQ(hub.paths(), (std::vector<std::string>{"/api/projects/12", "/api/graphs/history/31", "/api/graphs/31"}));
}

}  // namespace
}  // namespace vantorel_agent::e2e
