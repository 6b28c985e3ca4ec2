// The upgrade of 0.4 documents to 0.5: the operations that rebuild the graph.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-toolbox/node_specs_json.hpp"
#include "exec-graph-toolbox/tests/versions_old_helpers.hpp"
#include "exec-graph-toolbox/versions/migrate_v0_5.hpp"

namespace exec_graph_toolbox::versions {
namespace {

using test::compact;
using test::json;

// Both tables are keyed by type name and held by value, so they can be handed to the migration as
// plain lookup maps.
struct Catalogue {
    DataTypeSpecs types;
    NodeSpecsV04 nodes;
};

// Being non-void, this helper cannot use ASSERT_ macros. A fixture that fails to parse is recorded
// with ADD_FAILURE and empty tables are returned, so the calling test still runs on but is already
// marked as failed.
Catalogue catalogue_v0_5() {
    Catalogue out;
    auto meta = support::json::from_value<specs::GraphMeta>(test::fixture("catalogue_v0_4_small.json"));
    if (!meta) {
        ADD_FAILURE() << meta.error().message();
        return out;
    }
    // Entries are copied out because meta is local. If the fixture names a type twice, the later
    // entry replaces the earlier one.
    for (auto& t : meta->types) out.types.insert_or_assign(t.type, t);
    for (auto& n : meta->nodes) out.nodes.insert_or_assign(n.type, n);
    return out;
}

// A document that cannot be read records a non-fatal failure and yields an empty graph. The first
// failure in a test's output is then the one to read, since later mismatches may only come from
// that empty graph.
v0_4::JsonGraph read_v0_4(const boost::json::value& v) {
    auto doc = v0_4::read_document(v);
    if (!doc) ADD_FAILURE() << doc.error().message();
    return doc ? std::move(*doc) : v0_4::JsonGraph{};
}

// Takes raw 0.4 JSON through the 0.4 reader and then the migration, leaving the migration's own
// error to the caller. The catalogue is rebuilt on each call and destroyed on return, so whatever
// specs the returned graph holds must outlive it; tests read those specs afterwards.
std::expected<v0_5::JsonGraph, error::GraphError> migrate(const boost::json::value& v) {
    const auto catalogue = catalogue_v0_5();
    return migrate_v0_5_0(read_v0_4(v), catalogue.types, catalogue.nodes);
}

// Compares in three steps, from count to single operations to the whole document, so that a
// mismatch is reported at the smallest unit before the full documents are printed.
TEST(MigrateV05, MacroDocumentBecomesOperations) {
    auto migrated = migrate(test::fixture("macro_v0_4.json"));
    ASSERT_TRUE(migrated) << migrated.error().message();
    const auto written = v0_5::write_document(*migrated);
    const auto expected = test::fixture("macro_v0_5.json");
    ASSERT_TRUE(written.is_object());
    const auto& ops = written.as_object().at("operations").as_array();
    const auto& want = expected.as_object().at("operations").as_array();
    // This has to stop the test, because the loop below uses the size of ops to index want.
    ASSERT_EQ(ops.size(), want.size()) << compact(written);
    for (std::size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(ops[i], want[i]) << "operation " << i << "\n" << compact(ops[i]);
    // Covers what the loop does not reach, namely the keys beside "operations".
    EXPECT_EQ(written, expected);
}

// The inputs and outputs arguments are finished JSON arrays, such as the text from sockets(). The
// extra text lands right after the outputs, so it must begin with a comma. Nothing is escaped, so
// ids and types must not contain quotes. The spec's own pin lists stay empty; only the node's
// sockets vary.
std::string node_v0_4(const std::string& id, const std::string& type, const std::string& inputs,
                 const std::string& outputs, const std::string& extra = "") {
    return R"({"id": ")" + id + R"(", "spec": {"type": ")" + type +
           R"(", "category": "c", "theme": "red", "label": "L", "inputs": [], "outputs": []},
              "metadata": [0, 0], "inputs": )" +
           inputs + R"(, "outputs": )" + outputs + extra + "}";
}

