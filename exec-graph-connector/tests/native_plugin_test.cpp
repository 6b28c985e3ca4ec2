// Native plugin libraries: what loading refuses (no file, no entry, another interface
// version), what an entry's call leaves in a registry and how its failures read, and how the
// node types a library registers run: synchronous and asynchronous executors reading inputs
// and setting outputs by type and as JSON, choosing their outflow, and failing.

#include <dlfcn.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "exec-graph-connector/plugins/dylib.hpp"
#include "exec-graph-connector/tests/plugin_graph.hpp"
#include "exec-graph-runner/registry/builtins.hpp"
#include "exec-graph-runner/registry/serialize.hpp"
#include "support/json/write.hpp"

namespace exec_graph_connector::plugins {
namespace {

namespace asio = boost::asio;
namespace gr = exec_graph_runner::graph;
namespace reg = exec_graph_runner::registry;
using exec_graph_runner::core::Value;
using exec_graph_toolbox::registry::DataTypeId;

// The libraries' paths come in as macros, one per variant. load drives load_dylib_plugin on an
// io_context of its own until it has finished, rethrows an exception and otherwise returns the
// result; "not run" remains if the completion handler was not called. The load tests stop there,
// the init tests go on to call init with a new registry, and FullPlugin adds a PluginGraph that
// runs one node type and gives back its error and the values a following node kept. still_loaded
// asks the dynamic linker, not the plugin object, whether a library is in the process.
support::Result<PluginPtr> load(const std::string& path) {
    asio::io_context io;
    support::Result<PluginPtr> out = support::fail("not run");
    asio::co_spawn(io, load_dylib_plugin(path), [&](std::exception_ptr e, support::Result<PluginPtr> r) {
        if (e) std::rethrow_exception(e);
        out = std::move(r);
    });
    io.run();
    return out;
}

// Throws instead of asserting, since googletest's ASSERT macros need a function that returns void.
// The exception fails the test with the loader's message.
PluginPtr load_ok(const std::string& path) {
    auto plugin = load(path);
    if (!plugin) throw std::runtime_error(plugin.error().message());
    return std::move(*plugin);
}

bool still_loaded(const std::string& path) {
    // RTLD_NOLOAD yields a handle only for a library that is already in the process. That handle
    // counts as one more reference, so it is closed again; otherwise the check itself would keep
    // the library loaded.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) ::dlclose(handle);
    return handle != nullptr;
}

std::size_t node_count(const reg::RegistryHandle& registry) { return (**registry->read()).node_count(); }

TEST(NativePluginLoad, RefusalsNameTheLibraryAndTheCauseAndCloseIt) {
    struct Case {
        std::string path;
        std::string cause_start;
    };
    const std::string wrong_version = VRL_TEST_PLUGIN_WRONG_VERSION;
    const std::string no_version = VRL_TEST_PLUGIN_NO_VERSION;
    const std::string wrong_case = VRL_TEST_PLUGIN_WRONG_CASE;
    // libm has neither the entry nor a version, yet the error is about the symbol, so the entry is
    // looked up before the version is judged. The wrong version is the interface's 1 plus the 6
    // added in the plugin, hence 7.
    const std::vector<Case> cases{
        {"/nonexistent/plugin.so", "Could not open library: /nonexistent/plugin.so: "},
        {"libm.so.6", "Could not obtain symbol from the library: "},
        // the name is matched exactly
        {wrong_case, "Could not obtain symbol from the library: "},
        {wrong_version, "the library was built for plugin interface version 7, this agent speaks version 1"},
        {no_version, "the library does not declare its plugin interface version (VRLPlugin_interface_version)"},
    };
    for (const Case& c : cases) {
        auto plugin = load(c.path);
        ASSERT_FALSE(plugin) << c.path;
        // Only the start is compared: after the cause comes the dynamic linker's own wording,
        // which differs between systems.
        EXPECT_TRUE(plugin.error().message().starts_with("failed to load library: " + c.path + ", error: " + c.cause_start))
            << plugin.error().message();
    }
    // The three libraries were opened before being refused, so the refusal has to close them. libm
    // is left out because the test program may well have it loaded for itself.
    for (const std::string& path : {wrong_case, wrong_version, no_version}) EXPECT_FALSE(still_loaded(path)) << path;
}

TEST(NativePluginInit, TheEntrysFailuresAreTheInitialisationsError) {
    struct Case {
        std::string path;
        std::string message;
        std::size_t added;  // node types that stay registered
    };
    const std::vector<Case> cases{
        {VRL_TEST_PLUGIN_REFUSES, "not today", 0},
        {VRL_TEST_PLUGIN_SILENT, "<no error>", 0},
        {VRL_TEST_PLUGIN_THROWS, "the plugin's entry threw an exception: entry exploded", 0},
        // the refused registration is the error; the one before it stays
        {VRL_TEST_PLUGIN_BAD_PIN, "failed to register node type bad/second: data type `no_such_type` not found", 1},
    };
    // Each case gets a new registry, so a node type left behind by one cannot change the count of
    // the next.
    for (const Case& c : cases) {
        PluginPtr plugin = load_ok(c.path);
        auto registry = reg::new_with_builtins();
        // The builtins already count, so what the plugin added is measured as a difference.
        const std::size_t before = node_count(registry);
        auto done = plugin->init(registry);
        ASSERT_FALSE(done) << c.path;
        EXPECT_EQ(done.error().message(), c.message);
        // A failed init does not take back what was registered before the failure: with the bad
        // pin, bad/first stays and the count is one higher.
        EXPECT_EQ(node_count(registry), before + c.added) << c.path;
        EXPECT_TRUE(still_loaded(c.path)) << "a library that loaded stays loaded";
    }
}

// Returning true is enough for success; an entry need not register anything.
TEST(NativePluginInit, AnEntryThatRegistersNothingSucceedsAndLeavesTheRegistryAsItWas) {
    PluginPtr plugin = load_ok(VRL_TEST_PLUGIN_EMPTY);
    auto registry = reg::new_with_builtins();
    const std::size_t before = node_count(registry);
    ASSERT_TRUE(plugin->init(registry));
    EXPECT_EQ(node_count(registry), before);
}

class FullPlugin : public ::testing::Test {
protected:
    // Uses SetUp and not a constructor because ASSERT_TRUE must be able to return early. If init
    // fails, googletest skips the test's body, so no test gets to use the empty graph.
    void SetUp() override {
        plugin = load_ok(VRL_TEST_PLUGIN_FULL);
        registry = reg::new_with_builtins();
        auto done = plugin->init(registry);
        ASSERT_TRUE(done) << done.error().message();
        // Comes after init, so that the graph is built on a registry that already has the plugin's
        // types.
        graph.emplace(registry);
    }

