// Macros in the editable graph: instance expansion, the node type of a macro graph, and
// what a graph refers to outside itself.

#include <algorithm>
#include <initializer_list>
#include <optional>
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
using registry::DataTypeId;
using signature::PinContainer;
using signature::PinKind;
using signature::PinType;
using signature::Signature;

// Registers three scalar names and keeps their ids beside the table that issued them. The order of
// members matters: default member initializers run in declaration order, so `table` has to come
// before the ids that are made by calling it. An id is meant for use with this table, which is why
// tests pass `ty.table` together with signatures built from `ty`.
struct Types {
    registry::TypeTable table;
    registry::ScalarDataTypeId f64 = *table.add_type_name("f64");
    registry::ScalarDataTypeId i64 = *table.add_type_name("i64");
    registry::ScalarDataTypeId string = *table.add_type_name("string");

    // Wraps a scalar id as a full type with no container given, the form that `inputs_of` and
    // `outputs_of` take for a plain `f64` pin.
    DataTypeId t(registry::ScalarDataTypeId s) const { return DataTypeId::concrete(s); }
};

// entry (flow, f64) -> add -> exit (flow, f64)
GraphV6 adder_macro() {
    GraphV6 m;
    must_apply(m, node_add("entry", "macro/entry", {}, {sock("out-0", "flow"), sock("out-1", "f64")}));
    // The constant 9 sits on an input that is also wired to the entry. It lets the first test tell
    // the macro's own constant from what the instance supplies: after expansion the input must
    // hold no value at all.
    must_apply(m, node_add("add", "math/add", {sock("in-0", "flow"), sock("in-1", "f64", value(9))},
                           {sock("out-0", "flow"), sock("out-1", "f64")}));
    must_apply(m, node_add("exit", "macro/exit", {sock("in-0", "flow"), sock("in-1", "f64")}));
    // The edges name sockets of all three nodes, so they come after the node adds; a connection
    // whose source pin can't be found fails to apply.
    for (const auto& e : {edge("entry", "out-0", "add", "in-0"), edge("entry", "out-1", "add", "in-1"),
                          edge("add", "out-0", "exit", "in-0"), edge("add", "out-1", "exit", "in-1")}) {
        must_apply(m, v::ConnectionAdd{e});
    }
    // The comment is attached to `add` inside the macro. The host must end up with no comments
    // after expansion, so this shows that the body's comments are left behind.
    must_apply(m, v::CommentAdd{Comment{"c", "inside", {"add"}, "red"}});
    return m;
}

// Lists the pins in the same order as the sockets of the instance: position 0 is the flow pin
// (`in-0`, `out-0`) and position 1 the f64 pin (`in-1`, `out-1`). Changing the sockets of
// `adder_macro` or `host_with_instance` means changing this too.
Signature flow_f64_signature(const Types& ty) {
    return Signature{}.inputs_of({DataTypeId::flow(), ty.t(ty.f64)}).outputs_of({DataTypeId::flow(), ty.t(ty.f64)});
}

// A -> m1 -> B, every socket of m1 connected.
GraphV6 host_with_instance(const char* instance_type = "my/adder") {
    GraphV6 g;
    must_apply(g, node_add("A", "x", {}, {sock("out-0", "flow"), sock("out-1", "f64")}));
    // `m1` is added second, so it takes slot 2, between A and B. Its `in-1` has no constant. The
    // first test relies on both facts, for the store order and for the cleared value.
    must_apply(g, node_add("m1", instance_type, {sock("in-0", "flow"), sock("in-1", "f64")},
                           {sock("out-0", "flow"), sock("out-1", "f64")}));
    must_apply(g, node_add("B", "x", {sock("in-0", "flow"), sock("in-1", "f64")}));
    for (const auto& e : {edge("A", "out-0", "m1", "in-0"), edge("A", "out-1", "m1", "in-1"),
                          edge("m1", "out-0", "B", "in-0"), edge("m1", "out-1", "B", "in-1")}) {
        must_apply(g, v::ConnectionAdd{e});
    }
    return g;
}

