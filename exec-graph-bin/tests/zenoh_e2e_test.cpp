// `vantorel-agent --zenoh` as real processes: two agents connect to a router of the test's own on
// loopback, which also runs the hub's state aggregation; the test reads their heartbeats, queries a
// graph in both encodings, sends a command and sees both agents in the aggregated states.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/core.h>

#include <signal.h>

#include <filesystem>
#include <sstream>
#include <future>
#include <set>
#include <mutex>
#include <thread>

#include "exec-graph-bin/tests/e2e_support.hpp"
#include "exec-graph-connector/zenoh/hub.hpp"
#include "exec-graph-proto/zenoh/command.hpp"
#include "exec-graph-proto/zenoh/keys.hpp"
#include "exec-graph-proto/zenoh/records.hpp"
#include "support/tests/command.hpp"
#include "support/tests/require.hpp"
#include "zenoh/tests/harness.hpp"

namespace vantorel_agent::e2e {
namespace {

using namespace std::chrono_literals;
namespace zt = ::zenoh::testing;
namespace proto = exec_graph_proto::zenoh;

// Whether a hub task ended because its router closed: at its subscriptions' end, or at a timed
// put that met the closed session first.
bool ended_with_the_session(const std::string& why) {
    // Which of the two comes first is a matter of timing, so both are accepted. A task that ended
    // with "ok" or with another error is not.
    return why == "the subscription closed" || why == "the session is closed";
}

TEST(ZenohE2e, TwoAgentsOfARouterSendHeartbeatsAnswerQueriesAndCommandsAndAreAggregated) {
    // Declared first so that it is destroyed last, after the router and the subscriptions that run
    // on it.
    zt::Runtime rt;
    auto router = rt.open(zt::router_config());
    const std::string endpoint = router->listening().at(0);
    const std::string a = "0a1b2c3d-0000-4000-8000-00000000000a";
    const std::string b = "0a1b2c3d-0000-4000-8000-00000000000b";
    // Keys carry the agent id's own text form, not the dashed UUID given to --zid. Dereferencing
    // the parse result is fine only because the callers pass well-formed literals.
    auto key = [](const std::string& uuid, std::string_view leaf) {
        return proto::agent_key(proto::key_prefix, proto::agent_id_text(*proto::Uuid::parse(uuid)), leaf);
    };

    // Subscribed before the agents start, so that their first heartbeats can be seen. The "*"
    // stands for one part of the key, here the agent id.
    auto beats = router->declare_subscriber(proto::agent_key(proto::key_prefix, "*", proto::leaf::heartbeat));
    ASSERT_TRUE(beats);
    auto states = router->declare_subscriber(proto::map_key(proto::key_prefix, proto::leaf::agent_states_json));
    ASSERT_TRUE(states);
    std::promise<std::string> hub_ended;
    // The hub task runs beside the test on the runtime's io context. Its completion handler writes
    // to hub_ended by reference, so the test has to wait for that result before the promise goes
    // out of scope.
    boost::asio::co_spawn(rt.io(), exec_graph_connector::zenoh::task_states(router),
                          [&](std::exception_ptr, support::Result<void> r) {
                              hub_ended.set_value(r ? "ok" : r.error().message());
                          });

    BackgroundAgent agent_a({"--zenoh", "--zconnect", endpoint, "--zid", a});
    BackgroundAgent agent_b({"--zenoh", "--zconnect", endpoint, "--zid", b});

    // A set, because an agent beats repeatedly: two beats from one agent must not pass for two
    // agents.
    std::set<std::string> beating;
    ASSERT_TRUE(zt::eventually([&] {
        // One wait may end without a sample; the loop then tries again until the 30 s of the whole
        // condition are over.
        auto sample = zt::next(rt, *beats, 1s);
        if (sample) {
            // The sender is known from the key alone.
            EXPECT_TRUE(sample->payload.empty());
            beating.insert(sample->key);
        }
        return beating.size() == 2;
    }, 30s));
    EXPECT_EQ(beating, (std::set<std::string>{key(a, proto::leaf::heartbeat), key(b, proto::leaf::heartbeat)}));

    // The router's own id is the agent's UUID with its bytes reversed, shown last byte first: the UUID's hex.
    std::set<std::string> peers;
    // The ids are compared as a set because the order in which the two processes connect is not
    // fixed.
    for (const auto& id : router->connected(::zenoh::WhatAmI::peer)) peers.insert(id.to_string());
    EXPECT_EQ(peers, (std::set<std::string>{proto::agent_id_text(*proto::Uuid::parse(a)),
                                            proto::agent_id_text(*proto::Uuid::parse(b))}));

    auto replies = router->get(key(a, proto::leaf::graph));
    ASSERT_TRUE(replies);
    auto graph = zt::next(rt, *replies);
    ASSERT_TRUE(graph && graph->ok());
    auto record = proto::decode_agent_graph(graph->sample().payload);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, "<none>");
    replies = router->get(key(b, proto::leaf::graph_json));
    ASSERT_TRUE(replies);
    graph = zt::next(rt, *replies);
    ASSERT_TRUE(graph && graph->ok());
    EXPECT_TRUE(std::string(::zenoh::as_text(graph->sample().payload)).starts_with(R"({"name":"<none>")"));

