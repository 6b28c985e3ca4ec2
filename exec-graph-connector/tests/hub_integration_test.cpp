// Projects from a hub of our own: the REST client's texts and log lines, a project with
// referenced graphs, custom nodes and custom types fetched once each, missing graphs, bodies
// that do not decode, names that need encoding, and the link's loading through connect_project.

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "exec-graph-agent/connector.hpp"
#include "exec-graph-connector/http.hpp"
#include "exec-graph-connector/hub.hpp"
#include "exec-graph-connector/tests/fake_hub.hpp"
#include "exec-graph-agent/tests/graph_documents.hpp"
#include "exec-graph-bin/build_info.hpp"
#include "support/log.hpp"

namespace exec_graph_connector::hub {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::net::testing::FileLimit;
using support::net::testing::TestRuntime;
using testing::FakeHub;
using testing::LogCapture;
using testing::graph_json;
using testing::graph_record;
using testing::history_record;
using testing::project_record;
using testing::ServerResponse;
using testing::types_record;

// Takes the link by value so that the coroutine's frame owns it across suspensions.
asio::awaitable<std::expected<project::Project, GraphError>> load(std::string link) {
    auto p = co_await hub_load_project(std::move(link));
    co_return p;
}

// Folds the three outcomes into one text, so that a hang or an unexpected success shows up as a
// plain mismatch in the caller's EXPECT_EQ.
std::string load_error(TestRuntime& rt, const std::string& link,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto p = rt.run(load(link), limit);
    if (!p) return "did not finish";
    return *p ? std::string("loaded") : p->error().message();
}

// A hub project: graph 7 (newest of its history: 75) uses custom node "cn", starts task
// "worker" and carries type5; the custom node carries type9; the hub defines 5, 6 and 9.
void serve_project(FakeHub& hub) {
    hub.json("/api/projects/12", project_record("feedback-tok", 7));
    // The highest id stands in the middle, so a loader that took the first or last entry would ask
    // for graph 70 or 72, which are not served, and get a 404.
    hub.json("/api/graphs/history/7", history_record({70, 75, 72}));
    hub.json("/api/graphs/75", graph_record(graph_json({"cn"}, {"worker"}, {"type5"})));
    // The content's own metadata type is "x"; the load is expected to replace it with "custom/cn".
    hub.json("/api/nodes/cn", graph_record(R"({"vantorelVersion":"0.6.0","metadata":{"type":"x","label":"old"},"operations":[)" +
                                           testing::node_json("p", "t/pin", R"({"id":"in-0","label":"v","valueType":"type9"})") +
                                           "]}"));
    // With an empty history there is no newer id to follow, so the graph is fetched under its own
    // name.
    hub.json("/api/graphs/history/worker", history_record({}));
    hub.json("/api/graphs/worker", graph_record(graph_json({"cn"}, {"worker"})));  // refers back: fetched once
    // Type 5 names the field "x" twice and the later "i32" is expected to win. Nothing uses type
    // 6, so it must not reach the project.
    hub.json("/api/types/data/custom", types_record({{5, R"({"x":"f64","y":"i64","x":"i32"})"}, {6, R"({})"}, {9, R"({"in":"type5"})"}}));
}

TEST(HubProject, FetchesEveryGraphCustomNodeAndTheTypesOnce) {
    TestRuntime rt;
    FakeHub hub;
    serve_project(hub);
    LogCapture logs;
    auto loaded = rt.run(load(hub.link("12", "SECRET-KEY")));
    // Two layers: the outer value tells whether the coroutine finished in time, the inner one
    // whether the load succeeded. The outer must be checked before it is dereferenced.
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(*loaded) << (*loaded).error().message();
    const project::Project& p = **loaded;
    EXPECT_EQ(p.active_graph, "7");
    EXPECT_EQ(p.project_id, 12u);
    EXPECT_EQ(p.hub_url, hub.base());
    ASSERT_TRUE(p.hub_link);
    EXPECT_EQ(p.hub_link->url, hub.base());
    EXPECT_EQ(p.hub_link->token, "feedback-tok");
    std::vector<std::string> names;
    for (const auto& [name, graph] : p.graphs) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"7", "cn", "worker"}));
    // Types 5 and 9 remain of the three served: the main graph carries type5, the custom node
    // type9, whose field refers to type5 again.
    ASSERT_EQ(p.types.size(), 2u);
    EXPECT_EQ(p.types.at(5), (project::DataType{5, "type5", {{"x", "i32"}, {"y", "i64"}}}));
    EXPECT_EQ(p.types.at(9), (project::DataType{9, "type9", {{"in", "type5"}}}));
    EXPECT_EQ(p.graphs.at("cn")->document().metadata.type, "custom/cn");

    // The project record has to be asked for first, since it names the main graph. The order of
    // the later requests is not part of the test, hence the sort.
    auto paths = hub.paths();
    EXPECT_EQ(paths.front(), "/api/projects/12");
    std::sort(paths.begin(), paths.end());
    // An exact list, duplicates included: "cn" and "worker" are each named by both graphs but may
    // appear once here. Graph 7 itself is fetched as 75, its newest history entry.
    EXPECT_EQ(paths, (std::vector<std::string>{"/api/graphs/75", "/api/graphs/history/7", "/api/graphs/history/worker",
                                              "/api/graphs/worker", "/api/nodes/cn", "/api/projects/12",
                                              "/api/types/data/custom"}));
    for (const auto& r : hub.requests()) {
        EXPECT_EQ(r.header("Authorization"), "Bearer SECRET-KEY");
        EXPECT_EQ(r.header("User-Agent"), "VantorelAI/" + vantorel_agent::version_text());
    }
    const std::string log = logs.all();
    EXPECT_NE(log.find(fmt::format("-> {}/api/projects/12", hub.base())), std::string::npos) << log;
    EXPECT_NE(log.find("<- 200, length: "), std::string::npos) << log;
    // The key is part of the link and of the Authorization header, so logging either one in full
    // would fail here.
    EXPECT_EQ(log.find("SECRET-KEY"), std::string::npos) << log;
}

