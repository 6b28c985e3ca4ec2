// The emulated vehicle over loopback UDP against a peer played by hand: its answers to
// commands, mode changes and requests, its telemetry groups and their fields, status texts,
// several peers, and bad input.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "drone-commons/mavlink/px4.hpp"
#include "drone-commons/tests/support.hpp"
#include "drone-emu/lib.hpp"
#include "support/async/task.hpp"

namespace drone_emu {
namespace {

using namespace drone_commons::testing;
namespace px4 = drone_commons::mavlink::px4;
namespace custom_mode = px4::custom_mode;
using support::log::Level;
using common::MavCmd;

// Latitude and longitude are radians in single precision and altitude is metres, so a test that
// compares them with the degrees × 10^7 of the wire has to convert and allow for float rounding.
const px4::GeoPosition home{47.396347f * deg, 8.545599f * deg, 488.0f};

// Runs the vehicle loop as a task on the fixture's own runtime while the test body plays the
// ground station with blocking reads on a real loopback socket. The body also reads the vehicle
// object directly, so a test first waits for an acknowledgement or other message that shows its
// command was handled, then looks at the state. Members depend on their order: the socket is made
// from the runtime, and destruction in reverse releases the peer, task, vehicle and socket before
// the runtime they run on.
class VehicleLink : public ::testing::Test {
protected:
    // Declared first so that it is in place before anything can log and outlives the runtime. The
    // level is debug because one test compares debug lines.
    LogCapture logs{"debug"};
    Runtime rt{1};
    std::shared_ptr<UdpSocket> socket = loopback_socket(rt.io());
    std::shared_ptr<vehicle::EmulatedVehicle> vehicle = vehicle::emulated_vehicle_new(home.latitude, home.longitude, home.altitude, 3);
    // Empty until start() runs. An optional lets a test replace the loop by one with other
    // options.
    std::optional<support::async::JoinHandle<void>> task;
    RawPeer peer;

    // Both seeds, 3 for the vehicle and 4 for the loop, are fixed so that runs are comparable. A
    // loop that is already running must be aborted and joined before another start(), since
    // emplace drops its handle and both loops would drive the same vehicle and socket.
    void start(unsigned steps_per_tick = 1) {
        VehicleLoopOptions options;
        options.steps_per_tick = steps_per_tick;
        options.seed = 4;
        task.emplace(support::async::spawn(rt.executor(), vehicle_loop(socket, vehicle, 1, options)));
    }
    void SetUp() override { start(); }
    // Aborting alone is not enough: the runtime must run until the join completes, so that the
    // loop has let go of the socket and vehicle before they are destroyed or handed to another
    // loop.
    void TearDown() override {
        task->abort();
        rt.run(task->join());
    }

    template <class R>
    void send(const R& record, const RawPeer& from) {
        // The sender is system 255, component 190, the ids that acknowledgements and mission
        // counts are expected to be addressed to.
        from.send_to(frame_of(record, 255, 190), socket->local_endpoint());
    }
    template <class R>
    void send(const R& record) {
        send(record, peer);
    }
    void send_datagram(const Bytes& bytes, const RawPeer& from) { from.send_to(bytes, socket->local_endpoint()); }

