// Sockets of a node made from its type's pins: ids across pins, counts of repeatable pins,
// type texts with their containers, defaults and the data types met.

#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "exec-graph-toolbox/specs.hpp"
#include "exec-graph-toolbox/versions/v0_6_sockets.hpp"

namespace exec_graph_toolbox::versions {
namespace {

using Tag = signature::CatalogPinType::Tag;

// Checks how the pins of a node type become the sockets of a node. The sockets_for_spec function
// expands a list of pins into numbered sockets, and socket_for_pin makes one socket for a number
// given by the caller. Both add the data types they meet to a set that the caller owns. The
// helpers here build pins and reduce sockets to the three texts that a table row compares.
specs::PinSpec pin(std::string label, Tag tag, specs::PinContainer container = specs::PinContainer::Single,
                   std::string data = {}, std::uint8_t index = 0) {
    specs::PinSpec p;
    p.label = std::move(label);
    p.type.tag = tag;
    p.type.data = std::move(data);
    p.type.index = index;
    p.container = container;
    return p;
}

// Takes the pin by value, so the caller's pin is untouched. Without a count the pin is repeatable
// but yields no sockets.
specs::PinSpec repeated(specs::PinSpec p, std::optional<std::uint32_t> count) {
    p.count = specs::PinCount::ZeroOrMore;
    p.default_count = count;
    return p;
}

struct Made {
    std::string id, label, value_type;
};

// Also checks that no socket has a description, which is why the table includes a pin with help
// text.
std::vector<Made> made(const std::vector<Socket>& sockets) {
    std::vector<Made> out;
    for (const auto& s : sockets) {
        EXPECT_FALSE(s.description.has_value()) << s.id;
        out.push_back({s.id, s.label, s.value_type});
    }
    return out;
}

// Needed to compare vectors of Made with EXPECT_EQ; PrintTo below makes a failed row readable.
bool operator==(const Made& a, const Made& b) { return a.id == b.id && a.label == b.label && a.value_type == b.value_type; }
void PrintTo(const Made& m, std::ostream* os) { *os << m.id << " " << m.label << " " << m.value_type; }

TEST(SocketsFromSpec, Table) {
    using C = specs::PinContainer;
    struct Case {
        std::vector<specs::PinSpec> pins;
        bool input;
        std::vector<Made> sockets;
        UsedTypes used;
    };
    auto help = pin("In", Tag::Flow);
    help.help_text = "not used";
    // Numbers count sockets, not pins: `Then` with a count of 2 takes out-0 and out-1, so `Done`
    // gets out-2. A repeatable pin that yields nothing uses up no number, and its type `vec3` is
    // not collected. User-defined pins become `string`, and the Any container leaves the type text
    // unwrapped.
    const Case cases[] = {
        {{help, pin("Value", Tag::Data, C::Array, "f64")}, true,
         {{"in-0", "In", "flow"}, {"in-1", "Value", "array<f64>"}}, {"f64"}},
        {{repeated(pin("Then", Tag::Flow), 2), pin("Done", Tag::Flow)}, false,
         {{"out-0", "Then", "flow"}, {"out-1", "Then", "flow"}, {"out-2", "Done", "flow"}}, {}},
        {{repeated(pin("A", Tag::Wildcard), std::nullopt), pin("B", Tag::Data, C::Single, "string")}, true,
         {{"in-0", "B", "string"}}, {"string"}},
        {{repeated(pin("A", Tag::Data, C::Single, "vec3"), 0)}, true, {}, {}},
        {{pin("W", Tag::Wildcard, C::Option, {}, 1)}, false, {{"out-0", "W", "option<wildcard/1>"}}, {}},
        {{pin("U", Tag::UserDefinedOrFlow, C::Any), pin("V", Tag::UserDefined, C::Array)}, true,
         {{"in-0", "U", "string"}, {"in-1", "V", "array<string>"}}, {"string"}},
        {{pin("N", Tag::Data, C::Option, "vec3"), pin("M", Tag::Data, C::Any, "i64")}, true,
         {{"in-0", "N", "option<vec3>"}, {"in-1", "M", "i64"}}, {"vec3", "i64"}},
    };
    for (const auto& c : cases) {
        // A fresh set for each row, because the calls add to it and never clear it.
        UsedTypes used;
        EXPECT_EQ(made(sockets_for_spec(c.pins, c.input, used)), c.sockets);
        EXPECT_EQ(used, c.used);
    }
}

TEST(SocketsFromSpec, DefaultsBecomeValuesAndTheSetCollectsAcrossCalls) {
    auto p = pin("Count", Tag::Data, specs::PinContainer::Single, "i64");
    p.default_value = specs::JsonBox(boost::json::value(5));
    // Starts with an unrelated entry to show that existing contents are kept.
    UsedTypes used{"flow-not-a-type"};
    const Socket s = socket_for_pin(p, 12, false, used);
    EXPECT_EQ(s.id, "out-12");
    ASSERT_TRUE(s.value.has_value());
    EXPECT_EQ(s.value->get(), boost::json::value(5));
    EXPECT_EQ(used, (UsedTypes{"flow-not-a-type", "i64"}));
    (void)socket_for_pin(pin("S", Tag::Data, specs::PinContainer::Single, "i64"), 0, true, used);
    // The second pin has the same type, so the set does not grow.
    EXPECT_EQ(used.size(), 2u);
    EXPECT_FALSE(socket_for_pin(pin("S", Tag::Flow), 0, true, used).value.has_value());
}

}  // namespace
}  // namespace exec_graph_toolbox::versions
