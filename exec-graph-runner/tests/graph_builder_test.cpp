// Node creation, pin binding and the graph build: check order, messages, slot layout,
// memory keys, graph kinds and deferred builds.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "exec-graph-runner/tests/graph_test_support.hpp"

namespace exec_graph_runner::graph::testing {
namespace {

namespace err = exec_graph_toolbox::error;

// Tests graph construction from node creation to the finished graph, mostly without running node
// bodies. The BuilderTest constructor registers small node types that do nothing but have the
// pins, kinds or failures a test needs, and noop_sync supplies the body for most of them. A test
// calls begin, adds nodes and binds pins, then builds and checks either the graph's slots or the
// text of the error. Putting a new builder on the same handle starts another graph with the same
// registry. WildcardTest adds types with unresolved pins.
node::NodeExecutor noop_sync(node::MemorySlots memory = {}) {
    return node::NodeExecutor::sync(node::make_sync([](ExecContext&) -> support::Result<void> { return {}; }),
                                    std::move(memory));
}

class BuilderTest : public GraphFixture {
protected:
    BuilderTest() {
        // Member initializers run before this body, so the pointer is already set. The build
        // function of t/use keeps its own copy of the shared pointer, and the test reads the same
        // vector.
        auto seen = seen_constants;
        define("t/start", Signature{}.output(flow).output(f64).output(f64),
               [](auto&) { return node::NodeExecutor::event_entry(); });
        define("t/entry", Signature{}.output(flow).output(f64),
               [](auto&) { return node::NodeExecutor::function_entry(); });
        // The two return types carry the id that marks a function exit. They differ in the number
        // of data inputs, so a graph with both of them breaks the rule that exits agree.
        define(
            "t/return", Signature{}.input(flow).input(f64), [](auto&) { return noop_sync(); },
            node::function_return_type_id());
        define(
            "t/return2", Signature{}.input(flow).input(f64).input(i64), [](auto&) { return noop_sync(); },
            node::function_return_type_id());
        define("t/use", Signature{}.input(flow).input(f64).input(text).output(flow),
               [seen](const node::BuildContext& c) {
                   // Records one entry for each input the build sees, with a null Value where no
                   // constant was given. Flow pins are not among these inputs, so a t/use node
                   // adds two entries.
                   for (const node::BuildInput& in : c.inputs)
                       seen->push_back(in.constant ? *in.constant : core::Value());
                   return noop_sync();
               });
        // This type has no flow pins, in or out, which makes its nodes pure. The slot layout test
        // relies on that.
        define("t/pure", Signature{}.input(f64).output(f64).output(f64), [](auto&) { return noop_sync(); });
        define("t/mixed", Signature{}.input(flow).input(f64).input(f64).output(f64).output(flow).output(flow),
               [](auto&) { return noop_sync(); });
        define("t/memory", Signature{}.input(flow).output(flow), [](const node::BuildContext& c) {
            // Three memory slots: two without a name around one whose name starts with the node's
            // scope. At the top level the scope is empty and the name is "::v"; for a node i::k3
            // it is "i::v".
            return noop_sync({std::nullopt, std::string(c.scope.value_or("")) + "::v", std::nullopt});
        });
        define("t/broken", Signature{}.input(flow), [](auto&) { return node::NodeExecutor::failed("no way"); });
        define("t/async", Signature{}.input(flow).output(flow), [](auto&) {
            return node::NodeExecutor::async(
                node::make_async([](ExecContext&) -> node::AsyncTask::Awaitable { co_return AsyncExecContext{}; }));
        });
        // Deferred builds: ready at once, ready after a timer, or failing.
        define("t/later", Signature{}.input(flow).output(flow), [](auto&) {
            // The lambda is a temporary that is called at once, and the coroutine can outlive it.
            // It must therefore capture nothing, because a capture would dangle once the coroutine
            // resumes. The same holds for the other deferred builds here.
            return node::NodeExecutor::deferred(
                node::DeferredBuild([]() -> node::DeferredBuild::Awaitable { co_return noop_sync(); }()));
        });
        define("t/much_later", Signature{}.input(flow).output(flow), [](auto&) {
            return node::NodeExecutor::deferred(node::DeferredBuild([]() -> node::DeferredBuild::Awaitable {
                // The timer uses the executor of whoever awaits the build, so the wait takes place
                // on the event loop that drives it.
                const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
                boost::asio::steady_timer timer(executor);
                timer.expires_after(std::chrono::milliseconds(1));
                co_await timer.async_wait(boost::asio::use_awaitable);
                co_return noop_sync();
            }()));
        });
        define("t/stuck", Signature{}.input(flow).output(flow), [](auto&) {
            return node::NodeExecutor::deferred(node::DeferredBuild([]() -> node::DeferredBuild::Awaitable {
                const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
                boost::asio::steady_timer timer(executor);
                // Long enough that the build is still pending when the plain build form gives up
                // on it.
                timer.expires_after(std::chrono::seconds(30));
                co_await timer.async_wait(boost::asio::use_awaitable);
                co_return noop_sync();
            }()));
        });
        define("t/never", Signature{}.input(flow).output(flow), [](auto&) {
            // A deferred build fails by returning a failed executor, not by throwing, so the error
            // takes the same route as that of t/broken.
            return node::NodeExecutor::deferred(node::DeferredBuild(
                []() -> node::DeferredBuild::Awaitable { co_return node::NodeExecutor::failed("remote said no"); }()));
        });
        define(
            "macro/entry", Signature{}, [](auto&) { return noop_sync(); }, node::definition_type_id<TestDef>(),
            node::NodeKind::MacroEntry);
        // This type is registered by name only and has no default value. An unbound input of this
        // type therefore fails the build.
        nodefault = DataTypeId::concrete(*reg_->register_type_name("nodefault"));
        define("t/nodefault", Signature{}.input(flow).input(nodefault), [](auto&) { return noop_sync(); });
    }

