// The hub's real-time link against a hub of our own: the endpoint address, telemetry channels
// and records, summaries at most every 5 s, log records, no command subscription without a
// handler, and a hub that is away at the start.

#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exec-graph-connector/centrifuge_connector.hpp"
#include "exec-graph-connector/tests/fake_hub.hpp"
#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "exec-graph-runner/tests/registry_test_fixture.hpp"
#include "support/json/parse.hpp"

namespace exec_graph_connector::connector {
namespace {

namespace asio = boost::asio;
namespace reg = exec_graph_runner::registry;
using namespace std::chrono_literals;
using exec_graph_runner::core::Value;
using exec_graph_toolbox::error::NodeLocation;
using exec_graph_toolbox::error::PinLocation;
using support::centrifuge::PublishRequest;
using support::centrifuge::testing::FakeRealtimeServer;
using support::net::testing::TestRuntime;
using testing::FakeHub;
using testing::LogCapture;

// Each test runs a connector against a FakeHub in the same process: connect_to opens the link on
// the TestRuntime, the test calls the connector, and what the server recorded (connects,
// subscribes, publications) is then compared. A send can succeed before the server has the record,
// so tests wait for an expected number of publications before reading them. The command test goes
// the other way: the server publishes, and the handlers and the captured log show what became of
// each message. The last test has no server left and reads the connector's own queue counters
// instead.
const Uuid agent_a = *Uuid::parse("6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab");
// A second identity, so that tests can show registrations, channels and commands being kept apart
// per agent. Both texts must stay valid UUIDs, because the parse result is dereferenced without a
// check.
const Uuid agent_b = *Uuid::parse("00000000-0000-4000-8000-000000000001");

TEST(HubLink, TheRealTimeEndpointOfAHubUrl) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://hub.example:8443", "wss://hub.example:8443/connection/websocket"},
        {"http://127.0.0.1:5", "ws://127.0.0.1:5/connection/websocket"},
        {"ws://already", "ws://already/connection/websocket"},
        {"http:/", "http://connection/websocket"},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(CentrifugeConnector::websocket_url(url), expected);
}

// The base address is taken by value, so the coroutine owns the text however long it is suspended
// and the caller may pass a temporary. Callers test the result twice, once for the run itself and
// once for the pointer it carries.
asio::awaitable<std::unique_ptr<CentrifugeConnector>> connect_to(std::string base, std::uint64_t project_id) {
    auto ex = co_await asio::this_coro::executor;
    // The link lives in the coroutine's frame and so outlasts the awaited connect below. Its token
    // is the one the telemetry test looks for in the server's connect record.
    const project::HubLink link{std::move(base), "feed-tok"};
    auto c = co_await CentrifugeConnector::connect(ex, link, project_id);
    co_return c;
}

// Filters by prefix and keeps the order in which the publications are listed. Since it is a prefix
// test, "data:logs#3" would also match a project 30; each test here uses a single project, so that
// cannot mix records.
std::vector<PublishRequest> on_channel(const FakeRealtimeServer& r, std::string_view prefix) {
    std::vector<PublishRequest> out;
    for (auto& p : r.publications())
        if (p.channel.starts_with(prefix)) out.push_back(p);
    return out;
}

// Googletest builds a new fixture for each test, so registrations made in one test cannot be seen
// by the next.
class HubLinkTest : public ::testing::Test {
protected:
    // Both type names must exist in the scalar registry, as the parse results are dereferenced
    // unchecked. The ids belong to this registry, which is why the tests hand the same registry_
    // to the register calls.
    HubLinkTest() {
        registry_ = reg::make_registry_handle(reg::testing::scalar_registry());
        auto view = registry_->read();
        f64_ = *(**view).parse_data_type("f64");
        str_ = *(**view).parse_data_type("string");
    }
    reg::RegistryHandle registry_;
    DataTypeId f64_;
    DataTypeId str_;
};

TEST_F(HubLinkTest, TelemetryChannelsRecordsAndSummaries) {
    TestRuntime rt;
    FakeHub hub;
    // The project number comes back as the "#12" at the end of the channel names checked below.
    auto made = rt.run(connect_to(hub.base(), 12));
    ASSERT_TRUE(made && *made);
    CentrifugeConnector& c = **made;
    ASSERT_EQ(hub.realtime().connects().size(), 1u);
    EXPECT_EQ(hub.realtime().connects()[0].token, "feed-tok");

    // Registrations are keyed by agent and data type together: agent_a may have an f64 and a
    // string, and agent_b an f64 of its own under the same name.
    ASSERT_TRUE(c.register_telemetry(agent_a, f64_, "speed", registry_));
    ASSERT_TRUE(c.register_telemetry(agent_a, str_, "battery", registry_));
    ASSERT_TRUE(c.register_telemetry(agent_b, f64_, "speed", registry_));
    // The same agent and type again is refused even though the name differs, because a record is
    // sent by type and could not be told apart by name.
    auto again = c.register_telemetry(agent_a, f64_, "other", registry_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "telemetry type already registered");

    ASSERT_TRUE(c.send_telemetry(1500, agent_a, f64_, Value::make(2.5)));
    ASSERT_TRUE(c.send_telemetry(2000, agent_a, str_, Value::make(std::string("80%"))));
    ASSERT_TRUE(c.send_telemetry(2000, agent_b, f64_, Value::make(1.0)));
    // The sends above only report that the record was accepted, so the test has to wait until the
    // three have arrived before it indexes into them.
    ASSERT_TRUE(hub.realtime().wait_until([](const FakeRealtimeServer& r) { return r.publications().size() == 3; }));
    auto sent = hub.realtime().publications();
    // data:{12 characters}:{name}#12, one id per agent
    auto id_of = [](const std::string& channel) { return channel.substr(5, 12); };
    // The id is not known beforehand, so it is cut out of the channel itself: "data:" is 5
    // characters long and the next 12 are the id. The comparison then fixes everything around it.
    // The battery line reuses the id of the first channel, which proves that both types of agent_a
    // share one.
    EXPECT_EQ(sent[0].channel, fmt::format("data:{}:speed#12", id_of(sent[0].channel)));
    EXPECT_EQ(sent[1].channel, fmt::format("data:{}:battery#12", id_of(sent[0].channel)));
    EXPECT_NE(id_of(sent[2].channel), id_of(sent[0].channel));
    // The cast matters because isalnum is undefined for a negative char.
    for (char ch : id_of(sent[0].channel)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)));
    // Compared as text, so the order of the keys and the way numbers are written are part of what
    // is checked: 2.5 stays a bare number, and the string value gets quotes.
    EXPECT_EQ(sent[0].data.text, R"({"agent_id":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab","timestamp":1500,"data":2.5})");
    EXPECT_EQ(sent[1].data.text, R"({"agent_id":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab","timestamp":2000,"data":"80%"})");

    // One summary per agent per 5 s; none for an agent without telemetry.
    c.send_info(agent_a);
    // This repeat falls within the 5 s of the call before it, and the nil id below has no
    // telemetry, so the three calls together may add one publication: 3 records plus 1 summary
    // make the 4 awaited.
    c.send_info(agent_a);
    c.send_info(Uuid{});
    ASSERT_TRUE(hub.realtime().wait_until([](const FakeRealtimeServer& r) { return r.publications().size() == 4; }));
    // The wait ends as soon as the fourth publication is there. The pause gives a wrongly sent
    // fifth one time to arrive, so that the count of summaries can catch it.
    std::this_thread::sleep_for(100ms);
    auto infos = on_channel(hub.realtime(), "info:telemetry#12");
    ASSERT_EQ(infos.size(), 1u);
    auto summary = support::json::parse(infos[0].data.text);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->at("agent_id"), "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab");
    // Two entries for the two types of agent_a; the speed of agent_b must not appear in this
    // summary.
    ASSERT_EQ(summary->at("data").as_array().size(), 2u);
    for (const auto& entry : summary->at("data").as_array()) {
        const auto& e = entry.as_array();
        ASSERT_EQ(e.size(), 3u);
        // The entries are told apart by name because their order is not part of the check. The
        // third element reads 1 after the single speed record sent above.
        if (e[1] == "speed") {
            EXPECT_EQ(e[0].as_string(), sent[0].channel);
            EXPECT_EQ(e[2].to_number<std::int64_t>(), 1);
        } else {
            EXPECT_EQ(e[1], "battery");
        }
    }

    // Takes only the agent, yet a send of one of its types is refused afterwards with the same
    // error as a type that was never registered, as for the string of agent_b below.
    c.unregister_telemetry(agent_a);
    auto gone = c.send_telemetry(1, agent_a, f64_, Value::make(1.0));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "telemetry type not registered");
    EXPECT_EQ(c.send_telemetry(1, agent_b, str_, Value::make(std::string("x"))).error().message(),
              "telemetry type not registered");
    // No handler registered: the command channel is never subscribed.
    EXPECT_TRUE(hub.realtime().subscribes().empty());
}

