/*
 * Checks how catalogue specs, in their current and 0.4 forms, are turned into JSON text and read
 * back. Most cases compare exact text, so key order and the choice of which empty fields are left
 * out are part of the expected behaviour. Reading goes by two routes: from_text works on the text
 * directly, while from_value works on a tree that was parsed first. The routes can differ, as
 * repeated keys show, so the route a test takes matters. Failure cases pin the message wording
 * too.
 */
#include "exec-graph-toolbox/node_specs_json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/json/parse.hpp"

namespace exec_graph_toolbox::specs {
namespace {

namespace sj = support::json;

// Parses to a tree for the from_value route. Text that does not parse records a failure and gives
// a null value, so the test carries on with null.
boost::json::value tree(std::string_view text) {
    auto v = sj::parse(text);
    EXPECT_TRUE(v.has_value());
    return v ? std::move(*v) : boost::json::value();
}

// Reads text as R and writes it again, which shows what the reader drops or fills in. A failed
// read is recorded and returns an empty string, which then also fails the caller's comparison.
template <class R>
std::string roundtrip_text(std::string_view text) {
    auto r = sj::from_text<R>(text);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? to_json_text(*r) : std::string();
}

// The bare pin shows that container and count are written even at their defaults, while absent
// help text, absent defaults and a false constness vanish. The full pin sets each of these once to
// fix its place in the key order.
TEST(PinSpecJson, WritesOnlyKeysThatCarrySomething) {
    PinSpec bare{.label = "In", .type = {CatalogPinType::Tag::Data, "f64", 0}};
    EXPECT_EQ(to_json_text(bare), R"({"label":"In","type":{"data":"f64"},"container":"single","count":"one"})");

    // The wildcard carries its index 2 and no name, so its type is written as {"wildcard":2},
    // whereas the data pin above writes its name and ignores the index.
    PinSpec full{.label = "Items",
                 .help_text = "Some items.",
                 .type = {CatalogPinType::Tag::Wildcard, {}, 2},
                 .container = PinContainer::Array,
                 .count = PinCount::ZeroOrMore,
                 .default_count = 3,
                 .default_value = JsonBox(boost::json::value(0.5)),
                 .is_const = true};
    EXPECT_EQ(to_json_text(full),
              R"({"label":"Items","helpText":"Some items.","type":{"wildcard":2},"container":"array",)"
              R"("count":"zero_or_more","defaultCount":3,"default":0.5,"isConst":true})");
}

// Runs each text through both pin type readers, because the forms overlap without either
// containing the other: a bare "wildcard" is old only, and one with an index is current only.
TEST(PinSpecJson, PinTypesReadAndWriteInBothForms) {
    struct Case {
        std::string_view text;
        bool reads_current;
        bool reads_old;
    };
    // The index must fit in 0 to 255, so 255 reads while 300 and -1 fail rather than wrap. A bare
    // "data" fails in both forms because it lacks the type name.
    const Case cases[] = {
        {R"("flow")", true, true},
        {R"({"data":"float"})", true, true},
        {R"("data")", false, false},
        {R"("wildcard")", false, true},
        {R"({"wildcard":2})", true, false},
        {R"({"wildcard":255})", true, false},
        {R"({"wildcard":300})", false, false},
        {R"({"wildcard":-1})", false, false},
        {R"("user_defined")", true, true},
        {R"("user_defined_or_flow")", true, true},
        {R"("other")", false, false},
        {R"(3)", false, false},
    };
    for (const auto& c : cases) {
        auto current = sj::from_value<CatalogPinType>(tree(c.text));
        EXPECT_EQ(current.has_value(), c.reads_current) << c.text;
        // Texts that are meant to fail have nothing to write back, so the round trip is checked
        // just for those that were read.
        if (current) {
            EXPECT_EQ(to_json_text(*current), c.text);
        }
        auto old = sj::from_value<v0_4::PinType>(tree(c.text));
        EXPECT_EQ(old.has_value(), c.reads_old) << c.text;
        if (old) {
            EXPECT_EQ(to_json_text(*old), c.text);
        }
    }
    // A number is neither of the two accepted shapes, a string for plain variants or a map for
    // variants with a payload, and the message names both.
    EXPECT_EQ(sj::from_value<CatalogPinType>(tree("3")).error().message(),
              "invalid type: integer `3`, expected string or map");
    auto unknown = sj::from_text<CatalogPinType>(R"("other")");
    ASSERT_FALSE(unknown);
    // Only a part of the message is compared, as the text route may add more around it.
    EXPECT_NE(unknown.error().message().find("unknown variant `other`"), std::string::npos);
}

// The old form writes an empty help text and a false isConst, which the current form would leave
// out. Its reader is as strict: the last case omits helpText and fails on it.
TEST(PinSpecJson, OldPinAlwaysHasSixKeys) {
    v0_4::PinSpec pin{.label = "A", .help_text = "", .type = {v0_4::PinType::Tag::Wildcard, {}}};
    const std::string text = to_json_text(pin);
    EXPECT_EQ(text, R"({"label":"A","helpText":"","type":"wildcard","container":"single","count":"one","isConst":false})");
    auto back = sj::from_text<v0_4::PinSpec>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, pin);
    EXPECT_EQ(sj::from_value<v0_4::PinSpec>(tree(R"({"label":"A","type":"flow","container":"single","count":"one","isConst":false})"))
                  .error()
                  .message(),
              "missing field `helpText`");
}

// An explicit null counts the same as a missing key, for the default as well as for the help text.
// A default that is an object must come back with its members in the order given, b before a.
TEST(PinSpecJson, NullDefaultReadsAsAbsent) {
    auto pin = sj::from_text<PinSpec>(
        R"({"label":"x","type":"flow","container":"single","count":"one","default":null,"helpText":null})");
    ASSERT_TRUE(pin);
    EXPECT_FALSE(pin->default_value);
    EXPECT_FALSE(pin->help_text);
    auto with_default = sj::from_text<PinSpec>(
        R"({"label":"x","type":{"data":"json"},"container":"single","count":"one","default":{"b":1,"a":[2]}})");
    ASSERT_TRUE(with_default);
    ASSERT_TRUE(with_default->default_value);
    EXPECT_EQ(to_json_text(*with_default),
              R"({"label":"x","type":{"data":"json"},"container":"single","count":"one","default":{"b":1,"a":[2]}})");
}

// An empty list is not treated alike everywhere: the empty outputs are still written as [], while
// unset optional parts leave no key. Reading the text back must give an equal spec, so leaving
// keys out loses nothing.
TEST(NodeSpecJson, KeyOrderAndLeftOutKeys) {
    NodeSpec node{.type = "compare/eq",
                  .category = "Utilities/Operators",
                  .theme = Color::Green,
                  .traits = {{0, "Eq"}},
                  .label = "Equal",
                  .help_text = "Compares.",
                  .inputs = {PinSpec{.label = "A", .type = {CatalogPinType::Tag::Wildcard, {}, 0}}},
                  .outputs = {},
                  .agent_types = {"core"},
                  .deprecated = "Use x."};
    EXPECT_EQ(to_json_text(node),
              R"({"type":"compare/eq","category":"Utilities/Operators","theme":"green","traits":[[0,"Eq"]],)"
              R"("label":"Equal","helpText":"Compares.","inputs":[{"label":"A","type":{"wildcard":0},)"
              R"("container":"single","count":"one"}],"outputs":[],"agentTypes":["core"],"deprecated":"Use x."})");
    auto back = sj::from_text<NodeSpec>(to_json_text(node));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, node);
}