    // Success becomes the word "built", so a table of cases can hold one expected string for both
    // outcomes. report gives the message and the location lines below it.
    std::string build_error() {
        auto g = build();
        if (g) return "built";
        return g.error().report();
    }

    std::shared_ptr<std::vector<core::Value>> seen_constants = std::make_shared<std::vector<core::Value>>();
    DataTypeId nodefault;
};

TEST_F(BuilderTest, NodeIdsAreCheckedSegmentBySegment) {
    begin();
    struct Case {
        const char* id;
        const char* message;  // nullptr: accepted
        const char* segment;
    };
    // Segments are the parts between "::" marks. An empty one is refused at the start, at the end
    // and in the middle, where "a::::b" splits into a, an empty segment and b. The two bytes of an
    // accented letter are outside the permitted set.
    const Case cases[] = {
        {"a::b-1::C_2", nullptr, ""},
        {"::a", "invalid node name: identifier cannot be empty", ""},
        {"a::", "invalid node name: identifier cannot be empty", ""},
        {"a::::b", "invalid node name: identifier cannot be empty", ""},
        {"", "invalid node name: identifier cannot be empty", ""},
        {"ok::a b", "invalid node name: identifier can only contain A-Z, a-z, 0-9, `_` and `-`", "a b"},
        {"a.b", "invalid node name: identifier can only contain A-Z, a-z, 0-9, `_` and `-`", "a.b"},
        {"caf\xc3\xa9", "invalid node name: identifier can only contain A-Z, a-z, 0-9, `_` and `-`", "caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        auto view = handle->read();
        auto r = create_node(*builder, **view, c.id, "t/start", {}, {{"out", flow}, {"x", f64}, {"y", f64}});
        if (c.message == nullptr) {
            EXPECT_TRUE(r) << c.id;
            continue;
        }
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error().message(), c.message) << c.id;
        // The location names the offending segment alone: for "ok::a b" it is "a b", without the
        // valid part before it.
        EXPECT_EQ(r.error().locations(), err::split_node_path(c.segment)) << c.id;
    }
    // Of all the cases only the first one left a node behind; a refused name adds nothing.
    EXPECT_EQ(builder->keys().size(), 1u);
}

TEST_F(BuilderTest, CreationChecksTypeThenNameThenDuplicateThenSignature) {
    begin();
    add("a", "t/start", {}, {{"out", flow}, {"x", f64}, {"y", f64}});
    auto view = handle->read();
    // The name a is already taken, so this call is wrong in two ways. The report names the unknown
    // type, which shows that the type is checked before duplicates.
    auto unknown = create_node(*builder, **view, "a", "t/nope", {}, {});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().report(), "Error: unknown node type: t/nope\n  a\n");
    auto dup = create_node(*builder, **view, "a", "t/start", {}, {{"out", flow}, {"x", f64}, {"y", f64}});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().report(), "Error: duplicate node name\n  a\n");
    auto wrong = create_node(*builder, **view, "b", "t/start", {}, {{"out", flow}, {"x", text}, {"y", f64}});
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().message().starts_with("invalid signature for t/start: ")) << wrong.error().message();
    EXPECT_EQ(builder->keys().size(), 1u);
    // A refused node leaves no trace: neither a key nor an entry under its name.
    EXPECT_FALSE(builder->names.nodes.node_key_by_name("b"));
}

