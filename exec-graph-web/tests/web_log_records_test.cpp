// The log records of a graph run under the web connector: what its session's log shows.

#include <gtest/gtest.h>

#include "exec-graph-agent/tests/agent_test_support.hpp"
#include "exec-graph-web/web_connector.hpp"

namespace exec_graph_connector::testing {
namespace {

namespace wc = exec_graph_web::web_connector;

class WebLogRecordsTest : public AgentFixture {};

// The node log of a run reaches the connector's history as records whose stack trace is the
// logging node's path, segment by segment: an error record and a debug record alike.
TEST_F(WebLogRecordsTest, NodeLogRecordsKeepTheNodesPathAsTheirStackTrace) {
    auto shared = std::make_shared<wc::WebConnectorShared>();
    link = connector::make_shared_connector({}, {}, std::make_unique<wc::WebConnector>(shared));
    begin();
    start("s");
    mark("arm::grip");
    mark("top");
    flow_link("s", "out", "arm::grip", "in");
    flow_link("arm::grip", "out", "top", "in");
    auto agent = agent_ok();
    agent::Agent& a = agent::current_agent(agent);
    const gr::NodeId grip = *a.graph->meta->nodes.node_key_by_name("arm::grip");
    const gr::NodeId top = *a.graph->meta->nodes.node_key_by_name("top");
    gr::debug_log_push(*a.state.resources, grip, gr::DebugLogMessage{"slipped", 1});
    gr::debug_log_push(*a.state.resources, grip, gr::DebugLogMessage{"closed", 0});
    gr::debug_log_push(*a.state.resources, top, gr::DebugLogMessage{"done", 0});
    ASSERT_TRUE(agent_task::flush_agent_outbox(*a.graph, a.state, Duration{0, 3'000}).has_value());

    struct Expected {
        std::string message;
        std::uint8_t level;
        std::vector<std::string> path;
    };
    const std::vector<Expected> expected = {
        {"slipped", 1, {"arm", "grip"}},
        {"closed", 0, {"arm", "grip"}},
        {"done", 0, {"top"}},
    };
    auto [history, rx] = wc::subscribe(*shared);
    ASSERT_EQ(history.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].message);
        EXPECT_EQ(history[i].message, expected[i].message);
        EXPECT_EQ(history[i].level, expected[i].level);
        EXPECT_EQ(history[i].elapsed_us, 3u);
        std::vector<std::string> path;
        for (const auto& at : history[i].source) path.push_back(at.node);
        EXPECT_EQ(path, expected[i].path);
    }
}

}  // namespace
}  // namespace exec_graph_connector::testing
