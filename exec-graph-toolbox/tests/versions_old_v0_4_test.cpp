// Documents of version 0.4: reading (object and array forms, failures) and writing.

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "exec-graph-toolbox/tests/versions_old_helpers.hpp"
#include "exec-graph-toolbox/versions/v0_4.hpp"

namespace exec_graph_toolbox::versions {
namespace {

using test::compact;
using test::json;

// A complete spec with empty socket lists. In this version a node carries its full spec, and a
// missing key such as theme makes the read fail, so valid test nodes need all of these.
constexpr const char* spec_json =
    R"({"type": "t", "category": "c", "theme": "red", "label": "T", "inputs": [], "outputs": []})";

// Both arguments are pasted in as raw JSON. metadata may be an object or an array; extra follows
// the last key and so must begin with a comma. Some cases pass a second `inputs` or `outputs` in
// extra and rely on the later of two equal keys being the one that is read.
std::string node_with(const std::string& metadata, const std::string& extra = "") {
    return std::string(R"({"id": "a", "spec": )") + spec_json + R"(, "metadata": )" + metadata +
           R"(, "inputs": [], "outputs": [])" + extra + "}";
}

// extra works as in node_with, but adds keys to the document itself, after edges.
std::string graph_with_node(const std::string& node, const std::string& extra = "") {
    return R"({"vantorelVersion": "0.4.0", "nodes": [)" + node + R"(], "edges": [])" + extra + "}";
}

TEST(VersionsOldV04, DocumentSurvivesReadAndWriteExceptNullValues) {
    // Not const, because the null value is taken out of this tree before it serves as the expected
    // text.
    auto original = test::fixture("links_v0_4.json");
    auto doc = v0_4::read_document(original);
    ASSERT_TRUE(doc) << doc.error().message();
    ASSERT_EQ(doc->nodes.size(), 5u);
    const auto& add = doc->nodes[2];
    EXPECT_EQ(add.spec.type, "math/float/add");
    EXPECT_EQ(add.metadata, (v0_4::NodeMetadata{10.0, 20.0}));
    // The three inputs cover the three cases in turn: a value that is set, no `value` key, and a
    // null.
    EXPECT_EQ(add.inputs[0].value, boost::json::value(5));
    EXPECT_FALSE(add.inputs[1].value);
    EXPECT_FALSE(add.inputs[2].value) << "a null value reads as absent";
    EXPECT_EQ(doc->edges[1], (Edge{"get", "out-0", "log", "in-2"}));
    EXPECT_FALSE(doc->comments);

    // written back: the same document, but the null value is gone
    original.as_object()["nodes"].as_array()[2].as_object()["inputs"].as_array()[2].as_object().erase("value");
    // Texts are compared here, so the key order must match too; apart from the erased null nothing
    // may change.
    const auto written = v0_4::write_document(*doc);
    EXPECT_EQ(compact(written), compact(original));
}

TEST(VersionsOldV04, PositionsAreNumbersWrittenAsFloats) {
    auto doc = v0_4::read_document(json(graph_with_node(node_with(R"({"positionX": 3, "positionY": -4})"))));
    ASSERT_TRUE(doc) << doc.error().message();
    // Whole numbers are accepted but stored as doubles, so the spelling is lost: 3 comes back as
    // 3.0.
    EXPECT_EQ(doc->nodes[0].metadata, (v0_4::NodeMetadata{3.0, -4.0}));
    EXPECT_EQ(compact(v0_4::to_value(doc->nodes[0].metadata)), R"({"positionX":3.0,"positionY":-4.0})");

    // JSON has no form for NaN or infinity, so the writer puts null, which the reader refuses for
    // a position. Negative zero keeps its sign.
    v0_4::NodeMetadata odd{std::numeric_limits<double>::quiet_NaN(), -0.0};
    EXPECT_EQ(compact(v0_4::to_value(odd)), R"({"positionX":null,"positionY":-0.0})");
    odd = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    EXPECT_EQ(compact(v0_4::to_value(odd)), R"({"positionX":null,"positionY":null})");
}

TEST(VersionsOldV04, SocketValuesAndOptionalKeys) {
    // Covers the writer's side: an empty optional leaves the key out, while an optional that holds
    // a null does not. The reader turns both forms into an absent value.
    v0_4::Socket socket{"in-0", "A", "f64", std::nullopt};
    EXPECT_EQ(compact(v0_4::to_value(socket)), R"({"id":"in-0","label":"A","valueType":"f64"})");
    socket.value = boost::json::value(nullptr);  // a present null is written
    EXPECT_EQ(compact(v0_4::to_value(socket)), R"({"id":"in-0","label":"A","valueType":"f64","value":null})");

    // In array form the value is the fourth element. It is kept as it stands, with key b still
    // before a.
    auto read = support::json::from_value<v0_4::Socket>(json(R"(["in-0", "A", "f64", {"b": 1, "a": [2.5]}])"));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(compact(*read->value), R"({"b":1,"a":[2.5]})");
}

TEST(VersionsOldV04, UnknownNodeTypeKeyIsIgnoredAndCommentsAreKept) {
    // The metadata is given as an array, positionX first, and must come back as an object with 2
    // written as 2.0. The comments mix four kinds of value, as the reader takes any element and
    // keeps it unchanged.
    auto doc = v0_4::read_document(json(graph_with_node(node_with(R"([1.5, 2])", R"(, "type": "old")"),
                                                   R"(, "comments": [3, "text", null, {"id": "c"}])")));
    ASSERT_TRUE(doc) << doc.error().message();
    ASSERT_TRUE(doc->comments);
    const auto written = compact(v0_4::write_document(*doc));
    EXPECT_EQ(written.find("\"old\""), std::string::npos);
    EXPECT_NE(written.find(R"("comments":[3,"text",null,{"id":"c"}])"), std::string::npos) << written;
    EXPECT_NE(written.find(R"("metadata":{"positionX":1.5,"positionY":2.0})"), std::string::npos) << written;

    // A null here counts as no comments at all, so the key is gone when the document is written.
    doc = v0_4::read_document(json(graph_with_node(node_with("[0, 0]"), R"(, "comments": null)")));
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_FALSE(doc->comments);
    EXPECT_EQ(compact(v0_4::write_document(*doc)).find("comments"), std::string::npos);
}

TEST(VersionsOldV04, BadDocumentsFailWithTheReaderMessage) {
    // doc is an owning string because many cases build theirs with node_with and graph_with_node.
    struct Case {
        const char* what;
        std::string doc;
        const char* message;
    };
    // Array forms need a place for optional fields too: a socket without a value still needs a
    // fourth element, and a node of five elements fails because six are expected. Positions work
    // the other way round from version 0.3: the text "1" fails here, while a number failed there.
    const Case cases[] = {
        {"no version", R"({"nodes": [], "edges": []})", "missing field `vantorelVersion`"},
        {"no edges", R"({"vantorelVersion": "0.4.0", "nodes": []})", "missing field `edges`"},
        {"nodes first", R"({"edges": [], "vantorelVersion": "0.4.0"})", "missing field `nodes`"},
        {"array of four", R"(["0.4.0", null, [], []])", "invalid length 4, expected struct JsonGraph with 5 elements"},
        {"position text", graph_with_node(node_with(R"({"positionX": "1", "positionY": 0})")),
         "invalid type: string \"1\", expected f64"},
        {"position null", graph_with_node(node_with(R"({"positionX": 1, "positionY": null})")),
         "invalid type: null, expected f64"},
        {"metadata short array", graph_with_node(node_with("[1]")),
         "invalid length 1, expected struct NodeMetadata with 2 elements"},
        {"node short array", graph_with_node(std::string(R"(["a", )") + spec_json + R"(, [0, 0], [], []])"),
         "invalid length 5, expected struct Node with 6 elements"},
        {"node without spec", graph_with_node(R"({"id": "a", "metadata": [0, 0], "inputs": [], "outputs": []})"),
         "missing field `spec`"},
        {"spec without theme",
         graph_with_node(R"({"id": "a", "spec": {"type": "t", "category": "c", "label": "T", "inputs": [], "outputs": []},
                        "metadata": [0, 0], "inputs": [], "outputs": []})"),
         "missing field `theme`"},
        {"socket short array", graph_with_node(node_with("[0, 0]", R"(, "inputs": [["in-0", "A", "f64"]])")),
         "invalid length 3, expected struct Socket with 4 elements"},
        {"socket without label", graph_with_node(node_with("[0, 0]", R"(, "outputs": [{"id": "out-0", "valueType": "f64"}])")),
         "missing field `label`"},
        {"edge short", R"({"vantorelVersion": "0.4.0", "nodes": [], "edges": [["a", "out-0", "b"]]})",
         "invalid length 3, expected struct Edge with 4 elements"},
        {"comments object", R"({"vantorelVersion": "0.4.0", "nodes": [], "edges": [], "comments": {}})",
         "invalid type: map, expected a sequence"},
        {"configuration text", graph_with_node(node_with("[0, 0]", R"(, "configuration": "x")")),
         "invalid type: string \"x\", expected a map"},
        {"not a record", "true", "invalid type: boolean `true`, expected struct JsonGraph"},
    };
    for (const auto& c : cases) {
        auto doc = v0_4::read_document(json(c.doc));
        // Stops at the first case that reads, because error() below needs a failed result.
        ASSERT_FALSE(doc) << c.what;
        EXPECT_EQ(doc.error().message(), c.message) << c.what;
    }
}

}  // namespace
}  // namespace exec_graph_toolbox::versions