TEST(NodeSpecJson, ReadingDefaultsAndFailures) {
    // The unknown key "extra" is accepted on reading and is gone after writing. Missing help text,
    // traits and agent types are fine and are not added to the output.
    const std::string minimal =
        R"({"type":"t","category":"Unsorted","theme":"gray","label":"T","inputs":[],"outputs":[],"extra":1})";
    EXPECT_EQ(roundtrip_text<NodeSpec>(minimal),
              R"({"type":"t","category":"Unsorted","theme":"gray","label":"T","inputs":[],"outputs":[]})");

    // The theme has no default for a node, unlike for a data type, where a missing theme becomes
    // red.
    EXPECT_EQ(sj::from_value<NodeSpec>(tree(R"({"type":"t","category":"c","label":"T","inputs":[],"outputs":[]})"))
                  .error()
                  .message(),
              "missing field `theme`");

    // The same text gives two results. The text reader sees both labels and refuses the second,
    // while parsing to a tree has already kept just the last one, so from_value succeeds with "B".
    const std::string twice =
        R"({"type":"t","category":"c","theme":"red","label":"A","label":"B","inputs":[],"outputs":[]})";
    auto from_text = sj::from_text<NodeSpec>(twice);
    ASSERT_FALSE(from_text);
    EXPECT_EQ(from_text.error().message().rfind("duplicate field `label`", 0), 0u) << from_text.error().message();
    auto from_tree = sj::from_value<NodeSpec>(tree(twice));
    ASSERT_TRUE(from_tree);
    EXPECT_EQ(from_tree->label, "B");

    // Positional form: optional trailing values may be left off, required ones not.
    auto positional = sj::from_text<NodeSpec>(R"(["t","c","blue",[[1,"Ord"]],"L",null,[],[]])");
    ASSERT_TRUE(positional) << positional.error().message();
    // In the current form a trait is a number and name pair, so [1,"Ord"] becomes {1, "Ord"}. The
    // null after the label in that array holds the place of the help text.
    EXPECT_EQ(positional->traits, (std::vector<std::pair<std::uint8_t, std::string>>{{1, "Ord"}}));
    // Five values are given, yet the message says 6. Help text at index 5 is optional and may be
    // missing, so reading first fails at index 6, the required inputs.
    auto short_array = sj::from_value<NodeSpec>(tree(R"(["t","c","blue",[],"L"])"));
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error().message().rfind("invalid length 6", 0), 0u) << short_array.error().message();

    // Old form: trait names alone.
    auto old = sj::from_text<v0_4::NodeSpec>(
        R"({"type":"t","category":"c","theme":"white","traits":["Eq"],"label":"L","inputs":[],"outputs":[]})");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->traits, std::vector<std::string>{"Eq"});
    EXPECT_EQ(to_json_text(*old),
              R"({"type":"t","category":"c","theme":"white","traits":["Eq"],"label":"L","inputs":[],"outputs":[]})");
}

