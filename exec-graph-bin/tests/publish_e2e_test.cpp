// `publish` against a hub of our own on loopback: what the hub receives, and the texts of an
// existing node, of hub errors and of links that are no hub's.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

#include "exec-graph-bin/tests/e2e_support.hpp"
#include "exec-graph-connector/tests/fake_hub.hpp"

namespace vantorel_agent::e2e {
namespace {

using exec_graph_connector::testing::FakeHub;
using support::net::testing::ServerResponse;

// Starts the built agent's `publish` command against a hub run by the test, then compares the exit
// code and joined output with the requests the hub recorded. A hub needs its answer set before the
// agent starts, and has to stay in scope until the agent returns; one test ends it early to get a
// link to a closed port. Success exits 0, and each failure here exits 1 with a text that names its
// cause.
TEST(PublishE2e, SendsTheNodeRecordWithTheProjectKey) {
    FakeHub hub;
    hub.set("/api/nodes/sdk", ServerResponse{.status = 201, .body = "{}"});
    AgentRun r = run_agent({"publish", "math/integer/add", hub.link("12", "KEY-SECRET-9")});
    const std::string all = r.out + r.err;
    EXPECT_EQ(r.exit_code, 0) << all;
    // The key belongs in the Authorization header alone, so neither output stream may repeat it,
    // even though it was part of the link on the command line.
    EXPECT_FALSE(contains(all, "KEY-SECRET-9")) << all;
    auto requests = hub.requests();
    // This stops the test on a wrong count, because requests[0] below would be out of range on an
    // empty list.
    ASSERT_EQ(requests.size(), 1u) << all;
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/nodes/sdk");
    EXPECT_EQ(request.header("Authorization"), "Bearer KEY-SECRET-9");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_TRUE(request.header("User-Agent").value_or("").starts_with("VantorelAI/v"));
    // An independent parser reads the body; the members come in their fixed order.
    boost::json::object body = boost::json::parse(request.body).as_object();
    std::vector<std::string> keys;
    for (const auto& member : body) keys.emplace_back(member.key());
    // Boost.JSON objects iterate in insertion order, so this list shows the order of the members
    // in the sent text.
    EXPECT_EQ(keys, (std::vector<std::string>{"title", "description", "node_type", "is_primitive", "meta"}));
    EXPECT_EQ(body.at("node_type"), "math/integer/add");
    EXPECT_EQ(body.at("is_primitive"), false);
    EXPECT_EQ(body.at("meta").as_object().at("type"), "math/integer/add");
    EXPECT_EQ(body.at("title"), body.at("meta").as_object().at("label"));
    EXPECT_FALSE(contains(request.body, "\n"));
}

TEST(PublishE2e, HubErrorsAndAnExistingNode) {
    struct Case {
        unsigned status;
        bool force;
        std::string target;
        std::string text;
    };
    // The hint about --force belongs to one case only, a 409 without the flag. With the flag the
    // same 409 gives just the status line, and the target carries ?overwrite=1.
    const std::vector<Case> cases{
        {409, false, "/api/nodes/sdk",
         "unexpected status: 409 Conflict\nNode already exists, use --force to overwrite."},
        {409, true, "/api/nodes/sdk?overwrite=1", "unexpected status: 409 Conflict"},
        {500, false, "/api/nodes/sdk", "unexpected status: 500 Internal Server Error"},
        {401, true, "/api/nodes/sdk?overwrite=1", "unexpected status: 401 Unauthorized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + std::to_string(c.status));
        FakeHub hub;
        hub.set(c.target, ServerResponse{.status = c.status, .body = "{}"});
        std::vector<std::string> args{"publish", "math/integer/add", hub.link("12", "k")};
        if (c.force) args.emplace_back("--force");
        AgentRun r = run_agent(args);
        const std::string all = r.out + r.err;
        EXPECT_EQ(r.exit_code, 1) << all;
        EXPECT_TRUE(contains(all, c.text)) << all;
        if (c.force || c.status != 409) {
            EXPECT_FALSE(contains(all, "already exists")) << all;
        }
        // Exactly one request to the exact target: an error answer is not retried, and the query
        // string counts as part of the path.
        EXPECT_EQ(hub.paths(), std::vector<std::string>{c.target});
    }
}

TEST(PublishE2e, AHubThatCannotBeReachedIsARequestFailure) {
    std::string link;
    {
        FakeHub hub;
        link = hub.link("12", "k");
    }  // the port is closed now
    AgentRun r = run_agent({"publish", "math/integer/add", link});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out + r.err, "request failed: ")) << r.out << r.err;
}

TEST(PublishE2e, LinksThatAreNoHubProjectAndUnknownNodesSendNothing) {
    FakeHub hub;
    struct Case {
        std::vector<std::string> args;
        std::string text;
    };
    const std::vector<Case> cases{
        {{"publish", "math/integer/add", "projects/12/key"}, "can only publish to hub"},
        {{"publish", "math/integer/add", hub.base() + "/projects/twelve/key"}, "invalid uri"},
        {{"publish", "math/integer/add", hub.base() + "/projects/12"}, "invalid uri"},
        {{"publish", "no/such_node", hub.link("12", "k")},
         "node `no/such_node` not found, use `list-nodes` command to find all available nodes"},
        // the node is looked up before the link is examined
        {{"publish", "no/such_node", "projects/12/key"}, "node `no/such_node` not found"},
        {{"publish", "math/integer/add"}, "no project url provided"},
    };
    // One hub serves all the cases, so a request sent by any of them would show in the check after
    // the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        AgentRun r = run_agent(c.args);
        const std::string all = r.out + r.err;
        EXPECT_EQ(r.exit_code, 1) << all;
        EXPECT_TRUE(contains(all, c.text)) << all;
    }
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace vantorel_agent::e2e