TEST(HubProject, TheLinksGraphPartChoosesTheMainGraphAndIsEncoded) {
    TestRuntime rt;
    FakeHub hub;
    hub.json("/api/projects/3", project_record("", 1));
    // The fake hub compares the raw request target, so a space, "/" or "?" sent unencoded would
    // miss these routes and give a 404. Graph 1 of the project record is not served either, so
    // ignoring the link's graph part would also fail.
    hub.json("/api/graphs/history/my%20graph%2F%3F", history_record({}));
    hub.json("/api/graphs/my%20graph%2F%3F", graph_record(graph_json({})));
    auto loaded = rt.run(load(hub.link("3", "k", "my graph/?")));
    ASSERT_TRUE(loaded && *loaded) << (loaded && !*loaded ? (*loaded).error().message() : "");
    EXPECT_EQ((*loaded)->active_graph, "my graph/?");
    EXPECT_EQ((*loaded)->hub_link->token, "");
    // Percent-encoding leaves dots as they are, so ".." would remain a parent-directory segment in
    // the request path; the name itself has to be refused.
    EXPECT_EQ(load_error(rt, hub.link("3", "k", "..")), "invalid graph name: ..");
}

TEST(HubProject, FailuresOfTheHub) {
    TestRuntime rt;
    FakeHub hub;
    hub.json("/api/projects/1", project_record("t", 7));
    hub.json("/api/graphs/history/7", history_record({}));
    // Project and history are served but graph 7 is not yet, so this 404 comes from the last step
    // of the chain.
    EXPECT_EQ(load_error(rt, hub.link("1", "k")), "unexpected status: 404 Not Found");
    EXPECT_EQ(load_error(rt, hub.link("2", "k")), "unexpected status: 404 Not Found");  // no project 2

    // Each body is served as graph 7. White space after the JSON value is accepted, so the third
    // body gets as far as the object check; a second value after the first is a decoding error, as
    // is a record without "content".
    const std::vector<std::pair<std::string, std::string>> bodies = {
        {"not json", "error decoding response body"},
        {graph_record("[1,2]"), "invalid graph, expected object"},
        {graph_record("\"text\"") + "  \n", "invalid graph, expected object"},
        {graph_record("{}") + " {}", "error decoding response body"},
        {R"({"data":{"Graph":{"data":{}}}})", "error decoding response body"},
    };
    for (const auto& [body, error] : bodies) {
        hub.json("/api/graphs/7", body);
        EXPECT_EQ(load_error(rt, hub.link("1", "k")), error) << body;
    }
    // 599 has no standard reason phrase, so the message falls back to a placeholder.
    hub.set("/api/graphs/7", ServerResponse{.status = 599});
    EXPECT_EQ(load_error(rt, hub.link("1", "k")), "unexpected status: 599 <unknown status code>");
    // 204 is a success status: it passes the status check and fails afterwards, because there is
    // no body to decode.
    hub.set("/api/graphs/7", ServerResponse{.status = 204});
    EXPECT_EQ(load_error(rt, hub.link("1", "k")), "error decoding response body");
    // The redirect is reported, not followed; following it would end in a 404, since "/elsewhere"
    // has no route.
    hub.set("/api/graphs/7", ServerResponse{.status = 302, .headers = {{"Location", "/elsewhere"}}});
    EXPECT_EQ(load_error(rt, hub.link("1", "k")), "unexpected status: 302 Found");

    // A project record without its token, or with its main graph as a string: nothing else is asked.
    FakeHub bad;
    bad.json("/api/projects/4", R"({"data":{"Project":{"active_graph":1}}})");
    bad.json("/api/projects/5", R"({"feedback_token":"t","data":{"Project":{"active_graph":"1"}}})");
    EXPECT_EQ(load_error(rt, bad.link("4", "k")), "error decoding response body");
    EXPECT_EQ(load_error(rt, bad.link("5", "k")), "error decoding response body");
    // `bad` is a hub of its own because `hub` has already recorded the requests of the cases
    // above.
    EXPECT_EQ(bad.paths(), (std::vector<std::string>{"/api/projects/4", "/api/projects/5"}));
}

