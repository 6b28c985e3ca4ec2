// The Zenoh node types against our own peers on loopback: publishing and subscribing text,
// samples that are not UTF-8, queries with and without a reply, and the build failures (a
// linked `Key`, no session, an invalid key expression, a registry without the session plugin).

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "exec-graph-agent/nodes/connector_nodes.hpp"
#include "exec-graph-agent/tests/agent_test_support.hpp"
#include "exec-graph-connector/zenoh/zenoh_nodes.hpp"
#include "zenoh/tests/harness.hpp"

namespace exec_graph_connector::testing {
namespace {

using agent_task::SteppedRun;
using namespace std::chrono_literals;
namespace zt = ::zenoh::testing;

// Two peers on loopback: `agent` is the one the graphs use, `other` the far side.
class ZenohNodes : public AgentFixture {
protected:
    ZenohNodes() {
        ::zenoh::Config listening;
        listening.listen = {"tcp/127.0.0.1:0"};
        other = rt.open(listening);
        ::zenoh::Config connecting;
        connecting.connect = other->listening();
        connecting.query_timeout = 500ms;
        agent = rt.open(connecting);

        registry = nodes::new_agent_registry();
        auto made = zenoh::register_zenoh_nodes(agent, registry);
        if (!made) throw std::runtime_error(made.error().message());
        auto guard = registry->write();
        reg::Registry& r = **guard;
        str = *r.parse_data_type("string");
        // "t/text": notes "{name}={text}" and continues.
        auto journal = this->journal;
        define(r, "t/text", Signature{}.input(flow).input(str).output(flow), [journal](const node::BuildContext& b) {
            std::string name(b.name);
            return node::NodeExecutor::sync(node::make_sync([journal, name](gr::ExecContext& ctx) -> support::Result<void> {
                auto v = ctx.input_as<std::string>(0);
                if (!v) return std::unexpected(v.error());
                journal->add(name + "=" + **v);
                return ctx.outflow(0);
            }));
        });
    }

    // The registry holds the session: both go before the runtime whose context they use.
    ~ZenohNodes() override {
        builder.reset();
        registry.reset();
        agent.reset();
        other.reset();
    }

    void publish(std::string_view id, std::string_view key, std::string_view text) {
        add(id, "zenoh/publish_str", {{"flow", flow}, {"Key", str}, {"Data", str}}, {{"flow", flow}});
        constant(id, "Key", boost::json::value(key));
        constant(id, "Data", boost::json::value(text));
    }
    void subscribe(std::string_view id, std::string_view key) {
        add(id, "zenoh/subscribe_str", {{"Key", str}}, {{"flow", flow}, {"Data", str}});
        constant(id, "Key", boost::json::value(key));
    }
    void query(std::string_view id, std::string_view key, std::string_view payload) {
        add(id, "zenoh/query_str", {{"flow", flow}, {"Key", str}, {"Payload", str}}, {{"flow", flow}, {"Data", str}});
        constant(id, "Key", boost::json::value(key));
        constant(id, "Payload", boost::json::value(payload));
    }
    // A "t/text" node `note` fed by the flow and `Data` of `from`.
    void text_note(std::string_view note, std::string_view from) {
        add(note, "t/text", {{"in", flow}, {"s", str}}, {{"out", flow}});
        flow_link(from, "flow", note, "in");
        data_link(note, "s", from, "Data");
    }

    // Polls the run until `pred` holds (false after `limit`).
    template <typename P>
    static bool poll_until(SteppedRun& run, P pred, std::chrono::milliseconds limit = 5s) {
        return zt::eventually([&] {
            run.poll();
            return pred();
        }, limit);
    }

    // Waits until `from` knows of a subscriber on `key` (declarations reach the other peer a moment later).
    static void await_subscriber(::zenoh::Session& from, std::string_view key) {
        auto probe = from.declare_publisher(key);
        ASSERT_TRUE(probe);
        ASSERT_TRUE(zt::eventually([&] { return probe->matching_status(); })) << key;
    }

    // Waits until a get from `from` on `key` is answered.
    void await_queryable(::zenoh::Session& from, std::string_view key) {
        ASSERT_TRUE(zt::eventually([&] {
            auto replies = from.get(key);
            return replies && zt::next(rt, *replies).has_value();
        })) << key;
    }

    // The error messages the agent logged.
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const auto& l : logs())
            if (l.is_error) out.push_back(l.message);
        return out;
    }

    // The node's own build error (the graph build names the node's failure behind this prefix).
    std::string build_error() {
        auto made = make_agent();
        if (made) return "built";
        std::string text = made.error().message();
        constexpr std::string_view prefix = "failed to build node: ";
        return text.starts_with(prefix) ? text.substr(prefix.size()) : "unexpected: " + text;
    }

