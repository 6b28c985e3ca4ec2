// Documents of versions 0.1 to 0.3: reading (object and array forms, failures) and writing.

#include <string>

#include <gtest/gtest.h>

#include "exec-graph-toolbox/tests/versions_old_helpers.hpp"
#include "exec-graph-toolbox/versions/v0_3.hpp"
#include "support/json/record.hpp"

namespace exec_graph_toolbox::versions {
namespace {

using test::compact;
using test::json;

// An absent key and an empty map must stay distinct. parameters is {} and reads as a present empty
// map, while outputs, configuration and flows are missing and read as absent; the writer relies on
// this to decide which keys to leave out.
TEST(VersionsOldV03, MinimalDocumentReadsAndWritesBackWithoutAbsentKeys) {
    auto doc = v0_3::read_document(json(R"({"nodes": [{
        "id": "a", "type": "debug/log", "spec": {"inputs": [{"name": "flow", "valueType": "flow"}]},
        "metadata": {"positionX": "1.5", "positionY": "-2"}, "parameters": {}, "extra": [1, 2]}]})"));
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_FALSE(doc->vantorel_version);
    EXPECT_FALSE(doc->metadata);
    ASSERT_EQ(doc->nodes.size(), 1u);
    const auto& node = doc->nodes[0];
    EXPECT_FALSE(node.spec.outputs);
    EXPECT_FALSE(node.configuration);
    EXPECT_FALSE(node.flows);
    ASSERT_TRUE(node.parameters);
    EXPECT_TRUE(node.parameters->empty());
    // Positions are text in these versions and keep their spelling; version 0.4 reads them as
    // numbers.
    EXPECT_EQ(node.metadata.position_x, "1.5");
    // key order of the table, absent keys left out, the empty map kept, the unknown key lost
    EXPECT_EQ(compact(v0_3::write_document(*doc)),
              R"({"nodes":[{"id":"a","type":"debug/log","spec":{"inputs":[{"name":"flow","valueType":"flow"}]},)"
              R"("metadata":{"positionX":"1.5","positionY":"-2"},"parameters":{}}]})");
}

TEST(VersionsOldV03, FullDocumentSurvivesReadAndWrite) {
    const auto original = test::fixture("variables_v0_2.json");
    auto doc = v0_3::read_document(original);
    ASSERT_TRUE(doc) << doc.error().message();
    ASSERT_TRUE(doc->metadata);
    EXPECT_EQ(doc->metadata->help_text, "Counts ticks.");
    EXPECT_EQ(*doc->vantorel_version, "0.2.0");
    const auto& set = doc->nodes[0];
    // The three optional maps are dereferenced below, so the test has to stop here if one is
    // absent.
    ASSERT_TRUE(set.parameters && set.flows && set.configuration);
    // A parameter holds either a Link or a plain JSON value. std::get throws if the other
    // alternative is present, which fails the test.
    EXPECT_EQ(std::get<v0_3::Link>(*set.parameters->find("count")), (v0_3::Link{"add", "Result"}));
    EXPECT_EQ(std::get<boost::json::value>(*set.parameters->find("stale")), boost::json::value(4));
    EXPECT_EQ(*set.flows->find("flow"), (v0_3::Flow{"log", "flow"}));
    const auto written = v0_3::write_document(*doc);
    // Comparing Boost.JSON objects ignores the order of their keys, so this line checks the
    // contents and the text comparison below adds the order.
    EXPECT_EQ(written, original);
    // maps are written in the order they were read, so the text is stable too
    EXPECT_EQ(compact(written), compact(original));
}

// The `value` key decides what a parameter is, not its content: {"value": "link"} is the plain
// text "link" and no link, and {"value": null} is a present null, not a missing parameter. Key
// order inside the value and the fraction in 2.0 survive as well.
TEST(VersionsOldV03, ParameterValuesOfEveryKindAreKept) {
    auto doc = v0_3::read_document(json(R"({"nodes": [{"id": "a", "type": "t", "spec": {},
        "metadata": {"positionX": "0", "positionY": "0"},
        "parameters": {"n": {"value": null}, "o": {"value": {"b": 1, "a": 2.0}}, "s": {"value": "link"}}}]})"));
    ASSERT_TRUE(doc) << doc.error().message();
    const auto& params = *doc->nodes[0].parameters;
    EXPECT_TRUE(std::get<boost::json::value>(*params.find("n")).is_null());
    EXPECT_EQ(compact(v0_3::to_value(doc->nodes[0])),
              R"({"id":"a","type":"t","spec":{},"metadata":{"positionX":"0","positionY":"0"},)"
              R"("parameters":{"n":{"value":null},"o":{"value":{"b":1,"a":2.0}},"s":{"value":"link"}}})");
}

