// The Zenoh agent service against a peer of our own on loopback: the graph and map-feature samples
// before the first heartbeat, queries in both encodings, session commands and their failures, and the
// republication when a session is created.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "exec-graph-agent/connector.hpp"
#include "exec-graph-connector/hub.hpp"
#include "exec-graph-agent/nodes/connector_nodes.hpp"
#include "exec-graph-agent/project/project.hpp"
#include "exec-graph-agent/tests/agent_test_support.hpp"
#include "exec-graph-connector/tests/zenoh_pair.hpp"
#include "exec-graph-connector/zenoh/service.hpp"
#include "exec-graph-proto/zenoh/command.hpp"
#include "exec-graph-proto/zenoh/keys.hpp"
#include "support/tests/scratch_directory.hpp"
#include "zenoh/tests/harness.hpp"

namespace exec_graph_connector::testing {
namespace {

using namespace std::chrono_literals;
namespace zt = ::zenoh::testing;
namespace proto = exec_graph_proto::zenoh;

// The agent's session listens, the client's connects to it.
::zenoh::Config listening() {
    ::zenoh::Config c;
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    // ZenohPair hands the address `near` really listens on to the connecting session.
    c.listen = {"tcp/127.0.0.1:0"};
    return c;
}

// The fixture of the service tests: the service runs on the listening session and the tests query
// it through the connecting one. A test that wants the samples published at start has to declare
// its subscriber, call `await_subscriber` and only then `start_service`; the other way round those
// samples go out before anyone listens.
class ZenohService : public ZenohPair {
protected:
    // The text is the end the service loop must report once the sessions are closed; the base
    // destructor compares it.
    ZenohService() : ZenohPair(listening(), "the zenoh session closed") {
        // The same registry goes to the service loop and stays with the fixture, so tests can list
        // sessions directly instead of trusting the service's replies.
        agents = std::make_shared<multi_agent::MultiAgent>(nullptr, nodes::new_agent_registry);
    }
    // A derived destructor runs before that of its base, so the agent sessions are destroyed while
    // the runtime and both Zenoh sessions are still open; the base then closes those and waits for
    // the loop.
    ~ZenohService() override {
        multi_agent::destroy_all_sessions(*agents);
    }

    // The id enters the key as 32 hex digits without hyphens: for the leaf `heartbeat` the result
    // is the literal key that the first test compares.
    std::string key(std::string_view leaf) const {
        return proto::agent_key(proto::key_prefix, proto::agent_id_text(id), leaf);
    }

    // Waits until the agent's side knows of the client's subscriber on `leaf`.
    void await_subscriber(std::string_view leaf) { ASSERT_TRUE(subscribed(*agent(), key(leaf))); }

    // Starts the service, once the client can query it.
    void start_service() {
        // `run` only spawns the loop and returns, so nothing is ready yet at this point.
        run(exec_graph_connector::zenoh::zenoh_agent_loop(id, agent(), agents));
        // the queryables reach the client a moment later
        ASSERT_TRUE(zt::eventually([&] {
            // Every attempt sends a fresh query, because one sent before the queryable is known
            // gets no answer and would not be repeated by itself. These probes read the graph and
            // change nothing.
            auto replies = client->get(key(proto::leaf::graph));
            return replies && zt::next(rt, *replies).has_value();
        }));
    }

    const std::shared_ptr<::zenoh::Session>& agent() { return near; }

    // The one reply to a query on `leaf`, with `payload`.
    ::zenoh::Sample ask(std::string_view leaf, std::optional<::zenoh::Bytes> payload = std::nullopt) {
        ::zenoh::GetOptions options;
        // An absent payload stays absent, which differs from an empty one; the "no payload" case
        // relies on this.
        options.payload = std::move(payload);
        auto replies = client->get(key(leaf), std::move(options));
        // ASSERT macros need a function returning void, so the helpers that return a value throw;
        // GoogleTest reports the exception as a failure of the running test.
        if (!replies) throw std::runtime_error(replies.error().message());
        auto first = zt::next(rt, *replies);
        // An error reply throws as well as a missing one. The flood test, which expects error
        // replies, therefore reads its replies itself.
        if (!first || !first->ok()) throw std::runtime_error("no reply on " + std::string(leaf));
        EXPECT_FALSE(zt::next(rt, *replies).has_value()) << "a query is answered once";
        return first->sample();
    }

