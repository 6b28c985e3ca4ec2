// The remote node protocol: requests as the server reads them, responses and discovery
// records as the agent reads them (what is refused), the diagnostic form of a reply, what a
// request accepts of its reply, the lines of a message, node keys and time-outs.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "exec-graph-connector/plugins/http/remote/handler.hpp"
#include "exec-graph-connector/plugins/http/remote/protocol.hpp"
#include "support/json/write.hpp"

namespace exec_graph_connector::plugins::http::remote {
namespace {

using namespace std::chrono_literals;

// Pins the remote protocol at its text boundary, with no server or connection involved. One group
// compares written requests with exact JSON, and another feeds literal lines to `read_response`,
// where `read_ok` unwraps a line that must be readable and `discovery_of` builds on it by wrapping
// a bare record in a `discovery_ok` line. The remaining tests call `accept_reply`, `reply_debug`,
// the time-out conversion, the line splitter and the node word functions on values made by hand.
// No state is shared, so the tests run in any order. Requests and diagnostic forms are compared
// byte for byte, so a changed key order or wording fails here.
TEST(RemoteRequests, AreOneCompactObjectWithTheNodeOnlyWhenThereIsOne) {
    EXPECT_EQ(write_request(1, RemoteRequest{std::nullopt, DiscoveryRequest{}}), R"({"id":1,"discovery":{}})");

    InitRequest init;
    init.node_id = "macro::n";
    init.node_type = "remote/add";
    // The fields are filled with two exec inputs while `exec_outputs` is left alone, which shows
    // that an empty list is still written as `[]` and not dropped.
    init.exec_inputs = {{"in", 0}, {"again", 1}};
    init.data_inputs = {{"A", "f64", 2.5}, {"B", "array<f64>", nullptr}};
    init.data_outputs = {{"Sum", "f64", nullptr}};
    // Both numbers test width. The id is the largest 32-bit value, and the node is 3 * 4294967296
    // + 7 = 12884901895, which a writer that narrowed it to 32 bits would send as 7.
    EXPECT_EQ(write_request(4294967295u, RemoteRequest{(std::uint64_t{3} << 32) | 7, init}),
              R"({"id":4294967295,"node":12884901895,"init":{"node_id":"macro::n","node_type":"remote/add",)"
              R"("exec_inputs":[{"label":"in","exec_id":0},{"label":"again","exec_id":1}],"exec_outputs":[],)"
              R"("data_inputs":[{"label":"A","type":"f64","data":2.5},{"label":"B","type":"array<f64>","data":null}],)"
              R"("data_outputs":[{"label":"Sum","type":"f64","data":null}]}})");

    // The double 1.0 has to come out as `1.0`, not `1`, so that the text still shows a
    // floating-point value.
    ExecRequest exec{1, 1500000, {boost::json::value(1.0), boost::json::value("x")}};
    EXPECT_EQ(write_request(2, RemoteRequest{9, exec}), R"({"id":2,"node":9,"exec":{"exec_id":1,"time":1500000,"inputs":[1.0,"x"]}})");
    // A default `ExecRequest` keeps all three keys, with zeros and an empty array; only `node` is
    // ever left out, when there is none.
    EXPECT_EQ(write_request(3, RemoteRequest{9, ExecRequest{}}), R"({"id":3,"node":9,"exec":{"exec_id":0,"time":0,"inputs":[]}})");
}

// Returns a value, so it cannot use the ASSERT macros, which need a void function. An unreadable
// line is recorded as a failure and a default `Reply` is handed back; a caller that then asks
// `std::get` for an alternative it does not hold gets an exception, which also fails the test.
Reply read_ok(std::string_view line, std::uint32_t id) {
    auto response = read_response(line);
    if (!response) {
        ADD_FAILURE() << line << ": " << response.error().message();
        return {};
    }
    EXPECT_EQ(response->id, id) << line;
    // Moves the reply out of the local result, which is not used again.
    return std::move(response->reply);
}

TEST(RemoteResponses, ReadTheFlattenedReplyInAnyKeyOrder) {
    // Flattened means that the reply's key sits beside `id` in the same object, so the key itself
    // selects the alternative of `data`.
    const Reply discovered = read_ok(R"({"id":1,"discovery_ok":{}})", 1);
    ASSERT_TRUE(std::holds_alternative<Discovery>(discovered.data));
    EXPECT_FALSE(discovered.node);

    EXPECT_TRUE(std::holds_alternative<Empty>(read_ok(R"({"id":1,"init_ok":{}})", 1).data));
    // An empty array is accepted for a record without fields, just like `{}`, and blanks around
    // the tokens do not matter.
    EXPECT_TRUE(std::holds_alternative<Empty>(read_ok(R"( {"init_ok" : [ ], "id":1} )", 1).data));

    // Here `node` comes before the reply key and `id` comes last, so the reader cannot depend on
    // having seen the id first.
    const Reply debug = read_ok(R"({"node":12884901895,"debug_message":"hi","id":0})", 0);
    EXPECT_EQ(debug.node, (std::uint64_t{3} << 32) | 7);
    EXPECT_EQ(std::get<DebugMessage>(debug.data).text, "hi");

    // the first reply key in the text counts; unknown keys, and a null node, are ignored
    const Reply both = read_ok(R"({"id":2,"extra":[1,{"a":null}],"exec_ok":{"exec_id":1,"outputs":[1,"a"]},"error":"no","node":null})", 2);
    // `std::get` throws unless `exec_ok` won over the `error` key that follows it in the same
    // line.
    const ExecReply& exec = std::get<ExecReply>(both.data);
    EXPECT_EQ(exec.exec_id, 1u);
    ASSERT_EQ(exec.outputs.size(), 2u);
    EXPECT_FALSE(both.node);
    // The same two keys in the opposite order: now `error` comes first and wins. The id is the
    // largest that fits, one below the value refused in the next test.
    EXPECT_EQ(std::get<ErrorReply>(read_ok(R"({"error":"no","exec_ok":{"exec_id":1,"outputs":[]},"id":4294967295})", 4294967295u).data).text,
              "no");
    // the reply records in their array form
    EXPECT_EQ(std::get<ExecReply>(read_ok(R"({"id":3,"exec_ok":[0,[]]})", 3).data).exec_id, 0u);
}

TEST(RemoteResponses, LinesThatCannotBeReadAreRefused) {
    // An empty `message` matches whatever the reader says, because every string starts with the
    // empty string. Such a case checks only the refusal and the position in the text.
    struct Case {
        std::string line;
        std::string message;  // the start of the reader's message, when it is fixed
    };
    // Several cases sit just outside a limit: 4294967296 is one more than a 32-bit id holds. A
    // repeated `id` or `node` is refused even when both values agree, whereas a second reply key
    // is ignored.
    const std::vector<Case> cases{
        {"", ""},
        {"   ", ""},
        {"[1]", ""},  // a response is an object
        {R"({"init_ok":{}})", "missing field `id`"},
        {R"({"id":1})", "no variant of enum ReplyData found in flattened data"},
        {R"({"id":1,"node":2,"other":3})", "no variant of enum ReplyData found in flattened data"},
        {R"({"id":1,"id":1,"init_ok":{}})", "duplicate field `id`"},
        {R"({"id":1,"node":1,"node":1,"init_ok":{}})", "duplicate field `node`"},
        {R"({"id":4294967296,"init_ok":{}})", ""},
        {R"({"id":1.5,"init_ok":{}})", ""},
        {R"({"id":-1,"init_ok":{}})", ""},
        {R"({"id":1,"init_ok":null})", ""},
        {R"({"id":1,"init_ok":{"a":1}})", ""},
        {R"({"id":1,"init_ok":[1]})", ""},
        {R"({"id":1,"exec_ok":{"exec_id":4294967296,"outputs":[]}})", ""},
        {R"({"id":1,"exec_ok":{"exec_id":1.5,"outputs":[]}})", ""},
        {R"({"id":1,"exec_ok":{"exec_id":1}})", "missing field `outputs`"},
        {R"({"id":1,"error":null})", ""},
        {R"({"id":1,"init_ok":{}} x)", "trailing characters"},
        {R"({"id":1,"init_ok":{}}{})", "trailing characters"},
        {R"({"id":1,"node":-3,"init_ok":{}})", ""},
    };
    for (const Case& c : cases) {
        auto response = read_response(c.line);
        // Stops the test at the first line that is wrongly accepted, since the checks below read
        // `error()`, which must not be touched when the result holds a value.
        ASSERT_FALSE(response) << c.line;
        EXPECT_TRUE(response.error().message().starts_with(c.message)) << c.line << ": " << response.error().message();
        // The position follows the fixed text, which is why the check above compares only the
        // start of the message.
        EXPECT_NE(response.error().message().find(" at line 1 column "), std::string::npos) << response.error().message();
    }
}

// The record is pasted in unchecked, so it must be one complete JSON value. The result is returned
// by value and does not refer to the temporary reply.
Discovery discovery_of(std::string_view record) {
    const std::string line = R"({"id":1,"discovery_ok":)" + std::string(record) + "}";
    return std::get<Discovery>(read_ok(line, 1).data);
}

TEST(RemoteDiscovery, RecordsInObjectAndArrayForm) {
    const Discovery full = discovery_of(R"({
        "options": {"init_timeout": 0.5, "exec_timeout": 3},
        "types": [{"type": "pose", "description": "A pose.", "fields": [["x", "f64"], ["next", "other"]]},
                  ["other", null, null]],
        "nodes": [{"type": "remote/add", "label": "Add", "inputs": [
                      {"label": "in", "type": "flow"},
                      {"label": "A", "type": {"data": "f64"}, "container": "array", "count": "zero_or_more",
                       "default_count": 2, "default": [1.5], "is_const": true, "description": "Values."},
                      {"label": "W", "type": {"wildcard": 255}},
                      {"label": "X", "type": "any_or_flow", "default": null},
                      ["Y", null, {"flow": {}}, null, null, null, null, null]]},
                  ["remote/none", "None", null, null, null]]})");
    EXPECT_EQ(full.options.init_timeout, 0.5);
    EXPECT_EQ(full.options.exec_timeout, 3.0);
    ASSERT_EQ(full.types.size(), 2u);
    EXPECT_EQ(full.types[0].description, "A pose.");
    ASSERT_TRUE(full.types[0].fields);
    // Each field is a two-element array, name first and type second, read into a pair.
    EXPECT_EQ((*full.types[0].fields)[1], (std::pair<std::string, std::string>{"next", "other"}));
    // A null list stays unset, which callers can tell apart from a list that is present and empty.
    EXPECT_FALSE(full.types[1].fields);
    ASSERT_EQ(full.nodes.size(), 2u);
    const auto& pins = *full.nodes[0].inputs;
    ASSERT_EQ(pins.size(), 5u);
    EXPECT_EQ(pins[0].pin_type.kind, DiscoveryPinType::Kind::Flow);
    EXPECT_EQ(pins[1].pin_type.kind, DiscoveryPinType::Kind::Data);
    EXPECT_EQ(pins[1].pin_type.data, "f64");
    EXPECT_EQ(pins[1].container, DiscoveryContainer::Array);
    EXPECT_EQ(pins[1].count, DiscoveryCount::ZeroOrMore);
    EXPECT_EQ(pins[1].default_count, 2u);
    // The default is kept as a JSON value; comparing its compact text checks the type and the
    // content in one go.
    EXPECT_EQ(support::json::write_compact_json(*pins[1].default_value), "[1.5]");
    EXPECT_EQ(pins[1].is_const, true);
    // 255 is the highest wildcard accepted; the next test has 256 refused.
    EXPECT_EQ(pins[2].pin_type.wildcard, 255);
    EXPECT_EQ(pins[3].pin_type.kind, DiscoveryPinType::Kind::AnyOrFlow);
    EXPECT_FALSE(pins[3].default_value) << "a null default is no default";
    // This pin is given as an array, where position decides: the label is first and the type
    // third. The nulls in the other places stand for values not given.
    EXPECT_EQ(pins[4].pin_type.kind, DiscoveryPinType::Kind::Flow);
    EXPECT_FALSE(full.nodes[1].inputs);