TEST_F(BuilderTest, CreatedNodeSplitsFlowAndDataPins) {
    begin();
    add("m", "t/mixed", {{"go", flow}, {"a", f64}, {"b", f64}}, {{"r", f64}, {"then", flow}, {"else", flow}});
    const NodeId id = key("m");
    const BuilderNode* n = builder->node(id);
    ASSERT_NE(n, nullptr);
    // Three declared inputs give two entries, because the flow input is not stored among the data
    // inputs. The same split puts two of the three outputs in outflows.
    EXPECT_EQ(n->inputs.size(), 2u);
    EXPECT_TRUE(std::all_of(n->inputs.begin(), n->inputs.end(),
                            [](const InputRef& r) { return r.kind == InputRef::Kind::Unset; }));
    EXPECT_EQ(n->outflows.size(), 2u);
    const NodeMeta* meta = builder->names.nodes.get(id);
    using Kind = graph::PinKind;
    // The declared order is kept as pairs of kind and index, with a separate count for each kind.
    // For the outputs r, then, else this gives data 0, flow 0, flow 1.
    EXPECT_EQ(meta->input_order(), (std::vector<PinRef>{{Kind::Flow, 0}, {Kind::Data, 0}, {Kind::Data, 1}}));
    EXPECT_EQ(meta->output_order(), (std::vector<PinRef>{{Kind::Data, 0}, {Kind::Flow, 0}, {Kind::Flow, 1}}));
    EXPECT_EQ(meta->type_name, "t/mixed");
    EXPECT_EQ(meta->find_input_pin("go"), flow);
    EXPECT_EQ(meta->find_input_pin("b"), f64);
    EXPECT_FALSE(meta->find_input_pin("r"));
    EXPECT_TRUE(meta->input_value(0).is_null());
    // The data inputs are numbered 0 and 1, so index 2 has no type; the flow pin does not count.
    EXPECT_EQ(builder->names.nodes.data_input_type(id, 2), std::nullopt);
    // An id matches by index and version together. One with the right index and another version
    // finds no node.
    EXPECT_EQ(builder->names.nodes.node_name_of(NodeId{id.index, id.version + 1}), std::nullopt);
}