TEST(HubProject, OneFailingFetchEndsTheLoad) {
    TestRuntime rt;
    FakeHub hub;
    serve_project(hub);
    // Replaces one route of an otherwise complete project, so the 500 can come from the custom
    // node alone.
    hub.set("/api/nodes/cn", ServerResponse{.status = 500});
    EXPECT_EQ(load_error(rt, hub.link("12", "k")), "unexpected status: 500 Internal Server Error");
}

TEST(HubProject, AHubThatNeverAnswersFailsAfterTheTimeLimit) {
    TestRuntime rt;
    FakeHub hub;
    hub.set("/api/projects/1", ServerResponse{.mode = ServerResponse::Mode::no_answer});
    auto start = std::chrono::steady_clock::now();
    // The hub's own limit is 10 s; the test's bounds a hang, with room for a loaded machine.
    auto error = load_error(rt, hub.link("1", "k"), std::chrono::seconds(60));
    // `rfind` with position 0 tests for a prefix: it matches at the start of the text or not at
    // all.
    EXPECT_EQ(error.rfind("request failed: ", 0), 0u) << error;
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;
    // The lower bound shows that the client really waited for its limit instead of failing early;
    // 9 s leaves a margin below the 10 s.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
}

TEST(HubProject, ConnectProjectLogsALoadFailure) {
    TestRuntime rt;
    FakeHub hub;
    LogCapture logs;
    // The link is a parameter and not a capture: a coroutine's frame keeps its parameters, while
    // captures stay in the lambda object.
    auto body = [](std::string link) -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        auto linked = co_await connector::connect_project(nullptr, std::move(link), ex);
        co_return linked ? std::string("linked") : linked.error().message();
    };
    // This hub has no routes at all, so the project request gets the 404. The failure must be both
    // returned to the caller and logged, there with a prefix.
    EXPECT_EQ(rt.run(body(hub.link("9", "k"))), "unexpected status: 404 Not Found");
    EXPECT_NE(logs.all().find("project failed to load: Error: unexpected status: 404 Not Found"), std::string::npos)
        << logs.all();
}

// A project whose main graph uses `n` custom nodes, each a small graph of its own.
void serve_custom_nodes(FakeHub& hub, int n) {
    // For n = 3 the nodes are n0, n1 and n2. Their graphs use no further nodes, so the load stops
    // one level down. The custom types path is not served, so the load must succeed without it.
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back("n" + std::to_string(i));
    hub.json("/api/projects/8", project_record("t", 1));
    hub.json("/api/graphs/history/1", history_record({}));
    hub.json("/api/graphs/1", graph_record(graph_json(names)));
    for (const std::string& name : names) hub.json("/api/nodes/" + name, graph_record(graph_json({})));
}

TEST(HubProject, TenThousandCustomNodesAreFetchedAFewConnectionsAtATime) {
    TestRuntime rt;
    FakeHub hub;
    serve_custom_nodes(hub, 10'000);
    // the usual limit: once, thousands of connections were opened at once and the load failed
    FileLimit limit(1024);
    // Client and server share this process, so each open connection takes two descriptors of the
    // lowered limit.
    auto loaded = rt.run(load(hub.link("8", "k")), 300s);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(*loaded) << (*loaded).error().message();
    // The 10,000 custom nodes and the main graph.
    EXPECT_EQ((*loaded)->graphs.size(), 10'001u);
    // Counts the connections accepted during the whole load, so requests have to share them; the
    // factor of two leaves room for some being reopened.
    EXPECT_LE(hub.server().connections_accepted(), 2 * hub_fetch_concurrency);
}

TEST(HubClient, RequestsThatCannotBeBuiltAreRefusedBeforeSending) {
    TestRuntime rt;
    FakeHub hub;
    auto made = http::hub_http_client();
    ASSERT_TRUE(made);
    auto body = [](http::HubClient client, std::string url) -> asio::awaitable<std::string> {
        // A line break would end the header line early, so this key cannot be sent as a header
        // value. The address is valid, which leaves the key as the one reason to refuse.
        auto got = co_await http::hub_get_body(client, std::move(url), "bad\nkey");
        co_return got ? std::string("sent") : got.error().message();
    };
    EXPECT_EQ(rt.run(body(*made, hub.base() + "/api/projects/1")), "invalid value of header Authorization");
    // The error text alone would not show when the refusal came; the empty request list shows that
    // nothing reached the hub.
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace exec_graph_connector::hub