    // shorter arrays of the records whose keys all have defaults
    const Discovery short_form = discovery_of(R"([[0.5]])");
    // The outer array is the discovery record and its first element the options, whose first
    // element is `init_timeout`. Everything after that is missing and takes its default, hence 0.0
    // below.
    EXPECT_EQ(short_form.options.init_timeout, 0.5);
    EXPECT_EQ(short_form.options.exec_timeout, 0.0);
    EXPECT_TRUE(discovery_of("[]").nodes.empty());
    // A type without content may be a bare string or an object whose value is null or `{}`. The
    // next test has `{"flow":1}` refused.
    for (const char* flow : {R"("flow")", R"({"flow":null})", R"({"flow":{}})"}) {
        const Discovery d = discovery_of(std::string(R"({"nodes":[{"type":"t","label":"l","inputs":[{"label":"p","type":)") +
                                         flow + "}]}]}");
        EXPECT_EQ((*d.nodes[0].inputs)[0].pin_type.kind, DiscoveryPinType::Kind::Flow) << flow;
    }
}

TEST(RemoteDiscovery, RecordsThatBreakTheRulesMakeTheLineUnreadable) {
    // Leaves two objects and two arrays open. Each record that uses it must end with `]}]}` after
    // its pin, or it would be refused for broken syntax instead of for the rule it is meant to
    // test.
    const std::string pin_prefix = R"({"nodes":[{"type":"t","label":"l","inputs":[)";
    // Null is not the same as absent here: `options` and `types` may be left out, but null is
    // refused for them, although null is accepted for the `inputs` of a node.
    const std::vector<std::string> records{
        R"({"options":null})",
        R"({"types":null})",
        R"({"options":{"init_timeout":"1"}})",
        R"({"types":[["t"]]})",  // an array form needs all three values
        R"({"types":[{"description":"no name"}]})",
        R"({"types":[{"type":"t","fields":[["a"]]}]})",
        R"({"nodes":[["t","l",null,null]]})",
        pin_prefix + R"({"label":"p","type":"data"}]}]})",
        pin_prefix + R"({"label":"p","type":{"data":null}}]}]})",
        pin_prefix + R"({"label":"p","type":{"wildcard":256}}]}]})",
        pin_prefix + R"({"label":"p","type":{"wildcard":1.5}}]}]})",
        pin_prefix + R"({"label":"p","type":{"flow":null,"any":null}}]}]})",
        pin_prefix + R"({"label":"p","type":{"flow":1}}]}]})",
        pin_prefix + R"({"label":"p","type":{}}]}]})",
        pin_prefix + R"({"label":"p","type":"anything"}]}]})",
        pin_prefix + R"({"label":"p","type":"flow","container":"list"}]}]})",
        pin_prefix + R"({"label":"p","type":"flow","count":"many"}]}]})",
        pin_prefix + R"({"label":"p","type":"flow","default_count":4294967296}]}]})",
        pin_prefix + R"({"label":"p","type":"flow","default_count":1.5}]}]})",
        pin_prefix + R"({"type":"flow"}]}]})",
        pin_prefix + R"(["p",null,"flow"]]}]})",  // an array form needs all eight values
    };
    for (const std::string& record : records) {
        auto response = read_response(R"({"id":1,"discovery_ok":)" + record + "}");
        // Checks only that the line is refused, not why, so a typing slip in a new record would
        // pass unnoticed.
        EXPECT_FALSE(response) << record;
    }
}

TEST(RemoteTimeouts, SecondsBecomeDurationsBetweenANanosecondAnd120Seconds) {
    const double inf = std::numeric_limits<double>::infinity();
    // Zero, negative and non-finite values give the 2 s default, and 0.0 is also what an omitted
    // time-out reads as. Values above 120 are cut to 120 s, as 121 and 500 show, but 1e25 gives
    // the default again instead of the cap.
    const std::vector<std::pair<double, std::chrono::nanoseconds>> cases{
        {0.0, 2s},     {-1.0, 2s},    {0.25, 250ms}, {0.5, 500ms}, {120.0, 120s}, {121.0, 120s}, {500.0, 120s},
        {inf, 2s},     {-inf, 2s},    {1e25, 2s},    {1e30, 2s},   {std::nan(""), 2s},
        {1e-9, 1ns},   {119.999999999, 119999999999ns},
    };
    // The comparison is exact to the nanosecond, so 119.999999999 must not be rounded up to 120 s.
    for (const auto& [seconds, expected] : cases) EXPECT_EQ(timeout_from_seconds(seconds), expected) << seconds;
}

TEST(RemoteReplies, AreAcceptedByKindAndNodeAndShownInTheirDiagnosticForm) {
    // These strings matter beyond logging, because `accept_reply` puts the same text into its
    // error for an unexpected reply.
    EXPECT_EQ(reply_debug(Reply{std::nullopt, Empty{}}), "Reply { node: None, data: InitOk(Empty) }");
    EXPECT_EQ(reply_debug(Reply{5, ExecReply{1, {boost::json::value(1.5), boost::json::value("a")}}}),
              R"(Reply { node: Some(5), data: ExecOk(ExecReply { exec_id: 1, outputs: [Number(1.5), String("a")] }) })");
    EXPECT_EQ(reply_debug(Reply{std::nullopt, DebugMessage{"hi"}}), R"(Reply { node: None, data: DebugMessage("hi") })");
    EXPECT_EQ(reply_debug(Reply{std::nullopt, Discovery{}}),
              "Reply { node: None, data: DiscoveryOk(Discovery { options: DiscoveryOptions { init_timeout: 0.0, "
              "exec_timeout: 0.0 }, types: [], nodes: [] }) }");

    // init: init_ok for no node or the own node
    EXPECT_TRUE(accept_reply<1>(Reply{std::nullopt, Empty{}}, 7));
    // The template argument selects the request being answered, 1 for init here and 0 for
    // discovery below; the last argument is the node the request was sent for.
    EXPECT_TRUE(accept_reply<1>(Reply{7, Empty{}}, 7));
    auto other_node = accept_reply<1>(Reply{8, Empty{}}, 7);
    ASSERT_FALSE(other_node);
    EXPECT_EQ(other_node.error().message(), "unexpected reply: Reply { node: Some(8), data: InitOk(Empty) }");
    // discovery: never with a node
    auto with_node = accept_reply<0>(Reply{1, Discovery{}}, std::nullopt);
    ASSERT_FALSE(with_node);
    EXPECT_TRUE(with_node.error().message().starts_with("unexpected reply: Reply { node: Some(1), data: DiscoveryOk("));
    // There is no node to object to here, so it is the kind of the reply alone that gets it
    // refused.
    auto init_for_discovery = accept_reply<0>(Reply{std::nullopt, Empty{}}, std::nullopt);
    ASSERT_FALSE(init_for_discovery);
    EXPECT_EQ(init_for_discovery.error().message(), "unexpected reply: Reply { node: None, data: InitOk(Empty) }");
    // an error reply is the server's text, whatever its node
    auto error = accept_reply<2>(Reply{99, ErrorReply{"server says no"}}, 7);
    // An error reply also ends up as a failed result, but without the `unexpected reply: ` prefix.
    // Node 99 differs from 7 and is not held against it.
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().message(), "server says no");
    // A debug message is not skipped by `accept_reply`; it is refused like any other reply of the
    // wrong kind.
    auto debug = accept_reply<2>(Reply{std::nullopt, DebugMessage{"x"}}, 7);
    ASSERT_FALSE(debug);
    EXPECT_EQ(debug.error().message(), R"(unexpected reply: Reply { node: None, data: DebugMessage("x") })");
}