// Pin lookups by name of nodes with many pins go through maps; they must give what a scan in
// declaration order gives, below, at and above the size where the maps start.
TEST(NodeMetaLookup, MapsAnswerAsTheScanDoes) {
    const DataTypeId flow = DataTypeId::flow();
    // These type ids are bare numbers without a registry behind them. That is enough here, where
    // they are only compared.
    const auto data = [](std::uint32_t n) { return DataTypeId::concrete(exec_graph_toolbox::registry::ScalarDataTypeId{n}); };
    for (std::size_t count : {3u, 15u, 16u, 17u, 40u}) {
        SCOPED_TRACE(count);
        NodeMeta meta;
        // Names repeat (every tenth pin shares a name), kinds alternate irregularly.
        struct Pin {
            std::string name;
            DataTypeId type;
        };
        std::vector<Pin> pins;
        for (std::size_t i = 0; i < count; ++i) {
            // Each data pin gets a type of its own, so returning the wrong pin among those that
            // share a name shows up as a wrong type.
            const Pin pin{"p" + std::to_string(i % 10), i % 3 == 0 ? flow : data(static_cast<std::uint32_t>(i + 1))};
            pins.push_back(pin);
            meta.add_input_pin(pin.name, pin.type);
            meta.add_output_pin(pin.name, pin.type);
        }
        // The same pins given at once, as a load gives them.
        NodeMeta assigned;
        std::vector<exec_graph_toolbox::signature::TypedPin> typed;
        for (const Pin& pin : pins) typed.push_back({pin.type, pin.name});
        assigned.assign_pins(typed, typed);
        for (const NodeMeta* m : {&meta, &assigned}) {
            const std::vector<NamedPin> in = m->input_pins();
            ASSERT_EQ(in.size(), pins.size());
            for (std::size_t i = 0; i < pins.size(); ++i) {
                EXPECT_EQ(in[i].name, pins[i].name) << i;
                EXPECT_EQ(in[i].type, pins[i].type) << i;
            }
            EXPECT_EQ(m->output_pins().size(), pins.size());
        }
        // Names p10 and p11 are given to no pin, and with 3 pins p3 to p9 are missing too. These
        // lookups have to come back empty.
        for (std::size_t n = 0; n < 12; ++n) {
            const std::string name = "p" + std::to_string(n);
            std::optional<DataTypeId> first;
            std::optional<std::size_t> first_flow, first_data;
            // The plain scan that supplies the expected answers. An index counts pins of the same
            // kind that came before, whatever their names. With 40 pins, p0 is at positions 0, 10,
            // 20 and 30: the first is a flow pin with flow index 0, and the one at 10 is the first
            // data pin, with six data pins before it, so its data index is 6.
            std::size_t flows = 0, datas = 0;
            for (const Pin& pin : pins) {
                const bool is_flow = pin.type.is_flow();
                if (pin.name == name) {
                    if (!first) first = pin.type;
                    if (is_flow && !first_flow) first_flow = flows;
                    if (!is_flow && !first_data) first_data = datas;
                }
                (is_flow ? flows : datas) += 1;
            }
            for (const NodeMeta* m : {&meta, &assigned}) {
                EXPECT_EQ(m->find_input_pin(name), first) << name;
                EXPECT_EQ(m->find_output_pin(name), first) << name;
                EXPECT_EQ(m->flow_input_index(name), first_flow) << name;
                EXPECT_EQ(m->flow_output_index(name), first_flow) << name;
                EXPECT_EQ(m->data_input_index(name), first_data) << name;
                EXPECT_EQ(m->data_output_index(name), first_data) << name;
            }
        }
    }
}

TEST_F(BuilderTest, BindingErrors) {
    begin();
    add("s", "t/start", {}, {{"out", flow}, {"x", f64}, {"y", f64}});
    add("u", "t/use", {{"in", flow}, {"v", f64}, {"w", text}}, {{"out", flow}});
    auto view = handle->read();
    struct Case {
        std::expected<void, GraphError> result;
        const char* report;
    };
    // connect_pins takes the receiving pin first and the source second, while connect_flow takes
    // the source first. Flow pins are unknown to data links and constants, and data pins are
    // unknown to flow links. A type mismatch names the source type first and is located at the
    // receiving input.
    const Case cases[] = {
        {connect_pins(*builder, **view, "nope", "v", "s", "x"), "Error: unknown node\n  nope\n"},
        {connect_pins(*builder, **view, "u", "zz", "s", "x"), "Error: unknown pin\n  u in@zz\n"},
        {connect_pins(*builder, **view, "u", "v", "nope", "x"), "Error: unknown node\n  nope\n"},
        {connect_pins(*builder, **view, "u", "v", "s", "zz"), "Error: unknown pin\n  s out@zz\n"},
        {connect_pins(*builder, **view, "u", "in", "s", "out"), "Error: unknown pin\n  u in@in\n"},
        {connect_pins(*builder, **view, "u", "w", "s", "x"), "Error: type mismatch: f64 != string\n  u in@w\n"},
        {connect_flow(*builder, "s", "x", "u", "in"), "Error: unknown pin\n  s out@x\n"},
        {connect_flow(*builder, "s", "out", "u", "v"), "Error: unknown pin\n  u in@v\n"},
        {connect_flow(*builder, "s", "out", "nope", "in"), "Error: unknown node\n  nope\n"},
        {set_constant_input(*builder, **view, "u", "in", 1.0), "Error: unknown pin\n  u in@in\n"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.result) << c.report;
        EXPECT_EQ(c.result.error().report(), c.report);
    }
}