    ::zenoh::GetOptions step;
    // The step names a's UUID but goes to b, which has no such session. The refusal arrives inside
    // an ordinary successful reply, so ok() alone does not tell whether a command worked.
    step.payload = ::zenoh::to_bytes(R"({"command":{"SessionDebugStep":{"uuid":")" + a + R"("}}})");
    replies = router->get(key(b, proto::leaf::command_json), std::move(step));
    ASSERT_TRUE(replies);
    auto answer = zt::next(rt, *replies);
    ASSERT_TRUE(answer && answer->ok());
    EXPECT_EQ(::zenoh::as_text(answer->sample().payload), R"({"response":{"Error":"session not found"}})");
    proto::Command destroy;
    destroy.command = proto::SessionDestroy{};
    ::zenoh::GetOptions binary;
    binary.payload = proto::encode_command(destroy);
    replies = router->get(key(a, proto::leaf::command), std::move(binary));
    ASSERT_TRUE(replies);
    answer = zt::next(rt, *replies);
    ASSERT_TRUE(answer && answer->ok());
    // A Protocol Buffers message with no field set encodes to zero bytes.
    EXPECT_TRUE(answer->sample().payload.empty()) << "no response: an empty message";

    // The Zenoh chat example: b listens, a talks, both as sessions started over Zenoh.
    auto create = [&](const std::string& agent, const std::string& file) {
        ::zenoh::GetOptions options;
        // The project is given by its path in the source tree, and start_paused is false so that
        // the graph runs without a further command.
        options.payload = ::zenoh::to_bytes(R"({"command":{"SessionCreateRemote":{"project_uri":")" +
                                            source_dir() + "/examples/zenoh_chat/" + file + R"(","start_paused":false}}})");
        auto created = router->get(key(agent, proto::leaf::command_json), std::move(options));
        EXPECT_TRUE(created);
        // Each step tests the one before it, so a missing reply is reported as a failed
        // expectation and is not dereferenced.
        auto reply = created ? zt::next(rt, *created) : std::nullopt;
        EXPECT_TRUE(reply && reply->ok());
        const std::string text = reply && reply->ok() ? std::string(::zenoh::as_text(reply->sample().payload)) : "";
        // Only the beginning is compared, since the session's id is new on each run.
        EXPECT_TRUE(text.starts_with(R"({"response":{"Uuid":")")) << text;
    };
    // The listener is created first, which gives its subscription a head start on the talker.
    create(b, "listener.json");
    create(a, "talker.json");

    std::string summary;
    // The aggregated states name agents by their dashed UUIDs, so the texts a and b are searched
    // for as they stand. An early state may list one agent only; the loop reads on until a single
    // state has both, and the last one read is printed if none does.
    ASSERT_TRUE(zt::eventually([&] {
        auto sample = zt::next(rt, *states, 2s);
        if (sample) summary = std::string(::zenoh::as_text(sample->payload));
        return summary.find(a) != std::string::npos && summary.find(b) != std::string::npos;
    }, 10s)) << summary;

    // The talker says hello twice a second; b's log shows it once b's subscription meets a's
    // publications, and a's shows the command it took.
    EXPECT_TRUE(agent_b.wait_for_output("hello over zenoh"));
    // These waits come before the stops, because an agent that has been stopped can no longer log
    // what is expected of it.
    EXPECT_TRUE(agent_a.wait_for_output("received command: Command"));
    EXPECT_TRUE(agent_a.wait_for_output("connected to hub (someone is receiving heartbeats)"));
    const AgentRun ran_a = agent_a.stop();
    const AgentRun ran_b = agent_b.stop();
    EXPECT_EQ(ran_a.exit_code, 0) << ran_a.err;
    EXPECT_EQ(ran_b.exit_code, 0) << ran_b.err;
    // Both streams are joined, so the check does not depend on which of them the log goes to.
    EXPECT_TRUE(contains(ran_a.out + ran_a.err, "received command: Command")) << ran_a.out << ran_a.err;
    EXPECT_TRUE(contains(ran_a.out + ran_a.err, "connected to hub (someone is receiving heartbeats)"));
    EXPECT_TRUE(contains(ran_b.out + ran_b.err, "hello over zenoh")) << ran_b.out << ran_b.err;
    // Closing the session is what ends the hub task, which otherwise keeps running. The get()
    // below then waits for its handler, so the promise is no longer in use when the test returns.
    router->close();
    EXPECT_PRED1(ended_with_the_session, hub_ended.get_future().get());
}

