// The variable nodes through real graphs: global and local stores shared by both generations,
// defaults of unset variables, name checks at build, and the locks they take.

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-runner/nodes/variables/global_variables.hpp"
#include "exec-graph-runner/nodes/variables/variable_nodes.hpp"
#include "exec-graph-runner/nodes/variables2/var_name.hpp"
#include "exec-graph-runner/tests/core_nodes_support.hpp"
#include "support/text/debug.hpp"

namespace exec_graph_runner::graph::core_testing {
namespace {

using nodes::variables::GlobalVariables;
using Texts = std::vector<std::string>;

boost::json::value name_of(std::string_view text) { return boost::json::value(text); }

// A function graph: entry (flow, x) -> set `set_type` "x" -> return (get `get_type` "x").
// `value_type` is the type of the variable's value on both sides.
Doc set_then_get(std::string set_type, std::string get_type, std::string value_type, std::string set_name = "speed",
                 std::string get_name = "speed") {
    const auto name_type = [](const std::string& t) { return t.ends_with("/2") ? "var_name" : "string"; };
    Doc d;
    d.node("e", "function/entry", {}, {out(0, "flow"), out(1, value_type)});
    d.node("set", set_type, {in(0, "flow"), in(1, name_type(set_type), name_of(set_name)), in(2, value_type)},
           {out(0, "flow")});
    d.node("get", get_type, {in(0, name_type(get_type), name_of(get_name))}, {out(0, value_type)});
    d.node("r", "function/return", {in(0, "flow"), in(1, value_type)});
    d.link("e", 0, "set", 0);
    d.link("e", 1, "set", 2);
    d.link("set", 0, "r", 0);
    d.link("get", 0, "r", 1);
    return d;
}

// A function graph returning the get of `get_type` "x" before anything is set.
Doc get_only(std::string get_type, std::string value_type, std::string name = "x") {
    Doc d;
    d.node("e", "function/entry", {}, {out(0, "flow")});
    d.node("get", get_type, {in(0, get_type.ends_with("/2") ? "var_name" : "string", name_of(name))},
           {out(0, value_type)});
    d.node("r", "function/return", {in(0, "flow"), in(1, value_type)});
    d.link("e", 0, "r", 0);
    d.link("get", 0, "r", 1);
    return d;
}

class VariableNodesTest : public CoreNodesTest {
protected:
    std::vector<Value> call(const Graph& g, std::vector<Value> args) {
        GraphState s = GraphState::for_graph(g);
        auto result = Runner::call(g, s, key_of(g, "e"), std::move(args));
        if (!result) {
            ADD_FAILURE() << result.error().message();
            return {};
        }
        return std::move(*result);
    }
    std::string build_error(Doc d) {
        auto g = build(std::move(d));
        return g ? std::string("built") : g.error().message();
    }
};

TEST_F(VariableNodesTest, BothGenerationsShareTheGlobalStoreAndTheLocalSlots) {
    struct Case {
        const char* set;
        const char* get;
    };
    for (const Case& c : {Case{"variable/set", "variable/get/2"}, Case{"variable/set/2", "variable/get"},
                          Case{"variable/set/local", "variable/get/local/2"},
                          Case{"variable/set/local/2", "variable/get/local"}}) {
        SCOPED_TRACE(std::string(c.set) + " -> " + c.get);
        Graph g = build_ok(set_then_get(c.set, c.get, "i64"));
        const auto out = call(g, {Value::make(std::int64_t{42})});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].get<std::int64_t>(), 42);
    }
    EXPECT_EQ(resources->resource<GlobalVariables>()->get("speed")->get<std::int64_t>(), 42);
}

TEST_F(VariableNodesTest, AGlobalAndALocalVariableOfTheSameNameAreDifferent) {
    Graph g = build_ok(set_then_get("variable/set/local/2", "variable/get/2", "i64"));
    const auto out = call(g, {Value::make(std::int64_t{5})});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].get<std::int64_t>(), 0);  // the global was never set
    EXPECT_FALSE(resources->resource<GlobalVariables>()->get("speed").has_value());
}

TEST_F(VariableNodesTest, AGetBeforeAnySetGivesTheDefaultOfItsOutputType) {
    for (const char* get : {"variable/get", "variable/get/local/2"}) {
        SCOPED_TRACE(get);
        EXPECT_EQ(call(build_ok(get_only(get, "i64")), {}).at(0).get<std::int64_t>(), 0);
        EXPECT_EQ(call(build_ok(get_only(get, "boolean")), {}).at(0).get<bool>(), false);
        EXPECT_EQ(call(build_ok(get_only(get, "string")), {}).at(0).get<std::string>(), "");
    }
}

