// Messages between the agents of one link through the send, send-all and recv node types,
// and telemetry: channels by pin types, targets, delivery order, decoding failures, a full or
// closed executor channel, a receiver that falls behind, and the nodes' build and activation
// errors.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "exec-graph-agent/nodes/connector_nodes.hpp"
#include "exec-graph-agent/nodes/network_nodes.hpp"
#include "exec-graph-agent/tests/agent_test_support.hpp"
#include "exec-graph-runner/registry/serialize.hpp"
#include "support/json/write.hpp"
#include "support/log.hpp"

namespace exec_graph_connector::testing {
namespace {

using agent_task::SteppedRun;
using connector::Uuid;
using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;

// Builds agents from small graphs around one link and follows messages from the sending nodes to
// the recv nodes, where note nodes write what arrived into the journal. A message goes out on a
// channel keyed by its pin types; a receive task on the other side passes it to the executor
// channel, which triggers the recv node. NetworkNodes covers whole agents on a stepped clock,
// ReceiveTaskTest runs the receive task by itself, and NodeParts builds and activates single nodes
// without an agent. A receiver has to be subscribed before a message is sent, so the order in
// which runs and polls start matters throughout.
Uuid fixed_id(std::uint8_t last) {
    Uuid id;
    id.bytes[6] = 0x87;
    id.bytes[8] = 0x80;
    // Only this byte takes the argument, so the ids differ from each other yet are the same in
    // every run, and expected lines can be built from them.
    id.bytes[15] = last;
    return id;
}

// The notes show a uuid as a quoted string, so expected lines need the quotes too.
std::string quoted(const Uuid& id) { return "\"" + id.to_string() + "\""; }

// Keeps the log lines of one target while it lives.
class LogLines {
public:
    // Install one at a time: the writer is shared by all logging, and the destructor clears it
    // whoever set it. The target is copied, so the caller's string need not last.
    explicit LogLines(std::string_view target) : target_(target) {
        support::log::set_writer([this](support::log::Level level, std::string_view line) {
            // "{level} {target}: {message}", without time stamp and colour codes.
            std::string plain;
            for (std::size_t i = 0; i < line.size(); ++i) {
                // Skips a colour code from the escape character up to its 'm'; the loop's own
                // increment then steps over the 'm'. So "\x1b[31mERROR\x1b[0m" leaves "ERROR". An
                // unfinished code swallows the rest of the line.
                if (line[i] == '\x1b') {
                    while (i < line.size() && line[i] != 'm') ++i;
                    continue;
                }
                plain.push_back(line[i]);
            }
            // Everything before the target is cut off and the level is put back by name, which
            // gives lines such as "ERROR exec_graph_connector::nodes::network: event channel
            // closed".
            const std::size_t at = plain.find(std::string(target_) + ":");
            if (at == std::string::npos) return;
            // Lines may be written from other threads while a test reads them. Lines of other
            // targets return before this and take no lock.
            std::lock_guard lock(mutex_);
            lines_.push_back(std::string(support::log::level_name(level)) + " " + plain.substr(at));
        });
    }
    // The writer captures `this`, so it must be gone before the object is.
    ~LogLines() { support::log::set_writer(nullptr); }
    // The lines that hold `text`.
    std::vector<std::string> with(std::string_view text) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }

private:
    std::string target_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A link that records telemetry registrations and records, refusing a type registered twice.
class TelemetryRecorder final : public connector::Connector {
public:
    // Kept outside the recorder because the link takes ownership of the connector; the test reads
    // the results through its own pointer.
    struct Shared {
        std::vector<std::string> registered;  // type names, refused ones included
        std::vector<std::string> sent;        // "{agent}: {value}"
    };
    explicit TelemetryRecorder(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    connector::ConnectorTypeId type_id() const noexcept override {
        return node::definition_type_id<TelemetryRecorder>();
    }
    connector::ConnectorResult register_telemetry(const Uuid&, DataTypeId, std::string name,
                                                  reg::RegistryHandle) override {
        // Looked up before the name is added. The other way round, each name would find itself and
        // even the first registration would be refused.
        const bool known = std::find(shared_->registered.begin(), shared_->registered.end(), name) !=
                           shared_->registered.end();
        shared_->registered.push_back(name);
        if (known) return std::unexpected(exec_graph_toolbox::error::GraphError("telemetry type already registered"));
        return {};
    }
    connector::ConnectorResult send_telemetry(std::uint64_t, const Uuid& agent, DataTypeId, Value value) override {
        // Reads the value as a double, so this recorder fits f64 telemetry only.
        shared_->sent.push_back(fmt::format("{}: {}", agent.to_string(), value.get<double>()));
        return {};
    }

private:
    std::shared_ptr<Shared> shared_;
};

class NetworkNodes : public AgentFixture {
protected:
    // Replaces the fixture's registry with one that knows the agent nodes, then adds the note type
    // that recv_note relies on. The type ids are taken from this same registry.
    NetworkNodes() {
        registry = nodes::new_agent_registry();
        {
            // The inner scope ends the write access before the link is made and before any test
            // builds from the registry.
            auto guard = registry->write();
            reg::Registry& r = **guard;
            f64 = *r.parse_data_type("f64");
            str = *r.parse_data_type("string");
            uuid = *r.parse_data_type("uuid");
            define_note(r);
        }
        link = connector::make_shared_connector({}, {}, std::make_unique<RecordingConnector>(recorded));
    }

