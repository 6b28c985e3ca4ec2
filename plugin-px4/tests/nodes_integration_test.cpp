// The px4 node types over real UDP on loopback: registration and the graph set-up, the command
// nodes flying the emulated vehicle (ten times faster than real time) and their failures against
// a vehicle played by hand, the telemetry nodes' events, and the agent-scoped link.

#include <cmath>
#include <fstream>
#include <thread>

#include "drone-commons/tests/support.hpp"
#include "drone-emu/lib.hpp"
#include "drone-emu/vehicle.hpp"
#include "exec-graph-agent/agent.hpp"
#include "exec-graph-agent/nodes/connector_nodes.hpp"
#include "exec-graph-connector/tests/plugin_graph.hpp"
#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/graph/builder.hpp"
#include "exec-graph-runner/graph/executor_channel.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/nodes/variables/global_variables.hpp"
#include "exec-graph-runner/registry/docs.hpp"
#include "plugin-px4/plugin.hpp"

namespace plugin_px4::testing {
namespace {

namespace asio = boost::asio;
namespace common = mavlink_dialects::common;
namespace gr = exec_graph_runner::graph;
namespace reg = exec_graph_runner::registry;
using drone_commons::testing::Decoded;
using drone_commons::testing::frame_of;
using drone_commons::testing::RawPeer;
using drone_commons::testing::vehicle_heartbeat;
using exec_graph_connector::testing::PluginGraph;
using exec_graph_runner::core::Uuid;
using exec_graph_runner::core::Value;
using exec_graph_toolbox::registry::DataTypeId;
using namespace std::chrono_literals;

// Pi / 180 in single precision. The mock home is kept in degrees while the emulated vehicle is
// made from radians: 47.396347 degrees becomes about 0.82722.
constexpr float radians_per_degree = 0.017453292f;

// Port 0 lets the system choose a free port, so the real one has to be read back from the bound
// socket.
SocketAddress loopback(std::uint16_t port = 0) { return {asio::ip::address_v4::loopback(), port}; }

// Debug text keeps the types apart: a string comes in quotes and a whole f64 keeps its fraction,
// as in 3.0, while an i64 has none.
std::string show(const Value& v) {
    std::string out;
    exec_graph_runner::core::debug_text(v.ref(), out);
    return out;
}

std::string text_of(const std::optional<Value>& v) {
    const std::string* s = v ? v->get_if<std::string>() : nullptr;
    return s ? *s : "<none>";
}

// Members are destroyed in reverse order, so the vehicle's task and the link's loop go first and
// the runtime they run on goes last. A test must call connect or fly_emulated before it uses run
// on a node that needs the link, or link_address, which dereferences it.
class Px4Graph : public ::testing::Test {
protected:
    // The runtime of the links and vehicles, which outlives every holder of a link (the
    // registry's graph set-up holds one).
    drone_commons::testing::Runtime rt{2};
    asio::any_io_executor ex = rt.executor();
    reg::RegistryHandle registry = exec_graph_connector::nodes::new_agent_registry();
    PluginGraph graph{registry};
    std::shared_ptr<const Px4Link> link;
    std::optional<support::async::JoinHandle<void>> loop;
    std::shared_ptr<drone_emu::vehicle::EmulatedVehicle> vehicle;
    std::optional<support::async::JoinHandle<void>> vehicle_task;

    // The plugin's link towards `remote`, with the node types and the graph set-up registered.
    void connect(const SocketAddress& remote) {
        // The session is null and the id is nil, as these tests use only the UDP side. Connecting
        // hands back the link and its loop separately, and nothing reads the socket until the loop
        // is spawned.
        auto made = link::px4_connect(loopback(), remote, nullptr, Uuid{}, ex);
        ASSERT_TRUE(made) << made.error().message();
        loop.emplace(support::async::spawn(ex, std::move(made->loop)));
        link = std::make_shared<const Px4Link>(std::move(made->link));
        // The local address registered here is the configured one, with port 0, and not the port
        // the socket was given; the graph variables show the former.
        auto done = register_px4_plugin(registry, loopback(), remote, link);
        // A fatal failure leaves only this helper, and the calling test carries on.
        ASSERT_TRUE(done) << done.error().message();
    }