TEST(GraphV6Macro, InstanceIsReplacedByTheMacroBody) {
    const Types ty;
    const GraphV6 macro = adder_macro();
    // Taken before expansion and compared at the end, so that any change the expansion made to the
    // macro graph would show up as different text.
    const std::string macro_before = state_json(macro);
    GraphV6 host = host_with_instance();
    // The log already holds 3 node adds and 4 connections, so 7 here and 19 after the 12
    // operations of the expansion.
    const std::size_t logged = host.operations().size();

    ASSERT_TRUE(expand_macro_instance(host, "m1", ty.table, flow_f64_signature(ty), macro).has_value());
    // Removing `m1` frees slot 2 and `m1::add` is stored into it, which keeps it between A and B.
    // The entry and exit nodes get no counterpart in the host; their edges are joined to whatever
    // was wired to the instance.
    EXPECT_EQ(store_order(host), (std::vector<std::string>{"A", "m1::add", "B"}));
    const std::vector<Edge> expected = {edge("A", "out-0", "m1::add", "in-0"), edge("A", "out-1", "m1::add", "in-1"),
                                        edge("m1::add", "out-0", "B", "in-0"), edge("m1::add", "out-1", "B", "in-1")};
    EXPECT_EQ(host.edge_list(), expected);
    EXPECT_FALSE(host.node("m1::add")->input("in-1")->value.has_value())
        << "the instance input had no constant, so the macro's own is cleared";
    EXPECT_TRUE(host.comments().empty());
    // 4 disconnections, 1 removal, 1 node, 2 set inputs, 4 connections.
    EXPECT_EQ(host.operations().size(), logged + 12);
    EXPECT_EQ(state_json(macro), macro_before);

    // The expanded host saves as a document that replays into the same graph.
    GraphV6 replayed;
    // Replaying the log through `apply_operation` into an empty graph proves that expansion
    // recorded each change it made. A change made to the nodes but not logged would leave
    // `replayed` different from `host`.
    for (const Operation& op : host.operations()) ASSERT_TRUE(apply_operation(replayed, op).has_value());
    EXPECT_EQ(state_json(replayed), state_json(host));
}

TEST(GraphV6Macro, InstanceConstantsReachEveryFedInput) {
    const Types ty;
    GraphV6 macro;
    // One entry output feeds both `p` and `q`, and the instance input has a constant but no edge.
    // The constant therefore has to be copied to each fed input, 5 on `m::p` and 5 on `m::q`, and
    // no links may be left behind.
    must_apply(macro, node_add("entry", "macro/entry", {}, {sock("out-0", "f64")}));
    must_apply(macro, node_add("p", "x", {sock("in-0", "f64")}));
    must_apply(macro, node_add("q", "x", {sock("in-0", "f64")}));
    must_apply(macro, node_add("exit", "macro/exit"));
    must_apply(macro, v::ConnectionAdd{edge("entry", "out-0", "p", "in-0")});
    must_apply(macro, v::ConnectionAdd{edge("entry", "out-0", "q", "in-0")});

    GraphV6 host;
    must_apply(host, node_add("m", "my/macro", {sock("in-0", "f64", value(5))}));
    ASSERT_TRUE(expand_macro_instance(host, "m", ty.table, Signature{}.input(ty.t(ty.f64)), macro).has_value());
    for (const char* id : {"m::p", "m::q"}) {
        const GraphSocket& in = *host.node(id)->input("in-0");
        // The assertion guards the dereference on the next line, since an input without a constant
        // holds an empty optional.
        ASSERT_TRUE(in.value.has_value()) << id;
        EXPECT_EQ(in.value->get(), value(5)) << id;
        EXPECT_TRUE(in.links.empty()) << id;
    }
}

