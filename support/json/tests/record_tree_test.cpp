// Reading records, lists, numbers, maps and enumerations out of a JSON tree.

#include <cmath>
#include <limits>
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "support/json/parse.hpp"
#include "support/json/record.hpp"
#include "support/json/tests/record_fixtures.hpp"

namespace support::json {
namespace {

using namespace fixtures;

// Boost's one-argument parse throws on malformed text, so the Result carries only what from_value
// reports, and each text passed in must be valid JSON.
template <class T>
support::Result<T> read(std::string_view json) {
    return from_value<T>(boost::json::parse(json));
}

// A successful read yields a fixed marker, so a case that should fail shows up as a text mismatch,
// and error() is called only when there is an error.
template <class T>
std::string tree_error_of(std::string_view json) {
    auto r = read<T>(json);
    return r ? std::string("(read)") : r.error().message();
}

TEST(RecordTree, FoundValuesAreDescribed) {
    struct Case {
        boost::json::value value;
        const char* text;
    };
    // The values are built directly, so each row fixes its exact kind. Floats keep a decimal point
    // and are spelled out in full: 1.5e-7 becomes 0.00000015, where append_f64 would write an
    // exponent. Arrays and objects are named by kind alone, without their contents.
    const Case cases[] = {
        {nullptr, "null"},
        {true, "boolean `true`"},
        {false, "boolean `false`"},
        {std::uint64_t{18446744073709551615u}, "integer `18446744073709551615`"},
        {std::int64_t{-3}, "integer `-3`"},
        {2.0, "floating point `2.0`"},
        {-0.0, "floating point `-0.0`"},
        {1.5, "floating point `1.5`"},
        {0.1, "floating point `0.1`"},
        {1e16, "floating point `10000000000000000.0`"},
        {1.5e-7, "floating point `0.00000015`"},
        {"plain", "string \"plain\""},
        {"say \"hi\"\\\n\t", "string \"say \\\"hi\\\"\\\\\\n\\t\""},
        {boost::json::array{1}, "sequence"},
        {boost::json::object{{"a", 1}}, "map"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.value), c.text);
    // A Number can be described directly too, here with its kind first and the double last.
    // Infinity gets no `.0`, unlike whole floats such as 2.0.
    EXPECT_EQ(describe(Number{Number::Kind::f64, 0, 0, std::numeric_limits<double>::infinity()}),
              "floating point `inf`");
}

TEST(RecordTree, ObjectAndArrayFormsReadAlike) {
    // The keys are out of order and `extra` matches no field: lookup goes by name, and an
    // unmatched key is skipped along with its nested value.
    auto from_object =
        read<Edge>(R"({"target":"b","extra":[1,{"x":null}],"source":"a","targetHandle":"in-0","sourceHandle":"out-0"})");
    // An array carries no names, so its elements must follow the field order: source, its handle,
    // target, its handle.
    auto from_array = read<Edge>(R"(["a","out-0","b","in-0"])");
    ASSERT_TRUE(from_object) << from_object.error().message();
    ASSERT_TRUE(from_array) << from_array.error().message();
    EXPECT_EQ(*from_object, (Edge{"a", "out-0", "b", "in-0"}));
    EXPECT_EQ(*from_array, *from_object);
}

TEST(RecordTree, RecordFailures) {
    struct Case {
        const char* json;
        const char* message;
    };
    // A short array reports the index of the first gap: three strings fill indexes 0 to 2, so
    // index 3 gives length 3. An overlong one reports its full size, 5 for four fields. Keys match
    // by exact case, so `Source` is skipped and `source` counts as missing.
    const Case cases[] = {
        {R"(["a","b","c"])", "invalid length 3, expected struct Edge with 4 elements"},
        {R"([])", "invalid length 0, expected struct Edge with 4 elements"},
        {R"(["a","b","c","d","e"])", "invalid length 5, expected fewer elements in array"},
        // a bad element is reported before the surplus
        {R"([1,"b","c","d","e"])", "invalid type: integer `1`, expected a string"},
        {R"({})", "missing field `source`"},
        {R"({"source":"a"})", "missing field `sourceHandle`"},
        {R"({"Source":"a","sourceHandle":"b","target":"c","targetHandle":"d"})", "missing field `source`"},
        // a faulty entry comes before any missing key
        {R"({"target":5})", "invalid type: integer `5`, expected a string"},
        {R"("a")", "invalid type: string \"a\", expected struct Edge"},
        {R"(null)", "invalid type: null, expected struct Edge"},
        {R"(3.5)", "invalid type: floating point `3.5`, expected struct Edge"},
        {R"(true)", "invalid type: boolean `true`, expected struct Edge"},
    };
    for (const auto& c : cases) EXPECT_EQ(tree_error_of<Edge>(c.json), c.message) << c.json;
}

TEST(RecordTree, RequiredOptionalAndDefaultedFields) {
    // required: null is a value of the wrong kind; the first missing key in table order wins
    EXPECT_EQ(tree_error_of<Comment>(R"({"id":"c","text":"t","nodes":[],"color":null})"),
              "invalid type: null, expected a string");
    // The list fails at its second element, and that element's error becomes the error of the
    // whole record.
    EXPECT_EQ(tree_error_of<Comment>(R"({"id":"c","text":"t","nodes":["n",1],"color":"red"})"),
              "invalid type: integer `1`, expected a string");
    // Both `text` and `color` are absent; only the earlier one is named.
    EXPECT_EQ(tree_error_of<Comment>(R"({"id":"c","nodes":[]})"), "missing field `text`");
    EXPECT_EQ(read<Comment>(R"({"id":"c","text":"t","nodes":["n"],"color":"pink"})")->color, "pink");

    // optional: absent or null from an object; its element is still needed in an array
    for (const char* json : {R"({"id":"c"})", R"({"id":"c","text":null,"color":null})", R"(["c",null,null])"}) {
        auto e = read<CommentEdit>(json);
        ASSERT_TRUE(e) << json << ": " << e.error().message();
        EXPECT_EQ(e->id, "c");
        EXPECT_FALSE(e->text || e->color) << json;
    }
    // `id` takes index 0 and index 1 is missing, hence length 1. The array in the loop above reads
    // because null fills both optional places.
    EXPECT_EQ(tree_error_of<CommentEdit>(R"(["c"])"), "invalid length 1, expected struct CommentEdit with 3 elements");
    EXPECT_EQ(read<CommentEdit>(R"(["c","hello",null])")->text, "hello");

    // defaulted: may be left off the end of an array
    for (const char* json : {"{}", "[]"}) {
        auto m = read<GraphMetadata>(json);
        ASSERT_TRUE(m) << json;
        EXPECT_FALSE(m->type || m->category || m->label || m->help_text || m->color || m->deprecated);
    }
    auto m = read<GraphMetadata>(R"(["agent"])");
    EXPECT_EQ(m->type, "agent");
    EXPECT_FALSE(m->category);
    EXPECT_EQ(tree_error_of<GraphMetadata>(R"({"type":1})"), "invalid type: integer `1`, expected a string");
    // Seven strings meet six fields. Elements are read before the surplus is judged, so this
    // message also shows that the first six were accepted.
    EXPECT_EQ(tree_error_of<GraphMetadata>(R"(["a","b","c","d","e","f","g"])"),
              "invalid length 7, expected fewer elements in array");
}

TEST(RecordTree, ShortArrayReportsTheFirstMissingFieldThatIsNotDefaulted) {
    const char* pin = R"({"label":"in","helpText":"","type":"flow","container":"single","count":"one","isConst":false})";
    // The closing bracket is left off so that the checks below can end the array after six
    // elements or extend it.
    const std::string six = std::string(R"(["t","c","red",[],"label",null)");
    // Three elements are given, yet the length is 4. Index 3 has a default, so its absence is
    // passed over; index 4, the label, is the first that cannot be left out, and the message
    // carries that index.
    EXPECT_EQ(tree_error_of<NodeSpec>(R"(["t","c","red"])"), "invalid length 4, expected struct NodeSpec with 10 elements");
    EXPECT_EQ(tree_error_of<NodeSpec>(six + "]"), "invalid length 6, expected struct NodeSpec with 10 elements");
    // Eight of ten elements are enough, so the last two have defaults. The pin is an object inside
    // a node written as an array: the two forms may be mixed between levels.
    auto node = read<NodeSpec>(six + ",[" + pin + "],[]]");
    ASSERT_TRUE(node) << node.error().message();
    EXPECT_EQ(node->label, "label");
    EXPECT_EQ(node->inputs.size(), 1u);
    EXPECT_TRUE(node->agent_types.empty());
    EXPECT_FALSE(node->deprecated);

    // Only the first of thirteen elements is required; `theme` falls back to red.
    auto type = read<DataTypeSpec>(R"(["u8"])");
    ASSERT_TRUE(type);
    EXPECT_EQ(type->theme, Color::red);
    EXPECT_EQ(tree_error_of<DataTypeSpec>("[]"), "invalid length 0, expected struct DataTypeSpec with 13 elements");
    // A default covers absence, not null. `category` may be left out, as the array above shows,
    // but a null there is read as a string and fails. `label` is optional, so its null reads as no
    // value.
    EXPECT_EQ(tree_error_of<DataTypeSpec>(R"({"type":"t","category":null})"), "invalid type: null, expected a string");
    EXPECT_FALSE(read<DataTypeSpec>(R"({"type":"t","label":null})")->label);
}

TEST(RecordTree, Numbers) {
    struct Case {
        const char* json;
        const char* message;  // nullptr: reads
    };
    // Two kinds of failure are kept apart. An integer outside the range is an invalid value;
    // anything that is not an integer is an invalid type, including 1.0 and a quoted 1, since no
    // conversion is tried.
    const Case u32_cases[] = {
        {"4294967295", nullptr},
        {"0", nullptr},
        {"4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"-1", "invalid value: integer `-1`, expected u32"},
        {"1.0", "invalid type: floating point `1.0`, expected u32"},
        {"\"1\"", "invalid type: string \"1\", expected u32"},
        {"null", "invalid type: null, expected u32"},
    };
    for (const auto& c : u32_cases) {
        auto r = read<std::uint32_t>(c.json);
        if (c.message)
            EXPECT_EQ(r ? "(read)" : r.error().message(), c.message) << c.json;
        else
            EXPECT_TRUE(r) << c.json;
    }
    EXPECT_EQ(*read<std::uint32_t>("4294967295"), 4294967295u);
    EXPECT_EQ(*read<std::uint8_t>("255"), 255);
    // The range is checked against the narrow type, and the message shows the integer as written,
    // not a wrapped one.
    EXPECT_EQ(tree_error_of<std::uint8_t>("256"), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(tree_error_of<std::uint8_t>("-1"), "invalid value: integer `-1`, expected u8");
    EXPECT_EQ(tree_error_of<std::uint8_t>("1.0"), "invalid type: floating point `1.0`, expected u8");
    // Above the int64 maximum the tree holds a uint64, so an integer read has to accept both
    // integer kinds.
    EXPECT_EQ(*read<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());

    EXPECT_EQ(*read<double>("3"), 3.0);
    EXPECT_EQ(*read<double>("-3"), -3.0);
    EXPECT_EQ(*read<double>("2.5"), 2.5);
    EXPECT_EQ(tree_error_of<double>(R"("3")"), "invalid type: string \"3\", expected f64");
    // 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218; the tie goes to the
    // even one, 16777216.
    EXPECT_EQ(*read<float>("16777217"), 16777216.0F);
    EXPECT_EQ(*read<float>("-2"), -2.0F);
    EXPECT_EQ(*read<float>("0.1"), 0.1F);
    // The limit lies halfway between the greatest float, about 3.40282347e38, and 2^128, about
    // 3.40282367e38. This text is just below it and rounds down to the greatest float; the next
    // one rounds up to infinity. Unlike an integer, a float out of range is not an error.
    EXPECT_EQ(*read<float>("3.4028235677973362e38"), std::numeric_limits<float>::max());
    EXPECT_EQ(*read<float>("3.4028235677973366e38"), std::numeric_limits<float>::infinity());
    EXPECT_EQ(*read<float>("-1e300"), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(tree_error_of<float>("null"), "invalid type: null, expected f32");
    EXPECT_EQ(tree_error_of<bool>("1"), "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(tree_error_of<std::string>("12"), "invalid type: integer `12`, expected a string");
}

TEST(RecordTree, ListsPairsAndTuples) {
    using Position = std::pair<double, double>;
    EXPECT_EQ(*read<Position>("[1, 2.5]"), Position(1.0, 2.5));
    // Pairs are read by position at a fixed size. Too few elements name the size needed; too many
    // give the same message as a record with a surplus.
    EXPECT_EQ(tree_error_of<Position>("[1]"), "invalid length 1, expected a tuple of size 2");
    EXPECT_EQ(tree_error_of<Position>("[]"), "invalid length 0, expected a tuple of size 2");
    EXPECT_EQ(tree_error_of<Position>("[1,2,3]"), "invalid length 3, expected fewer elements in array");
    EXPECT_EQ(tree_error_of<Position>(R"({"x":1,"y":2})"), "invalid type: map, expected a tuple of size 2");
    EXPECT_EQ(tree_error_of<Position>(R"(["a",1])"), "invalid type: string \"a\", expected f64");

    using Triple = std::tuple<double, double, std::uint32_t>;
    // The third element is a u32, so its 0 must be written without a point, while 10 may stand for
    // a double.
    EXPECT_EQ(*read<Triple>("[10, 20.5, 0]"), Triple(10.0, 20.5, 0));
    EXPECT_EQ(tree_error_of<Triple>("[1, 2]"), "invalid length 2, expected a tuple of size 3");

    using Strings = std::vector<std::string>;
    EXPECT_EQ(*read<Strings>(R"(["a","b"])"), (Strings{"a", "b"}));
    EXPECT_TRUE(read<Strings>("[]")->empty());
    EXPECT_EQ(tree_error_of<Strings>("null"), "invalid type: null, expected a sequence");
    EXPECT_EQ(tree_error_of<Strings>("{}"), "invalid type: map, expected a sequence");
    // Reading stops at the first bad element: the null would fail too, but 2 comes earlier.
    EXPECT_EQ(tree_error_of<Strings>(R"(["a",2,null])"), "invalid type: integer `2`, expected a string");

    // a failure deep inside is returned as it is, without a path
    EXPECT_EQ(tree_error_of<std::vector<Socket>>(R"([{"id":"a","valueType":"f64"},{"id":"b"}])"),
              "missing field `valueType`");
}

TEST(RecordTree, OptionalValuesAndMaps) {
    // Null in this optional field reads as no value rather than as a stored null; the `value`
    // binding of a parameter, further down, does keep its null.
    auto absent = read<Socket>(R"({"id":"a","valueType":"f64","value":null})");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->value);
    auto kept = read<NodeSetInput>(R"({"id":"n","socket":"s","value":{"b":1,"a":[2.5,-1]}})");
    ASSERT_TRUE(kept && kept->value);
    const auto& obj = kept->value->get_object();
    EXPECT_EQ(obj.begin()->key(), "b");  // key order kept
    // The -1 stays an integer beside 2.5, so numbers in a kept value are not brought to a common
    // kind.
    EXPECT_EQ(obj.at("a").get_array()[1].kind(), boost::json::kind::int64);

    EXPECT_EQ(*read<std::optional<std::uint32_t>>("0"), 0u);
    // The star opens the Result; it is the optional inside that must be empty.
    EXPECT_FALSE(*read<std::optional<std::uint32_t>>("null"));
    // Whatever is not null goes to the inner type, so the message names u32 and says nothing of
    // null being allowed.
    EXPECT_EQ(tree_error_of<std::optional<std::uint32_t>>("1.5"), "invalid type: floating point `1.5`, expected u32");
    EXPECT_EQ(tree_error_of<std::optional<std::vector<std::string>>>("{}"), "invalid type: map, expected a sequence");

    auto node = read<OldNode>(R"({"id":"n","configuration":{"x":1,"y":[true]},
        "parameters":{"a":{"link":{"nodeId":"m","socket":"out"}},"b":{"value":null}}})");
    ASSERT_TRUE(node) << node.error().message();
    EXPECT_EQ(node->configuration->at("y"), boost::json::parse("[true]"));
    ASSERT_EQ(node->parameters->size(), 2u);
    // The single key of each parameter, `link` or `value`, picks the alternative the variant
    // holds.
    EXPECT_EQ(std::get<Link>(node->parameters->at("a")).socket, "out");
    EXPECT_TRUE(std::get<boost::json::value>(node->parameters->at("b")).is_null());
    EXPECT_EQ(tree_error_of<OldNode>(R"({"id":"n","configuration":[]})"), "invalid type: sequence, expected a map");

    using Config = std::unordered_map<std::string, boost::json::value>;
    boost::json::object many;
    // All keys differ, so the map must end up with exactly 20000 entries; a lost one would change
    // the size.
    for (int i = 0; i < 20000; ++i) many["k" + std::to_string(i)] = i;
    auto config = from_value<Config>(boost::json::value(many));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->size(), 20000u);
    EXPECT_EQ(config->at("k19999"), 19999);
}

TEST(RecordTree, Enumerations) {
    struct Case {
        const char* json;
        const char* message;
    };
    // A variant without a payload is written as its bare name or as a map from that name to null.
    // Any other payload is refused, even an empty map, and so is a map with no key or with two.
    // Names match by exact case.
    const Case pin_count[] = {
        {R"("One")", "unknown variant `One`, expected `one` or `zero_or_more`"},
        {R"({"one":{}})", "invalid type: map, expected unit"},
        {R"({"one":5})", "invalid type: integer `5`, expected unit"},
        {R"(5)", "invalid type: integer `5`, expected string or map"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"one":null,"zero_or_more":null})", "invalid value: map, expected map with a single key"},
    };
    for (const auto& c : pin_count) EXPECT_EQ(tree_error_of<PinCount>(c.json), c.message) << c.json;
    EXPECT_EQ(*read<PinCount>(R"("zero_or_more")"), PinCount::zero_or_more);
    EXPECT_EQ(*read<PinCount>(R"({"zero_or_more":null})"), PinCount::zero_or_more);
    // The wording follows the number of names: two are joined by `or`, these seven follow `one
    // of`, and a single name stands alone.
    EXPECT_EQ(tree_error_of<Color>(R"("pink")"),
              "unknown variant `pink`, expected one of `red`, `green`, `lime`, `purple`, `blue`, `gray`, `white`");
    EXPECT_EQ(tree_error_of<Lonely>(R"("many")"), "unknown variant `many`, expected `only`");
    // A name from the document is shown with its controls escaped and cut when long.
    EXPECT_EQ(tree_error_of<PinCount>(R"("o\u001b[2Jne\u0007")"),
              "unknown variant `o\\u{1b}[2Jne\\u{7}`, expected `one` or `zero_or_more`");
    // Of the 5000 letters the message keeps the first 256 and marks the cut with an ellipsis.
    const std::string long_name = "\"" + std::string(5000, 'x') + "\"";
    EXPECT_EQ(tree_error_of<PinCount>(long_name.c_str()),
              "unknown variant `" + std::string(256, 'x') + "…`, expected `one` or `zero_or_more`");

    // An alternative without a payload reads from both spellings. `data` and `wildcard` carry one,
    // so they need the map form, and their payload is read by its own type: a string or a u8.
    EXPECT_EQ(*read<PinType>(R"("flow")"), PinType(FlowPin{}));
    EXPECT_EQ(*read<PinType>(R"({"flow":null})"), PinType(FlowPin{}));
    EXPECT_EQ(*read<PinType>(R"({"data":"f64"})"), PinType(std::string("f64")));
    EXPECT_EQ(*read<PinType>(R"({"wildcard":3})"), PinType(std::uint8_t{3}));
    EXPECT_EQ(*read<PinType>(R"("user_defined_or_flow")"), PinType(UserDefinedOrFlowPin{}));
    // A bare `data` names a known variant but has no place for its payload, which is a different
    // failure from a payload of the wrong type or range.
    const Case pin_type[] = {
        {R"({"flow":{}})", "invalid type: map, expected unit"},
        {R"("data")", "invalid type: unit variant, expected newtype variant"},
        {R"({"data":5})", "invalid type: integer `5`, expected a string"},
        {R"({"wildcard":300})", "invalid value: integer `300`, expected u8"},
        {R"("wildcard")", "invalid type: unit variant, expected newtype variant"},
        {R"({"Flow":null})",
         "unknown variant `Flow`, expected one of `flow`, `data`, `wildcard`, `user_defined`, `user_defined_or_flow`"},
    };
    for (const auto& c : pin_type) EXPECT_EQ(tree_error_of<PinType>(c.json), c.message) << c.json;
}

TEST(RecordTree, PayloadsOfOperations) {
    auto move = read<Operation>(R"({"NodeMove":{"id":"n","position":[1,2.5]}})");
    ASSERT_TRUE(move) << move.error().message();
    EXPECT_EQ(std::get<NodeMove>(*move).position, std::make_pair(1.0, 2.5));
    // `ConnectionAdd` wraps an Edge as its single payload, so the array form of that record is
    // accepted. `NodeMove` has its fields in place and refuses an array, as the first case below
    // shows.
    auto add = read<Operation>(R"({"ConnectionAdd":["a","out-0","b","in-0"]})");
    ASSERT_TRUE(add) << add.error().message();
    EXPECT_EQ(std::get<Edge>(*add).target_handle, "in-0");
    EXPECT_EQ(std::get<GraphType>(*read<Operation>(R"({"SetGraphType":"world"})")), GraphType::world);
    auto set = read<Operation>(R"({"NodeSetInput":{"id":"n","socket":"s"}})");
    ASSERT_TRUE(set);
    EXPECT_FALSE(std::get<NodeSetInput>(*set).value);

    struct Case {
        const char* json;
        const char* message;
    };
    // In the row with two keys, the empty `NodeMove` would also lack its fields, but the number of
    // keys is what gets reported.
    const Case cases[] = {
        {R"({"NodeMove":["n",[1,2]]})", "invalid type: sequence, expected struct variant"},
        {R"("NodeMove")", "invalid type: unit variant, expected struct variant"},
        {R"("NodeRemove")", "invalid type: unit variant, expected newtype variant"},
        {R"({"NodeMove":{"id":"n"}})", "missing field `position`"},
        {R"({"NodeRemove":"a","NodeMove":{}})", "invalid value: map, expected map with a single key"},
        {R"(7)", "invalid type: integer `7`, expected string or map"},
    };
    for (const auto& c : cases) EXPECT_EQ(tree_error_of<Operation>(c.json), c.message) << c.json;
    // the name is judged before the payload, whatever the payload holds
    boost::json::object unknown;
    // The payload is an array holding a null and an object, which none of the checks here accept
    // as an operation's content, yet the error speaks only of the name.
    unknown["NodeDelete"] = boost::json::array{nullptr, boost::json::object{}};
    auto r = from_value<Operation>(unknown);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unknown variant `NodeDelete`, expected one of `SetGraphType`, `NodeMove`, "
                                   "`NodeSetInput`, `NodeRemove`, `ConnectionAdd`");

    // bindings: fields in place, or any value (null included) kept as it is
    EXPECT_EQ(tree_error_of<Parameter>(R"({"link":["a","b"]})"), "invalid type: sequence, expected struct variant");
    EXPECT_EQ(tree_error_of<Parameter>(R"({"link":{"nodeId":"a"}})"), "missing field `socket`");
    EXPECT_EQ(tree_error_of<Parameter>(R"("value")"), "invalid type: unit variant, expected newtype variant");
    EXPECT_EQ(std::get<boost::json::value>(*read<Parameter>(R"({"value":[1,"x"]})")), boost::json::parse(R"([1,"x"])"));
}

TEST(RecordTree, RepeatedKeyInTextReadsItsLastValueThroughTheTree) {
    // This parse returns a Result instead of throwing. `source` appears twice, and the tree keeps
    // one entry for it, in which "z" has replaced "a".
    auto tree = parse(R"({"source":"a","sourceHandle":"o","target":"b","targetHandle":"i","source":"z"})");
    ASSERT_TRUE(tree);
    auto edge = from_value<Edge>(std::move(*tree));
    ASSERT_TRUE(edge) << edge.error().message();
    EXPECT_EQ(edge->source, "z");
}

}  // namespace
}  // namespace support::json
