// The built-in catalogue as `register_builtins` and `new_with_builtins` assemble it: the
// node list in order with labels, categories and deprecation texts, the docs of every
// function node against its signature, the categories, names and casts it leaves, and a
// poisoned lock.

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/nodes/logic/logic_nodes.hpp"
#include "exec-graph-runner/nodes/math/integer_fns.hpp"
#include "exec-graph-runner/registry/builtins.hpp"
#include "exec-graph-runner/registry/traits.hpp"
#include "exec-graph-runner/tests/builtin_catalogue_rows.hpp"

namespace exec_graph_runner::registry {
namespace {

using testing::CatalogueRow;
using testing::Form;
using testing::kCatalogueRows;
using testing::kNodesAfterTheList;
using testing::kRowsOfOtherLibraries;

// Builds a registry from registry_init plus register_builtins alone, so the geometry types and
// nodes that new_with_builtins adds stay out. A failed registration is recorded with EXPECT and
// the handle is still returned. The message is streamed only when the check fails, so error() is
// not called on a successful result.
RegistryHandle builtins_only() {
    RegistryHandle handle = make_registry_handle(registry_init());
    auto done = register_builtins(handle);
    EXPECT_TRUE(done.has_value()) << done.error().message();
    return handle;
}

// Keeps the names in the order for_each_node visits them, because the order tests below compare
// positions. Each view is copied into a string, so the list does not depend on the registry's
// storage.
std::vector<std::string> node_names(const Registry& r) {
    std::vector<std::string> names;
    r.for_each_node([&](std::string_view name, const NodeEntry&) { names.emplace_back(name); });
    return names;
}

// The loop binds each row by reference, so the pointers refer to the table's own elements, in
// table order, with the rows of other libraries left out.
std::vector<const CatalogueRow*> expected_rows() {
    std::vector<const CatalogueRow*> rows;
    for (const CatalogueRow& row : kCatalogueRows)
        if (!kRowsOfOtherLibraries.contains(row.name)) rows.push_back(&row);
    return rows;
}

TEST(BuiltinCatalogue, TheTableHoldsEachOfTheRowsOnce) {
    std::set<std::string_view> names;
    // insert() returns false in its second member for a name already present, so a duplicate row
    // fails here under its own name.
    for (const CatalogueRow& row : kCatalogueRows) EXPECT_TRUE(names.insert(row.name).second) << row.name;
    // The total covers the whole table, including the rows that expected_rows() filters out, so it
    // changes with every row added or removed.
    EXPECT_EQ(names.size(), 178u);
    // An excluded name that matches no row would filter nothing, so each exclusion has to name a
    // real row.
    for (std::string_view name : kRowsOfOtherLibraries) EXPECT_TRUE(names.contains(name)) << name;
}

TEST(BuiltinCatalogue, RegistersTheNodeListInOrderThenOnlyTheJsonNodesAndMacros) {
    const RegistryHandle handle = builtins_only();
    const auto view = handle->read();
    ASSERT_TRUE(view.has_value());
    const std::vector<std::string> names = node_names(**view);
    const std::vector<const CatalogueRow*> rows = expected_rows();
    // The loop below indexes names by row position, so a shorter node list has to end the test
    // here.
    ASSERT_GE(names.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(names[i], rows[i]->name) << "position " << i;
    // Whatever follows the list comes from the JSON catalogue and the macros, in their order.
    std::size_t next = 0;
    // Checks that the remaining nodes form a subsequence of kNodesAfterTheList. The cursor moves
    // only forward: with a list a, b, c the nodes a, c pass, while c, a fail because the search
    // for a runs off the end. Listed names that are not registered are skipped without a failure.
    for (std::size_t i = rows.size(); i < names.size(); ++i) {
        while (next < std::size(kNodesAfterTheList) && kNodesAfterTheList[next] != names[i]) ++next;
        ASSERT_LT(next, std::size(kNodesAfterTheList)) << "unexpected node after the list: " << names[i];
    }
}

TEST(BuiltinCatalogue, EveryRowCarriesItsLabelCategoryAndDeprecation) {
    const RegistryHandle handle = builtins_only();
    const auto view = handle->read();
    ASSERT_TRUE(view.has_value());
    for (const CatalogueRow* row : expected_rows()) {
        SCOPED_TRACE(std::string(row->name));
        const NodeEntry* entry = (*view)->node_entry(row->name);
        ASSERT_NE(entry, nullptr);
        const NodeDocs& docs = entry->docs;
        // An explicit label in the table must match exactly. A function row without one must carry
        // the label derived from its name, and a row of another form without one is not checked.
        if (!row->label.empty()) {
            EXPECT_EQ(docs.label, row->label);
        } else if (row->form == Form::Function) {
            EXPECT_EQ(docs.label, default_node_label(row->name));
        }
        // The expected category comes from the free make_category, not from this registry, so the
        // two are compared by debug name instead of by identity.
        EXPECT_EQ(docs.category->debug_name(), make_category(row->category)->debug_name());
        if (row->deprecated.empty()) {
            EXPECT_FALSE(docs.deprecated.has_value()) << *docs.deprecated;
        } else {
            // An empty optional never equals a string, so a missing deprecation text fails here
            // without being dereferenced.
            EXPECT_EQ(docs.deprecated, std::string(row->deprecated));
        }
    }
}

TEST(BuiltinCatalogue, FunctionNodesDocumentEveryPinOfTheirSignature) {
    const RegistryHandle handle = builtins_only();
    const auto view = handle->read();
    ASSERT_TRUE(view.has_value());
    for (const CatalogueRow* row : expected_rows()) {
        if (row->form != Form::Function) continue;
        SCOPED_TRACE(std::string(row->name));
        const NodeEntry* entry = (*view)->node_entry(row->name);
        ASSERT_NE(entry, nullptr);
        // The signature comes from the definition and the docs from the entry. Comparing the two
        // catches a pin that was added to a function without its documentation, or the reverse.
        const node::Signature signature = entry->definition->signature(**view);
        // Only the number of pins is compared, not their names or order.
        EXPECT_EQ(entry->docs.data_inputs.size(), signature.inputs.size());
        EXPECT_EQ(entry->docs.data_outputs.size(), signature.outputs.size());
        // Function nodes are pure: they have data pins only, so documentation for a flow pin would
        // describe a pin that does not exist.
        EXPECT_TRUE(entry->docs.flow_inputs.empty() && entry->docs.flow_outputs.empty());
        ASSERT_TRUE(entry->docs.help_text.has_value());
        EXPECT_FALSE(entry->docs.help_text->empty());
    }
}

TEST(BuiltinCatalogue, ShapesShareTheirDefinitionIdentity) {
    const RegistryHandle handle = builtins_only();
    const auto view = handle->read();
    ASSERT_TRUE(view.has_value());
    // The result of get_node is dereferenced unchecked, so each name passed in must be registered.
    const auto id = [&](std::string_view name) { return (*view)->get_node(name)->type_id(); };
    // One function type per shape: the float unary form, the string-to-integer form, the
    // boolean list form.
    EXPECT_EQ(id("literal/float"), id("math/float/rad2deg"));
    EXPECT_EQ(id("string/byte_length"), id("convert/string/integer"));
    EXPECT_EQ(id("logic/boolean/and"), id("logic/boolean/xor"));
    EXPECT_EQ(id("literal/string"), id("string/trim_end"));
    EXPECT_NE(id("math/integer/add"), id("math/integer/rem"));  // fold and plain binary
    // Integer add is a fold as well, so what separates these two is the element type: the identity
    // covers the shape together with its types.
    EXPECT_NE(id("math/float/add"), id("math/integer/add"));
}

TEST(BuiltinCatalogue, FunctionNodesCallTheirBodiesWithoutAPointer) {
    const RegistryHandle handle = builtins_only();
    const auto view = handle->read();
    ASSERT_TRUE(view.has_value());
    static const std::shared_ptr<graph::GraphResources> no_resources;
    // The same three inputs, with no type set, serve every build below, the two-argument pow as
    // well as the nodes with a variable number of inputs.
    const std::vector<node::BuildInput> three(3);
    // The lambda returns the closure by value, so the pointer from get() in the checks below stays
    // valid until the end of its full expression.
    const auto closure = [&](std::string_view name) {
        const node::NodeExecutor e = (*view)->get_node(name)->build(node::BuildContext{
            .inputs = three, .registry = **view, .registry_handle = handle, .resources = no_resources});
        return e.sync_closure();
    };
    using I = std::int64_t;
    using node::FixedCall;
    using Pow = node::FunctionExecutorOf<FixedCall<&nodes::math::int_pow>, I, I, I>;
    using Add = node::FoldExecutorOf<FixedCall<&nodes::math::int_add>, I>;
    using Xor = node::CollectExecutorOf<FixedCall<&nodes::logic::bool_xor>, bool>;
    // The body is a template argument of FixedCall and so part of the executor's type. The cast
    // succeeds only if the node was registered with this very function and these argument types.
    EXPECT_NE(dynamic_cast<const Pow*>(closure("math/integer/pow").get()), nullptr);
    EXPECT_NE(dynamic_cast<const Add*>(closure("math/integer/add").get()), nullptr);
    EXPECT_NE(dynamic_cast<const Xor*>(closure("logic/boolean/xor").get()), nullptr);
    // A plain node's executor holds nothing of the instance: every build shares it.
    EXPECT_EQ(closure("math/integer/pow"), closure("math/integer/pow"));
}

TEST(BuiltinCatalogue, CategoriesNamesAndCastsOfTheCatalogue) {
    const RegistryHandle handle = builtins_only();
    const auto view = handle->read();
    ASSERT_TRUE(view.has_value());
    const Registry& r = **view;
    // These totals hold for register_builtins alone, and adding a category, trait or cast to the
    // catalogue means updating them.
    EXPECT_EQ(r.category_count(), 25u);
    // The debug name is set separately from the path: "Utilities/Flow Control" gives
    // "FlowControl", with neither the parent nor the space.
    EXPECT_EQ(r.make_category("Utilities/Flow Control")->debug_name(), "FlowControl");
    EXPECT_EQ(r.make_category("Math/Float/Trigonometry")->debug_name(), "Math_Float_Trig");
    EXPECT_EQ(r.make_category("Unsorted")->debug_name(), "Unsorted");
    EXPECT_EQ(r.trait_count(), 12u);
    EXPECT_EQ(r.cast_count(), 112u);

    EXPECT_EQ(r.parse_data_type("integer"), r.parse_data_type("i64"));
    EXPECT_EQ(r.parse_data_type("float"), r.parse_data_type("f64"));
    // A ROS message name is data attached to a type, not another name for it, so parsing it finds
    // nothing.
    EXPECT_FALSE(r.parse_data_type("std_msgs/msg/Int64").has_value());
    const auto ros = [&](std::string_view name) -> std::string {
        const auto* data = get_type_data<Ros2TypeName>(r, *r.parse_data_type(name));
        return data == nullptr ? std::string("<none>") : std::string(data->name);
    };
    EXPECT_EQ(ros("i64"), "std_msgs/msg/Int64");
    for (const char* none : {"u128", "i128", "text", "uuid", "var_name", "json"}) EXPECT_EQ(ros(none), "<none>") << none;

    const auto cast = [&](std::string_view from, std::string_view to) {
        return r.get_cast(*r.parse_data_type(from), *r.parse_data_type(to)) != nullptr;
    };
    EXPECT_TRUE(cast("u16", "f64"));
    // A double represents every u32 exactly, yet this cast is absent: the registered list decides,
    // not whether the conversion would lose anything.
    EXPECT_FALSE(cast("u32", "f64"));
    EXPECT_FALSE(cast("f64", "i64"));
    EXPECT_TRUE(r.parse_data_type("json").has_value());
    EXPECT_FALSE(r.parse_data_type("vec3").has_value());  // geometry comes with new_with_builtins
}

TEST(BuiltinCatalogue, NewWithBuiltinsAddsTheGeometryCatalogue) {
    const RegistryHandle handle = new_with_builtins();
    const auto view = handle->read();
    ASSERT_TRUE(view.has_value());
    EXPECT_TRUE((*view)->parse_data_type("vec3").has_value());
    EXPECT_TRUE((*view)->has_node("math/float/hypot"));
    EXPECT_TRUE((*view)->has_node("struct/vec3/make"));
    // The geometry nodes come after the whole built-in list.
    const std::vector<std::string> names = node_names(**view);
    // Gives the position of a name in registration order, or names.size() when the name is not
    // found.
    const auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_LT(at("random/integer"), at("struct/vec2/make"));
}

TEST(BuiltinCatalogue, APoisonedLockRegistersNothing) {
    RegistryHandle handle = make_registry_handle(registry_init());
    try {
        // The guard lives inside the try block, so the exception destroys it during unwinding
        // while the lock is held, and that is what poisons the lock.
        auto guard = handle->write();
        ASSERT_TRUE(guard.has_value());
        throw std::runtime_error("fails while holding the lock");
    } catch (const std::runtime_error&) {
    }
    // Without a poisoned lock the registration below would succeed and the test would prove
    // nothing.
    ASSERT_TRUE(handle->poisoned());
    auto done = register_builtins(handle);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message(), "poisoned lock: another task failed inside");
    // The error is about the registry as a whole, so it carries no locations.
    EXPECT_TRUE(done.error().locations().empty());
}

}  // namespace
}  // namespace exec_graph_runner::registry
