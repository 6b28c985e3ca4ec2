// What leaves an agent after a run: its node log, network messages and telemetry, through its
// link, each queue taken out of the graph's resources as it goes; and the simulated-time run's
// speed check.

#include <boost/asio/detached.hpp>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exec-graph-agent/tests/agent_test_support.hpp"

namespace exec_graph_connector::testing {
namespace {

// A connector that refuses telemetry of one type and keeps the rest.
class TelemetryConnector final : public connector::Connector {
public:
    // The vector is shared with the test because the connector itself is moved into the link,
    // where the test can no longer reach it.
    explicit TelemetryConnector(std::shared_ptr<std::vector<double>> sent) : sent_(std::move(sent)) {}
    connector::ConnectorTypeId type_id() const noexcept override {
        return node::definition_type_id<TelemetryConnector>();
    }
    // Refuses a record by its type alone, before its value is looked at. An accepted record must
    // hold a double, since the value is read as one whatever its type says.
    connector::ConnectorResult send_telemetry(std::uint64_t, const connector::Uuid&, DataTypeId type,
                                              Value value) override {
        if (type == DataTypeId::flow())
            return std::unexpected(exec_graph_toolbox::error::GraphError("telemetry type not registered"));
        sent_->push_back(value.get<double>());
        return {};
    }

private:
    std::shared_ptr<std::vector<double>> sent_;
};

// A resource type of the test's own, so that a new store holds one only in the cases that insert
// it.
struct DrainedQueue {
    static constexpr std::string_view resource_name = "test::DrainedQueue";
    std::vector<std::string> items;
};

// Draining a queue that is there hands it over under its lock and counts no change, so that the
// one that empties the queues does not wake itself; one that is not there is neither made nor counted.
TEST(GraphResourcesDrain, TakesWhatIsThereAndMakesNothing) {
    struct Case {
        const char* name;
        bool inserted;
        std::vector<std::string> items;
    };
    const std::vector<Case> cases = {
        {"never there", false, {}},
        {"there and empty", true, {}},
        {"there with items", true, {"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gr::GraphResources resources;
        if (c.inserted) resources.insert(DrainedQueue{c.items});
        // Read after the insert, so that the insert's own effect on the count stays out of the
        // comparison below.
        const std::uint64_t changes = resources.changes();
        {
            // The block ends the handle, and with it the lock on the queue, before the same
            // resource is asked for again below.
            auto drained = resources.drain_if_present<DrainedQueue>();
            ASSERT_EQ(drained.has_value(), c.inserted);
            if (drained) {
                // The handle gives the stored queue itself and not a copy: the clear that follows
                // is what empties the resource, as the last check of the loop confirms.
                EXPECT_EQ((*drained)->items, c.items);
                (*drained)->items.clear();
            }
        }
        // Compared before the queue is fetched again, so that nothing but the drain lies between
        // the two readings.
        EXPECT_EQ(resources.changes(), changes);
        EXPECT_EQ(resources.contains_resource(gr::resource_key<DrainedQueue>()), c.inserted);
        if (c.inserted) {
            auto left = resources.get_resource<DrainedQueue>();
            ASSERT_TRUE(left.has_value());
            EXPECT_TRUE((*left)->items.empty()) << "what the drain took is gone from the resource";
        }
    }
}

// Each test starts from a graph of two nodes, "s" flowing into "named", and builds its agent
// itself. A test that needs another connector can therefore replace the link before the agent is
// made.
class OutboxTest : public AgentFixture {
protected:
    OutboxTest() {
        begin();
        start("s");
        mark("named");
        flow_link("s", "out", "named", "in");
    }
};

TEST_F(OutboxTest, NodeLogEntriesGoOutAsErrorAndDebugRecordsAndTelemetryEntriesAreDropped) {
    auto agent = agent_ok();
    agent::Agent& a = agent::current_agent(agent);
    const gr::NodeId named = *a.graph->meta->nodes.node_key_by_name("named");
    gr::debug_log_push(*a.state.resources, named, gr::DebugLogMessage{"careful", 1});
    // This id belongs to no node of the graph, so the record goes out with an empty source instead
    // of being lost.
    gr::debug_log_push(*a.state.resources, gr::NodeId{40, 1}, gr::DebugLogMessage{"orphan", 1});
    // A list of numbers is a telemetry entry and no message, so it yields no record. Five entries
    // are pushed and four go out: the fourth and fifth pushed arrive as sent[2] and sent[3].
    gr::debug_log_push(*a.state.resources, named, std::vector<double>{1.0, 2.0});
    gr::debug_log_push(*a.state.resources, named, gr::DebugLogMessage{"note", 0});
    gr::debug_log_push(*a.state.resources, gr::NodeId{41, 1}, gr::DebugLogMessage{"quiet", 0});
    // 2 seconds and 500,000,000 nanoseconds, which the records must carry as 2,500,000
    // microseconds.
    ASSERT_TRUE(agent_task::flush_agent_outbox(*a.graph, a.state, Duration{2, 500'000'000}).has_value());
    const auto sent = logs();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].message, "careful");
    EXPECT_EQ(sent[0].source, "named");
    EXPECT_TRUE(sent[0].is_error);
    EXPECT_EQ(sent[0].time_us, 2'500'000u);
    EXPECT_EQ(sent[1].source, "") << "an unnamed node's error has one empty segment";
    EXPECT_EQ(sent[2].message, "note");
    EXPECT_FALSE(sent[2].is_error);
    EXPECT_EQ(sent[3].source, "");
    // The dropped telemetry entry must be gone too, or it would be met again by the next delivery.
    EXPECT_TRUE((*a.state.resources->get_resource<gr::DebugLog>())->entries.empty());
}

// Error and debug records alike go to a connector that takes logs, with the node's path as
// their stack trace; one that takes none is handed neither, and the queue is emptied all the same.
TEST_F(OutboxTest, LogRecordsGoOnlyToAConnectorThatTakesLogs) {
    for (const bool takes : {true, false}) {
        SCOPED_TRACE(takes);
        auto shared = std::make_shared<RecordingConnector::Shared>();
        // The link has to be replaced before the agent is made, as the agent delivers through the
        // link it was built with.
        link = connector::make_shared_connector({}, {}, std::make_unique<RecordingConnector>(shared, takes));
        // Starts the graph afresh on each pass, in place of the one the fixture's constructor
        // built.
        begin();
        start("s");
        mark("wing::flap");
        flow_link("s", "out", "wing::flap", "in");
        auto agent = agent_ok();
        agent::Agent& a = agent::current_agent(agent);
        const gr::NodeId flap = *a.graph->meta->nodes.node_key_by_name("wing::flap");
        gr::debug_log_push(*a.state.resources, flap, gr::DebugLogMessage{"stalled", 1});
        gr::debug_log_push(*a.state.resources, flap, gr::DebugLogMessage{"level", 0});
        ASSERT_TRUE(agent_task::flush_agent_outbox(*a.graph, a.state, Duration{1, 0}).has_value());
        EXPECT_TRUE((*a.state.resources->get_resource<gr::DebugLog>())->entries.empty());
        // Held to the end of the pass, since the records belong to the connector's shared state
        // and are read under its mutex.
        std::lock_guard lock(shared->mutex);
        if (!takes) {
            EXPECT_TRUE(shared->logs.empty());
            continue;
        }
        ASSERT_EQ(shared->logs.size(), 2u);
        EXPECT_EQ(shared->logs[0].message, "stalled");
        EXPECT_TRUE(shared->logs[0].is_error);
        EXPECT_EQ(shared->logs[1].message, "level");
        EXPECT_FALSE(shared->logs[1].is_error);
        for (const auto& log : shared->logs) {
            EXPECT_EQ(log.source, "wing::flap");
            // "wing::flap" splits at the "::" into "wing" and "flap", hence two segments.
            EXPECT_EQ(log.segments, 2u);
            EXPECT_EQ(log.time_us, 1'000'000u);
        }
    }
}

TEST_F(OutboxTest, NetworkMessagesReachTheLinksChannelAfterTheRun) {
    auto agent = agent_ok();
    agent::Agent& a = agent::current_agent(agent);
    // Subscribed before the flush, so that the receiver exists when the message is sent, and under
    // a new id, so that the sender checked below cannot be mistaken for the receiver.
    connector::NetworkReceiver rx = connector::subscribe_network_channel(*link, 99, agent::new_agent_id());
    a.state.resources->resource<agent::NetworkOutbox>()->messages.push_back(
        agent::OutgoingNetworkMessage{99, {boost::json::value(4.5)}, std::nullopt});
    ASSERT_TRUE(agent_task::flush_agent_outbox(*a.graph, a.state, Duration{}).has_value());
    boost::asio::io_context io;
    std::shared_ptr<const connector::NetworkMessage> got;
    // The coroutine takes what it needs as parameters and captures nothing: the lambda object dies
    // at the end of this statement, while the body first runs in the poll below. The references
    // stay good because rx and got outlive that poll.
    boost::asio::co_spawn(io, [](connector::NetworkReceiver& r, decltype(got)& g) -> boost::asio::awaitable<void> {
        auto m = co_await r.recv();
        if (m) g = *m;
    }(rx, got), boost::asio::detached);
    // Polling runs only what is ready and does not wait, so a message that never came leaves got
    // null and fails the test instead of hanging it.
    io.poll();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sender, agent.agent_id());
    EXPECT_EQ(got->values.at(0).as_double(), 4.5);
    EXPECT_TRUE(a.state.resources->resource<agent::NetworkOutbox>()->messages.empty());
}

TEST_F(OutboxTest, TelemetryFailureDoesNotStopTheOtherRecords) {
    auto sent = std::make_shared<std::vector<double>>();
    link = connector::make_shared_connector({}, {}, std::make_unique<TelemetryConnector>(sent));
    auto agent = agent_ok();
    agent::Agent& a = agent::current_agent(agent);
    {
        // The handle lives only in this block, so the outbox is released before the flush takes
        // it.
        auto box = a.state.resources->resource<agent::TelemetryOutbox>();
        box->records.push_back({f64, Value::make(1.0)});
        // The refused record stands between two good ones, so the result shows both that the
        // earlier one was sent and that the later one was still tried.
        box->records.push_back({DataTypeId::flow(), Value::make(2.0)});
        box->records.push_back({f64, Value::make(3.0)});
    }
    // The refusal is not passed on: the flush as a whole still succeeds.
    ASSERT_TRUE(agent_task::flush_agent_outbox(*a.graph, a.state, Duration{}).has_value());
    EXPECT_EQ(*sent, (std::vector<double>{1.0, 3.0}));
}

TEST_F(OutboxTest, GraphWithoutQueuesFlushesNothingAndWithoutALinkFailsOnlyWithSomethingToSend) {
    auto resources = gr::GraphResources::make();
    // The state shares these resources with the test, and no connector is put in them. What is
    // queued through the pointer below is therefore seen by the flush, which then finds no link to
    // send it through.
    gr::GraphState state(gr::RunTemplate{resources});
    gr::Graph graph;
    EXPECT_TRUE(agent_task::flush_agent_outbox(graph, state, Duration{}).has_value());
    resources->resource<agent::NetworkOutbox>()->messages.push_back({1, {}, std::nullopt});
    auto failed = agent_task::flush_agent_outbox(graph, state, Duration{});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "connector not found");
}

