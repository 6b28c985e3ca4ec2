// The upgrade of 0.1 and 0.2 documents to 0.3: variable nodes and links to them.

#include <string>

#include <gtest/gtest.h>

#include "exec-graph-toolbox/tests/versions_old_helpers.hpp"
#include "exec-graph-toolbox/versions/migrate_v0_3.hpp"

namespace exec_graph_toolbox::versions {
namespace {

using test::compact;
using test::json;

// Checks the step to 0.3, which gives variable nodes fixed "Name" and "Value" pins and redirects
// links that named the variable. The tests read a document with the 0.3 reader, migrate it, and
// look either at the records or at the JSON written from them. Several compare the output with the
// input itself, to show that a node lacking usable configuration passes through unchanged. This
// reader helper records a failure and hands back an empty document, so a test that goes on to
// index its nodes relies on the input being readable.
v0_3::JsonGraph read_old(const boost::json::value& v) {
    auto doc = v0_3::read_document(v);
    if (!doc) ADD_FAILURE() << doc.error().message();
    return doc ? std::move(*doc) : v0_3::JsonGraph{};
}

TEST(MigrateV03, VariableNodesGetFixedPinsAndLinksFollow) {
    const auto migrated = migrate_v0_3_0(read_old(test::fixture("variables_v0_2.json")));
    const auto expected = test::fixture("variables_v0_3.json");
    const auto written = v0_3::write_document(migrated);
    // Equality of JSON objects ignores the order of keys, so the parameters are compared once more
    // as text below.
    EXPECT_EQ(written, expected) << compact(written);
    // the new parameters map holds "Name" before "Value"
    EXPECT_EQ(compact(written.as_object().at("nodes").as_array()[0].as_object().at("parameters")),
              R"({"Name":{"value":"count"},"Value":{"link":{"nodeId":"add","socket":"Result"}}})");
}

// One node around a configuration, as JSON text.
std::string graph_with(const std::string& type, const std::string& configuration, const std::string& extra = "") {
    // The extra text is spliced in right after the configuration, inside node "v", so it must
    // start with a comma. Node "user" links to socket "x" of "v", which shows whether links follow
    // a variable named "x". No version is given, which the tests that compare with the input have
    // to allow for.
    return R"({"nodes": [{"id": "v", "type": ")" + type +
           R"(", "spec": {"inputs": [{"name": "flow", "valueType": "flow"}]},
               "metadata": {"positionX": "0", "positionY": "0"}, "configuration": )" +
           configuration + extra + R"(},
             {"id": "user", "type": "debug/log", "spec": {}, "metadata": {"positionX": "0", "positionY": "0"},
              "parameters": {"m": {"link": {"nodeId": "v", "socket": "x"}}}}]})";
}

// Both variableName and socketType must be present and be strings. With either one missing, null,
// a number or an array, pins, parameters and the link from "user" all stay, even where
// variableName alone is "x" and matches the link.
TEST(MigrateV03, NodesWithoutBothConfigurationTextsAreUntouched) {
    const char* configurations[] = {
        R"({"variableName": "x", "socketType": 7})",
        R"({"socketType": "f64"})",
        R"({"variableName": "x"})",
        R"({"variableName": null, "socketType": "f64"})",
        R"({"variableName": ["x"], "socketType": "f64"})",
        R"({})",
    };
    for (const char* configuration : configurations) {
        for (const char* type : {"variable/set", "variable/get"}) {
            const auto input = json(graph_with(type, configuration));
            auto migrated = migrate_v0_3_0(read_old(input));
            // The migration sets the version even when it changes nothing else.
            EXPECT_EQ(*migrated.vantorel_version, "0.3.0");
            migrated.vantorel_version.reset();  // the input has none
            EXPECT_EQ(v0_3::write_document(migrated), input) << type << " " << configuration;
        }
    }
}

// Here the configuration key itself is absent, and the parameter "x" must survive under its own
// name.
TEST(MigrateV03, NodeWithoutConfigurationIsUntouched) {
    const auto input = json(R"({"nodes": [{"id": "v", "type": "variable/get", "spec": {},
        "metadata": {"positionX": "0", "positionY": "0"}, "parameters": {"x": {"value": 1}}}]})");
    auto migrated = migrate_v0_3_0(read_old(input));
    migrated.vantorel_version.reset();
    EXPECT_EQ(v0_3::write_document(migrated), input);
}

