// Texts from documents and expressions in messages: controls escaped, long texts cut, the
// rest exactly as given.

#include <string>

#include <gtest/gtest.h>

#include "exec-graph-toolbox/error.hpp"
#include "exec-graph-toolbox/graphv6.hpp"
#include "exec-graph-toolbox/registry.hpp"
#include "exec-graph-toolbox/tests/graphv6_test_support.hpp"
#include "exec-graph-toolbox/versions/expr_graph.hpp"
#include "exec-graph-toolbox/versions/load.hpp"

namespace exec_graph_toolbox {
namespace {

using error::GraphError;
using error::PinDirection;

TEST(OutsideText, VersionAndTypeNames) {
    auto version = versions::parse_graph_version("0.\x1b[31m.0");
    ASSERT_FALSE(version.has_value());
    EXPECT_EQ(version.error().message(), "invalid minor version: \\u{1b}[31m");
    auto plain = versions::parse_graph_version("0.x.0");
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().message(), "invalid minor version: x");

    auto type = registry::parse_type_name("vec3\x07");
    ASSERT_FALSE(type.has_value());
    EXPECT_EQ(type.error().message(), "invalid data type: vec3\\u{7}");
    auto long_type = registry::parse_type_name(std::string(10'000, '<'));
    ASSERT_FALSE(long_type.has_value());
    EXPECT_EQ(long_type.error().message(), "invalid data type: " + std::string(256, '<') + "…");

    const registry::DataTypeError missing{registry::DataTypeError::Kind::NotFound, "vec\x1b[1m", {}};
    EXPECT_EQ(missing.message(), "data type `vec\\u{1b}[1m` not found");
    const registry::DataTypeError plain_missing{registry::DataTypeError::Kind::NotFound, "vec3", {}};
    EXPECT_EQ(plain_missing.message(), "data type `vec3` not found");
}

TEST(OutsideText, GraphErrorReportsAndNodeMessages) {
    const GraphError e = GraphError::at_pin("target pin not found", "outer\x1b::in\x9bner", PinDirection::In, "p\r");
    EXPECT_EQ(e.report(), "Error: target pin not found\n  outer\\u{1b}\n  in\\x9bner in@p\\u{d}\n");
    const GraphError plain = GraphError::at_pin("m", "a::b", PinDirection::Out, "out-0");
    EXPECT_EQ(plain.report(), "Error: m\n  a\n  b out@out-0\n");

    graphv6::GraphV6 graph;
    graphv6::testing::must_apply(graph, graphv6::testing::node_add("n\x1b]0;x\x07", "t"));
    auto again = graph.add_node(graphv6::testing::node_add("n\x1b]0;x\x07", "t"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "node with id `n\\u{1b}]0;x\\u{7}` already exists");
}

TEST(OutsideText, GraphErrorMessagesQuotingOutsideText) {
    // a node type read from a hub graph, a remote server's error text: controls escaped, the
    // message's own line breaks and tabs kept, ordinary text exact
    EXPECT_EQ(GraphError("unknown node type: x\x1b[2J\x1b]0;t\x07").report(),
              "Error: unknown node type: x\\u{1b}[2J\\u{1b}]0;t\\u{7}\n");
    EXPECT_EQ(GraphError::at_node("failed:\nline\ttab\r\nend\rX\xff", "n").report(),
              "Error: failed:\nline\ttab\r\nend\\u{d}X\\xff\n  n\n");
    EXPECT_EQ(GraphError("unknown node type: custom/7 (µs, …)").report(), "Error: unknown node type: custom/7 (µs, …)\n");
}

TEST(OutsideText, ExpressionSourceLine) {
    // The caret stands under the failing character as the line is shown.
    auto failed = versions::compile_expression("a + \x1b[2J");
    ASSERT_FALSE(failed.has_value());
    const std::string& text = failed.error().message();
    EXPECT_TRUE(text.ends_with(" at line 1, column 5\n | a + \\u{1b}[2J\n |     ^")) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);

    auto plain = versions::compile_expression("a + )");
    ASSERT_FALSE(plain.has_value());
    EXPECT_TRUE(plain.error().message().ends_with(" at line 1, column 5\n | a + )\n |     ^")) << plain.error().message();

    // A long line is cut; a failure past the cut puts the caret just after what is shown.
    std::string source;
    for (int i = 0; i < 500; ++i) source += "a+";
    source += ")";
    auto long_line = versions::compile_expression(source);
    ASSERT_FALSE(long_line.has_value());
    const std::string shown = source.substr(0, 256) + "…";
    EXPECT_TRUE(long_line.error().message().ends_with(" | " + shown + "\n | " + std::string(257, ' ') + "^"))
        << long_line.error().message().substr(0, 100);
}

}  // namespace
}  // namespace exec_graph_toolbox