// Local slots belong to the graph state; the global store to the graph resources.
TEST_F(VariableNodesTest, LocalSlotsArePerStateAndGlobalsPerResources) {
    Graph local = build_ok(set_then_get("variable/set/local", "variable/get/local", "i64"));
    Graph local_get = build_ok(get_only("variable/get/local", "i64", "speed"));
    EXPECT_EQ(call(local, {Value::make(std::int64_t{8})}).at(0).get<std::int64_t>(), 8);
    EXPECT_EQ(call(local_get, {}).at(0).get<std::int64_t>(), 0);

    Graph global = build_ok(set_then_get("variable/set", "variable/get", "i64"));
    Graph global_get = build_ok(get_only("variable/get", "i64", "speed"));
    EXPECT_EQ(call(global, {Value::make(std::int64_t{9})}).at(0).get<std::int64_t>(), 9);
    EXPECT_EQ(call(global_get, {}).at(0).get<std::int64_t>(), 9);

    // The same graph run with other resources looks the variable up in those.
    auto other = GraphResources::make();
    other->resource<GlobalVariables>()->set("speed", Value::make(std::int64_t{77}));
    RunTemplate run = global_get.run;
    run.resources = other;
    GraphState s(run);
    auto result = Runner::call(global_get, s, key_of(global_get, "e"), {});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->at(0).get<std::int64_t>(), 77);
}

TEST_F(VariableNodesTest, SettingTwiceKeepsTheSecondValueAndArraysComeBackTheSame) {
    Graph g = build_ok(set_then_get("variable/set/2", "variable/get/2", "array<i64>"));
    const Value first = Value::make(core::Array<std::int64_t>{1, 2});
    const Value second = Value::make(core::Array<std::int64_t>{3, 4, 5});
    call(g, {first});
    const auto out = call(g, {second});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].same_object(second));
}

// A global that changes between an inline value and a shared one keeps its counts: the
// shared value is held once while stored and let go when an integer replaces it.
TEST_F(VariableNodesTest, AGlobalMovesBetweenIntegersAndSharedValues) {
    Graph ints = build_ok(set_then_get("variable/set", "variable/get", "i64"));
    Graph arrays = build_ok(set_then_get("variable/set", "variable/get", "array<i64>"));
    const Value array = Value::make(core::Array<std::int64_t>{1, 2});
    EXPECT_EQ(call(ints, {Value::make(std::int64_t{5})}).at(0).get<std::int64_t>(), 5);
    EXPECT_TRUE(call(arrays, {array}).at(0).same_object(array));
    EXPECT_EQ(array.ref_count(), 2u);  // the test and the store
    EXPECT_EQ(call(ints, {Value::make(std::int64_t{7})}).at(0).get<std::int64_t>(), 7);
    EXPECT_EQ(array.ref_count(), 1u);
    EXPECT_EQ(resources->resource<GlobalVariables>()->get("speed")->get<std::int64_t>(), 7);
}

TEST_F(VariableNodesTest, NamesAreCheckedWhenTheGraphIsBuilt) {
    struct Case {
        const char* name;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"a::b", nullptr},
        {"a-b_1", nullptr},
        {"", "failed to build node: identifier cannot be empty"},
        {"a::", "failed to build node: identifier cannot be empty"},
        {"::a", "failed to build node: identifier cannot be empty"},
        {"a::::b", "failed to build node: identifier cannot be empty"},
        {"a b", "failed to build node: identifier can only contain A-Z, a-z, 0-9, `_` and `-`"},
    };
    for (const Case& c : cases) {
        for (const char* type : {"variable/get", "variable/set/local/2"}) {
            SCOPED_TRACE(std::string(type) + " '" + c.name + "'");
            Doc d = std::string_view(type).starts_with("variable/get")
                        ? get_only(type, "i64", c.name)
                        : set_then_get(type, "variable/get/local/2", "i64", c.name, "x");
            EXPECT_EQ(build_error(std::move(d)), c.error ? c.error : "built");
        }
    }
}

// The loader binds constants to the pin's own type; a build given a constant of the other
// generation's name type refuses it.
TEST_F(VariableNodesTest, NameConstantsOfTheWrongKindFailTheBuild) {
    auto view = handle->read();
    ASSERT_TRUE(view.has_value());
    const registry::Registry& r = **view;
    const Value text = Value::make(std::string("x"));
    const Value var = Value::make(nodes::variables2::VarName{"x"});
    struct Case {
        const char* type;
        const Value* constant;
        const char* error;
    };
    for (const Case& c : {Case{"variable/set/2", &text, "variable name doesn't have correct type"},
                          Case{"variable/get/local/2", &text, "variable name doesn't have correct type"},
                          Case{"variable/set", &var, "variable name is not a string"},
                          Case{"variable/get/local", &var, "variable name is not a string"},
                          Case{"variable/get", nullptr, "variable name missing"}}) {
        SCOPED_TRACE(c.type);
        const node::BuildInput inputs[] = {{registry::testing::id_of(r, "string"), "in-1", c.constant},
                                           {registry::testing::id_of(r, "i64"), "in-2", nullptr}};
        const node::BuildOutput outputs[] = {{registry::testing::id_of(r, "i64"), "out-0"}};
        const node::BuildContext ctx{.flow_inputs = {},
                                     .inputs = inputs,
                                     .flow_outputs = {},
                                     .outputs = outputs,
                                     .node = NodeId{0, 1},
                                     .name = "n",
                                     .registry = r,
                                     .registry_handle = handle,
                                     .resources = resources};
        const node::NodeExecutor executor = r.get_node(c.type)->build(ctx);
        ASSERT_EQ(executor.kind(), node::NodeExecutor::Kind::Failed);
        EXPECT_EQ(executor.error().message(), c.error);
    }
}