    DataTypeId type(std::string_view name) { return graph->type(name); }
    // Pins and constants are matched by name. enter is the flow input the node is started through
    // and leave the outflow that is followed to the node keeping the values; both stay empty for a
    // node without flow pins.
    testing::PluginGraph::Outcome run(std::string_view type, std::vector<gr::DocPin> inputs,
                                      std::vector<gr::DocPin> outputs,
                                      std::vector<std::pair<std::string, boost::json::value>> constants,
                                      const std::string& enter = "", const std::string& leave = "") {
        return graph->run(type, std::move(inputs), std::move(outputs), std::move(constants), enter, leave);
    }

    // Declared first and therefore destroyed last, after the graph and the registry that use its
    // node types.
    PluginPtr plugin;
    reg::RegistryHandle registry;
    std::optional<testing::PluginGraph> graph;
};

TEST_F(FullPlugin, ItsTypesAndNodeTypesAreInTheRegistryWithTheirDocs) {
    auto view = registry->read();
    const reg::Registry& r = **view;
    // The plugin registers no make or break node itself; they come with the struct type test_pair.
    for (const char* name : {"struct/test_pair/make", "struct/test_pair/break", "test/sum", "test/later"})
        EXPECT_NE(r.get_node(name), nullptr) << name;
    EXPECT_TRUE(r.parse_data_type("array<test_pair>"));
    EXPECT_TRUE(r.parse_data_type("test_mode"));

    const reg::NodeEntry* sum = r.node_entry("test/sum");
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(sum->docs.label, "Add Two");
    EXPECT_EQ(sum->docs.help_text, "Adds two integers.");
    EXPECT_EQ(reg::category_path_text(*sum->docs.category), "Tests/Math");
    ASSERT_EQ(sum->docs.data_inputs.size(), 2u);
    EXPECT_EQ(sum->docs.data_inputs[0].name, "A");
    ASSERT_TRUE(sum->docs.data_inputs[0].default_value);
    // The default was given as the JSON text "40" and is held as a value, so it is written out
    // again for the comparison.
    EXPECT_EQ(support::json::write_compact_json(sum->docs.data_inputs[0].default_value->get()), "40");
    EXPECT_EQ(sum->docs.data_inputs[1].description, "The other one.");
    EXPECT_EQ(sum->docs.data_outputs[0].name, "Sum");
    // no label given: the one derived from the name; no category: Unsorted
    const reg::NodeEntry* route = r.node_entry("test/route");
    // The plugin gave neither label nor category here: "Route" is made from the last part of
    // "test/route".
    EXPECT_EQ(route->docs.label, "Route");
    EXPECT_EQ(reg::category_path_text(*route->docs.category), "Unsorted");
    // Flow and data pins are documented in separate lists, so the three inputs declared for
    // test/route show up here as two flow inputs.
    EXPECT_EQ(route->docs.flow_inputs.size(), 2u);
    EXPECT_EQ(route->docs.flow_outputs.size(), 2u);
}

TEST_F(FullPlugin, EveryRegistryGetsItsOwnEntriesAndASecondInitInOneRegistryFails) {
    auto other = reg::new_with_builtins();
    ASSERT_TRUE(plugin->init(other));
    // Different addresses show that the second registry has an entry of its own rather than
    // sharing the first one's.
    EXPECT_NE((**other->read()).get_node("test/sum"), (**registry->read()).get_node("test/sum"));
    auto again = plugin->init(registry);
    ASSERT_FALSE(again);
    // The enum is what the entry registers first, so it is the first name to collide and the one
    // the error mentions.
    EXPECT_NE(again.error().message().find("test_mode"), std::string::npos) << again.error().message();
}

TEST_F(FullPlugin, SynchronousNodesReadAndWriteTheirValues) {
    const DataTypeId i64 = type("i64");
    // 40 + 2 gives 42, read back from the value the following node kept.
    auto sum = run("test/sum", {{"A", i64}, {"B", i64}}, {{"Sum", i64}}, {{"A", 40}, {"B", 2}});
    ASSERT_FALSE(sum.error) << *sum.error;
    ASSERT_EQ(sum.kept.size(), 1u);
    EXPECT_EQ(sum.kept[0].get<std::int64_t>(), 42);

    const DataTypeId text = type("string");
    auto loud = run("test/shout", {{"Text", text}}, {{"Loud", text}}, {{"Text", "héllo"}});
    ASSERT_FALSE(loud.error) << *loud.error;
    EXPECT_EQ(loud.kept[0].get<std::string>(), "HéLLO");

    // a struct of the plugin's types through its JSON form and back
    const DataTypeId pair = type("test_pair");
    // The enum travels as its number, so mode 1 stands for "busy". Passing it as an unsigned
    // integer fixes the kind of JSON number that goes in.
    boost::json::value given = {{"mode", std::uint64_t{1}}, {"labels", {"a", "b"}}};
    auto echoed = run("test/echo", {{"Value", pair}}, {{"Value", pair}}, {{"Value", given}});
    ASSERT_FALSE(echoed.error) << *echoed.error;
    auto view = registry->read();
    // The kept value is turned back into JSON through the registry, because the test has no C++
    // type for a struct that the plugin defined.
    auto back = reg::serialize_value(**view, pair, echoed.kept[0].ref());
    ASSERT_TRUE(back);
    EXPECT_EQ(support::json::write_compact_json(*back), R"({"mode":1,"labels":["a","b"]})");
}

TEST_F(FullPlugin, AFlowNodeContinuesWhereItsExecutorSaysAndSeesItsFlowInput) {
    const DataTypeId flow = DataTypeId::flow();
    const DataTypeId boolean = type("boolean");
    const DataTypeId i64 = type("i64");
    // These lists repeat the pins of test/route by name and in the plugin's order.
    const std::vector<gr::DocPin> in{{"a", flow}, {"b", flow}, {"Flag", boolean}};
    const std::vector<gr::DocPin> out{{"yes", flow}, {"no", flow}, {"Entered", i64}};
    struct Case {
        std::string enter;
        bool flag;
        std::string leave;  // `keep` follows this outflow
        bool kept;  // `keep` ran
    };
    // With Flag false the executor returns 1, which is "no"; with true it returns 0, which is
    // "yes". The last case follows the outflow that was not taken, so an empty result proves that
    // the other one stays quiet.
    const std::vector<Case> cases{
        {"b", false, "no", true},
        {"a", true, "yes", true},
        {"a", true, "no", false},  // went on at "yes", which leads nowhere
    };
    for (const Case& c : cases) {
        auto outcome = run("test/route", in, out, {{"Flag", c.flag}}, c.enter, c.leave);
        ASSERT_FALSE(outcome.error) << *outcome.error;
        // Has to stop the test on a mismatch, as the element is indexed just below.
        ASSERT_EQ(outcome.kept.size(), c.kept ? 1u : 0u) << c.enter << c.leave;
        if (c.kept) {
            // Entered is the position of the flow input, 0 for "a" and 1 for "b".
            EXPECT_EQ(outcome.kept[0].get<std::int64_t>(), c.enter == "a" ? 0 : 1);
        }
    }
}

TEST_F(FullPlugin, FailuresOfSynchronousNodesFailTheActivation) {
    const DataTypeId flow = DataTypeId::flow();
    const DataTypeId i64 = type("i64");
    const DataTypeId f64 = type("f64");
    struct Case {
        std::string type;
        std::vector<gr::DocPin> inputs;
        std::vector<gr::DocPin> outputs;
        // Tells which call to use: nodes without flow pins are run with no enter or leave name.
        bool flow_node;
        std::string error;
    };
    // test/strays returns 7 though its single outflow has index 0. test/misreads gets no constant
    // and can still run, because its pin A has the default 40.
    const std::vector<Case> cases{
        {"test/fails", {{"in", flow}}, {{"out", flow}}, true, "deliberate failure"},
        {"test/throws", {{"in", flow}}, {{"out", flow}}, true, "the native node threw an exception: kaboom"},
        {"test/strays", {{"in", flow}}, {{"out", flow}}, true, "invalid outflow index"},
        {"test/misreads", {{"A", i64}}, {{"Out", f64}}, false, "invalid input type"},
        {"test/miswrites", {}, {{"Sum", i64}}, false, "invalid output type"},
    };
    for (const Case& c : cases) {
        auto outcome = c.flow_node ? run(c.type, c.inputs, c.outputs, {}, "in", "out")
                                   : run(c.type, c.inputs, c.outputs, {});
        ASSERT_TRUE(outcome.error) << c.type;
        // Searched for inside the message, so that text around the cause does not matter.
        EXPECT_NE(outcome.error->find(c.error), std::string::npos) << *outcome.error;
    }
    // The sum is one above the largest int64, so the plugin's own overflow check ends the
    // activation before an output is set.
    auto overflow = run("test/sum", {{"A", i64}, {"B", i64}}, {{"Sum", i64}}, {{"A", 1}, {"B", INT64_MAX}});
    ASSERT_TRUE(overflow.error);
    EXPECT_NE(overflow.error->find("integer overflow"), std::string::npos) << *overflow.error;
}

TEST_F(FullPlugin, AsynchronousNodesEndWhenTheLibrarySaysFromAnyThread) {
    const DataTypeId flow = DataTypeId::flow();
    const DataTypeId f64 = type("f64");
    const std::vector<gr::DocPin> in{{"in", flow}, {"X", f64}};
    const std::vector<gr::DocPin> out{{"out", flow}, {"Out", f64}};

    // The value is set on the plugin's own thread about 20 ms after start has returned, so the run
    // must last until complete is called: 2 * 1.25 = 2.5.
    auto doubled = run("test/later", in, out, {{"X", 1.25}}, "in", "out");
    ASSERT_FALSE(doubled.error) << *doubled.error;
    ASSERT_EQ(doubled.kept.size(), 1u);
    EXPECT_EQ(doubled.kept[0].get<double>(), 2.5);

    // The same node with a negative input ends through fail on that thread, and the message must
    // reach the outcome just as for a synchronous node.
    auto refused = run("test/later", in, out, {{"X", -1.0}}, "in", "out");
    ASSERT_TRUE(refused.error);
    EXPECT_NE(refused.error->find("negative input"), std::string::npos) << *refused.error;

    // completed inside its start, going on nowhere
    auto at_once = run("test/at_once", {{"in", flow}}, out, {}, "in", "out");
    ASSERT_FALSE(at_once.error) << *at_once.error;
    // No error and nothing kept: the node did set its output but completed with no outflow, so the
    // node behind "out" did not run.
    EXPECT_TRUE(at_once.kept.empty());

    // the activation was ended before the throw: that ending counts
    auto thrown = run("test/start_throws", {{"in", flow}}, {{"out", flow}}, {}, "in", "out");
    ASSERT_TRUE(thrown.error);
    // Finding "given up" shows that the text of the later exception, "start exploded", did not
    // replace the first ending.
    EXPECT_NE(thrown.error->find("given up"), std::string::npos) << *thrown.error;
}

}  // namespace
}  // namespace exec_graph_connector::plugins