    zt::Runtime rt;
    std::shared_ptr<::zenoh::Session> other;
    std::shared_ptr<::zenoh::Session> agent;
    DataTypeId str;
};

TEST_F(ZenohNodes, PublishSendsTheTextsUtf8BytesAndASubscriberStartsItsGraphOncePerSample) {
    auto far = other->declare_subscriber("demo/**");
    ASSERT_TRUE(far);
    await_subscriber(*agent, "demo/text");
    begin();
    start("start");
    publish("pub", "demo/text", "abcdé");
    flow_link("start", "out", "pub", "flow");
    subscribe("sub", "demo/text");
    text_note("note", "sub");
    auto a = agent_ok();
    SteppedRun run(a);
    run.poll();

    await_subscriber(*other, "demo/text");
    auto sample = zt::next(rt, *far);
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->key, "demo/text");
    EXPECT_EQ(sample->payload.size(), 6u);
    EXPECT_EQ(::zenoh::as_text(sample->payload), "abcdé");
    ASSERT_TRUE(poll_until(run, [&] { return journal->size() >= 1; }));

    ASSERT_TRUE(other->put("demo/text", ::zenoh::to_bytes("from afar")));
    ASSERT_TRUE(poll_until(run, [&] { return journal->size() >= 2; }));
    EXPECT_EQ(journal->lines(), (std::vector<std::string>{"note=abcdé", "note=from afar"}));
    EXPECT_TRUE(errors().empty());
}

TEST_F(ZenohNodes, ASampleThatIsNotUtf8IsAnErrorEventAndTheNextSampleStillArrives) {
    begin();
    subscribe("sub", "demo/bytes");
    text_note("note", "sub");
    auto a = agent_ok();
    SteppedRun run(a);
    run.poll();
    await_subscriber(*other, "demo/bytes");

    ASSERT_TRUE(other->put("demo/bytes", ::zenoh::Bytes{'o', 'k', 0xff, 0xfe}));
    ASSERT_TRUE(other->put("demo/bytes", ::zenoh::to_bytes("fine")));
    ASSERT_TRUE(poll_until(run, [&] { return journal->size() >= 1; }));
    EXPECT_EQ(journal->lines(), (std::vector<std::string>{"note=fine"}));
    const auto failed = errors();
    ASSERT_EQ(failed.size(), 1u);
    // The reason alone: the report that logs it adds "Error: " and the node itself.
    EXPECT_EQ(failed[0], "invalid utf-8 sequence from index 2") << failed[0];
}

// A burst larger than what one wake-up of the subscriber takes: every sample still starts the
// graph once, in the order put, and the one that is no text is logged where it came.
TEST_F(ZenohNodes, ABurstStartsTheGraphOncePerSampleInOrder) {
    begin();
    subscribe("sub", "demo/burst");
    text_note("note", "sub");
    auto a = agent_ok();
    SteppedRun run(a);
    run.poll();
    await_subscriber(*other, "demo/burst");

    constexpr int burst = 300;
    std::vector<std::string> expected;
    for (int i = 0; i < burst; ++i) {
        if (i == 130) {
            ASSERT_TRUE(other->put("demo/burst", ::zenoh::Bytes{0xc3}));
            continue;
        }
        ASSERT_TRUE(other->put("demo/burst", ::zenoh::to_bytes(std::to_string(i))));
        expected.push_back("note=" + std::to_string(i));
    }
    ASSERT_TRUE(poll_until(run, [&] { return journal->size() >= expected.size(); }, 20s)) << journal->size();
    EXPECT_EQ(journal->lines(), expected);
    EXPECT_EQ(errors(), (std::vector<std::string>{"invalid utf-8 sequence from index 0"}));
}

// The task that carries a subscriber's samples runs on the session's own threads; ending the
// graph's run still ends it there, and its subscriber with it.
TEST_F(ZenohNodes, EndingTheRunUndeclaresTheSubscriberItsSamplesCameThrough) {
    begin();
    subscribe("sub", "demo/end");
    text_note("note", "sub");
    auto a = agent_ok();
    auto probe = other->declare_publisher("demo/end");
    ASSERT_TRUE(probe);
    {
        SteppedRun run(a);
        run.poll();
        ASSERT_TRUE(zt::eventually([&] { return probe->matching_status(); }));
        ASSERT_TRUE(probe->put(::zenoh::to_bytes("one")));
        ASSERT_TRUE(poll_until(run, [&] { return journal->size() >= 1; }));
        EXPECT_FALSE(run.finished());
    }
    EXPECT_TRUE(zt::eventually([&] { return !probe->matching_status(); })) << "the subscriber outlived its run";
    EXPECT_EQ(journal->lines(), (std::vector<std::string>{"note=one"}));
}

