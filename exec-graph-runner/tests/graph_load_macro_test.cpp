// Loading editable graphs into builders: macro expansion pass by pass within its limits,
// node creation, constants and links, and the one-call load and build.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-runner/graph/load.hpp"
#include "exec-graph-runner/graph/meta.hpp"
#include "exec-graph-runner/registry/macros.hpp"
#include "exec-graph-runner/tests/fixture_files.hpp"
#include "exec-graph-runner/tests/graph_test_support.hpp"
#include "exec-graph-toolbox/tests/graphv6_test_support.hpp"
#include "exec-graph-toolbox/versions/load.hpp"

namespace exec_graph_runner::graph::testing {
namespace {

namespace gv6 = exec_graph_toolbox::graphv6;
namespace v = exec_graph_toolbox::versions;
using exec_graph_toolbox::error::node_path_with_pin;
using exec_graph_toolbox::error::PinDirection;
using gv6::GraphV6;
using gv6::testing::edge;
using gv6::testing::must_apply;
using gv6::testing::node_add;
using gv6::testing::sock;

// A macro without pins holding one instance of each of `inner` (none: an empty body).
GraphV6 macro_of(std::string name, std::vector<std::string> inner) {
    GraphV6 g;
    // The type in the metadata is the name under which host graphs refer to the macro once it is
    // registered.
    g.document().metadata.type = std::move(name);
    // Even an empty body has these two nodes, and they count towards the size limit: a macro with
    // 1022 inner nodes has 1024 in all.
    must_apply(g, node_add("entry", "macro/entry"));
    must_apply(g, node_add("exit", "macro/exit"));
    // The ids i0, i1 and so on become path parts after expansion, as in top::i0, and the tests
    // below spell out such paths.
    for (std::size_t i = 0; i < inner.size(); ++i) must_apply(g, node_add("i" + std::to_string(i), inner[i]));
    return g;
}

// A host graph of `count` pinless instances of `type`, ids starting at `first`.
void add_instances(GraphV6& host, const std::string& type, std::size_t count, std::size_t first = 0) {
    for (std::size_t i = 0; i < count; ++i) must_apply(host, node_add("n" + std::to_string(first + i), type));
}

// Defines the node types that the test graphs use but leaves begin() to each test, because macros
// have to be registered in reg_ first. load() and handle are used only after begin().
class GraphLoadTest : public GraphFixture {
protected:
    GraphLoadTest() {
        reg_->register_core_categories();
        // The macro bodies in these tests contain both of these node types, so they are registered
        // before any macro is.
        reg_->register_node_value("macro/entry", std::make_shared<node::MacroEntryNode>());
        reg_->register_node_value("macro/exit", std::make_shared<node::MacroExitNode>());
        define("t/start", Signature{}.output(flow).output(f64), [](auto&) { return node::NodeExecutor::event_entry(); });
        define("t/add", Signature{}.input(f64).input(f64).output(f64), [](auto&) {
            return node::NodeExecutor::sync(node::make_sync([](ExecContext& ctx) -> support::Result<void> {
                auto a = ctx.input_as<double>(0);
                if (!a) return std::unexpected(a.error());
                auto b = ctx.input_as<double>(1);
                if (!b) return std::unexpected(b.error());
                return ctx.set_output(0, core::Value::make(**a + **b));
            }));
        });
        define("t/text", Signature{}.input(text), [](auto&) {
            return node::NodeExecutor::sync(node::make_sync([](ExecContext&) -> support::Result<void> { return {}; }));
        });
        // A local copy of the shared pointer lets the node's lambdas capture the log itself and
        // not the fixture. The member already exists here, since default member initializers run
        // before the constructor body.
        auto log = recorded;
        define("t/record", Signature{}.input(flow).input(f64).output(flow).output(f64), [log](auto&) {
            return node::NodeExecutor::sync(node::make_sync([log](ExecContext& ctx) -> support::Result<void> {
                // Index 0 is the f64 pin although a flow pin is declared before it: the indices
                // used here count data pins only. The same goes for output 0 below.
                auto v = ctx.input_as<double>(0);
                if (!v) return std::unexpected(v.error());
                log->push_back(**v);
                return ctx.set_output(0, core::Value::make(**v));
            }));
        });
    }