// Nodes are passed as comma-separated objects without the surrounding brackets, and extra must
// begin with its own comma. Edges are always empty here, so connections are left to the macro
// fixture.
std::string doc(const std::string& nodes, const std::string& extra = "") {
    return R"({"vantorelVersion": "0.4.0", "nodes": [)" + nodes + R"(], "edges": [])" + extra + "}";
}

// Ids restart at s-0 in each list and record the original position, which lets a test recognise a
// reordering from ids alone. For example {"flow", "f64"} gives s-0 labelled S0 with valueType
// flow, then s-1 labelled S1 with f64. An empty list gives "[]".
std::string sockets(std::initializer_list<const char*> types) {
    std::string out = "[";
    int i = 0;
    for (const char* t : types) {
        if (i) out += ", ";
        out += R"({"id": "s-)" + std::to_string(i) + R"(", "label": "S)" + std::to_string(i) + R"(", "valueType": ")" + t +
               R"("})";
        ++i;
    }
    return out + "]";
}

// Keeps just the ids in order, so a comparison shows the permutation and ignores the other fields.
std::vector<std::string> socket_ids(const std::vector<Socket>& list) {
    std::vector<std::string> ids;
    for (const auto& s : list) ids.push_back(s.id);
    return ids;
}

// Returns the first NodeAdd without checking that no other follows. The reference points into
// graph, so callers keep the migrated value in a named variable. If none is found, the static
// fallback keeps the returned reference valid while the failure is recorded.
const NodeAdd& only_node(const v0_5::JsonGraph& graph) {
    for (const auto& op : graph.operations)
        if (const auto* add = std::get_if<NodeAdd>(&op)) return *add;
    static const NodeAdd none;
    ADD_FAILURE() << "no NodeAdd";
    return none;
}

// The comments list holds a number and an object with just an id. Neither stops the migration nor
// leaves an operation behind. The second document shows that metadata survives without nodes,
// changing from a list of four to an object with keys.
TEST(MigrateV05, EmptyDocumentHasNoOperations) {
    auto migrated = migrate(json(doc("", R"(, "comments": [1, {"id": "c"}])")));
    ASSERT_TRUE(migrated);
    EXPECT_EQ(compact(v0_5::write_document(*migrated)), R"({"vantorelVersion":"0.5.0","operations":[]})");
    migrated = migrate(json(R"({"vantorelVersion": "0.4.0", "metadata": ["g", "c", "l", "h"], "nodes": [], "edges": []})"));
    ASSERT_TRUE(migrated);
    EXPECT_EQ(compact(v0_5::write_document(*migrated)),
              R"({"vantorelVersion":"0.5.0","metadata":{"type":"g","category":"c","label":"l","helpText":"h"},)"
              R"("operations":[]})");
}

// Node a names flow, wildcard and array<vec3>; node b names vec3, option<vec3> and wildcard/3.
// Stripping the container leaves vec3 three times, which must yield a single definition, while
// flow and both wildcard spellings yield none.
TEST(MigrateV05, TypeNamesAreTakenWithoutContainersOnce) {
    auto migrated = migrate(json(doc(node_v0_4("a", "t/a", sockets({"flow", "wildcard", "array<vec3>"}), "[]") + "," +
                                     node_v0_4("b", "t/b", sockets({"vec3", "option<vec3>", "wildcard/3"}), "[]"))));
    ASSERT_TRUE(migrated) << migrated.error().message();
    std::vector<std::string> defined;
    for (const auto& op : migrated->operations)
        if (const auto* d = std::get_if<DefineType>(&op)) defined.push_back(d->spec->type);
    EXPECT_EQ(defined, std::vector<std::string>{"vec3"});
    // std::get throws if another operation comes first, so this also checks that the type
    // definition leads the list. The spec must be the catalogue's entry, since the document itself
    // gives no more than the name.
    EXPECT_EQ(std::get<DefineType>(migrated->operations[0]).spec, catalogue_v0_5().types.at("vec3"));
}

