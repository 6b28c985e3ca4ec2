// The upgrades with the built-in catalogues, one version at a time through JSON values as
// the loader runs them: a 0.2 document to 0.5.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-toolbox/tests/versions_old_helpers.hpp"
#include "exec-graph-toolbox/versions/catalog.hpp"
#include "exec-graph-toolbox/versions/migrate_v0_3.hpp"
#include "exec-graph-toolbox/versions/migrate_v0_4.hpp"
#include "exec-graph-toolbox/versions/migrate_v0_5.hpp"
#include "support/log.hpp"

namespace exec_graph_toolbox::versions {
namespace {

using test::compact;
using test::json;

// Takes a small 0.2 document up to 0.5 one step at a time and checks what the built-in catalogues
// make of it. Between steps the result is written to JSON and read back by its own version's
// reader, so a record its format cannot carry shows up as a failure. The final operations are then
// gathered by kind and compared, in order, with the catalogues. A second test starts at 0.4 and
// settles whose definition wins for a built-in node type. The document mixes a loop whose sockets
// get reordered, a variable getter reached through a link, and a node that gets dropped.
constexpr const char* document_v0_2 = R"({"vantorelVersion": "0.2.0", "nodes": [
    {"id": "start", "type": "event/on_start", "spec": {"outputs": [{"name": "flow", "valueType": "flow"}]},
     "metadata": {"positionX": "0", "positionY": "0"}, "flows": {"flow": {"nodeId": "loop", "socket": "flow"}}},
    {"id": "loop", "type": "flow/for_loop_break",
     "spec": {"inputs": [{"name": "flow", "valueType": "flow"}, {"name": "Break", "valueType": "flow"},
                         {"name": "First Index", "valueType": "integer"}, {"name": "Last Index", "valueType": "integer"}],
              "outputs": [{"name": "Loop Body", "valueType": "flow"}, {"name": "Completed", "valueType": "flow"},
                          {"name": "Index", "valueType": "integer"}]},
     "metadata": {"positionX": "100", "positionY": "0"},
     "parameters": {"First Index": {"value": 0}, "Last Index": {"link": {"nodeId": "limit", "socket": "limit"}}}},
    {"id": "limit", "type": "variable/get", "spec": {"outputs": [{"name": "limit", "valueType": "integer"}]},
     "metadata": {"positionX": "0", "positionY": "50"},
     "configuration": {"variableName": "limit", "socketType": "integer"}},
    {"id": "key", "type": "world/key_pressed",
     "spec": {"inputs": [{"name": "Key", "valueType": "key"}], "outputs": [{"name": "Pressed", "valueType": "boolean"}]},
     "metadata": {"positionX": "0", "positionY": "100"}},
    {"id": "gone", "type": "no/such/type", "spec": {}, "metadata": {"positionX": "", "positionY": ""}}
]})";

// A failure is recorded without leaving the test and a default T comes back, so nested calls can
// carry on. One broken step may therefore be followed by further failures that only echo it.
template <class T>
T expect_ok(std::expected<T, error::GraphError> r) {
    if (!r) ADD_FAILURE() << r.error().message();
    return r ? std::move(*r) : T{};
}
// The same for the other result type, so the calls below read alike whichever of the two they
// return.
template <class T>
T expect_ok(support::Result<T> r) {
    if (!r) ADD_FAILURE() << r.error().message();
    return r ? std::move(*r) : T{};
}

// Keeps the stored order, because the order of a node's sockets is part of what is checked.
std::vector<std::string> ids(const std::vector<Socket>& sockets) {
    std::vector<std::string> out;
    for (const auto& s : sockets) out.push_back(s.id);
    return out;
}