    // Sends the text as it stands, so a test can pass JSON that no encoder would produce, and
    // turns the reply back into the response type that the protobuf path yields.
    proto::CommandResponse command_json(std::string_view command) {
        auto sample = ask(proto::leaf::command_json, ::zenoh::to_bytes(command));
        EXPECT_EQ(sample.encoding, ::zenoh::Encoding::application_json());
        // the JSON twin: {"response": null | {"Error": text} | {"Uuid": text}}
        const std::string body(::zenoh::as_text(sample.payload));
        // The default response stands for success without a value, so tests can compare with
        // `CommandResponse{}`.
        if (body == R"({"response":null})") return {};
        // The second colon stands right before the opening quote of the text. In
        // {"response":{"Error":"x"}} it is at index 20 of 26 characters: the text starts at 20 + 2
        // = 22 and is 26 - 20 - 5 = 1 long, the 5 being the colon, the two quotes and the two
        // closing braces. Escapes inside the text are kept as they are.
        const auto quote = body.find(':', body.find(':') + 1);
        std::string text = body.substr(quote + 2, body.size() - quote - 5);
        return body.find("\"Error\"") != std::string::npos ? proto::CommandResponse::error(text)
                                                             : proto::CommandResponse{proto::CommandResponse::Kind::uuid, text};
    }
    proto::CommandResponse command(const proto::Command& c) { return command_bytes(proto::encode_command(c)); }
    // Takes raw bytes rather than a command, so that a test can send nothing at all or something
    // that does not decode.
    proto::CommandResponse command_bytes(std::optional<::zenoh::Bytes> payload) {
        auto sample = ask(proto::leaf::command, std::move(payload));
        EXPECT_EQ(sample.encoding, ::zenoh::Encoding::application_protobuf());
        auto decoded = proto::decode_command_response(sample.payload);
        if (!decoded) throw std::runtime_error(decoded.error().message());
        return *decoded;
    }
    // Asks the service afresh on each call, so it gives the state at that moment and not the last
    // published sample.
    proto::AgentGraph graph() {
        auto decoded = proto::decode_agent_graph(ask(proto::leaf::graph).payload);
        if (!decoded) throw std::runtime_error(decoded.error().message());
        return *decoded;
    }

    // A local project of one graph file, its path.
    std::string graph_file(std::string_view name, const std::string& text) {
        auto path = dir / (std::string(name) + ".json");
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(path) << text;
        return path.string();
    }

