// Debug forms of the engine's shared records: node ids, agent task ids, the debug log with its entries and
// levels, and the graph's random generator.

#include <gtest/gtest.h>

#include "exec-graph-runner/graph/debug_log.hpp"
#include "exec-graph-runner/graph/executor_channel.hpp"
#include "exec-graph-runner/graph/node_id.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/nodes/random/graph_rng.hpp"
#include "exec-graph-runner/nodes/variables/global_variables.hpp"
#include "support/text/debug.hpp"

namespace exec_graph_runner::graph {
namespace {

using support::text::debug;
using support::text::FormatSpec;

// The index comes first and the version second, in the braces as in the text: {5, 3} prints as
// 5v3.
TEST(EngineDebugForms, NodeIdsInEveryForm) {
    EXPECT_EQ(debug(NodeId{5, 3}), "NodeId(5v3)");
    // The pretty form puts the content on a line of its own, indented by four spaces and ended by
    // a comma, but keeps 5v3 in one piece.
    EXPECT_EQ(debug(NodeId{5, 3}, FormatSpec{.pretty = true}), "NodeId(\n    5v3,\n)");
    // The hex flag has no effect on ids: 255 stays decimal and does not become FF.
    EXPECT_EQ(debug(NodeId{255, 1}, FormatSpec{.hex_upper = true}), "NodeId(255v1)");
}

// The key of an agent's graph state prints as the agent task it names, index before version.
TEST(EngineDebugForms, AgentTaskIdsInEveryForm) {
    EXPECT_EQ(debug(agent_state_key), "AgentTaskId(0v1)");
    // The packed word holds the version in its high 32 bits and the index in its low 32 bits, so 3
    // << 32 | 7 is index 7, version 3. The 64-bit type is needed because a 32-bit integer can't be
    // shifted by 32.
    EXPECT_EQ(debug(StateKey::from_word((std::uint64_t{3} << 32) | 7)), "AgentTaskId(7v3)");
    EXPECT_EQ(debug(StateKey{5, 3}, FormatSpec{.pretty = true}), "AgentTaskId(\n    5v3,\n)");
    EXPECT_EQ(debug(StateKey{255, 1}, FormatSpec{.hex_upper = true}), "AgentTaskId(255v1)");
}

TEST(EngineDebugForms, DebugLogQueueEntriesAndLevels) {
    DebugLog log;
    EXPECT_EQ(debug(log), "DebugLog([])");
    // The quotes and the newline in this text check that messages are printed escaped; the second
    // member, 0, prints as the level Debug.
    log.entries.push_back({NodeId{5, 3}, DebugLogMessage{"ready \"now\"\n", 0}});
    log.entries.push_back({NodeId{2, 1}, DebugLogMessage{"failed", 1}});
    // An entry's content is either a message or a list of numbers; the list prints as Telemetry,
    // and whole numbers keep their ".0".
    log.entries.push_back({NodeId{7, 2}, std::vector<double>{1.0, 2.5}});
    EXPECT_EQ(debug(log),
              "DebugLog([(NodeId(5v3), Message(\"ready \\\"now\\\"\\n\", Debug)), (NodeId(2v1), Message(\"failed\", "
              "Error)), (NodeId(7v2), Telemetry([1.0, 2.5]))])");
    // Each nested tuple, id or list adds four more spaces, and every item ends with a comma, the
    // last one included.
    EXPECT_EQ(debug(log.entries[2], FormatSpec{.pretty = true}),
              "(\n    NodeId(\n        7v2,\n    ),\n    Telemetry(\n        [\n            1.0,\n            2.5,\n"
              "        ],\n    ),\n)");
    EXPECT_EQ(debug_log_level_name(0), "Debug");
    EXPECT_EQ(debug_log_level_name(1), "Error");
}

// It offers a resource name and no debug form, which makes it the case where the box has only the
// name to show.
struct Plain {
    static constexpr std::string_view resource_name = "Plain";
};

// A stored resource shows its debug form, name and content; a type without one, its name.
TEST(EngineDebugForms, ResourcesShowTheirNameAndContent) {
    DebugLog log;
    log.entries.push_back({NodeId{5, 3}, DebugLogMessage{"ready", 0}});
    nodes::variables::GlobalVariables variables;
    variables.set("speed", core::Value::make(4.5));
    // The boxes are held as pointers to `Resource`, so the text is obtained without the caller
    // knowing the stored type. A plain array is used because the unique pointers can't be copied
    // out of an initializer list.
    const std::pair<std::unique_ptr<Resource>, std::string> cases[] = {
        {std::make_unique<ResourceBox<DebugLog>>(log), "DebugLog([(NodeId(5v3), Message(\"ready\", Debug))])"},
        {std::make_unique<ResourceBox<nodes::random::GraphRng>>(std::uint64_t{42}), "GraphRng(WyRand { state: 42 })"},
        {std::make_unique<ResourceBox<nodes::variables::GlobalVariables>>(variables),
         "GlobalVariables({\"speed\": 4.5})"},
        {std::make_unique<ResourceBox<Plain>>(), "Plain"},
    };
    for (const auto& [resource, text] : cases) EXPECT_EQ(resource->debug_text(), text);
}

TEST(EngineDebugForms, GraphRngShowsItsState) {
    EXPECT_EQ(debug(nodes::random::GraphRng(42)), "GraphRng(WyRand { state: 42 })");
    // One draw must change the printed state. Only the inequality is checked, so the test does not
    // fix what the next state is.
    nodes::random::GraphRng rng(42);
    rng.next_u64();
    EXPECT_NE(debug(rng), "GraphRng(WyRand { state: 42 })");
}

}  // namespace
}  // namespace exec_graph_runner::graph