TEST_F(ZenohNodes, AQueryTakesTheFirstReplyAndFailsWhenNoneComes) {
    auto served = zt::shared(other->declare_queryable("svc/echo"));
    boost::asio::co_spawn(rt.io(), [](std::shared_ptr<::zenoh::Queryable> q) -> boost::asio::awaitable<void> {
        for (;;) {
            auto query = co_await q->recv();
            if (!query) co_return;
            std::string text = "echo " + std::string(::zenoh::as_text(query->payload().value_or(::zenoh::Bytes{})));
            (void)query->reply("svc/echo", ::zenoh::to_bytes(text));
        }
    }(served), boost::asio::detached);
    await_queryable(*agent, "svc/echo");

    begin();
    start("start");
    query("ask", "svc/echo", "hi");
    flow_link("start", "out", "ask", "flow");
    text_note("answer", "ask");
    query("nobody", "svc/silent", "anyone?");
    flow_link("answer", "out", "nobody", "flow");
    text_note("never", "nobody");
    auto a = agent_ok();
    SteppedRun run(a);

    ASSERT_TRUE(poll_until(run, [&] { return !errors().empty(); }));
    EXPECT_EQ(journal->lines(), (std::vector<std::string>{"answer=echo hi"}));
    EXPECT_EQ(errors(), (std::vector<std::string>{"no reply from svc/silent"}));
}

TEST_F(ZenohNodes, BuildsFailWithTheirNodesMessages) {
    begin();
    add("pub", "zenoh/publish_str", {{"flow", flow}, {"Key", str}, {"Data", str}}, {{"flow", flow}});
    add("q", "zenoh/query_str", {{"flow", flow}, {"Key", str}, {"Payload", str}}, {{"flow", flow}, {"Data", str}});
    constant("q", "Key", boost::json::value("k"));
    data_link("pub", "Key", "q", "Data");
    EXPECT_EQ(build_error(), "`Key` missing");

    auto no_session = nodes::new_agent_registry();
    ASSERT_TRUE(zenoh::register_zenoh_nodes(nullptr, no_session));
    std::swap(registry, no_session);
    begin();
    publish("pub", "demo/x", "x");
    EXPECT_EQ(build_error(), "zenoh session not found");
    std::swap(registry, no_session);

    for (std::string_view type : {"zenoh/publish_str", "zenoh/subscribe_str", "zenoh/query_str"}) {
        begin();
        if (type == "zenoh/publish_str") publish("n", "a//b", "x");
        if (type == "zenoh/subscribe_str") subscribe("n", "a//b");
        if (type == "zenoh/query_str") query("n", "a//b", "x");
        const std::string kind = type == "zenoh/publish_str" ? "publisher" : type == "zenoh/subscribe_str" ? "subscriber" : "querier";
        const std::string error = build_error();
        EXPECT_TRUE(error.starts_with("failed to declare " + kind + ": ")) << type << ": " << error;
    }
}

TEST_F(ZenohNodes, NodeTypesExistOnlyWhereTheSessionPluginWasInitialised) {
    auto plain = nodes::new_agent_registry();
    auto guard = plain->read();
    for (std::string_view type : {"zenoh/publish_str", "zenoh/subscribe_str", "zenoh/query_str"}) {
        EXPECT_FALSE((*guard)->has_node(type)) << type;
        EXPECT_TRUE((*registry->read())->has_node(type)) << type;
    }
}

// The plugin-list entry yields a plugin whose initialisation registers the node types and hands
// every graph the session.
TEST_F(ZenohNodes, TheResourceEntryLoadsThePluginThatBringsTheSession) {
    plugins::PluginSet set;
    set.sources.push_back(zenoh::new_named_resource("zenoh resource", agent));
    auto fresh = nodes::new_agent_registry();
    run_sync([](plugins::PluginSet& s, reg::RegistryHandle r) -> boost::asio::awaitable<bool> {
        co_await plugins::init_plugins(s, std::move(r));
        co_return true;
    }(set, fresh));
    ASSERT_EQ(set.loaded.size(), 1u);
    registry = fresh;
    begin();
    start("start");
    publish("pub", "demo/entry", "via entry");
    flow_link("start", "out", "pub", "flow");
    auto far = other->declare_subscriber("demo/entry");
    ASSERT_TRUE(far);
    await_subscriber(*agent, "demo/entry");
    auto a = agent_ok();
    SteppedRun run(a);
    run.poll();
    auto sample = zt::next(rt, *far);
    ASSERT_TRUE(sample);
    EXPECT_EQ(::zenoh::as_text(sample->payload), "via entry");
}

}  // namespace
}  // namespace exec_graph_connector::testing