    // Only another name for the base's `far`. The base is constructed before this member, so the
    // session is already open when the reference is bound.
    std::shared_ptr<::zenoh::Session>& client = far;
    std::shared_ptr<multi_agent::MultiAgent> agents;
    // The parse result is dereferenced unchecked, which holds only as long as the literal is a
    // valid UUID.
    const multi_agent::Uuid id = *multi_agent::Uuid::parse("0a1b2c3d-0000-4000-8000-00000000000f");
    const support::testing::ScratchDirectory dir{"zenoh-service"};
};

// A graph that only waits: an event node and nothing else runs for ever.
std::string idle_graph() { return doc({start("s")}); }

TEST_F(ZenohService, GraphAndMapFeaturesGoOutBeforeTheFirstHeartbeat) {
    EXPECT_EQ(key(proto::leaf::heartbeat), "vantorel/0/agents/0a1b2c3d00004000800000000000000f/heartbeat");
    // A `*` matches exactly one part of a key, so this single subscriber receives every leaf of
    // every agent, and the order between leaves can be checked.
    auto all = client->declare_subscriber("vantorel/0/agents/*/*");
    ASSERT_TRUE(all);
    // The wildcard subscriber covers the heartbeat key too, so a match there shows that the
    // agent's side knows of it. Without this wait the first samples could be lost.
    await_subscriber(proto::leaf::heartbeat);
    start_service();
    std::vector<std::string> leaves;
    std::optional<::zenoh::Sample> beat;
    // The loop stops at the first heartbeat. The limit of 8 leaves room beyond the five samples
    // expected, so that surplus ones show up in the comparison instead of making the test run on.
    for (int i = 0; i < 8 && !beat; ++i) {
        auto sample = zt::next(rt, *all, 3s);
        ASSERT_TRUE(sample);
        std::string leaf = sample->key.substr(sample->key.rfind('/') + 1);
        if (leaf == "heartbeat") beat = sample;
        leaves.push_back(leaf);
    }
    // The whole list is compared, so a missing, repeated or reordered sample fails, as does a
    // heartbeat that comes too early.
    EXPECT_EQ(leaves, (std::vector<std::string>{"graph", "graph_json", "map_features", "map_features_json", "heartbeat"}));
    ASSERT_TRUE(beat);
    EXPECT_TRUE(beat->payload.empty());
    EXPECT_EQ(beat->encoding, ::zenoh::Encoding::application_protobuf());
}

TEST_F(ZenohService, QueriesAnswerTheGraphInBothEncodingsWhateverTheirPayload) {
    start_service();
    const proto::AgentGraph none = graph();
    EXPECT_EQ(none.name, "<none>");
    // Only the beginning is pinned: without a session the graph is still a JSON document with its
    // version first, not an empty string.
    EXPECT_TRUE(none.graph.starts_with(R"({"vantorelVersion":"0.6.0")")) << none.graph;
    EXPECT_TRUE(none.error.empty());
    auto with_payload = proto::decode_agent_graph(ask(proto::leaf::graph, ::zenoh::to_bytes("anything")).payload);
    ASSERT_TRUE(with_payload);
    // Equal records show that the service does not look at the payload of a graph query.
    EXPECT_EQ(*with_payload, none);
    auto json = ask(proto::leaf::graph_json);
    EXPECT_EQ(json.encoding, ::zenoh::Encoding::application_json());
    EXPECT_TRUE(std::string(::zenoh::as_text(json.payload)).starts_with(R"({"name":"<none>","graph":)"));
    auto features = proto::decode_map_features(ask(proto::leaf::map_features).payload);
    ASSERT_TRUE(features);
    // Without a session the features are empty and the error is empty too; having no session is
    // not reported as a failure.
    EXPECT_EQ(*features, proto::MapFeatures{});
}

TEST_F(ZenohService, BadCommandsAreAnsweredWithTheirErrorAndLeaveTheSessionAlone) {
    start_service();
    using R = proto::CommandResponse;
    const std::string path = graph_file("idle", idle_graph());
    // This session is the control of the test: the refused commands below must neither replace nor
    // end it.
    const R created = command_json(R"({"command":{"SessionCreateRemote":{"project_uri":")" + path + R"(","start_paused":false}}})");
    ASSERT_EQ(created.kind, R::Kind::uuid) << created.text;
    // Well formed but not the id of the created session, so it passes the parser and reaches the
    // lookup. That separates "session not found" from "failed to parse uuid".
    const std::string nil_session = "00000000-0000-4000-8000-000000000001";

    // An empty `json` selects the protobuf key. An empty `json` together with no `protobuf` is
    // thus a query without any payload.
    struct Case {
        std::string what;
        std::optional<::zenoh::Bytes> protobuf;  // on `command`
        std::string json;                        // else on `command_json`
        R expected;
    };
    // A missing payload and an explicit null command get the same answer, while bytes that are not
    // a protobuf command get a decoding error. The three bad names fail with one text: a path
    // separator, no characters, and 129 characters.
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
    // One NaN beside two finite values is enough to have the command refused.
    nan.command = proto::CommandDoReposition{std::nanf(""), 1.0F, 2.0F};
    EXPECT_EQ(command(nan), R::error("invalid input: Null"));

    const R garbage = command_json("{");
    // The parser's wording is left open here; what counts is that broken JSON gets an error reply
    // with some text.
    EXPECT_EQ(garbage.kind, R::Kind::error);
    EXPECT_FALSE(garbage.text.empty());

    const auto sessions = multi_agent::list_sessions(*agents);
    ASSERT_EQ(sessions.size(), 1u) << "no failure touched the running session";
    // The count alone would miss a session that was replaced by another, so the id is compared as
    // well.
    EXPECT_EQ(sessions[0].uuid.to_string(), created.text);
}

TEST_F(ZenohService, CreatingASessionReplacesTheOldOneAndRepublishesTheGraph) {
    const std::string path = graph_file(
        "mapped", doc({start("s"),
                       node_json("p", "map/position", R"({"id":"in-0","label":"_","valueType":"vec3","value":[1.5,2.25,-3]})",
                                 R"({"id":"out-0","label":"position","valueType":"vec3"})"),
                       node_json("t", "map/trajectory", R"({"id":"in-0","label":"_","valueType":"array<vec3>","value":[]})",
                                 R"({"id":"out-0","label":"points","valueType":"array<vec3>"})")}));
    // Subscribed to the protobuf graph alone, so each sample taken below is a graph record and
    // needs no sorting by key.
    auto graphs = client->declare_subscriber(key(proto::leaf::graph));
    ASSERT_TRUE(graphs);
    await_subscriber(proto::leaf::graph);
    start_service();
    // Taking this sample off the queue matters: otherwise the read after the commands would return
    // the state at start and not a republication.
    ASSERT_TRUE(zt::next(rt, *graphs));  // the state at start

    proto::Command create;
    create.command = proto::SessionCreateRemote{path, false};
    const auto first = command(create);
    ASSERT_EQ(first.kind, proto::CommandResponse::Kind::uuid) << first.text;
    // The same project again: it must get a session of its own with a new id, and the first one
    // must be gone.
    const auto second = command(create);
    ASSERT_EQ(second.kind, proto::CommandResponse::Kind::uuid) << second.text;
    EXPECT_NE(first.text, second.text);
    const auto sessions = multi_agent::list_sessions(*agents);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].uuid.to_string(), second.text);