TEST(RemoteMessages, SplitIntoLines) {
    // A newline ends a line rather than separating two: `a\n` is one line, `\n` is one empty line
    // and the empty message has none. A carriage return is dropped only directly before a newline,
    // so `a\rb` stays whole.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"\n", {""}},
        {"a\rb", {"a\rb"}},
    };
    for (const auto& [message, expected] : cases) {
        std::vector<std::string> lines;
        // The callback receives a view, so each line is copied into a string that can be kept and
        // compared afterwards.
        for_each_line(message, [&](std::string_view line) { lines.emplace_back(line); });
        EXPECT_EQ(lines, expected) << message;
    }
}

TEST(RemoteNodeKeys, TravelAsOneWordWithAnOddVersion) {
    const exec_graph_runner::graph::NodeId id{7, 3};
    // The first number fills the low 32 bits and the second, the version, the high 32 bits.
    EXPECT_EQ(node_word(id), (std::uint64_t{3} << 32) | 7);
    EXPECT_EQ(node_of_word(node_word(id)), id);
    // Reading a word makes an even version odd: 4 becomes 5, and 0 becomes 1 below. Only words
    // with an odd version therefore survive the round trip unchanged.
    EXPECT_EQ(node_of_word((std::uint64_t{4} << 32) | 7), (exec_graph_runner::graph::NodeId{7, 5}));
    EXPECT_EQ(node_of_word(0), (exec_graph_runner::graph::NodeId{0, 1}));
}

}  // namespace
}  // namespace exec_graph_connector::plugins::http::remote