// With several bad names in a document, the reported one shows the order of the walk: node by
// node, and within a node inputs before outputs.
TEST(MigrateV05, InvalidTypeNameFailsWithTheFirstOneMet) {
    struct Case {
        const char* what;
        std::string doc;
        const char* message;
    };
    // In the first case option<flow> is an input and "bad name" an output, so the input is
    // reported. In the second, the output "a b" of node a is met before the input "x!" of node b.
    // The last two show that one container level is the limit and that an empty name is rejected
    // too.
    const Case cases[] = {
        {"flow in a container", doc(node_v0_4("a", "t", sockets({"f64", "option<flow>"}), sockets({"bad name"}))),
         "invalid data type: option<flow>"},
        {"outputs after inputs", doc(node_v0_4("a", "t", "[]", sockets({"a b"})) + "," + node_v0_4("b", "t", sockets({"x!"}), "[]")),
         "invalid data type: a b"},
        {"nested container", doc(node_v0_4("a", "t", sockets({"array<option<f64>>"}), "[]")),
         "invalid data type: array<option<f64>>"},
        {"empty", doc(node_v0_4("a", "t", sockets({""}), "[]")), "invalid data type: "},
    };
    for (const auto& c : cases) {
        auto migrated = migrate(json(c.doc));
        ASSERT_FALSE(migrated) << c.what;
        EXPECT_EQ(migrated.error().message(), c.message) << c.what;
        EXPECT_TRUE(migrated.error().locations().empty()) << c.what;
    }
}

// Since socket ids encode the old position, each expected list reads as a permutation. An output
// list s-0, s-2, s-1 means that the integer moved in front of the second flow pin.
TEST(MigrateV05, LoopPinsMoveOnlyInTheKnownShapes) {
    struct Case {
        const char* type;
        std::string inputs;
        std::string outputs;
        std::vector<std::string> input_ids;
        std::vector<std::string> output_ids;
    };
    // Outputs move when they are flow, flow, integer, whatever the inputs look like. The break
    // input s-1 of for_loop_break goes last when there are four inputs and the second output is
    // flow: it moves with flow, flow but stays with flow, integer, flow or a lone flow. The
    // while_loop row has the movable output shape and still keeps its order, so the node type
    // matters as well.
    const Case cases[] = {
        {"flow/for_loop", sockets({"flow", "integer", "integer"}), sockets({"flow", "flow", "integer"}),
         {"s-0", "s-1", "s-2"}, {"s-0", "s-2", "s-1"}},
        {"flow/for_loop", "[]", sockets({"flow", "integer", "flow"}), {}, {"s-0", "s-1", "s-2"}},
        {"flow/for_loop", "[]", sockets({"flow", "flow"}), {}, {"s-0", "s-1"}},
        {"flow/for_loop", "[]", sockets({"flow"}), {}, {"s-0"}},
        {"flow/for_loop", "[]", "[]", {}, {}},
        {"flow/for_loop_break", sockets({"flow", "flow", "integer", "integer"}), sockets({"flow", "flow", "integer"}),
         {"s-0", "s-2", "s-3", "s-1"}, {"s-0", "s-2", "s-1"}},
        {"flow/for_loop_break", sockets({"flow", "flow", "integer", "integer"}), sockets({"flow", "flow"}),
         {"s-0", "s-2", "s-3", "s-1"}, {"s-0", "s-1"}},
        {"flow/for_loop_break", sockets({"flow", "flow", "integer"}), sockets({"flow", "flow", "integer"}),
         {"s-0", "s-1", "s-2"}, {"s-0", "s-2", "s-1"}},
        {"flow/for_loop_break", sockets({"flow", "flow", "integer", "integer"}), sockets({"flow", "integer", "flow"}),
         {"s-0", "s-1", "s-2", "s-3"}, {"s-0", "s-1", "s-2"}},
        {"flow/for_loop_break", sockets({"flow", "flow", "integer", "integer"}), sockets({"flow"}),
         {"s-0", "s-1", "s-2", "s-3"}, {"s-0"}},
        {"flow/while_loop", "[]", sockets({"flow", "flow", "integer"}), {}, {"s-0", "s-1", "s-2"}},
    };
    for (const auto& c : cases) {
        auto migrated = migrate(json(doc(node_v0_4("n", c.type, c.inputs, c.outputs))));
        ASSERT_TRUE(migrated) << c.type;
        const auto& added = only_node(*migrated).node;
        EXPECT_EQ(socket_ids(added.inputs), c.input_ids) << c.type << " " << c.inputs << " " << c.outputs;
        EXPECT_EQ(socket_ids(added.outputs), c.output_ids) << c.type << " " << c.inputs << " " << c.outputs;
    }
}