TEST_F(BuilderTest, ConstantsAndLinksReplaceEachOther) {
    begin();
    add("s", "t/start", {}, {{"out", flow}, {"x", f64}, {"y", f64}});
    add("u", "t/use", {{"in", flow}, {"v", f64}, {"w", text}}, {{"out", flow}});
    const NodeId u = key("u");
    constant("u", "v", boost::json::value("2.5"));  // a string holding a number text serves a float input
    // The value is converted when it is set. The builder holds the number 2.5, and the node's
    // metadata keeps the original JSON text.
    ASSERT_EQ(builder->node(u)->inputs[0].kind, InputRef::Kind::Constant);
    EXPECT_EQ(builder->node(u)->inputs[0].constant.get<double>(), 2.5);
    EXPECT_EQ(builder->names.nodes.get(u)->input_value(0), boost::json::value("2.5"));
    data_link("u", "v", "s", "x");
    data_link("u", "v", "s", "y");  // the last link wins
    EXPECT_EQ(builder->node(u)->inputs[0].kind, InputRef::Kind::Link);
    // Output indexes count data pins only: x is 0 and y is 1, although the flow pin is declared
    // before them.
    EXPECT_EQ(builder->node(u)->inputs[0].source_output, 1u);
    // Linking also clears the remembered JSON value, so the metadata does not show a constant that
    // is no longer used.
    EXPECT_TRUE(builder->names.nodes.get(u)->input_value(0).is_null());

    auto view = handle->read();
    // A text that cannot be read as a number is refused before anything changes, so the earlier
    // link stays in place.
    auto bad = set_constant_input(*builder, **view, "u", "v", boost::json::value("not json"));
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().message().empty());
    EXPECT_EQ(bad.error().locations(), err::node_path_with_pin("u", err::PinDirection::In, "v"));
    EXPECT_EQ(builder->node(u)->inputs[0].kind, InputRef::Kind::Link);
}

TEST_F(BuilderTest, ANumberTextInAStringIsReadCorrectlyRounded) {
    begin();
    add("u", "t/use", {{"in", flow}, {"v", f64}, {"w", text}}, {{"out", flow}});
    // Values where a small parsing error shows: the largest double below 1, the largest below
    // 2^63, the smallest normal double, and 0.1, which has no exact binary form. fmt prints the
    // shortest text that reads back as the same double, so exact equality is the right test.
    for (const double expected : {0.9999999999999999, 9.223372036854775e18, 2.2250738585072014e-308, 0.1}) {
        const std::string text = fmt::format("{}", expected);
        constant("u", "v", boost::json::value(text));
        EXPECT_EQ(builder->node(key("u"))->inputs[0].constant.get<double>(), expected) << text;
    }
}

TEST_F(BuilderTest, UnboundInputsGetDefaultsThatTheBuildSees) {
    begin();
    add("u", "t/use", {{"in", flow}, {"v", f64}, {"w", text}}, {{"out", flow}});
    constant("u", "w", boost::json::value("hello"));
    Graph g = build_ok();
    // The input v was left unbound, yet the build function sees 0.0 for it. Defaults are filled in
    // before node build functions run, and the entries follow pin order.
    ASSERT_EQ(seen_constants->size(), 2u);
    EXPECT_EQ((*seen_constants)[0].get<double>(), 0.0);
    EXPECT_EQ((*seen_constants)[1].get<std::string>(), "hello");
    auto c = g.constant_input(key("u"), 0);
    ASSERT_TRUE(c);
    // Asking twice gives the same object, not two equal copies.
    EXPECT_TRUE(c->same_object(*g.constant_input(key("u"), 0)));
}

TEST_F(BuilderTest, EveryNodeIsCheckedForDefaultsBeforeAnyIsBuilt) {
    begin();
    // The first node fails as soon as it is built, yet the error is about the second. That is
    // possible only if the defaults of all nodes are checked in a pass before any node is built.
    add("first", "t/broken", {{"in", flow}}, {});
    add("last", "t/nodefault", {{"in", flow}, {"n", nodefault}}, {});
    EXPECT_EQ(build_error(), "Error: unable to get default value\n  last in@n\n");
}

TEST_F(BuilderTest, FailedBuildIsReportedAtTheNode) {
    begin();
    add("m::x", "t/broken", {{"in", flow}}, {});
    // The node name is reported as a path, one line for each segment, so m::x takes two lines.
    EXPECT_EQ(build_error(), "Error: failed to build node: no way\n  m\n  x\n");
}

