// The editable graph's model: the node store, replay of documents, the edge list, socket
// conversions and the type helpers.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-toolbox/graphv6.hpp"
#include "exec-graph-toolbox/tests/graphv6_test_support.hpp"
#include "exec-graph-toolbox/versions/load.hpp"

namespace exec_graph_toolbox::graphv6 {
namespace {

using namespace testing;
namespace v = versions;
using boost::json::value;
using registry::ContainerKind;
using registry::DataTypeId;

TEST(GraphV6Model, NewGraphIsEmptyAndSavesAsAnEmptyDocument) {
    const GraphV6 g = GraphV6::create();
    EXPECT_EQ(g.graph_type(), v::GraphType::generic);
    EXPECT_TRUE(g.nodes().empty());
    EXPECT_TRUE(g.edge_list().empty());
    EXPECT_TRUE(g.comments().empty());
    // A generic graph type and untouched metadata aren't written, so the text has just the version
    // and an empty list of operations.
    EXPECT_EQ(support::json::write_compact_json(v::graph_to_value(g.document())),
              R"({"vantorelVersion":"0.6.0","operations":[]})");
}

TEST(GraphV6Model, StoreReusesTheLastVacatedSlot) {
    GraphV6 g;
    // A, B and C take slots 1, 2 and 3. Removing B frees slot 2 and D moves into it, so store
    // order follows slots and not the order of adding.
    for (const char* id : {"A", "B", "C"}) must_apply(g, node_add(id, "x"));
    must_apply(g, v::NodeRemove{"B"});
    must_apply(g, node_add("D", "x"));
    EXPECT_EQ(store_order(g), (std::vector<std::string>{"A", "D", "C"}));

    const NodeKey d = *g.node_key("D");
    EXPECT_EQ(d.index, 2u);
    EXPECT_EQ(d.version, 3u) << "stored, removed, stored again";
    // The version is what makes a stale key detectable: slot 2 is occupied again, but by D at
    // version 3, so a key holding version 1 finds nothing instead of the wrong node.
    EXPECT_EQ(g.node(NodeKey{2, 1}), nullptr) << "B's key no longer resolves";

    // Two vacated slots: the later one is used first.
    must_apply(g, v::NodeRemove{"A"});
    must_apply(g, v::NodeRemove{"C"});
    must_apply(g, node_add("E", "x"));
    must_apply(g, node_add("F", "x"));
    must_apply(g, node_add("G", "x"));
    EXPECT_EQ(store_order(g), (std::vector<std::string>{"F", "D", "E", "G"}));
    EXPECT_EQ(g.node_key("G")->index, 4u);
}

// Wraps operations in a document with a version other than the one the graph saves, and with a
// label, so a test can tell what loading rewrites from what it keeps.
v::v0_6::JsonGraph document(std::vector<Operation> ops) {
    v::v0_6::JsonGraph doc;
    doc.vantorel_version = "0.6.1";
    doc.metadata.label = "L";
    doc.operations = std::move(ops);
    return doc;
}

TEST(GraphV6Model, ReplayKeepsTheOperationsThatTookEffect) {
    const Operation add_a = node_add("a", "x", {}, {sock("out-0", "float")});
    const Operation add_b = node_add("b", "x", {sock("in-0", "f64")});
    const Operation link = v::ConnectionAdd{edge("a", "out-0", "b", "in-0")};
    // The node was added at the default position and is moved to that same position, so the
    // operation succeeds without changing anything and must not reach the log.
    const Operation move_same = v::NodeMove{"a", {}};

    // Seven operations go in and three stay. The define and set-type operations have no effect on
    // this graph, and the move changes nothing. The link joins a `float` output to an `f64` input,
    // which works because both are normalised to the same type.
    auto g = v::parse_graph_v0_6<GraphV6>(document({v::DefineType{}, add_a, v::SetGraphType{}, add_b, move_same,
                                                    link, v::DefineNode{}}));
    ASSERT_TRUE(g.has_value()) << g.error().report();
    EXPECT_EQ(g->node_key("a")->index, 1u);
    EXPECT_EQ(g->node_key("b")->index, 2u);
    EXPECT_EQ(g->edge_list(), std::vector<Edge>{edge("a", "out-0", "b", "in-0")});
    ASSERT_EQ(g->operations().size(), 3u);
    EXPECT_EQ(op_json(g->operations()[0]), op_json(add_a)) << "the log keeps \"float\"";
    EXPECT_EQ(op_json(g->operations()[1]), op_json(add_b));
    EXPECT_EQ(op_json(g->operations()[2]), op_json(link));
    // The version comes from the graph and not from the loaded document, which said 0.6.1; the
    // metadata is carried over.
    EXPECT_EQ(g->document().vantorel_version, "0.6.0");
    EXPECT_EQ(g->document().metadata.label, "L");

    // The saved document loads back into the same graph.
    const std::string text = support::json::write_compact_json(v::graph_to_value(g->document()));
    auto again = v::parse_graph_document<GraphV6>(text);
    ASSERT_TRUE(again.has_value()) << again.error().report();
    EXPECT_EQ(state_json(*again), state_json(*g));
}

TEST(GraphV6Model, ReplayFailsWithTheFailingOperationsError) {
    // The first two adds succeed and the connection fails because `a` has no sockets. Loading then
    // yields no graph at all, not the part built so far, and the report names the pin looked for.
    auto g = v::parse_graph_v0_6<GraphV6>(document({node_add("a", "x"), node_add("b", "x"),
                                                    v::ConnectionAdd{edge("a", "out-0", "b", "in-0")},
                                                    node_add("c", "x")}));
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().report(), "Error: source pin not found\n  a out@out-0\n");
}

TEST(GraphV6Model, ModelHoldsNormalisedTypes) {
    GraphV6 g;
    // Both inputs are named `in-0` on purpose. A lookup by id couldn't tell them apart, so the
    // checks below go by index.
    must_apply(g, node_add("n", "x", {sock("in-0", "float", value(1.5)), sock("in-0", "integer")},
                           {sock("out-0", "array<float>")}));
    const GraphNode& n = *g.node("n");
    EXPECT_EQ(n.inputs[0].data_type, DataTypeName::named("f64"));
    EXPECT_EQ(n.inputs.size(), 2u) << "sockets with the same id are both kept";
    EXPECT_EQ(socket_to_document(n.inputs[1], g.socket_origin(n, true, 1)).value_type, "i64");
    EXPECT_EQ(socket_to_document(n.outputs[0], g.socket_origin(n, false, 0)).value_type, "array<f64>");
    EXPECT_EQ(socket_pin_spec(n.inputs[0], g.socket_origin(n, true, 0)).type.data, "f64");
    // The result lines up with the sockets by position: an input without a constant gives an empty
    // optional instead of being left out.
    const auto values = socket_values(n.inputs);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0]->get(), value(1.5));
    EXPECT_FALSE(values[1].has_value());

    // The log keeps the texts as given; the inverse of a removal carries the normalised ones.
    EXPECT_EQ(std::get<v::NodeAdd>(g.operations().back()).node.inputs[0].value_type, "float");
    // The inverse is built from the model for the types, so it says `f64` where the log entry said
    // `float`. Applying it gives the same graph but not the same log text.
    const Operation inverse = must_apply(g, v::NodeRemove{"n"});
    const v::Node& removed = std::get<v::NodeAdd>(inverse).node;
    EXPECT_EQ(removed.inputs[0].value_type, "f64");
    EXPECT_EQ(removed.outputs[0].value_type, "array<f64>");

    // A container can't hold another container. The failure carries a message only, which is why
    // `message()` is compared here and not a report.
    auto bad = socket_from_document(sock("s", "option<array<f64>>"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "invalid data type: option<array<f64>>");
}