    // Parameters that are not passed stay zero, and 3 to 6 cannot be set here. The target ids 1
    // and 1 match the ids in the vehicle's own frames.
    static common::CommandLong command_long(MavCmd command, float p1 = 0, float p2 = 0, float p7 = 0) {
        common::CommandLong c{};
        c.target_system = 1;
        c.target_component = 1;
        c.command = command;
        c.param1 = p1;
        c.param2 = p2;
        c.param7 = p7;
        return c;
    }
    // The acknowledgement of `command`; the messages read on the way are appended to `seen`.
    std::optional<common::CommandAck> ack_of(MavCmd command, std::vector<Decoded>* seen = nullptr,
                                             const RawPeer* from = nullptr) {
        // Matching on the command lets telemetry and acknowledgements of earlier commands pass by.
        // What is read on the way is used up, so a test that needs those messages must hand in
        // `seen`.
        auto d = (from ? *from : peer).receive_until(
            [&](const Decoded& x) {
                const auto* a = x.message.get_if<common::CommandAck>();
                return a != nullptr && a->command == command;
            },
            10s, seen);
        // Ten seconds without a match give an empty result, which callers check with ASSERT_TRUE
        // before they dereference it.
        if (!d) return std::nullopt;
        return *d->message.get_if<common::CommandAck>();
    }
    // The names of the messages `seen` holds, in order.
    static std::vector<std::string> names(const std::vector<Decoded>& seen) {
        std::vector<std::string> out;
        for (const auto& d : seen) out.push_back(d.message.name());
        return out;
    }
};

TEST_F(VehicleLink, APeerWithoutHeartbeatGetsItsCommandThenOneSecondOfTelemetryThenNothing) {
    // The peer sends one command and no heartbeat. Altitude 50 goes in as param7, yet the target
    // checked below is 10 m up.
    send(command_long(MavCmd::NavTakeoff, 0, 0, 50.0f));  // the altitude is not taken
    std::vector<Decoded> seen;
    // The loop ends after 1.5 s of silence. That is longer than the one-second telemetry period,
    // so a second group would still be caught and break the exact list below.
    while (auto datagram = peer.receive(1500ms))
        for (auto& d : decode_all(*datagram)) seen.push_back(d);
    ASSERT_FALSE(seen.empty());
    // The exact order matters: the acknowledgement comes before the telemetry, and the slow group
    // runs from Heartbeat to TimeEstimateToTarget, with no fast message such as Attitude in it.
    // Other tests use that last message as the end marker of a group.
    EXPECT_EQ(names(seen), (std::vector<std::string>{"CommandAck", "Heartbeat", "Altitude", "EscInfo", "EscStatus",
                                                     "ExtendedSysState", "LinkNodeStatus", "MissionCurrent",
                                                     "OpenDroneIdLocation", "OpenDroneIdSystem", "ScaledPressure",
                                                     "SysStatus", "BatteryStatus", "CurrentMode", "HomePosition",
                                                     "EstimatorStatus", "TimeEstimateToTarget"}));
    const auto& ack = *seen[0].message.get_if<common::CommandAck>();
    EXPECT_EQ(ack.result, common::MavResult::Accepted);
    EXPECT_EQ(ack.target_system, 255);
    EXPECT_EQ(ack.target_component, 190);
    EXPECT_EQ(seen[0].frame.system_id, 1);
    EXPECT_EQ(seen[0].frame.component_id, 1);
    EXPECT_EQ(vehicle->custom_mode(), custom_mode::takeoff);
    // The z axis points down, so 10 m above home is -10.
    EXPECT_NEAR(vehicle->state().target.z, -10.0f, 1e-6f);

    // the handler ended: the next datagram starts a new one, with a new endpoint
    send(gcs_heartbeat());
    // A ground station heartbeat gets no acknowledgement, so the vehicle's heartbeat is the first
    // frame of the new endpoint and carries sequence 0.
    auto hb = peer.receive_until([](const Decoded& d) { return d.message.is<common::Heartbeat>(); });
    ASSERT_TRUE(hb);
    EXPECT_EQ(hb->frame.sequence, 0) << "a new endpoint numbers from 0";
}

TEST_F(VehicleLink, ArmingIsAcknowledgedAndAnnouncedToEveryPeer) {
    RawPeer second;
    send(gcs_heartbeat());
    send(gcs_heartbeat(), second);
    // A heartbeat received by each peer proves that its handler exists. Arming before that could
    // announce the text while the second peer had no handler to pass it on.
    ASSERT_TRUE(peer.receive_record<common::Heartbeat>());
    ASSERT_TRUE(second.receive_record<common::Heartbeat>());

    send(command_long(MavCmd::ComponentArmDisarm, 1.0f));
    const auto ack = ack_of(MavCmd::ComponentArmDisarm);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->result, common::MavResult::Accepted);
    EXPECT_TRUE(vehicle->is_armed());
    for (const RawPeer* p : {&peer, &second}) {
        auto text = p->receive_record<common::Statustext>();
        ASSERT_TRUE(text);
        // The text has 25 characters, so it fits in one 50-byte field with a terminating NUL and
        // can be read as a C string. Such a short text has id 0 and chunk 0.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(text->text.data())), "Armed by external command");
        EXPECT_EQ(text->severity, common::MavSeverity::Info);
        EXPECT_EQ(text->id, 0);
        EXPECT_EQ(text->chunk_seq, 0);
    }
    // One arming gives two log lines because two peers are connected.
    EXPECT_EQ(logs.count("Armed by external command"), 2u) << "logged by each peer handler under drone_emu";