TEST(GraphV6Macro, LocalVariablesAreRenamedPerInstance) {
    const Types ty;
    GraphV6 macro;
    // The variable's name is the string constant on a socket, at input 1 for the set node because
    // input 0 is its flow pin, and at input 0 for the get nodes. The four nodes cover a local set,
    // a local get, a global get and a local get whose name isn't a string.
    must_apply(macro, node_add("set", "variable/set/local", {sock("in-0", "flow"), sock("in-1", "string", value("x"))}));
    must_apply(macro, node_add("get", "variable/get/local", {sock("in-0", "string", value("x"))}));
    must_apply(macro, node_add("other", "variable/get/global", {sock("in-0", "string", value("x"))}));
    must_apply(macro, node_add("num", "variable/get/local", {sock("in-0", "string", value(3))}));

    GraphV6 host;
    must_apply(host, node_add("m1", "my/vars"));
    must_apply(host, node_add("m2", "my/vars"));
    // Both instances expand from the same macro, so without renaming they would share the local
    // variable `x`. Prefixing the name with the instance id gives `m1::x` and `m2::x`, while the
    // set and get within one instance still agree on the name. The global `x` and the number 3
    // stay as they were.
    for (const char* id : {"m1", "m2"}) ASSERT_TRUE(expand_macro_instance(host, id, ty.table, Signature{}, macro));
    // Returns the constant by value and dereferences the node and the optional unchecked, so it
    // suits only inputs known to have a value.
    const auto constant = [&](std::string id, std::size_t input) { return host.node(id)->inputs[input].value->get(); };
    EXPECT_EQ(constant("m1::set", 1), value("m1::x"));
    EXPECT_EQ(constant("m2::set", 1), value("m2::x"));
    EXPECT_EQ(constant("m1::get", 0), value("m1::x"));
    EXPECT_EQ(constant("m2::other", 0), value("x"));
    EXPECT_EQ(constant("m1::num", 0), value(3));
}

TEST(GraphV6Macro, BoundWildcardsGiveInnerSocketsTheirTypes) {
    const Types ty;
    GraphV6 macro;
    must_apply(macro, node_add("entry", "macro/entry", {}, {sock("out-0", "wildcard/0")}));
    must_apply(macro, node_add("n", "x", {sock("in-0", "wildcard/0"), sock("in-1", "array<wildcard/0>")},
                               {sock("out-0", "wildcard/1")}));
    must_apply(macro, v::ConnectionAdd{edge("entry", "out-0", "n", "in-0")});
    // The signature's single input is wildcard 0, so the type on the instance's `in-0` decides
    // what wildcard 0 stands for inside the body. Nothing here mentions wildcard 1, which
    // therefore stays unbound in both cases.
    const Signature sig = Signature{}.input_pin(PinType{{}, PinKind::wildcard(0), false, PinContainer::Single});

    // Each case pairs the type on the instance's socket with the types expected on `m::n` for
    // `in-0`, `in-1` and `out-0`. With `f64`, `array<wildcard/0>` turns into `array<f64>`, so the
    // binding reaches inside containers. An instance socket that is itself still `wildcard/0`
    // leaves the inner types as written.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"f64", {"f64", "array<f64>", "wildcard/1"}},
        {"wildcard/0", {"wildcard/0", "array<wildcard/0>", "wildcard/1"}},
    };
    for (const auto& [instance_type, inner] : cases) {
        SCOPED_TRACE(instance_type);
        GraphV6 host;
        must_apply(host, node_add("m", "my/generic", {sock("in-0", instance_type)}));
        ASSERT_TRUE(expand_macro_instance(host, "m", ty.table, sig, macro).has_value());
        const GraphNode& n = *host.node("m::n");
        // The model holds parsed types, so the socket is turned back into document form to compare
        // its type as text. `socket_origin` must be asked with the same side and index as the
        // socket passed beside it.
        EXPECT_EQ(socket_to_document(n.inputs[0], host.socket_origin(n, true, 0)).value_type, inner[0]);
        EXPECT_EQ(socket_to_document(n.inputs[1], host.socket_origin(n, true, 1)).value_type, inner[1]);
        EXPECT_EQ(socket_to_document(n.outputs[0], host.socket_origin(n, false, 0)).value_type, inner[2]);
    }
}

