// The node-path helper with its input flag, and the compact text helper.

#include <string>

#include <gtest/gtest.h>

#include "exec-graph-toolbox/utils/text.hpp"

namespace exec_graph_toolbox::utils {
namespace {

// The path is split at `::` into one location per part, and the pin goes to the last one. The flag
// picks its side: false gives an output pin, true an input pin.
TEST(UtilsNodePath, PinOnTheLastLocationOnly) {
    const StackTrace out = node_path_with_pin("m1::add", "out-0", false);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (NodeLocation{"m1", std::nullopt}));
    EXPECT_EQ(out[1], (NodeLocation{"add", PinLocation::out("out-0")}));

    // Without a separator the single location is also the last, so it gets the pin.
    const StackTrace in = node_path_with_pin("x", "in-1", true);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0], (NodeLocation{"x", PinLocation::in("in-1")}));
}

// Text passes through without added quotes, and type name parts take their display form, container
// outermost.
TEST(UtilsText, FormatCompact) {
    EXPECT_EQ(format_compact(42), "42");
    EXPECT_EQ(format_compact(std::string_view("a + (b * 2)")), "a + (b * 2)");
    EXPECT_EQ(format_compact(registry::TypeNameParts::named("vec3", registry::ContainerKind::Option)), "option<vec3>");
    EXPECT_EQ(format_compact(registry::TypeNameParts::wildcard(2)), "wildcard/2");
    EXPECT_EQ(format_compact(registry::TypeNameParts::flow()), "flow");
}

}  // namespace
}  // namespace exec_graph_toolbox::utils