    // a command from the second peer moves the same vehicle
    send(command_long(MavCmd::NavTakeoff), second);
    // The acknowledgement goes to the peer that sent the command, so it is read from the second
    // socket.
    ASSERT_TRUE(ack_of(MavCmd::NavTakeoff, nullptr, &second));
    EXPECT_EQ(vehicle->custom_mode(), custom_mode::takeoff);
}

// ack_of collects what arrives before the acknowledgement, and the reply is searched for among
// those messages. A reply sent after its acknowledgement would therefore fail the test.
TEST_F(VehicleLink, MessageRequestsAreAnsweredBeforeTheirAcknowledgement) {
    send(gcs_heartbeat());
    struct Case {
        // The first parameter is the id of the requested message. The second is the mode index,
        // which matters for message 435 here.
        float p1, p2;
        const char* reply;  // nullptr: none
        common::MavResult result;
    };
    // The rows probe the edges. 300.5 must be refused and not cut down to 300. Mode indices count
    // from 1 to 17, so 5 is served while 0 and 18 are refused. Message 33, GLOBAL_POSITION_INT, is
    // part of the telemetry but is not served on request.
    const Case cases[] = {
        {300, 0, "ProtocolVersion", common::MavResult::Accepted},
        {300.5f, 0, nullptr, common::MavResult::Unsupported},
        {435, 5, "AvailableModes", common::MavResult::Accepted},
        {435, 18, nullptr, common::MavResult::Unsupported},
        {435, 0, nullptr, common::MavResult::Unsupported},
        {148, 0, "AutopilotVersion", common::MavResult::Accepted},
        {280, 0, "GimbalManagerInformation", common::MavResult::Accepted},
        {397, 0, "ComponentMetadata", common::MavResult::Accepted},
        {33, 0, nullptr, common::MavResult::Unsupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.p1 << " " << c.p2);
        send(command_long(MavCmd::RequestMessage, c.p1, c.p2));
        std::vector<Decoded> seen;
        const auto ack = ack_of(MavCmd::RequestMessage, &seen);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->result, c.result);
        const Decoded* reply = nullptr;
        // Telemetry can arrive between request and acknowledgement, so the reply is picked by name
        // and other messages are passed over.
        for (const auto& d : seen)
            if (c.reply != nullptr && std::string_view(d.message.name()) == c.reply) reply = &d;
        // Checks both directions: an expected reply must be there, and a row without one passes as
        // long as `reply` stays null.
        EXPECT_EQ(reply != nullptr, c.reply != nullptr);
        if (const auto* v = reply ? reply->message.get_if<common::ProtocolVersion>() : nullptr) {
            EXPECT_EQ(v->version, 200);
            EXPECT_EQ(v->min_version, 100);
            EXPECT_EQ(v->max_version, 200);
        }
        if (const auto* m = reply ? reply->message.get_if<common::AvailableModes>() : nullptr) {
            EXPECT_EQ(m->mode_index, 5);
            EXPECT_EQ(m->number_modes, 17);
            EXPECT_EQ(m->custom_mode, 0x03040000u);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->mode_name.data())), "Hold");
        }
        if (const auto* a = reply ? reply->message.get_if<common::AutopilotVersion>() : nullptr) {
            EXPECT_EQ(a->capabilities.raw(), 0x000FFFFFu);
            EXPECT_EQ(a->flight_sw_version, 0x010F0080u);
            EXPECT_EQ(a->os_sw_version, 0x060657FFu);
            // The uid is required to be nonzero; its value is left open.
            EXPECT_NE(a->uid, 0u);
        }
    }
    // The log shows the parameter as it was sent, with its fraction, so a refused 300.5 can be
    // told from 300.
    EXPECT_TRUE(logs.has("unsupported message request: 300.5"));
    EXPECT_TRUE(logs.has("unsupported message request: 33"));
}