TEST(GraphV6Macro, NestedInstancesGetPathIds) {
    const Types ty;
    GraphV6 outer;
    must_apply(outer, node_add("inner", "my/adder", {sock("in-0", "flow"), sock("in-1", "f64")},
                               {sock("out-0", "flow"), sock("out-1", "f64")}));
    GraphV6 host;
    must_apply(host, node_add("m1", "my/outer"));
    // One call expands one level: the nested instance arrives in the host as an ordinary node
    // named `m1::inner`, still of type `my/adder`. That id exists only after this call, so the
    // outer instance has to be expanded first.
    ASSERT_TRUE(expand_macro_instance(host, "m1", ty.table, Signature{}, outer).has_value());
    ASSERT_TRUE(expand_macro_instance(host, "m1::inner", ty.table, flow_f64_signature(ty), adder_macro()));
    // Each expansion puts the instance's id and `::` in front of the inner id, so `m1` and `inner`
    // followed by `add` become `m1::inner::add`. The instance nodes themselves are gone.
    EXPECT_EQ(store_order(host), std::vector<std::string>{"m1::inner::add"});
}

// An entry output wired straight to an exit input: whatever fed the instance input feeds
// whatever the instance output fed; without a source, the instance's constant goes there.
TEST(GraphV6Macro, EntryWiredToExitPassesThrough) {
    const Types ty;
    GraphV6 macro;
    must_apply(macro, node_add("entry", "macro/entry", {}, {sock("out-0", "f64"), sock("out-1", "flow")}));
    must_apply(macro, node_add("exit", "macro/exit", {sock("in-0", "f64"), sock("in-1", "flow")}));
    must_apply(macro, v::ConnectionAdd{edge("entry", "out-0", "exit", "in-0")});
    must_apply(macro, v::ConnectionAdd{edge("entry", "out-1", "exit", "in-1")});
    const Signature sig = Signature{}.inputs_of({ty.t(ty.f64), DataTypeId::flow()}).outputs_of({ty.t(ty.f64), DataTypeId::flow()});

    GraphV6 host;
    must_apply(host, node_add("S1", "x", {}, {sock("out-0", "f64"), sock("go", "flow")}));
    must_apply(host, node_add("S2", "x", {}, {sock("go", "flow")}));
    must_apply(host, node_add("m", "my/wire", {sock("in-0", "f64"), sock("in-1", "flow")},
                              {sock("out-0", "f64"), sock("out-1", "flow")}));
    must_apply(host, node_add("T1", "x", {sock("in-0", "f64"), sock("in-1", "flow")}));
    must_apply(host, node_add("T2", "x", {sock("in-0", "f64")}));
    // The flow input `in-1` takes two sources, S1 and S2, while the data output `out-0` feeds two
    // targets, T1 and T2. This covers joining many sources to one target as well as one source to
    // many targets.
    for (const auto& e : {edge("S1", "out-0", "m", "in-0"), edge("S1", "go", "m", "in-1"), edge("S2", "go", "m", "in-1"),
                          edge("m", "out-0", "T1", "in-0"), edge("m", "out-0", "T2", "in-0"),
                          edge("m", "out-1", "T1", "in-1")}) {
        must_apply(host, v::ConnectionAdd{e});
    }
    ASSERT_TRUE(expand_macro_instance(host, "m", ty.table, sig, macro).has_value());
    // Each source of an instance input is joined to each target of the output it is wired to: 1
    // source by 2 targets for the data pins and 2 sources by 1 target for the flow pins, giving 2
    // edges each.
    const std::vector<Edge> expected = {edge("S1", "out-0", "T1", "in-0"), edge("S1", "out-0", "T2", "in-0"),
                                        edge("S1", "go", "T1", "in-1"), edge("S2", "go", "T1", "in-1")};
    EXPECT_EQ(host.edge_list(), expected);
    EXPECT_EQ(host.node("m"), nullptr);

    GraphV6 constant;
    must_apply(constant, node_add("m", "my/wire", {sock("in-0", "f64", value(5)), sock("in-1", "flow")},
                                  {sock("out-0", "f64"), sock("out-1", "flow")}));
    // T has its own constant 1 under the edge from `m`. Once the instance is gone nothing feeds
    // the input, and the instance's 5 must replace the 1 rather than let the old value show
    // through.
    must_apply(constant, node_add("T", "x", {sock("in-0", "f64", value(1))}));
    must_apply(constant, v::ConnectionAdd{edge("m", "out-0", "T", "in-0")});
    ASSERT_TRUE(expand_macro_instance(constant, "m", ty.table, sig, macro).has_value());
    EXPECT_TRUE(constant.edge_list().empty());
    EXPECT_EQ(constant.node("T")->inputs[0].value->get(), value(5));
}

