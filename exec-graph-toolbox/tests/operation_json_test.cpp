// Edit operations in JSON: the fifteen variants, their payloads in object and array form,
// the payloads given in place (NodeMove, NodeSetInput), and the reader's failure texts.

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "exec-graph-toolbox/tests/versions_old_helpers.hpp"
#include "exec-graph-toolbox/versions/operation.hpp"
#include "exec-graph-toolbox/versions/operation_json.hpp"

namespace exec_graph_toolbox::versions {
namespace {

using test::compact;
using test::json;

// Reads a payload type on its own, without the operation name around it, so its object and array
// forms can be tested directly.
template <class T>
support::Result<T> read(std::string_view text) {
    return support::json::from_value<T>(json(text));
}

// Reads an operation and writes it back: the written text must be `expected`.
void expect_round_trip(std::string_view text, std::string_view expected) {
    // A failed ASSERT leaves this helper but not the calling test, so a loop over cases goes on to
    // its next text after a read failure.
    auto op = operation_v0_6_from_json(json(text));
    ASSERT_TRUE(op) << text << ": " << op.error().message();
    EXPECT_EQ(compact(to_value(*op)), expected) << text;
}

// Ties each operation name to its position in the variant and to its normal written form. Moving
// an alternative changes the index column here and the order of names in the unknown variant
// message.
TEST(OperationJson, EveryVariantReadsAndWritesBack) {
    struct Case {
        std::string_view text;
        std::size_t index;
        std::string_view written;  // empty: the text itself
    };
    // Where the written text differs, the reader accepted a looser form. {"agent":null} becomes
    // the plain string "agent", a u8 type gains its red theme, positions [1,2] become [1.0,2.0],
    // and an edge given as an array becomes an object. NodeSetInput and CommentEdit write their
    // absent values as null instead of leaving them out.
    const Case cases[] = {
        {R"({"SetGraphType":"world"})", 0, ""},
        {R"({"SetGraphType":{"agent":null}})", 0, R"({"SetGraphType":"agent"})"},
        {R"({"DefineType":{"type":"u8"}})", 1, R"({"DefineType":{"type":"u8","theme":"red"}})"},
        {R"({"DefineNode":{"type":"a/b","category":"C","theme":"gray","label":"L","inputs":[],"outputs":[]}})", 2,
         ""},
        {R"({"UnDefineType":"vec2"})", 3, ""},
        {R"({"UnDefineNode":"array/add"})", 4, ""},
        {R"({"NodeAdd":{"id":"n","type":"flow/throw","position":[1.5,2.0],"inputs":[],"outputs":[]}})", 5, ""},
        {R"({"NodeMove":{"id":"n","position":[1,2]}})", 6, R"({"NodeMove":{"id":"n","position":[1.0,2.0]}})"},
        {R"({"NodeSetInput":{"id":"n","socket":"in-1"}})", 7, R"({"NodeSetInput":{"id":"n","socket":"in-1","value":null}})"},
        {R"({"NodeReplace":{"id":"n","type":"t","inputs":[],"outputs":[]}})", 8, ""},
        {R"({"NodeRemove":"n"})", 9, ""},
        {R"({"ConnectionAdd":["a","out-0","b","in-0"]})", 10,
         R"({"ConnectionAdd":{"source":"a","sourceHandle":"out-0","target":"b","targetHandle":"in-0"}})"},
        {R"({"ConnectionRemove":{"source":"a","sourceHandle":"out-0","target":"b","targetHandle":"in-0"}})", 11, ""},
        {R"({"CommentAdd":{"id":"c","text":"t","nodes":["a"],"color":"pink"}})", 12, ""},
        {R"({"CommentEdit":{"id":"c"}})", 13, R"({"CommentEdit":{"id":"c","text":null,"color":null}})"},
        {R"({"CommentRemove":"c"})", 14, ""},
    };
    for (const auto& c : cases) {
        auto op = operation_v0_6_from_json(json(c.text));
        ASSERT_TRUE(op) << c.text << ": " << op.error().message();
        EXPECT_EQ(op->index(), c.index) << c.text;
        // Checks that the name looked up from the operation agrees with the name looked up from
        // the bare index.
        EXPECT_EQ(operation_name(*op), operation_name(c.index));
        expect_round_trip(c.text, c.written.empty() ? c.text : c.written);
    }
}

// Messages are compared in full, so both the wording and which of several problems is reported
// first are fixed here.
TEST(OperationJson, ReaderFailures) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // NodeMove and NodeSetInput take an object only, so an array is refused outright, while edges,
    // sockets and CommentEdit accept arrays and report a wrong length instead. Too short and too
    // long differ: position [1] says a tuple of size 2 was expected, [1,2,3] says fewer elements.
    // Keys are case-sensitive, so "Source" counts as a missing `source`. A CommentAdd without text
    // and color reports text first. Its null color is an error, though CommentEdit accepts null.
    const Case cases[] = {
        {R"("NodeRemove")", "invalid type: unit variant, expected newtype variant"},
        {R"("NodeMove")", "invalid type: unit variant, expected struct variant"},
        {R"({"NodeRemove":"a","NodeAdd":{}})", "invalid value: map, expected map with a single key"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"(3)", "invalid type: integer `3`, expected string or map"},
        {R"([])", "invalid type: sequence, expected string or map"},
        {R"({"NodeMove":["n",[1,2]]})", "invalid type: sequence, expected struct variant"},
        {R"({"NodeSetInput":"n"})", "invalid type: string \"n\", expected struct variant"},
        {R"({"NodeMove":{"id":"n","position":[1]}})", "invalid length 1, expected a tuple of size 2"},
        {R"({"NodeMove":{"id":"n","position":[1,2,3]}})", "invalid length 3, expected fewer elements in array"},
        {R"({"NodeMove":{"id":"n","position":"1,2"}})", "invalid type: string \"1,2\", expected a tuple of size 2"},
        {R"({"NodeMove":{"id":"n","position":{"x":1,"y":2}}})", "invalid type: map, expected a tuple of size 2"},
        {R"({"NodeMove":{"id":"n","position":["1",2]}})", "invalid type: string \"1\", expected f64"},
        {R"({"NodeMove":{"position":[1,2]}})", "missing field `id`"},
        {R"({"NodeRemove":5})", "invalid type: integer `5`, expected a string"},
        {R"({"SetGraphType":"World"})", "unknown variant `World`, expected one of `generic`, `world`, `agent`"},
        {R"({"SetGraphType":{"world":1}})", "invalid type: integer `1`, expected unit"},
        {R"({"CommentAdd":{"id":"c","text":"t","nodes":["a"],"color":null}})",
         "invalid type: null, expected a string"},
        {R"({"CommentAdd":{"id":"c","text":"t","nodes":[1],"color":"x"}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"CommentAdd":{"id":"c","nodes":[]}})", "missing field `text`"},
        {R"({"CommentEdit":["c"]})", "invalid length 1, expected struct CommentEdit with 3 elements"},
        {R"({"ConnectionAdd":["a","out-0","b"]})", "invalid length 3, expected struct Edge with 4 elements"},
        {R"({"ConnectionAdd":["a","out-0","b","in-0","x"]})", "invalid length 5, expected fewer elements in array"},
        {R"({"ConnectionAdd":{}})", "missing field `source`"},
        {R"({"ConnectionAdd":{"Source":"a","sourceHandle":"o","target":"b","targetHandle":"i"}})",
         "missing field `source`"},
        {R"({"ConnectionAdd":"a"})", "invalid type: string \"a\", expected struct Edge"},
        {R"({"NodeAdd":{"id":"n","type":"t","position":[0,0],"inputs":[{"id":"in-0","label":"x"}],"outputs":[]}})",
         "missing field `valueType`"},
        {R"({"NodeAdd":{"id":"n","type":"t","position":[0,0],"inputs":[["in-0","x","flow"]],"outputs":[]}})",
         "invalid length 3, expected struct Socket with 5 elements"},
        {R"({"NodeAdd":null})", "invalid type: null, expected struct Node"},
        {R"({"NodeReplace":{"id":"n","type":"t","inputs":[]}})", "missing field `outputs`"},
        // the 0.6 form wants a wildcard index
        {R"({"DefineNode":{"type":"a","category":"C","theme":"red","label":"L","inputs":[{"label":"A","type":"wildcard","container":"single","count":"one"}],"outputs":[]}})",
         "invalid type: unit variant, expected newtype variant"},
    };
    for (const auto& c : cases) {
        auto op = operation_v0_6_from_json(json(c.text));
        // Stops the whole loop, not just this case, so rows after an unexpectedly accepted text
        // are not tried.
        ASSERT_FALSE(op) << c.text;
        EXPECT_EQ(op.error().message(), c.message) << c.text;
    }
}

TEST(OperationJson, UnknownVariantListsAllFifteenInOrder) {
    // the name is judged before the payload
    auto op = operation_v0_6_from_json(json(R"({"NodeCopy":5})"));
    ASSERT_FALSE(op);
    // The names stand in the order of the variant indexes 0 to 14, from SetGraphType to
    // CommentRemove.
    EXPECT_EQ(op.error().message(),
              "unknown variant `NodeCopy`, expected one of `SetGraphType`, `DefineType`, `DefineNode`, "
              "`UnDefineType`, `UnDefineNode`, `NodeAdd`, `NodeMove`, `NodeSetInput`, `NodeReplace`, `NodeRemove`, "
              "`ConnectionAdd`, `ConnectionRemove`, `CommentAdd`, `CommentEdit`, `CommentRemove`");
}

TEST(OperationJson, OlderFormDiffersOnlyInTheNodeSpecification) {
    // A wildcard without an index, a trait given by name alone and a pin with all six keys: this
    // is the older node specification, and the newer reader must turn it down.
    const std::string_view bare_wildcard =
        R"({"DefineNode":{"type":"a","category":"C","theme":"red","traits":["Eq"],"label":"L","inputs":[{"label":"A","helpText":"","type":"wildcard","container":"single","count":"one","isConst":false}],"outputs":[]}})";
    auto old = operation_v0_5_from_json(json(bare_wildcard));
    ASSERT_TRUE(old) << old.error().message();
    const auto& spec = *std::get<DefineNodeV05>(*old).spec;
    EXPECT_EQ(spec.traits, std::vector<std::string>{"Eq"});
    ASSERT_EQ(spec.inputs.size(), 1u);
    EXPECT_EQ(spec.inputs[0].type.tag, specs::v0_4::PinType::Tag::Wildcard);
    // The empty help text and the false isConst of the pin come back too, so the older form is
    // written in its own shape and not in the shorter newer one.
    EXPECT_EQ(compact(to_value(*old)), bare_wildcard);
    EXPECT_FALSE(operation_v0_6_from_json(json(bare_wildcard)));

    // the six-key pin needs its help text and constness
    auto missing = operation_v0_5_from_json(
        json(R"({"DefineNode":{"type":"a","category":"C","theme":"red","label":"L","inputs":[{"label":"A","type":"flow","container":"single","count":"one"}],"outputs":[]}})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing field `helpText`");

    // everything but DefineNode reads alike in both forms
    const std::string_view add =
        R"({"NodeAdd":{"id":"n","type":"t","position":[1.0,2.0],"inputs":[{"id":"in-0","label":"x","description":"d","valueType":"f64","value":5}],"outputs":[]}})";
    // The same text goes through both readers, and the NodeAdd payloads must compare equal, which
    // works because both variants hold the same NodeAdd type.
    auto a5 = operation_v0_5_from_json(json(add));
    auto a6 = operation_v0_6_from_json(json(add));
    ASSERT_TRUE(a5 && a6);
    EXPECT_EQ(std::get<NodeAdd>(*a5), std::get<NodeAdd>(*a6));
    // The socket value 5 stays an integer, while position numbers are written with a decimal part.
    EXPECT_EQ(compact(to_value(*a5)), add);
}

// NodeMove and NodeSetInput have their fields read straight from the operation's object, so key
// order, unknown keys and absent values are checked for them separately.
TEST(OperationJson, PayloadsInPlaceAndTheirValues) {
    auto move = operation_v0_6_from_json(json(R"({"NodeMove":{"position":[1,2.5],"id":"n","extra":[{}]}})"));
    ASSERT_TRUE(move) << move.error().message();
    // The id comes after the position, an unknown "extra" key is skipped, and the integer 1 is
    // read as 1.0.
    EXPECT_EQ(std::get<NodeMove>(*move), (NodeMove{"n", Position{1.0, 2.5}}));

    // A missing value and a null value mean the same after reading, so the two cannot be told
    // apart later. Writing gives null for both.
    for (std::string_view text : {R"({"NodeSetInput":{"id":"n","socket":"s"}})",
                                  R"({"NodeSetInput":{"id":"n","socket":"s","value":null}})"}) {
        auto set = operation_v0_6_from_json(json(text));
        ASSERT_TRUE(set) << set.error().message();
        EXPECT_FALSE(std::get<NodeSetInput>(*set).value.has_value()) << text;
    }
    auto ordered = operation_v0_6_from_json(json(R"({"NodeSetInput":{"id":"n","socket":"s","value":{"b":3,"a":3.0}}})"));
    ASSERT_TRUE(ordered);
    // The value passes through unchanged: b stays before a, and 3 and 3.0 keep their different
    // number kinds.
    EXPECT_EQ(compact(to_value(*ordered)), R"({"NodeSetInput":{"id":"n","socket":"s","value":{"b":3,"a":3.0}}})");
}

TEST(OperationJson, SocketValueNullAndAbsentBothReadAsAbsentAndAreLeftOut) {
    // In the array form the third place is the description and the fifth the value, so both nulls
    // there stand for absent fields.
    for (std::string_view text : {R"({"id":"in-0","label":"L","valueType":"f64"})",
                                  R"({"id":"in-0","label":"L","valueType":"f64","value":null,"description":null})",
                                  R"(["in-0","L",null,"f64",null])"}) {
        auto s = read<Socket>(text);
        ASSERT_TRUE(s) << text << ": " << s.error().message();
        EXPECT_FALSE(s->value.has_value());
        EXPECT_FALSE(s->description.has_value());
        // Unlike NodeSetInput, which writes "value":null, a socket drops the key altogether, and
        // the same goes for its description.
        EXPECT_EQ(compact(to_value(*s)), R"({"id":"in-0","label":"L","valueType":"f64"})") << text;
    }
    // optional, not defaulted: an absent value still needs its place in the array form
    auto short_array = read<Socket>(R"(["in-0","L",null,"f64"])");
    ASSERT_FALSE(short_array);
    // Four of five places are filled, so the length reported is 4 even though the missing value
    // could have been null.
    EXPECT_EQ(short_array.error().message(), "invalid length 4, expected struct Socket with 5 elements");
}

TEST(OperationJson, EdgeObjectAndArrayFormsAgree) {
    auto a = read<Edge>(R"({"targetHandle":"in-0","source":"a","extra":[1,{"x":[]}],"sourceHandle":"out-0","target":"b"})");
    auto b = read<Edge>(R"(["a","out-0","b","in-0"])");
    ASSERT_TRUE(a && b);
    // The object gives its keys in mixed order with an unknown one between them, while the array
    // relies on position: source, sourceHandle, target, targetHandle.
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(*a, (Edge{"a", "out-0", "b", "in-0"}));
    // a repeated key in the text: the value keeps its last occurrence
    auto repeated = read<Edge>(R"({"source":"a","sourceHandle":"o","target":"t","targetHandle":"i","source":"b"})");
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->source, "b");
}

// Text and color may be missing or null in an object, but the array form needs all three places,
// which is why ["c"] appears among the reader failures.
TEST(OperationJson, CommentEditForms) {
    for (std::string_view text : {R"({"id":"c"})", R"({"id":"c","text":null,"color":null})", R"(["c",null,null])"}) {
        auto e = read<CommentEdit>(text);
        ASSERT_TRUE(e) << text;
        // CommentEdit{"c"} leaves text and color unset, so the comparison proves that null did not
        // turn into an empty string.
        EXPECT_EQ(*e, CommentEdit{"c"});
    }
}

// JSON has no notation for NaN or infinity, so such a coordinate is written as null on its own and
// the other one is kept.
TEST(OperationJson, PositionsThatAreNotFiniteAreWrittenAsNull) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(compact(to_value(Position{std::nan(""), 1.5})), "[null,1.5]");
    EXPECT_EQ(compact(to_value(Position{inf, -inf})), "[null,null]");
    // Negative zero keeps its sign, and whole numbers keep ".0", so they remain floating-point
    // when read again.
    EXPECT_EQ(compact(to_value(Position{-0.0, 3.0})), "[-0.0,3.0]");
    // and such a node does not read back
    Operation op = NodeAdd{Node{"n", "t", Position{inf, 0.0}, {}, {}}};
    // Writing succeeds here but loses the coordinate, and the reader wants a number in both
    // places. A graph that must be loaded again therefore needs finite positions before it is
    // written.
    auto back = operation_v0_6_from_json(to_value(op));
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().message(), "invalid type: null, expected f64");
}

}  // namespace
}  // namespace exec_graph_toolbox::versions