TEST_F(VehicleLink, UnhandledCommandsAreAcknowledgedAsUnsupported) {
    send(gcs_heartbeat());
    // The same request succeeds as COMMAND_LONG in the test above but is refused as COMMAND_INT.
    // Its target ids stay 0, and an answer is still expected.
    common::CommandInt request{};
    request.command = MavCmd::RequestMessage;
    request.param1 = 300;
    send(request);
    auto ack = ack_of(MavCmd::RequestMessage);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->result, common::MavResult::Unsupported);

    send(command_long(MavCmd::DoSetMode, 1, 4));
    ack = ack_of(MavCmd::DoSetMode);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->result, common::MavResult::Unsupported);

    send(command_long(MavCmd::RequestCameraInformation));
    ack = ack_of(MavCmd::RequestCameraInformation);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->result, common::MavResult::Unsupported);

    const auto px4_lines = logs.messages(px4::log_target, Level::debug);
    // Three commands are refused but two debug lines are expected: the camera request is answered
    // as unsupported without such a line.
    EXPECT_EQ(px4_lines, (std::vector<std::string>{"unexpected command int: RequestMessage",
                                                   "unexpected command long: DoSetMode"}));
}

TEST_F(VehicleLink, CommandIntPositionsAreDegreesTimesTenMillion) {
    send(gcs_heartbeat());
    common::CommandInt reposition{};
    reposition.command = MavCmd::DoReposition;
    // 473966000 stands for 47.3966°, about 0.00025° north of home. At roughly 111 km per degree
    // that makes 28 m. The z field is plain metres: 520 is 32 m above home's 488, hence a target z
    // of -32.
    reposition.x = 473966000;
    reposition.y = 85459000;
    reposition.z = 520.0f;
    send(reposition);
    ASSERT_TRUE(ack_of(MavCmd::DoReposition));
    const auto s = vehicle->state();
    EXPECT_EQ(s.custom_mode, custom_mode::position);
    // The wide tolerance covers the single-precision radians: near this latitude one float step is
    // about 0.4 m on the ground.
    EXPECT_NEAR(s.target.x, 28.1f, 0.5f);   // 0.0002534° north
    EXPECT_NEAR(s.target.y, 22.6f, 0.5f);   // 0.000301° east
    EXPECT_NEAR(s.target.z, -32.0f, 0.01f);
}

TEST_F(VehicleLink, ParametersMissionsAndModes) {
    send(gcs_heartbeat());
    send(common::ParamRequestList{1, 1});
    std::vector<common::ParamValue> params;
    // The parameters come mixed with telemetry, so they are read one record at a time. If one is
    // missing, the failure prints how many had arrived.
    while (params.size() < 40) {
        auto p = peer.receive_record<common::ParamValue>();
        ASSERT_TRUE(p) << params.size();
        params.push_back(*p);
    }
    const auto name = [](const common::ParamValue& p) {
        // A parameter name fills up to 16 bytes and has no NUL when it uses them all, so the
        // length search must stop at 16.
        return std::string(reinterpret_cast<const char*>(p.param_id.data()), strnlen(reinterpret_cast<const char*>(p.param_id.data()), 16));
    };
    for (std::size_t i = 0; i < params.size(); ++i) {
        // Indices must run from 0 to 39 in order without gaps, and every record must repeat the
        // full count of 40.
        EXPECT_EQ(params[i].param_index, i);
        EXPECT_EQ(params[i].param_count, 40);
    }
    EXPECT_EQ(name(params[0]), "BAT1_N_CELLS");
    // Integer parameters travel as their raw bits in the float field, so they have to be bit-cast
    // and not converted. Read as a float, the bits of 4 would be about 5.6e-45, and those of
    // -4194304 further down (0xFFC00000) are a NaN, which does not even equal itself.
    EXPECT_EQ(std::bit_cast<std::int32_t>(params[0].param_value), 4);
    EXPECT_EQ(name(params[8]), "COM_RC_IN_MODE");
    // The same name stands at index 8 and at index 16. The list keeps both entries, and both count
    // towards the 40, so removing the duplicate would shift the later indices.
    EXPECT_EQ(name(params[16]), "COM_RC_IN_MODE");
    EXPECT_EQ(std::bit_cast<std::int32_t>(params[16].param_value), 1);
    EXPECT_EQ(std::bit_cast<std::int32_t>(params[9].param_value), -4194304) << "COM_FLTMODE1";
    EXPECT_EQ(params[1].param_value, 4.05f);
    EXPECT_EQ(params[1].param_type, common::MavParamType::Real32);
    EXPECT_EQ(name(params[22]), "MAV_SYS_ID");
    EXPECT_EQ(std::bit_cast<std::int32_t>(params[22].param_value), 1);
    EXPECT_EQ(name(params[39]), "SYS_AUTOSTART");

    common::MissionRequestList missions{};
    // A type other than the zero default shows that the answer repeats the type that was asked
    // for.
    missions.mission_type = common::MavMissionType::Fence;
    send(missions);
    const auto count = peer.receive_record<common::MissionCount>();
    ASSERT_TRUE(count);
    EXPECT_EQ(count->count, 0);
    EXPECT_EQ(count->mission_type, common::MavMissionType::Fence);
    EXPECT_EQ(count->target_system, 255);
    EXPECT_EQ(count->target_component, 190);

    common::SetMode set_mode{};
    // (a request answered after the mode change tells that it was handled; no mode is acknowledged)
    set_mode.custom_mode = 0x00040000;  // not a mode it takes
    send(set_mode);
    send(command_long(MavCmd::RequestMessage, 300));
    std::vector<Decoded> seen;
    ASSERT_TRUE(ack_of(MavCmd::RequestMessage, &seen));
    EXPECT_EQ(vehicle->custom_mode(), custom_mode::hold);
    set_mode.custom_mode = custom_mode::land;
    send(set_mode);
    send(command_long(MavCmd::RequestMessage, 300));
    ASSERT_TRUE(ack_of(MavCmd::RequestMessage, &seen));
    EXPECT_EQ(vehicle->custom_mode(), custom_mode::land);
    // `seen` spans both mode changes, so an acknowledgement for either of them would show up here.
    for (const auto& d : seen) {
        const auto* ack = d.message.get_if<common::CommandAck>();
        EXPECT_TRUE(ack == nullptr || ack->command == MavCmd::RequestMessage) << "SET_MODE is not acknowledged";
    }
}