TEST(GraphV6Macro, Failures) {
    const Types ty;
    GraphV6 two_entries = adder_macro();
    must_apply(two_entries, node_add("entry2", "macro/entry"));
    GraphV6 two_exits = adder_macro();
    must_apply(two_exits, node_add("exit2", "macro/exit"));
    // Moves and constants set after a node was added expand (an expression's graph holds
    // them); an operation that takes something away does not.
    GraphV6 removed = adder_macro();
    must_apply(removed, node_add("spare", "math/add"));
    // Adding and removing `spare` leaves the same nodes as `adder_macro`, so the graph's state
    // gives no sign of it. The case fails because expansion looks at the macro's operations and
    // meets a NodeRemove there.
    must_apply(removed, v::NodeRemove{"spare"});
    GraphV6 bad_type;
    // Put straight into the document's operations instead of going through `apply_operation`, so
    // `array<>` is still unparsed text when the expansion meets it.
    bad_type.document().operations.push_back(node_add("n", "x", {sock("in-0", "array<>")}));

    // Wildcard 0 must implement `Ord`. `Types` registers names without giving them any traits, so
    // binding it to f64 breaks the constraint.
    Signature ord = Signature{}
                        .input_pin(PinType{{}, PinKind::wildcard(0), false, PinContainer::Single})
                        .constraint(0, "Ord");

    const Signature flow_f64 = Signature{}.inputs_of({DataTypeId::flow(), ty.t(ty.f64)});
    const std::vector<Socket> flow_f64_sockets = {sock("in-0", "flow"), sock("in-1", "f64")};
    // One failing expansion. `macro` is a plain pointer to a graph declared above in the test, so
    // those graphs must outlive the table of cases.
    struct Case {
        const char* name;
        const char* instance;
        std::optional<std::vector<Socket>> inputs;  // none: no instance node
        Signature signature;
        const GraphV6* macro;
        const char* report;
    };
    const GraphV6 adder = adder_macro();
    // Apart from its own fault each case is kept valid, so that the expected error is the one
    // reached; the two-entry and two-exit cases, for example, use sockets that match their
    // signature. The report gives the message and then the location, one indented line per part of
    // the id: `p::m` becomes `p` and `m`. Only the unregistered type also names the pin, as
    // `in@in-1`; the other failures stop at the instance.
    const Case cases[] = {
        {"missing instance", "missing", std::nullopt, Signature{}, &adder, "Error: node does not exist\n  missing\n"},
        {"unregistered type", "p::m", std::vector<Socket>{sock("in-0", "flow"), sock("in-1", "array<foo>")}, flow_f64, &adder,
         "Error: data type `array<foo>` not found\n  p\n  m in@in-1\n"},
        {"signature", "m", std::vector<Socket>{sock("in-0", "f64"), sock("in-1", "f64"), sock("in-2", "f64")},
         Signature{}.input(ty.t(ty.f64)).input(ty.t(ty.f64)), &adder, "Error: expected 2 inputs, got 3\n  m\n"},
        {"trait", "m", std::vector<Socket>{sock("in-0", "f64")}, ord, &adder, "Error: type `f64` does not implement `Ord`\n  m\n"},
        {"two entries", "m", flow_f64_sockets, flow_f64, &two_entries, "Error: multiple entry nodes\n  m\n"},
        {"two exits", "m", flow_f64_sockets, flow_f64, &two_exits, "Error: multiple exit nodes\n  m\n"},
        {"bad socket type", "m", std::vector<Socket>{}, Signature{}, &bad_type,
         "Error: unable to parse data type: invalid data type: array<>\n  m\n"},
        {"non-canonical macro", "m", flow_f64_sockets, flow_f64, &removed,
         "Error: unsupported operation in macro graph: NodeRemove\n  m\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GraphV6 host;
        // The missing-instance case leaves the host empty, so the lookup of the id fails before
        // the signature or the macro could matter.
        if (c.inputs) must_apply(host, node_add(c.instance, "my/macro", *c.inputs));
        auto r = expand_macro_instance(host, c.instance, ty.table, c.signature, *c.macro);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().report(), c.report);
    }
}