    // This is the first sample after the start. Both sessions come from the same file, so its name
    // agrees with the current graph whichever of the two it was published for.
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
    // Features follow the order of the nodes in the document. The number is the kind of feature: 1
    // for `map/position`, 2 for `map/trajectory` and, in the next test, 3 for `map/area`.
    EXPECT_EQ(features->features[0], (proto::MapFeature{"p", 1, {{1.5F, 2.25F, -3.0F}}}));
    // A trajectory with an empty array still yields a feature, only without points.
    EXPECT_EQ(features->features[1], (proto::MapFeature{"t", 2, {}}));

    proto::Command destroy;
    destroy.command = proto::SessionDestroy{};
    // Destroying has no value to return, so success is the default response.
    EXPECT_EQ(command(destroy), proto::CommandResponse{});
    EXPECT_TRUE(multi_agent::list_sessions(*agents).empty());
    EXPECT_EQ(graph().name, "<none>");
}

// The JSON twin of the map features, published when a session is created and answered to queries; with
// two sessions the record is only the error.
TEST_F(ZenohService, MapFeaturesGoOutInJsonAndTwoSessionsMakeThemAnError) {
    auto published = client->declare_subscriber(key(proto::leaf::map_features_json));
    ASSERT_TRUE(published);
    await_subscriber(proto::leaf::map_features_json);
    start_service();
    auto text = [](const ::zenoh::Sample& s) { return std::string(::zenoh::as_text(s.payload)); };
    auto at_start = zt::next(rt, *published);
    ASSERT_TRUE(at_start);
    EXPECT_EQ(at_start->encoding, ::zenoh::Encoding::application_json());
    EXPECT_EQ(text(*at_start), R"({"features":[],"error":""})");

    // 0.1 has no exact binary form, so a float widened carelessly would print as 0.10000000149 in
    // the JSON. The whole -3 must come out as -3.0.
    auto position = node_json("p", "map/position", R"({"id":"in-0","label":"_","valueType":"vec3","value":[0.1,2.25,-3]})",
                              R"({"id":"out-0","label":"position","valueType":"vec3"})");
    auto area = [](std::string_view value) {
        return node_json("a", "map/area",
                         R"({"id":"in-0","label":"_","valueType":"array<vec3>","value":)" + std::string(value) + "}",
                         R"({"id":"out-0","label":"points","valueType":"array<vec3>"})");
    };
    proto::Command create;
    create.command = proto::SessionCreateRemote{graph_file("mapped", doc({start("s"), position, area("[[0,0,0],[1,2,3]]")})), false};
    ASSERT_EQ(command(create).kind, proto::CommandResponse::Kind::uuid);
    // The expected text is compared character by character, so it fixes the order of the fields
    // and the form of the numbers as well as the values.
    const std::string features = R"({"features":[{"node":"p","type":1,"points":[{"x":0.1,"y":2.25,"z":-3.0}]},)"
                                 R"({"node":"a","type":3,"points":[{"x":0.0,"y":0.0,"z":0.0},{"x":1.0,"y":2.0,"z":3.0}]}],)"
                                 R"("error":""})";
    auto after_create = zt::next(rt, *published);
    ASSERT_TRUE(after_create);
    EXPECT_EQ(text(*after_create), features);
    EXPECT_EQ(text(ask(proto::leaf::map_features_json)), features);

    // a second session beside the first, through the registry: the record is the error alone
    const std::string path = graph_file("idle", idle_graph());
    // A create command would replace the running session, so the second one is added to the
    // registry directly. The coroutine takes its values as parameters, which are kept in its
    // frame, and not as captures, which would live in the temporary lambda.
    auto second = rt.run([](std::string uri, std::shared_ptr<multi_agent::MultiAgent> registry)
                             -> boost::asio::awaitable<std::string> {
        auto project = co_await hub::hub_load_project(uri);
        // Failures come back as text, so the assertion on "created" prints the reason.
        if (!project) co_return project.error().report();
        auto runtime = co_await boost::asio::this_coro::executor;
        auto link = co_await connector::connect_centrifuge(std::move(*project), runtime, nullptr);
        auto created = co_await multi_agent::create_session(*registry, std::move(link), false, runtime);
        co_return created ? std::string("created") : created.error().message();
    }(path, agents));
    ASSERT_EQ(second, "created");
    const std::string failed = text(ask(proto::leaf::map_features_json));
    EXPECT_EQ(failed, R"({"features":[],"error":"expected 1 session, got 2"})");
    auto plain = proto::decode_map_features(ask(proto::leaf::map_features).payload);
    ASSERT_TRUE(plain);
    // Turning the decoded protobuf record into JSON must give the very text served on the JSON
    // key.
    EXPECT_EQ(failed, proto::to_json(*plain)) << "both encodings carry one record";
}

