// The upgrade of 0.3 documents to 0.4: sockets, catalogue specs, positions and edges.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-toolbox/node_specs_json.hpp"
#include "exec-graph-toolbox/tests/versions_old_helpers.hpp"
#include "exec-graph-toolbox/versions/migrate_v0_4.hpp"
#include "support/log.hpp"

namespace exec_graph_toolbox::versions {
namespace {

using test::compact;
using test::json;
using test::LogCapture;

// Checks the step to 0.4, where named pins become sockets with ids, links become edges, and each
// node takes its spec from a catalogue. The tests pass in a small catalogue from a fixture rather
// than the built-in one, so their results depend only on the test data. Nodes are looked up by
// type first, and only those found have their position texts parsed; the rest are dropped with a
// warning. Should the fixture fail to load, this helper records it and returns an empty catalogue,
// under which every node would count as unknown.
std::vector<specs::v0_4::NodeSpec> small_catalogue() {
    auto catalogue = support::json::from_value<std::vector<specs::v0_4::NodeSpec>>(test::fixture("catalogue_small.json"));
    if (!catalogue) ADD_FAILURE() << catalogue.error().message();
    return catalogue ? std::move(*catalogue) : std::vector<specs::v0_4::NodeSpec>{};
}

// On a read error the failure is recorded and an empty document returned, so the migration still
// runs, with no nodes to work on.
v0_3::JsonGraph read_v0_3(const boost::json::value& v) {
    auto doc = v0_3::read_document(v);
    if (!doc) ADD_FAILURE() << doc.error().message();
    return doc ? std::move(*doc) : v0_3::JsonGraph{};
}

TEST(MigrateV04, NodesBecomeSocketsSpecsAndEdges) {
    const auto catalogue = small_catalogue();
    // Captures the warnings, which are as much a result of the migration as the document is.
    LogCapture log;
    auto migrated = migrate_v0_4_0(read_v0_3(test::fixture("links_v0_3.json")), catalogue);
    ASSERT_TRUE(migrated) << migrated.error().message();
    const auto written = v0_4::write_document(*migrated);
    const auto expected = test::fixture("links_v0_4.json");
    // This comparison ignores the order of object keys; the one on the text below does not.
    EXPECT_EQ(written, expected) << compact(written);
    EXPECT_EQ(compact(written), compact(expected));  // key order too
    // the dropped node is reported
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("ghost"), std::string::npos) << log.lines[0];
    EXPECT_NE(log.lines[0].find("unknown/thing"), std::string::npos) << log.lines[0];
}

TEST(MigrateV04, DroppedNodeWarningShowsItsTextsEscaped) {
    LogCapture log;
    auto migrated = migrate_v0_4_0(
        read_v0_3(json(R"({"nodes": [{"id": "g\u001b[2J", "type": "no\u0007such", "spec": {}, "metadata": ["0", "0"]}]})")),
        small_catalogue());
    ASSERT_TRUE(migrated) << migrated.error().message();
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("node `g\\u{1b}[2J` of unknown type `no\\u{7}such` left out"), std::string::npos)
        << log.lines[0];
    EXPECT_EQ(log.lines[0].find("g\x1b"), std::string::npos);  // the line's own colours aside, no raw control
    EXPECT_EQ(log.lines[0].find('\x07'), std::string::npos);
}

// The metadata is read from its array form and written with named keys. The written text has no
// "comments" key at all, rather than an empty list.
TEST(MigrateV04, EmptyDocumentKeepsItsMetadataAndHasNoComments) {
    auto migrated = migrate_v0_4_0(read_v0_3(json(R"({"metadata": ["g", "c", "l", "h"], "nodes": []})")), small_catalogue());
    ASSERT_TRUE(migrated);
    EXPECT_EQ(compact(v0_4::write_document(*migrated)),
              R"({"vantorelVersion":"0.4.0","metadata":{"type":"g","category":"c","label":"l","helpText":"h"},)"
              R"("nodes":[],"edges":[]})");
}

std::string node_v0_3(const std::string& id, const std::string& type, const std::string& x, const std::string& y) {
    // The metadata is in its array form, x before y. The texts are pasted in as they are, so they
    // must not contain anything that JSON would need escaped.
    return R"({"id": ")" + id + R"(", "type": ")" + type + R"(", "spec": {}, "metadata": [")" + x + R"(", ")" + y +
           R"("]})";
}