TEST(VersionsOldV03, ArrayFormsRead) {
    // document, node and nested records as arrays; optional keys stand as null
    auto doc = v0_3::read_document(json(R"([null, ["generic", "c", "l", "h"],
        [["a", "t", [[["x", "f64"]], null], ["1", "2"], null, {"x": {"link": ["n", "out"]}}, null]]])"));
    // The link is what fails. Records such as the node, its spec and its metadata may stand as
    // arrays, but the content of a `link` parameter must be an object. The second document differs
    // in that link and in having flows, and it reads.
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message(), "invalid type: sequence, expected struct variant");

    doc = v0_3::read_document(json(R"([null, ["generic", "c", "l", "h"],
        [["a", "t", [[["x", "f64"]], null], ["1", "2"], null, {"x": {"link": {"nodeId": "n", "socket": "out"}}},
          {"flow": ["b", "flow"]}]]])"));
    ASSERT_TRUE(doc) << doc.error().message();
    // An array node lists id, type, spec, metadata, configuration, parameters and flows in that
    // order. The null in fifth place is the absent configuration, and the one inside the spec the
    // absent outputs.
    const auto& node = doc->nodes[0];
    EXPECT_EQ(doc->metadata->type, "generic");
    EXPECT_EQ(node.spec.inputs, (std::vector<v0_3::SocketSpec>{{"x", "f64"}}));
    EXPECT_FALSE(node.spec.outputs);
    // A flow, unlike a link, may stand as an array: ["b", "flow"] gives the node id first and the
    // socket second.
    EXPECT_EQ(*node.flows->find("flow"), (v0_3::Flow{"b", "flow"}));
    // the writer always writes objects
    EXPECT_TRUE(v0_3::write_document(*doc).as_object().at("nodes").as_array()[0].is_object());
}

// what labels the case in a failure report and message is the full error text expected. doc is a
// whole document in the first test that uses this type; in BadParametersFail it is the value of
// one parameter, which with_parameters wraps into a document.
struct BadCase {
    const char* what;
    const char* doc;
    const char* message;
};

// A node around the given parameters map.
std::string with_parameters(const std::string& params) {
    // The argument becomes the value of the single parameter `p` and is pasted in as it stands, so
    // it must be valid JSON by itself: a text needs its own quotes, as in R"("link")".
    return R"({"nodes": [{"id": "a", "type": "t", "spec": {}, "metadata": {"positionX": "0", "positionY": "0"},
               "parameters": {"p": )" +
           params + "}}]}";
}

