// The option and JSON node types through real graphs.

#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/nodes/json/json_value.hpp"
#include "exec-graph-runner/tests/core_nodes_support.hpp"

namespace exec_graph_runner::graph::core_testing {
namespace {

using nodes::json::JsonValue;
using Texts = std::vector<std::string>;

// Runs option and JSON nodes inside small function graphs and checks what the function returns.
// Each graph has an entry node "e" and a return node "r" joined by a flow link, while the nodes
// under test have data links only and feed the inputs of "r". A test fills a Doc, usually lets
// `frame` add the two end nodes, and passes it to `call`, which builds, starts and drains the
// graph. Both the returned values and the node errors come back, so success and failure are read
// from the same Outcome.
class DataNodesTest : public CoreNodesTest {
protected:
    // Calls a function graph "e" -> "r" and gives back its values, or the node errors.
    struct Outcome {
        // One entry per data input of "r", in socket order; the flow input is not counted.
        std::vector<Value> values;
        Texts errors;
    };
    // Builds the document, starts it at node "e" with `args` as the entry's data outputs, and
    // collects the outcome. A graph that fails to build or start gives an empty Outcome, so tests
    // check the size of `values` before indexing it.
    Outcome call(Doc d, std::vector<Value> args = {}) {
        Outcome o;
        Graph g = build_ok(std::move(d));
        if (!g.meta) return o;
        GraphState s = GraphState::for_graph(g);
        auto started = Runner::start(g, s, key_of(g, "e"), std::move(args));
        if (!started) {
            ADD_FAILURE() << started.error().message();
            return o;
        }
        // Draining runs the graph to its end, so it has to come before the returned values are
        // moved out of the state.
        o.errors = drain(g, s);
        o.values = std::move(s.returned);
        return o;
    }
    // e(flow[, arg]) -> r(value of `type` from node `id` output 0)
    static void frame(Doc& d, const std::string& id, const std::string& type,
                      std::optional<std::string> arg = std::nullopt) {
        std::vector<gv6::Socket> outs = {out(0, "flow")};
        // The argument becomes output 1 of the entry, since output 0 carries the flow.
        if (arg) outs.push_back(out(1, *arg));
        d.node("e", "function/entry", {}, std::move(outs));
        d.node("r", "function/return", {in(0, "flow"), in(1, type)});
        // This link alone drives execution to the return; the next one brings in the value under
        // test.
        d.link("e", 0, "r", 0);
        d.link(id, 0, "r", 1);
    }
};

TEST_F(DataNodesTest, MakeSomeThenUnwrapGivesTheValueBack) {
    Doc d;
    // The input is not linked; its value "x" is stored on the socket itself.
    d.node("some", "option/make_some", {in(0, "string", boost::json::value("x"))}, {out(0, "option<string>")});
    d.node("unwrap", "option/unwrap_or_error", {in(0, "option<string>")}, {out(0, "string")});
    d.link("some", 0, "unwrap", 0);
    frame(d, "unwrap", "string");
    auto o = call(std::move(d));
    EXPECT_EQ(o.errors, Texts{});
    ASSERT_EQ(o.values.size(), 1u);
    EXPECT_EQ(o.values[0].get<std::string>(), "x");
}

TEST_F(DataNodesTest, IsSomeAndIsNoneTellWhatAnOptionHolds) {
    struct Case {
        const char* node;
        boost::json::value option;
        bool result;
    };
    // For an option socket a JSON null means the empty option, while false is a held value. Each
    // check is run on both, so a node that always gave the same answer would fail.
    const Case cases[] = {{"option/is_some", boost::json::value(false), true},
                          {"option/is_none", boost::json::value(false), false},
                          {"option/is_some", boost::json::value(nullptr), false},
                          {"option/is_none", boost::json::value(nullptr), true}};
    for (const Case& c : cases) {
        Doc d;
        // The literal node turns the JSON value into a typed option, which the checking node then
        // receives through a link.
        d.node("lit", "literal/any", {in(0, "option<boolean>", c.option)}, {out(0, "option<boolean>")});
        d.node("test", c.node, {in(0, "option<boolean>")}, {out(0, "boolean")});
        d.link("lit", 0, "test", 0);
        frame(d, "test", "boolean");
        auto o = call(std::move(d));
        ASSERT_EQ(o.values.size(), 1u) << c.node;
        EXPECT_EQ(o.values[0].get<bool>(), c.result) << c.node << " " << c.option.is_null();
    }
}

TEST_F(DataNodesTest, NoneUnwrapsToTheDefaultOrFails) {
    Doc d;
    d.node("none", "option/make_none", {}, {out(0, "option<string>")});
    // The default sits on socket 1 as a literal and is used because the linked option is empty.
    d.node("or", "option/unwrap_or", {in(0, "option<string>"), in(1, "string", boost::json::value("fallback"))},
           {out(0, "string")});
    d.link("none", 0, "or", 0);
    frame(d, "or", "string");
    auto o = call(std::move(d));
    ASSERT_EQ(o.values.size(), 1u);
    EXPECT_EQ(o.values[0].get<std::string>(), "fallback");

    Doc e;
    e.node("none", "option/make_none", {}, {out(0, "option<string>")});
    e.node("unwrap", "option/unwrap_or_error", {in(0, "option<string>")}, {out(0, "string")});
    e.link("none", 0, "unwrap", 0);
    frame(e, "unwrap", "string");
    // The list must hold exactly this one message, so the failing unwrap may not be reported twice
    // or bring further errors along.
    EXPECT_EQ(call(std::move(e)).errors, Texts{"attempted to unwrap None"});
}

TEST_F(DataNodesTest, JsonEncodeAndDecodeRoundTripAnArray) {
    Doc d;
    d.node("enc", "json/encode", {in(0, "array<i64>")}, {out(0, "json")});
    d.node("dec", "json/decode", {in(0, "json")}, {out(0, "array<i64>")});
    // The end nodes are written by hand because `frame` offers just one returned value and this
    // test needs two.
    d.node("r", "function/return", {in(0, "flow"), in(1, "json"), in(2, "array<i64>")});
    d.node("e", "function/entry", {}, {out(0, "flow"), out(1, "array<i64>")});
    d.link("e", 0, "r", 0);
    d.link("e", 1, "enc", 0);
    // The encoded value goes both to the decoder and to the return node, so the intermediate JSON
    // can be checked along with the round trip.
    d.link("enc", 0, "dec", 0);
    d.link("enc", 0, "r", 1);
    d.link("dec", 0, "r", 2);
    auto o = call(std::move(d), {Value::make(core::Array<std::int64_t>{1, -2, 3})});
    EXPECT_EQ(o.errors, Texts{});
    ASSERT_EQ(o.values.size(), 2u);
    // The extra parentheses keep the commas inside the braces from being split into macro
    // arguments.
    EXPECT_EQ(o.values[0].get<JsonValue>().get(), (boost::json::value{1, -2, 3}));
    EXPECT_EQ(o.values[1].get<core::Array<std::int64_t>>(), (core::Array<std::int64_t>{1, -2, 3}));
}

TEST_F(DataNodesTest, JsonDecodeOfTheWrongShapeFailsAndLeavesItsInputAlone) {
    Doc d;
    d.node("e", "function/entry", {}, {out(0, "flow"), out(1, "json")});
    d.node("dec", "json/decode", {in(0, "json")}, {out(0, "i64")});
    d.node("r", "function/return", {in(0, "flow"), in(1, "i64")});
    d.link("e", 0, "r", 0);
    d.link("e", 1, "dec", 0);
    d.link("dec", 0, "r", 1);
    // The test keeps its own handle to the value it passes in, to see after the failed decode that
    // the text is still there.
    const Value input = Value::make(JsonValue(boost::json::value("seven")));
    auto o = call(std::move(d), {input});
    ASSERT_EQ(o.errors.size(), 1u);
    // The wording of the decode error is left open; it just has to say something.
    EXPECT_FALSE(o.errors[0].empty());
    EXPECT_EQ(input.get<JsonValue>().get(), boost::json::value("seven"));
}

TEST_F(DataNodesTest, JsonValuesCloneAsDeepCopies) {
    // A list of pairs that each begin with a string becomes a JSON object, here with an array
    // nested under "a".
    const Value original = Value::make(JsonValue(boost::json::value{{"b", 1}, {"a", boost::json::value{1, 2}}}));
    auto copy = core::clone(original.ref());
    ASSERT_TRUE(copy);
    // Equal content is not enough for a clone: both the boxed object and the JSON value inside it
    // must be separate from the original's.
    EXPECT_FALSE(copy->same_object(original));
    EXPECT_EQ(copy->get<JsonValue>().get(), original.get<JsonValue>().get());
    EXPECT_NE(&copy->get<JsonValue>().get(), &original.get<JsonValue>().get());
}

}  // namespace
}  // namespace exec_graph_runner::graph::core_testing
