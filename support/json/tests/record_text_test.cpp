// Reading records straight from JSON text: each failure is reported where reading stopped.

#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "support/json/record.hpp"
#include "support/json/tests/record_fixtures.hpp"

namespace support::json {
namespace {

using namespace fixtures;

// Folds both outcomes into one string, so a table row can expect either. A text that reads gives
// "(read)", which appears as the expected value in the command table below and, in a row that
// expects a failure, shows at once that the text was accepted. T cannot be deduced from the
// argument and has to be named at the call.
template <class T>
std::string error_of(std::string_view text) {
    auto r = from_text<T>(text);
    return r ? std::string("(read)") : r.error().message();
}

// One input with the full message it must produce. Lines count from 1, and the column is the
// number of bytes of the line taken so far, so empty text fails at column 0. message may stay a
// bare pointer because the rows point it at string literals, and comparing it with a std::string
// compares contents.
struct Case {
    std::string text;
    const char* message;
};

// Pins the rule for positions. In `{"type": 5}` the 5 is byte 10 and has been read when it is
// refused, hence column 10; in `{"type": [1]}` the bracket is byte 10 but is refused unread, hence
// column 9. A syntax error counts the offending byte: in `{"type":"t"} x` the x is byte 14. A
// missing field can be known only when the object closes, so it lands on the brace.
TEST(RecordText, FailuresOfARecordAndWhereTheyLand) {
    const Case cases[] = {
        // a wrong value: just after it
        {R"({"type": 5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        // a container where a text belongs: before its bracket, which is not read
        {R"({"type": [1]})", "invalid type: sequence, expected a string at line 1 column 9"},
        // a missing field: at the closing brace
        {"{\n  \"label\": \"x\"\n}", "missing field `type` at line 3 column 1"},
        {R"({"label": "x"})", "missing field `type` at line 1 column 14"},
        // a repeated field: just after the repeated key (and any space after it)
        {R"({"type": "a", "type": "b"})", "duplicate field `type` at line 1 column 20"},
        {R"({"type":"a","type" :"b"})", "duplicate field `type` at line 1 column 19"},
        // a short array: at its closing bracket
        {"[]", "invalid length 0, expected struct DataTypeSpec with 13 elements at line 1 column 2"},
        {R"(["t",])", "trailing comma at line 1 column 6"},
        // neither object nor array
        {"null", "invalid type: unit value, expected struct DataTypeSpec at line 1 column 4"},
        {R"("u8")", "invalid type: string \"u8\", expected struct DataTypeSpec at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
        // whatever follows the record
        {R"({"type":"t"} x)", "trailing characters at line 1 column 14"},
        {R"({"type":"t"} {})", "trailing characters at line 1 column 14"},
        // syntax inside the record
        {R"({"type":"t",})", "trailing comma at line 1 column 13"},
        {R"({"type":"t" "label":"l"})", "expected `,` or `}` at line 1 column 13"},
        {R"({"type" "t"})", "expected `:` at line 1 column 9"},
        {R"({"type":"t")", "EOF while parsing an object at line 1 column 11"},
    };
    // The input is streamed into the failure output because a message mismatch alone would not say
    // which row broke.
    for (const auto& c : cases) EXPECT_EQ(error_of<DataTypeSpec>(c.text), c.message) << c.text;
}

// An array gives the fields by position and may stop early once what follows has a default.
// `["u8"]` therefore equals the object with just `type`, while `[]` fails in the test above
// because `type` itself has no default. The third text shows that whitespace, line breaks
// included, may surround the record.
TEST(RecordText, RecordsReadFromObjectsAndArrays) {
    for (const char* text : {R"({"type": "u8"})", R"(["u8"])", " \n[\"u8\"]\r\n\t "}) {
        auto t = from_text<DataTypeSpec>(text);
        // ASSERT rather than EXPECT, since the lines below dereference t; a failure leaves the
        // test before they run.
        ASSERT_TRUE(t) << text << ": " << t.error().message();
        EXPECT_EQ(t->type, "u8");
        // These are the values a field takes when its key is absent: optional texts are
        // disengaged, category is an empty string, theme is red, flags are false and lists are
        // empty. Changing a default in the record breaks these lines.
        EXPECT_FALSE(t->label || t->help_text || t->ros_type);
        EXPECT_EQ(t->category, "");
        EXPECT_EQ(t->theme, Color::red);
        EXPECT_FALSE(t->special || t->bitmask);
        EXPECT_TRUE(t->fields.empty() && t->variants.empty() && t->traits.empty());
    }
    // a key that differs by case is unknown and skipped, whatever it holds
    auto t = from_text<DataTypeSpec>(R"({"Type": {"a": [1, {"b": null}]}, "type": "t", "extra": "\u00e9"})");
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->type, "t");

    // Names 13 distinct keys, the same count as the "13 elements" in the message for `[]`. Keys in
    // the text are camel case where the members use underscores, such as `rosType` for ros_type. A
    // null `helpText` reads the same as one left out.
    auto full = from_text<DataTypeSpec>(R"({
        "type": "Mode", "label": "Mode", "helpText": null, "category": "enums", "theme": "blue",
        "special": true, "fields": [["x", "f64"]], "variants": [[3, "Three"], [4, "Four"]],
        "bitmask": false, "traits": ["Eq"], "convInto": [], "agentTypes": ["drone"], "rosType": "m/Mode"
    })");
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->theme, Color::blue);
    // Pairs are written as two-element arrays, so `["x", "f64"]` becomes a std::pair; for variants
    // the first half is a number.
    EXPECT_EQ(full->fields.at(0), std::make_pair(std::string("x"), std::string("f64")));
    EXPECT_EQ(full->variants.at(1), std::make_pair(4u, std::string("Four")));
    EXPECT_EQ(full->ros_type, "m/Mode");
    EXPECT_FALSE(full->help_text);
}

TEST(RecordText, UnknownKeysAreSkippedButMustBeWellFormed) {
    // 200 levels is deliberately deeper than the 126 that a document's value may nest (see
    // CallParameters), so this passes only while skipping an unknown value is not held to that
    // limit.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    EXPECT_TRUE(from_text<DataTypeSpec>(R"({"type":"t","skip":)" + deep + "}"));
    // the same nesting where a list of texts belongs fails at its second level
    EXPECT_EQ(error_of<DataTypeSpec>(R"({"type":"t","traits":)" + deep + "}"),
              "invalid type: sequence, expected a string at line 1 column 22");
    // Skipped values still go through a syntax check, with wording that can differ from that for
    // values being read: `[1,]` under an unknown key gives "expected value", whereas `["t",]` read
    // as a record gives "trailing comma". The column again counts the byte that broke the syntax:
    // in the first row `tru` ends at byte 23 and the brace found instead of `e` is byte 24.
    const Case cases[] = {
        {R"({"type": "u8", "x": tru})", "expected ident at line 1 column 24"},
        {R"({"type": "u8", "x": [1,]})", "expected value at line 1 column 24"},
        {R"({"type": "u8", "x": {"a":1,}})", "key must be a string at line 1 column 28"},
        {R"({"type": "u8", "x": [1 2]})", "expected `,` or `]` at line 1 column 24"},
        {R"({"type": "u8", "x": "\q"})", "invalid escape at line 1 column 23"},
        {R"({"type": "u8", "x": [)", "EOF while parsing a list at line 1 column 21"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<DataTypeSpec>(c.text), c.message) << c.text;
    // values skipped are not limited in range
    EXPECT_TRUE(from_text<DataTypeSpec>(R"({"type": "u8", "x": [1e999, -1e999]})"));
}

TEST(RecordText, FieldKindsInText) {
    // A scalar of the wrong kind is consumed before it is refused, a container is not. For the u32
    // rows the wording separates kind from range: 4294967296 is 2^32, one past the largest u32,
    // and is an "invalid value", as is -1, while 1.5 is an "invalid type". A pair with a third
    // element is refused at that element's first byte, so `"c"` starting at byte 32 gives column
    // 32.
    const Case spec_cases[] = {
        // optional texts: null is absent; a cut-short null fails where it stops
        {R"({"type":"t","helpText": nul})", "expected ident at line 1 column 28"},
        {R"({"type":"t","helpText": n)", "EOF while parsing a value at line 1 column 25"},
        {R"({"type":"t","label": 5})", "invalid type: integer `5`, expected a string at line 1 column 22"},
        // booleans
        {R"({"type":"t","special": null})", "invalid type: unit value, expected a boolean at line 1 column 27"},
        {R"({"type":"t","special": "yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 28"},
        // pairs: short at the bracket, long at the surplus element, an object is the wrong kind
        {R"({"type":"t","fields":[["a"]]})", "invalid length 1, expected a tuple of size 2 at line 1 column 27"},
        {R"({"type":"t","fields":[["a","b","c"]]})", "trailing characters at line 1 column 32"},
        {R"({"type":"t","fields":[{"a":"b"}]})", "invalid type: map, expected a tuple of size 2 at line 1 column 22"},
        // u32 first in a variant pair
        {R"({"type":"t","variants":[["Three",3]]})",
         "invalid type: string \"Three\", expected u32 at line 1 column 32"},
        {R"({"type":"t","variants":[[4294967296,"x"]]})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 35"},
        {R"({"type":"t","variants":[[-1,"x"]]})", "invalid value: integer `-1`, expected u32 at line 1 column 27"},
        {R"({"type":"t","variants":[[1.5,"x"]]})", "invalid type: floating point `1.5`, expected u32 at line 1 column 28"},
        // enumerations
        {R"({"type":"t","theme":"pink"})",
         "unknown variant `pink`, expected one of `red`, `green`, `lime`, `purple`, `blue`, `gray`, `white` at line 1 "
         "column 26"},
        {R"({"type":"t","theme":{"red":1}})", "invalid type: integer `1`, expected unit at line 1 column 28"},
        // lists
        {R"({"type":"t","traits":null})", "invalid type: unit value, expected a sequence at line 1 column 25"},
        {R"({"type":"t","traits":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 27"},
        {R"({"type":"t","traits":["a" "b"]})", "expected `,` or `]` at line 1 column 27"},
    };
    for (const auto& c : spec_cases) EXPECT_EQ(error_of<DataTypeSpec>(c.text), c.message) << c.text;

    // 4294967295 is the largest u32 and must still be accepted, the counterpart of the refused
    // 4294967296 above. The theme is written in its other form, an object with the name as its
    // single key and null as its value, which means the same as the plain text "gray".
    auto v = from_text<DataTypeSpec>(R"({"type":"t","variants":[[3,"Three"],[4294967295,"Max"]],"theme":{"gray":null}})");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->variants.at(1).first, 4294967295u);
    EXPECT_EQ(v->theme, Color::gray);

    // The first two numbers of a position are floating point and accept integers and exponents (-1
    // becomes -1.0, 1e2 becomes 100.0). The third is a u32, so 0.5 there is refused.
    auto dagre = from_text<DagreOutput>(R"({"positions": [[10, 20.5, 0], [-1, 1e2, 7]]})");
    ASSERT_TRUE(dagre) << dagre.error().message();
    EXPECT_EQ(dagre->positions.at(1), std::make_tuple(-1.0, 100.0, 7u));
    EXPECT_EQ(error_of<DagreOutput>(R"({"positions": [[1, 2, 0.5]]})"),
              "invalid type: floating point `0.5`, expected u32 at line 1 column 25");
    EXPECT_EQ(error_of<DagreOutput>("{}"), "missing field `positions` at line 1 column 2");
    // The expected count is worded in the singular for a record of one field, "1 element", against
    // "13 elements" for DataTypeSpec.
    EXPECT_EQ(error_of<DagreOutput>("[]"), "invalid length 0, expected struct DagreOutput with 1 element at line 1 column 2");
    EXPECT_EQ(error_of<DagreOutput>(R"({"positions": [[1, 2, 3]]} ,)"), "trailing characters at line 1 column 28");
}

TEST(RecordText, NodesAndPins) {
    // A complete pin that the node text below splices in. Its `helpText` is an empty string on
    // purpose: a pin requires text there and refuses null, as a row below shows, whereas the
    // node's own `helpText` may be null.
    const std::string pin = R"({"label":"a","helpText":"","type":{"data":"f64"},"container":"single","count":"one","isConst":false})";
    auto node = from_text<NodeSpec>(R"({"type":"math/add","category":"math","theme":"green","label":"Add",
        "inputs":[)" + pin + R"(],"outputs":[],"helpText":null})");
    ASSERT_TRUE(node) << node.error().message();
    EXPECT_EQ(node->theme, Color::green);
    // A pin's type is either a bare name such as "flow" or an object with one key.
    // `{"data":"f64"}` selects the alternative that holds a string, and std::get throws if another
    // one was chosen.
    EXPECT_EQ(std::get<std::string>(node->inputs.at(0).type), "f64");
    EXPECT_FALSE(node->help_text || node->deprecated);
    EXPECT_TRUE(node->traits.empty() && node->agent_types.empty());

    // The first row gives three elements but reports length 4: the fourth is a list that may be
    // left out, so the first element truly missed is the fifth, the label. Further down,
    // enumeration names are case sensitive ("One" is unknown), a name without payload takes null
    // alone as its value, and the object form must hold exactly one key, so both two keys and none
    // are refused. `deprecated` is a text, not a flag, hence the refusal of true.
    const Case cases[] = {
        {R"(["t","c","red"])", "invalid length 4, expected struct NodeSpec with 10 elements at line 1 column 15"},
        {R"({"type":"t","category":"c","label":"l","inputs":[],"outputs":[]})", "missing field `theme` at line 1 column 64"},
        {R"({"type":"t","deprecated":true})", "invalid type: boolean `true`, expected a string at line 1 column 29"},
        {R"({"type":"t","inputs":[{"label":"a","helpText":null}]})",
         "invalid type: unit value, expected a string at line 1 column 50"},
        {R"({"type":"t","inputs":[{"label":"a","helpText":"","type":"flow","container":"any","count":"one"}]})",
         "missing field `isConst` at line 1 column 95"},
        {R"({"type":"t","inputs":[["a","","flow","any","One",true]]})",
         "unknown variant `One`, expected `one` or `zero_or_more` at line 1 column 48"},
        {R"({"type":"t","inputs":[["a","",{"flow":5},"any","one",true]]})",
         "invalid type: integer `5`, expected unit at line 1 column 39"},
        {R"({"type":"t","inputs":[["a","",{"flow":null,"data":"x"},"any","one",true]]})",
         "invalid value: map, expected map with a single key at line 1 column 42"},
        {R"({"type":"t","inputs":[["a","",{},"any","one",true]]})",
         "invalid value: map, expected map with a single key at line 1 column 32"},
        {R"({"type":"t","inputs":[["a","",7,"any","one",true]]})",
         "invalid type: integer `7`, expected string or map at line 1 column 31"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<NodeSpec>(c.text), c.message) << c.text;
}

TEST(RecordText, CallParameters) {
    // `start_paused` has a default and may be absent from an object or from the end of an array;
    // `name` may not. The unknown `extra` is skipped here as in DataTypeSpec.
    auto p = from_text<SessionCreateParams>(R"({"name": "demo", "start_paused": true, "extra": [1, {"a": null}]})");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_TRUE(p->start_paused);
    auto q = from_text<SessionCreateParams>(R"(["demo"])");
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->start_paused);
    EXPECT_TRUE(from_text<SessionCreateParams>(R"(["demo", true])")->start_paused);

    // Having a default does not make a field nullable: `start_paused` may be left out, yet an
    // explicit null is refused. An array with more elements than the record has fields fails at
    // the first surplus one, here the 1 at byte 16.
    const Case cases[] = {
        {R"({"name": "demo", "start_paused": null})", "invalid type: unit value, expected a boolean at line 1 column 37"},
        {R"({"start_paused": true})", "missing field `name` at line 1 column 22"},
        {R"({"name": "a", "name": "b"})", "duplicate field `name` at line 1 column 20"},
        {R"([])", "invalid length 0, expected struct SessionCreateParams with 2 elements at line 1 column 2"},
        {R"(["demo", true, 1])", "trailing characters at line 1 column 16"},
        // a refusal of the checked name lands after the string
        {R"({"name": ""})", "identifier cannot be empty at line 1 column 11"},
        {R"({"name": 5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<SessionCreateParams>(c.text), c.message) << c.text;

    EXPECT_EQ(error_of<SessionStepParams>("null"),
              "invalid type: unit value, expected struct SessionStepParams at line 1 column 4");
    EXPECT_EQ(error_of<SessionStepParams>("[]"),
              "invalid length 0, expected struct SessionStepParams with 1 element at line 1 column 2");

    // In array form the order is `exp`, then `iat`; swapping the fields in the record would
    // silently exchange the two numbers.
    auto claims = from_text<Claims>("[900, 600]");
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->exp, 900u);
    // How a number is written decides its kind, so 1e3 is floating point although it is whole, and
    // it is printed back as 1000.0. 18446744073709551616 is 2^64, one past the largest u64, and is
    // still reported as an integer with its exact digits; 2^128 in the row after it is reported as
    // floating point, with its digits rounded.
    const Case claim_cases[] = {
        {R"({"exp": -1, "iat": 1})", "invalid value: integer `-1`, expected u64 at line 1 column 10"},
        {R"({"exp": 1.5, "iat": 1})", "invalid type: floating point `1.5`, expected u64 at line 1 column 11"},
        {R"({"exp": 1e3, "iat": 1})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 11"},
        {R"({"exp": 18446744073709551616})",
         "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 28"},
        {R"({"exp": 340282366920938463463374607431768211456})",
         "invalid type: floating point `340282366920938500000000000000000000000.0`, expected u64 at line 1 column 47"},
        {R"({"exp": 900})", "missing field `iat` at line 1 column 12"},
    };
    for (const auto& c : claim_cases) EXPECT_EQ(error_of<Claims>(c.text), c.message) << c.text;

    // a document takes any value, null included, within the depth budget
    EXPECT_TRUE(from_text<Document>(R"({"name": "a", "graph": null})")->graph.is_null());
    // Boost.JSON compares objects without regard to key order, so this checks content but not
    // order; that a value keeps its keys in the order written is checked with `"z"` in
    // VariantsWithoutTheirPayload. `graph` also comes before `name` here, as fields may arrive in
    // either order.
    EXPECT_EQ(from_text<Document>(R"({"graph": {"b": [1, -2, 0.5], "a": {}}, "name": "a"})")->graph,
              boost::json::parse(R"({"b": [1, -2, 0.5], "a": {}})"));
    EXPECT_EQ(error_of<Document>(R"({"graph": {}})"), "missing field `name` at line 1 column 13");
    // the record is the first level: a document may nest 126 more, the 127th fails at its bracket
    auto nested = [](std::size_t depth) {
        // The text before the brackets is 20 bytes long, so the bracket numbered n sits at column
        // 20 + n. That gives 147 for the 127th, the one refused below.
        return R"({"name":"a","graph":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    EXPECT_TRUE(from_text<Document>(nested(126)));
    EXPECT_EQ(error_of<Document>(nested(127)), "recursion limit exceeded at line 1 column 147");
}

TEST(RecordText, VariantsWithoutTheirPayload) {
    // the missing payload is noticed once the name is read, and lands where its container stops
    const Case cases[] = {
        {R"({"command":"NodeRemove"})", "invalid type: unit variant, expected newtype variant at line 1 column 24"},
        {R"({"command":"NodeMove", "x": 1})", "invalid type: unit variant, expected struct variant at line 1 column 21"},
        {R"({"command":{"NodeMove":["n",[1,2]]}})", "invalid type: sequence, expected struct variant at line 1 column 23"},
        {R"({"command":{"NodeMove":{"id":"n"}}})", "missing field `position` at line 1 column 33"},
        {R"({"command":{"NodeMove":{"id":"n","position":[1]}}})",
         "invalid length 1, expected a tuple of size 2 at line 1 column 47"},
        {R"({"command":{"Nope":[}})",
         "unknown variant `Nope`, expected one of `SetGraphType`, `NodeMove`, `NodeSetInput`, `NodeRemove`, "
         "`ConnectionAdd` at line 1 column 18"},
        {R"({"command":{"NodeRemove":"a"} })", "(read)"},
    };
    // The column depends on what follows the name. Before a closing brace the brace is counted
    // (`"NodeRemove"` ends at byte 23, reported at 24); before a comma in an object it is not
    // (`"NodeMove"` ends at 21, reported at 21). An unknown name fails before its payload is
    // looked at, so the malformed `[}` after `Nope` goes unreported. NodeMove insists on an
    // object, though records elsewhere also accept arrays.
    for (const auto& c : cases) EXPECT_EQ(error_of<Command>(c.text), c.message) << c.text;
    // In a list the position has already moved past the comma and the space: the name ends at byte
    // 13, the comma is 14 and the space 15.
    EXPECT_EQ(error_of<std::vector<Operation>>(R"(["NodeRemove", {"NodeRemove":"n"}])"),
              "invalid type: unit variant, expected newtype variant at line 1 column 15");

    // Each operation is an object whose single key names the alternative, and its payload may list
    // its own fields in a different order, as NodeMove does with `position` ahead of `id`.
    // std::get throws if the key was mapped to the wrong alternative.
    auto ops = from_text<std::vector<Operation>>(R"([{"SetGraphType":"agent"},{"NodeMove":{"position":[1,2.5],"id":"n"}},
        {"ConnectionAdd":{"source":"a","sourceHandle":"o","target":"b","targetHandle":"i"}},
        {"NodeSetInput":{"id":"n","socket":"s","value":{"z":1,"a":2}}}])");
    ASSERT_TRUE(ops) << ops.error().message();
    ASSERT_EQ(ops->size(), 4u);
    EXPECT_EQ(std::get<GraphType>(ops->at(0)), GraphType::agent);
    EXPECT_EQ(std::get<NodeMove>(ops->at(1)).position.second, 2.5);
    EXPECT_EQ(std::get<Edge>(ops->at(2)).target, "b");
    // `"z"` was written before `"a"`, so finding it first proves that the stored value keeps the
    // order of the text and is not sorted.
    EXPECT_EQ(std::get<NodeSetInput>(ops->at(3)).value->get_object().begin()->key(), "z");
    // A null command and an absent one both read as an empty optional, neither being an error.
    EXPECT_FALSE(from_text<Command>(R"({"command":null})")->command);
    EXPECT_FALSE(from_text<Command>("{}")->command);
}

TEST(RecordText, MapsAndListsOfRecords) {
    // Keys of a map are data, not fields: the repeated `"a"` is accepted and the later value, 2,
    // replaces the earlier, whereas a repeated field of a record is an error. Each parameter is
    // again a one-key object, `value` or `link`.
    auto node = from_text<OldNode>(R"({"id":"n","parameters":{"a":{"value":1},"a":{"value":2},"b":{"link":{"nodeId":"m","socket":"s"}}}})");
    ASSERT_TRUE(node) << node.error().message();
    EXPECT_EQ(std::get<boost::json::value>(node->parameters->at("a")), 2);
    EXPECT_EQ(std::get<Link>(node->parameters->at("b")).node_id, "m");
    EXPECT_EQ(error_of<OldNode>(R"({"id":"n","configuration":[1]})"),
              "invalid type: sequence, expected a map at line 1 column 26");
    EXPECT_EQ(error_of<OldNode>(R"({"id":"n","parameters":{"a":{"link":{"nodeId":"m"}}}})"),
              "missing field `socket` at line 1 column 50");

    EXPECT_EQ(error_of<std::vector<Edge>>(R"([["a","b","c","d"],])"), "trailing comma at line 1 column 20");
    EXPECT_EQ(error_of<std::vector<Edge>>(R"([["a","b","c","d"]] ])"), "trailing characters at line 1 column 21");

    // The array form and the object form may be mixed within one list, as the two entries of
    // `types` show.
    auto meta = from_text<GraphMeta>(R"({"categories": {"x": [1, 2]}, "types": [["u8"], {"type": "f64"}],
        "colors": null, "nodes": []})");
    ASSERT_TRUE(meta) << meta.error().message();
    EXPECT_EQ(meta->types.at(1).type, "f64");
}

// Texts of every length up to past the reader's short-text window, as values and at the end of
// the text, plain and with an escape or a multi-byte character in them; keys in table order,
// past an absent field, out of order, written with an escape, and keys that only begin like a
// field's or are a field's first letters, which are unknown.
TEST(RecordText, TextsAndKeysOfEveryLength) {
    // Escapes quotes alone, which is enough for the letters, quotes and accented character used
    // below. A backslash or control character added to the texts would need escaping here too.
    const auto quoted = [](const std::string& s) {
        std::string out = "\"";
        for (char c : s) out += c == '"' ? std::string("\\\"") : std::string(1, c);
        return out + "\"";
    };
    for (std::size_t n = 0; n <= 80; ++n) {
        std::string plain;
        // The letters cycle through the alphabet rather than repeat one, so a block that is
        // dropped, doubled or shifted while copying changes the result instead of going unnoticed.
        for (std::size_t i = 0; i < n; ++i) plain += static_cast<char>('a' + i % 26);
        // Puts the quote in the middle, so there is plain text on both sides of the escape: n = 4
        // gives ab"cd. At n = 0 it is simply the empty text again. The accented variant instead
        // ends in a two-byte character, making it n + 2 bytes long.
        const std::string with_quote = n == 0 ? plain : plain.substr(0, n / 2) + "\"" + plain.substr(n / 2);
        const std::string with_accent = plain + "\xc3\xa9";
        for (const std::string& text : {plain, with_quote, with_accent}) {
            const std::string q = quoted(text);
            const std::string docs[] = {
                "{\"type\":" + q + ",\"label\":" + q + ",\"category\":" + q + "}",
                "{\"type\":" + q + ",\"category\":" + q + ",\"label\":" + q + "}",
                "{\"category\":" + q + ",\"label\":" + q + ",\"type\":" + q + "}",
                "{\"\\u0074ype\":" + q + ",\"l\\u0061bel\":" + q + ",\"category\":" + q + "}",
                "{\"typeX\":1,\"typ\":2,\"type\":" + q + ",\"labe\":3,\"label\":" + q + ",\"categoryy\":4,\"category\":" +
                    q + "}",
            };
            for (const std::string& doc : docs) {
                auto t = from_text<DataTypeSpec>(doc);
                ASSERT_TRUE(t) << doc << ": " << t.error().message();
                EXPECT_EQ(t->type, text) << doc;
                EXPECT_EQ(t->label, text) << doc;
                EXPECT_EQ(t->category, text) << doc;
                // The same text also goes through the parsed tree, so the two ways of reading a
                // record are held to one result.
                auto tree = from_value<DataTypeSpec>(boost::json::parse(doc));
                ASSERT_TRUE(tree) << doc;
                EXPECT_EQ(tree->type, t->type);
            }
            // the same text as the last bytes of the document: an unclosed string fails there
            const std::string open = "[" + q.substr(0, q.size() - 1);
            // Columns count bytes, not characters: the text is cut just before its closing quote,
            // and the expected column is its full size. For n = 1 the plain text is `["a`, three
            // bytes and column 3; with the accent appended it is five.
            EXPECT_EQ(error_of<std::vector<std::string>>(open),
                      "EOF while parsing a string at line 1 column " + std::to_string(open.size()))
                << open;
            auto list = from_text<std::vector<std::string>>("[" + q + "]");
            ASSERT_TRUE(list) << q;
            EXPECT_EQ(list->at(0), text);
        }
    }
    // a key repeated after one matched in place is still a repeated key
    EXPECT_EQ(error_of<DataTypeSpec>(R"({"type":"a","label":"b","type":"c"})"),
              "duplicate field `type` at line 1 column 30");
    EXPECT_EQ(error_of<DataTypeSpec>(R"({"type":"a","t\u0079pe":"c"})"), "duplicate field `type` at line 1 column 23");
}

TEST(RecordText, TextAndTreeReadTheSameRecords) {
    // One node in object form and one in array form, the second giving all 10 elements in order.
    // The pin inside each is written in the opposite form, so both forms are also read nested in
    // each other.
    const char* texts[] = {
        R"({"type":"t","category":"c","theme":"lime","label":"l","inputs":[["a","",{"data":"u8"},"array","zero_or_more",true]],"outputs":[],"traits":["x"]})",
        R"(["t","c","purple",[],"l",null,[],[{"label":"o","helpText":"h","type":"flow","container":"option","count":"one","isConst":false}],["drone"],"old"])",
    };
    for (const char* text : texts) {
        auto a = from_text<NodeSpec>(text);
        auto b = from_value<NodeSpec>(boost::json::parse(text));
        ASSERT_TRUE(a && b) << text;
        EXPECT_EQ(a->theme, b->theme);
        EXPECT_EQ(a->traits, b->traits);
        EXPECT_EQ(a->label, b->label);
        EXPECT_EQ(a->agent_types, b->agent_types);
        EXPECT_EQ(a->deprecated, b->deprecated);
        // Each text holds exactly one pin, among the inputs in the first and the outputs in the
        // second. This must be established first, because the selection below indexes outputs[0]
        // whenever inputs is empty.
        ASSERT_EQ(a->inputs.size() + a->outputs.size(), 1u);
        ASSERT_EQ(b->inputs.size() + b->outputs.size(), 1u);
        const auto& pa = a->inputs.empty() ? a->outputs[0] : a->inputs[0];
        const auto& pb = b->inputs.empty() ? b->outputs[0] : b->inputs[0];
        EXPECT_EQ(pa.type, pb.type);
        EXPECT_EQ(pa.container, pb.container);
        EXPECT_EQ(pa.count, pb.count);
        EXPECT_EQ(pa.is_const, pb.is_const);
    }
}

}  // namespace
}  // namespace support::json