TEST(VersionsOldV03, BadDocumentsFailWithTheReaderMessage) {
    const std::string node_head = R"({"id": "a", "type": "t", "spec": {}, )";
    // Arrays of the wrong length fail in two ways. Too short names the record and the length it
    // needs, as with a node of six elements where seven are expected; too long, as with four
    // elements for the document, reports the length found. In object form a missing key is named
    // as it is spelled in the JSON, and a null for a required text is a type error, not a missing
    // field.
    const BadCase cases[] = {
        {"no nodes", R"({"vantorelVersion": "0.1.0"})", "missing field `nodes`"},
        {"not a record", R"("graph")", "invalid type: string \"graph\", expected struct JsonGraph"},
        {"number", "12", "invalid type: integer `12`, expected struct JsonGraph"},
        {"short array", R"([null, null])", "invalid length 2, expected struct JsonGraph with 3 elements"},
        {"long array", R"([null, null, [], 1])", "invalid length 4, expected fewer elements in array"},
        {"version not text", R"({"vantorelVersion": 3, "nodes": []})",
         "invalid type: integer `3`, expected a string"},
        {"nodes not a list", R"({"nodes": {}})", "invalid type: map, expected a sequence"},
        {"metadata short", R"({"metadata": {"type": "a", "category": "b", "label": "c"}, "nodes": []})",
         "missing field `helpText`"},
        {"metadata type number", R"({"metadata": {"type": 1, "category": "b", "label": "c", "helpText": ""},
           "nodes": []})",
         "invalid type: integer `1`, expected a string"},
        {"metadata array", R"({"metadata": ["a", "b", "c"], "nodes": []})",
         "invalid length 3, expected struct GraphMetadata with 4 elements"},
        {"position number", R"({"nodes": [{"id": "a", "type": "t", "spec": {},
           "metadata": {"positionX": 5, "positionY": "0"}}]})",
         "invalid type: integer `5`, expected a string"},
        {"node without metadata", R"({"nodes": [{"id": "a", "type": "t", "spec": {}}]})", "missing field `metadata`"},
        {"node without type", R"({"nodes": [{"id": "a", "spec": {}, "metadata": ["0", "0"]}]})",
         "missing field `type`"},
        {"node array of six", R"({"nodes": [["a", "t", {}, ["0", "0"], null, null]]})",
         "invalid length 6, expected struct Node with 7 elements"},
        {"socket without valueType", R"({"nodes": [{"id": "a", "type": "t", "spec": {"inputs": [{"name": "x"}]},
           "metadata": ["0", "0"]}]})",
         "missing field `valueType`"},
        {"socket valueType null", R"({"nodes": [{"id": "a", "type": "t",
           "spec": {"outputs": [{"name": "x", "valueType": null}]}, "metadata": ["0", "0"]}]})",
         "invalid type: null, expected a string"},
        {"configuration list", R"({"nodes": [{"id": "a", "type": "t", "spec": {}, "metadata": ["0", "0"],
           "configuration": []}]})",
         "invalid type: sequence, expected a map"},
        {"flow without socket", R"({"nodes": [{"id": "a", "type": "t", "spec": {}, "metadata": ["0", "0"],
           "flows": {"f": {"nodeId": "b"}}}]})",
         "missing field `socket`"},
        {"flows list", R"({"nodes": [{"id": "a", "type": "t", "spec": {}, "metadata": ["0", "0"],
           "flows": [["b", "flow"]]}]})",
         "invalid type: sequence, expected a map"},
    };
    for (const auto& c : cases) {
        // json() records a failure of its own if the text does not parse, so a typo in a case is
        // not mistaken for an error of the reader.
        auto doc = v0_3::read_document(json(c.doc));
        // Has to be an ASSERT, since error() below needs a failed result. It also ends the test,
        // so the cases after the first one that wrongly reads are not run.
        ASSERT_FALSE(doc) << c.what;
        EXPECT_EQ(doc.error().message(), c.message) << c.what;
    }
}

TEST(VersionsOldV03, BadParametersFail) {
    // A parameter is an object with exactly one key, `link` or `value`, so no key and two keys
    // give the same message. A bare text that equals one of these names is taken for a variant
    // without content, and the message then depends on what that variant should hold: a struct for
    // link, a single value for value.
    const BadCase cases[] = {
        {"both keys", R"({"link": {"nodeId": "b", "socket": "o"}, "value": 1})",
         "invalid value: map, expected map with a single key"},
        {"empty object", "{}", "invalid value: map, expected map with a single key"},
        {"bare link", R"("link")", "invalid type: unit variant, expected struct variant"},
        {"bare value", R"("value")", "invalid type: unit variant, expected newtype variant"},
        {"unknown variant", R"({"constant": 1})", "unknown variant `constant`, expected `link` or `value`"},
        {"number", "3", "invalid type: integer `3`, expected string or map"},
        {"link as array", R"({"link": ["b", "o"]})", "invalid type: sequence, expected struct variant"},
        {"link without socket", R"({"link": {"nodeId": "b"}})", "missing field `socket`"},
        {"link nodeId number", R"({"link": {"nodeId": 1, "socket": "o"}})",
         "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        auto doc = v0_3::read_document(json(with_parameters(c.doc)));
        ASSERT_FALSE(doc) << c.what;
        EXPECT_EQ(doc.error().message(), c.message) << c.what;
    }
}

}  // namespace
}  // namespace exec_graph_toolbox::versions