TEST_F(HubLinkTest, LogRecords) {
    TestRuntime rt;
    FakeHub hub;
    auto made = rt.run(connect_to(hub.base(), 3));
    ASSERT_TRUE(made && *made);
    EXPECT_TRUE((*made)->takes_logs()) << "an agent hands the hub link its log records only if it says it takes them";
    // Taken before the send and in microseconds, the unit of generated_at, so it is a lower bound
    // for the time the record is stamped with.
    const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    // One location for each form a pin can take: none is written as null, an input as {"in":"b"},
    // an output as {"out":...}. The quote in the last name shows that pin names are escaped.
    StackTrace source{NodeLocation{"macro", std::nullopt}, NodeLocation{"inner", PinLocation::in("b")},
                      NodeLocation{"last", PinLocation::out("o\"")}};
    // The last argument picks the level: true is written as "error", false as "debug". The number
    // is the record's own timestamp and is separate from generated_at.
    ASSERT_TRUE((*made)->send_log(agent_a, 42, "hello \"hub\"", source, true));
    ASSERT_TRUE((*made)->send_log(agent_a, 43, "plain", {}, false));
    ASSERT_TRUE(hub.realtime().wait_until([](const FakeRealtimeServer& r) { return r.publications().size() == 2; }));
    auto logs = on_channel(hub.realtime(), "data:logs#3");
    ASSERT_EQ(logs.size(), 2u);
    auto first = support::json::parse(logs[0].data.text);
    ASSERT_TRUE(first);
    const auto generated = first->at("generated_at").as_uint64();
    EXPECT_GE(generated, static_cast<std::uint64_t>(before));
    // generated_at comes from the clock, so the value read from the record is put back into the
    // expected text. Doubled braces are fmt's escape for a single one; the lone {} is the place of
    // that number.
    EXPECT_EQ(logs[0].data.text,
              fmt::format(R"({{"agent_id":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab","timestamp":42,"generated_at":{},)"
                          R"("message":"hello \"hub\"","level":"error","source":[["macro",null],["inner",{{"in":"b"}}],)"
                          R"(["last",{{"out":"o\""}}]]}})",
                          generated));
    auto second = support::json::parse(logs[1].data.text);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->at("level"), "debug");
    // An empty stack trace is still written, as an empty array rather than null or a missing key.
    EXPECT_TRUE(second->at("source").as_array().empty());
}

