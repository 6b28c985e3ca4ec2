// A 0.3 document whose position texts read as infinite or NaN migrates to a 0.6 document that
// reads back: the coordinate becomes 0 and the migration says so in the log.

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-toolbox/tests/versions_old_helpers.hpp"
#include "exec-graph-toolbox/versions/load.hpp"
#include "support/json/write.hpp"
#include "support/log.hpp"

namespace exec_graph_toolbox::versions {
namespace {

using test::LogCapture;

std::string start_node(const std::string& id, const std::string& x, const std::string& y) {
    return R"({"id": ")" + id +
           R"(", "type": "event/on_start", "spec": {"outputs": [{"name": "flow", "valueType": "flow"}]},)"
           R"( "metadata": {"positionX": ")" +
           x + R"(", "positionY": ")" + y + R"("}})";
}

TEST(MigrateNonFinite, NonFinitePositionsBecomeZeroAndTheDocumentReadsBack) {
    const std::string text = R"({"vantorelVersion": "0.3.0", "metadata": {"type": "generic", "category": "",)"
                             R"( "label": "", "helpText": ""}, "nodes": [)" +
                             start_node("a", "inf", "7.5") + ", " + start_node("b", "NaN", "-Infinity") + ", " +
                             start_node("c", "1e400", "-2") + ", " + start_node("d", "3", "4") + "]}";
    LogCapture log;
    auto migrated = upgrade_document_text(text);
    ASSERT_TRUE(migrated) << migrated.error().message();

    std::vector<std::pair<std::string, Position>> positions;
    for (const auto& op : migrated->operations)
        if (const auto* add = std::get_if<NodeAdd>(&op)) positions.emplace_back(add->node.id, add->node.position);
    const std::vector<std::pair<std::string, Position>> expected = {
        {"a", {0.0, 7.5}}, {"b", {0.0, 0.0}}, {"c", {0.0, -2.0}}, {"d", {3.0, 4.0}}};
    EXPECT_EQ(positions, expected);

    // one warning per node that was moved, naming it
    std::vector<std::string> warned;
    for (const auto& line : log.lines)
        if (line.find("not finite") != std::string::npos) warned.push_back(line);
    ASSERT_EQ(warned.size(), 3u);
    EXPECT_NE(warned[0].find("`a`"), std::string::npos) << warned[0];
    EXPECT_NE(warned[1].find("`b`"), std::string::npos) << warned[1];
    EXPECT_NE(warned[2].find("`c`"), std::string::npos) << warned[2];

    // what the migration writes is a document the chain reads again, unchanged
    const std::string written = support::json::write_pretty_json(graph_to_value(*migrated));
    EXPECT_EQ(written.find("null"), std::string::npos) << written;
    auto again = upgrade_document_text(written);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(support::json::write_compact_json(graph_to_value(*again)),
              support::json::write_compact_json(graph_to_value(*migrated)));
}

}  // namespace
}  // namespace exec_graph_toolbox::versions