    // ---- graph shapes ----

    static std::vector<DocPin> with(std::vector<DocPin> head, const std::vector<DocPin>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    }
    void send_all(std::string_view id, const std::vector<DocPin>& pins) {
        // The fixed pin comes first and the user-defined ones follow in the given order, which
        // counts: the same types in another order make another channel.
        add(id, "robotics/network/send_all", with({{"flow", flow}}, pins), {{"flow", flow}});
    }
    void send(std::string_view id, const std::vector<DocPin>& pins) {
        // ReceiverId stands apart from the user-defined pins and has no part in the channel, so
        // send and send_all with equal `pins` reach the same recv nodes.
        add(id, "robotics/network/send", with({{"flow", flow}, {"ReceiverId", uuid}}, pins), {{"flow", flow}});
    }
    // A recv node `id` whose event runs a note `{id}_note` of the sender's id and the values.
    void recv_note(std::string_view id, const std::vector<DocPin>& pins) {
        // An event node: it has no inputs, and its flow output fires when a message arrives.
        add(id, "robotics/network/recv", {}, with({{"flow", flow}, {"SenderId", uuid}}, pins));
        // The suffix gives each recv node its own prefix in the journal, by which notes() picks
        // its lines.
        const std::string note = std::string(id) + "_note";
        add(note, "t/note", with({{"in", flow}, {"sender", uuid}}, pins), {{"out", flow}});
        flow_link(id, "flow", note, "in");
        // The argument order differs from flow_link: data_link names the receiving pin first and
        // the source second.
        data_link(note, "sender", id, "SenderId");
        for (const DocPin& p : pins) data_link(note, p.name, id, p.name);
    }
    // Fits nodes whose flow input and output are both called "flow". Fewer than two ids add no
    // link.
    void chain(const std::vector<std::string_view>& ids) {
        for (std::size_t i = 1; i < ids.size(); ++i) flow_link(ids[i - 1], "flow", ids[i], "flow");
    }

    // Turns the graph collected since begin() into an agent. The builder is used up here, so each
    // further agent needs its own begin().
    agent::AgentHandle agent_with(const Uuid& id) {
        auto environment = std::make_shared<agent::AgentEnvironment>();
        environment->agent_id = id;
        auto b = std::move(*builder);
        builder.reset();
        // Runs the creating coroutine to its end. A failed creation throws, so tests that expect
        // an agent stop with its report.
        auto made = run_sync(agent::create_agent_from_builder(link, registry, environment, std::move(b), "main"));
        if (!made) throw std::runtime_error(made.error().report());
        return std::move(*made);
    }

