// Geometry function nodes run through the engine: folds over two and four inputs, the three
// outputs of the Euler angle node.

#include <cmath>

#include <gtest/gtest.h>

#include "exec-graph-runner/geom/types.hpp"
#include "exec-graph-runner/nodes/geometry/catalogue.hpp"
#include "exec-graph-runner/tests/graph_test_support.hpp"

namespace exec_graph_runner::nodes::geometry {
namespace {

using core::Value;
using exec_graph_toolbox::registry::DataTypeId;
using graph::testing::flow;
using node::NodeExecutor;
using node::Signature;

// Runs geometry nodes inside a built graph, to test what a direct call cannot: how inputs are
// folded and which output pin gets which value. The constructor registers the value types, the
// geometry nodes and small entry and return nodes. A test then creates a builder, adds and links
// nodes, stores the entry key in entry and runs call, whose values are the inputs of the return
// node in pin order. Setting entry has to come before call, which reads it.
class GeomGraphTest : public graph::testing::GraphFixture {
protected:
    GeomGraphTest() {
        using namespace geom::types;
        const auto blue = registry::Color::Blue;
        registry::register_type<Vec3>(*reg_, "vec3", "", blue, 2);
        // The ids of the two rotor types are kept because pins and signatures name them. rotor2
        // has to be assigned before the return signature below copies it.
        rotor2 = DataTypeId::concrete(registry::register_type<Rotor2>(*reg_, "rotor2", "", blue, 2));
        rotor3 = DataTypeId::concrete(registry::register_type<Rotor3>(*reg_, "rotor3", "", blue, 2));
        registry::register_type<Vec2>(*reg_, "vec2", "", blue, 2);
        registry::register_type<Vec4>(*reg_, "vec4", "", blue, 2);
        registry::register_type<Bivec2>(*reg_, "bivec2", "", blue, 2);
        registry::register_type<Bivec3>(*reg_, "bivec3", "", blue, 2);
        register_geometry_nodes(*reg_);
        define("t/entry", Signature{}.output(flow), [](auto&) { return NodeExecutor::function_entry(); });
        define_return("t/return_rotor2", Signature{}.input(flow).input(rotor2));
        define_return("t/return_angles", Signature{}.input(flow).input(f64).input(f64).input(f64));
    }

    // Every call builds the current builder into a graph and runs it with a fresh state, so no
    // values carry over between cases. The function takes no arguments, hence the empty list.
    std::expected<std::vector<Value>, graph::GraphError> call() {
        graph::Graph g = build_ok();
        graph::GraphState s = graph::GraphState::for_graph(g);
        return graph::Runner::call(g, s, entry, {});
    }

    DataTypeId rotor2, rotor3;
    graph::NodeId entry;
};

TEST_F(GeomGraphTest, RotorAddFoldsOverEveryInputLeftToRight) {
    const struct {
        // s and xy run in parallel, and their length sets the number of inputs. Near 1e16
        // neighbouring doubles are 2 apart, so adding 1 rounds back to 1e16; this is what makes
        // the order of the sum visible.
        std::vector<double> s, xy;
        double want_s, want_xy;
    } cases[] = {
        {{1.0, 0.5}, {2.0, -4.0}, 1.5, -2.0},
        // ((1e16 + 1) + 1) - 1e16 is 0 from the left; other groupings give 2.
        {{1e16, 1.0, 1.0, -1e16}, {1.0, 2.0, 3.0, 4.0}, 0.0, 10.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s.size());
        // The first case sets up the handle. Later cases replace just the builder, which keeps the
        // registered types and frees the node names for reuse.
        if (!handle)
            begin();
        else
            builder.emplace(handle);
        std::vector<graph::DocPin> pins;
        const char* names[] = {"A", "B", "C1", "C2"};
        for (std::size_t i = 0; i < c.s.size(); ++i) pins.push_back({names[i], rotor2});
        add("sum", "geom/rotor2/add", pins, {{"Result", rotor2}});
        for (std::size_t i = 0; i < c.s.size(); ++i)
            constant("sum", names[i], boost::json::value{{"s", c.s[i]}, {"xy", c.xy[i]}});
        add("e", "t/entry", {}, {{"out", flow}});
        add("ret", "t/return_rotor2", {{"in", flow}, {"v", rotor2}}, {});
        flow_link("e", "out", "ret", "in");
        // The sum node has no flow pins. It takes part only because the return node reads its
        // result through this link.
        data_link("ret", "v", "sum", "Result");
        entry = key("e");
        auto out = call();
        ASSERT_TRUE(out) << out.error().message();
        ASSERT_EQ(out->size(), 1u);
        const auto* r = (*out)[0].get_if<geom::types::Rotor2>();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->s, c.want_s);
        EXPECT_EQ(r->xy, c.want_xy);
    }
}

TEST_F(GeomGraphTest, ToEulerSetsYawPitchAndRollInOrder) {
    begin();
    add("rot", "geom/rotor3/from_euler", {{"Yaw", f64}, {"Pitch", f64}, {"Roll", f64}}, {{"Result", rotor3}});
    // Three different angles, so that swapping two pins on either node changes a result.
    constant("rot", "Yaw", 0.3);
    constant("rot", "Pitch", 0.2);
    constant("rot", "Roll", 0.1);
    add("angles", "geom/rotor3/to_euler", {{"Rotor", rotor3}}, {{"Yaw", f64}, {"Pitch", f64}, {"Roll", f64}});
    data_link("angles", "Rotor", "rot", "Result");
    add("e", "t/entry", {}, {{"out", flow}});
    add("ret", "t/return_angles", {{"in", flow}, {"y", f64}, {"p", f64}, {"r", f64}}, {});
    flow_link("e", "out", "ret", "in");
    data_link("ret", "y", "angles", "Yaw");
    data_link("ret", "p", "angles", "Pitch");
    data_link("ret", "r", "angles", "Roll");
    entry = key("e");
    auto out = call();
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), 3u);
    EXPECT_NEAR((*out)[0].get<double>(), 0.3, 1e-15);
    EXPECT_NEAR((*out)[1].get<double>(), 0.2, 1e-15);
    EXPECT_NEAR((*out)[2].get<double>(), 0.1, 1e-15);
}

}  // namespace
}  // namespace exec_graph_runner::nodes::geometry
