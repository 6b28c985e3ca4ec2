// `vantorel-agent --zenoh` as real processes: two agents connect to a router of the test's own on
// loopback, which also runs the hub's state aggregation; the test reads their heartbeats, queries a
// graph in both encodings, sends a command and sees both agents in the aggregated states.

#include <boost/asio/co_spawn.hpp>

#include <signal.h>

#include <future>
#include <set>
#include <mutex>
#include <thread>

#include "exec-graph-bin/tests/e2e_support.hpp"
#include "exec-graph-connector/zenoh/hub.hpp"
#include "exec-graph-proto/zenoh/command.hpp"
#include "exec-graph-proto/zenoh/keys.hpp"
#include "exec-graph-proto/zenoh/records.hpp"
#include "zenoh/tests/harness.hpp"

namespace vantorel_agent::e2e {
namespace {

using namespace std::chrono_literals;
namespace zt = ::zenoh::testing;
namespace proto = exec_graph_proto::zenoh;

// An agent process in the background, stopped with SIGINT when the object goes.
class BackgroundAgent {
public:
    explicit BackgroundAgent(std::vector<std::string> args) {
        done_ = std::async(std::launch::async, [this, args = std::move(args)] {
            RunOptions options;
            options.timeout = 60s;
            options.on_output = [this](pid_t pid, const std::string&) {
                std::lock_guard lock(mutex_);
                if (stop_) kill(pid, SIGINT);
                return stop_;
            };
            return run_agent(args, options);
        });
    }
    // Stops the agent (SIGINT) and returns how it ended.
    AgentRun stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        return done_.get();
    }
    ~BackgroundAgent() {
        if (done_.valid()) (void)stop();
    }

private:
    std::mutex mutex_;
    bool stop_ = false;
    std::future<AgentRun> done_;
};

TEST(ZenohE2e, TwoAgentsOfARouterSendHeartbeatsAnswerQueriesAndCommandsAndAreAggregated) {
    zt::Runtime rt;
    auto router = rt.open(zt::router_config());
    const std::string endpoint = router->listening().at(0);
    const std::string a = "0a1b2c3d-0000-4000-8000-00000000000a";
    const std::string b = "0a1b2c3d-0000-4000-8000-00000000000b";
    auto key = [](const std::string& uuid, std::string_view leaf) {
        return proto::agent_key(proto::key_prefix, proto::agent_id_text(*proto::Uuid::parse(uuid)), leaf);
    };

    auto beats = router->declare_subscriber(proto::agent_key(proto::key_prefix, "*", proto::leaf::heartbeat));
    ASSERT_TRUE(beats);
    auto states = router->declare_subscriber(proto::map_key(proto::key_prefix, proto::leaf::agent_states_json));
    ASSERT_TRUE(states);
    std::promise<std::string> hub_ended;
    boost::asio::co_spawn(rt.io(), exec_graph_connector::zenoh::task_states(router),
                          [&](std::exception_ptr, support::Result<void> r) {
                              hub_ended.set_value(r ? "ok" : r.error().message());
                          });

    BackgroundAgent agent_a({"--zenoh", "--zconnect", endpoint, "--zid", a});
    BackgroundAgent agent_b({"--zenoh", "--zconnect", endpoint, "--zid", b});

    std::set<std::string> beating;
    ASSERT_TRUE(zt::eventually([&] {
        auto sample = zt::next(rt, *beats, 1s);
        if (sample) {
            EXPECT_TRUE(sample->payload.empty());
            beating.insert(sample->key);
        }
        return beating.size() == 2;
    }, 30s));
    EXPECT_EQ(beating, (std::set<std::string>{key(a, proto::leaf::heartbeat), key(b, proto::leaf::heartbeat)}));

    // The router's own id is the agent's UUID with its bytes reversed, shown last byte first: the UUID's hex.
    std::set<std::string> peers;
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
    EXPECT_TRUE(answer->sample().payload.empty()) << "no response: an empty message";

    // The Zenoh chat example: b listens, a talks, both as sessions started over Zenoh.
    auto create = [&](const std::string& agent, const std::string& file) {
        ::zenoh::GetOptions options;
        options.payload = ::zenoh::to_bytes(R"({"command":{"SessionCreateRemote":{"project_uri":")" +
                                            source_dir() + "/examples/zenoh_chat/" + file + R"(","start_paused":false}}})");
        auto created = router->get(key(agent, proto::leaf::command_json), std::move(options));
        EXPECT_TRUE(created);
        auto reply = created ? zt::next(rt, *created) : std::nullopt;
        EXPECT_TRUE(reply && reply->ok());
        const std::string text = reply && reply->ok() ? std::string(::zenoh::as_text(reply->sample().payload)) : "";
        EXPECT_TRUE(text.starts_with(R"({"response":{"Uuid":")")) << text;
    };
    create(b, "listener.json");
    create(a, "talker.json");

    std::string summary;
    ASSERT_TRUE(zt::eventually([&] {
        auto sample = zt::next(rt, *states, 2s);
        if (sample) summary = std::string(::zenoh::as_text(sample->payload));
        return summary.find(a) != std::string::npos && summary.find(b) != std::string::npos;
    }, 10s)) << summary;

    std::this_thread::sleep_for(1500ms);  // the talker says hello twice a second
    const AgentRun ran_a = agent_a.stop();
    const AgentRun ran_b = agent_b.stop();
    EXPECT_EQ(ran_a.exit_code, 0) << ran_a.err;
    EXPECT_EQ(ran_b.exit_code, 0) << ran_b.err;
    EXPECT_TRUE(contains(ran_a.out + ran_a.err, "received command: Command")) << ran_a.out << ran_a.err;
    EXPECT_TRUE(contains(ran_a.out + ran_a.err, "connected to hub (someone is receiving heartbeats)"));
    EXPECT_TRUE(contains(ran_b.out + ran_b.err, "hello over zenoh")) << ran_b.out << ran_b.err;
    router->close();
    EXPECT_EQ(hub_ended.get_future().get(), "the subscription closed");
}

}  // namespace
}  // namespace vantorel_agent::e2e
