// The Zenoh agent service against a peer of our own on loopback: the graph and map-feature samples
// before the first heartbeat, queries in both encodings, session commands and their failures, and the
// republication when a session is created.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "exec-graph-connector/nodes/connector_nodes.hpp"
#include "exec-graph-connector/tests/agent_test_support.hpp"
#include "exec-graph-connector/zenoh/service.hpp"
#include "exec-graph-proto/zenoh/command.hpp"
#include "exec-graph-proto/zenoh/keys.hpp"
#include "zenoh/tests/harness.hpp"

namespace exec_graph_connector::testing {
namespace {

using namespace std::chrono_literals;
namespace zt = ::zenoh::testing;
namespace proto = exec_graph_proto::zenoh;

class ZenohService : public ::testing::Test {
protected:
    ZenohService() {
        ::zenoh::Config listening;
        listening.listen = {"tcp/127.0.0.1:0"};
        agent = rt.open(listening);
        ::zenoh::Config connecting;
        connecting.connect = agent->listening();
        client = rt.open(connecting);
        agents = std::make_shared<multi_agent::MultiAgent>(nullptr, nodes::new_agent_registry);
        dir = std::filesystem::temp_directory_path() / ("zenoh_service_" + std::to_string(::getpid()) + "_" +
                                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    // The service ends when its session closes; it holds the session, which must go before the runtime.
    ~ZenohService() override {
        multi_agent::destroy_all_sessions(*agents);
        agent->close();
        client->close();
        if (started) {
            auto end = ended->get_future();
            EXPECT_EQ(end.wait_for(5s), std::future_status::ready);
            if (end.valid() && end.wait_for(0s) == std::future_status::ready) {
                EXPECT_EQ(end.get(), "the zenoh session closed");
            }
        }
        std::filesystem::remove_all(dir);
    }

    std::string key(std::string_view leaf) const {
        return proto::agent_key(proto::key_prefix, proto::agent_id_text(id), leaf);
    }

    // Waits until the agent's side knows of the client's subscriber on `leaf`.
    void await_subscriber(std::string_view leaf) {
        auto probe = agent->declare_publisher(key(leaf));
        ASSERT_TRUE(probe);
        ASSERT_TRUE(zt::eventually([&] { return probe->matching_status(); }));
    }

    // Starts the service; its end goes to `ended`.
    void start_service() {
        started = true;
        boost::asio::co_spawn(rt.io(), exec_graph_connector::zenoh::zenoh_agent_loop(id, agent, agents),
                              [ended = ended](std::exception_ptr, support::Result<void> r) {
                                  ended->set_value(r ? std::string("ok") : r.error().message());
                              });
        // the queryables reach the client a moment later
        ASSERT_TRUE(zt::eventually([&] {
            auto replies = client->get(key(proto::leaf::graph));
            return replies && zt::next(rt, *replies).has_value();
        }));
    }

    // The one reply to a query on `leaf`, with `payload`.
    ::zenoh::Sample ask(std::string_view leaf, std::optional<::zenoh::Bytes> payload = std::nullopt) {
        ::zenoh::GetOptions options;
        options.payload = std::move(payload);
        auto replies = client->get(key(leaf), std::move(options));
        if (!replies) throw std::runtime_error(replies.error().message());
        auto first = zt::next(rt, *replies);
        if (!first || !first->ok()) throw std::runtime_error("no reply on " + std::string(leaf));
        EXPECT_FALSE(zt::next(rt, *replies).has_value()) << "a query is answered once";
        return first->sample();
    }

    proto::CommandResponse command_json(std::string_view command) {
        auto sample = ask(proto::leaf::command_json, ::zenoh::to_bytes(command));
        EXPECT_EQ(sample.encoding, ::zenoh::Encoding::application_json());
        // the JSON twin: {"response": null | {"Error": text} | {"Uuid": text}}
        const std::string body(::zenoh::as_text(sample.payload));
        if (body == R"({"response":null})") return {};
        const auto quote = body.find(':', body.find(':') + 1);
        std::string text = body.substr(quote + 2, body.size() - quote - 5);
        return body.find("\"Error\"") != std::string::npos ? proto::CommandResponse::error(text)
                                                             : proto::CommandResponse{proto::CommandResponse::Kind::uuid, text};
    }
    proto::CommandResponse command(const proto::Command& c) { return command_bytes(proto::encode_command(c)); }
    proto::CommandResponse command_bytes(std::optional<::zenoh::Bytes> payload) {
        auto sample = ask(proto::leaf::command, std::move(payload));
        EXPECT_EQ(sample.encoding, ::zenoh::Encoding::application_protobuf());
        auto decoded = proto::decode_command_response(sample.payload);
        if (!decoded) throw std::runtime_error(decoded.error().message());
        return *decoded;
    }
    proto::AgentGraph graph() {
        auto decoded = proto::decode_agent_graph(ask(proto::leaf::graph).payload);
        if (!decoded) throw std::runtime_error(decoded.error().message());
        return *decoded;
    }

    // A local project of one graph file, its path.
    std::string graph_file(std::string_view name, const std::string& text) {
        auto path = dir / (std::string(name) + ".json");
        std::ofstream(path) << text;
        return path.string();
    }

    zt::Runtime rt;
    std::shared_ptr<::zenoh::Session> agent;
    std::shared_ptr<::zenoh::Session> client;
    std::shared_ptr<multi_agent::MultiAgent> agents;
    const multi_agent::Uuid id = *multi_agent::Uuid::parse("0a1b2c3d-0000-4000-8000-00000000000f");
    std::shared_ptr<std::promise<std::string>> ended = std::make_shared<std::promise<std::string>>();
    std::filesystem::path dir;
    bool started = false;
};

// A graph that only waits: an event node and nothing else runs for ever.
std::string idle_graph() { return doc({start("s")}); }

TEST_F(ZenohService, GraphAndMapFeaturesGoOutBeforeTheFirstHeartbeat) {
    EXPECT_EQ(key(proto::leaf::heartbeat), "vantorel/0/agents/0a1b2c3d00004000800000000000000f/heartbeat");
    auto all = client->declare_subscriber("vantorel/0/agents/*/*");
    ASSERT_TRUE(all);
    await_subscriber(proto::leaf::heartbeat);
    start_service();
    std::vector<std::string> leaves;
    std::optional<::zenoh::Sample> beat;
    for (int i = 0; i < 8 && !beat; ++i) {
        auto sample = zt::next(rt, *all, 3s);
        ASSERT_TRUE(sample);
        std::string leaf = sample->key.substr(sample->key.rfind('/') + 1);
        if (leaf == "heartbeat") beat = sample;
        leaves.push_back(leaf);
    }
    EXPECT_EQ(leaves, (std::vector<std::string>{"graph", "graph_json", "map_features", "map_features_json", "heartbeat"}));
    ASSERT_TRUE(beat);
    EXPECT_TRUE(beat->payload.empty());
    EXPECT_EQ(beat->encoding, ::zenoh::Encoding::application_protobuf());
}

TEST_F(ZenohService, QueriesAnswerTheGraphInBothEncodingsWhateverTheirPayload) {
    start_service();
    const proto::AgentGraph none = graph();
    EXPECT_EQ(none.name, "<none>");
    EXPECT_TRUE(none.graph.starts_with(R"({"vantorelVersion":"0.6.0")")) << none.graph;
    EXPECT_TRUE(none.error.empty());
    auto with_payload = proto::decode_agent_graph(ask(proto::leaf::graph, ::zenoh::to_bytes("anything")).payload);
    ASSERT_TRUE(with_payload);
    EXPECT_EQ(*with_payload, none);
    auto json = ask(proto::leaf::graph_json);
    EXPECT_EQ(json.encoding, ::zenoh::Encoding::application_json());
    EXPECT_TRUE(std::string(::zenoh::as_text(json.payload)).starts_with(R"({"name":"<none>","graph":)"));
    auto features = proto::decode_map_features(ask(proto::leaf::map_features).payload);
    ASSERT_TRUE(features);
    EXPECT_EQ(*features, proto::MapFeatures{});
}

TEST_F(ZenohService, BadCommandsAreAnsweredWithTheirErrorAndLeaveTheSessionAlone) {
    start_service();
    using R = proto::CommandResponse;
    const std::string path = graph_file("idle", idle_graph());
    const R created = command_json(R"({"command":{"SessionCreateRemote":{"project_uri":")" + path + R"(","start_paused":false}}})");
    ASSERT_EQ(created.kind, R::Kind::uuid) << created.text;
    const std::string nil_session = "00000000-0000-4000-8000-000000000001";

    struct Case {
        std::string what;
        std::optional<::zenoh::Bytes> protobuf;  // on `command`
        std::string json;                        // else on `command_json`
        R expected;
    };
    const std::vector<Case> cases{
        {"JSON on the protobuf key", ::zenoh::to_bytes(R"({"command":null})"), "", R::error("failed to decode command")},
        {"no payload", std::nullopt, "", R::error("unknown command")},
        {"no variant", std::nullopt, R"({"command":null})", R::error("unknown command")},
        {"slash in the name", std::nullopt, R"({"command":{"SessionCreate":{"graph":"../x","start_paused":false}}})",
         R::error("failed to parse graph name")},
        {"empty name", std::nullopt, R"({"command":{"SessionCreate":{"graph":"","start_paused":false}}})",
         R::error("failed to parse graph name")},
        {"long name", std::nullopt,
         R"({"command":{"SessionCreate":{"graph":")" + std::string(129, 'a') + R"(","start_paused":false}}})",
         R::error("failed to parse graph name")},
        {"bad uuid", std::nullopt, R"({"command":{"SessionDebugStep":{"uuid":"nope"}}})", R::error("failed to parse uuid")},
        {"unknown session", std::nullopt, R"({"command":{"SessionDebugStep":{"uuid":")" + nil_session + R"("}}})",
         R::error("session not found")},
    };
    for (const Case& c : cases) {
        const R got = c.json.empty() ? command_bytes(c.protobuf) : command_json(c.json);
        EXPECT_EQ(got, c.expected) << c.what << ": " << got.text;
    }
    // JSON has no NaN: Protocol Buffers carries it
    proto::Command nan;
    nan.command = proto::CommandDoReposition{std::nanf(""), 1.0F, 2.0F};
    EXPECT_EQ(command(nan), R::error("invalid input: Null"));

    const R garbage = command_json("{");
    EXPECT_EQ(garbage.kind, R::Kind::error);
    EXPECT_FALSE(garbage.text.empty());

    const auto sessions = multi_agent::list_sessions(*agents);
    ASSERT_EQ(sessions.size(), 1u) << "no failure touched the running session";
    EXPECT_EQ(sessions[0].uuid.to_string(), created.text);
}

TEST_F(ZenohService, CreatingASessionReplacesTheOldOneAndRepublishesTheGraph) {
    const std::string path = graph_file(
        "mapped", doc({start("s"),
                       node_json("p", "map/position", R"({"id":"in-0","label":"_","valueType":"vec3","value":[1.5,2.25,-3]})",
                                 R"({"id":"out-0","label":"position","valueType":"vec3"})"),
                       node_json("t", "map/trajectory", R"({"id":"in-0","label":"_","valueType":"array<vec3>","value":[]})",
                                 R"({"id":"out-0","label":"points","valueType":"array<vec3>"})")}));
    auto graphs = client->declare_subscriber(key(proto::leaf::graph));
    ASSERT_TRUE(graphs);
    await_subscriber(proto::leaf::graph);
    start_service();
    ASSERT_TRUE(zt::next(rt, *graphs));  // the state at start

    proto::Command create;
    create.command = proto::SessionCreateRemote{path, false};
    const auto first = command(create);
    ASSERT_EQ(first.kind, proto::CommandResponse::Kind::uuid) << first.text;
    const auto second = command(create);
    ASSERT_EQ(second.kind, proto::CommandResponse::Kind::uuid) << second.text;
    EXPECT_NE(first.text, second.text);
    const auto sessions = multi_agent::list_sessions(*agents);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].uuid.to_string(), second.text);

    auto published = zt::next(rt, *graphs);
    ASSERT_TRUE(published) << "a created session republishes the graph";
    auto record = proto::decode_agent_graph(published->payload);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, graph().name);
    EXPECT_TRUE(record->error.empty()) << record->error;

    auto features = proto::decode_map_features(ask(proto::leaf::map_features).payload);
    ASSERT_TRUE(features);
    ASSERT_TRUE(features->error.empty()) << features->error;
    ASSERT_EQ(features->features.size(), 2u);
    EXPECT_EQ(features->features[0], (proto::MapFeature{"p", 1, {{1.5F, 2.25F, -3.0F}}}));
    EXPECT_EQ(features->features[1], (proto::MapFeature{"t", 2, {}}));

    proto::Command destroy;
    destroy.command = proto::SessionDestroy{};
    EXPECT_EQ(command(destroy), proto::CommandResponse{});
    EXPECT_TRUE(multi_agent::list_sessions(*agents).empty());
    EXPECT_EQ(graph().name, "<none>");
}

}  // namespace
}  // namespace exec_graph_connector::testing