TEST(MigrateV05, MacroDescriptionsNeedAListOfUserDefinedSockets) {
    const std::string outputs = sockets({"flow", "f64"});
    // Each text must leave the sockets without descriptions: no configuration, no list, a string,
    // an object in place of an array, or the list for the other side. In the fourth, one entry
    // lacking its valueType and helpText discards the whole list, including the good entry before
    // it.
    const char* configurations[] = {
        "",
        R"(, "configuration": {})",
        R"(, "configuration": {"userDefinedOutputs": "text"})",
        R"(, "configuration": {"userDefinedOutputs": [{"name": "a", "valueType": "f64", "helpText": "x"}, {"name": "b"}]})",
        R"(, "configuration": {"userDefinedOutputs": {"name": "a", "valueType": "f64", "helpText": "x"}})",
        R"(, "configuration": {"userDefinedInputs": [{"name": "a", "valueType": "f64", "helpText": "x"}]})",
    };
    for (const char* configuration : configurations) {
        auto migrated = migrate(json(doc(node_v0_4("e", "macro/entry", "[]", outputs, configuration))));
        ASSERT_TRUE(migrated) << configuration;
        for (const auto& socket : only_node(*migrated).node.outputs)
            EXPECT_FALSE(socket.description) << configuration;
    }
    // the exit node reads its inputs' list, and only when it has inputs
    auto migrated = migrate(json(doc(node_v0_4("x", "macro/exit", sockets({"flow", "f64", "f64"}), "[]",
                                          R"(, "configuration": {"userDefinedInputs": [["a", "f64", null], ["b", "f64", "B"]],
                                                                "userDefinedOutputs": [["c", "f64", "never"]]})"))));
    ASSERT_TRUE(migrated);
    // List entries pair with sockets by index, the flow pin included. Entry 0 has a null text, so
    // socket 0 gets none; entry 1 gives "B" to socket 1; socket 2 has no entry. The "never" text
    // sits in the outputs' list, which an exit node does not consult.
    const auto& inputs = only_node(*migrated).node.inputs;
    EXPECT_FALSE(inputs[0].description);
    EXPECT_EQ(inputs[1].description, "B");
    EXPECT_FALSE(inputs[2].description);
}

// Two nodes share a type but disagree on category. Three operations mean one definition serving
// both nodes, and it carries the first node's category.
TEST(MigrateV05, FirstNodeOfATypeGivesItsSpec) {
    auto migrated = migrate(json(doc(
        R"({"id": "a", "spec": {"type": "math/float/add", "category": "first", "theme": "red", "label": "A", "inputs": [], "outputs": []},
            "metadata": [0, 0], "inputs": [], "outputs": []},
           {"id": "b", "spec": {"type": "math/float/add", "category": "second", "theme": "red", "label": "B", "inputs": [], "outputs": []},
            "metadata": [0, 0], "inputs": [], "outputs": []})")));
    ASSERT_TRUE(migrated);
    ASSERT_EQ(migrated->operations.size(), 3u);
    EXPECT_EQ(std::get<DefineNodeV05>(migrated->operations[0]).spec->category, "first");
}

}  // namespace
}  // namespace exec_graph_toolbox::versions