// The type is "debug/log", which the catalogue holds; an unknown type would be dropped before its
// position was looked at. The pair "12px" and "" shows the order: the message is the one for x,
// not the one for an empty y.
TEST(MigrateV04, PositionTextsAreParsedXFirst) {
    const auto catalogue = small_catalogue();
    struct Case {
        const char* x;
        const char* y;
        const char* message;
    };
    const Case cases[] = {
        {"", "1", "cannot parse float from empty string"},
        {"12px", "", "invalid float literal"},
        {"1", "", "cannot parse float from empty string"},
        {" 1", "0", "invalid float literal"},
        {"1 ", "0", "invalid float literal"},
        {"0x10", "0", "invalid float literal"},
        {"+-1", "0", "invalid float literal"},
        {"-", "0", "invalid float literal"},
        {".", "0", "invalid float literal"},
        {"1e", "0", "invalid float literal"},
        {"nan(1)", "0", "invalid float literal"},
        {".e5", "0", "invalid float literal"},
        {"1e+", "0", "invalid float literal"},
        {"1_000", "0", "invalid float literal"},
        {"infinit", "0", "invalid float literal"},
    };
    for (const auto& c : cases) {
        auto migrated = migrate_v0_4_0(read_v0_3(json(R"({"nodes": [)" + node_v0_3("a", "debug/log", c.x, c.y) + "]}")),
                                       catalogue);
        ASSERT_FALSE(migrated) << c.x << " " << c.y;
        EXPECT_EQ(migrated.error().message(), c.message) << c.x << " " << c.y;
        // The error carries its message alone, with nothing to say which node it came from.
        EXPECT_TRUE(migrated.error().locations().empty());
    }
    // the first failing node in document order decides
    auto migrated = migrate_v0_4_0(
        read_v0_3(json(R"({"nodes": [)" + node_v0_3("a", "debug/log", "0", "bad") + "," + node_v0_3("b", "debug/log", "", "0") + "]}")),
        catalogue);
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error().message(), "invalid float literal");
}

// Values too large or too small for a double are not errors here: "1e400" gives infinity and
// "1e-400" gives 0. The words for infinity are accepted in any of the cases listed, while a part
// of the word such as "infinit" is refused above.
TEST(MigrateV04, PositionTextForms) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        double value;
    };
    const Case cases[] = {
        {"1e3", 1000.0},  {"-2.5", -2.5},    {"+3", 3.0},        {".5", 0.5},       {"5.", 5.0},
        {"1E-2", 0.01},   {"007", 7.0},      {"inf", inf},       {"-Infinity", -inf}, {"INF", inf},
        {"1e400", inf},   {"-1e400", -inf},  {"1e-400", 0.0},    {"0e999999", 0.0},  {"1.e5", 1e5},  {"-.5E+1", -5.0}, {"123456789012345678901234567890", 1.2345678901234568e29},
    };
    for (const auto& c : cases) {
        auto value = parse_position_text(c.text);
        ASSERT_TRUE(value) << c.text << ": " << value.error().message();
        // Exact comparison is intended, and it holds for the infinities too.
        EXPECT_EQ(*value, c.value) << c.text;
    }
    auto nan = parse_position_text("NaN");
    ASSERT_TRUE(nan);
    // NaN equals nothing, itself included, so it cannot stand in the table of cases.
    EXPECT_TRUE(std::isnan(*nan));
    // -0.0 compares equal to 0.0; only the sign bit shows that the minus was kept.
    EXPECT_TRUE(std::signbit(*parse_position_text("-0")));
}

