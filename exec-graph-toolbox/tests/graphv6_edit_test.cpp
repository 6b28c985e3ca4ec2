// Edit operations of the editable graph: every operation and its inverse, the checks in
// their order with their texts and locations, and what is logged.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-toolbox/graphv6.hpp"
#include "exec-graph-toolbox/tests/graphv6_test_support.hpp"

namespace exec_graph_toolbox::graphv6 {
namespace {

using namespace testing;
namespace v = versions;
using boost::json::value;

// op_json writes it as null, so operations that hold it can still be compared as text although the
// numbers themselves never compare equal.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// a, b and c with a flow and a data socket on each side; c's data input is "float"; b's
// flow output feeds c, a's data output feeds b; one comment on a.
GraphV6 base_graph() {
    GraphV6 g;
    // Each node gets the value 1 on in-1 and the position (10, 20). Later tests count on both, for
    // example where a move to (10, 20) must change nothing.
    const auto shape = [](std::string id, std::string in_type) {
        return node_add(std::move(id), "math/add", {sock("in-0", "flow"), sock("in-1", std::move(in_type), value(1))},
                        {sock("out-0", "flow"), sock("out-1", "f64")}, {10.0, 20.0});
    };
    // The nodes have to be there first, because connections and comments that name an unknown node
    // are refused.
    for (auto op : {shape("a", "f64"), shape("b", "f64"), shape("c", "float")}) must_apply(g, op);
    must_apply(g, v::ConnectionAdd{edge("b", "out-0", "c", "in-0")});
    must_apply(g, v::ConnectionAdd{edge("a", "out-1", "b", "in-1")});
    must_apply(g, v::CommentAdd{Comment{"k1", "note", {"a"}, "red"}});
    return g;
}

struct RoundTrip {
    const char* name;
    Operation op;
    bool changes = true;  // false: logged although the state stays the same
};

// A case applies the operation to a new base graph, checks the log entry and the state, then
// applies the returned inverse and expects the earlier state again.
TEST(GraphV6Edit, EveryOperationIsUndoneByItsInverse) {
    // An inverse NodeReplace carries no links, so the two replace rows keep the sockets that are
    // linked: out-1 of a, and in-1 and out-0 of b. A row that dropped one of them would not come
    // back to the same state. The "connect data" row joins f64 to float, which works because float
    // is normalised to f64.
    const RoundTrip cases[] = {
        {"set graph type", v::SetGraphType{v::GraphType::agent}},
        {"add node", node_add("d", "flow/branch", {sock("in-0", "float", value(2.5))}, {sock("out-0", "flow")})},
        {"move node", v::NodeMove{"a", {1.5, -3.0}}},
        {"move node to nan", v::NodeMove{"a", {nan, 20.0}}},
        {"set input", v::NodeSetInput{"a", "in-1", JsonBox(value{{"b", 1}, {"a", 2}})}},
        {"clear input", v::NodeSetInput{"a", "in-1", std::nullopt}},
        {"replace changing unlinked sockets",
         v::NodeReplace{"a", "math/sub", {sock("x", "array<i64>")}, {sock("out-1", "f64")}}},
        {"replace keeping its links", v::NodeReplace{"b", "math/mul",
                                                     {sock("in-0", "flow"), sock("in-1", "f64", value(7))},
                                                     {sock("out-0", "flow"), sock("out-9", "string")}}},
        {"connect data", v::ConnectionAdd{edge("b", "out-1", "c", "in-1")}},
        {"connect flow", v::ConnectionAdd{edge("a", "out-0", "c", "in-0")}},
        {"connect to itself", v::ConnectionAdd{edge("c", "out-0", "c", "in-0")}},
        {"disconnect", v::ConnectionRemove{edge("a", "out-1", "b", "in-1")}},
        {"add comment", v::CommentAdd{Comment{"k2", "t", {"a", "c"}, "blue"}}},
        {"edit comment text", v::CommentEdit{"k1", "new", std::nullopt}},
        {"edit comment both", v::CommentEdit{"k1", "new", "green"}},
        {"edit comment nothing", v::CommentEdit{"k1", std::nullopt, std::nullopt}, false},
        {"remove comment", v::CommentRemove{"k1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GraphV6 g = base_graph();
        const std::string before = state_json(g);
        // Building the graph is logged as well, so the test compares how far the log grows and not
        // its length.
        const std::size_t logged = g.operations().size();
        const Operation inverse = must_apply(g, c.op);
        // The next line reads the last log entry, so the test stops if nothing was added.
        ASSERT_EQ(g.operations().size(), logged + 1);
        EXPECT_EQ(op_json(g.operations().back()), op_json(c.op)) << "logged as given";
        EXPECT_EQ(state_json(g) != before, c.changes);
        must_apply(g, inverse);
        // The log is two entries longer by now, so this comparison holds only as long as
        // state_json leaves the log out.
        EXPECT_EQ(state_json(g), before);
        // Undoing is an ordinary operation and gets its own log entry; it does not take the first
        // one away.
        EXPECT_EQ(g.operations().size(), logged + 2);
    }
}

TEST(GraphV6Edit, RemovedNodeComesBackIntoItsSlot) {
    GraphV6 g = base_graph();
    // A node with connections cannot be removed, so both links of b go first. The state is
    // recorded after that, since the inverse NodeAdd brings back the node and its sockets but no
    // links.
    must_apply(g, v::ConnectionRemove{edge("a", "out-1", "b", "in-1")});
    must_apply(g, v::ConnectionRemove{edge("b", "out-0", "c", "in-0")});
    const std::string before = state_json(g);
    const Operation inverse = must_apply(g, v::NodeRemove{"b"});
    // The socket type comes back normalised; values are kept.
    EXPECT_EQ(op_json(inverse),
              R"({"NodeAdd":{"id":"b","type":"math/add","position":[10.0,20.0],)"
              R"("inputs":[{"id":"in-0","label":"in-0","valueType":"flow"},)"
              R"({"id":"in-1","label":"in-1","valueType":"f64","value":1}],)"
              R"("outputs":[{"id":"out-0","label":"out-0","valueType":"flow"},)"
              R"({"id":"out-1","label":"out-1","valueType":"f64"}]}})");
    must_apply(g, inverse);
    EXPECT_EQ(state_json(g), before);
}

TEST(GraphV6Edit, NoChangeResultsAreNotLogged) {
    GraphV6 g = base_graph();
    const std::size_t logged = g.operations().size();
    // A new graph is already generic and node a already stands at (10, 20). Defining and
    // undefining types or nodes is accepted without effect, even for math/add, which the nodes of
    // this graph use.
    const Operation nothing_to_do[] = {
        v::SetGraphType{v::GraphType::generic},
        v::DefineType{},
        v::DefineNode{},
        v::UnDefineType{"vec3"},
        v::UnDefineNode{"math/add"},
        v::NodeMove{"a", {10.0, 20.0}},
    };
    for (const auto& op : nothing_to_do) {
        // The result has two layers. The outer one tells whether the operation was accepted; the
        // inner one holds the inverse and is empty when nothing changed, which is also when
        // nothing is logged.
        auto r = apply_operation(g, op);
        ASSERT_TRUE(r.has_value()) << op_json(op);
        EXPECT_FALSE(r->has_value()) << op_json(op);
    }
    EXPECT_EQ(g.operations().size(), logged);

    EXPECT_EQ(op_json(must_apply(g, v::SetGraphType{v::GraphType::agent})), R"({"SetGraphType":"generic"})");
    // The graph is an agent graph since the line before, so the same operation now gives no
    // inverse.
    EXPECT_FALSE(apply_operation(g, v::SetGraphType{v::GraphType::agent})->has_value());
    EXPECT_FALSE(g.document().metadata.type.has_value()) << "the metadata's type text is not the graph type";

    // NaN never equals itself: a move from (1, NaN) to (1, NaN) is a change.
    must_apply(g, v::NodeMove{"a", {1.0, nan}});
    EXPECT_EQ(op_json(must_apply(g, v::NodeMove{"a", {1.0, nan}})), R"({"NodeMove":{"id":"a","position":[1.0,null]}})");
    // The same value set again is still logged.
    const std::size_t before = g.operations().size();
    // base_graph put 1 on this input, so the operation writes what is already there.
    must_apply(g, v::NodeSetInput{"a", "in-1", JsonBox(value(1))});
    EXPECT_EQ(g.operations().size(), before + 1);
}

struct Failure {
    const char* name;
    Operation op;
    // The full report: the message, then the node's id split at "::" with one indented line per
    // part, then in@ or out@ with the socket if one is to blame. For m::n and a bad input in-1 the
    // lines are "m" and "n in@in-1". Comment errors name the id in the message and have no
    // location lines.
    const char* report;
};

TEST(GraphV6Edit, FailuresChangeNothing) {
    // Some rows break two rules at once to pin the order of the checks. With both nodes missing
    // the source z is named; a wrong source pin is reported before the missing target zz; a
    // missing node comes before its bad socket type; and of two unknown nodes in a comment the
    // first, q, is named. A flow output and a data input take one link, so the report points at
    // the source for flow and at the target for data.
    const Failure cases[] = {
        {"add existing id", node_add("a", "x"), "Error: node with id `a` already exists\n  a\n"},
        {"add bad input type", node_add("m::n", "x", {sock("in-0", "f64"), sock("in-1", "array<>")}),
         "Error: invalid data type: array<>\n  m\n  n in@in-1\n"},
        {"add bad output type", node_add("d", "x", {}, {sock("out-0", "f64"), sock("out-1", "option<flow>")}),
         "Error: invalid data type: option<flow>\n  d out@out-1\n"},
        {"move missing", v::NodeMove{"m::n", {}}, "Error: node not found\n  m\n  n\n"},
        {"set missing node", v::NodeSetInput{"z", "in-0", std::nullopt}, "Error: node not found\n  z\n"},
        {"set an output", v::NodeSetInput{"a", "out-1", std::nullopt}, "Error: input not found\n  a in@out-1\n"},
        {"replace missing before sockets", v::NodeReplace{"z", "x", {sock("in-0", "<>")}, {}},
         "Error: node not found\n  z\n"},
        {"replace bad output", v::NodeReplace{"a", "x", {}, {sock("o", "any<f64>")}},
         "Error: invalid data type: any<f64>\n  a out@o\n"},
        {"remove missing", v::NodeRemove{"z"}, "Error: node not found\n  z\n"},
        {"remove linked by input", v::NodeRemove{"c"}, "Error: cannot remove node with connections\n  c\n"},
        {"remove linked by output", v::NodeRemove{"a"}, "Error: cannot remove node with connections\n  a\n"},
        {"source node", v::ConnectionAdd{edge("z", "out-0", "zz", "in-0")}, "Error: source node not found\n  z\n"},
        {"source pin is an input", v::ConnectionAdd{edge("a", "in-0", "zz", "in-0")},
         "Error: source pin not found\n  a out@in-0\n"},
        {"target node", v::ConnectionAdd{edge("a", "out-0", "z", "in-0")}, "Error: target node not found\n  z\n"},
        {"target pin is an output", v::ConnectionAdd{edge("a", "out-0", "c", "out-0")},
         "Error: target pin not found\n  c in@out-0\n"},
        {"flow to data", v::ConnectionAdd{edge("a", "out-0", "c", "in-1")},
         "Error: cannot connect flow pin to data pin\n  a out@out-0\n"},
        {"data to flow", v::ConnectionAdd{edge("a", "out-1", "c", "in-0")},
         "Error: cannot connect flow pin to data pin\n  a out@out-1\n"},
        {"second flow target", v::ConnectionAdd{edge("b", "out-0", "a", "in-0")},
         "Error: output flow pin cannot have more than one connection\n  b out@out-0\n"},
        {"second data source", v::ConnectionAdd{edge("c", "out-1", "b", "in-1")},
         "Error: input data pin cannot have more than one connection\n  b in@in-1\n"},
        {"same data connection twice", v::ConnectionAdd{edge("a", "out-1", "b", "in-1")},
         "Error: input data pin cannot have more than one connection\n  b in@in-1\n"},
        {"never connected", v::ConnectionRemove{edge("a", "out-1", "c", "in-1")},
         "Error: connection not found\n  a out@out-1\n"},
        {"disconnect missing target", v::ConnectionRemove{edge("a", "out-1", "z", "in-1")},
         "Error: target node not found\n  z\n"},
        {"comment twice", v::CommentAdd{Comment{"k1", "", {}, ""}}, "Error: comment with id `k1` already exists\n"},
        {"comment on missing node", v::CommentAdd{Comment{"k2", "", {"a", "q", "r"}, ""}},
         "Error: node with id `q` not found\n"},
        {"edit missing comment", v::CommentEdit{"k9", "x", std::nullopt}, "Error: comment with id `k9` not found\n"},
        {"remove missing comment", v::CommentRemove{"k9"}, "Error: comment with id `k9` not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new graph for each case keeps the rows independent of each other and of their order.
        GraphV6 g = base_graph();
        const std::string before = state_json(g);
        const std::size_t logged = g.operations().size();
        auto r = apply_operation(g, c.op);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().report(), c.report);
        EXPECT_EQ(state_json(g), before);
        // A refused operation must not reach the log either, so both the state and the log are
        // compared.
        EXPECT_EQ(g.operations().size(), logged);
        // a node that failed to be added leaves its id free
        if (const auto* add = std::get_if<v::NodeAdd>(&c.op); add && !base_graph().node_key(add->node.id)) {
            EXPECT_FALSE(g.node_key(add->node.id));
            // The second attempt uses the same id without sockets, so leftovers of the first are
            // what could make it fail. The row that adds the existing id a is left out by the
            // condition above.
            EXPECT_TRUE(g.add_node(v::NodeAdd{v::Node{add->node.id, "x", {}, {}, {}}}));
        }
    }
}

TEST(GraphV6Edit, DataTypesMustBeEqual) {
    struct Case {
        const char* source;
        const char* target;
        const char* message;  // empty: connects
    };
    // Both types are normalised before they are compared: float becomes f64, integer becomes i64
    // even inside option<>, and a plain wildcard becomes wildcard/0. The messages show the
    // normalised names. Letter case is kept, so F64 differs from f64, and a wildcard matches
    // nothing but the same wildcard.
    const Case cases[] = {
        {"f64", "array<f64>", "cannot connect pins with different data types (f64 != array<f64>)"},
        {"wildcard/0", "wildcard/1", "cannot connect pins with different data types (wildcard/0 != wildcard/1)"},
        {"wildcard/0", "array<wildcard/0>",
         "cannot connect pins with different data types (wildcard/0 != array<wildcard/0>)"},
        {"wildcard", "f64", "cannot connect pins with different data types (wildcard/0 != f64)"},
        {"f64", "F64", "cannot connect pins with different data types (f64 != F64)"},
        {"float", "f64", ""},
        {"option<integer>", "option<i64>", ""},
        {"wildcard", "wildcard/0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
        GraphV6 g;
        must_apply(g, node_add("s", "x", {}, {sock("out-0", c.source)}));
        must_apply(g, node_add("t", "x", {sock("in-0", c.target)}));
        auto r = g.connect(edge("s", "out-0", "t", "in-0"));
        // An empty message marks a pair that must connect; the test looks at the first character
        // because comparing the pointers would not compare the texts.
        if (*c.message == '\0') {
            EXPECT_TRUE(r.has_value());
        } else {
            ASSERT_FALSE(r.has_value());
            // A difference between data types is reported at the target input, unlike a mix of
            // flow and data, which is reported at the source output.
            EXPECT_EQ(r.error().report(), std::string("Error: ") + c.message + "\n  t in@in-0\n");
        }
    }
}

TEST(GraphV6Edit, ConnectionMultiplicity) {
    GraphV6 g;
    must_apply(g, node_add("s", "x", {}, {sock("f", "flow"), sock("g", "flow"), sock("d", "f64")}));
    must_apply(g, node_add("t", "x", {sock("f", "flow"), sock("d1", "f64"), sock("d2", "f64"), sock("d3", "f64")}));
    // Two flow outputs into one flow input; one data output into three inputs.
    for (const auto& e : {edge("s", "f", "t", "f"), edge("s", "g", "t", "f"), edge("s", "d", "t", "d1"),
                          edge("s", "d", "t", "d2"), edge("s", "d", "t", "d3")}) {
        must_apply(g, v::ConnectionAdd{e});
    }
    must_apply(g, v::ConnectionRemove{edge("s", "d", "t", "d2")});
    // Taking d2 out of the middle leaves d1 and d3 in their order, and the edges come grouped by
    // source output in socket order.
    const std::vector<Edge> expected = {edge("s", "f", "t", "f"), edge("s", "g", "t", "f"),
                                        edge("s", "d", "t", "d1"), edge("s", "d", "t", "d3")};
    EXPECT_EQ(g.edge_list(), expected);
    // The inverse puts the link back at the end of its lists.
    must_apply(g, v::ConnectionAdd{edge("s", "d", "t", "d2")});
    // Output d is the last one of s, and t has no outputs, so the end of d's link list is also the
    // end of the whole edge list.
    EXPECT_EQ(g.edge_list().back(), edge("s", "d", "t", "d2"));
}

TEST(GraphV6Edit, CommentsAreNotKeptInStepWithNodes) {
    GraphV6 g;
    must_apply(g, node_add("a", "x"));
    EXPECT_EQ(op_json(must_apply(g, v::CommentAdd{Comment{"k", "t", {"a"}, "red"}})), R"({"CommentRemove":"k"})");
    // A comment that names the node does not hold it back; connections do.
    must_apply(g, v::NodeRemove{"a"});
    ASSERT_EQ(g.comments().count("k"), 1u);
    // The comment still lists the id of the node that is gone.
    EXPECT_EQ(g.comments().at("k").nodes, std::vector<std::string>{"a"});

    // The inverse holds the old text and a null colour. Null means "leave as it is", so undoing a
    // text edit does not touch the colour.
    EXPECT_EQ(op_json(must_apply(g, v::CommentEdit{"k", "u", std::nullopt})),
              R"({"CommentEdit":{"id":"k","text":"t","color":null}})");
    EXPECT_EQ(op_json(must_apply(g, v::CommentRemove{"k"})),
              R"({"CommentAdd":{"id":"k","text":"u","nodes":["a"],"color":"red"}})");
    EXPECT_TRUE(g.comments().empty());
    // A graph without nodes takes a comment with an empty node list only.
    EXPECT_TRUE(g.add_comment(Comment{"e", "", {}, ""}).has_value());
    EXPECT_FALSE(g.add_comment(Comment{"f", "", {"a"}, ""}).has_value());
}

TEST(GraphV6Edit, SetInputFindsTheFirstInputOfThatId) {
    GraphV6 g;
    // Two inputs and an output share one id, with the values 1 and 2 telling the inputs apart.
    must_apply(g, node_add("n", "x", {sock("in-0", "f64", value(1)), sock("in-0", "f64", value(2))},
                           {sock("in-0", "f64")}));
    // The 1 in the inverse shows that the first input was the one cleared.
    EXPECT_EQ(op_json(must_apply(g, v::NodeSetInput{"n", "in-0", std::nullopt})),
              R"({"NodeSetInput":{"id":"n","socket":"in-0","value":1}})");
    const GraphNode& n = *g.node("n");
    EXPECT_FALSE(n.inputs[0].value.has_value());
    ASSERT_TRUE(n.inputs[1].value.has_value());
    EXPECT_EQ(n.inputs[1].value->get(), value(2));
}

// Replacing a node keeps each connection whose two sockets are still there (same side, same
// id, same type) and removes the others from both ends.
TEST(GraphV6Edit, ReplaceKeepsOnlyConnectionsWhoseSocketsRemain) {
    GraphV6 g;
    // One source output per kind of link, so the edges below can each meet a different fate: kept,
    // changed in type, or dropped.
    must_apply(g, node_add("src", "x", {}, {sock("f", "flow"), sock("d", "f64"), sock("e", "string")}));
    must_apply(g, node_add("n", "x", {sock("f", "flow"), sock("d", "f64"), sock("e", "string"), sock("s", "f64")},
                           {sock("f", "flow"), sock("d", "f64")}));
    must_apply(g, node_add("dst", "x", {sock("f", "flow"), sock("d", "f64")}));
    for (const auto& e : {edge("src", "f", "n", "f"), edge("src", "d", "n", "d"), edge("src", "e", "n", "e"),
                          edge("n", "f", "dst", "f"), edge("n", "d", "dst", "d"), edge("n", "d", "n", "s")}) {
        ASSERT_TRUE(g.connect(e).has_value());
    }
    // The replacement keeps the flow input and the data output, changes the type of the
    // data input, and drops the string input, the input fed by the node itself and the flow
    // output.
    auto r = g.replace_node(v::NodeReplace{"n", "y", {sock("f", "flow"), sock("d", "i64")}, {sock("d", "f64")}});
    ASSERT_TRUE(r.has_value());
    // Two of six connections are left. The one into d is lost although the id is still there,
    // because f64 became i64.
    const std::vector<Edge> expected = {edge("src", "f", "n", "f"), edge("n", "d", "dst", "d")};
    EXPECT_EQ(g.edge_list(), expected);

    // No link anywhere names a socket that is gone.
    const GraphNode& src = *g.node("src");
    // The nodes at the far ends were not replaced themselves, yet their link lists have to shrink
    // too, or they would point at sockets that no longer exist.
    EXPECT_EQ(src.output("f")->links.size(), 1u);
    EXPECT_TRUE(src.output("d")->links.empty());
    EXPECT_TRUE(src.output("e")->links.empty());
    EXPECT_TRUE(g.node("dst")->input("f")->links.empty());
    EXPECT_EQ(g.node("n")->output("d")->links.size(), 1u) << "the connection to itself went with the input";
    // NodeReplace has no position field, so the node keeps the one it had, here the default.
    EXPECT_EQ(g.node("n")->position, (v::Position{}));
    EXPECT_EQ(g.nodes().size(), 3u);
    // Every remaining connection can be removed, and then every node.
    for (const Edge& e : g.edge_list()) ASSERT_TRUE(g.disconnect(e).has_value());
    // Removal is refused while a socket of the node still has a link, so this passes only if the
    // replace and the disconnects cleared both ends.
    for (const char* id : {"src", "n", "dst"}) EXPECT_TRUE(g.remove_node(v::NodeRemove{id}).has_value()) << id;

    // The inverse carries the previous type and sockets, normalised, without links.
    ASSERT_TRUE(*r);
    // The first star opens the result and the second the optional inverse inside it, which the
    // line before checked.
    EXPECT_EQ(op_json(**r),
              R"({"NodeReplace":{"id":"n","type":"x","inputs":[{"id":"f","label":"f","valueType":"flow"},)"
              R"({"id":"d","label":"d","valueType":"f64"},{"id":"e","label":"e","valueType":"string"},)"
              R"({"id":"s","label":"s","valueType":"f64"}],)"
              R"("outputs":[{"id":"f","label":"f","valueType":"flow"},{"id":"d","label":"d","valueType":"f64"}]}})");
}

// A node with many sockets is looked up through a map of its socket ids; it must answer as
// the plain scan does: the first socket of an id, and the new sockets after a replace.
TEST(GraphEdit, WideNodesFindTheirSocketsAfterEveryChange) {
    GraphV6 g;
    must_apply(g, node_add("src", "t", {}, {sock("o", "f64")}));
    std::vector<Socket> inputs;
    // Input in-k sits at index k for 0 to 39, and the repeated in-5 follows at index 40.
    for (int i = 0; i < 40; ++i) inputs.push_back(sock("in-" + std::to_string(i), "f64"));
    inputs.push_back(sock("in-5", "f64"));  // a repeated id: the first one is meant
    must_apply(g, node_add("w", "t", inputs));

    // The node is looked up anew on each call, because later steps replace it, remove it and add
    // it again.
    const auto links_at = [&](std::size_t i) { return g.node("w")->inputs.at(i).links.size(); };
    must_apply(g, v::ConnectionAdd{edge("src", "o", "w", "in-5")});
    EXPECT_EQ(links_at(5), 1u);
    EXPECT_EQ(links_at(40), 0u);
    must_apply(g, v::NodeSetInput{"w", "in-39", JsonBox(value(7))});
    EXPECT_TRUE(g.node("w")->inputs[39].value.has_value());
    // There are 41 inputs, but the one at index 40 is the second in-5, so the id in-40 does not
    // exist.
    auto missing = g.connect(edge("src", "o", "w", "in-40"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "target pin not found");

    // Replaced in reverse order: the kept link moves with its socket, later lookups see the new order.
    std::vector<Socket> reversed(inputs.rbegin() + 1, inputs.rend());
    // Starting one past rbegin leaves out the repeated in-5, so 40 inputs remain and in-k now sits
    // at index 39 - k: in-5 at 34, in-7 at 32 and in-0 at 39.
    must_apply(g, v::NodeReplace{"w", "t", reversed, {}});
    EXPECT_EQ(links_at(34), 1u);  // in-5
    // The new sockets carry no values, so a value at index 39 can come only from this call; an
    // index kept from before the replace would have put it at 0.
    must_apply(g, v::NodeSetInput{"w", "in-0", JsonBox(value(1))});
    EXPECT_TRUE(g.node("w")->inputs[39].value.has_value());
    EXPECT_EQ(g.node("w")->inputs[39].id, "in-0");
    must_apply(g, v::ConnectionAdd{edge("src", "o", "w", "in-7")});
    EXPECT_EQ(links_at(32), 1u);
    // The kept link stays ahead of the new one, as both hang on the same output in the order they
    // were made.
    EXPECT_EQ(g.edge_list(), (std::vector<Edge>{edge("src", "o", "w", "in-5"), edge("src", "o", "w", "in-7")}));

    // Removed and added again in the same slot, with other sockets.
    must_apply(g, v::ConnectionRemove{edge("src", "o", "w", "in-5")});
    // Both links have to go before the node can be removed.
    must_apply(g, v::ConnectionRemove{edge("src", "o", "w", "in-7")});
    must_apply(g, v::NodeRemove{"w"});
    std::vector<Socket> others;
    for (int i = 0; i < 20; ++i) others.push_back(sock("x-" + std::to_string(i), "f64"));
    must_apply(g, node_add("w", "t", others));
    // The id w is the same but its sockets are new, so an old name must not be found through what
    // was remembered for the earlier node.
    EXPECT_FALSE(g.connect(edge("src", "o", "w", "in-5")).has_value());
    must_apply(g, v::ConnectionAdd{edge("src", "o", "w", "x-19")});
    // x-19 is the last of the 20 new inputs, so the lookup has to cover the new list to its end.
    EXPECT_EQ(links_at(19), 1u);
}

}  // namespace
}  // namespace exec_graph_toolbox::graphv6
