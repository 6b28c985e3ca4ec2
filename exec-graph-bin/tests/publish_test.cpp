// The body that `publish` sends.

#include <gtest/gtest.h>

#include "exec-graph-bin/publish.hpp"
#include "exec-graph-toolbox/node_specs_json.hpp"

namespace vantorel_agent {
namespace {

// Builds a NodeSpec in memory and compares the publish body with the exact expected text, so
// member order, escaping and the absence of spaces count. The expected `meta` comes from
// to_json_text, so this test does not fix its layout.
TEST(PublishBody, MembersInOrderWithNullForAMissingHelpText) {
    exec_graph_toolbox::specs::NodeSpec spec;
    spec.type = "my/node";
    spec.category = "my";
    spec.label = "My \"node\"";
    const std::string meta = exec_graph_toolbox::specs::to_json_text(spec);
    EXPECT_EQ(publish_node_body(spec), R"({"title":"My \"node\"","description":null,"node_type":"my/node",)"
                                       R"("is_primitive":false,"meta":)" + meta + "}");
    // The same spec is reused, so `meta` has to be serialised again: the earlier text was made
    // without a help text.
    spec.help_text = "adds\nthings";
    EXPECT_EQ(publish_node_body(spec), R"({"title":"My \"node\"","description":"adds\nthings","node_type":"my/node",)"
                                       R"("is_primitive":false,"meta":)" + exec_graph_toolbox::specs::to_json_text(spec) + "}");
}

}  // namespace
}  // namespace vantorel_agent
