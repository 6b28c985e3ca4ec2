// The built-in node catalogues: their counts, the rows that the upgrades rely on, the
// differences between the two, independence of the maps, and the catalogue text reader.

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec-graph-toolbox/specs.hpp"
#include "exec-graph-toolbox/versions/catalog.hpp"

namespace exec_graph_toolbox::versions {
namespace {

using specs::v0_4::NodeSpec;
using specs::v0_4::PinSpec;

// Renders a pin as one line so that a whole pin can be compared as text. Container, count, const
// and help text appear only when they differ from single, one, false and empty, so "Name: data
// string const" also asserts a single container, a count of one and no help text.
std::string pin_text(const PinSpec& pin) {
    using Tag = specs::v0_4::PinType::Tag;
    std::string type;
    switch (pin.type.tag) {
    case Tag::Flow: type = "flow"; break;
    case Tag::Data: type = "data " + pin.type.data; break;
    case Tag::Wildcard: type = "wildcard"; break;
    case Tag::UserDefined: type = "user_defined"; break;
    case Tag::UserDefinedOrFlow: type = "user_defined_or_flow"; break;
    }
    std::string text = fmt::format("{}: {}", pin.label, type);
    if (pin.container != specs::PinContainer::Single) text += fmt::format(" {}", specs::pin_container_name(pin.container));
    if (pin.count != specs::PinCount::One) text += fmt::format(" {}", specs::pin_count_name(pin.count));
    if (pin.is_const) text += " const";
    if (!pin.help_text.empty()) text += fmt::format(" ({})", pin.help_text);
    return text;
}

// Keeps the pin order, so comparing two results checks the number and the positions of the pins as
// well as their contents.
std::vector<std::string> pins_text(const std::vector<PinSpec>& pins) {
    std::vector<std::string> out;
    for (const auto& p : pins) out.push_back(pin_text(p));
    return out;
}

// Linear search returning the first node of that type, or null when there is none. The pointer
// aims into the given list and is valid only while that list lives, so don't pass a temporary.
const NodeSpec* find(const std::vector<NodeSpec>& list, std::string_view type) {
    auto it = std::find_if(list.begin(), list.end(), [&](const NodeSpec& n) { return n.type == type; });
    return it == list.end() ? nullptr : &*it;
}

// Compares whole rows of the 0.4 catalogue, so a changed label, pin order or pin flag in one of
// these nodes fails here. A row has to be edited together with the catalogue entry it mirrors.
TEST(CatalogBuiltin, RowsThatTheUpgradesRelyOn) {
    struct Row {
        std::string_view type, category, theme;
        std::vector<std::string> traits;
        std::string_view label;
        std::vector<std::string> inputs, outputs;
    };
    // Each row lists type, category, theme, traits, label, inputs, outputs. The empty braces are
    // positional: in macro/entry the first pair means no traits and the second no inputs, while
    // macro/exit ends with the pair for no outputs.
    const Row rows[] = {
        {"macro/entry", "Graph/Macro", "blue", {}, "Entry (macro)", {},
         {"User Defined: user_defined_or_flow any zero_or_more (Inputs for the macro.)"}},
        {"function/entry", "Graph/Function", "lime", {}, "Entry", {},
         {"flow: flow", "User Defined: user_defined any zero_or_more"}},
        {"macro/exit", "Graph/Macro", "blue", {}, "Exit (macro)",
         {"User Defined: user_defined_or_flow any zero_or_more (Outputs for the macro.)"}, {}},
        {"flow/for_loop", "Utilities/Flow Control", "white", {}, "For Loop",
         {"flow: flow", "First Index: data integer", "Last Index: data integer"},
         {"Loop Body: flow", "Index: data integer", "Completed: flow"}},
        {"flow/for_loop_break", "Utilities/Flow Control", "white", {}, "For Loop With Break",
         {"flow: flow", "First Index: data integer", "Last Index: data integer", "Break: flow"},
         {"Loop Body: flow", "Index: data integer", "Completed: flow"}},
        {"flow/sequence", "Utilities/Flow Control", "white", {}, "Sequence", {"flow: flow"},
         {"Then 0: flow", "Then 1: flow", "Then @2: flow zero_or_more"}},
        {"compare/equal", "Utilities/Operators", "green", {"Eq"}, "==", {"A: wildcard", "B: wildcard"},
         {"Result: data boolean"}},
        {"variable/set", "Variables", "purple", {}, "Set",
         {"flow: flow", "Name: data string const", "Value: wildcard any"}, {"flow: flow"}},
        {"array/make", "Utilities/Array", "green", {}, "Make Array", {"@A: wildcard zero_or_more"},
         {"Result: wildcard array"}},
    };
    const auto nodes = builtin_node_specs_v0_4();
    for (const auto& row : rows) {
        auto it = nodes.find(std::string(row.type));
        // Stops the test on a missing type, since the next line dereferences the iterator. The
        // checks after it only record failures, so one run reports every differing field.
        ASSERT_NE(it, nodes.end()) << row.type;
        const NodeSpec& n = it->second;
        EXPECT_EQ(n.category, row.category) << row.type;
        EXPECT_EQ(specs::color_name(n.theme), row.theme) << row.type;
        EXPECT_EQ(n.traits, row.traits) << row.type;
        EXPECT_EQ(n.label, row.label) << row.type;
        EXPECT_EQ(pins_text(n.inputs), row.inputs) << row.type;
        EXPECT_EQ(pins_text(n.outputs), row.outputs) << row.type;
        // Not part of the row table, because all of these nodes share the same three agent types
        // in this order.
        EXPECT_EQ(n.agent_types, (std::vector<std::string>{"core", "drone", "simulator"})) << row.type;
    }
}

TEST(CatalogBuiltin, CountsAndMembership) {
    const auto& v03 = builtin_specs_v0_3();
    const auto nodes = builtin_node_specs_v0_4();
    const auto types = builtin_data_types_v0_4();
    EXPECT_EQ(v03.size(), 261u);
    EXPECT_EQ(nodes.size(), 282u);
    EXPECT_EQ(types.size(), 30u);
    // A type listed twice would collapse into one map entry and leave the list longer than the
    // map, so equal sizes show that the names are unique.
    EXPECT_EQ(builtin_node_spec_list_v0_4().size(), 282u);  // no name repeats
    EXPECT_TRUE(std::none_of(v03.begin(), v03.end(), [](const NodeSpec& n) { return n.deprecated.has_value(); }));
    EXPECT_TRUE(std::none_of(nodes.begin(), nodes.end(), [](const auto& e) { return e.second.deprecated.has_value(); }));

    EXPECT_NE(find(v03, "world/key_pressed"), nullptr);
    EXPECT_FALSE(nodes.contains("world/key_pressed"));
    EXPECT_EQ(find(v03, "scripts/python"), nullptr);
    EXPECT_TRUE(nodes.contains("scripts/python"));
    // every other 0.3 type is a 0.4 type
    for (const auto& n : v03) {
        // world/key_pressed is the one type allowed to be absent from 0.4. If the 0.3 names are
        // distinct, 260 of the 261 carry over and 22 of the 282 are new, scripts/python among
        // them.
        if (n.type != "world/key_pressed") {
            EXPECT_TRUE(nodes.contains(n.type)) << n.type;
        }
    }

    const auto& key = *find(v03, "world/key_pressed");
    EXPECT_EQ(key.category, "World/Agent");
    EXPECT_EQ(key.agent_types, std::vector<std::string>{"simulator"});
    EXPECT_EQ(pins_text(key.inputs), std::vector<std::string>{"Key: data key"});
    EXPECT_EQ(pins_text(key.outputs), std::vector<std::string>{"Pressed: data boolean"});
}

TEST(CatalogBuiltin, DataTypes) {
    const auto list = builtin_data_type_list_v0_4();
    std::vector<std::string> names;
    for (const auto& t : list) names.push_back(t.type);
    // The order of the list is checked too: flow and wildcard first, then bivec2 to vec4 sorted as
    // text (so i128 comes before i16 and i8), then image, agent and entity. The lookups below go
    // through the map, which says nothing about list order.
    EXPECT_EQ(names, (std::vector<std::string>{"flow", "wildcard", "bivec2", "bivec3", "boolean", "f32", "float", "i128",
                                               "i16", "i32", "i8", "integer", "ros2_qos", "rotor2", "rotor3", "string",
                                               "task", "text", "u128", "u16", "u32", "u64", "u8", "uuid", "vec2",
                                               "vec3", "vec4", "image", "agent", "entity"}));
    const auto types = builtin_data_types_v0_4();
    const auto& f = types.at("float");
    EXPECT_EQ(f.theme, specs::Color::Green);
    EXPECT_EQ(f.traits, (std::vector<std::string>{"Eq", "Lerp", "NaN", "Ord", "ToString"}));
    const auto& flow = types.at("flow");
    EXPECT_TRUE(flow.special);
    EXPECT_EQ(flow.theme, specs::Color::White);
    // Comparing the optional with a text also fails when it is empty, so no separate presence
    // check is needed.
    EXPECT_EQ(flow.help_text, "Used to connect nodes together to create flow of execution.");
    const auto& vec2 = types.at("vec2");
    EXPECT_EQ(vec2.fields, (std::vector<std::pair<std::string, std::string>>{{"x", "float"}, {"y", "float"}}));
    EXPECT_EQ(vec2.traits, (std::vector<std::string>{"Eq", "Lerp", "ToString"}));
    EXPECT_EQ(vec2.theme, specs::Color::Blue);
    const auto& integer = types.at("integer");
    // The targets are the nine sized integer names, sorted as text. Neither integer itself nor a
    // float type is among them.
    EXPECT_EQ(integer.conv_into,
              (std::vector<std::string>{"i128", "i16", "i32", "i8", "u128", "u16", "u32", "u64", "u8"}));
    EXPECT_EQ(integer.traits, (std::vector<std::string>{"Eq", "Lerp", "Ord", "ToString"}));
    EXPECT_EQ(integer.theme, specs::Color::Lime);
    for (const auto& t : list) {
        // No built-in type uses label, category, variants, bitmask or ros_type, so one condition
        // covers all five and the message names the type that breaks it.
        EXPECT_FALSE(t.label || !t.category.empty() || !t.variants.empty() || t.bitmask || t.ros_type) << t.type;
        EXPECT_EQ(t.special, t.type == "flow" || t.type == "wildcard") << t.type;
    }
    // These two names are absent although f32, i32 and u64 are listed; the catalogue has float and
    // integer instead.
    EXPECT_FALSE(types.contains("f64"));
    EXPECT_FALSE(types.contains("i64"));
}

TEST(CatalogBuiltin, DifferencesBetweenTheTwoCatalogues) {
    const auto& v03 = builtin_specs_v0_3();
    const auto v04 = builtin_node_specs_v0_4();

    // Break is the second input here but the last in the 0.4 row tested above. First Index
    // therefore sits at position 2 in 0.3 and position 1 in 0.4, so a pin position can't be
    // carried over unchanged between the two.
    EXPECT_EQ(pins_text(find(v03, "flow/for_loop_break")->inputs),
              (std::vector<std::string>{"flow: flow", "Break: flow", "First Index: data integer",
                                        "Last Index: data integer"}));
    // The repeatable pins keep their position and change only their label: 0.3 spells out a
    // series, while 0.4 marks the place of the counter with @ and its starting value.
    EXPECT_EQ(find(v03, "flow/sequence")->outputs.at(2).label, "Then 2, 3, ...");
    EXPECT_EQ(v04.at("flow/sequence").outputs.at(2).label, "Then @2");
    EXPECT_EQ(find(v03, "array/make")->inputs.at(0).label, "A, B, ...");
    EXPECT_EQ(find(v03, "select/by_index")->inputs.at(3).label, "Option 2, 3, ...");
    EXPECT_EQ(v04.at("select/by_index").inputs.at(3).label, "Option @2");

    const auto& gyro3 = *find(v03, "robotics/sensors/gyro");
    EXPECT_EQ(gyro3.category, "Robotics/Sensors");
    EXPECT_EQ(gyro3.theme, specs::Color::Blue);
    // The gyro node exists in both catalogues but loses its category and colour in 0.4, whereas
    // the clock from the same type prefix is filed under Robotics/Network.
    EXPECT_EQ(v04.at("robotics/sensors/gyro").category, "Unsorted");
    EXPECT_EQ(v04.at("robotics/sensors/gyro").theme, specs::Color::Gray);
    EXPECT_EQ(v04.at("robotics/sensors/clock").category, "Robotics/Network");

    // These five nodes are limited to drone in 0.3 and open to all three agent types in 0.4.
    for (std::string_view widened :
         {"robotics/network/recv", "robotics/network/send", "robotics/network/send_all", "robotics/sensors/clock",
          "time/delay"}) {
        EXPECT_EQ(find(v03, widened)->agent_types, std::vector<std::string>{"drone"}) << widened;
        EXPECT_EQ(v04.at(std::string(widened)).agent_types,
                  (std::vector<std::string>{"core", "drone", "simulator"}))
            << widened;
    }
    // everything else that is not repeatable, robotic or widened stands as it was
    EXPECT_EQ(*find(v03, "compare/equal"), v04.at("compare/equal"));
    EXPECT_EQ(*find(v03, "flow/for_loop"), v04.at("flow/for_loop"));
}

TEST(CatalogBuiltin, MapsAreIndependentAndTheOlderListIsShared) {
    auto a = builtin_data_types_v0_4();
    auto b = builtin_data_types_v0_4();
    EXPECT_EQ(a, b);
    // Changes one map both inside an entry and by removing an entry, so sharing at either level
    // would show up in b. The size of 5 matches the five float traits listed in the DataTypes
    // test.
    a.at("float").traits.clear();
    a.erase("vec2");
    EXPECT_EQ(b.at("float").traits.size(), 5u);
    EXPECT_TRUE(b.contains("vec2"));
    // A map made after the changes must still equal the untouched one, which shows that a caller's
    // edits don't reach the source of later maps.
    EXPECT_EQ(builtin_data_types_v0_4(), b);

    // concurrent first uses all see the one list
    const std::vector<NodeSpec>* seen[4] = {};
    std::vector<std::thread> threads;
    // The loop variable is a reference, so each lambda captures its own array element and not a
    // variable that dies with the iteration. Each thread writes a different slot, so no lock is
    // needed, and the joins come before the reads.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &builtin_specs_v0_3(); });
    for (auto& t : threads) t.join();
    // Compares addresses, not contents: two equal lists built by racing threads would fail.
    for (auto* p : seen) EXPECT_EQ(p, &builtin_specs_v0_3());
}

TEST(CatalogText, WholeTextRules) {
    // Leaves out traits, help_text, agent_types and deprecated, and must still be read, so those
    // keys are optional.
    const std::string_view node =
        R"({"type":"a","category":"C","theme":"red","label":"L","inputs":[],"outputs":[]})";
    EXPECT_TRUE(parse_catalogue_v0_3(fmt::format("[{}] \t\r\n", node)));
    auto trailing = parse_catalogue_v0_3(fmt::format("[{}] x", node));
    ASSERT_FALSE(trailing);
    // Columns count from 1. The opening bracket is column 1, the node fills 2 to size + 1, the
    // closing bracket is size + 2, the space size + 3, and the stray x size + 4.
    EXPECT_EQ(trailing.error().message(), fmt::format("trailing characters at line 1 column {}", node.size() + 4));

    // The colors and categories keys have no field in GraphMeta and must not stop the read,
    // whatever their shape. A data type needs nothing beyond its type key.
    auto meta = parse_catalogue_v0_4(R"({"colors":{"red":{}},"types":[{"type":"u8"}],"categories":[[[]]],"nodes":[]})");
    ASSERT_TRUE(meta) << meta.error().message();
    EXPECT_EQ(meta->types.size(), 1u);
    auto no_nodes = parse_catalogue_v0_4(R"({"types":[]})");
    ASSERT_FALSE(no_nodes);
    // A missing field is reported where the object closes: the text is 12 characters long and its
    // last one is the brace.
    EXPECT_EQ(no_nodes.error().message(), "missing field `nodes` at line 1 column 12");

    // The node is complete apart from the second label, so the repeat alone causes the error and
    // the last value doesn't silently win.
    auto repeated = parse_catalogue_v0_3(
        R"([{"type":"a","label":"x","category":"C","theme":"red","label":"L","inputs":[],"outputs":[]}])");
    ASSERT_FALSE(repeated);
    // The prefix of 24 characters ends with the space after the field name, which leaves the
    // reported position out of the check.
    EXPECT_EQ(repeated.error().message().substr(0, 24), "duplicate field `label` ");

    // The brackets balance, so this is well-formed JSON that must still be refused. Only the
    // failure is checked, not its message.
    std::string deep(200, '[');
    EXPECT_FALSE(parse_catalogue_v0_3(deep + std::string(200, ']')));
}

TEST(CatalogText, RawDeflate) {
    const unsigned char hello[] = {0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0xd7, 0x51, 0xc8, 0x40, 0xa2, 0x14,
                                   0x92, 0x13, 0x4b, 0x12, 0x73, 0xf2, 0xd3, 0x4b, 0x53, 0x01};
    // The output is 29 characters long, so the hints cover none, too small, exact and far too
    // large. The hint must never cut or pad the text.
    for (std::size_t hint : {0u, 1u, 29u, 4096u}) {
        auto text = inflate_raw(hello, hint);
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(*text, "hello, hello, hello catalogue") << hint;
    }
    // Only the first 10 of the 21 bytes: a stream that stops early must be an error, not a partial
    // text.
    auto truncated = inflate_raw(std::span(hello, 10));
    EXPECT_FALSE(truncated);
    const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_FALSE(inflate_raw(garbage));
    // Empty input is an error too, and doesn't come back as an empty text.
    EXPECT_FALSE(inflate_raw({}));
}

}  // namespace
}  // namespace exec_graph_toolbox::versions