TEST(GraphV6Macro, TunnelsDescribeTheMacroNodeType) {
    GraphV6 m;
    m.document().metadata.type = "flow/decorators/fail";
    m.document().metadata.help_text = "help";
    must_apply(m, node_add("x", "math/add"));
    // `sock` uses the id as the label, so a different label and a description are set here to show
    // that both texts travel from the tunnel's socket into the pin spec.
    Socket a = sock("out-1", "f64");
    a.label = "A";
    a.description = "the A";
    must_apply(m, node_add("en", "macro/entry", {}, {sock("out-0", "flow"), a}));
    must_apply(m, node_add("ex", "macro/exit", {sock("in-0", "flow"), sock("in-1", "array<float>")}));
    // The sides swap: the entry's outputs are what the body receives, so they become the node
    // type's inputs, and the exit's inputs become its outputs. The unrelated `math/add` node adds
    // no pins.
    auto spec = macro_tunnels(m);
    ASSERT_TRUE(spec.has_value()) << spec.error().report();
    EXPECT_EQ(spec->type, "flow/decorators/fail");
    EXPECT_EQ(spec->category, "");
    EXPECT_EQ(spec->label, "");
    EXPECT_EQ(spec->help_text, "help");
    EXPECT_FALSE(spec->deprecated.has_value());
    EXPECT_EQ(spec->theme, specs::Color::Purple);
    EXPECT_TRUE(spec->traits.empty());
    EXPECT_TRUE(spec->agent_types.empty());
    ASSERT_EQ(spec->inputs.size(), 2u);
    EXPECT_EQ(spec->inputs[0].type.tag, specs::CatalogPinType::Tag::Flow);
    EXPECT_EQ(spec->inputs[1].type, (specs::CatalogPinType{specs::CatalogPinType::Tag::Data, "f64", 0}));
    EXPECT_EQ(spec->inputs[1].label, "A");
    EXPECT_EQ(spec->inputs[1].help_text, "the A");
    ASSERT_EQ(spec->outputs.size(), 2u);
    // `array<float>` is split into a data type and a container, and the alias is normalised on the
    // way: `f64` in the type, Array in the container.
    EXPECT_EQ(spec->outputs[1].type.data, "f64");
    EXPECT_EQ(spec->outputs[1].container, specs::PinContainer::Array);

    // A node type needs exactly one entry and one exit. The three graphs have an entry without an
    // exit, one entry with two exits, and neither, and all give the same error.
    GraphV6 no_exit;
    must_apply(no_exit, node_add("en", "macro/entry"));
    GraphV6 two_exits = m;
    must_apply(two_exits, node_add("ex2", "macro/exit"));
    const GraphV6 empty;
    // The list type is spelled out because the pointers differ: `empty` is const and the other two
    // aren't, so a bare braced list would have no single type to deduce.
    for (const GraphV6* g : std::initializer_list<const GraphV6*>{&no_exit, &two_exits, &empty}) {
        auto r = macro_tunnels(*g);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().report(), "Error: invalid number of entry/exit tunnels\n");
    }
}