    // Lets the agents hand messages to each other until nothing is left to run.
    static void settle(std::initializer_list<SteppedRun*> runs) {
        // A message sent by a later run in the list is seen by an earlier one only in the next
        // round, so one pass is not enough. The fixed number of rounds keeps agents that go on
        // answering each other from hanging the test.
        for (int round = 0; round < 8; ++round)
            for (SteppedRun* r : runs) r->poll();
    }
    static void advance(std::initializer_list<SteppedRun*> runs, Duration t) {
        // All clocks move before any message is passed on, so that sender and receiver are at the
        // same time when it arrives.
        for (SteppedRun* r : runs) r->advance_to(t);
        settle(runs);
    }

    DataTypeId str;
    DataTypeId uuid;
    const Uuid a_id = fixed_id(0xa);
    const Uuid b_id = fixed_id(0xb);
};

// The start event of the sender's graph goes out before any recv node of that agent has
// subscribed; the timer's after both have.
TEST_F(NetworkNodes, SendAndRecvTalkExactlyWhenTheirPinTypesMatchInOrder) {
    begin();
    // Only this node has the sender's types in the sender's order. The other two have the same
    // types swapped and only the first of them, and must hear nothing.
    recv_note("match", {{"x", f64}, {"s", str}});
    recv_note("swapped", {{"s", str}, {"x", f64}});
    recv_note("shorter", {{"x", f64}});
    auto b = agent_with(b_id);

    begin();
    start("start");
    send_all("early", {{"x", f64}, {"s", str}});
    constant("early", "x", 0.5);
    constant("early", "s", "early");
    flow_link("start", "out", "early", "flow");
    timer("timer", 1.0);
    send_all("late", {{"x", f64}, {"s", str}});
    constant("late", "x", 2.5);
    constant("late", "s", "hi");
    flow_link("timer", "out", "late", "flow");
    recv_note("own", {{"x", f64}, {"s", str}});
    auto a = agent_with(a_id);

    // The receiver's run is made first, so that its recv nodes are listening when the sender's
    // start event goes out.
    SteppedRun run_b(b);
    SteppedRun run_a(a);
    settle({&run_b, &run_a});
    EXPECT_EQ(notes("match"), (std::vector<std::string>{"match_note: " + quoted(a_id) + ", 0.5, \"early\""}));
    EXPECT_TRUE(notes("own").empty()) << "subscribed after the message was sent";

    // The timer has fired once by now. Its message reaches "match" as the second one and "own" as
    // the first, since "own" missed the early one.
    advance({&run_a, &run_b}, Duration::seconds(1));
    EXPECT_EQ(notes("match"), (std::vector<std::string>{"match_note: " + quoted(a_id) + ", 0.5, \"early\"",
                                                        "match_note: " + quoted(a_id) + ", 2.5, \"hi\""}));
    EXPECT_EQ(notes("own"), (std::vector<std::string>{"own_note: " + quoted(a_id) + ", 2.5, \"hi\""}))
        << "the sending agent's own recv nodes hear send_all";
    EXPECT_TRUE(notes("swapped").empty());
    EXPECT_TRUE(notes("shorter").empty());
    // A channel with other types is simply not heard; it is no error and leaves no log.
    EXPECT_TRUE(logs().empty());
}

TEST_F(NetworkNodes, SendReachesOnlyItsTargetAndSendAllEveryoneInActivationOrder) {
    // No agent runs under this id, so the value 3.0 sent to it must not appear in any note.
    const Uuid nobody = fixed_id(0xc);
    begin();
    recv_note("b", {{"x", f64}});
    auto b = agent_with(b_id);

    begin();
    timer("timer", 1.0);
    add("me", "robotics/agent_id", {}, {{"ID", uuid}});
    send("to_b", {{"x", f64}});
    constant("to_b", "ReceiverId", boost::json::value(b_id.to_string()));
    constant("to_b", "x", 1.0);
    send("to_self", {{"x", f64}});
    // The agent's own id comes in as data, so the node sends to the agent it runs in.
    data_link("to_self", "ReceiverId", "me", "ID");
    constant("to_self", "x", 2.0);
    send("to_nobody", {{"x", f64}});
    constant("to_nobody", "ReceiverId", boost::json::value(nobody.to_string()));
    constant("to_nobody", "x", 3.0);
    send_all("to_all", {{"x", f64}});
    constant("to_all", "x", 4.0);
    flow_link("timer", "out", "to_b", "flow");
    // One timer event runs the four senders in this order with 1.0 to 4.0. Agent b then hears 1.0
    // and 4.0, agent a hears 2.0 and 4.0, each in sending order.
    chain({"to_b", "to_self", "to_nobody", "to_all"});
    recv_note("a", {{"x", f64}});
    auto a = agent_with(a_id);

    SteppedRun run_b(b);
    SteppedRun run_a(a);
    advance({&run_a, &run_b}, Duration::seconds(1));
    const std::string from_a = quoted(a_id);
    EXPECT_EQ(notes("b_"), (std::vector<std::string>{"b_note: " + from_a + ", 1.0", "b_note: " + from_a + ", 4.0"}));
    EXPECT_EQ(notes("a_"), (std::vector<std::string>{"a_note: " + from_a + ", 2.0", "a_note: " + from_a + ", 4.0"}));
}

TEST_F(NetworkNodes, NodesWithoutUserDefinedPinsShareOneChannelAndCarryOnlyTheSender) {
    begin();
    recv_note("bare", {});
    recv_note("typed", {{"x", f64}});
    auto b = agent_with(b_id);

    begin();
    timer("timer", 1.0);
    // With no user-defined pins the list of types is empty, which is a channel of its own.
    send_all("ping", {});
    flow_link("timer", "out", "ping", "flow");
    auto a = agent_with(a_id);

    SteppedRun run_b(b);
    SteppedRun run_a(a);
    advance({&run_a, &run_b}, Duration::seconds(1));
    // Compares the whole journal, so a note from "typed" would fail the test too.
    EXPECT_EQ(journal->lines(), (std::vector<std::string>{"bare_note: " + quoted(a_id)}));
}

TEST_F(NetworkNodes, UndecodableMessageBecomesAnErrorEventOfThatRecvNodeOnly) {
    LogLines lines("exec_graph_connector::agent_task");
    begin();
    recv_note("number", {{"x", f64}});
    recv_note("text", {{"s", str}});
    auto b = agent_with(b_id);
    SteppedRun run(b);

    std::vector<DataTypeId> types{f64};
    // The key is computed from the types and the registry as the receiving side expects it, so the
    // test can broadcast straight on the link and send values that do not fit the channel's types.
    const connector::ChannelKey number = connector::signature_digest(types, registry).value();
    types = {str};
    const connector::ChannelKey text = connector::signature_digest(types, registry).value();
    // Two bad messages for the f64 channel, first a string in place of a number, then two values
    // for one pin. The good ones after them show that neither the other node nor this one stops.
    connector::broadcast_network_message(*link, a_id, std::nullopt, number, {boost::json::value("not a number")});
    connector::broadcast_network_message(*link, a_id, std::nullopt, number, {1.0, 2.0});
    connector::broadcast_network_message(*link, a_id, std::nullopt, text, {"fine"});
    connector::broadcast_network_message(*link, a_id, std::nullopt, number, {1.5});
    settle({&run});

    EXPECT_EQ(notes("text"), (std::vector<std::string>{"text_note: " + quoted(a_id) + ", \"fine\""}));
    EXPECT_EQ(notes("number"), (std::vector<std::string>{"number_note: " + quoted(a_id) + ", 1.5"}))
        << "the recv node goes on after its failed events";
    const auto sent = logs();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].source, "number");
    EXPECT_TRUE(sent[0].is_error);
    EXPECT_TRUE(sent[0].message.starts_with("invalid type")) << sent[0].message;
    EXPECT_EQ(sent[1].source, "number");
    // The first number is the count of the node's pins, the second the count of values that came.
    EXPECT_EQ(sent[1].message, "data length mismatch, 1 != 2");
    EXPECT_FALSE(run.finished());
}

// The receive task alone, beside an executor channel that nobody reads.
class ReceiveTaskTest : public NetworkNodes {
protected:
    // Takes an agent's receive side apart: the one task left by the recv node runs on the test's
    // own io_context, and both ends of the executor channel are held here. The test thus decides
    // when messages are forwarded and when they are read.
    ReceiveTaskTest() {
        begin();
        recv_note("r", {{"x", f64}});
        handle.emplace(agent_with(b_id));
        agent::Agent& a = agent::current_agent(*handle);
        resources = a.state.resources;
        recv_node = *a.graph->meta->nodes.node_key_by_name("r");
        // Removing the entry hands the task over, so nothing else can start it.
        auto tasks = resources->resource<agent::ExecutorTasks>()->entries.remove(gr::agent_state_key);
        EXPECT_TRUE(tasks && tasks->size() == 1u);
        auto channel = resources->resource<gr::ExecutorChannel>()->entries.remove(gr::agent_state_key);
        // Kept so that a test can fill the channel by itself.
        sender.emplace(std::move(channel->sender));
        receiver.emplace(std::move(channel->receiver));
        boost::asio::co_spawn(io, std::move(tasks->front()),
                              [this](std::exception_ptr e, std::expected<void, exec_graph_toolbox::error::GraphError> r) {
                                  if (e) std::rethrow_exception(e);
                                  // Stays false while the task runs and also if it ends with an
                                  // error, so a true value means that it returned normally.
                                  ended = r.has_value();
                              });
        // Runs the task up to its first wait. A broadcast before this point would find no
        // subscriber.
        io.poll();  // subscribes
        std::vector<DataTypeId> types{f64};
        channel_key = connector::signature_digest(types, registry).value();
    }

