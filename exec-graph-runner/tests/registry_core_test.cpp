/*
 * Tests a graph registry from its type table up to the lock around it. Most tests build a fresh
 * registry, register types, node types, categories or traits in it, and compare lookups, error
 * messages or JSON text with fixed values. Node types come in two ways: registered at once, or
 * declared as deferred groups whose fill function runs on first use. The fill functions count
 * their runs in two namespace-level counters, which the tests that read them reset first. Calls
 * that end the process are checked in death tests, and calls that report failure are checked
 * through their returned error.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-runner/registry/specs.hpp"
#include "exec-graph-runner/tests/registry_test_fixture.hpp"
#include "exec-graph-toolbox/node_specs_json.hpp"

namespace exec_graph_runner::registry {
namespace {

using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;
using testing::id_of;

// Node definition whose pins are chosen by the test through the constructor. Its build step
// returns a failed executor, since the tests here look at signatures and docs and do not run
// nodes.
class FixedNode final : public node::DefinitionBase<FixedNode> {
public:
    explicit FixedNode(Signature s = {}) : signature_(std::move(s)) {}
    [[nodiscard]] Signature signature(const Registry&) const override { return signature_; }
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext&) const override {
        return node::NodeExecutor::failed("not built in these tests");
    }

private:
    Signature signature_;
};

// Without an argument the signature has no pins, which is enough for tests about names, order and
// labels.
std::shared_ptr<const node::NodeDefinition> fixed(Signature s = {}) { return std::make_shared<const FixedNode>(std::move(s)); }

// A record type of no graph trait, as the array operations are.
struct NotATrait {
    // Carries a number so that a test can tell which of two stored records it got back.
    int n = 0;
};

// Ignores its operands. It fills both slots of a ReflectEq where a test needs a record but does
// not run the comparison.
support::Result<bool> always_true(core::Ref, core::Ref) { return true; }

TEST(RegistryLookups, TypeNamesAndDisplayNames) {
    Registry r = testing::scalar_registry();
    // Ids start at 1, so 0 lies before the first row, and 999 has no row either. Both give a
    // placeholder name, not an error.
    EXPECT_EQ(r.type_display_name(DataTypeId::concrete(ScalarDataTypeId{0})), "<unknown>");
    EXPECT_EQ(r.type_display_name(DataTypeId::concrete(ScalarDataTypeId{999})), "<unknown>");
    EXPECT_EQ(r.type_display_name(DataTypeId::wildcard(3, ContainerKind::Array)), "array<wildcard/3>");
    EXPECT_EQ(r.type_display_name(DataTypeId::flow()), "flow");
    // The parsed id does not remember the spelling: `float` is another name for f64, and printing
    // gives the main name.
    EXPECT_EQ(r.type_display_name(id_of(r, "option<float>")), "option<f64>");
    // In order: no text, a missing closing bracket, an unknown name, an unknown element type, and
    // a known name in the wrong case.
    for (std::string_view text : {"", "array<f64", "nothing", "array<nothing>", "Boolean"})
        EXPECT_FALSE(r.parse_data_type(text)) << text;
    EXPECT_EQ(r.parse_data_type("integer"), r.parse_data_type("i64"));

    // A taken name comes back as an error with no locations attached, and the registry stays
    // usable for the registrations that follow.
    auto again = r.register_type_name("f64");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "data type `f64` already registered");
    EXPECT_TRUE(again.error().locations().empty());
    auto invalid = r.register_type_name("a b");
    ASSERT_FALSE(invalid);
    // Read just before the successful registration, because a new id is the row count plus one:
    // with n rows the next type gets n + 1.
    const auto rows = r.types().size();
    auto fresh = r.register_type_name("point");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->value, rows + 1);
    EXPECT_EQ(r.type_docs(*fresh), nullptr) << "a bare name gets no docs";
}

TEST(RegistryLookups, TypeIdentitiesBothWays) {
    Registry r = testing::scalar_registry();
    // A compiled type maps to one data type id, and container forms such as Array have their own
    // mapping beside that of their element.
    EXPECT_EQ(r.data_type_of(&core::type_of<std::int64_t>()), id_of(r, "i64"));
    EXPECT_EQ(r.data_type_of(&core::type_of<core::Array<std::int64_t>>()), id_of(r, "array<i64>"));
    EXPECT_EQ(r.type_id_of(id_of(r, "option<string>")), &core::type_of<core::Option<std::string>>());
    // EnumValue is a compiled type with no data type in this registry, so the lookup is empty. In
    // the other direction, flow has no compiled type and gives a null pointer.
    EXPECT_FALSE(r.data_type_of(&core::type_of<node::EnumValue>()));
    EXPECT_EQ(r.type_id_of(DataTypeId::flow()), nullptr);
}

TEST(RegistryNodes, RegistrationAndLookup) {
    Registry r = registry_init();
    // The label is derived from the part after the slash, and the category starts as Unsorted, so
    // a node type has usable docs before anyone sets them.
    NodeDocs& docs = r.register_node_value("flow/while_loop", fixed());
    EXPECT_EQ(docs.label, "While Loop");
    EXPECT_EQ(category_path_text(*docs.category), "Unsorted");
    EXPECT_NE(r.get_node("flow/while_loop"), nullptr);
    EXPECT_EQ(r.get_node("Flow/While_Loop"), nullptr);
    // The try form returns the duplicate as an error, whereas register_node_value ends the process
    // with the same message, as the death test below shows.
    auto twice = r.try_register_node_value("flow/while_loop", fixed());
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "node with name `flow/while_loop` already registered");
    r.register_node_value("a/b", fixed());
    std::vector<std::string> order;
    r.for_each_node([&](std::string_view name, const NodeEntry&) { order.emplace_back(name); });
    // Listing follows registration order. Sorted by name, `a/b` would come first.
    EXPECT_EQ(order, (std::vector<std::string>{"flow/while_loop", "a/b"}));
}

TEST(RegistryNodesDeathTest, DuplicateNameStops) {
    Registry r = registry_init();
    r.register_node_value("x/y", fixed());
    // The statement runs in a child process, so the stop does not end the test program. The first
    // registration is made outside it, which pins the stop to the second one.
    EXPECT_DEATH(r.register_node_value("x/y", fixed()), "node with name `x/y` already registered");
}

// Node types registered when first used: how often each group's registration ran.
std::atomic<int> fills_ab{0};
// Fill functions are handed over as plain function pointers and cannot capture a counter, so the
// counts live here. They are atomic because a fill may run on whichever thread looks a group up
// first.
std::atomic<int> fills_c{0};

// The nested lookup sits between the two registrations, so the other group is filled while this
// one is half done. `lazy/b` must still end up in its own group's place.
void register_ab(Registry& r) {
    ++fills_ab;
    register_node<FixedNode>(r, "lazy/a").help_text = "registered late";
    // Looking up a node type of another group from a registration registers that group.
    EXPECT_NE(r.get_node("lazy/c"), nullptr);
    register_node<FixedNode>(r, "lazy/b");
}

void register_c(Registry& r) {
    ++fills_c;
    register_node<FixedNode>(r, "lazy/c");
}

// The names a group promises in advance. The registry can answer has_node and node_count from them
// without running the fill, and the fill must register these names and no others.
constexpr std::string_view ab_names[] = {"lazy/a", "lazy/b"};
constexpr std::string_view c_names[] = {"lazy/c"};

TEST(RegistryNodes, AGroupRegisteredWhenFirstUsedKeepsItsPlaceAndRegistersOnce) {
    struct Case {
        const char* what;
        std::function<void(const Registry&)> use;
        int ab, c;  // registrations of the two groups that the use makes
    };
    // The two numbers at the end of a case are the expected fills of ab and c. Looking up `lazy/c`
    // gives 0 and 1, while `lazy/a` gives 1 and 1 because filling ab looks up c. An unknown name
    // fills nothing, even with the same prefix as the groups.
    const Case cases[] = {
        {"known names only", [](const Registry& r) { EXPECT_TRUE(r.has_node("lazy/b") && r.has_node("lazy/c")); }, 0, 0},
        {"a lookup of the group that needs none", [](const Registry& r) { EXPECT_NE(r.get_node("lazy/c"), nullptr); }, 0, 1},
        {"a lookup of the group that needs the other",
         [](const Registry& r) {
             // A fatal assertion returns from the enclosing function, here the lambda alone. That
             // needs a void return type, and it guards the dereferences below.
             ASSERT_NE(r.node_entry("lazy/a"), nullptr);
             EXPECT_EQ(r.node_entry("lazy/a")->docs.help_text, "registered late");
             EXPECT_EQ(r.node_entry("lazy/a")->docs.label, "A");
             EXPECT_NE(r.get_node("lazy/b"), nullptr);
         },
         1, 1},
        {"a listing",
         [](const Registry& r) {
             std::vector<std::string> order;
             // Visiting an entry needs its definition, so listing fills the groups still pending,
             // and no entry may show up with a null definition.
             r.for_each_node([&](std::string_view name, const NodeEntry& entry) {
                 order.emplace_back(name);
                 EXPECT_NE(entry.definition, nullptr) << name;
             });
             // A group keeps the position of its defer_nodes call. `x/between` was registered
             // before the fill ran, yet it stays behind `lazy/a` and `lazy/b`.
             EXPECT_EQ(order, (std::vector<std::string>{"x/first", "lazy/a", "lazy/b", "x/between", "lazy/c"}));
         },
         1, 1},
        {"unknown names", [](const Registry& r) { EXPECT_EQ(r.get_node("lazy/d"), nullptr); }, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The counters outlive a case, so without this reset the fills of earlier cases would be
        // added to this one.
        fills_ab = 0;
        fills_c = 0;
        Registry r = registry_init();
        r.register_node_value("x/first", fixed());
        r.defer_nodes(ab_names, &register_ab);
        r.register_node_value("x/between", fixed());
        r.defer_nodes(c_names, &register_c);
        // Two direct registrations plus two and one deferred names make five, counted before any
        // fill has run.
        EXPECT_EQ(r.node_count(), 5u);
        c.use(r);
        c.use(r);  // a second use registers nothing again
        EXPECT_EQ(fills_ab, c.ab);
        EXPECT_EQ(fills_c, c.c);
        // A name of a group, registered or not yet, is taken.
        auto taken = r.try_register_node_value("lazy/b", fixed());
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().message(), "node with name `lazy/b` already registered");
    }
}

TEST(RegistryNodes, ThreadsLookingAGroupUpAtOnceRegisterItOnce) {
    fills_ab = 0;
    fills_c = 0;
    RegistryHandle handle = make_registry_handle(registry_init());
    {
        // The write guard must be gone before the threads start reading, hence the block around
        // it.
        auto guard = handle->write();
        ASSERT_TRUE(guard.has_value());
        (*guard)->defer_nodes(ab_names, &register_ab);
        (*guard)->defer_nodes(c_names, &register_c);
    }
    // Start gate: each task counts itself in and spins until all eight have arrived, so that the
    // first lookups overlap as much as possible.
    std::atomic<int> ready{0};
    std::vector<std::future<bool>> found;
    for (int t = 0; t < 8; ++t) {
        // The async policy is required. A deferred task would run inside get(), and the first one
        // would spin forever waiting for the other seven. The loop variable is captured by value
        // because it changes while the tasks run.
        found.push_back(std::async(std::launch::async, [&, t] {
            ++ready;
            while (ready.load() < 8) std::this_thread::yield();
            // The fill happens under a read view, which several threads may hold together. Even
            // tasks reach group c through ab and odd ones directly, so the two paths can meet.
            auto view = handle->read();
            return view.has_value() && (*view)->get_node(t % 2 == 0 ? "lazy/b" : "lazy/c") != nullptr;
        }));
    }
    // Waiting for all the tasks here makes the counter values below final.
    for (auto& f : found) EXPECT_TRUE(f.get());
    EXPECT_EQ(fills_ab, 1);
    EXPECT_EQ(fills_c, 1);
}

// This and the next two fills each break one rule of a deferred group: a name that was not listed,
// listed names left out, and something registered that is not a node type.
void register_other_name(Registry& r) { register_node<FixedNode>(r, "lazy/other"); }
void register_too_few(Registry&) {}
// Registers both listed names correctly, so the added type name is the one thing wrong.
void register_a_type(Registry& r) {
    (void)r.register_type_name("lazy_type");
    register_node<FixedNode>(r, "lazy/a");
    register_node<FixedNode>(r, "lazy/b");
}

TEST(RegistryNodesDeathTest, AGroupThatRegistersOtherThanItsNamesStops) {
    const std::pair<void (*)(Registry&), const char*> cases[] = {
        {&register_other_name, "node type `lazy/other` registered by a deferred group that does not list it"},
        {&register_too_few, "node type `lazy/a` of a deferred group was not registered by it"},
        {&register_a_type, "a deferred group of node types registered more than node types"},
    };
    for (const auto& [fill, message] : cases) {
        Registry r = registry_init();
        // Declaring the group succeeds whatever the fill will do. The rules are checked when the
        // first lookup runs it, so just the lookup is inside the death statement.
        r.defer_nodes(ab_names, fill);
        EXPECT_DEATH((void)r.get_node("lazy/a"), message);
    }
}

// A second definition class, needed to show that type_id tells classes apart.
class OtherNode final : public node::DefinitionBase<OtherNode> {
public:
    [[nodiscard]] Signature signature(const Registry&) const override { return {}; }
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext&) const override {
        return node::NodeExecutor::failed("not built in these tests");
    }
};

TEST(RegistryNodesTest, RegisterByDefinitionClass) {
    Registry r = registry_init();
    // This form creates the definition itself from its class, with no arguments. The returned
    // reference is the registry's own record, so the edit of the help text below is seen by
    // node_entry.
    NodeDocs& docs = register_node<OtherNode>(r, "flow/branch");
    EXPECT_EQ(docs.label, "Branch");
    EXPECT_EQ(category_path_text(*docs.category), "Unsorted");
    EXPECT_TRUE(docs.data_inputs.empty() && docs.flow_outputs.empty() && !docs.help_text && !docs.deprecated);
    docs.help_text = "changed through the returned record";
    EXPECT_EQ(r.node_entry("flow/branch")->docs.help_text, "changed through the returned record");
    // Names differ by bytes: a change of case is another node type.
    register_node<FixedNode>(r, "flow/Branch");
    register_node_value(r, "flow/with_value", FixedNode(Signature{}));
    const auto* a = r.get_node("flow/branch");
    const auto* b = r.get_node("flow/Branch");
    const auto* c = r.get_node("flow/with_value");
    ASSERT_TRUE(a && b && c);
    // type_id identifies the definition class, not the registered name or the object: two
    // FixedNode entries share one, although they are separate objects.
    EXPECT_NE(a->type_id(), b->type_id());
    EXPECT_EQ(b->type_id(), c->type_id());
    EXPECT_NE(a, b);
}

// The label is the text after the last slash, or the whole name without one. Underscores become
// spaces one for one, so `x__y` keeps two. The first letter of each word is raised and later
// letters stay as they are, so `ÄbC_d` gives `ÄbC D`. A tab also starts a new word but is kept.
TEST(NodeDocsTest, DefaultLabels) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"flow/while_loop", "While Loop"}, {"event/on_tick", "On Tick"}, {"debug/log/2", "2"},
        {"math/is_nan", "Is Nan"},         {"a/x__y", "X  Y"},           {"a/", ""},
        {"plain", "Plain"},                {"a/3d_point", "3d Point"},   {"a/ÄbC_d", "ÄbC D"},
        {"a/x\ty", "X\tY"},
    };
    for (const auto& [name, label] : cases) EXPECT_EQ(default_node_label(name), label) << name;
}

TEST(NodeDocsTest, SetNodeDocsKeepsALabelOnlyWhenTheNewOneIsEmpty) {
    Registry r = registry_init();
    NodeDocs& docs = r.register_node_value("math/is_nan", fixed());
    docs.set_core_category(CoreCategory::Math_Float);  // lost by the replacement below
    // The new record replaces the old one whole. Its empty label is the exception: the derived `Is
    // Nan` survives, while the category falls back to the default of a new NodeDocs.
    set_node_docs(docs, std::move(NodeDocs{}.set_help_text("h")));
    EXPECT_EQ(docs.label, "Is Nan");
    EXPECT_EQ(docs.help_text, "h");
    EXPECT_EQ(category_path_text(*docs.category), "Unsorted");
    // A single space is not empty, so it counts as a label and is stored untrimmed.
    set_node_docs(docs, std::move(NodeDocs{}.set_label(" ")));
    EXPECT_EQ(docs.label, " ");
}

TEST(Categories, PathsTableAndThemes) {
    EXPECT_EQ(category_path_text(*make_category(CoreCategory::FlowControl)), "Utilities/Flow Control");
    EXPECT_EQ(category_path_text(*make_category(CoreCategory::Development)), "Utilities/Development");
    EXPECT_EQ(category_path_text(*make_category(CoreCategory::Math_Float_Trig)), "Math/Float/Trigonometry");
    // The debug name is the identifier form of the category and differs from the path text shown
    // to users.
    EXPECT_EQ(make_category(CoreCategory::Math_Float_Trig)->debug_name(), "Math_Float_Trig");
    EXPECT_EQ(category_path_text(*make_category(GeomCategory::Geom_Rotor3)), "Math/Rotors/3D");

    Registry r = registry_init();
    EXPECT_EQ(r.category_count(), 0u);
    // Making a category by path works from the registered table, so even `Unsorted` gives null
    // while the table is empty.
    EXPECT_EQ(r.make_category("Unsorted"), nullptr);
    r.register_core_categories();
    // The repeated call is deliberate: the count of 24 shows that registering the same categories
    // again adds no rows.
    r.register_core_categories();
    EXPECT_EQ(r.category_count(), 24u);
    r.register_default_category();
    r.register_geometry_categories();
    // The default and geometry categories together add eight rows to the 24.
    EXPECT_EQ(r.category_count(), 32u);
    auto made = r.make_category("Utilities/Flow Control");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->debug_name(), "FlowControl");

    // Themes depend on the path alone, with no registry involved. `Graph` by itself is gray
    // although its subcategories have colors, so a parent takes nothing from its children.
    const std::pair<std::vector<std::string_view>, Color> themes[] = {
        {{"Graph", "Events"}, Color::Red},        {{"Graph", "Function"}, Color::Lime},
        {{"Graph", "Macro"}, Color::Blue},        {{"Graph", "Variables"}, Color::Purple},
        {{"Math", "Rotors", "3D"}, Color::Green}, {{"Utilities", "Flow Control"}, Color::White},
        {{"Utilities", "Development"}, Color::Purple}, {{"Utilities", "Array"}, Color::Green},
        {{"Unsorted"}, Color::Gray},              {{"Robotics", "PX4"}, Color::Blue},
        {{"Graph"}, Color::Gray},
    };
    for (const auto& [path, color] : themes) EXPECT_EQ(category_theme(path), color) << path.back();
}

// GoogleTest builds a new fixture object for each test, so changes to this registry do not leak
// into the next test.
class Traits : public ::testing::Test {
protected:
    Registry r = testing::scalar_registry();

    // Returns a sorted copy, so comparisons do not depend on the order of the set. Marks are
    // looked up by scalar id, without the container.
    std::vector<std::string> traits_of(std::string_view type) const {
        const auto& set = r.types().type_traits(id_of(r, type).scalar());
        std::vector<std::string> out(set.begin(), set.end());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(Traits, RegistrationMarksAndLookups) {
    EXPECT_EQ(r.trait_count(), 12u);
    EXPECT_EQ(traits_of("uuid"), (std::vector<std::string>{"Default", "Deserialize", "Serialize"}));
    // The two calls take different routes to the same kind of mark: type data is attached by data
    // type id, a trait implementation by compiled type. Both add the registered trait name to the
    // type.
    insert_type_data(r, id_of(r, "boolean"), Ros2TypeName{"std_msgs/msg/Bool"});
    register_trait_impl<bool>(r, ReflectEq{&always_true, &always_true});
    EXPECT_EQ(traits_of("boolean"),
              (std::vector<std::string>{"Default", "Deserialize", "Eq", "ROS2Type", "Serialize"}));

    // The record lives in the compiled type's registration, not in the type data table.
    EXPECT_EQ(get_type_data<ReflectEq>(r, id_of(r, "boolean")), nullptr);
    ASSERT_NE(find_trait_data<ReflectEq>(r, id_of(r, "boolean")), nullptr);
    // Implementing a trait for bool covers neither other scalars nor array<boolean>. Array forms
    // have type data of their own, as DefaultFn shows.
    EXPECT_EQ(find_trait_data<ReflectEq>(r, id_of(r, "uuid")), nullptr);
    EXPECT_NE(get_type_data<DefaultFn>(r, id_of(r, "array<i64>")), nullptr);
    EXPECT_EQ(find_trait_data<ReflectEq>(r, id_of(r, "array<boolean>")), nullptr);
    // Flow and wildcards name no concrete type, so there is nothing to hold data and the lookup
    // gives null.
    EXPECT_EQ(get_type_data<DefaultFn>(r, DataTypeId::flow()), nullptr);
    EXPECT_EQ(get_type_data<DefaultFn>(r, DataTypeId::wildcard(0)), nullptr);
    EXPECT_EQ(get_trait_name<NotATrait>(r), nullptr);
    EXPECT_EQ(get_trait_name<NotATrait>(registry_init()), nullptr);

    // A record of no trait on an array form: stored, nothing marked.
    register_trait_impl<core::Array<bool>>(r, NotATrait{7});
    EXPECT_EQ(find_trait_data<NotATrait>(r, id_of(r, "array<boolean>"))->n, 7);

    // The same pair again: one record, the later one.
    register_trait_impl<core::Array<bool>>(r, NotATrait{8});
    EXPECT_EQ(find_trait_data<NotATrait>(r, id_of(r, "array<boolean>"))->n, 8);
}

TEST_F(Traits, RenamingATraitKeepsOldMarks) {
    register_trait_impl<bool>(r, ReflectEq{&always_true, &always_true});
    // Marks are stored as names at the time of implementation. Boolean was marked before the
    // rename and keeps `Eq`, while i64 is marked afterwards and gets `Equals`.
    register_trait<ReflectEq>(r, "Equals");
    EXPECT_EQ(*get_trait_name<ReflectEq>(r), "Equals");
    EXPECT_FALSE(r.trait_by_name("Eq"));
    register_trait_impl<std::int64_t>(r, ReflectEq{&always_true, &always_true});
    const auto boolean = traits_of("boolean");
    EXPECT_EQ(std::count(boolean.begin(), boolean.end(), "Eq"), 1);
    const auto i64 = traits_of("i64");
    EXPECT_NE(std::find(i64.begin(), i64.end(), "Equals"), i64.end());

    // Another record type under the name takes it away from ReflectEq.
    register_trait<NotATrait>(r, "Equals");
    EXPECT_EQ(get_trait_name<ReflectEq>(r), nullptr);
    EXPECT_EQ(*get_trait_name<NotATrait>(r), "Equals");
}

TEST_F(Traits, InsertTypeDataOfAnUnregisteredTraitStoresWithoutMark) {
    // A registry fresh from registry_init has no trait name for this record type, so there is no
    // mark to set. The record is stored under the id and can be read back all the same.
    Registry bare = registry_init();
    const auto id = *bare.register_type_name("b");
    insert_type_data(bare, DataTypeId::concrete(id), Ros2TypeName{"x/msg/Y"});
    EXPECT_TRUE(bare.types().type_traits(id).empty());
    ASSERT_NE(get_type_data<Ros2TypeName>(bare, DataTypeId::concrete(id)), nullptr);
    EXPECT_EQ(get_type_data<Ros2TypeName>(bare, DataTypeId::concrete(id))->name, "x/msg/Y");
}

TEST(TraitsDeathTest, ProgrammingErrorsStop) {
    EXPECT_DEATH(
        {
            Registry r = registry_init();
            register_trait_impl<bool>(r, ReflectEq{});
        },
        "not registered");
    // NotATrait takes over the name `Eq`, which leaves ReflectEq without a trait name, and
    // implementing it then stops the process.
    EXPECT_DEATH(
        {
            Registry r = testing::scalar_registry();
            register_trait<NotATrait>(r, "Eq");
            register_trait_impl<bool>(r, ReflectEq{});
        },
        "trait that is not registered");
    // A graph trait may not be implemented by a container form. The same call with a record of no
    // trait is accepted, as the NotATrait records on an array show above.
    EXPECT_DEATH(
        {
            Registry r = testing::scalar_registry();
            register_trait_impl<core::Array<std::int64_t>>(r, ReflectEq{});
        },
        "graph trait `Eq` implemented by");
}

TEST(DataTypeDocs, ConversionsTraitsAndFailures) {
    Registry r = testing::scalar_registry();
    // This one record appears twice in the JSON below: as the trait mark `ROS2Type` and as the
    // `rosType` value.
    insert_type_data(r, id_of(r, "boolean"), Ros2TypeName{"std_msgs/msg/Bool"});
    auto boolean = data_type_docs(r, "boolean", {"core"});
    ASSERT_TRUE(boolean) << boolean.error().message();
    // The comparison is on exact text, so key order matters. Traits and conversions are sorted as
    // text, which puts i128 before i16.
    EXPECT_EQ(exec_graph_toolbox::specs::to_json_text(*boolean),
              R"({"type":"boolean","helpText":"A true or false value.","category":"Primitive","theme":"green",)"
              R"("traits":["Default","Deserialize","ROS2Type","Serialize"],)"
              R"("convInto":["f32","f64","i128","i16","i32","i64","i8","u128","u16","u32","u64","u8"],)"
              R"("agentTypes":["core"],"rosType":"std_msgs/msg/Bool"})");
    EXPECT_EQ(data_type_docs(r, "f32", {})->conv_into, std::vector<std::string>{"f64"});
    // The docs repeat the name that was asked for, not the main name f64.
    EXPECT_EQ(data_type_docs(r, "float", {})->type, "float");
    EXPECT_TRUE(data_type_docs(r, "uuid", {})->conv_into.empty());

    // Docs exist for scalar types, so containers and flow are refused even though they parse. The
    // id is read from the registry to avoid tying the text to registration order, and doubled
    // braces are fmt's escape for single ones.
    EXPECT_EQ(data_type_docs(r, "array<f64>", {}).error().message(),
              fmt::format("invalid data type: Concrete {{ scalar: ScalarDataTypeId({}), container: Array }}",
                          id_of(r, "f64").scalar().value));
    EXPECT_EQ(data_type_docs(r, "flow", {}).error().message(), "invalid data type: Flow");
    EXPECT_EQ(data_type_docs(r, "nothing", {}).error().message(), "missing type registration: nothing");
    (void)r.register_type_name("bare");
    // A registered name without docs fails with another message than an unknown name, so the two
    // cases can be told apart.
    EXPECT_EQ(data_type_docs(r, "bare", {}).error().message(), "missing docs for bare");
}

TEST(NodeSpecs, PinsDocsAndFailures) {
    Registry r = testing::scalar_registry();
    const auto f64 = id_of(r, "f64").scalar();
    // One pin per shape the JSON must render. The pin kind of scalar 77 has no registered type and
    // comes out as `<unknown>` instead of failing, and the constraint on wildcard 1 becomes
    // `[1,"Eq"]`.
    Signature sig;
    sig.input_pin(PinType::from_data_type(DataTypeId::flow()))
        .input_pin(PinType{PinCount::one(), PinKind::data(f64), false, PinContainer::Array})
        .input_pin(PinType{PinCount::zero_or_more(2), PinKind::wildcard(1), true, PinContainer::Any})
        .input_pin(PinType{PinCount::one(), PinKind::data(ScalarDataTypeId{77}), false, PinContainer::Single})
        .output_pin(PinType{PinCount::one(), PinKind::any_or_flow(), false, PinContainer::Single})
        .constraint(1, "Eq");
    NodeDocs& docs = r.register_node_value("test/node", fixed(sig));
    // Docs are paired with pins by order, flow and data apart: the flow doc goes to the flow pin
    // and the three data docs to the three data pins. The any-or-flow output is documented as
    // data.
    NodeDocs fresh;
    fresh.add_flow_input_doc("", "")
        .add_data_input_doc("Values", " ", exec_graph_toolbox::specs::JsonBox(boost::json::value(0.5)))
        .add_data_input_doc("Items", "")
        .add_data_input_doc("Odd", "described")
        .add_data_output_doc("Out", "")
        .set_deprecated("Use `x` instead.")
        .set_core_category(CoreCategory::Development);
    // The new record has no label, so the `Node` derived from the name stays and appears in the
    // spec.
    set_node_docs(docs, std::move(fresh));

    auto spec = node_spec(r, "test/node", {"core", "drone"});
    ASSERT_TRUE(spec) << spec.error().message();
    // Empty help text is left out of the JSON, while a single space is kept. The same goes for
    // flags and defaults that are not set.
    EXPECT_EQ(exec_graph_toolbox::specs::to_json_text(*spec),
              R"({"type":"test/node","category":"Utilities/Development","theme":"purple","traits":[[1,"Eq"]],)"
              R"("label":"Node","inputs":[{"label":"","type":"flow","container":"single","count":"one"},)"
              R"({"label":"Values","helpText":" ","type":{"data":"f64"},"container":"array","count":"one","default":0.5},)"
              R"({"label":"Items","type":{"wildcard":1},"container":"any","count":"zero_or_more","defaultCount":2,"isConst":true},)"
              R"({"label":"Odd","helpText":"described","type":{"data":"<unknown>"},"container":"single","count":"one"}],)"
              R"("outputs":[{"label":"Out","type":"user_defined_or_flow","container":"single","count":"one"}],)"
              R"("agentTypes":["core","drone"],"deprecated":"Use `x` instead."})");

    EXPECT_EQ(node_spec(r, "missing", {}).error().message(), "node not found");
    r.register_node_value("test/short", fixed(sig));
    // The signature has four inputs and the untouched docs have none. That is a returned error,
    // while the node type below with neither pins nor docs passes.
    EXPECT_EQ(node_spec(r, "test/short", {}).error().message(), "input docs missing for test/short: 4 != 0");
    r.register_node_value("test/empty", fixed());
    auto empty = node_spec(r, "test/empty", {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->inputs.empty() && empty->outputs.empty() && empty->traits.empty());
    EXPECT_EQ(empty->theme, Color::Gray);
}

TEST(NodeSpecsDeathTest, FlowAndDataSplitMismatchStops) {
    // One pin and one doc agree in number, so the count check passes. The pin is flow but the doc
    // is data, and that mismatch ends the process instead of returning an error.
    EXPECT_DEATH(
        {
            Registry r = registry_init();
            NodeDocs& docs = r.register_node_value("t/x", fixed(Signature{}.input(DataTypeId::flow())));
            set_node_docs(docs, std::move(NodeDocs{}.add_data_input_doc("a", "")));
            (void)node_spec(r, "t/x", {});
        },
        "fewer flow pins");
}

// ---- the shared handle ----

TEST(RegistryLock, WriterWaitsForTheReaderAndNeverDeadlocks) {
    RegistryHandle handle = make_registry_handle(registry_init());
    // The view is held on this thread while the writer runs on another, so the writer has to wait
    // on the lock.
    auto reader = handle->read();
    ASSERT_TRUE(reader);
    std::atomic<bool> written{false};
    auto writer = std::async(std::launch::async, [&] {
        auto guard = handle->write();
        if (!guard) return false;
        (*guard)->register_node_value("late/node", fixed());
        written = true;
        return true;
    });
    // The writer cannot get in while the view is held.
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Set after the registration, so false here means the writer has not got past the lock.
    EXPECT_FALSE(written.load());
    EXPECT_EQ((*reader)->get_node("late/node"), nullptr);
    { auto released = std::move(*reader); }
    // The view was moved into a local that ended with its block, which released the read lock. The
    // long limit leaves room for a slow machine.
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(writer.get());
    auto after = handle->read();
    ASSERT_TRUE(after);
    EXPECT_NE((*after)->get_node("late/node"), nullptr);
}

TEST(RegistryLock, AWriterFailingInsidePoisonsTheLock) {
    RegistryHandle handle = make_registry_handle(registry_init());
    try {
        // The guard lives inside the try block, so the exception destroys it during unwinding.
        // Leaving that way is what poisons the lock.
        auto guard = handle->write();
        ASSERT_TRUE(guard);
        throw std::runtime_error("catalogue failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(handle->poisoned());
    // Poisoning lasts beyond the failed writer: later writers get no guard, and readers get an
    // error they can report.
    EXPECT_FALSE(handle->write());
    auto read = handle->read_or_error();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "registry lock poisoned");

    // Counterpart to the case above: the same write guard, ended without an exception.
    RegistryHandle clean = make_registry_handle(registry_init());
    { auto guard = clean->write(); }
    EXPECT_FALSE(clean->poisoned()) << "a guard released normally leaves the lock clean";
}

}  // namespace
}  // namespace exec_graph_runner::registry