TEST(MigrateV04, UnknownTypeIsDroppedWithoutParsingItsPosition) {
    LogCapture log;
    // Both texts, "" and "x", would be errors for a known type, so success here proves that the
    // lookup comes before the parsing.
    auto migrated = migrate_v0_4_0(read_v0_3(json(R"({"nodes": [)" + node_v0_3("a", "nope", "", "x") + "]}")), small_catalogue());
    ASSERT_TRUE(migrated) << migrated.error().message();
    EXPECT_TRUE(migrated->nodes.empty());
    EXPECT_EQ(log.lines.size(), 1u);
}

// Neither source has an output named "speed". The link to the getter falls back to its output
// "Value", while the link to the literal yields no edge and no error.
TEST(MigrateV04, GetterRuleOnlyForGetterTypes) {
    // a link naming a socket that the source lacks: a getter's output serves, another node's does not
    const auto doc = json(R"({"nodes": [
        {"id": "g", "type": "variable/get", "spec": {"outputs": [{"name": "Value", "valueType": "f64"}]}, "metadata": ["0", "0"]},
        {"id": "l", "type": "literal/float", "spec": {"outputs": [{"name": "Value", "valueType": "f64"}]}, "metadata": ["0", "0"]},
        {"id": "u", "type": "debug/log", "spec": {"inputs": [{"name": "A", "valueType": "f64"}, {"name": "B", "valueType": "f64"}]},
         "metadata": ["0", "0"],
         "parameters": {"A": {"link": {"nodeId": "g", "socket": "speed"}}, "B": {"link": {"nodeId": "l", "socket": "speed"}}}}
    ]})");
    auto migrated = migrate_v0_4_0(read_v0_3(doc), small_catalogue());
    ASSERT_TRUE(migrated);
    EXPECT_EQ(migrated->edges, (std::vector<Edge>{{"g", "out-0", "u", "in-0"}}));
}

// Both nodes named "s" are kept, but links are resolved by id, against the outputs of the later
// one. That node has only "Y", as its out-0, so the link to "X" is lost.
TEST(MigrateV04, LaterNodeWithTheSameIdOwnsTheSocketTables) {
    const auto doc = json(R"({"nodes": [
        {"id": "s", "type": "literal/float", "spec": {"outputs": [{"name": "X", "valueType": "f64"}, {"name": "Y", "valueType": "f64"}]},
         "metadata": ["0", "0"]},
        {"id": "s", "type": "literal/float", "spec": {"outputs": [{"name": "Y", "valueType": "f64"}]}, "metadata": ["0", "0"]},
        {"id": "u", "type": "debug/log", "spec": {"inputs": [{"name": "A", "valueType": "f64"}, {"name": "B", "valueType": "f64"}]},
         "metadata": ["0", "0"],
         "parameters": {"A": {"link": {"nodeId": "s", "socket": "X"}}, "B": {"link": {"nodeId": "s", "socket": "Y"}}}}
    ]})");
    auto migrated = migrate_v0_4_0(read_v0_3(doc), small_catalogue());
    ASSERT_TRUE(migrated);
    EXPECT_EQ(migrated->nodes.size(), 3u);
    // With the first node's outputs, "Y" would have been out-1 and "X" would have had an edge as
    // well.
    EXPECT_EQ(migrated->edges, (std::vector<Edge>{{"s", "out-0", "u", "in-1"}}));
}

// When several entries share a type, the first one in the catalogue supplies the spec.
TEST(MigrateV04, SpecComesFromTheFirstCatalogueEntry) {
    auto migrated = migrate_v0_4_0(read_v0_3(json(R"({"nodes": [)" + node_v0_3("a", "debug/log", "0", "0") + "]}")),
                                   small_catalogue());
    ASSERT_TRUE(migrated);
    EXPECT_EQ(migrated->nodes[0].spec.label, "Log");
    // Sockets come from the node's own spec, which is empty here; the catalogue's spec adds none
    // to the node.
    EXPECT_TRUE(migrated->nodes[0].inputs.empty());
    EXPECT_TRUE(migrated->nodes[0].outputs.empty());
}

}  // namespace
}  // namespace exec_graph_toolbox::versions