// With --zconnect given twice the agent tries both endpoints in turn: the first refuses, the second is the router.
TEST(ZenohE2e, AnAgentGivenTwoEndpointsReachesTheOneThatAnswers) {
    zt::Runtime rt;
    auto router = rt.open(zt::router_config());
    std::string refused;
    {
        // Port 0 lets the OS pick a free port. The acceptor closes at the end of this block, which
        // leaves a port number with no listener behind it, so the port has to be read inside the
        // block.
        boost::asio::ip::tcp::acceptor closed(rt.io(), {boost::asio::ip::make_address("127.0.0.1"), 0});
        refused = "tcp/127.0.0.1:" + std::to_string(closed.local_endpoint().port());
    }
    auto beats = router->declare_subscriber(proto::agent_key(proto::key_prefix, "*", proto::leaf::heartbeat));
    ASSERT_TRUE(beats);
    const std::string id = "0a1b2c3d-0000-4000-8000-00000000000c";
    // The refusing endpoint stands first, so the agent has to get past a failure before it reaches
    // the router.
    BackgroundAgent agent({"--zenoh", "--zconnect", refused, "--zconnect", router->listening().at(0), "--zid", id});
    // One heartbeat is proof enough: this router can receive it only through the second endpoint.
    auto beat = zt::next(rt, *beats, 30s);
    ASSERT_TRUE(beat) << "no heartbeat through the second endpoint";
    EXPECT_EQ(beat->key, proto::agent_key(proto::key_prefix, proto::agent_id_text(*proto::Uuid::parse(id)),
                                          proto::leaf::heartbeat));
    const AgentRun ran = agent.stop();
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    router->close();
}