// Commands sent faster than the service carries them out wait in a bounded queue (256 of each key); every
// query is answered exactly once: a query taken with its own command's result, one that finds the queue full
// at once with an error reply; and the service goes on afterwards.
TEST_F(ZenohService, AFloodOfCommandsIsAnsweredInTurnOrRefusedAndLeavesTheServiceRunning) {
    start_service();
    // Well above the 256 places of the queue, to give it a chance to overflow.
    constexpr int flood = 1000;
    std::vector<::zenoh::Replies> pending;
    for (int i = 0; i < flood; ++i) {
        ::zenoh::GetOptions options;
        // Each query names a variant of its own, so a reply can be tied to its query: number 7
        // sends `Flood7` and must read that name back.
        options.payload = ::zenoh::to_bytes(R"({"command":{"Flood)" + std::to_string(i) + R"(":{}}})");
        // Long enough that a query waiting its turn in the queue is not ended by its own timeout.
        options.timeout = 60s;
        auto replies = client->get(key(proto::leaf::command_json), std::move(options));
        ASSERT_TRUE(replies);
        pending.push_back(std::move(*replies));
    }
    const std::string busy = ::zenoh::queryable_busy_text(key(proto::leaf::command_json));
    int answered = 0;
    int refused = 0;
    for (int i = 0; i < flood; ++i) {
        auto reply = zt::next(rt, pending[i], 30s);
        ASSERT_TRUE(reply) << i << ": a query ended without a reply";
        if (reply->ok()) {
            const std::string text(::zenoh::as_text(reply->sample().payload));
            // The closing backtick belongs to the check: without it the reply for `Flood70` would
            // also pass for query 7.
            EXPECT_TRUE(text.starts_with(R"({"response":{"Error":"unknown variant `Flood)" + std::to_string(i) + "`"))
                << i << ": " << text;
            ++answered;
        } else {
            EXPECT_EQ(::zenoh::as_text(reply->error().payload), busy) << i;
            ++refused;
        }
        EXPECT_FALSE(zt::next(rt, pending[i]).has_value()) << i << ": a query is answered once";
    }
    EXPECT_EQ(answered + refused, flood);
    // How many are refused depends on timing, and may be none if the service keeps up. The lower
    // bound holds either way, since refusals start only once 256 commands are waiting.
    EXPECT_GE(answered, 256) << "a full queue of commands is carried out";
    EXPECT_EQ(graph().name, "<none>") << "the service still answers";
    // Unknown commands must leave no session behind, however many were carried out.
    EXPECT_TRUE(multi_agent::list_sessions(*agents).empty());
}

}  // namespace
}  // namespace exec_graph_connector::testing