    // An emulated vehicle at the home of "px4:mock", flying ten times faster than real time.
    void fly_emulated() {
        auto socket = std::make_shared<link::UdpSocket>(ex, loopback());
        // The fixture shares the vehicle with its loop, so a test can read position and arming
        // straight from the model after each command.
        vehicle = drone_emu::vehicle::emulated_vehicle_new(mock_home_latitude * radians_per_degree,
                                                           mock_home_longitude * radians_per_degree, mock_home_altitude, 7);
        // The socket is already bound by its constructor, so this is the real port, which the link
        // needs as its remote address.
        const SocketAddress address = socket->local_endpoint();
        vehicle_task.emplace(support::async::spawn(ex, drone_emu::vehicle_loop(socket, vehicle, 1, {10, 7})));
        connect(address);
    }

    // Runs the node between a start and a keeper; its data inputs are f64 (or, for "arm",
    // boolean) constants. The error report, or "ok".
    std::string run(std::string_view type, std::vector<std::pair<std::string, boost::json::value>> constants = {}) {
        const DataTypeId flow = DataTypeId::flow();
        std::vector<gr::DocPin> inputs{{"flow", flow}};
        // The type is chosen by name alone: "arm" is boolean and everything else f64. A constant
        // of another type would need its own case here.
        for (const auto& [name, value] : constants) inputs.push_back({name, graph.type(name == "arm" ? "boolean" : "f64")});
        // The constants are moved only now, after the loop above has read their names for the
        // pins.
        PluginGraph::Outcome out = graph.run(type, inputs, {{"flow", flow}}, std::move(constants), "flow", "flow");
        return out.error.value_or("ok");
    }