// An outside client with the published zenoh-ts package reaches an agent through a hub's remote-API endpoint
// (a router of the test's own running both aggregation tasks, its endpoint on a port the OS chose).
TEST(ZenohE2e, AZenohTsClientDrivesAnAgentThroughTheHubsRemoteApi) {
    const std::string client_dir = source_dir() + "/zenoh/tests/zenoh-ts";
    VANTOREL_REQUIRE(std::filesystem::exists(client_dir + "/node_modules/@eclipse-zenoh/zenoh-ts/package.json"),
                     "the zenoh-ts client is not installed in " << client_dir << " (scripts/setup installs it)");
    const std::string deno = zt::find_deno(source_dir());
    VANTOREL_REQUIRE(!deno.empty(), "deno is not installed (scripts/setup installs it)");

    zt::Runtime rt;
    ::zenoh::Config hub = zt::router_config();
    // The port is known only once the router is open, and is read back below through
    // remote_api_port().
    hub.remote_api_port = 0;
    hub.remote_api_host = "127.0.0.1";
    auto router = rt.open(hub);
    std::vector<std::future<std::string>> tasks;
    const exec_graph_connector::zenoh::Expiry expiry;
    for (auto* task : {&exec_graph_connector::zenoh::task_positions, &exec_graph_connector::zenoh::task_states}) {
        // The lambda captures nothing and takes the awaitable as a parameter. Parameters are moved
        // into the coroutine's frame, while captures would die with the temporary lambda at the
        // end of this statement, with the coroutine still running.
        tasks.push_back(boost::asio::co_spawn(
            rt.io(),
            [](boost::asio::awaitable<support::Result<void>> t) -> boost::asio::awaitable<std::string> {
                auto r = co_await std::move(t);
                // The result is turned into text so that each future can be held against
                // ended_with_the_session.
                co_return r ? std::string("ok") : r.error().message();
            }((*task)(router, expiry)),
            boost::asio::use_future));
    }

    const std::string uuid = "0a1b2c3d-0000-4000-8000-00000000000d";
    const std::string id = proto::agent_id_text(*proto::Uuid::parse(uuid));
    BackgroundAgent agent({"--zenoh", "--zconnect", router->listening().at(0), "--zid", uuid});
    proto::Command destroy;
    destroy.command = proto::SessionDestroy{};
    std::string command_hex;
    // The encoded command travels as a shell argument, which cannot carry raw bytes. Two digits
    // per byte keep leading zeros: 10 becomes "0a".
    for (std::uint8_t b : proto::encode_command(destroy)) command_hex += fmt::format("{:02x}", b);

    // The script gets both forms of the agent's id, one for keys and one for the states. `echo
    // EXIT $?` puts deno's exit status into the captured output, and NO_COLOR keeps escape
    // sequences out of the lines compared below.
    const std::string cmd = fmt::format("cd '{}' && NO_COLOR=1 '{}' run -A --no-prompt fleet.mjs {} {} {} {} 2>&1; echo EXIT $?",
                                        client_dir, deno, *router->remote_api_port(), id, uuid, command_hex);
    const std::string out = ::support::testing::run_command(cmd, 90s).out;
    SCOPED_TRACE(out);
    // With an empty leaf the key ends in its separator, so a leaf's name can be appended directly.
    const std::string key = proto::agent_key(proto::key_prefix, id, "");
    EXPECT_TRUE(contains(out, "CHECK HEARTBEAT " + key + "heartbeat 0 application/protobuf"));
    EXPECT_TRUE(contains(out, R"(CHECK GRAPH_JSON {"name":"<none>","graph":"{\"vantorelVersion\":\"0.6.0\")"));
    // the AgentGraph in Protocol Buffers, as protoc reads it: field 1 the name, field 2 the document
    const auto graph_at = out.find("CHECK GRAPH_PB ");
    ASSERT_NE(graph_at, std::string::npos);
    // 15 is the length of "CHECK GRAPH_PB " with its trailing space; the extraction below then
    // stops at the first white space after the digits.
    std::istringstream graph_hex(out.substr(graph_at + 15));
    std::string hex;
    graph_hex >> hex;
    std::string bytes;
    // Two digits make one byte, "0a" giving 10. The condition i + 1 < size leaves out a single
    // digit at the end.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    TempDir tmp;
    tmp.write("graph.pb", bytes);
    // Raw decoding needs no schema, so the field numbers are checked without the project's own
    // decoder. protoc escapes the quotes inside the document, hence the backslashes in the
    // expected text.
    const std::string raw = ::support::testing::run_command("protoc --decode_raw < '" + tmp.file("graph.pb") + "' 2>&1", 60s).out;
    EXPECT_TRUE(raw.starts_with("1: \"<none>\"\n2: \"{\\\"vantorelVersion\\\":\\\"0.6.0\\\"")) << raw;
    EXPECT_TRUE(contains(out, R"(CHECK COMMAND_JSON {"response":{"Error":"session not found"}})"));
    EXPECT_TRUE(contains(out, "CHECK COMMAND_PB []")) << "no response: an empty message";
    // The states are keyed by the dashed UUID, unlike the heartbeat's key above.
    EXPECT_TRUE(contains(out, R"(CHECK STATES {"states":{")" + uuid + R"(":{"type":0,"mode":0,"state":0,"last_seen":)"));
    EXPECT_TRUE(contains(out, "CHECK CLOSED"));
    EXPECT_TRUE(contains(out, "EXIT 0"));

    const AgentRun ran = agent.stop();
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_TRUE(contains(ran.out + ran.err, "received command: Command { command: Some(SessionDestroy"));
    router->close();
    // Waits for both tasks, so neither is still running when the router and the runtime are
    // destroyed.
    for (auto& task : tasks) EXPECT_PRED1(ended_with_the_session, task.get());
}

// The example's send-command, as README runs it (here against a hub endpoint of the test's own):
// its standard output is the new session's id alone, and an agent's refusal goes to standard
// error with exit code 1.
TEST(ZenohE2e, SendCommandPrintsTheNewSessionsIdAlone) {
    const std::string client_dir = source_dir() + "/zenoh/tests/zenoh-ts";
    VANTOREL_REQUIRE(std::filesystem::exists(client_dir + "/node_modules/@eclipse-zenoh/zenoh-ts/package.json"),
                     "the zenoh-ts client is not installed in " << client_dir << " (scripts/setup installs it)");
    zt::Runtime rt;
    ::zenoh::Config hub = zt::router_config();
    hub.remote_api_port = 0;
    hub.remote_api_host = "127.0.0.1";
    auto router = rt.open(hub);
    // Used only to learn that the agent is connected before the first command is sent.
    auto beats = router->declare_subscriber(proto::agent_key(proto::key_prefix, "*", proto::leaf::heartbeat));
    ASSERT_TRUE(beats);
    TempDir dir;
    std::filesystem::create_directory(dir.file("data"));
    // The agent's data holds this one graph, so "listener" can be created while "nosuch" has no
    // file to load.
    dir.write("data/listener.json", read_source_file("examples/zenoh_chat/listener.json"));
    const std::string uuid = "0a1b2c3d-0000-4000-8000-00000000000e";
    BackgroundAgent agent({"--zenoh", "--zconnect", router->listening().at(0), "--zid", uuid}, dir.path());
    ASSERT_TRUE(zt::next(rt, *beats, 30s)) << "the agent never beat";

    struct Case {
        std::string graph;
        bool created;
    };
    // Both cases go to the same running agent, so the refusal is also tested while an earlier
    // session exists.
    for (const Case& c : {Case{"listener", true}, Case{"nosuch", false}}) {
        TempDir err;
        // Standard error goes to a file of its own, which leaves the script's standard output and
        // the exit line as the only captured text. The file is new for each case, so no message
        // carries over.
        const std::string cmd = fmt::format("NO_COLOR=1 '{}/examples/zenoh_chat/send-command' {} {} 127.0.0.1:{} 2>'{}'; echo EXIT $?",
                                            source_dir(), uuid, c.graph, *router->remote_api_port(), err.file("err"));
        const std::string out = ::support::testing::run_command(cmd, 60s).out;
        const std::string errors = err.read("err").value_or("");
        SCOPED_TRACE(c.graph + "\nout: " + out + "\nerr: " + errors);
        if (c.created) {
            // 44 characters in all. This must end the test on a mismatch, because substr(36)
            // throws on a shorter text.
            ASSERT_EQ(out.size(), 36u + 1u + 7u);  // the id, its line end, "EXIT 0\n"
            EXPECT_TRUE(proto::Uuid::parse(out.substr(0, 36)).has_value());
            EXPECT_EQ(out.substr(36), "\nEXIT 0\n");
            EXPECT_EQ(errors, "");
        } else {
            // Nothing but the exit line: a refused command prints no id that a calling script
            // could mistake for a session.
            EXPECT_EQ(out, "EXIT 1\n");
            EXPECT_TRUE(contains(errors, "agent " + uuid + ": ")) << "the agent's refusal, named";
        }
    }
    const AgentRun ran = agent.stop();
    // A refused command does not affect the agent's own exit code.
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    router->close();
}

}  // namespace
}  // namespace vantorel_agent::e2e