TEST_F(BuilderTest, SlotsMemoryAndValueLayout) {
    begin();
    add("s", "t/start", {}, {{"out", flow}, {"x", f64}, {"y", f64}});
    add("p", "t/pure", {{"a", f64}}, {{"r", f64}, {"q", f64}});
    add("m", "t/mixed", {{"go", flow}, {"a", f64}, {"b", f64}}, {{"r", f64}, {"then", flow}, {"else", flow}});
    add("k1", "t/memory", {{"in", flow}}, {{"out", flow}});
    add("k2", "t/memory", {{"in", flow}}, {{"out", flow}});
    add("i::k3", "t/memory", {{"in", flow}}, {{"out", flow}});
    Graph g = build_ok();
    const NodeSlot* s = g.node(key("s"));
    const NodeSlot* p = g.node(key("p"));
    const NodeSlot* m = g.node(key("m"));
    // Value slots are handed out in node order. The start node takes 0 and 1 for its two data
    // outputs, the pure node gets none, and the mixed node takes 2, which makes 3 in total.
    EXPECT_EQ(s->kind, NodeSlotKind::EventEntry);
    EXPECT_EQ(s->output_base, 0u);
    EXPECT_EQ(s->output_count, 2u);
    EXPECT_TRUE(p->pure);
    EXPECT_EQ(p->output_base, no_output_base);
    EXPECT_FALSE(m->pure);
    EXPECT_EQ(m->output_base, 2u);
    EXPECT_EQ(g.run.value_count, 3u);
    EXPECT_EQ(std::get<EventKind>(g.kind).entries, std::vector<NodeId>{key("s")});

    // Copies the keys of one node into a vector so that they can be compared by position: 0 and 2
    // are the unnamed slots, 1 is the named one.
    auto memory = [&](const char* name) {
        auto keys = g.memory_of(*g.node(key(name)));
        return std::vector<MemoryKey>(keys.begin(), keys.end());
    };
    const auto k1 = memory("k1"), k2 = memory("k2"), k3 = memory("i::k3");
    ASSERT_EQ(k1.size(), 3u);
    EXPECT_NE(k1[0], k1[2]);  // two unnamed slots of one node
    EXPECT_EQ(k1[1], k2[1]);  // the same name "::v"
    EXPECT_NE(k1[0], k2[0]);
    EXPECT_NE(k1[1], k3[1]);  // another scope: "i::v"
    // The name table holds just the shared names, "::v" and "i::v". The unnamed slots are known by
    // key only.
    EXPECT_EQ(g.meta->memory_names.size(), 2u);
    EXPECT_EQ(g.meta->memory_names.at("i::v"), k3[1]);
}

TEST_F(BuilderTest, GraphKinds) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> nodes;  // (id, type)
        const char* report;
    };
    // The presence of an entry node makes the graph a function; without one it is an event graph,
    // where async nodes are accepted and return nodes are not. The empty graph builds as well. The
    // case with both an event node and an async node reports the event node, so that check comes
    // first.
    const std::vector<Case> cases = {
        {{}, "built"},
        {{{"e", "t/entry"}}, "built"},
        {{{"e", "t/entry"}, {"r1", "t/return"}, {"r2", "t/return"}}, "built"},
        {{{"e", "t/entry"}, {"r1", "t/return"}, {"r2", "t/return2"}},
         "Error: function exit nodes must have the same number of inputs\n"},
        {{{"e", "t/entry"}, {"e2", "t/entry"}, {"r", "t/return"}},
         "Error: function must have exactly one entry node\n"},
        {{{"e", "t/entry"}, {"s", "t/start"}, {"a", "t/async"}}, "Error: function cannot have event nodes\n"},
        {{{"e", "t/entry"}, {"a", "t/async"}}, "Error: function cannot have async nodes\n"},
        {{{"r", "t/return"}}, "Error: event graph cannot have function nodes\n"},
        {{{"s", "t/start"}, {"a", "t/async"}}, "built"},
    };
    begin();
    for (const Case& c : cases) {
        builder.emplace(handle);
        for (auto [id, type] : c.nodes) {
            // Creation checks pins against the registered signature, so the pin lists have to
            // follow the type. The last branch serves the types with one flow input and one flow
            // output.
            const std::string t = type;
            if (t == "t/entry")
                add(id, type, {}, {{"out", flow}, {"x", f64}});
            else if (t == "t/start")
                add(id, type, {}, {{"out", flow}, {"x", f64}, {"y", f64}});
            else if (t == "t/return")
                add(id, type, {{"in", flow}, {"v", f64}}, {});
            else if (t == "t/return2")
                add(id, type, {{"in", flow}, {"v", f64}, {"n", i64}}, {});
            else
                add(id, type, {{"in", flow}}, {{"out", flow}});
        }
        EXPECT_EQ(build_error(), c.report) << c.nodes.size();
    }
}