    void register_macro(GraphV6 graph) {
        // A failed ASSERT in this helper returns from the helper alone, so the test would go on
        // after a refused registration, though marked as failed.
        auto r = registry::register_macro(*reg_, std::move(graph));
        ASSERT_TRUE(r.has_value()) << r.error().message();
    }

    // Takes the graph by value and moves it on, so a caller that still needs its graph has to pass
    // a copy.
    std::expected<GraphBuilder, GraphError> load(GraphV6 graph) { return load_graph(std::move(graph), handle); }

    // Values seen by t/record nodes, in the order in which they ran.
    std::shared_ptr<std::vector<double>> recorded = std::make_shared<std::vector<double>>();
};

// Adds a t/record node with its flow pins at position 0 and its f64 pins at position 1, which the
// edges in the tests rely on.
void record_node(GraphV6& g, const char* id) {
    must_apply(g, node_add(id, "t/record", {sock("in-0", "flow"), sock("in-1", "f64")},
                           {sock("out-0", "flow"), sock("out-1", "f64")}));
}

TEST_F(GraphLoadTest, MacroInstancesAreExpandedBuiltAndRun) {
    auto doubler = v::parse_graph_document<GraphV6>(read_load_fixture("double_macro.json"));
    ASSERT_TRUE(doubler.has_value()) << doubler.error().message();
    register_macro(std::move(*doubler));
    // Flow and data wired straight from entry to exit, nothing inside.
    GraphV6 pass;
    pass.document().metadata.type = "test/pass";
    must_apply(pass, node_add("entry", "macro/entry", {}, {sock("out-0", "flow"), sock("out-1", "f64")}));
    must_apply(pass, node_add("exit", "macro/exit", {sock("in-0", "flow"), sock("in-1", "f64")}));
    // These two links are all the macro does. On expansion, whatever feeds an instance has to be
    // joined directly to whatever the instance feeds.
    must_apply(pass, v::ConnectionAdd{edge("entry", "out-0", "exit", "in-0")});
    must_apply(pass, v::ConnectionAdd{edge("entry", "out-1", "exit", "in-1")});
    register_macro(std::move(pass));
    begin();

    // s -> m (doubles) -> r (records) -> p (passes through) -> r2 (records)
    GraphV6 host;
    must_apply(host, node_add("s", "t/start", {}, {sock("out-0", "flow"), sock("out-1", "f64")}));
    // Both macros present the same pins, a flow and an f64 on each side, so one loop can add both
    // instances.
    for (const char* id : {"m", "p"}) {
        must_apply(host, node_add(id, id[0] == 'm' ? "test/double" : "test/pass",
                                  {sock("in-0", "flow"), sock("in-1", "f64")}, {sock("out-0", "flow"), sock("out-1", "f64")}));
    }
    record_node(host, "r");
    record_node(host, "r2");
    for (const auto& e : {edge("s", "out-0", "m", "in-0"), edge("s", "out-1", "m", "in-1"), edge("m", "out-0", "r", "in-0"),
                          edge("m", "out-1", "r", "in-1"), edge("r", "out-0", "p", "in-0"), edge("r", "out-1", "p", "in-1"),
                          edge("p", "out-0", "r2", "in-0"), edge("p", "out-1", "r2", "in-1")}) {
        must_apply(host, v::ConnectionAdd{e});
    }

    auto loaded = load(std::move(host));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().report();
    const NodeMetaTable& names = loaded->names.nodes;
    // An inner node is named by its instance's id and its own id, joined with a double colon.
    EXPECT_TRUE(names.node_key_by_name("m::add").has_value());
    // Expansion removes the instances as well as their entry and exit nodes. Nothing of p is left,
    // so r has to be linked straight to r2.
    for (const char* gone : {"m", "p", "m::entry", "m::exit", "p::entry", "p::exit"}) {
        EXPECT_FALSE(names.node_key_by_name(gone).has_value()) << gone;
    }
    EXPECT_EQ(loaded->keys().size(), 4u);  // s, m::add, r, r2
    // The key is looked up now because the builder, names included, is moved into the build on the
    // next step.
    const NodeId start = *names.node_key_by_name("s");

    auto built = build_graph_now(std::move(*loaded), resources, 0);
    ASSERT_TRUE(built.has_value()) << built.error().report();
    GraphState state = GraphState::for_graph(*built);
    // The value 1.5 stands for the f64 output of s. The macro m doubles it to 3.0, r records that
    // and hands it through p, and r2 records it again.
    ASSERT_TRUE(Runner::start(*built, state, start, {core::Value::make(1.5)}));
    // The guard bounds the loop, so a graph that never finishes ends in a failed comparison after
    // 100 steps and not in a hanging test.
    for (int guard = 0; guard < 100 && Runner::step(*built, state).kind != StepOutcome::Kind::Finished; ++guard) {
    }
    EXPECT_EQ(*recorded, (std::vector<double>{3.0, 3.0}));
}

TEST_F(GraphLoadTest, NestingDepthLimit) {
    // test/n0 is empty; test/nK holds one instance of test/n(K-1). An instance of test/nK
    // takes K + 1 passes.
    register_macro(macro_of("test/n0", {}));
    for (int k = 1; k <= 64; ++k) register_macro(macro_of("test/n" + std::to_string(k), {"test/n" + std::to_string(k - 1)}));
    // A macro that contains itself can be registered. It is the expansion that stops it, through
    // the depth limit.
    register_macro(macro_of("test/self", {"test/self"}));
    begin();

    GraphV6 deepest_allowed;
    // By the count above, test/n63 takes 64 passes, the most that is allowed. Each level holds
    // only an entry, an exit and the next instance, so no node remains at the end.
    must_apply(deepest_allowed, node_add("top", "test/n63"));
    auto ok = load(std::move(deepest_allowed));
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_TRUE(ok->keys().empty());

    // One host graph that fails in the 65th pass, with what the error has to name.
    struct Case {
        const char* what;
        std::string type;
        std::size_t extra_empty;  // pinless test/n0 instances beside it
        std::string nested;       // the macro found in the 65th pass
        std::string inner;        // the id of each level below the instance
    };
    // In the third case the first pass expands 1984 + 1 = 1985 instances and passes 2 to 64 one
    // each, 2048 in total. The 65th pass would thus exceed the instance count as well as the
    // depth, and the depth error is the one reported.
    for (const Case& c : {Case{"65 levels", "test/n64", 0, "test/n0", "i0"},
                          Case{"a macro holding itself", "test/self", 0, "test/self", "i0"},
                          Case{"both limits in the 65th pass", "test/self", 1984, "test/self", "i0"}}) {
        SCOPED_TRACE(c.what);
        GraphV6 host;
        must_apply(host, node_add("top", c.type));
        add_instances(host, "test/n0", c.extra_empty);
        auto r = load(std::move(host));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(),
                  "macro expansion depth limit reached: " + c.nested + " is nested more than 64 macros deep");
        std::string path = "top";
        // The instance top is expanded in the first pass and each further level in the next one,
        // so the instance met in the 65th pass lies 64 levels below top.
        for (int level = 0; level < 64; ++level) path += "::" + c.inner;
        EXPECT_EQ(r.error().locations(), exec_graph_toolbox::error::split_node_path(path));
    }
}

// A macro of one node whose string input gets `bytes` bytes, set after the node was added,
// `sets` times.
GraphV6 text_macro(std::string name, std::size_t bytes, std::size_t sets = 1) {
    GraphV6 g = macro_of(std::move(name), {});
    // The input starts without a value, so the constant comes only from the NodeSetInput
    // operations below.
    must_apply(g, node_add("lit", "t/text", {sock("in-0", "string")}, {}));
    // Repeating the same assignment leaves a single value on the pin but adds an operation each
    // time. That lets a test make a macro large in operations while its nodes stay few.
    for (std::size_t i = 0; i < sets; ++i)
        must_apply(g, v::NodeSetInput{"lit", "in-0", gv6::JsonBox(boost::json::value(std::string(bytes, 'x')))});
    return g;
}

TEST_F(GraphLoadTest, SizeLimit) {
    // The counts and messages below are worked out from these two values, so a changed limit stops
    // the compilation here and does not surface as puzzling test failures.
    static_assert(macro_expansion_size_limit == 1024 * 1024);
    static_assert(macro_expansion_constant_limit == 1024 * 1024 * 1024);
    // 1024 pinless nodes a copy (entry and exit count) and their 1024 NodeAdd operations: 512
    // copies reach the limit exactly (each limit is checked before a pass expands anything).
    register_macro(macro_of("test/big", std::vector<std::string>(1022, "t/add")));
    // One instance of this macro brings 1024 instances of test/big into the second pass, which is
    // below the instance limit of 2048 but twice the size limit.
    register_macro(macro_of("test/fan", std::vector<std::string>(1024, "test/big")));
    // Three nodes, but 5006 elements a copy: the size is in the pins.
    GraphV6 wide = macro_of("test/wide", {});
    // 3 nodes, 5000 sockets and 3 NodeAdd operations give 5006. 209 copies come to 1046254 and
    // still fit, while 210 come to 1051260.
    must_apply(wide, node_add("pins", "t/add", std::vector<gv6::Socket>(5000, sock("a", "f64"))));
    register_macro(std::move(wide));
    // Three nodes and a socket, but 2007 elements a copy: the size is in the operations.
    register_macro(text_macro("test/sets", 1, 2000));
    // A constant of 1 MiB a copy: 1024 copies reach the limit exactly.
    register_macro(text_macro("test/text", 1 << 20));
    begin();
    auto view = handle->read();

    GraphV6 text_at_limit;
    // Exactly 1024 MiB of constants is still accepted; one more instance, in the last case below,
    // is refused.
    add_instances(text_at_limit, "test/text", 1024);
    ASSERT_TRUE(expand_macros(text_at_limit, **view).has_value());

    // One host graph that crosses a size limit, with the error and the state it has to leave
    // behind.
    struct Case {
        const char* what;
        std::function<void(GraphV6&)> host;
        std::string message;
        std::string located_at;          // the first instance of the macro that brings the most
        std::size_t nodes_left;          // nothing is expanded in the crossing pass
    };
    const std::vector<Case> cases{
        {"nodes", [](GraphV6& g) { add_instances(g, "test/big", 513); },
         "macro expansion size limit reached: 513 instances of test/big would bring 1050624 nodes, sockets, links and "
         "operations (at most 1048576 in all)",
         "n0", 513},
        {"a second pass, far below the other limits",
         [](GraphV6& g) { must_apply(g, node_add("top", "test/fan")); },
         "macro expansion size limit reached: 1024 instances of test/big would bring 2097152 nodes, sockets, links "
         "and operations (at most 1048576 in all)",
         "top::i0", 1024},
        {"pins", [](GraphV6& g) { add_instances(g, "test/wide", 210); },
         "macro expansion size limit reached: 210 instances of test/wide would bring 1051260 nodes, sockets, links "
         "and operations (at most 1048576 in all)",
         "n0", 210},
        {"operations, beside a few instances of another macro",
         [](GraphV6& g) {
             // The two copies of test/big bring 4096 elements and the 522 of test/sets 1047654.
             // Neither exceeds 1048576 alone, but together they make 1051750.
             add_instances(g, "test/big", 2);
             // The ids start at n2, after the two instances above, which is why the error is
             // located at n2: test/sets brings the larger share.
             add_instances(g, "test/sets", 522, 2);
         },
         "macro expansion size limit reached: 522 instances of test/sets would bring 1047654 nodes, sockets, links "
         "and operations (at most 1048576 in all)",
         "n2", 524},
        {"constant bytes", [](GraphV6& g) { add_instances(g, "test/text", 1025); },
         "macro expansion size limit reached: 1025 instances of test/text would bring 1025.0 MiB of constants (at "
         "most 1024.0 MiB in all)",
         "n0", 1025},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GraphV6 host;
        c.host(host);
        // The host is expanded in place, so after a failure it still shows the result of the
        // passes that were completed.
        auto r = expand_macros(host, **view);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(r.error().locations(), exec_graph_toolbox::error::split_node_path(c.located_at));
        // In the second case one pass has succeeded: top is gone and its 1024 inner instances are
        // left. In the others the first pass is refused and the host keeps its instances.
        EXPECT_EQ(host.nodes().size(), c.nodes_left);
    }
}

// The instances of a macro share its constants, in the document and in the loaded graph: a
// large constant costs its size once, whatever the number of instances.
TEST_F(GraphLoadTest, InstancesShareTheirMacrosConstants) {
    register_macro(text_macro("test/text", 1 << 20));
    begin();
    const auto registered = (*handle->read())->get_macro("test/text");
    ASSERT_NE(registered, nullptr);
    // text_macro() sets the constant last, so the last operation holds it. Its address is what the
    // expanded and loaded copies are compared with.
    const boost::json::value* constant =
        std::get<v::NodeSetInput>(registered->graph.operations().back()).value->shared().get();

    GraphV6 host;
    add_instances(host, "test/text", 200);
    {
        // The view lasts only for this block and is released before load() goes to the registry
        // through handle.
        auto view = handle->read();
        // Expansion changes its argument, so it works on a copy and leaves host unexpanded for
        // load() below.
        GraphV6 expanded = host;
        ASSERT_TRUE(expand_macros(expanded, **view).has_value());
        for (const char* id : {"n0::lit", "n199::lit"}) {
            const gv6::GraphNode* lit = expanded.node(id);
            ASSERT_NE(lit, nullptr) << id;
            ASSERT_TRUE(lit->inputs.at(0).value.has_value());
            // The addresses are compared and not the texts, because separate copies would have
            // equal contents too.
            EXPECT_EQ(lit->inputs.at(0).value->shared().get(), constant) << id;
        }
    }
    auto loaded = load(std::move(host));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().report();
    const auto first = loaded->names.nodes.node_key_by_name("n0::lit");
    const auto last = loaded->names.nodes.node_key_by_name("n199::lit");
    ASSERT_TRUE(first && last);
    const core::Value& a = loaded->node(*first)->inputs.at(0).constant;
    const core::Value& b = loaded->node(*last)->inputs.at(0).constant;
    ASSERT_TRUE(a.is<std::string>());
    EXPECT_EQ(a.get<std::string>().size(), std::size_t{1} << 20);
    // The converted runtime value has to be one shared object as well, not a string made anew for
    // each instance.
    EXPECT_TRUE(a.same_object(b));
    // The metadata keeps the JSON form of the constant, and this too is still the registered
    // macro's own object.
    EXPECT_EQ(&loaded->names.nodes.get(*first)->input_value(0), constant);
    EXPECT_EQ(&loaded->names.nodes.get(*last)->input_value(0), constant);
}

TEST_F(GraphLoadTest, InstanceCountLimit) {
    register_macro(macro_of("test/empty", {}));
    // Each instance yields two more of the same macro, so the number of instances doubles with
    // every pass.
    register_macro(macro_of("test/twice", {"test/twice", "test/twice"}));
    begin();
    auto view = handle->read();

    GraphV6 at_limit;
    // Exactly 2048 instances are allowed. Each of them leaves no node behind, so the host ends up
    // empty.
    add_instances(at_limit, "test/empty", 2048);
    ASSERT_TRUE(expand_macros(at_limit, **view).has_value());
    EXPECT_TRUE(at_limit.nodes().empty());

    GraphV6 over;
    add_instances(over, "test/empty", 2049);
    auto r = expand_macros(over, **view);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "macro expansion count limit reached");
    EXPECT_EQ(over.nodes().size(), 2049u) << "no instance of the crossing pass is expanded";