TEST(MigrateBuiltin, Version02ReachesVersion05ThroughJsonValues) {
    // The writer outlives the test body. Nothing before the reset below is a fatal assertion, and
    // expect_ok does not return from the test, so a failed step cannot leave the log silenced.
    support::log::set_writer([](support::log::Level, std::string_view) {});
    // The 0.3 reader takes the 0.2 text as well. This migration returns a plain document, so only
    // the reading is wrapped.
    auto v03 = migrate_v0_3_0(expect_ok(v0_3::read_document(json(document_v0_2))));
    auto v04 = expect_ok(migrate_v0_4_0(expect_ok(v0_3::read_document(v0_3::write_document(v03)))));
    auto v05 = expect_ok(migrate_v0_5_0(expect_ok(v0_4::read_document(v0_4::write_document(v04)))));
    support::log::set_writer({});
    const auto doc = expect_ok(v0_5::read_document(v0_5::write_document(v05)));
    // Fatal, since everything below indexes into the operations of the document that was read
    // back.
    ASSERT_EQ(doc, v05);

    // 0.4: the unknown node is gone; the loop carries the 0.3 catalogue's spec, Break second
    ASSERT_EQ(v04.nodes.size(), 4u);
    EXPECT_EQ(v04.nodes[1].spec.inputs.at(1).label, "Break");

    const auto types = builtin_data_types_v0_4();
    const auto nodes = builtin_node_specs_v0_4();
    std::vector<std::string> defined_types, defined_nodes;
    // These point into doc.operations, which is const and outlives them.
    std::vector<const NodeAdd*> added;
    std::vector<Edge> edges;
    for (const auto& op : doc.operations) {
        if (const auto* d = std::get_if<DefineType>(&op)) {
            defined_types.push_back(d->spec->type);
            // A type the catalogue lacks must still be defined, by the placeholder that
            // unknown_data_type builds.
            if (auto known = types.find(d->spec->type); known != types.end()) {
                EXPECT_EQ(d->spec, known->second);
            } else {
                EXPECT_EQ(d->spec, unknown_data_type(d->spec->type));
            }
        }
        if (const auto* d = std::get_if<DefineNodeV05>(&op)) defined_nodes.push_back(d->spec->type);
        if (const auto* a = std::get_if<NodeAdd>(&op)) added.push_back(a);
        if (const auto* c = std::get_if<ConnectionAdd>(&op)) edges.push_back(c->edge);
    }
    // "integer" is met first, as "i64", which the catalogue does not hold
    EXPECT_EQ(defined_types, (std::vector<std::string>{"i64", "string", "key", "boolean"}));
    EXPECT_EQ(std::get<DefineType>(doc.operations[0]).spec->help_text, "Unknown data type.");
    // In document order, with no entry for "no/such/type", which was left out on the way to 0.4.
    EXPECT_EQ(defined_nodes,
              (std::vector<std::string>{"event/on_start", "flow/for_loop_break", "variable/get", "world/key_pressed"}));
    // the loop's definition is the 0.4 catalogue's, Break last
    for (const auto& op : doc.operations)
        if (const auto* d = std::get_if<DefineNodeV05>(&op); d && d->spec->type == "flow/for_loop_break") {
            EXPECT_EQ(d->spec, nodes.at("flow/for_loop_break"));
            EXPECT_EQ(d->spec->inputs.back().label, "Break");
        }

    ASSERT_EQ(added.size(), 4u);
    const auto& loop = added[1]->node;
    EXPECT_EQ(loop.position, (Position{100.0, 0.0}));
    // Ids were numbered in the document's order (flow in-0, Break in-1, First Index in-2, Last
    // Index in-3) and stay with their sockets when the 0.5 step sorts them by the 0.4 catalogue,
    // which puts Break last.
    EXPECT_EQ(ids(loop.inputs), (std::vector<std::string>{"in-0", "in-2", "in-3", "in-1"}));
    EXPECT_EQ(ids(loop.outputs), (std::vector<std::string>{"out-0", "out-2", "out-1"}));
    ASSERT_TRUE(loop.inputs[1].value);
    // Index 1 is now First Index (in-2), whose parameter was 0; before the reordering it was
    // Break's place.
    EXPECT_EQ(loop.inputs[1].value->get(), boost::json::value(0));
    // the getter's link named the variable; it reaches the getter's only output
    EXPECT_EQ(edges, (std::vector<Edge>{{"limit", "out-0", "loop", "in-3"}, {"start", "out-0", "loop", "in-0"}}));
}

// The document brings its own spec for "macro/entry", labelled "Mine", and the catalogue's must be
// the one defined.
TEST(MigrateBuiltin, BuiltinMacroEntrySpecReplacesTheDocumentsOwn) {
    auto doc = expect_ok(v0_4::read_document(json(R"({"vantorelVersion": "0.4.0", "nodes": [
        {"id": "e", "spec": {"type": "macro/entry", "category": "mine", "theme": "red", "label": "Mine", "inputs": [], "outputs": []},
         "metadata": [0, 0], "inputs": [], "outputs": [{"id": "out-0", "label": "x", "valueType": "float"}]}], "edges": []})")));
    auto v05 = expect_ok(migrate_v0_5_0(std::move(doc)));
    ASSERT_EQ(v05.operations.size(), 3u);
    // "float" on the node's output is renamed to "f64" and, being absent from the document's spec,
    // is found through the node's own sockets.
    EXPECT_EQ(std::get<DefineType>(v05.operations[0]).spec, unknown_data_type("f64"));
    const auto& spec = *std::get<DefineNodeV05>(v05.operations[1]).spec;
    EXPECT_EQ(spec, builtin_node_specs_v0_4().at("macro/entry"));
    EXPECT_EQ(spec.label, "Entry (macro)");
}

}  // namespace
}  // namespace exec_graph_toolbox::versions
