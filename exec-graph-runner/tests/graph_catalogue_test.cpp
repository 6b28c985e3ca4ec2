// The node catalogue: palette, ordering of types and nodes, and the category tree.

#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "exec-graph-runner/graph/catalogue.hpp"
#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-runner/registry/register_type.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::graph {
namespace {

// Fills small registries by hand, turns them into a catalogue and checks the palette, the order of
// types and nodes, and the nested category tree with its help texts. Each node is registered with
// no pins, since just its name and category path matter here. The catalogue merges those paths
// into one tree, which the tests compare a level at a time by name. The last test skips the
// registry and inserts paths straight into a vector of entries.
class PinlessNode final : public node::DefinitionBase<PinlessNode> {
public:
    node::Signature signature(const registry::Registry&) const override { return {}; }
    node::NodeExecutor build(const node::BuildContext&) const override { return node::NodeExecutor::event_entry(); }
};

class PathCategory final : public registry::Category {
public:
    explicit PathCategory(std::vector<std::string> path) : path_(std::move(path)) {}
    std::string_view debug_name() const override { return "Test"; }
    // The views point into `path_`, so they are valid only while this category object lives.
    std::vector<std::string_view> path() const override { return {path_.begin(), path_.end()}; }

private:
    std::vector<std::string> path_;
};

void add_node(registry::Registry& reg, std::string_view name, std::vector<std::string> category) {
    // The registration returns the node's docs by reference, so the category assigned next lands
    // in the registry's own entry, which owns it from then on.
    registry::NodeDocs& docs = reg.register_node_value(name, std::make_shared<PinlessNode>());
    docs.category = std::make_unique<PathCategory>(std::move(category));
}

std::vector<std::string> names_of(const std::vector<CategoryDoc>& level) {
    std::vector<std::string> out;
    // Takes this level's names in their stored order without descending into children, so
    // comparisons also check sorting.
    for (const CategoryDoc& d : level) out.push_back(d.name);
    return out;
}

TEST(NodeCatalogue, EmptyRegistryStillHasThePalette) {
    registry::Registry reg = registry::registry_init();
    const GraphMeta meta = build_node_catalogue(reg, std::nullopt);
    EXPECT_TRUE(meta.types.empty());
    EXPECT_TRUE(meta.categories.empty());
    EXPECT_TRUE(meta.nodes.empty());
    std::vector<std::string> colors;
    for (const auto& [name, style] : meta.colors) colors.push_back(name);
    // The palette is compared as a sequence: reordering it fails here, and the indices 0 (red) and
    // 6 (white) below rely on it.
    EXPECT_EQ(colors, (std::vector<std::string>{"red", "green", "lime", "purple", "blue", "gray", "white"}));
    EXPECT_EQ(meta.colors[0].second, (ColorStyle{"#f56565", "#ed64a6", "#ffffff"}));
    EXPECT_EQ(meta.colors[6].second, (ColorStyle{"#ffffff", "#ffffff", "#2d3748"}));
}

TEST(NodeCatalogue, NodesAndTypesInByteOrderWithOneCategoryTree) {
    registry::Registry reg = registry::registry_init();
    // Registered before `f64` although it sorts after it, so the expected order cannot come from
    // registration order.
    registry::register_type<std::int64_t>(reg, "i64", "", registry::Color::Red, 0);
    registry::register_type<double>(reg, "f64", "", registry::Color::Red, 0);
    add_node(reg, "alpha", {"Graph", "Function"});
    add_node(reg, "alpha/beta", {"Graph", "Events"});
    add_node(reg, "Beta", {"Utilities", "Array"});
    add_node(reg, "gamma", {"Utilities", "Zeta"});
    add_node(reg, "delta", {"Utilities", "Alpha"});
    // The empty middle segment is kept as a level of its own: Math, then "", then Float.
    add_node(reg, "eps", {"Math", "", "Float"});
    // Same path as `Beta`, yet Utilities must end up with a single Array child.
    add_node(reg, "zeta", {"Utilities", "Array"});
    // `reg` is moved from here; later steps go through the handle.
    const registry::RegistryHandle handle = registry::make_registry_handle(std::move(reg));
    const GraphMeta meta = build_node_catalogue(handle, std::string("drone"));

    std::vector<std::string> nodes;
    for (const auto& n : meta.nodes) nodes.push_back(n.type);
    // Bytes decide, not letters regardless of case: 'B' (0x42) comes before 'a' (0x61), and
    // `alpha` before the longer `alpha/beta` that it begins.
    EXPECT_EQ(nodes, (std::vector<std::string>{"Beta", "alpha", "alpha/beta", "delta", "eps", "gamma", "zeta"}));
    EXPECT_EQ(meta.nodes[0].agent_types, std::vector<std::string>{"drone"});
    std::vector<std::string> types;
    for (const auto& t : meta.types) types.push_back(t.type);
    EXPECT_EQ(types, (std::vector<std::string>{"f64", "i64"}));

    // Asserted rather than expected, because the indexing below would run out of range on a
    // shorter list.
    ASSERT_EQ(names_of(meta.categories), (std::vector<std::string>{"Graph", "Math", "Utilities"}));
    const CategoryDoc& graph = meta.categories[0];
    EXPECT_EQ(graph.description, "Entry and exit nodes for this graph.");
    // Children are sorted as well: Function was inserted first but comes second.
    ASSERT_EQ(names_of(graph.children), (std::vector<std::string>{"Events", "Function"}));
    EXPECT_EQ(graph.children[0].description, "Event nodes start execution in response to something happening.");
    EXPECT_EQ(graph.children[1].description, "Entry and exit nodes for this function.");
    const CategoryDoc& math = meta.categories[1];
    EXPECT_EQ(math.description, "");
    ASSERT_EQ(names_of(math.children), std::vector<std::string>{""});
    EXPECT_EQ(names_of(math.children[0].children), std::vector<std::string>{"Float"});
    const CategoryDoc& utilities = meta.categories[2];
    EXPECT_EQ(utilities.description, "Utility nodes for dealing with arrays, strings, flow control, etc.");
    EXPECT_EQ(names_of(utilities.children), (std::vector<std::string>{"Alpha", "Array", "Zeta"}));
    // Index 1 is Array; a category without help text gets an empty description.
    EXPECT_EQ(utilities.children[1].description, "");
}

TEST(NodeCatalogue, CategoryInsertionReusesExistingEntries) {
    std::vector<CategoryDoc> top;
    const std::vector<std::string_view> macro = {"Graph", "Macro"};
    category_docs(top, "", macro);
    // The second insertion must find both Graph and Macro, leaving one entry at each level.
    category_docs(top, "", macro);
    ASSERT_EQ(top.size(), 1u);
    ASSERT_EQ(top[0].children.size(), 1u);
    EXPECT_EQ(top[0].children[0].description, "Entry and exit nodes for this macro.");
    // Below a parent, the full name decides the help text.
    std::vector<CategoryDoc> below;
    const std::vector<std::string_view> events = {"Events"};
    // The parent "Graph" plus the segment "Events" selects the same text as the full path does
    // from the top.
    category_docs(below, "Graph", events);
    EXPECT_EQ(below[0].description, "Event nodes start execution in response to something happening.");
}

}  // namespace
}  // namespace exec_graph_runner::graph