    // 11 passes expand 1 + 2 + ... + 1024 = 2047 instances; the 12th finds 2048 more.
    GraphV6 doubling;
    // The count adds up over the passes: 2047 instances already expanded and 2048 waiting would
    // make 4095. The crossing pass is refused as a whole, so those 2048 stay in the graph.
    must_apply(doubling, node_add("top", "test/twice"));
    r = expand_macros(doubling, **view);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "macro expansion count limit reached");
    EXPECT_EQ(doubling.nodes().size(), 2048u);
    // After 11 passes each remaining instance lies 11 levels below top, which gives a path of
    // twelve parts.
    const std::string twelve_deep = "top::i0::i1::i0::i1::i0::i1::i0::i1::i0::i1::i0";
    EXPECT_NE(doubling.node(twelve_deep), nullptr);
}

TEST_F(GraphLoadTest, LoadingFailures) {
    begin();
    // A document that can be edited together without error but fails to load, with the pin to be
    // reported.
    struct Case {
        const char* what;
        std::function<void(GraphV6&)> make;
        std::string message;
        exec_graph_toolbox::error::StackTrace locations;
    };
    const std::vector<Case> cases = {
        {"unknown input type, before its links",
         [](GraphV6& g) {
             must_apply(g, node_add("s", "t/start", {}, {sock("out-0", "flow"), sock("out-1", "f64")}));
             // The document accepts any type name on a socket; names are resolved only on loading.
             must_apply(g, node_add("a", "t/record", {sock("in-0", "flow"), sock("in-1", "nope")}));
             // This link leads to the node with the unknown type. The error still has to name the
             // pin in-1 and not the link.
             must_apply(g, v::ConnectionAdd{edge("s", "out-0", "a", "in-0")});
         },
         "unknown type: nope", node_path_with_pin("a", PinDirection::In, "in-1")},
        {"unknown output type",
         [](GraphV6& g) { must_apply(g, node_add("a", "t/start", {}, {sock("out-0", "flow"), sock("out-1", "vec9")})); },
         "unknown type: vec9", node_path_with_pin("a", PinDirection::Out, "out-1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GraphV6 g;
        c.make(g);
        auto r = load(std::move(g));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(r.error().locations(), c.locations);
    }
}

// test/sum: entry First -> add B, entry Second -> add A (crossed, as a macro may wire them),
// add -> exit. test/outer: entry X -> the Second of an inner test/sum "s", whose First is 1.
void register_sum_macros(const std::function<void(GraphV6)>& add) {
    GraphV6 sum;
    sum.document().metadata.type = "test/sum";
    must_apply(sum, node_add("entry", "macro/entry", {}, {sock("out-0", "f64"), sock("out-1", "f64")}));
    must_apply(sum, node_add("add", "t/add", {sock("in-0", "f64"), sock("in-1", "f64")}, {sock("out-0", "f64")}));
    must_apply(sum, node_add("exit", "macro/exit", {sock("in-0", "f64")}));
    // Because of the crossing, the position of a pin on the instance differs from that of the
    // inner input it reaches. An error path that merely reused the outer pin would be noticed.
    must_apply(sum, v::ConnectionAdd{edge("entry", "out-0", "add", "in-1")});
    must_apply(sum, v::ConnectionAdd{edge("entry", "out-1", "add", "in-0")});
    must_apply(sum, v::ConnectionAdd{edge("add", "out-0", "exit", "in-0")});
    // test/sum is handed over before test/outer, which contains an instance of it.
    add(std::move(sum));
    GraphV6 outer;
    outer.document().metadata.type = "test/outer";
    must_apply(outer, node_add("entry", "macro/entry", {}, {sock("out-0", "f64")}));
    // First holds the valid constant 1.0 and Second is fed from the entry, so a value on the
    // single input of test/outer passes through two instances before it reaches the node add.
    must_apply(outer, node_add("s", "test/sum", {sock("in-0", "f64", boost::json::value(1.0)), sock("in-1", "f64")},
                               {sock("out-0", "f64")}));
    must_apply(outer, node_add("exit", "macro/exit", {sock("in-0", "f64")}));
    must_apply(outer, v::ConnectionAdd{edge("entry", "out-0", "s", "in-1")});
    must_apply(outer, v::ConnectionAdd{edge("s", "out-0", "exit", "in-0")});
    add(std::move(outer));
}

// A wrong constant on an instance's pin is reported at that pin first, each instance it went
// through next with the pin it reached there, and the inner input last; one on a plain node
// keeps its own location alone.
TEST_F(GraphLoadTest, ConstantErrorsInsideMacrosLeadWithTheInstancesPins) {
    // The function takes a callback because register_macro() belongs to the fixture and a free
    // function cannot call it without one.
    register_sum_macros([this](GraphV6 g) { register_macro(std::move(g)); });
    begin();
    using exec_graph_toolbox::error::NodeLocation;
    using exec_graph_toolbox::error::PinLocation;
    using exec_graph_toolbox::error::StackTrace;
    // A string constant for an f64 pin, which can only be refused when the constant is converted
    // to the pin's type.
    const boost::json::value bad("x");
    struct Case {
        const char* what;
        std::function<void(GraphV6&)> make;
        StackTrace locations;
    };
    const std::vector<Case> cases = {
        {"one level, first pin",
         [&](GraphV6& g) {
             // Pin in-0 is First, which the macro wires to in-1 of add, so the two locations name
             // different pins.
             must_apply(g, node_add("m", "test/sum", {sock("in-0", "f64", bad), sock("in-1", "f64")}, {sock("out-0", "f64")}));
         },
         {NodeLocation{"m", PinLocation::in("in-0")}, NodeLocation{"add", PinLocation::in("in-1")}}},
        {"one level, second pin",
         [&](GraphV6& g) {
             // The opposite way round: in-1 of the instance reaches in-0 of add.
             must_apply(g, node_add("m", "test/sum", {sock("in-0", "f64"), sock("in-1", "f64", bad)}, {sock("out-0", "f64")}));
         },
         {NodeLocation{"m", PinLocation::in("in-1")}, NodeLocation{"add", PinLocation::in("in-0")}}},
        {"two levels",
         [&](GraphV6& g) { must_apply(g, node_add("o", "test/outer", {sock("in-0", "f64", bad)}, {sock("out-0", "f64")})); },
         {NodeLocation{"o", PinLocation::in("in-0")}, NodeLocation{"s", PinLocation::in("in-1")},
          NodeLocation{"add", PinLocation::in("in-0")}}},
        {"a plain node",
         [&](GraphV6& g) {
             must_apply(g, node_add("a", "t/add", {sock("in-0", "f64"), sock("in-1", "f64", bad)}, {sock("out-0", "f64")}));
         },
         node_path_with_pin("a", PinDirection::In, "in-1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GraphV6 g;
        c.make(g);
        auto r = load(std::move(g));
        ASSERT_FALSE(r.has_value());
        // The message is the same at every depth; only the locations tell the cases apart.
        EXPECT_EQ(r.error().message(), R"(invalid type: string "x", expected f64)");
        EXPECT_EQ(r.error().locations(), c.locations) << r.error().report();
    }
}

// A macro whose inner constants and positions were set after its nodes were added (as an
// expression's graph is built) expands with those constants.
TEST_F(GraphLoadTest, MacrosWithConstantsSetAfterTheirNodesExpand) {
    GraphV6 later;
    later.document().metadata.type = "test/later";
    must_apply(later, node_add("entry", "macro/entry", {}, {sock("out-0", "f64")}));
    must_apply(later, node_add("add", "t/add", {sock("in-0", "f64"), sock("in-1", "f64")}, {sock("out-0", "f64")}));
    must_apply(later, node_add("exit", "macro/exit", {sock("in-0", "f64")}));
    // The value is not part of the NodeAdd operation, so an expansion that looked at added nodes
    // alone would lose 2.5.
    must_apply(later, v::NodeSetInput{"add", "in-1", gv6::JsonBox(boost::json::value(2.5))});
    // The moves put operations that carry no constant between the assignment and the links, and
    // expansion has to cope with them too.
    must_apply(later, v::NodeMove{"add", v::Position{10, 20}});
    must_apply(later, v::NodeMove{"exit", v::Position{30, 20}});
    must_apply(later, v::ConnectionAdd{edge("entry", "out-0", "add", "in-0")});
    must_apply(later, v::ConnectionAdd{edge("add", "out-0", "exit", "in-0")});
    register_macro(std::move(later));
    begin();
    GraphV6 host;
    // The constant 1.0 sits on the instance's pin and has to travel through the entry to in-0 of
    // add, where it takes the place of the inner link.
    must_apply(host, node_add("m", "test/later", {sock("in-0", "f64", boost::json::value(1.0))}, {sock("out-0", "f64")}));
    auto loaded = load(std::move(host));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().report();
    const auto key = loaded->names.nodes.node_key_by_name("m::add");
    ASSERT_TRUE(key.has_value());
    const NodeMeta* add = loaded->names.nodes.get(*key);
    ASSERT_NE(add, nullptr);
    // Input 0 has its value from the instance and input 1 from the macro's own later assignment.
    EXPECT_EQ(add->input_value(0), boost::json::value(1.0));
    EXPECT_EQ(add->input_value(1), boost::json::value(2.5));
}

TEST_F(GraphLoadTest, EmptyDocumentAndConstants) {
    begin();
    auto empty = load(GraphV6{});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->keys().empty());

    GraphV6 g;
    // Pin in-1 has neither a value nor a link, and loading accepts that.
    must_apply(g, node_add("a", "t/add", {sock("in-0", "f64", boost::json::value(2.5)), sock("in-1", "f64")},
                           {sock("out-0", "f64")}));
    auto loaded = load(std::move(g));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    const NodeMeta* a = loaded->names.nodes.get(*loaded->names.nodes.node_key_by_name("a"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->input_value(0), boost::json::value(2.5));
}

TEST_F(GraphLoadTest, OneCallFormRefusesMacroDefinitionsAndBuildsGraphs) {
    begin();
    // Apart from its name this holds only an entry and an exit, yet it has to be refused as a
    // macro definition and not loaded as a graph.
    GraphV6 definition = macro_of("test/def", {});
    auto refused = load_and_build_graph(std::move(definition), handle, resources, 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "cannot load macro as graph");
    // The refusal concerns the document as a whole, so no node is named.
    EXPECT_TRUE(refused.error().locations().empty());

    GraphV6 g;
    must_apply(g, node_add("s", "t/start", {}, {sock("out-0", "flow"), sock("out-1", "f64")}));
    record_node(g, "r");
    must_apply(g, v::ConnectionAdd{edge("s", "out-0", "r", "in-0")});
    must_apply(g, v::ConnectionAdd{edge("s", "out-1", "r", "in-1")});
    auto built = load_and_build_graph(std::move(g), handle, resources, 0);
    ASSERT_TRUE(built.has_value()) << built.error().report();
}

TEST_F(GraphLoadTest, PoisonedRegistryIsReported) {
    begin();
    // The exception leaves the block while the write guard is held. Destroying the guard during
    // unwinding is what poisons the lock, so the throw has to stay inside the guard's scope.
    try {
        auto guard = handle->write();
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    // Even an empty document fails, though it has no node whose type would have to be looked up.
    auto r = load(GraphV6{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "registry lock poisoned");
}

// A registry poisoned after the build fails every later start: one whose value's type an
// earlier start checked (and remembered), and one with no value to check at all.
TEST_F(GraphLoadTest, AStartAfterTheRegistryIsPoisonedFails) {
    begin();
    GraphV6 g;
    must_apply(g, node_add("s", "t/start", {}, {sock("out-0", "flow"), sock("out-1", "f64")}));
    record_node(g, "r");
    must_apply(g, v::ConnectionAdd{edge("s", "out-0", "r", "in-0")});
    must_apply(g, v::ConnectionAdd{edge("s", "out-1", "r", "in-1")});
    auto built = load_and_build_graph(std::move(g), handle, resources, 0);
    ASSERT_TRUE(built.has_value()) << built.error().report();
    // After the build the names are reached through the graph's metadata, as the builder has been
    // moved away.
    const NodeId start = *built->meta->nodes.node_key_by_name("s");
    GraphState state = GraphState::for_graph(*built);
    // This start succeeds and checks the type of an f64 value, so the later start with 1.5 is one
    // for which a remembered result exists.
    ASSERT_TRUE(Runner::start(*built, state, start, {core::Value::make(1.5)}));
    // Drops what the first start put on the stack without running it. Otherwise the check for an
    // empty stack below could not show that the failed starts add nothing.
    state.stack.clear();
    // Poisons the registry only now, after the graph was built and started once.
    try {
        auto guard = handle->write();
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    for (const bool valued : {true, false}) {
        SCOPED_TRACE(valued ? "a value checked before" : "no value");
        // A default Value stands for an output without a value. Neither the remembered type nor
        // the lack of anything to check may let the start go ahead.
        auto again = Runner::start(*built, state, start, {valued ? core::Value::make(1.5) : core::Value{}});
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().message(), "registry lock poisoned");
        EXPECT_TRUE(state.stack.empty());
    }
}

}  // namespace
}  // namespace exec_graph_runner::graph::testing