// A socket's label and description are read from the log entry that made its node's sockets:
// the node's add, then its latest replace; the inverses, a copy of the graph and the state
// after an undo read them alike.
TEST(GraphV6Model, SocketTextsComeFromTheEntryThatMadeThem) {
    const auto labelled = [](std::string id, std::string label, std::optional<std::string> description) {
        Socket s = sock(std::move(id), "i64");
        s.label = std::move(label);
        s.description = std::move(description);
        return s;
    };
    // Reads through `socket_origin` and shows a missing description as `-`, so that it can be told
    // from an empty one.
    const auto texts = [](const GraphV6& g, bool input, std::size_t i) {
        const GraphNode& n = *g.node("n");
        const Socket& origin = g.socket_origin(n, input, i);
        return origin.label + "|" + origin.description.value_or("-");
    };
    GraphV6 g;
    must_apply(g, node_add("n", "x", {labelled("in-0", "A", "first"), labelled("in-1", "B", std::nullopt)},
                           {labelled("out-0", "Sum", "the sum")}));
    // Puts a later entry in the log, so the texts of `n` can't be found by simply taking the last
    // operation.
    must_apply(g, node_add("other", "x"));
    EXPECT_EQ(texts(g, true, 0), "A|first");
    EXPECT_EQ(texts(g, true, 1), "B|-");
    EXPECT_EQ(texts(g, false, 0), "Sum|the sum");
    const std::string added = state_json(g);

    // The replacement has one input and no outputs. Its inverse must therefore bring back the
    // second input and the output along with their texts, which the node no longer holds.
    const Operation undo = must_apply(g, v::NodeReplace{"n", "y", {labelled("in-0", "C", "again")}, {}});
    EXPECT_EQ(texts(g, true, 0), "C|again");
    const auto& inverse = std::get<v::NodeReplace>(undo);
    ASSERT_EQ(inverse.inputs.size(), 2u);
    EXPECT_EQ(inverse.inputs[0].label, "A");
    EXPECT_EQ(inverse.inputs[0].description, "first");
    EXPECT_EQ(inverse.outputs.at(0).label, "Sum");

    // Copied while the replace is in effect and read again after the undo. Were the log shared
    // between copies, undoing in `g` could change what `copy` reports.
    const GraphV6 copy = g;
    EXPECT_EQ(texts(copy, true, 0), "C|again");
    must_apply(g, undo);
    EXPECT_EQ(state_json(g), added);
    EXPECT_EQ(texts(copy, true, 0), "C|again") << "the copy keeps its own log";

    // A removal takes the node's texts from the graph too, so its inverse has to carry them in
    // full; the sockets read them from that add once it is applied.
    const Operation readd = must_apply(g, v::NodeRemove{"n"});
    const v::Node& removed = std::get<v::NodeAdd>(readd).node;
    EXPECT_EQ(removed.inputs.at(1).label, "B");
    EXPECT_EQ(removed.outputs.at(0).description, "the sum");
    must_apply(g, readd);
    EXPECT_EQ(texts(g, false, 0), "Sum|the sum");
}