TEST_F(VehicleLink, TelemetryFieldsOfAVehicleOnTheGround) {
    send(gcs_heartbeat());
    std::vector<Decoded> seen;
    // three slow ticks: the battery status goes out on the first and third
    for (int beat = 0; beat < 3; ++beat) {
        // TimeEstimateToTarget ends the slow group, so waiting for it collects a whole group each
        // time. The heartbeat after it keeps the handler alive, because a silent peer is dropped
        // after one slow tick.
        ASSERT_TRUE(peer.receive_until([](const Decoded& d) { return d.message.is<common::TimeEstimateToTarget>(); },
                                       3000ms, &seen));
        send(gcs_heartbeat());
    }
    std::vector<int> battery_in_beat;
    int beat = -1;
    for (const auto& d : seen) {
        // Each heartbeat opens a new beat. Starting at -1 keeps a battery message that came before
        // the first heartbeat from indexing an empty vector.
        if (d.message.is<common::Heartbeat>()) battery_in_beat.push_back(0), ++beat;
        if (d.message.is<common::BatteryStatus>() && beat >= 0) battery_in_beat[static_cast<std::size_t>(beat)] = 1;
    }
    EXPECT_EQ(battery_in_beat, (std::vector<int>{1, 0, 1}));

    for (const auto& d : seen) {
        const auto& m = d.message;
        if (const auto* hb = m.get_if<common::Heartbeat>()) {
            EXPECT_EQ(hb->base_mode.raw(), 0x1D);
            EXPECT_EQ(hb->system_status, common::MavState::Standby);
            EXPECT_EQ(hb->type_, common::MavType::Quadrotor);
            EXPECT_EQ(hb->autopilot, common::MavAutopilot::Px4);
            EXPECT_EQ(hb->custom_mode, custom_mode::hold);
        } else if (const auto* sys = m.get_if<common::SysStatus>()) {
            EXPECT_EQ(sys->voltage_battery, 16200);
            EXPECT_EQ(sys->battery_remaining, 100);
        } else if (const auto* h = m.get_if<common::HomePosition>()) {
            // degrees × 10^7 computed in single precision
            EXPECT_EQ(h->latitude, static_cast<std::int32_t>(home.latitude * 57.29578f * 1e7f));
            EXPECT_EQ(h->longitude, static_cast<std::int32_t>(home.longitude * 57.29578f * 1e7f));
            EXPECT_EQ(h->altitude, 488000);
            EXPECT_EQ(h->x, 0.0f);
            EXPECT_EQ((std::array{h->q[0], h->q[1], h->q[2], h->q[3]}), (std::array{1.0f, 0.0f, 0.0f, 0.0f}));
        } else if (const auto* s = m.get_if<common::ExtendedSysState>()) {
            EXPECT_EQ(s->landed_state, common::MavLandedState::OnGround);
        } else if (const auto* servo = m.get_if<common::ServoOutputRaw>()) {
            EXPECT_EQ(servo->servo1_raw, 900);
            EXPECT_EQ(servo->servo4_raw, 900);
            EXPECT_EQ(servo->servo5_raw, 0);
        } else if (const auto* gps = m.get_if<common::GpsRawInt>()) {
            // pointing north, within the attitude's noise: just under 360° or just over 0°
            EXPECT_TRUE(gps->yaw >= 35990 || gps->yaw <= 10) << gps->yaw;
            EXPECT_EQ(gps->satellites_visible, 10);
            EXPECT_NEAR(gps->lat, 473963470, 40);
        } else if (const auto* pos = m.get_if<common::GlobalPositionInt>()) {
            EXPECT_TRUE(pos->hdg >= 35990 || pos->hdg <= 10) << pos->hdg;
            // Millimetres: the noise may move the reading by up to 5 cm.
            EXPECT_NEAR(pos->relative_alt, 0, 50);
        } else if (const auto* link = m.get_if<common::LinkNodeStatus>()) {
            EXPECT_GT(link->messages_sent, 0u);
            // At least one, because the heartbeat that opened the handler has already been
            // received.
            EXPECT_GE(link->messages_received, 1u);
        }
    }
}