    // This is the address the socket really has, which a vehicle played by hand must send to; the
    // registered one has port 0.
    [[nodiscard]] SocketAddress link_address() const { return link->gcs()->endpoint().socket()->local_endpoint(); }
};

// ---- registration and the graph set-up ----

TEST_F(Px4Graph, RegistersTheSeventeenNodeTypesUnderRoboticsPx4Once) {
    // Registration works without a link: the graph set-up then gives a graph the two variables and
    // no link resource.
    auto done = register_px4_plugin(registry, loopback(), loopback(18570), nullptr);
    ASSERT_TRUE(done) << done.error().message();
    {
        // The read lock lasts for this block only, since the second registration below needs the
        // write lock on the same registry.
        auto view = registry->read();
        const reg::Registry& r = **view;
        for (std::string_view name :
             {"px4/initialize", "px4/command/arm_disarm", "px4/command/takeoff", "px4/command/land",
              "px4/command/return_to_launch", "px4/command/reposition", "px4/command/reposition_enu",
              "px4/command/orbit", "px4/command/orbit_enu", "px4/command/hover", "px4/telemetry/attitude",
              "px4/telemetry/global_position", "px4/telemetry/local_position", "px4/telemetry/gps_sat",
              "px4/telemetry/battery", "px4/telemetry/link_status", "px4/on_log_message"}) {
            const reg::NodeEntry* entry = r.node_entry(name);
            // This has to be fatal, as the entry is dereferenced on the next line.
            ASSERT_NE(entry, nullptr) << name;
            EXPECT_EQ(reg::category_path_text(*entry->docs.category), "Robotics/PX4") << name;
        }
        const reg::NodeDocs& orbit = r.node_entry("px4/command/orbit")->docs;
        EXPECT_EQ(orbit.label, "PX4 Orbit");
        ASSERT_EQ(orbit.data_inputs.size(), 4u);
        EXPECT_EQ(orbit.data_inputs[3].name, "radius");
        const reg::NodeDocs& position = r.node_entry("px4/telemetry/global_position")->docs;
        ASSERT_EQ(position.data_outputs.size(), 5u);
        EXPECT_EQ(position.data_outputs[3].name, "vel");
        EXPECT_EQ(position.data_outputs[4].name, "hdg");
    }
    // The duplicate is found before the graph set-up is added, so a refused call leaves no second
    // set-up behind.
    auto again = register_px4_plugin(registry, loopback(), loopback(18570), nullptr);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "node with name `px4/initialize` already registered");
}

// A link held up (a busy machine) while its vehicle sends a burst of telemetry still reads the
// burst to its end: the acknowledgement sent last is not dropped, though commands go only once.
TEST_F(Px4Graph, ALinkHeldUpDuringABurstStillGetsTheAcknowledgementAtItsEnd) {
    constexpr int burst = 2000;  // heartbeats: some 2 MB of the socket's room, ten times the usual
    std::ifstream limit_file("/proc/sys/net/core/rmem_max");
    long rmem_max = 0;
    limit_file >> rmem_max;
    // The kernel caps a requested receive buffer at this limit, and under a lower cap the burst
    // could overflow the socket whatever the link does. If the file cannot be read the value stays
    // 0 and the test is skipped as well.
    if (rmem_max < link::receive_buffer_bytes) GTEST_SKIP() << "this system caps receive buffers at " << rmem_max << " bytes";
    RawPeer peer;
    // The fixture's connect is not used, because it starts the loop at once and the socket would
    // be drained during the burst.
    auto made = link::px4_connect(loopback(), peer.address(), nullptr, Uuid{}, ex);
    ASSERT_TRUE(made) << made.error().message();
    const std::shared_ptr<drone_commons::mavlink::gcs::Gcs> gcs = made->link.gcs();
    const SocketAddress to = gcs->endpoint().socket()->local_endpoint();
    // Nothing reads the link's socket yet: its loop has not started.
    const auto beat = frame_of(vehicle_heartbeat(true));
    // The datagrams wait in the kernel's buffer, in order, so the acknowledgement sent after them
    // is the last one the link reads.
    for (int i = 0; i < burst; ++i) peer.send_to(beat, to);
    mavlink_dialects::common::CommandAck ack{};
    ack.command = mavlink_dialects::common::MavCmd::NavTakeoff;
    ack.result = mavlink_dialects::common::MavResult::Accepted;
    peer.send_to(frame_of(ack), to);
    // Only from here on does the link read, and it must get through all the heartbeats before it
    // sees the acknowledgement.
    loop.emplace(support::async::spawn(ex, std::move(made->loop)));
    std::optional<mavlink_dialects::common::MavResult> got;
    // Polls for at most 1000 times 10 ms, some ten seconds of sleep. If the time runs out, the
    // empty optional compares unequal to Accepted and the check below fails.
    for (int i = 0; i < 1000 && !got; ++i) {
        got = gcs->ack_since(mavlink_dialects::common::MavCmd::NavTakeoff, 0);
        if (!got) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(got, mavlink_dialects::common::MavResult::Accepted);
}

TEST_F(Px4Graph, EveryGraphGetsTheAddressesAndTheLink) {
    RawPeer peer;
    connect(peer.address());
    auto resources = gr::GraphResources::make();
    // The variable is given a value first to show that the graph set-up overwrites it and does not
    // merely fill a gap.
    resources->resource<exec_graph_runner::nodes::variables::GlobalVariables>()->set(
        link::src_addr_variable, Value::make(std::string("replaced")));
    {
        auto view = registry->read();
        for (const auto& init : (**view).graph_initializers()) init(*resources);
    }
    {
        // The guard holds its shard's write lock, which another resource may share: released
        // before the next look-up.
        auto globals = resources->resource<exec_graph_runner::nodes::variables::GlobalVariables>();
        EXPECT_EQ(text_of(globals->get(link::src_addr_variable)), "127.0.0.1:0");  // the configured address
        EXPECT_EQ(text_of(globals->get(link::dst_addr_variable)), peer.address().address().to_string() + ":" +
                                                                     std::to_string(peer.address().port()));
    }
    auto held = resources->get_resource<Px4Link>();
    ASSERT_TRUE(held);
    // The graph holds a copy of the Px4Link, but both copies share one Gcs, and so one socket and
    // one state.
    EXPECT_EQ((**held).gcs(), link->gcs());
    // The peer has sent no heartbeat, so the link exists without being connected.
    EXPECT_EQ(support::text::debug(static_cast<const Px4Link&>(**held)), "Px4Link { connected: false }");
}

// ---- the command nodes ----

TEST_F(Px4Graph, CommandNodesFlyTheEmulatedVehicle) {
    fly_emulated();
    EXPECT_EQ(run("px4/initialize"), "ok");
    EXPECT_EQ(run("px4/command/takeoff"), "ok");
    EXPECT_TRUE(vehicle->in_air());
    // The z axis points down, so a height of 10 m reads as -10. The takeoff has no altitude input
    // here and ends near that height.
    EXPECT_NEAR(vehicle->state().position.z, -10.0f, 0.5f);

    // 10 m east, 20 m north, 5 m up (the local frame is north-east-down)
    EXPECT_EQ(run("px4/command/reposition_enu", {{"dx", 10.0}, {"dy", 20.0}, {"dz", 5.0}}), "ok");
    // The east and north offsets change places in the local frame: dy = 20 becomes x = 20, dx = 10
    // becomes y = 10, and dz = 5 takes z from -10 to -15.
    EXPECT_NEAR(vehicle->state().position.x, 20.0f, 0.2f);
    EXPECT_NEAR(vehicle->state().position.y, 10.0f, 0.2f);
    EXPECT_NEAR(vehicle->state().position.z, -15.0f, 0.2f);

    // The target is the home position at an absolute altitude of 500 m. Home lies at 488 m, so the
    // vehicle ends 12 m above it: x = 0, y = 0, z = -12.
    EXPECT_EQ(run("px4/command/reposition", {{"latitude", double{mock_home_latitude}},
                                             {"longitude", double{mock_home_longitude}},
                                             {"altitude", 500.0}}),
              "ok");
    EXPECT_NEAR(vehicle->state().position.x, 0.0f, 0.2f);
    EXPECT_NEAR(vehicle->state().position.y, 0.0f, 0.2f);
    EXPECT_NEAR(vehicle->state().position.z, -12.0f, 0.2f);

    EXPECT_EQ(run("px4/command/hover"), "ok");
    EXPECT_EQ(run("px4/command/land"), "ok");
    // There is no waiting before this check: the land node must not finish until the vehicle is
    // down.
    EXPECT_FALSE(vehicle->in_air());
    EXPECT_EQ(run("px4/command/arm_disarm", {{"arm", false}}), "ok");
    EXPECT_FALSE(vehicle->is_armed());
    EXPECT_TRUE(link->gcs()->is_connected());
}

TEST_F(Px4Graph, CommandNodesReportTheVehiclesRefusalAndSilence) {
    RawPeer peer;
    connect(peer.address());
    // Nobody heard yet.
    EXPECT_NE(run("px4/command/land").find("peer system not set"), std::string::npos);

    peer.send_to(frame_of(vehicle_heartbeat(false)), link_address());
    // The first heartbeat tells the link whom to command. It is handled on the runtime's threads,
    // so the test polls for up to three seconds.
    for (int i = 0; i < 300 && !link->gcs()->target(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(link->gcs()->target());

    // The vehicle refuses the hover's reposition.
    std::thread refuser([&] {
        // run() blocks until the node ends, so the answer has to come from a second thread. Other
        // datagrams of the link, such as heartbeats, are passed over, and either form of command
        // is accepted.
        auto command = peer.receive_until(
            [](const Decoded& d) { return d.message.is<common::CommandLong>() || d.message.is<common::CommandInt>(); });
        // A fatal failure here leaves only the lambda. No refusal is sent then, so the check for
        // Denied after the join fails too.
        ASSERT_TRUE(command);
        common::CommandAck ack{};
        // The acknowledgement names the reposition command, since that is what the hover node
        // sends and waits on.
        ack.command = common::MavCmd::DoReposition;
        ack.result = common::MavResult::Denied;
        ack.target_system = 254;
        ack.target_component = 190;
        peer.send_to(frame_of(ack), link_address());
    });
    const std::string refused = run("px4/command/hover");
    // The thread uses the peer by reference and must be joined before the test ends: destroying a
    // joinable std::thread terminates the program.
    refuser.join();
    EXPECT_NE(refused.find("command failed: Denied"), std::string::npos) << refused;

    // Arming waits five seconds for an acknowledgement that never comes.
    const std::string silent = run("px4/command/arm_disarm", {{"arm", true}});
    EXPECT_NE(silent.find("deadline has elapsed"), std::string::npos) << silent;
}

// ---- the telemetry and log nodes ----

// A graph of one telemetry node built as an agent builds it (executor channel and task list for
// the agent's state), its task running and its events read here.
struct TelemetryGraph {
    // The resources come first and the running tasks last, so on destruction the tasks' handles go
    // before the events, the graph and the resources.
    std::shared_ptr<gr::GraphResources> resources = gr::GraphResources::make();
    std::optional<gr::Graph> graph;
    std::optional<gr::ExecutorReceiver> events;
    std::vector<exec_graph_connector::agent::UserTask> queued;
    std::vector<support::async::JoinHandle<std::expected<void, exec_graph_toolbox::error::GraphError>>> tasks;
};

class Px4Telemetry : public Px4Graph {
protected:
    // Builds the node but does not start its task, so a test can send records in between. On a
    // failed build only the resources are set and the report is in error; next and start are then
    // of no use. Without the channel entry the build is expected to fail.
    TelemetryGraph build(std::string_view type, std::vector<gr::DocPin> outputs, bool with_channel = true) {
        TelemetryGraph t;
        // The same key must be used for the channel, the task list and the build, as it is how the
        // node finds both entries.
        const gr::StateKey key = gr::agent_state_key;
        if (with_channel) t.resources->resource<gr::ExecutorChannel>()->entries.insert(key, gr::ExecutorChannelEntry::make());
        t.resources->resource<exec_graph_connector::agent::ExecutorTasks>()->entries.insert(key, {});
        gr::GraphBuilder builder(registry);
        {
            auto view = registry->read();
            auto created = gr::create_node(builder, **view, "node", type, {}, outputs);
            // A non-fatal check, because this function returns a value.
            EXPECT_TRUE(created) << created.error().message();
        }
        auto built = graph.runtime.run(gr::build_graph(std::move(builder), t.resources, 0, key.word()));
        if (!built) {
            error = built.error().report();
            return t;
        }
        t.graph.emplace(std::move(*built));
        // The test takes the agent's place as the reader: the entry leaves the resources and its
        // receiver is kept for next().
        auto channel = t.resources->resource<gr::ExecutorChannel>()->entries.remove(key);
        t.events.emplace(std::move(channel->receiver));
        // The tasks the build queued are taken over unstarted, and start() decides when they run.
        t.queued = std::move(*t.resources->resource<exec_graph_connector::agent::ExecutorTasks>()->entries.remove(key));
        return t;
    }

    // Runs the node's task, as the agent task does once it starts.
    TelemetryGraph& start(TelemetryGraph& t) {
        for (auto& task : t.queued) t.tasks.push_back(support::async::spawn(ex, std::move(task)));
        // The tasks have been moved from, so a second start must not find them again.
        t.queued.clear();
        return t;
    }

    // The next event's values, as debug text.
    std::string next(TelemetryGraph& t) {
        // Waits until the node sends something, so a test whose event never comes hangs here
        // instead of failing.
        auto request = graph.runtime.run(t.events->recv());
        if (!request) return "<closed>";
        // A channel entry that is not a trigger gives "<log>", which matches none of the expected
        // values.
        const auto* trigger = std::get_if<gr::ExecutorTrigger>(&*request);
        if (!trigger) return "<log>";
        std::string text;
        for (const Value& v : trigger->values) text += (text.empty() ? "" : " ") + show(v);
        return text;
    }

    // The flow pin comes first, as in the node's own outputs; the data pins follow in the order in
    // which next() prints their values.
    std::vector<gr::DocPin> pins(std::initializer_list<std::pair<const char*, const char*>> outputs) {
        std::vector<gr::DocPin> out{{"flow", DataTypeId::flow()}};
        for (auto [name, type] : outputs) out.push_back({name, graph.type(type)});
        return out;
    }

    // The report of the last failed build. A later success does not clear it, so one check after
    // several builds covers them all.
    std::string error;
};

TEST_F(Px4Telemetry, EveryRecordStartsOneRunWithItsValuesWidenedExactly) {
    // No vehicle is needed: the tests put records straight into the link's channels, and nothing
    // is expected from this address.
    connect(loopback(9));
    const link::Px4TelemetryChannels& ch = *link->telemetry();

    // Each node is built before the first send, because a record sent before the build is never
    // delivered to it.
    TelemetryGraph attitude = build("px4/telemetry/attitude", pins({{"roll", "f64"}, {"pitch", "f64"}, {"yaw", "f64"},
                                                                    {"roll_speed", "f64"}, {"pitch_speed", "f64"},
                                                                    {"yaw_speed", "f64"}}));
    TelemetryGraph position = build("px4/telemetry/global_position",
                                    pins({{"lat", "f64"}, {"lon", "f64"}, {"alt", "f64"}, {"vel", "f64"}, {"hdg", "f64"}}));
    TelemetryGraph links = build("px4/telemetry/link_status", pins({{"messages_sent", "i64"}, {"messages_received", "i64"}}));
    TelemetryGraph texts = build("px4/on_log_message", pins({{"severity", "i64"}, {"text", "string"}}));
    TelemetryGraph satellites = build("px4/telemetry/gps_sat", pins({{"satellites_visible", "i64"}}));
    ASSERT_EQ(error, "");
    for (TelemetryGraph* t : {&attitude, &position, &links, &texts, &satellites}) start(*t);

    (void)ch.attitude.send({0.5f, -0.25f, 3.0f, 0.125f, 0.0f, -1.5f});
    // These values are exact in binary, so widening them to f64 leaves their short text unchanged.
    EXPECT_EQ(next(attitude), "0.5 -0.25 3.0 0.125 0.0 -1.5");
    (void)ch.global_position.send({47.397743f, 8.545594f, 488.5f, 2.5f, 655.35f});
    // A float such as 47.397743 is not exact, and as an f64 it prints with more digits. The
    // expected text is therefore made from the same widened float and not written out; 488.5 and
    // 2.5 are exact and can be.
    EXPECT_EQ(next(position), show(Value::make(double{47.397743f})) + " " +
                                  show(Value::make(double{8.545594f})) + " 488.5 2.5 " +
                                  show(Value::make(double{655.35f})));
    (void)ch.link_status.send({4294967295u, 7u});
    // The largest unsigned 32-bit count stays positive as i64; passed through a signed 32-bit type
    // it would come out as -1.
    EXPECT_EQ(next(links), "4294967295 7");
    (void)ch.status_text.send({6, "Takeoff detected"});
    EXPECT_EQ(next(texts), "6 \"Takeoff detected\"");
    (void)ch.gps.send(255u);
    EXPECT_EQ(next(satellites), "255");
}

TEST_F(Px4Telemetry, TwoNodesOfOneKindEachStartARun) {
    connect(loopback(9));
    TelemetryGraph a = build("px4/telemetry/battery", pins({{"battery_remaining", "i64"}}));
    TelemetryGraph b = build("px4/telemetry/battery", pins({{"battery_remaining", "i64"}}));
    ASSERT_EQ(error, "");
    start(a);
    start(b);
    (void)link->telemetry()->battery.send(57u);
    // One send serves both nodes, since each has its own receiver. If they shared a queue, only
    // one would get the 57 and the other read would wait forever.
    EXPECT_EQ(next(a), "57");
    EXPECT_EQ(next(b), "57");
}

TEST_F(Px4Telemetry, RecordsSentBeforeTheTaskRunsAreKeptUpToThirtyTwo) {
    connect(loopback(9));
    (void)link->telemetry()->battery.send(99u);  // before the build: never delivered
    // Both nodes subscribe here, after the 99 and before the loop, so each has the records 0 to 31
    // waiting.
    TelemetryGraph kept = build("px4/telemetry/battery", pins({{"battery_remaining", "i64"}}));
    TelemetryGraph lagging = build("px4/telemetry/battery", pins({{"battery_remaining", "i64"}}));
    ASSERT_EQ(error, "");
    // Neither task is running yet, so these 32 records fill the room exactly and nothing is lost.
    for (std::uint32_t i = 0; i < 32; ++i) (void)link->telemetry()->battery.send(i);
    start(kept);
    // The first value must be 0: a 99 here would mean that the node had received a record from
    // before its build.
    for (std::uint32_t i = 0; i < 32; ++i) EXPECT_EQ(next(kept), std::to_string(i));

    (void)link->telemetry()->battery.send(32u);  // the 33rd record the lagging task has not read
    start(lagging);
    // The outer result says whether the task could be joined, the inner one how the node ended.
    // The inner one must be an error: a lagging node stops and does not skip ahead in silence.
    auto ended = rt.run(lagging.tasks[0].join());
    ASSERT_TRUE(ended);
    ASSERT_FALSE(*ended);
    // 33 records were sent and 32 are kept, so the oldest, 0, was overwritten: lagged by 1.
    EXPECT_EQ(ended->error().message(), "channel lagged by 1");
}

TEST_F(Px4Telemetry, BuildFailures) {
    connect(loopback(9));
    (void)build("px4/telemetry/battery", pins({{"battery_remaining", "i64"}}), false);
    // The missing channel entry is found while the node is built, before any task exists.
    EXPECT_NE(error.find("failed to build node: channel is not available"), std::string::npos) << error;
}

// ---- the agent-scoped link ----

TEST_F(Px4Telemetry, AGraphWithoutTheLinkMakesOneFromItsVariables) {
    // An empty optional leaves the variable unset, which is reported differently from a value that
    // cannot be parsed.
    struct Case {
        std::optional<std::string> src;
        std::optional<std::string> dst;
        std::string error;
    };
    // In the first row both variables are at fault, and the error names the source. The second
    // shows that a host name is not resolved, as only numeric addresses are accepted; the third,
    // that the port is required.
    const Case cases[] = {
        {std::nullopt, "localhost:14540", "PX4_SRC_ADDR not set"},  // the source address is read first
        {"0.0.0.0:0", "localhost:14540", "PX4_DST_ADDR not valid"},
        {"127.0.0.1", "127.0.0.1:9", "PX4_SRC_ADDR not valid"},
        {"0.0.0.0:0", std::nullopt, "PX4_DST_ADDR not set"},
    };
    for (const Case& c : cases) {
        auto resources = gr::GraphResources::make();
        {
            auto globals = resources->resource<exec_graph_runner::nodes::variables::GlobalVariables>();
            if (c.src) globals->set(link::src_addr_variable, Value::make(*c.src));
            if (c.dst) globals->set(link::dst_addr_variable, Value::make(*c.dst));
        }
        // The block above has ended, so the guard on the globals is released before this call
        // looks the variables up.
        auto parts = link::get_or_create_px4_link(*resources, gr::agent_state_key, ex);
        ASSERT_FALSE(parts);
        EXPECT_EQ(parts.error().message(), c.error);
    }

    RawPeer peer;
    auto resources = gr::GraphResources::make();
    {
        auto globals = resources->resource<exec_graph_runner::nodes::variables::GlobalVariables>();
        globals->set(link::src_addr_variable, Value::make(std::string("127.0.0.1:0")));
        globals->set(link::dst_addr_variable, Value::make(link::address_text(peer.address())));
    }
    // Without a task list the link would have no loop: it is not kept.
    auto orphan = link::get_or_create_px4_link(*resources, gr::agent_state_key, ex);
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().message(), "tasks are not available for this state");
    // A link kept without its loop would be found by the next caller and never read its socket.
    EXPECT_FALSE(resources->get_resource<Px4Link>());

    auto fresh = gr::GraphResources::make();
    {
        auto globals = fresh->resource<exec_graph_runner::nodes::variables::GlobalVariables>();
        globals->set(link::src_addr_variable, Value::make(std::string("127.0.0.1:0")));
        globals->set(link::dst_addr_variable, Value::make(link::address_text(peer.address())));
    }
    // The only difference from the failing case above: this state has a task list, empty so far,
    // to take the link's loop.
    fresh->resource<exec_graph_connector::agent::ExecutorTasks>()->entries.insert(gr::agent_state_key, {});
    auto first = link::get_or_create_px4_link(*fresh, gr::agent_state_key, ex);
    ASSERT_TRUE(first) << first.error().message();
    auto second = link::get_or_create_px4_link(*fresh, gr::agent_state_key, ex);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->gcs, second->gcs);  // one socket, one loop
    // Exactly one queued task shows that the second call found the existing link and did not start
    // another loop.
    auto queued = fresh->resource<exec_graph_connector::agent::ExecutorTasks>()->entries.remove(gr::agent_state_key);
    ASSERT_EQ(queued->size(), 1u);
    // The loop, once running, heartbeats the vehicle at once.
    auto running = support::async::spawn(ex, std::move((*queued)[0]));
    // The heartbeat arriving at this peer also shows that the link took its destination from the
    // variable.
    EXPECT_TRUE(peer.receive_record<common::Heartbeat>());
}

// ---- the plugin's load ----

TEST(Px4PluginLoad, MockStartsTheEmulatedVehicleAndGivesGraphsItsAddress) {
    // The capture has to exist before the load, during which the listening line is logged.
    drone_commons::testing::LogCapture logs{"info"};
    drone_commons::testing::Runtime rt{2};
    // Both addresses are unspecified. The remote one is only a placeholder: the load replaces it
    // with the address the emulated vehicle was bound to.
    const SocketAddress any(asio::ip::address_v4::any(), 0);
    Px4Source source{"px4:mock", any, any, true};
    // The context has no simulated clock, so the vehicle flies in real time. The runtime is
    // declared before the result and therefore outlives the plugin's tasks.
    auto loaded = rt.run(px4_plugin_run(std::move(source), exec_graph_connector::plugins::PluginContext{}));
    ASSERT_TRUE(loaded) << loaded.error().message();
    // The cast holds because px4_plugin_run makes no other kind of plugin. The reference is valid
    // only until the reset at the end.
    const auto& plugin = static_cast<const Px4Plugin&>(**loaded);
    const SocketAddress vehicle = plugin.remote();
    EXPECT_EQ(vehicle.address().to_string(), "127.0.0.1");
    EXPECT_NE(vehicle.port(), 0);
    EXPECT_TRUE(logs.has("mavlink listening on udp://" + link::address_text(vehicle)));

    reg::RegistryHandle registry = exec_graph_connector::nodes::new_agent_registry();
    ASSERT_TRUE((*loaded)->init(registry));
    auto resources = gr::GraphResources::make();
    {
        auto view = registry->read();
        for (const auto& init : (**view).graph_initializers()) init(*resources);
    }
    {
        auto globals = resources->resource<exec_graph_runner::nodes::variables::GlobalVariables>();
        // The variable keeps port 0, although the link's socket has a real port by now.
        EXPECT_EQ(text_of(globals->get(link::src_addr_variable)), "0.0.0.0:0");  // as configured
        EXPECT_EQ(text_of(globals->get(link::dst_addr_variable)), link::address_text(vehicle));
    }
    // The emulated vehicle answers the link's heartbeats.
    const auto& gcs = plugin.link().gcs();
    // Waits up to five seconds for the first heartbeats to cross between the two tasks.
    for (int i = 0; i < 500 && !gcs->is_connected(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(support::text::debug(plugin.link()), "Px4Link { connected: true }");
    // The graph's copy of the link goes first, then the registry, whose graph set-up shares the
    // plugin's handle, so that the plugin is the last of the three to let go.
    resources.reset();
    registry = {};
    loaded->reset();  // ends the loop and the vehicle
}

}  // namespace
}  // namespace plugin_px4::testing