TEST_F(HubLinkTest, CommandsReachTheHandlerOfTheirAgentAndTag) {
    TestRuntime rt;
    FakeHub hub;
    LogCapture logs;
    auto made = rt.run(connect_to(hub.base(), 12));
    ASSERT_TRUE(made && *made);
    CentrifugeConnector& c = **made;
    // Handlers may run on another thread than the test's, so both sides take this lock around
    // received.
    std::mutex mutex;
    std::vector<double> received;
    ASSERT_TRUE(c.register_command(agent_a, "go", registry_, CommandHandler{f64_, [&](Value v) -> ConnectorResult {
                                       std::lock_guard lock(mutex);
                                       received.push_back(v.get<double>());
                                       return {};
                                   }}));
    // The tag only_b exists, but for the other agent. A command naming agent_a with this tag must
    // end as unknown, so a call of this handler is itself the failure.
    ASSERT_TRUE(c.register_command(agent_b, "only_b", registry_, CommandHandler{f64_, [](Value) -> ConnectorResult {
                                       ADD_FAILURE() << "a command for another agent reached this handler";
                                       return {};
                                   }}));
    // A handler that returns an error; the text is expected in the log, and the command after it
    // must still be handled.
    ASSERT_TRUE(c.register_command(agent_a, "fail", registry_, CommandHandler{f64_, [](Value) -> ConnectorResult {
                                       return std::unexpected(GraphError("out of fuel"));
                                   }}));
    // Registering returns before the server has seen the subscription. Publishing earlier could
    // lose the first commands, since nobody would be subscribed yet.
    ASSERT_TRUE(hub.realtime().wait_until(
        [](const FakeRealtimeServer& r) { return !r.subscribes().empty(); }));
    // The channel carries the project and no agent, so commands are told apart by the agent_id and
    // tag inside each message.
    EXPECT_EQ(hub.realtime().subscribes()[0], "info:commands#12");

    // The agent field shared by the messages below. They cover in turn a good command, a value
    // that is no object, a missing tag, another agent's tag, data of the wrong type, a failing
    // handler, and an integer with spaces around it for an f64.
    const std::string a = R"("agent_id":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab")";
    // (a publication's data is one JSON value: text that is not JSON never arrives)
    for (const std::string& text : {
             "{" + a + R"(,"tag":"go","data":3.5})",
             std::string("[1,2]"),
             "{" + a + R"(,"data":1.0})",
             "{" + a + R"(,"tag":"only_b","data":1.0})",
             "{" + a + R"(,"tag":"go","data":"fast"})",
             "{" + a + R"(,"tag":"fail","data":2.0})",
             "{" + a + R"(,"tag":"go","data":  7 })",
         })
        hub.realtime().publish("info:commands#12", text);

    auto logged = [&](std::string_view text) { return logs.all().find(text) != std::string::npos; };
    // One deadline serves both waits, so the test gives up after 10 s in total. Running out of
    // time is not reported here; the expectations below then fail and print the log.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && !logged("command failed: ")) std::this_thread::sleep_for(5ms);
    // the last command shows that the ones before it have all been handled
    while (std::chrono::steady_clock::now() < deadline && [&] {
        // The lock is held just for this look at the size and released before the sleep, otherwise
        // the handler would be kept waiting.
        std::lock_guard lock(mutex);
        return received.size() < 2;
    }()) std::this_thread::sleep_for(5ms);
    {
        std::lock_guard lock(mutex);
        // Only the two good commands got through, in order; the integer 7 arrives as 7.0.
        EXPECT_EQ(received, (std::vector<double>{3.5, 7.0}));
    }
    EXPECT_TRUE(logged("failed to parse command: [1,2]")) << logs.all();
    EXPECT_TRUE(logged("failed to parse command: {" + a + R"(,"data":1.0})")) << logs.all();
    EXPECT_TRUE(logged("unknown command: only_b")) << logs.all();
    EXPECT_TRUE(logged("failed to deserialize command data: ")) << logs.all();
    EXPECT_TRUE(logged("command failed: Error: out of fuel")) << logs.all();
}