    void broadcast(double x) {
        connector::broadcast_network_message(*link, a_id, std::nullopt, channel_key, {boost::json::value(x)});
    }
    void poll() {
        // An io_context that has run out of work counts as stopped, and poll() would then return
        // without running anything.
        io.restart();
        io.poll();
    }
    // Takes one queued request off the executor channel.
    std::optional<gr::ExecutorRequest> take() {
        std::optional<gr::ExecutorRequest> out;
        boost::asio::co_spawn(
            io,
            [](gr::ExecutorReceiver& rx, std::optional<gr::ExecutorRequest>& into) -> boost::asio::awaitable<void> {
                into = co_await rx.recv();
            }(*receiver, out),
            [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
        poll();
        return out;
    }
    std::size_t queued() {
        // Counts by taking, so the requests are gone from the channel afterwards.
        std::size_t n = 0;
        while (take()) ++n;
        return n;
    }

    boost::asio::io_context io;
    std::optional<agent::AgentHandle> handle;
    std::shared_ptr<gr::GraphResources> resources;
    gr::NodeId recv_node;
    std::optional<gr::ExecutorSender> sender;
    // Optional so that a test can destroy it alone, which closes the channel as the end of the
    // agent task would.
    std::optional<gr::ExecutorReceiver> receiver;
    connector::ChannelKey channel_key = 0;
    bool ended = false;
};

TEST_F(ReceiveTaskTest, FullExecutorChannelDropsTheMessageWithItsLogLineAndKeepsReceiving) {
    LogLines lines(nodes::network_log_target);
    // Uses up every place, so the forwarded message finds none.
    for (std::size_t i = 0; i < gr::executor_channel_capacity; ++i)
        ASSERT_EQ(sender->try_send(gr::ExecutorLog{recv_node, "filler"}), support::async::SendStatus::ok);
    broadcast(1.0);
    poll();
    EXPECT_EQ(lines.with("failed to send network message"),
              (std::vector<std::string>{
                  "ERROR exec_graph_connector::nodes::network: failed to send network message: no available capacity"}));

    ASSERT_TRUE(take().has_value());  // one place free
    // Takes the one free place. Had the first message been kept somewhere, it would turn up in
    // front of this one.
    broadcast(2.0);
    poll();
    // Starts at 1 because one filler was already taken. With the rest removed, only the trigger is
    // left.
    for (std::size_t i = 1; i < gr::executor_channel_capacity; ++i) ASSERT_TRUE(take().has_value());  // fillers
    auto last = take();
    ASSERT_TRUE(last.has_value());
    auto* trigger = std::get_if<gr::ExecutorTrigger>(&*last);
    ASSERT_NE(trigger, nullptr);
    EXPECT_EQ(trigger->node, recv_node);
    // The sender's id comes first, then one value for each user-defined pin. 2.0 shows that 1.0
    // was dropped and not delayed.
    ASSERT_EQ(trigger->values.size(), 2u);
    EXPECT_EQ(trigger->values[0].get<Uuid>(), a_id);
    EXPECT_EQ(trigger->values[1].get<double>(), 2.0);
    EXPECT_FALSE(ended);

    receiver.reset();  // the agent task is gone
    broadcast(3.0);
    poll();
    EXPECT_EQ(lines.with("event channel closed"),
              (std::vector<std::string>{"ERROR exec_graph_connector::nodes::network: event channel closed"}));
    // A full channel costs one message, a closed one ends the task, and it ends normally.
    EXPECT_TRUE(ended);
}

TEST_F(ReceiveTaskTest, ReceiverMoreThanTheChannelsCapacityBehindStopsForGood) {
    // Capacity 64: the 64th unread message still arrives, the 65th makes the receiver lag.
    for (std::size_t i = 0; i < connector::network_channel_capacity; ++i) broadcast(static_cast<double>(i));
    // Nothing ran during the loop, so all the messages were waiting unread in the task's
    // subscription until now.
    poll();
    EXPECT_EQ(queued(), connector::network_channel_capacity);
    EXPECT_FALSE(ended);

    // The `<=` makes one more than the capacity: 65 messages for 64 places.
    for (std::size_t i = 0; i <= connector::network_channel_capacity; ++i) broadcast(static_cast<double>(i));
    poll();
    // Even the messages that still had a place are not forwarded; the task stops as soon as it
    // finds that it has fallen behind.
    EXPECT_EQ(queued(), 0u);
    EXPECT_TRUE(ended);
    // The task is over, so a later message has no reader and the channel stays empty.
    broadcast(1.0);
    poll();
    EXPECT_EQ(queued(), 0u);
}

TEST_F(ReceiveTaskTest, MessageForAnotherAgentIsSkipped) {
    // The task belongs to b_id and shares the channel with all agents of the same types, so it has
    // to pass over messages whose target is another agent.
    connector::broadcast_network_message(*link, a_id, a_id, channel_key, {1.0});
    connector::broadcast_network_message(*link, a_id, b_id, channel_key, {2.0});
    poll();
    auto got = take();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<gr::ExecutorTrigger>(*got).values.at(1).get<double>(), 2.0);
    EXPECT_FALSE(take().has_value());
}

// Builds and activations outside an agent.
class NodeParts : public NetworkNodes {
protected:
    // Calls the node type's build directly with a made-up node id and name. Resources come from
    // the caller, so a test can leave some out.
    node::NodeExecutor build(std::string_view type, std::vector<node::BuildInput> inputs,
                             std::vector<node::BuildOutput> outputs, const std::shared_ptr<gr::GraphResources>& res) {
        // Held until build returns, since the context is given the registry behind this guard.
        auto guard = registry->read();
        const node::BuildContext ctx{.inputs = inputs,
                                     .outputs = outputs,
                                     .node = gr::NodeId{1, 1},
                                     .name = "n",
                                     .registry = **guard,
                                     .registry_handle = registry,
                                     .resources = res,
                                     .channel_key = gr::agent_state_key.word()};
        return (**guard).get_node(type)->build(ctx);
    }