TEST(GraphV6Model, SocketPinSpecs) {
    struct Case {
        const char* type;
        specs::CatalogPinType pin;
        specs::PinContainer container;
    };
    using Tag = specs::CatalogPinType::Tag;
    // The type text splits into a kind and a container. The name is filled in for data types alone
    // and the number for wildcards alone; `option<wildcard/4>` gives Wildcard, 4 and Option.
    const Case cases[] = {
        {"flow", {Tag::Flow, "", 0}, specs::PinContainer::Single},
        {"option<wildcard/4>", {Tag::Wildcard, "", 4}, specs::PinContainer::Option},
        {"array<vec3>", {Tag::Data, "vec3", 0}, specs::PinContainer::Array},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        Socket s = sock("p", c.type, value(3));
        s.label = "Label";
        s.description = "help";
        const specs::PinSpec pin = socket_pin_spec(*socket_from_document(s), s);
        EXPECT_EQ(pin.label, "Label");
        EXPECT_EQ(pin.help_text, "help");
        EXPECT_EQ(pin.type, c.pin);
        EXPECT_EQ(pin.container, c.container);
        EXPECT_EQ(pin.count, specs::PinCount::One);
        EXPECT_FALSE(pin.default_count.has_value());
        EXPECT_FALSE(pin.default_value.has_value()) << "the socket's value is no default";
        EXPECT_FALSE(pin.is_const);
    }
}

TEST(GraphV6Model, ResolveTypeNames) {
    registry::TypeTable types;
    const auto f64 = *types.add_type_name("f64");
    ASSERT_TRUE(types.add_alias("number", f64).has_value());
    // Parsing and lookup are separate steps. Parsing turns `float` into `f64`, so it resolves
    // although the table has no such name, while `number` is found through the table's alias.
    // `vec3` parses but isn't registered, which gives an empty result and not an error.
    const auto resolve = [&](const char* text) { return resolve_type_name(types, *parse_type_name(text)); };
    EXPECT_EQ(resolve("flow"), DataTypeId::flow());
    EXPECT_EQ(resolve("array<wildcard/3>"), DataTypeId::wildcard(3, ContainerKind::Array));
    EXPECT_EQ(resolve("option<float>"), DataTypeId::concrete(f64, ContainerKind::Option));
    EXPECT_EQ(resolve("array<number>"), DataTypeId::concrete(f64, ContainerKind::Array));
    EXPECT_EQ(resolve("vec3"), std::nullopt);
}

TEST(GraphV6Model, BindWildcardTypes) {
    // Wildcard 2 has no entry and stays as written. A bare `wildcard` is read as number 0 and
    // becomes `i64`. A type without a wildcard keeps its exact text, so `float` isn't rewritten to
    // `f64`.
    const WildcardNames names = {{0, "i64"}, {1, "f64"}};
    const std::pair<const char*, const char*> cases[] = {
        {"wildcard/2", "wildcard/2"},     {"option<wildcard/0>", "option<i64>"}, {"wildcard/1", "f64"},
        {"array<wildcard/1>", "array<f64>"}, {"wildcard", "i64"},             {"flow", "flow"},
        {"f64", "f64"},                   {"float", "float"},
    };
    for (const auto& [before, after] : cases) {
        Socket s = sock("s", before);
        ASSERT_TRUE(bind_wildcard_types(s, names).has_value()) << before;
        EXPECT_EQ(s.value_type, after) << before;
    }
    // The text is parsed before anything is replaced, so a malformed type fails even though it
    // contains no wildcard.
    Socket bad = sock("s", "array<>");
    auto r = bind_wildcard_types(bad, names);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().report(), "Error: unable to parse data type: invalid data type: array<>\n");
}

}  // namespace
}  // namespace exec_graph_toolbox::graphv6