TEST_F(BuilderTest, ReturnTypesMustAgreeByPosition) {
    // Both types have two data inputs, so the check on their number passes and the one on types is
    // reached. f64, i64 against i64, f64 then disagrees at the first position.
    define(
        "t/return_if", Signature{}.input(flow).input(i64).input(f64), [](auto&) { return noop_sync(); },
        node::function_return_type_id());
    define(
        "t/return_fi", Signature{}.input(flow).input(f64).input(i64), [](auto&) { return noop_sync(); },
        node::function_return_type_id());
    begin();
    add("e", "t/entry", {}, {{"out", flow}, {"x", f64}});
    add("r1", "t/return_fi", {{"in", flow}, {"a", f64}, {"b", i64}}, {});
    add("r2", "t/return_if", {{"in", flow}, {"c", i64}, {"d", f64}}, {});
    EXPECT_EQ(build_error(), "Error: function exit nodes must have the same input types\n");
    builder.emplace(handle);
    add("e", "t/entry", {}, {{"out", flow}, {"x", f64}});
    add("r1", "t/return_fi", {{"in", flow}, {"a", f64}, {"b", i64}}, {});
    // The pin names differ from those of r1 and the graph still builds: exits are compared by type
    // and position.
    add("r2", "t/return_fi", {{"in", flow}, {"other", f64}, {"names", i64}}, {});
    Graph g = build_ok();
    // The output types of the function leave out the flow pin of the exit node.
    EXPECT_EQ(std::get<FunctionKind>(g.kind).output_types, (std::vector<DataTypeId>{f64, i64}));
}

TEST_F(BuilderTest, DeferredBuilds) {
    begin();
    add("now", "t/later", {{"in", flow}}, {{"out", flow}});
    // A deferred build that finishes without suspending is accepted by the plain build form.
    EXPECT_EQ(build_error(), "built");

    builder.emplace(handle);
    add("now", "t/later", {{"in", flow}}, {{"out", flow}});
    // One unfinished node is enough to fail the whole build, although the other one is ready.
    add("stuck", "t/stuck", {{"in", flow}}, {{"out", flow}});
    EXPECT_EQ(build_error(), "Error: unable to initialize async nodes\n");

    builder.emplace(handle);
    add("no", "t/never", {{"in", flow}}, {{"out", flow}});
    EXPECT_EQ(build_error(), "Error: failed to build node: remote said no\n  no\n");

    // The awaited form waits for the slow one.
    builder.emplace(handle);
    add("slow", "t/much_later", {{"in", flow}}, {{"out", flow}});
    add("now", "t/later", {{"in", flow}}, {{"out", flow}});
    boost::asio::io_context io;
    std::optional<std::expected<Graph, GraphError>> result;
    // Nothing runs until io.run, and the fixture's builder is destroyed before that. The build
    // therefore has to own the builder it was handed. The callback stores the outcome in result.
    boost::asio::co_spawn(io, build_graph(std::move(*builder), resources, 0),
                          [&](std::exception_ptr e, std::expected<Graph, GraphError> g) {
                              // Rethrowing carries an exception out of io.run, where it fails the
                              // test instead of getting lost.
                              if (e) std::rethrow_exception(e);
                              result = std::move(g);
                          });
    builder.reset();
    io.run();
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << (*result).error().report();
    // The builder is gone, so the nodes are addressed by id: slots 0 and 1, each in version 1.
    // Both have become ordinary sync nodes, which means that the finished build took the place of
    // the deferred one.
    EXPECT_EQ((*result)->node(NodeId{0, 1})->kind, NodeSlotKind::Sync);
    EXPECT_EQ((*result)->node(NodeId{1, 1})->kind, NodeSlotKind::Sync);
}

