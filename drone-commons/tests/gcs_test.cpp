// The ground-station client's handling of received messages: learning the vehicle, the source
// filter, the telemetry handlers, the broadcast; and commands before any vehicle is known.
#include "drone-commons/mavlink/gcs.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "drone-commons/tests/support.hpp"
#include "support/text/number.hpp"

namespace drone_commons::mavlink::gcs {
namespace {

using namespace drone_commons::testing;
using support::log::Level;

class Client : public ::testing::Test {
protected:
    Runtime rt{1};
    RawPeer vehicle;
    std::shared_ptr<UdpSocket> socket = loopback_socket(rt.io());
    std::shared_ptr<Gcs> gcs = gcs_new(socket, vehicle.address());
    LogCapture logs;

    // What a subscription holds now, as message names.
    static std::vector<std::string> pending(Subscription& sub) {
        std::vector<std::string> out;
        while (auto m = sub.try_recv()) out.push_back(m->has_value() ? (*m)->name() : m->error().message());
        return out;
    }
};

TEST_F(Client, TheFirstHeartbeatChoosesTheVehicleAndEveryoneElseIsIgnored) {
    int heartbeats = 0;
    gcs->set_heartbeat_handler([&](std::uint8_t system_id, std::uint8_t type, std::uint8_t base_mode,
                                   std::uint32_t custom_mode, std::uint8_t status) {
        ++heartbeats;
        EXPECT_TRUE(gcs->is_connected()) << "the link is connected before anyone hears of the vehicle";
        EXPECT_TRUE(gcs->target());
        EXPECT_EQ(system_id, 3);
        EXPECT_EQ(type, 2);
        EXPECT_EQ(base_mode, 0x9D);
        EXPECT_EQ(custom_mode, 0x03040000u);
        EXPECT_EQ(status, 4);
    });
    Subscription sub = gcs->subscribe();

    common::Attitude attitude{};
    gcs->handle_message(9, 9, attitude);  // before any heartbeat: passes
    EXPECT_FALSE(gcs->target());
    gcs->handle_message(3, 1, vehicle_heartbeat(true));
    EXPECT_EQ(gcs->target(), (VehicleId{3, 1}));
    EXPECT_TRUE(gcs->is_connected());

    gcs->handle_message(4, 1, vehicle_heartbeat(false));  // another system
    gcs->handle_message(3, 2, attitude);                  // the system, another component
    gcs->handle_message(3, 1, attitude);
    EXPECT_EQ(heartbeats, 1);
    EXPECT_EQ(gcs->target(), (VehicleId{3, 1})) << "set once, never changed";
    EXPECT_EQ(pending(sub), (std::vector<std::string>{"Attitude", "Heartbeat", "Attitude"}));
    EXPECT_EQ(logs.messages(log_target, Level::debug),
              (std::vector<std::string>{"message from unknown system: 4:1", "message from unknown system: 3:2"}));
}

TEST_F(Client, AHeartbeatFromAnotherSystemDoesNotKeepTheLinkAlive) {
    const auto t0 = std::chrono::steady_clock::now();
    gcs->handle_message(1, 1, vehicle_heartbeat(false));
    gcs->endpoint().apply_peer_timeout(t0 + 4s);
    ASSERT_TRUE(gcs->is_connected());
    gcs->handle_message(2, 1, vehicle_heartbeat(false));
    gcs->endpoint().apply_peer_timeout(std::chrono::steady_clock::now() + 5s + 1ms);
    EXPECT_FALSE(gcs->is_connected());
}

TEST_F(Client, TelemetryReachesItsHandlersInTheirUnits) {
    std::vector<std::string> calls;
    gcs->set_gps_raw_int_handler([&](std::uint8_t sats) { calls.push_back("gps " + std::to_string(sats)); });
    gcs->set_battery_status_handler([&](std::int8_t r) { calls.push_back("battery " + std::to_string(r)); });
    gcs->set_attitude_handler([&](float r, float p, float y, float rs, float ps, float ys) {
        EXPECT_EQ((std::array{r, p, y, rs, ps, ys}), (std::array{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}));
        calls.push_back("attitude");
    });
    gcs->set_global_position_int_handler([&](float lat, float lon, float alt, float speed, float hdg) {
        EXPECT_EQ(lat, 473963470.0f / 1e7f);
        EXPECT_EQ(lon, 85455990.0f / 1e7f);
        EXPECT_EQ(alt, 498.125f);
        EXPECT_FLOAT_EQ(speed, 5.0f);  // all three axes: (3, 0, 4) m/s
        calls.push_back("position hdg " + support::text::display_f32(hdg));
    });
    gcs->set_local_position_ned_handler([&](float x, float y, float z, float vx, float vy, float vz) {
        EXPECT_EQ((std::array{x, y, z, vx, vy, vz}), (std::array{1.0f, 2.0f, -3.0f, 0.5f, 0.0f, -0.25f}));
        calls.push_back("local");
    });
    gcs->set_link_node_status_handler([&](std::uint32_t sent, std::uint32_t received) {
        calls.push_back("link " + std::to_string(sent) + "/" + std::to_string(received));
    });
    Subscription sub = gcs->subscribe();

    common::GpsRawInt gps{};
    gps.satellites_visible = 10;
    common::BatteryStatus battery{};
    battery.battery_remaining = 57;
    common::BatteryStatus unknown = battery;
    unknown.battery_remaining = -1;
    common::Attitude attitude{0, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    common::GlobalPositionInt position{};
    position.lat = 473963470;
    position.lon = 85455990;
    position.alt = 498125;
    position.relative_alt = 10125;
    position.vx = 300;
    position.vz = 400;
    position.hdg = 65535;  // no heading
    common::LocalPositionNed local{0, 1.0f, 2.0f, -3.0f, 0.5f, 0.0f, -0.25f};
    common::LinkNodeStatus link{};
    link.messages_sent = 120;
    link.messages_received = 7;

    gcs->handle_message(1, 1, gps);
    gcs->handle_message(1, 1, battery);
    gcs->handle_message(1, 1, unknown);
    gcs->handle_message(1, 1, attitude);
    gcs->handle_message(1, 1, position);
    gcs->handle_message(1, 1, local);
    gcs->handle_message(1, 1, link);
    EXPECT_EQ(calls, (std::vector<std::string>{"gps 10", "battery 57", "attitude", "position hdg 655.35", "local",
                                               "link 120/7"}));
    EXPECT_EQ(pending(sub).size(), 7u) << "every accepted message is forwarded, handled or not";
}

TEST_F(Client, AcknowledgementsAndUnexpectedMessagesAreLogged) {
    common::CommandAck ack{};
    ack.command = common::MavCmd::NavLand;
    ack.result = common::MavResult::Accepted;
    gcs->handle_message(1, 1, ack);
    common::MissionItemReached reached{};
    reached.seq = 3;
    gcs->handle_message(1, 1, reached);
    gcs->handle_message(1, 1, common::VfrHud{});  // a PX4 stream the client does not use: silent
    EXPECT_EQ(logs.messages(log_target, Level::debug),
              (std::vector<std::string>{"command ack NavLand: Accepted",
                                        "unexpected message: MissionItemReached(MissionItemReached { seq: 3 })"}));
}

TEST_F(Client, StatusTextsGoToTheEndpointsReassembly) {
    std::vector<std::string> texts;
    gcs->endpoint().set_status_text_handler([&](std::uint8_t, std::string t) { texts.push_back(std::move(t)); });
    common::Statustext m{};
    m.severity = common::MavSeverity::Info;
    const std::string_view hi = "Takeoff detected";
    std::copy(hi.begin(), hi.end(), m.text.begin());
    gcs->handle_message(1, 1, m);
    EXPECT_EQ(texts, (std::vector<std::string>{"Takeoff detected"}));
}

TEST_F(Client, SubscriptionsSeeOnlyWhatCameAfterThem) {
    gcs->handle_message(1, 1, common::Attitude{});  // nobody subscribed: dropped
    Subscription sub = gcs->subscribe();
    EXPECT_TRUE(pending(sub).empty());
    gcs->handle_message(1, 1, common::VfrHud{});
    EXPECT_EQ(pending(sub), (std::vector<std::string>{"VfrHud"}));

    // more than 64 behind: the receive reports the lag
    for (int i = 0; i < 70; ++i) gcs->handle_message(1, 1, common::Attitude{});
    auto lagged = sub.try_recv();
    ASSERT_TRUE(lagged && !lagged->has_value());
    EXPECT_EQ(lagged->error().message(), "channel lagged by 6");
}

// A position report of the vehicle, and the position it gives.
constexpr std::int32_t behind_lat = 473977000, behind_lon = 85456000, behind_alt_mm = 500000;

common::GlobalPositionInt position_report() {
    common::GlobalPositionInt m{};
    m.lat = behind_lat;
    m.lon = behind_lon;
    m.alt = behind_alt_mm;
    return m;
}

common::CommandAck accepted(common::MavCmd command) {
    common::CommandAck ack{};
    ack.command = command;
    ack.result = common::MavResult::Accepted;
    return ack;
}

common::ExtendedSysState landed_state(common::MavLandedState state) {
    common::ExtendedSysState m{};
    m.landed_state = state;
    return m;
}

common::CommandAck refused(common::MavCmd command) {
    common::CommandAck ack = accepted(command);
    ack.result = common::MavResult::Denied;
    return ack;
}

// `count` attitudes: more than the broadcast keeps pushes a subscriber that has not read them behind.
std::vector<common::CommonMessage> attitudes(int count) { return {static_cast<std::size_t>(count), common::Attitude{}}; }

std::vector<common::CommonMessage> operator+(std::vector<common::CommonMessage> a,
                                             const std::vector<common::CommonMessage>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using Start = CommandReceiver (*)(const std::shared_ptr<Gcs>&);

// A procedure held up on a busy machine. `before_send` is handed over in the handler that starts it
// (for a first step that waits for the vehicle); once the vehicle has received the procedure's
// `command`, `after_send` is handed over in one handler on the runtime's only thread, so that the
// task reads none of it until all of it is in. The procedure's result as text.
std::string run_held_up(Runtime& rt, RawPeer& vehicle, const std::shared_ptr<Gcs>& gcs, Start start,
                        const std::vector<common::CommonMessage>& before_send, common::MavCmd command,
                        const std::vector<common::CommonMessage>& after_send) {
    std::optional<CommandReceiver> result;
    const auto hand_over = [&](const std::vector<common::CommonMessage>& messages, bool starting) {
        std::promise<void> handed;
        asio::post(rt.io(), [&] {
            if (starting) result.emplace(start(gcs));
            for (const common::CommonMessage& m : messages) gcs->handle_message(1, 1, m);
            handed.set_value();
        });
        handed.get_future().wait();
    };
    hand_over(before_send, true);
    const auto sent = vehicle.receive_until([&](const Decoded& d) {
        const auto* l = d.message.get_if<common::CommandLong>();
        const auto* i = d.message.get_if<common::CommandInt>();
        return (l != nullptr && l->command == command) || (i != nullptr && i->command == command);
    });
    if (!sent) return "the command was not sent";
    hand_over(after_send, false);
    return command_text(rt.run(result->recv(), 10s));
}

// On a busy machine a procedure's task may first run, and read again after sending its command, only
// once the vehicle's stream has gone past the broadcast's 64 messages: here 70 attitudes come before
// each of those reads, and then the answers. It goes on with the oldest message still kept, finds the
// answers there and succeeds, rather than failing with the lag.
TEST_F(Client, AProcedureThatFellBehindTheBroadcastGoesOnWithTheMessagesKept) {
    gcs->handle_message(1, 1, vehicle_heartbeat(false));  // the vehicle is known
    struct Case {
        const char* name;
        Start start;
        std::vector<common::CommonMessage> before_send;  // after the attitudes
        common::MavCmd command;
        std::vector<common::CommonMessage> answers;
    };
    const Case cases[] = {
        {"takeoff", [](const std::shared_ptr<Gcs>& g) { return spawn_px4_command::takeoff(g); }, {},
         common::MavCmd::NavTakeoff,
         {accepted(common::MavCmd::NavTakeoff), vehicle_heartbeat(true), landed_state(common::MavLandedState::InAir)}},
        {"arm", [](const std::shared_ptr<Gcs>& g) { return spawn_px4_command::arm_disarm(g, true); }, {},
         common::MavCmd::ComponentArmDisarm, {accepted(common::MavCmd::ComponentArmDisarm), vehicle_heartbeat(true)}},
        {"land", [](const std::shared_ptr<Gcs>& g) { return spawn_px4_command::land(g); }, {}, common::MavCmd::NavLand,
         {accepted(common::MavCmd::NavLand), landed_state(common::MavLandedState::OnGround)}},
        {"reposition",
         [](const std::shared_ptr<Gcs>& g) {
             return spawn_px4_command::reposition(g, static_cast<float>(behind_lat) / 1e7f,
                                                  static_cast<float>(behind_lon) / 1e7f,
                                                  static_cast<float>(behind_alt_mm) / 1000.0f);
         },
         {}, common::MavCmd::DoReposition, {accepted(common::MavCmd::DoReposition), position_report()}},
        {"reposition_enu", [](const std::shared_ptr<Gcs>& g) { return spawn_px4_command::reposition_enu(g, 0, 0, 0); },
         {position_report()}, common::MavCmd::DoReposition,
         {accepted(common::MavCmd::DoReposition), position_report()}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_held_up(rt, vehicle, gcs, c.start, attitudes(70) + c.before_send, c.command,
                              attitudes(70) + c.answers),
                  "success")
            << c.name;
    }
}

// Held up once it has sent its command for longer than the broadcast holds, a procedure finds the
// acknowledgement gone from the broadcast: 70 attitudes came after it before the task read again.
// It still ends with the acknowledgement's result, and one of the same command that came before
// the command was sent (an answer to an earlier one) is not taken.
TEST_F(Client, AnAcknowledgementTheProcedureFellBehindIsStillItsAnswer) {
    gcs->handle_message(1, 1, vehicle_heartbeat(false));  // the vehicle is known
    struct Case {
        const char* name;
        Start start;
        std::vector<common::CommonMessage> before_send;
        common::CommandAck ack;
        std::vector<common::CommonMessage> after;  // after the attitudes that push the ack out
        const char* expected;
    };
    const Case cases[] = {
        {"hover", [](const std::shared_ptr<Gcs>& g) { return spawn_px4_command::hover(g); }, {},
         accepted(common::MavCmd::DoReposition), {}, "success"},
        {"refused land", [](const std::shared_ptr<Gcs>& g) { return spawn_px4_command::land(g); }, {},
         refused(common::MavCmd::NavLand), {}, "command failed: Denied"},
        {"arm", [](const std::shared_ptr<Gcs>& g) { return spawn_px4_command::arm_disarm(g, true); },
         {vehicle_heartbeat(false)}, accepted(common::MavCmd::ComponentArmDisarm), {vehicle_heartbeat(true)},
         "success"},
        // the refusal comes while the procedure waits for the vehicle, before it sends its command
        {"arm after an earlier refusal",
         [](const std::shared_ptr<Gcs>& g) { return spawn_px4_command::arm_disarm(g, true); },
         {vehicle_heartbeat(false), refused(common::MavCmd::ComponentArmDisarm)},
         accepted(common::MavCmd::ComponentArmDisarm), {vehicle_heartbeat(true)}, "success"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_held_up(rt, vehicle, gcs, c.start, c.before_send, c.ack.command,
                              std::vector<common::CommonMessage>{c.ack} + attitudes(70) + c.after),
                  c.expected)
            << c.name;
    }
}

TEST_F(Client, AWaitThatFellBehindStillEndsWhenTheClientGoes) {
    std::shared_ptr<Gcs> client = gcs_new(socket, vehicle.address());
    Subscription sub = client->subscribe();
    for (int i = 0; i < 70; ++i) client->handle_message(1, 1, common::Attitude{});
    client.reset();
    EXPECT_EQ(command_text(rt.run(wait_landed_state(sub, common::MavLandedState::OnGround), 10s)), "channel closed");
}

TEST_F(Client, CommandsWithoutAVehicleFailAtOnceAndSendNothing) {
    // only arm/disarm and takeoff wait for the vehicle; the others need it known
    struct Case {
        const char* name;
        CommandReceiver (*start)(const std::shared_ptr<Gcs>&);
    };
    const Case cases[] = {
        {"land", [](const std::shared_ptr<Gcs>& g) { return spawn_px4_command::land(g); }},
        {"return", [](const std::shared_ptr<Gcs>& g) { return spawn_px4_command::return_to_launch(g); }},
        {"hover", [](const std::shared_ptr<Gcs>& g) { return spawn_px4_command::hover(g); }},
        {"reposition", [](const std::shared_ptr<Gcs>& g) { return spawn_px4_command::reposition(g, 1, 2, 3); }},
        {"orbit", [](const std::shared_ptr<Gcs>& g) { return spawn_px4_command::orbit(g, 1, 2, 3, 4); }},
    };
    for (const Case& c : cases) {
        CommandReceiver result = c.start(gcs);
        const CommandResult r = rt.run(result.recv());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), "peer system not set") << c.name;
    }
    EXPECT_FALSE(vehicle.receive(200ms)) << "nothing was sent";
    EXPECT_TRUE(logs.messages(log_target, Level::debug).empty()) << "nothing was logged";
}

}  // namespace
}  // namespace drone_commons::mavlink::gcs