TEST_F(VehicleLink, TelemetryFieldsOfAnArmedVehicleTenMetresUp) {
    // SetUp has already started a loop at normal speed. It must end before the faster one takes
    // over the same socket and vehicle.
    TearDown();
    start(8);  // fly fast
    send(gcs_heartbeat());
    send(command_long(MavCmd::ComponentArmDisarm, 1.0f));
    send(command_long(MavCmd::NavTakeoff));
    // The vehicle is in Hold before take-off too. Waiting for this acknowledgement ensures the
    // mode has left Hold; otherwise the polling loop below could stop at once with the vehicle on
    // the ground.
    ASSERT_TRUE(ack_of(MavCmd::NavTakeoff));
    const auto end = std::chrono::steady_clock::now() + 10s;
    // The mode returns to Hold when the climb arrives. The heartbeats sent meanwhile keep the
    // peer's handler from ending.
    while (vehicle->custom_mode() != custom_mode::hold && std::chrono::steady_clock::now() < end) {
        send(gcs_heartbeat());
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(vehicle->custom_mode(), custom_mode::hold);
    send(gcs_heartbeat());
    std::vector<Decoded> seen;
    ASSERT_TRUE(peer.receive_until([](const Decoded& d) { return d.message.is<common::TimeEstimateToTarget>(); }, 3000ms,
                                   &seen));
    // The servo outputs belong to the fast groups and not to the slow one awaited above, so they
    // need a wait of their own.
    ASSERT_TRUE(peer.receive_until([](const Decoded& d) { return d.message.is<common::ServoOutputRaw>(); }, 3000ms, &seen));
    // The checks sit in branches that run when their message is present; these flags prove that
    // all three were reached.
    bool altitude = false, servo = false, state = false;
    for (const auto& d : seen) {
        if (const auto* hb = d.message.get_if<common::Heartbeat>()) {
            // 0x9D is 0x1D, the value on the ground, plus 0x80, the MAVLink flag for an armed
            // vehicle.
            EXPECT_EQ(hb->base_mode.raw(), 0x9D);
            EXPECT_EQ(hb->system_status, common::MavState::Active);
        } else if (const auto* a = d.message.get_if<common::Altitude>()) {
            EXPECT_NEAR(a->altitude_relative, 10.0f, 0.05f);
            EXPECT_NEAR(a->altitude_local, 10.0f, 0.05f);
            altitude = true;
        } else if (const auto* s = d.message.get_if<common::ExtendedSysState>()) {
            EXPECT_EQ(s->landed_state, common::MavLandedState::InAir);
            state = true;
        } else if (const auto* o = d.message.get_if<common::ServoOutputRaw>()) {
            EXPECT_NEAR(o->servo1_raw, 1490, 50);
            EXPECT_NEAR(o->servo3_raw, 1490, 50);
            servo = true;
        }
    }
    EXPECT_TRUE(altitude && servo && state);
}

TEST_F(VehicleLink, GarbageCostsASlowTickAndNothingElse) {
    // garbage from one address: a handler is made, answers with one second of telemetry and ends
    RawPeer noisy;
    Bytes garbage(700);
    // A repeatable pattern: 7, 138, 13 and so on modulo 256. As 131 is odd, it passes through all
    // 256 values before it repeats.
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 131 + 7);
    // 0xFD and 0xFE are the start bytes of MAVLink 2 and MAVLink 1, so the parser is lured into
    // frames that do not hold up and must find its way out again.
    garbage[100] = 0xFD;
    garbage[300] = 0xFE;
    send_datagram(garbage, noisy);
    ASSERT_TRUE(noisy.receive_record<common::Heartbeat>());

    // a well-behaved peer is served all the while, and the frame after the garbage counts
    send_datagram(concat({garbage, frame_of(gcs_heartbeat(), 255, 190), garbage}), peer);
    ASSERT_TRUE(peer.receive_record<common::Heartbeat>());
    send(command_long(MavCmd::NavLand));
    const auto ack = ack_of(MavCmd::NavLand);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->result, common::MavResult::Accepted);
    std::this_thread::sleep_for(1500ms);
    send(gcs_heartbeat());
    // Attitude is a fast message, which a peer without heartbeats does not get, so receiving it
    // shows full service.
    ASSERT_TRUE(peer.receive_record<common::Attitude>()) << "the peer is still served";
    // First empties what the handler had already sent. The 1.2 s of silence required afterwards is
    // longer than the one-second slow period, so a live handler would have been heard.
    while (noisy.receive(100ms)) {
    }
    EXPECT_FALSE(noisy.receive(1200ms)) << "the garbage's handler ended";
}