// Flattens references to `kind:payload` strings in the order given, so groups can be compared as
// text. Custom data types carry a number and the other kinds a name.
std::vector<std::string> texts(std::vector<GraphReference> refs) {
    std::vector<std::string> out;
    for (const auto& r : refs) {
        switch (r.kind) {
        case GraphReference::Kind::CustomDataType: out.push_back("type:" + std::to_string(r.type_number)); break;
        case GraphReference::Kind::CustomNode: out.push_back("node:" + r.name); break;
        case GraphReference::Kind::AgentName: out.push_back("agent:" + r.name); break;
        case GraphReference::Kind::TaskName: out.push_back("task:" + r.name); break;
        }
    }
    return out;
}

TEST(GraphV6Macro, ReferencedAgentsAndTasks) {
    GraphV6 g;
    // Only `type` followed by digits that fit 32 bits counts. `type42` gives 42, `type007` gives 7
    // and `type4294967295`, on an output, is the largest value accepted; one more overflows and is
    // skipped. `typeX`, the bare `type` and the array are skipped too.
    must_apply(g, node_add("t", "x",
                           {sock("a", "type42"), sock("b", "type007"), sock("c", "typeX"), sock("d", "array<type3>"),
                            sock("e", "type"), sock("f", "type4294967296")},
                           {sock("o", "type4294967295")}));
    // The part after `custom/` must be a usable name: `abc-1` is reported, while the empty name
    // and the one with a space are dropped.
    for (const char* type : {"custom/abc-1", "custom/", "custom/a b"}) must_apply(g, node_add(type, type));
    // Names are taken from string constants, with duplicates merged and the result sorted: bob,
    // alice, alice becomes alice, bob. `bad name` and the number 5 are dropped. `carol` counts
    // although its socket is an array, because other sockets here have the exact type `agent`.
    must_apply(g, node_add("agents", "x",
                           {sock("a", "agent", value("bob")), sock("b", "agent", value("alice")),
                            sock("c", "agent", value("alice")), sock("d", "agent", value("bad name")),
                            sock("e", "array<agent>", value("carol")), sock("f", "agent", value(5))}));
    // Both nodes have a `task` socket, but only the one of type `flow/task` yields a reference, so
    // `guard` must not appear.
    must_apply(g, node_add("task1", "flow/task", {sock("in-0", "task", value("patrol"))}));
    must_apply(g, node_add("task2", "flow/other", {sock("in-0", "task", value("guard"))}));

    std::vector<std::string> refs = texts(referenced_agents_and_tasks(g));
    // Within a group the order is free except for agents; compare the groups.
    ASSERT_EQ(refs.size(), 8u);
    std::vector<std::string> types(refs.begin(), refs.begin() + 3);
    std::ranges::sort(types);
    EXPECT_EQ(types, (std::vector<std::string>{"type:42", "type:4294967295", "type:7"}));
    const std::vector<std::string> rest(refs.begin() + 3, refs.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"node:abc-1", "agent:alice", "agent:bob", "agent:carol", "task:patrol"}));

    // Agents count only when some socket's type text is exactly "agent".
    GraphV6 arrays;
    // Same shape as `carol` above but with no plain `agent` socket to switch agents on, so `bob`
    // is not reported. The task is ignored as well, since the node isn't a `flow/task`.
    must_apply(arrays, node_add("n", "x", {sock("a", "array<agent>", value("bob")), sock("t", "task", value("p"))}));
    EXPECT_TRUE(texts(referenced_agents_and_tasks(arrays)).empty());
}

}  // namespace
}  // namespace exec_graph_toolbox::graphv6