TEST_F(HubLinkTest, AHubThatIsAwayNeverHoldsTheAgentUp) {
    TestRuntime rt;
    std::string away;
    {
        // The hub is started merely to obtain an address and is destroyed at the end of this
        // block, so nothing of it answers there afterwards.
        FakeHub gone;
        away = gone.base();
    }
    // Connecting must hand back a usable connector although there is no hub to reach.
    auto made = rt.run(connect_to(away, 1));
    ASSERT_TRUE(made && *made);
    CentrifugeConnector& c = **made;
    ASSERT_TRUE(c.register_telemetry(agent_a, f64_, "speed", registry_));
    // Two sends per round make 20000 in all, and each must report success, also once the queue is
    // full and records are being dropped.
    for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(c.send_log(agent_a, static_cast<std::uint64_t>(i), "x", {}, false));
        ASSERT_TRUE(c.send_telemetry(static_cast<std::uint64_t>(i), agent_a, f64_, Value::make(1.0)));
    }
    // The queue stops at 4096 entries and the rest is counted as dropped: 20000 - 4096 = 15904.
    // The two numbers add up to the sends exactly, so registering the telemetry queues nothing.
    EXPECT_EQ(c.client().queued(), 4096u);
    EXPECT_EQ(c.client().dropped(), 20000u - 4096u);
}

}  // namespace
}  // namespace exec_graph_connector::connector