// A delivery that finds nothing written since the last one takes no queue and counts as no
// change; each queue written after a delivery goes out with the next, also when the state's
// resources are replaced by others whose count is where the old ones' was.
TEST_F(OutboxTest, WhatIsWrittenAfterADeliveryGoesOutWithTheNext) {
    auto agent = agent_ok();
    agent::Agent& a = agent::current_agent(agent);
    connector::NetworkReceiver rx = connector::subscribe_network_channel(*link, 7, agent::new_agent_id());
    // A running total over the whole test, as is the number of logs, so the checks compare with a
    // count taken beforehand and not with zero.
    std::size_t network_sent = 0;
    auto take_network = [&] {
        boost::asio::io_context io;
        // Counts messages until the channel has no more, where the coroutine stays suspended in
        // recv. The poll then returns, and the io context destroys the suspended coroutine as it
        // goes out of scope, so each call starts anew.
        boost::asio::co_spawn(io, [](connector::NetworkReceiver& r, std::size_t& n) -> boost::asio::awaitable<void> {
            for (;;) {
                auto m = co_await r.recv();
                if (!m) co_return;
                ++n;
            }
        }(rx, network_sent), boost::asio::detached);
        io.poll();
    };
    struct Case {
        const char* queue;
        std::function<void(gr::GraphResources&)> write;
        std::function<std::size_t()> delivered;
    };
    const gr::NodeId named = *a.graph->meta->nodes.node_key_by_name("named");
    const std::vector<Case> cases = {
        {"node log", [&](gr::GraphResources& r) { gr::debug_log_push(r, named, gr::DebugLogMessage{"note", 0}); },
         [&] { return logs().size(); }},
        {"network", [](gr::GraphResources& r) { r.resource<agent::NetworkOutbox>()->messages.push_back({7, {}, std::nullopt}); },
         [&] { take_network(); return network_sent; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.queue);
        // Sends whatever is already waiting, so that the second flush, between the two readings of
        // the count, has nothing to deliver.
        ASSERT_TRUE(agent_task::flush_agent_outbox(*a.graph, a.state, Duration{}).has_value());
        const std::uint64_t changes = a.state.resources->changes();
        ASSERT_TRUE(agent_task::flush_agent_outbox(*a.graph, a.state, Duration{}).has_value());
        EXPECT_EQ(a.state.resources->changes(), changes) << "a delivery counts as no change";
        const std::size_t before = c.delivered();
        c.write(*a.state.resources);
        ASSERT_TRUE(agent_task::flush_agent_outbox(*a.graph, a.state, Duration{}).has_value());
        EXPECT_EQ(c.delivered(), before + 1);
        // Other resources whose count is where the old one's was are still delivered from.
        auto old = a.state.resources;
        a.state.resources = gr::GraphResources::make();
        // The new store needs the old one's connector, without which the flush would fail for want
        // of a link.
        a.state.resources->insert(*old->get_resource<connector::ConnectorResource>().value());
        c.write(*a.state.resources);
        while (a.state.resources->changes() < old->changes()) (void)a.state.resources->resource<gr::DebugLog>();
        // The loop can only raise the count, so this also catches a new store that went past the
        // old one's. With the counts equal, a delivery that compared nothing but counts would take
        // the new store for the old one and skip the entry just written.
        ASSERT_EQ(a.state.resources->changes(), old->changes());
        ASSERT_TRUE(agent_task::flush_agent_outbox(*a.graph, a.state, Duration{}).has_value());
        EXPECT_EQ(c.delivered(), before + 2);
        // The next case, and its first flush, go on with the original resources.
        a.state.resources = old;
    }
}

// A node log written from another thread while deliveries run: every entry goes out, none twice.
TEST_F(OutboxTest, EntriesWrittenFromAnotherThreadDuringDeliveriesAllGoOutOnce) {
    auto agent = agent_ok();
    agent::Agent& a = agent::current_agent(agent);
    constexpr int entries = 400;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < entries; ++i)
            gr::debug_log_push(*a.state.resources, gr::NodeId{41, 1}, gr::DebugLogMessage{std::to_string(i), 0});
        // Set only after the last push, so the flushing loop cannot stop while entries are still
        // to be written.
        done = true;
    });
    while (!done) ASSERT_TRUE(agent_task::flush_agent_outbox(*a.graph, a.state, Duration{}).has_value());
    writer.join();
    // The last entries may be pushed after the loop's final flush has emptied the queue, so one
    // more is needed once the writer has finished.
    ASSERT_TRUE(agent_task::flush_agent_outbox(*a.graph, a.state, Duration{}).has_value());
    const auto sent = logs();
    ASSERT_EQ(sent.size(), std::size_t{entries});
    // A single thread writes, so entry i must be record i. Together with the size check, this
    // rules out lost, repeated and reordered entries.
    for (int i = 0; i < entries; ++i) EXPECT_EQ(sent[i].message, std::to_string(i));
}

TEST_F(OutboxTest, SimulatedRunRefusesASpeedThatIsNotPositiveAndFinite) {
    auto agent = agent_ok();
    // NaN is listed apart because it compares false with everything, so a check for speed <= 0
    // alone would let it through.
    for (double speed : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        auto r = run_sync(agent_task::run_agent_simulated(agent, speed));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "simulation speed must be a positive, finite number");
    }
    // A refused speed must be caught before any node runs; the same agent can then still make the
    // proper run below.
    EXPECT_TRUE(journal->lines().empty());
    auto ran = run_sync(agent_task::run_agent_simulated(agent, 1000.0));
    EXPECT_EQ(ran, agent_task::AgentResult(true));
    // One line after five calls: the node ran once, in the accepted run.
    EXPECT_EQ(journal->lines(), std::vector<std::string>{"named@0"});
}

}  // namespace
}  // namespace exec_graph_connector::testing