// ---------------------------------------------------------------------------------------------
// Status texts of the vehicle, split into chunks

TEST(VehicleStatusTexts, LongTextsGoOutInChunksThatShareOneId) {
    Runtime rt{1};
    RawPeer peer;
    auto socket = loopback_socket(rt.io());
    // The endpoint is used directly, without a vehicle loop. No telemetry mixes in, which gives
    // the silence check after each text its meaning.
    px4::VehicleEndpoint endpoint(std::chrono::steady_clock::now(), socket, peer.address(), 1);
    struct Case {
        std::size_t length;
        std::vector<std::pair<std::uint16_t, std::uint8_t>> chunks;  // (id, chunk_seq)
    };
    // A chunk holds 50 bytes and the text's NUL counts. 49 + 1 = 50 fits in one message with id 0.
    // 50 + 1 = 51 needs two and 120 + 1 = 121 needs three, and both of these carry id 1.
    const Case cases[] = {
        {49, {{0, 0}}},
        {50, {{1, 0}, {1, 1}}},  // the second chunk holds only the NUL
        {120, {{1, 0}, {1, 1}, {1, 2}}},
    };
    for (const Case& c : cases) {
        std::string text(c.length, 'x');
        rt.run(endpoint.send_status_text(text));
        std::string joined;
        for (const auto& [id, seq] : c.chunks) {
            auto m = peer.receive_record<common::Statustext>();
            ASSERT_TRUE(m) << c.length;
            EXPECT_EQ(m->id, id) << c.length;
            EXPECT_EQ(m->chunk_seq, seq) << c.length;
            EXPECT_EQ(m->severity, common::MavSeverity::Info);
            // Appends the whole field, NUL and padding included, so that the terminator can be
            // checked at its exact place. For length 50 the joined text has 100 bytes and the NUL
            // is the first byte of the second chunk.
            joined.append(reinterpret_cast<const char*>(m->text.data()), m->text.size());
        }
        EXPECT_EQ(joined.substr(0, c.length), text);
        EXPECT_EQ(joined[c.length], '\0');
        // No further chunk may follow, and the next case starts with an empty socket.
        EXPECT_FALSE(peer.receive(100ms)) << c.length;
    }
}

}  // namespace
}  // namespace drone_emu