// The variable is "x" but the only parameter is "y". "Name" is made from the configuration,
// "Value" has no parameter to come from, and "y" is dropped.
TEST(MigrateV03, SetNodeWithoutItsValueParameterGetsNameOnly) {
    auto migrated = migrate_v0_3_0(read_old(json(graph_with(
        "variable/set", R"({"variableName": "x", "socketType": "vec3"})", R"(, "parameters": {"y": {"value": 2}})"))));
    const auto& node = migrated.nodes[0];
    // A set node keeps its flow pin and gets the two new ones after it.
    EXPECT_EQ(node.spec.inputs,
              (std::vector<v0_3::SocketSpec>{{"flow", "flow"}, {"Name", "string"}, {"Value", "vec3"}}));
    ASSERT_TRUE(node.parameters);
    // The closing braces in the searched text matter: they prove that "Name" is the only parameter
    // left.
    EXPECT_EQ(compact(v0_3::to_value(node)).find(R"("parameters":{"Name":{"value":"x"}})") != std::string::npos,
              true)
        << compact(v0_3::to_value(node));
    // outputs stay as they were (absent here)
    EXPECT_FALSE(node.spec.outputs);
    // the user's link named the variable: it now names "Value"
    EXPECT_EQ(std::get<v0_3::Link>(*migrated.nodes[1].parameters->find("m")), (v0_3::Link{"v", "Value"}));
}

// The type is matched by how it begins, so "variable/getter" is treated as a getter.
TEST(MigrateV03, PrefixTestCoversLongerTypeNames) {
    for (const char* type : {"variable/getter", "variable/get/local"}) {
        auto migrated = migrate_v0_3_0(read_old(json(graph_with(type, R"({"variableName": "x", "socketType": "f64"})"))));
        const auto& node = migrated.nodes[0];
        // Unlike a set node, a getter loses its old inputs: the flow pin from graph_with is gone.
        EXPECT_EQ(node.spec.inputs, (std::vector<v0_3::SocketSpec>{{"Name", "string"}})) << type;
        EXPECT_EQ(node.spec.outputs, (std::vector<v0_3::SocketSpec>{{"Value", "f64"}})) << type;
    }
    // "variable/se" is no prefix match: pins stay, links still follow the variable name
    auto migrated =
        migrate_v0_3_0(read_old(json(graph_with("variable/se", R"({"variableName": "x", "socketType": "f64"})"))));
    EXPECT_EQ(migrated.nodes[0].spec.inputs, (std::vector<v0_3::SocketSpec>{{"flow", "flow"}}));
    EXPECT_EQ(std::get<v0_3::Link>(*migrated.nodes[1].parameters->find("m")).socket, "Value");
}

// Two nodes share the id "v", with variables "a" and "b". The names are kept by id and the later
// one replaces the earlier, so only links to "b" are redirected.
TEST(MigrateV03, LaterNodeWithTheSameIdDecidesTheVariableName) {
    auto migrated = migrate_v0_3_0(read_old(json(R"({"nodes": [
        {"id": "v", "type": "variable/get", "spec": {}, "metadata": ["0", "0"],
         "configuration": {"variableName": "a", "socketType": "f64"}},
        {"id": "v", "type": "variable/get", "spec": {}, "metadata": ["0", "0"],
         "configuration": {"variableName": "b", "socketType": "f64"}},
        {"id": "u", "type": "t", "spec": {}, "metadata": ["0", "0"],
         "parameters": {"p": {"link": {"nodeId": "v", "socket": "a"}}, "q": {"link": {"nodeId": "v", "socket": "b"}}}}
    ]})")));
    const auto& params = *migrated.nodes[2].parameters;
    // "a" belonged to the first "v" and no longer counts as a variable name, so the link stays as
    // written.
    EXPECT_EQ(std::get<v0_3::Link>(*params.find("p")).socket, "a");
    EXPECT_EQ(std::get<v0_3::Link>(*params.find("q")).socket, "Value");
}

// The link and the flow point at a node "b" that does not exist; both must be carried over all the
// same.
TEST(MigrateV03, DocumentWithoutVariablesOnlyChangesItsVersion) {
    const auto input = json(R"({"vantorelVersion": "0.1.0", "metadata": ["g", "c", "l", "h"], "nodes": [
        {"id": "a", "type": "debug/log", "spec": {"inputs": [{"name": "Message", "valueType": "string"}]},
         "metadata": ["1", "2"], "parameters": {"Message": {"link": {"nodeId": "b", "socket": "x"}}},
         "flows": {"flow": {"nodeId": "b", "socket": "flow"}}}]})");
    const auto written = v0_3::write_document(migrate_v0_3_0(read_old(input)));
    // The expected text is the same input read and written without migrating, so the array forms
    // of the metadata take the writer's form on both sides. Only the version is then replaced, and
    // assigning to an existing key keeps its place, which the comparison as text needs.
    auto expected = v0_3::write_document(read_old(input));
    expected.as_object()["vantorelVersion"] = "0.3.0";
    EXPECT_EQ(compact(written), compact(expected));
}

}  // namespace
}  // namespace exec_graph_toolbox::versions
