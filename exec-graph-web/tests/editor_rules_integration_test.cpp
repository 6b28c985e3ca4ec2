// The editor page's link rules (exec-graph-web/editor/src/connect.js, run by Node.js) against
// the agent's on the same links: a link between pins of two new nodes of the catalogue, drawn
// at random (a fixed sequence). What the page accepts, the agent builds without an error about
// that link; what the page refuses, the agent refuses with the page's reason.

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "exec-graph-web/tests/journeys.hpp"
#include "support/json/write.hpp"

namespace exec_graph_web {
namespace {

TEST(EditorRules, ThePageRefusesExactlyTheLinksTheAgentRefusesWithTheSameReason) {
    VANTOREL_REQUIRE(std::filesystem::exists(testing::source_path("exec-graph-web/tests/peer/node_modules/centrifuge/package.json")),
                     "the web peers' npm packages are missing: run scripts/setup");
    testing::Service s;
    auto token = testing::http_request(s.port(), "GET", "/api/token?sid=rules");
    ASSERT_EQ(token.status, 200u) << token.body;
    auto [r, output] = testing::run_journey(
        "link-rules.mjs", {s.url("/connection/websocket", true), token.body, (std::filesystem::current_path() / "data").string(), "600"});
    SCOPED_TRACE(output.substr(0, 4000));
    EXPECT_EQ(testing::number_of(r, "checked"), 600);
    ASSERT_TRUE(r.contains("disagreements"));
    EXPECT_EQ(support::json::write_compact_json(r.at("disagreements")), "[]");
    // Every kind of decision was met.
    EXPECT_GT(testing::number_of(r, "accepted"), 50);
    const auto& refused = r.at("refused").as_object();
    for (const char* kind : {"cannot connect pins with different data types", "cannot connect flow pin to data pin", "trait"})
        EXPECT_GT(testing::number_of(refused, kind), 0) << kind;
}

// The page's JSON reader and writer and its integer inputs, on the table of cases in the script.
TEST(EditorJson, IntegersPassExactlyAndInputsOutsideTheirTypesRangeAreRefused) {
    VANTOREL_REQUIRE(std::filesystem::exists(testing::source_path("exec-graph-web/tests/peer/node_modules/centrifuge/package.json")),
                     "the web peers' npm packages are missing: run scripts/setup");
    auto [r, output] = testing::run_journey("json-exact.mjs", {});
    SCOPED_TRACE(output.substr(0, 4000));
    ASSERT_TRUE(r.contains("failures")) << output;
    EXPECT_EQ(support::json::write_compact_json(r.at("failures")), "[]");
    EXPECT_GT(testing::number_of(r, "checked"), 50);
}

}  // namespace
}  // namespace exec_graph_web