TEST_F(VariableNodesTest, ANameLinkedFromAnotherNodeFailsTheBuild) {
    Doc linked;
    linked.node("e", "function/entry", {}, {out(0, "flow"), out(1, "var_name")});
    linked.node("get", "variable/get/2", {in(0, "var_name")}, {out(0, "i64")});
    linked.node("r", "function/return", {in(0, "flow"), in(1, "i64")});
    linked.link("e", 0, "r", 0);
    linked.link("e", 1, "get", 0);
    linked.link("get", 0, "r", 1);
    EXPECT_EQ(build_error(std::move(linked)), "failed to build node: variable name missing");
}

// The get of an unset variable takes the registry's read lock for the default value only
// after it released the variable store: while a writer holds the registry, the store stays
// free; a poisoned registry fails the get.
TEST_F(VariableNodesTest, GetReleasesTheStoreBeforeItLocksTheRegistry) {
    Graph g = build_ok(get_only("variable/get", "i64", "unset"));
    std::promise<void> writer_holds;
    std::promise<void> release_writer;
    std::thread writer([&] {
        auto guard = handle->write();
        writer_holds.set_value();
        release_writer.get_future().wait();
    });
    writer_holds.get_future().wait();
    auto running = std::async(std::launch::async, [&] { return call(g, {}); });
    // The run waits on the registry; the store can be locked all the while.
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    {
        auto store = resources->resource<GlobalVariables>();
        store->set("other", Value::make(std::int64_t{1}));
    }
    release_writer.set_value();
    writer.join();
    EXPECT_EQ(running.get().at(0).get<std::int64_t>(), 0);

    try {
        auto guard = handle->write();
        throw std::runtime_error("fail while writing");
    } catch (const std::runtime_error&) {
    }
    g.registry.reset();  // the call's argument check would stop at the poisoned lock first
    GraphState s = GraphState::for_graph(g);
    auto result = Runner::call(g, s, key_of(g, "e"), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "function did not return, make sure flow ends at a return node");
    EXPECT_EQ(take_log(*resources).at(0).payload, DebugLogPayload(DebugLogMessage{"registry lock poisoned", 1}));
}

}  // namespace
}  // namespace exec_graph_runner::graph::core_testing

namespace exec_graph_runner::nodes::variables {
namespace {

TEST(GlobalVariablesStore, DebugFormShowsTheVariablesThatHoldAValue) {
    GlobalVariables globals;
    EXPECT_EQ(support::text::debug(globals), "GlobalVariables({})");
    (void)globals.resolve("unset");
    globals.set("speed", core::Value::make(4.5));
    EXPECT_EQ(support::text::debug(globals), "GlobalVariables({\"speed\": 4.5})");
    EXPECT_EQ(globals.size(), 1u);
    EXPECT_FALSE(globals.get("unset").has_value());
}

// An update of an entry from its own value under the store's lock is one step for other
// writers: concurrent increments lose none. An entry that holds a heap value, or an update
// that gives no value, is left as it was.
TEST(GlobalVariablesStore, UpdatesOfAnEntryUnderTheLockLoseNoWrite) {
    GlobalVariables globals;
    const std::shared_ptr<GlobalVariables::Store>& store = globals.store();
    core::Value& count = globals.resolve("count");
    globals.set("count", core::Value::make(std::int64_t{0}));
    auto increment = [](core::Value::Words held, core::Value::Words& next) {
        const core::Value value = core::Value::from_inline_words(held);
        const auto* n = value.get_if<std::int64_t>();
        if (n == nullptr) return false;
        core::Value more = core::Value::make(*n + 1);
        next = more.words();
        return true;
    };
    constexpr int threads = 4, each = 20000;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < each; ++i) EXPECT_TRUE(store->mutex.try_update_inline(count, increment));
        });
    for (std::thread& w : writers) w.join();
    EXPECT_EQ(globals.get("count")->get<std::int64_t>(), std::int64_t{threads} * each);

    EXPECT_FALSE(store->mutex.try_update_inline(count, [](core::Value::Words, core::Value::Words&) { return false; }));
    EXPECT_EQ(globals.get("count")->get<std::int64_t>(), std::int64_t{threads} * each);
    globals.set("count", core::Value::make(std::string("many")));
    EXPECT_FALSE(store->mutex.try_update_inline(count, increment));
    EXPECT_EQ(globals.get("count")->get<std::string>(), "many");
}

}  // namespace
}  // namespace exec_graph_runner::nodes::variables
