// Macro registration: the node type, documentation and signature taken from a macro graph,
// the checks in their order, and the registry left unchanged by every failure.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-runner/registry/macros.hpp"
#include "exec-graph-runner/tests/fixture_files.hpp"
#include "exec-graph-runner/tests/graph_test_support.hpp"
#include "exec-graph-toolbox/tests/graphv6_test_support.hpp"
#include "exec-graph-toolbox/versions/load.hpp"

namespace exec_graph_runner::registry {
namespace {

namespace gv6 = exec_graph_toolbox::graphv6;
namespace v = exec_graph_toolbox::versions;
using exec_graph_toolbox::error::split_node_path;
using exec_graph_toolbox::signature::Signature;
using gv6::GraphV6;
using graph::testing::flow;
using gv6::testing::edge;
using gv6::testing::must_apply;
using gv6::testing::node_add;
using gv6::testing::sock;

// Entry (flow, f64) wired to exit (flow, f64), with the given metadata name.
GraphV6 passthrough(std::optional<std::string> name, std::string entry_type = "f64", std::string exit_type = "f64") {
    // Metadata without a name stays unnamed if nullopt is passed. Giving an unknown type such as
    // "nope" for either data pin makes a graph whose only fault is that pin.
    GraphV6 g;
    g.document().metadata.type = std::move(name);
    // The directions are turned around in a macro graph: what the entry node puts out is what the
    // macro takes in, and what the exit node takes in is what the macro puts out.
    must_apply(g, node_add("entry", "macro/entry", {}, {sock("out-0", "flow"), sock("out-1", entry_type)}));
    must_apply(g, node_add("exit", "macro/exit", {sock("in-0", "flow"), sock("in-1", exit_type)}));
    // Only the flow pins are joined. The data pins in slot 1 stay unconnected, so their types can
    // differ without an edge between them being at fault.
    must_apply(g, v::ConnectionAdd{edge("entry", "out-0", "exit", "in-0")});
    return g;
}

class MacroRegistrationTest : public graph::testing::GraphFixture {
protected:
    MacroRegistrationTest() {
        // Categories must be in the registry before a macro that names one is registered, since an
        // unknown category is refused.
        reg_->register_core_categories();
        // A plain node type, not a macro. The tests use it for a name that is already taken and
        // for a lookup that must not find a macro.
        define("flow/branch", Signature{}, [](auto&) { return node::NodeExecutor::failed("unused"); });
    }
    Registry& reg() { return *reg_; }
};

TEST_F(MacroRegistrationTest, DocumentBecomesANodeTypeWithDocsAndSignature) {
    begin();
    // The fixture's text is first brought to the current document form. The document then goes to
    // register_macro_locked, which takes the registry handle, while most other tests pass a built
    // graph to register_macro.
    auto doc = v::upgrade_document_text(graph::testing::read_load_fixture("double_macro.json"));
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    auto registered = register_macro_locked(handle, *doc);
    ASSERT_TRUE(registered.has_value()) << registered.error().message();

    // The view has to stay in scope for as long as r, entry and macro are used, because they all
    // refer to the registry it gives access to.
    auto view = handle->read();
    const Registry& r = **view;
    const NodeEntry* entry = r.node_entry("test/double");
    ASSERT_NE(entry, nullptr);
    const Signature expected = Signature{}.inputs_of({flow, f64}).outputs_of({flow, f64});
    // The signature is reached in two ways, by asking the node definition and from the stored
    // macro entry further down. Both must give the same answer.
    EXPECT_EQ(entry->definition->signature(r), expected);
    EXPECT_EQ(entry->definition->kind(), node::NodeKind::Regular);
    EXPECT_EQ(entry->docs.label, "Double");
    EXPECT_EQ(entry->docs.help_text, std::optional<std::string>("Adds its input to itself."));
    EXPECT_FALSE(entry->docs.deprecated.has_value());
    EXPECT_EQ(category_path_text(*entry->docs.category), "Utilities/Flow Control");
    // The pin names and texts come from the macro document. A pin without a description has an
    // empty text, not a missing entry.
    EXPECT_EQ(entry->docs.flow_inputs, (std::vector<PinDoc>{{"exec", ""}}));
    EXPECT_EQ(entry->docs.data_inputs, (std::vector<DataInputPinDoc>{{"x", "the value", std::nullopt}}));
    EXPECT_EQ(entry->docs.flow_outputs, (std::vector<PinDoc>{{"done", ""}}));
    EXPECT_EQ(entry->docs.data_outputs, (std::vector<PinDoc>{{"twice", ""}}));

    const MacroEntry* macro = find_macro(r, "test/double");
    ASSERT_NE(macro, nullptr);
    EXPECT_EQ(macro->signature, expected);
    // The macro entry keeps the graph itself, with its inner "add" node, and not just the
    // signature taken from it.
    EXPECT_EQ(macro->graph.nodes().size(), 3u);
    EXPECT_NE(macro->graph.node("add"), nullptr);
    // Every macro node type answers one identity, unlike the plain node types.
    EXPECT_EQ(entry->definition->type_id(), node::definition_type_id<MacroNode>());
    // find_macro answers only for macros, so a plain node type gives null. The lookup below cuts
    // one letter off a registered name to show that a prefix does not match.
    EXPECT_EQ(find_macro(r, "flow/branch"), nullptr);
    EXPECT_EQ(find_macro(r, "test/doubl"), nullptr);
}

// Several rows carry two faults at once, and the message that comes back shows which check runs
// first. After each failure the registry is compared with its state before the attempt.
TEST_F(MacroRegistrationTest, FailuresInCheckOrderLeaveTheRegistryUnchanged) {
    struct Case {
        const char* what;
        GraphV6 graph;
        // An empty message means the exact wording is not compared. The error then only has to
        // mention the bad type, "nope".
        std::string message;
        // The path of the node the error points at, or empty when the fault belongs to the whole
        // graph.
        exec_graph_toolbox::error::StackTrace locations;
    };
    // Takes the name in advance, so that the second row collides with a macro that is really
    // there.
    ASSERT_TRUE(register_macro(reg(), passthrough("test/taken")).has_value());

    std::vector<Case> cases;
    // The entry pin type is wrong as well, yet the missing name is what gets reported, so the name
    // is checked before the pins.
    cases.push_back({"no name, even with other faults", passthrough(std::nullopt, "nope"),
                     "graph name is missing in metadata", {}});
    cases.push_back({"macro registered before", passthrough("test/taken", "nope"),
                     "macro with name `test/taken` already registered", {}});
    {
        // Starts from a valid graph and adds a second entry. A macro needs exactly one entry and
        // one exit, and the next case breaks the same rule by having no exit.
        GraphV6 g = passthrough("test/two_entries");
        must_apply(g, node_add("entry2", "macro/entry"));
        cases.push_back({"two entries", std::move(g),
                         "failed to generate custom node spec: invalid number of entry/exit tunnels", {}});
    }
    {
        GraphV6 g;
        g.document().metadata.type = "test/no_exit";
        must_apply(g, node_add("entry", "macro/entry"));
        cases.push_back({"no exit", std::move(g),
                         "failed to generate custom node spec: invalid number of entry/exit tunnels", {}});
    }
    {
        // Both the category and the entry pin type are unknown. Reporting the category shows that
        // it is looked up before the pins are.
        GraphV6 g = passthrough("test/bad_category", "nope");
        g.document().metadata.category = "Utilities/Nowhere";
        cases.push_back({"unknown category, before the pin types", std::move(g), "unknown category: Utilities/Nowhere",
                         {}});
    }
    // Bad pin types are the only rows with a location, which names the tunnel node that owns the
    // pin.
    cases.push_back({"entry pin type", passthrough("test/bad_in", "nope"), "", split_node_path("entry")});
    cases.push_back({"exit pin type", passthrough("test/bad_out", "f64", "nope"), "", split_node_path("exit")});
    // This graph has no other fault, so the row proves that the names of plain node types are
    // taken too, but not where that check stands in the order.
    cases.push_back({"name of a node type", passthrough("flow/branch"), "node with name `flow/branch` already registered",
                     {}});

    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t nodes = reg().node_count();
        // The name is copied out now because the graph is moved from on the next line.
        const std::optional<std::string> name = c.graph.document().metadata.type;
        auto r = register_macro(reg(), std::move(c.graph));
        ASSERT_FALSE(r.has_value());
        if (c.message.empty()) {
            EXPECT_NE(r.error().message().find("nope"), std::string::npos) << r.error().message();
        } else {
            EXPECT_EQ(r.error().message(), c.message);
        }
        EXPECT_EQ(r.error().locations(), c.locations);
        EXPECT_EQ(reg().node_count(), nodes);
        // "test/taken" is left out because it was registered before the loop and must still be
        // found.
        if (name && *name != "test/taken") {
            EXPECT_EQ(find_macro(reg(), *name), nullptr);
        }
    }
    // The first registration of the taken name is intact.
    ASSERT_NE(find_macro(reg(), "test/taken"), nullptr);
    // The refused second graph had a different entry pin type. Finding f64 here shows that it did
    // not replace the stored signature.
    EXPECT_EQ(find_macro(reg(), "test/taken")->signature, Signature{}.inputs_of({flow, f64}).outputs_of({flow, f64}));
    // A corrected graph of a name that failed registers.
    EXPECT_TRUE(register_macro(reg(), passthrough("test/bad_in")).has_value());
}

TEST_F(MacroRegistrationTest, LabelAndCategoryDefaults) {
    // With no label set, one is made from the last part of the name: "test/my_macro" becomes "My
    // Macro". An empty label counts as none, so "test/other_macro" becomes "Other Macro".
    GraphV6 unlabelled = passthrough("test/my_macro");
    GraphV6 empty_label = passthrough("test/other_macro");
    empty_label.document().metadata.label = "";
    ASSERT_TRUE(register_macro(reg(), std::move(unlabelled)).has_value());
    ASSERT_TRUE(register_macro(reg(), std::move(empty_label)).has_value());
    EXPECT_EQ(reg().node_entry("test/my_macro")->docs.label, "My Macro");
    EXPECT_EQ(reg().node_entry("test/other_macro")->docs.label, "Other Macro");
    // A macro that names no category is placed in the unsorted one.
    EXPECT_EQ(category_path_text(*reg().node_entry("test/my_macro")->docs.category),
              category_path_text(*make_unsorted_category()));
    EXPECT_FALSE(reg().node_entry("test/my_macro")->docs.help_text.has_value());
}

// Pins are optional but the tunnels are not: one entry and one exit without pins make a valid
// macro that takes and gives nothing.
TEST_F(MacroRegistrationTest, TunnelsWithoutPinsGiveAnEmptySignature) {
    GraphV6 g;
    g.document().metadata.type = "test/nothing";
    must_apply(g, node_add("entry", "macro/entry"));
    must_apply(g, node_add("exit", "macro/exit"));
    ASSERT_TRUE(register_macro(reg(), std::move(g)).has_value());
    EXPECT_EQ(find_macro(reg(), "test/nothing")->signature, Signature{});
    EXPECT_EQ(reg().get_node("test/nothing")->signature(reg()), Signature{});
}

TEST_F(MacroRegistrationTest, UnexpandedMacroNodeFailsToBuild) {
    ASSERT_TRUE(register_macro(reg(), passthrough("test/pass")).has_value());
    begin();
    // The node's pins match the macro's signature, so what fails is building the macro node
    // itself.
    add("m", "test/pass", {{"in-0", flow}, {"in-1", f64}}, {{"out-0", flow}, {"out-1", f64}});
    auto g = build();
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().message(), "failed to build node: macro node test/pass cannot be expanded");
}

TEST_F(MacroRegistrationTest, DocumentThatDoesNotReplayRegistersNothing) {
    begin();
    v::v0_6::JsonGraph doc;
    doc.metadata.type = "test/broken";
    // The only operation connects nodes "a" and "b", which no earlier operation has added, so
    // replaying the document into a graph fails.
    doc.operations.push_back(v::ConnectionAdd{edge("a", "out-0", "b", "in-0")});
    auto r = register_macro_locked(handle, doc);
    ASSERT_FALSE(r.has_value());
    auto view = handle->read();
    // The failed name must be absent both as a macro and as a node type.
    EXPECT_EQ((*view)->get_macro("test/broken"), nullptr);
    EXPECT_FALSE((*view)->has_node("test/broken"));
}

}  // namespace
}  // namespace exec_graph_runner::registry