// Covers a type with nothing but its name, a type with every written key present, and the limits
// of the numbered variants.
TEST(DataTypeSpecJson, WritesAndReads) {
    auto only_type = sj::from_text<DataTypeSpec>(R"({"type":"f64"})");
    ASSERT_TRUE(only_type);
    // Red is the reader's default and is written back explicitly, whereas an empty category is not
    // written at all.
    EXPECT_EQ(only_type->theme, Color::Red);
    EXPECT_TRUE(only_type->category.empty());
    EXPECT_FALSE(only_type->label);
    EXPECT_EQ(to_json_text(*only_type), R"({"type":"f64","theme":"red"})");

    // The empty help text is set, not absent, so it is written as "". The variant number
    // 4294967295 is the largest that fits in 32 bits and must be written unsigned.
    DataTypeSpec full{.type = "mavlink/enums/x",
                      .label = "X",
                      .help_text = "",
                      .category = "MAVLink",
                      .theme = Color::Lime,
                      .special = true,
                      .fields = {{"a", "i64"}},
                      .variants = {{1, "Low"}, {4294967295u, "All"}},
                      .bitmask = true,
                      .traits = {"Eq"},
                      .conv_into = {"f64"},
                      .agent_types = {"core"},
                      .ros_type = "std_msgs/msg/Bool"};
    const std::string text = to_json_text(full);
    EXPECT_EQ(text,
              R"({"type":"mavlink/enums/x","label":"X","helpText":"","category":"MAVLink","theme":"lime",)"
              R"("special":true,"fields":[["a","i64"]],"variants":[[1,"Low"],[4294967295,"All"]],"bitmask":true,)"
              R"("traits":["Eq"],"convInto":["f64"],"agentTypes":["core"],"rosType":"std_msgs/msg/Bool"})");
    auto back = sj::from_text<DataTypeSpec>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, full);

    auto variant = sj::from_value<DataTypeSpec>(tree(R"({"type":"e","variants":[[1,"Low"]]})"));
    ASSERT_TRUE(variant);
    EXPECT_EQ(variant->variants.front(), (std::pair<std::uint32_t, std::string>{1, "Low"}));
    // The number has to come first in a pair; a name followed by a number is not swapped.
    EXPECT_FALSE(sj::from_value<DataTypeSpec>(tree(R"({"type":"e","variants":[["Low",1]]})")));
    // 4294967296 is one past the 32-bit maximum and must be rejected, not wrapped to 0.
    EXPECT_FALSE(sj::from_value<DataTypeSpec>(tree(R"({"type":"e","variants":[[4294967296,"Big"]]})")));
}

// The categories and colors keys are skipped, as just types and nodes are read. The array form
// needs both lists even when they are empty: [[]] fails with length 1, [[],[]] reads.
TEST(GraphMetaJson, ObjectOrArrayOfTwo) {
    auto meta = sj::from_text<GraphMeta>(
        R"({"categories":{},"nodes":[{"type":"t","category":"c","theme":"red","label":"L","inputs":[],"outputs":[]}],)"
        R"("types":[{"type":"f64"}],"colors":{}})");
    ASSERT_TRUE(meta) << meta.error().message();
    EXPECT_EQ(meta->types.size(), 1u);
    EXPECT_EQ(meta->nodes.size(), 1u);
    EXPECT_EQ(sj::from_value<GraphMeta>(tree(R"({"types":[]})")).error().message(), "missing field `nodes`");
    EXPECT_EQ(sj::from_value<GraphMeta>(tree(R"([[]])")).error().message(),
              "invalid length 1, expected struct GraphMeta with 2 elements");
    EXPECT_EQ(sj::from_value<GraphMeta>(tree("true")).error().message(),
              "invalid type: boolean `true`, expected struct GraphMeta");
    EXPECT_TRUE(sj::from_value<GraphMeta>(tree(R"([[],[]])")));
}

// In an array a null help text is accepted but a missing one is not, so ["a","f64"] fails. Here
// the optional value must keep its place, unlike the help text in the array form of a node spec.
TEST(UserDefinedSocketJson, HelpTextMayBeNullButArrayNeedsAllThree) {
    auto s = sj::from_value<UserDefinedSocket>(tree(R"({"name":"a","valueType":"f64","helpText":null})"));
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->help_text);
    EXPECT_TRUE(sj::from_value<UserDefinedSocket>(tree(R"(["a","f64",null])")));
    EXPECT_FALSE(sj::from_value<UserDefinedSocket>(tree(R"(["a","f64"])")));
}

}  // namespace
}  // namespace exec_graph_toolbox::specs