    // Runs the executor once with these inputs on a graph state over `res`.
    support::Result<void> activate(const node::NodeExecutor& executor, std::vector<Value> inputs,
                                   const std::shared_ptr<gr::GraphResources>& res) {
        gr::GraphState state(gr::RunTemplate{res});
        // The inputs go straight into the state's values, in place of what earlier nodes would
        // have left there. `res` may differ from the resources used for the build.
        state.values = std::move(inputs);
        std::optional<gr::StackEntry> continuation;
        const std::vector<gr::Outflow> outflows{gr::Outflow{gr::NodeId{2, 1}, 0}};
        gr::ExecContext ctx(gr::NodeId{1, 1}, 0, outflows, {}, state, continuation, 0, state.values.size(),
                            state.values.size(), 0);
        return executor.sync_closure()->call(ctx);
    }
};

TEST_F(NodeParts, BuildsFailWithoutTheAgentsResources) {
    // Each set adds to the one before: nothing, then the channel, then the channel and the
    // connector. A recv build therefore gets one step further each time and fails on the next
    // missing resource.
    auto channel_only = gr::GraphResources::make();
    {
        gr::ExecutorChannel channel;
        channel.entries.insert(gr::agent_state_key, gr::ExecutorChannelEntry::make());
        channel_only->insert(std::move(channel));
    }
    auto no_tasks = gr::GraphResources::make();
    {
        gr::ExecutorChannel channel;
        channel.entries.insert(gr::agent_state_key, gr::ExecutorChannelEntry::make());
        no_tasks->insert(std::move(channel));
        no_tasks->insert(connector::ConnectorResource{link, a_id});
    }
    struct Case {
        std::string type;
        std::shared_ptr<gr::GraphResources> resources;
        std::string error;
    };
    const std::vector<Case> cases{
        {"robotics/network/recv", gr::GraphResources::make(), "channel is not available"},
        {"robotics/network/recv", channel_only, "connector not found"},
        {"robotics/network/recv", no_tasks, "tasks are not available for this state"},
        {"robotics/telemetry", gr::GraphResources::make(), "connector not found"},
    };
    for (const Case& c : cases) {
        // All cases use the same pins, so only the resources decide the error.
        node::NodeExecutor built = build(c.type, {{f64, "User Defined"}}, {{flow, "flow"}, {uuid, "SenderId"}, {f64, "x"}},
                                         c.resources);
        // A failed build still returns an executor, which carries the error with it.
        EXPECT_EQ(built.kind(), node::NodeExecutor::Kind::Failed) << c.type << " / " << c.error;
        EXPECT_EQ(built.error().message(), c.error) << c.type;
    }
}

TEST_F(NodeParts, FailedActivationQueuesNothing) {
    auto resources = agent::new_agent_resources(link, a_id);
    // Holds the connector but neither outbox. The executors are built with the full resources and
    // then run on this set, which moves the failure from build to activation.
    auto bare = gr::GraphResources::make();
    bare->insert(connector::ConnectorResource{link, a_id});
    const node::NodeExecutor send = build("robotics/network/send", {{uuid, "ReceiverId"}, {f64, "x"}}, {}, resources);
    const node::NodeExecutor send_all = build("robotics/network/send_all", {{f64, "x"}}, {}, resources);
    const node::NodeExecutor telemetry = build("robotics/telemetry", {{f64, "x"}}, {}, resources);
    struct Case {
        std::string what;
        const node::NodeExecutor* executor;
        std::vector<Value> inputs;
        std::shared_ptr<gr::GraphResources> resources;
        std::string error;
    };
    const std::vector<Case> cases{
        {"receiver id of another type", &send, {Value::make(2.0), Value::make(1.0)}, resources, "invalid input type"},
        {"receiver id unset", &send, {Value{}, Value::make(1.0)}, resources, "input is not set"},
        {"value unset", &send, {Value::make(b_id), Value{}}, resources, "input is not set"},
        {"send without an outbox", &send, {Value::make(b_id), Value::make(1.0)}, bare, "resource not found"},
        {"send_all without an outbox", &send_all, {Value::make(1.0)}, bare, "resource not found"},
        {"telemetry value unset", &telemetry, {Value{}}, resources, "input is not set"},
        {"telemetry without an outbox", &telemetry, {Value::make(1.0)}, bare, "resource not found"},
    };
    for (const Case& c : cases) {
        auto r = activate(*c.executor, c.inputs, c.resources);
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
    // Covers every failed case above, among them the one with a good receiver id and an unset
    // value: a message is queued whole or not at all.
    EXPECT_TRUE(resources->resource<agent::NetworkOutbox>()->messages.empty());
    EXPECT_TRUE(resources->resource<agent::TelemetryOutbox>()->records.empty());

    // The same executors with good inputs queue their records.
    ASSERT_TRUE(activate(send, {Value::make(b_id), Value::make(1.0)}, resources).has_value());
    ASSERT_TRUE(activate(send_all, {Value::make(2.0)}, resources).has_value());
    ASSERT_TRUE(activate(telemetry, {Value::make(3.0)}, resources).has_value());
    const auto& messages = resources->resource<agent::NetworkOutbox>()->messages;
    ASSERT_EQ(messages.size(), 2u);
    // The receiver id becomes the target and is not among the values. For send_all the target
    // stays empty, which stands for everyone.
    EXPECT_EQ(messages[0].target, b_id);
    EXPECT_EQ(messages[0].values, std::vector<boost::json::value>{boost::json::value(1.0)});
    EXPECT_EQ(messages[1].target, std::nullopt);
    EXPECT_EQ(messages[0].channel, messages[1].channel) << "both cover the one f64 pin";
    ASSERT_EQ(resources->resource<agent::TelemetryOutbox>()->records.size(), 1u);
}

TEST_F(NetworkNodes, TelemetryRecordsReachTheLinkAndARegisteredTypeStillBuilds) {
    auto shared = std::make_shared<TelemetryRecorder::Shared>();
    // The link has to be replaced before agent_with, because the telemetry nodes register their
    // types on it while the agent is built.
    link = connector::make_shared_connector({}, {}, std::make_unique<TelemetryRecorder>(shared));
    begin();
    start("start");
    add("t1", "robotics/telemetry", {{"flow", flow}, {"v", f64}}, {{"flow", flow}});
    add("t2", "robotics/telemetry", {{"flow", flow}, {"v", f64}}, {{"flow", flow}});
    constant("t1", "v", 7.5);
    constant("t2", "v", 8.5);
    flow_link("start", "out", "t1", "flow");
    flow_link("t1", "flow", "t2", "flow");
    auto a = agent_with(a_id);
    // Each of the two nodes registers f64 and the second is refused, yet agent_with did not throw.
    EXPECT_EQ(shared->registered, (std::vector<std::string>{"f64", "f64"}));
    // Making the run already carries out the start event, so both records are there without a
    // poll, in the order of the flow.
    SteppedRun run(a);
    EXPECT_EQ(shared->sent, (std::vector<std::string>{a_id.to_string() + ": 7.5", a_id.to_string() + ": 8.5"}));
}

}  // namespace
}  // namespace exec_graph_connector::testing