TEST_F(BuilderTest, MacroPinNodesMakeAMacro) {
    begin();
    EXPECT_FALSE(graph_is_macro(*builder));
    add("s", "t/start", {}, {{"out", flow}, {"x", f64}, {"y", f64}});
    EXPECT_FALSE(graph_is_macro(*builder));
    // One node of a macro pin kind is enough to make the graph a macro, whatever else it holds.
    add("in", "macro/entry", {}, {});
    EXPECT_TRUE(graph_is_macro(*builder));
}

TEST(MacroPinNodes, KindsAndUnreachableBuild) {
    node::MacroEntryNode entry;
    node::MacroExitNode exit;
    EXPECT_EQ(entry.kind(), node::NodeKind::MacroEntry);
    EXPECT_EQ(exit.kind(), node::NodeKind::MacroExit);
    EXPECT_NE(entry.type_id(), exit.type_id());
    registry::Registry reg = registry::registry_init();
    // The signatures face each other: what the exit takes in has to match what the entry gives
    // out. One variadic pin stands for any number of pins, flow or data.
    const Signature in = exit.signature(reg);
    const Signature out = entry.signature(reg);
    ASSERT_EQ(out.outputs.size(), 1u);
    EXPECT_TRUE(out.inputs.empty());
    EXPECT_EQ(out.outputs[0], in.inputs[0]);
    EXPECT_EQ(out.outputs[0].kind, exec_graph_toolbox::signature::PinKind::any_or_flow());
    EXPECT_TRUE(out.outputs[0].count.is_variadic());
    registry::RegistryHandle h = registry::make_registry_handle(registry::registry_init());
    std::shared_ptr<GraphResources> res = GraphResources::make();
    const node::BuildContext ctx{.node = {}, .registry = reg, .registry_handle = h, .resources = res};
    // Macro pin nodes have a signature but no executor, so building one is a programming error
    // that ends the process. EXPECT_DEATH makes the call in a child process, and the test itself
    // survives.
    EXPECT_DEATH((void)entry.build(ctx), "internal error: entered unreachable code");
}

}  // namespace
}  // namespace exec_graph_runner::graph::testing

namespace exec_graph_runner::graph::testing {
namespace {

namespace sg = exec_graph_toolbox::signature;

// Adds two node types, each with a single pin of wildcard 0, one on the input side and one on the
// output side. With them a test can reach either of the two wildcard errors.
class WildcardTest : public BuilderTest {
protected:
    WildcardTest() {
        const sg::PinType any{sg::PinCount::one(), sg::PinKind::wildcard(0), false, sg::PinContainer::Single};
        define("t/wild_in", Signature{}.input(flow).input_pin(any), [](auto&) { return noop_sync(); });
        define("t/wild_out", Signature{}.input(flow).output(flow).output_pin(any), [](auto&) { return noop_sync(); });
    }
};

TEST_F(WildcardTest, UnresolvedWildcardsFailTheBuild) {
    const DataTypeId w = DataTypeId::wildcard(0);
    begin();
    {
        // The inner block ends the read view before the graph is built. It also shows that
        // creation accepts a wildcard pin; the failure comes later, in the build.
        auto view = handle->read();
        auto created = create_node(*builder, **view, "in", "t/wild_in", {{"go", flow}, {"v", w}}, {});
        ASSERT_TRUE(created) << "a wildcard pin is refused by the signature check: " << created.error().message();
    }
    // Unbound: the wildcard has no default value.
    EXPECT_EQ(build_error(), "Error: unable to get default value\n  in in@v\n");

    // Nodes are checked in slot order, inputs before outputs.
    builder.emplace(handle);
    add("in", "t/wild_in", {{"go", flow}, {"v", w}}, {});
    add("out", "t/wild_out", {{"go", flow}}, {{"then", flow}, {"r", w}});
    // Linking a wildcard to a wildcard is accepted but resolves neither. It does remove the
    // missing default, so the build gets as far as the type check and stops at the input of slot
    // 0, before it looks at the output of slot 1.
    data_link("in", "v", "out", "r");
    EXPECT_EQ(build_error(), "Error: unresolved wildcard input type\n  in in@v\n");

    // With the input node gone, the output is the first unresolved pin and gets its own message.
    builder.emplace(handle);
    add("out", "t/wild_out", {{"go", flow}}, {{"then", flow}, {"r", w}});
    EXPECT_EQ(build_error(), "Error: unresolved wildcard output type\n  out out@r\n");
}

}  // namespace
}  // namespace exec_graph_runner::graph::testing
