// The ground-station client over loopback UDP against a vehicle played by hand: what its
// commands put on the wire, how procedures wait, fail and replace one another, and the
// endpoint's sending (sequence numbers, counters, failures).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "drone-commons/mavlink/gcs.hpp"
#include "drone-commons/tests/support.hpp"
#include "support/async/task.hpp"

namespace drone_commons::mavlink::gcs {
namespace {

using namespace drone_commons::testing;
using common::MavCmd;

// Fixture in which the test body plays the vehicle. The client's link loop and procedures run on
// the runtime while the test thread sends frames by hand, reads what comes back and waits on
// futures. Members are built in declaration order and depend on the earlier ones: the socket needs
// the runtime and the vehicle's address, and the client needs the socket.
class HandPlayedVehicle : public ::testing::Test {
protected:
    // Captured at debug level because some tests look for lines the client logs at debug, such as
    // those about messages from an unknown system.
    LogCapture logs{"debug"};
    Runtime rt{1};
    RawPeer vehicle;
    // This initializer calls a member function that already uses `rt` and `vehicle`, so both must
    // stay declared above it.
    std::shared_ptr<UdpSocket> socket = connected_socket();
    std::shared_ptr<Gcs> gcs = gcs_new(socket, vehicle.address());
    // Optional because the loop is started in SetUp, once the socket and the client exist.
    std::optional<support::async::JoinHandle<void>> link;

    std::shared_ptr<UdpSocket> connected_socket() {
        auto s = loopback_socket(rt.io());
        // Connecting a UDP socket sends nothing. It fixes the peer, so the kernel then passes on
        // datagrams from the vehicle's address alone.
        s->connect(vehicle.address());
        return s;
    }
    void SetUp() override { link.emplace(support::async::spawn(rt.executor(), gcs_link_loop(socket, gcs))); }
    // Ends the running procedure first, then the link loop, and waits for the loop's task to
    // finish, so that it is gone before the members it uses are destroyed.
    void TearDown() override {
        gcs->abort_current_command();
        link->abort();
        rt.run(link->join());
    }

    // The default ids 1 and 1 are those introduce() teaches the client; other ids make the frame
    // come from a stranger.
    template <class R>
    void send(const R& record, std::uint8_t system_id = 1, std::uint8_t component_id = 1) {
        vehicle.send_to(frame_of(record, system_id, component_id), socket->local_endpoint());
    }
    // Makes the client learn the vehicle (system 1, component 1).
    void introduce(bool armed = false) {
        send(vehicle_heartbeat(armed));
        // The heartbeat passes through the socket and the link loop on another thread, so the
        // target appears some time after the send. Polling ends as soon as it is set and gives up
        // after three seconds.
        const auto end = std::chrono::steady_clock::now() + 3s;
        while (!gcs->target() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(gcs->target());
    }
    // The next command the client sends (COMMAND_LONG or COMMAND_INT), skipping its heartbeats.
    std::optional<Decoded> next_command(std::chrono::milliseconds limit = 3000ms) {
        // Frames that are not commands are consumed on the way, so a later call cannot see them.
        // The result is empty when no command comes within the limit, which tests also use to show
        // that nothing was sent.
        return vehicle.receive_until(
            [](const Decoded& d) { return d.message.is<common::CommandLong>() || d.message.is<common::CommandInt>(); },
            limit);
    }
    void acknowledge(MavCmd command, common::MavResult result = common::MavResult::Accepted) {
        common::CommandAck ack{};
        ack.command = command;
        ack.result = result;
        // The system and component ids the client puts in its own frames, as the wire test below
        // checks.
        ack.target_system = 254;
        ack.target_component = 190;
        send(ack);
    }
    void report_landed(common::MavLandedState state) {
        common::ExtendedSysState s{};
        s.landed_state = state;
        send(s);
    }
    // Starts waiting for a procedure's result.
    struct Outcome;
    // Outcome is still incomplete here, which a return type in a declaration allows; the
    // definition has to follow the struct.
    Outcome start(CommandReceiver receiver);
};

// The result of a procedure, awaited once from the moment it starts.
struct HandPlayedVehicle::Outcome {
    // The wait for the result is spawned on the runtime and handed over as a std::future, so the
    // test thread can go on playing the vehicle while the procedure runs.
    Outcome(Runtime& rt, CommandReceiver receiver) : future(asio::co_spawn(rt.io(), receiver.recv(), asio::use_future)) {}

    // True when no result came within `wait`.
    bool pending(std::chrono::milliseconds wait = 300ms) { return future.wait_for(wait) != std::future_status::ready; }
    // Throws when the limit passes, so a stuck procedure fails the test instead of hanging it. It
    // may succeed once per Outcome: std::future::get gives up the shared state, after which
    // neither this nor pending() may be called.
    CommandResult get(std::chrono::milliseconds limit = 10s) {
        if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("no result");
        return future.get();
    }

    // Fed by a promise, so unlike a future from std::async it does not block when destroyed. The
    // wire test relies on this when it drops an Outcome whose procedure gave no result.
    std::future<CommandResult> future;
};

HandPlayedVehicle::Outcome HandPlayedVehicle::start(CommandReceiver receiver) { return Outcome(rt, std::move(receiver)); }

// NaN is unequal even to itself, so a plain comparison would reject an expected NaN.
bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// A macro so that a failure is reported at the caller's line. `c` is pasted in without
// parentheses, so a dereferenced pointer must be passed as (*m). With fewer than seven values the
// rest of the array is zero, and those parameters are then checked against 0.
#define EXPECT_PARAMS(c, ...)                                                            \
    do {                                                                                 \
        const std::array<float, 7> want_{__VA_ARGS__};                                   \
        const std::array<float, 7> got_{c.param1, c.param2, c.param3, c.param4, c.param5, c.param6, c.param7}; \
        for (std::size_t i_ = 0; i_ < 7; ++i_)                                           \
            EXPECT_TRUE(same(got_[i_], want_[i_])) << "param" << i_ + 1 << ": " << got_[i_] << " != " << want_[i_]; \
    } while (0)

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Each case launches one procedure, reads its command off the wire and aborts it unanswered.
// introduce() comes first because land, return, hover, reposition and orbit fail at once while no
// vehicle is known.
TEST_F(HandPlayedVehicle, WhatEachCommandPutsOnTheWire) {
    introduce();
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing; the
        // client is passed in at launch.
        CommandReceiver (*launch)(const std::shared_ptr<Gcs>&);
        MavCmd command;
        std::array<float, 7> params;
    };
    // The orbit row shows the reordering: the call gives latitude, longitude, altitude, radius,
    // while the wire has the radius 30 in param1 and 47.5, 8.25, 510 in param5 to param7. These
    // values are exact in single precision, so they can be compared for equality.
    const Case cases[] = {
        {"arm", [](const std::shared_ptr<Gcs>& g) { return spawn_px4_command::arm_disarm(g, true); },
         MavCmd::ComponentArmDisarm, {1, 0, 0, 0, 0, 0, 0}},
        {"disarm", [](const std::shared_ptr<Gcs>& g) { return spawn_px4_command::arm_disarm(g, false); },
         MavCmd::ComponentArmDisarm, {0, 0, 0, 0, 0, 0, 0}},
        {"land", [](const std::shared_ptr<Gcs>& g) { return spawn_px4_command::land(g); }, MavCmd::NavLand,
         {0, 0, 0, nan, nan, nan, nan}},
        {"return", [](const std::shared_ptr<Gcs>& g) { return spawn_px4_command::return_to_launch(g); },
         MavCmd::NavReturnToLaunch, {0, 0, 0, 0, 0, 0, 0}},
        {"orbit", [](const std::shared_ptr<Gcs>& g) { return spawn_px4_command::orbit(g, 47.5f, 8.25f, 510.0f, 30.0f); },
         MavCmd::DoOrbit, {30, nan, 5, nan, 47.5f, 8.25f, 510}},
        {"hover", [](const std::shared_ptr<Gcs>& g) { return spawn_px4_command::hover(g); }, MavCmd::DoReposition,
         {-1, 1, 0, nan, nan, nan, nan}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome receiver = start(c.launch(gcs));
        // The heartbeat from introduce() is already past, and a subscription sees just what comes
        // after it, so the wait needs a fresh message.
        if (c.command == MavCmd::ComponentArmDisarm) send(vehicle_heartbeat(false));  // arm/disarm waits for traffic
        auto d = next_command();
        ASSERT_TRUE(d);
        const auto* m = d->message.get_if<common::CommandLong>();
        // Fatal, because the pointer is null when the client sent a COMMAND_INT and the lines
        // below dereference it.
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->command, c.command);
        EXPECT_EQ(m->target_system, 1);
        EXPECT_EQ(m->target_component, 1);
        EXPECT_EQ(m->confirmation, 0);
        EXPECT_EQ(d->frame.system_id, 254);
        EXPECT_EQ(d->frame.component_id, 190);
        EXPECT_PARAMS((*m), c.params[0], c.params[1], c.params[2], c.params[3], c.params[4], c.params[5], c.params[6]);
        gcs->abort_current_command();
    }

    // take-off carries neither altitude nor position
    Outcome takeoff = start(spawn_px4_command::takeoff(gcs));
    // Takeoff also begins by waiting for a message from the vehicle.
    send(vehicle_heartbeat(false));
    auto d = next_command();
    ASSERT_TRUE(d);
    EXPECT_PARAMS((*d->message.get_if<common::CommandLong>()), -1, 0, 0, nan, nan, nan, nan);
    gcs->abort_current_command();

    // reposition: COMMAND_INT in the global frame, degrees × 10^7 in single precision, saturated
    struct Position {
        float lat, lon;
        std::int32_t x, y;
    };
    // The first row repeats the float multiplication instead of naming 473967000: near 4.7e8
    // floats are 32 apart, and that number is not a multiple of 32. The NaN latitude becomes 0.
    // Longitude 215 would scale to 2150000000, above the int32 maximum, and -250 to -2500000000,
    // below the minimum, so both stop at the limit.
    const Position positions[] = {
        {47.3967f, 8.5461f, static_cast<std::int32_t>(47.3967f * 1e7f), static_cast<std::int32_t>(8.5461f * 1e7f)},
        {nan, 8.5f, 0, 85000000},
        {-33.0f, 215.0f, -330000000, 2147483647},
        {10.0f, -250.0f, 100000000, -2147483647 - 1},
    };
    for (const Position& p : positions) {
        Outcome reposition = start(spawn_px4_command::reposition(gcs, p.lat, p.lon, 520.5f));
        d = next_command();
        ASSERT_TRUE(d);
        const auto* m = d->message.get_if<common::CommandInt>();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->command, MavCmd::DoReposition);
        EXPECT_EQ(m->frame, common::MavFrame::Global);
        EXPECT_EQ(m->current, 0);
        EXPECT_EQ(m->autocontinue, 0);
        EXPECT_EQ(m->param1, -1.0f);
        EXPECT_EQ(m->param2, 1.0f);
        EXPECT_EQ(m->param3, 0.0f);
        EXPECT_TRUE(std::isnan(m->param4));
        EXPECT_EQ(m->x, p.x);
        EXPECT_EQ(m->y, p.y);
        // Altitude travels as a float in its own unit, without the scaling applied to x and y.
        EXPECT_EQ(m->z, 520.5f);
        gcs->abort_current_command();
    }
    EXPECT_TRUE(logs.has("sending orbit command to 47.5, 8.25, 510, radius=30"));
    // The log shows the NaN latitude as it was given, although the wire carried 0 for it.
    EXPECT_TRUE(logs.has("sending reposition command to NaN, 8.5, 520.5"));
    EXPECT_TRUE(logs.has("sending arm=true command"));
}

TEST_F(HandPlayedVehicle, ArmingWithoutAnyTrafficRunsIntoItsFiveSecondLimit) {
    // Taken before the procedure starts, so the measured time cannot come out shorter than the
    // procedure's own wait.
    const auto began = std::chrono::steady_clock::now();
    Outcome receiver = start(spawn_px4_command::arm_disarm(gcs, true));
    const CommandResult r = receiver.get(20s);
    EXPECT_EQ(command_text(r), "deadline has elapsed");
    EXPECT_GE(std::chrono::steady_clock::now() - began, command_step_limit);
    // The client's heartbeats do not count here, since next_command() skips them.
    EXPECT_FALSE(next_command(200ms)) << "nothing was sent";
}

TEST_F(HandPlayedVehicle, AcknowledgementsOfOtherCommandsAreSkippedAndRefusalsNamed) {
    introduce();
    struct Case {
        common::MavResult result;
        const char* text;
    };
    // InProgress is a failure like the refusals: the procedure ends with it and does not wait for
    // a later acknowledgement.
    const Case cases[] = {
        {common::MavResult::TemporarilyRejected, "command failed: TemporarilyRejected"},
        {common::MavResult::Denied, "command failed: Denied"},
        {common::MavResult::InProgress, "command failed: InProgress"},
        {common::MavResult::CommandUnsupportedMavFrame, "command failed: CommandUnsupportedMavFrame"},
        {common::MavResult::Accepted, "success"},
    };
    for (const Case& c : cases) {
        Outcome receiver = start(spawn_px4_command::hover(gcs));
        ASSERT_TRUE(next_command());
        // Accepted on purpose: if the client took this for its answer, the four failing cases
        // would report success.
        acknowledge(MavCmd::NavLand, common::MavResult::Accepted);  // another command's: skipped
        send(vehicle_heartbeat(false));                              // any other message: skipped
        acknowledge(MavCmd::DoReposition, c.result);
        EXPECT_EQ(command_text(receiver.get()), c.text);
    }
}

TEST_F(HandPlayedVehicle, TakeOffArmsADisarmedVehicleOnlyAfterItsOwnCommand) {
    introduce();
    Outcome receiver = start(spawn_px4_command::takeoff(gcs));
    send(vehicle_heartbeat(false));  // wait_peer needs a message
    auto d = next_command();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->message.get_if<common::CommandLong>()->command, MavCmd::NavTakeoff);
    acknowledge(MavCmd::NavTakeoff);
    // The decision to arm rests on a heartbeat that follows the take-off's acknowledgement, so the
    // one sent earlier does not serve.
    send(vehicle_heartbeat(false));  // still disarmed: the client arms it
    d = next_command();
    ASSERT_TRUE(d);
    const auto& arm = *d->message.get_if<common::CommandLong>();
    EXPECT_EQ(arm.command, MavCmd::ComponentArmDisarm);
    EXPECT_EQ(arm.param1, 1.0f);
    acknowledge(MavCmd::ComponentArmDisarm);
    send(vehicle_heartbeat(true));
    EXPECT_TRUE(receiver.pending()) << "taking off ends when the vehicle reports itself in the air";
    // An intermediate state: the procedure goes on waiting until InAir is reported.
    report_landed(common::MavLandedState::Takeoff);
    EXPECT_TRUE(receiver.pending());
    report_landed(common::MavLandedState::InAir);
    EXPECT_EQ(command_text(receiver.get()), "success");

    // an armed vehicle is not armed again
    receiver = start(spawn_px4_command::takeoff(gcs));
    send(vehicle_heartbeat(true));
    ASSERT_TRUE(next_command());
    acknowledge(MavCmd::NavTakeoff);
    send(vehicle_heartbeat(true));
    report_landed(common::MavLandedState::InAir);
    EXPECT_EQ(command_text(receiver.get()), "success");
    // The take-off command was already read above, so a command arriving now would be a needless
    // arming.
    EXPECT_FALSE(next_command(300ms));
}

TEST_F(HandPlayedVehicle, LandingEndsOnlyOnTheGroundAndHoverAtItsAcknowledgement) {
    introduce(true);
    Outcome land = start(spawn_px4_command::land(gcs));
    ASSERT_TRUE(next_command());
    acknowledge(MavCmd::NavLand);
    // Shows that the acknowledgement and a landing in progress are together not enough to end the
    // procedure.
    report_landed(common::MavLandedState::Landing);
    EXPECT_TRUE(land.pending());
    report_landed(common::MavLandedState::OnGround);
    EXPECT_EQ(command_text(land.get()), "success");
    EXPECT_TRUE(logs.has("command ack NavLand: Accepted"));

    Outcome hover = start(spawn_px4_command::hover(gcs));
    ASSERT_TRUE(next_command());
    acknowledge(MavCmd::DoReposition);
    EXPECT_EQ(command_text(hover.get()), "success");
}

TEST_F(HandPlayedVehicle, ReplacedProceduresEndWithAClosedChannel) {
    introduce(true);
    // an accepted orbit stays until the next command replaces it
    Outcome orbit = start(spawn_px4_command::orbit(gcs, 47.0f, 8.0f, 500.0f, 10.0f));
    ASSERT_TRUE(next_command());
    acknowledge(MavCmd::DoOrbit);
    // Unlike hover, orbit gives no result when it is accepted.
    EXPECT_TRUE(orbit.pending(500ms));

    // a reposition flying to its target, replaced by a land
    Outcome reposition = start(spawn_px4_command::reposition(gcs, 47.0f, 8.0f, 500.0f));
    ASSERT_TRUE(next_command());
    acknowledge(MavCmd::DoReposition);
    // No position report was sent, so the reposition is still under way and starting the land cuts
    // it off; its receiver learns this as a closed channel.
    Outcome land = start(spawn_px4_command::land(gcs));
    EXPECT_EQ(command_text(reposition.get()), "channel closed");
    ASSERT_TRUE(next_command());
    acknowledge(MavCmd::NavLand);
    report_landed(common::MavLandedState::OnGround);
    EXPECT_EQ(command_text(land.get()), "success");

    // two commands back to back: the first is aborted
    Outcome first = start(spawn_px4_command::hover(gcs));
    Outcome second = start(spawn_px4_command::hover(gcs));
    EXPECT_EQ(command_text(first.get()), "channel closed");
    ASSERT_TRUE(next_command());
    acknowledge(MavCmd::DoReposition);
    EXPECT_EQ(command_text(second.get()), "success");

    // a rejected orbit ends at once with its error
    Outcome refused = start(spawn_px4_command::orbit(gcs, 47.0f, 8.0f, 500.0f, 10.0f));
    ASSERT_TRUE(next_command());
    acknowledge(MavCmd::DoOrbit, common::MavResult::Denied);
    EXPECT_EQ(command_text(refused.get()), "command failed: Denied");
}

TEST_F(HandPlayedVehicle, ArrivalNeedsPositionAndAltitudeWithinTenCentimetres) {
    introduce(true);
    Outcome receiver = start(spawn_px4_command::reposition(gcs, 47.0f, 8.0f, 500.0f));
    ASSERT_TRUE(next_command());
    acknowledge(MavCmd::DoReposition);
    common::GlobalPositionInt p{};
    p.lat = 470000000;
    p.lon = 80000000;
    // Altitude is in millimetres: 500200 is 500.2 m, 0.2 m off the 500 m target, while 500050
    // below is 0.05 m off and within the limit. Latitude and longitude match the target in both
    // reports, so altitude alone decides.
    p.alt = 500200;  // 20 cm too high
    send(p);
    EXPECT_TRUE(receiver.pending());
    p.alt = 500050;
    send(p);
    EXPECT_EQ(command_text(receiver.get()), "success");

    // by offset: from the first fix, 100 m north
    receiver = start(spawn_px4_command::reposition_enu(gcs, 0.0f, 100.0f, 0.0f));
    // Sent after the start because the offset is added to a fix the procedure has yet to receive.
    // The altitude goes back to 500 m, so with no vertical offset the command must carry 500.
    p.alt = 500000;
    send(p);
    auto d = next_command();
    ASSERT_TRUE(d);
    const auto& m = *d->message.get_if<common::CommandInt>();
    // One degree of latitude is about 111195 m, so 100 m north adds about 0.0009 degrees. The
    // tolerance of 2e-6 degrees, roughly 0.2 m, leaves room for single-precision scaling, which
    // moves in steps of 32 units or 3.2e-6 degrees here.
    EXPECT_NEAR(static_cast<double>(m.x) / 1e7, 47.0 + 100.0 / 111195.0, 2e-6);
    EXPECT_EQ(m.y, 80000000);
    EXPECT_NEAR(m.z, 500.0f, 0.01f);
    gcs->abort_current_command();
}

TEST_F(HandPlayedVehicle, OnlyTheLearnedVehicleIsHeard) {
    introduce();
    Outcome receiver = start(spawn_px4_command::land(gcs));
    ASSERT_TRUE(next_command());
    // a second vehicle's frames, in the same datagram as the vehicle's own
    common::CommandAck ack{};
    ack.command = MavCmd::NavLand;
    ack.result = common::MavResult::Accepted;
    common::ExtendedSysState landed{};
    landed.landed_state = common::MavLandedState::OnGround;
    // The vehicle's own acknowledgement comes last, so the client must drop the first two frames
    // and still read on. Had it heard system 2, it would have both the acknowledgement and the
    // landing and would end at once.
    vehicle.send_to(concat({frame_of(ack, 2, 1), frame_of(landed, 2, 1), frame_of(ack, 1, 1)}), socket->local_endpoint());
    EXPECT_TRUE(receiver.pending()) << "the second vehicle's landing is not ours";
    // Counted after pending() has waited 300 ms, which gives the link loop time to handle the
    // datagram. The two lines are for the two foreign frames.
    EXPECT_EQ(logs.count("message from unknown system: 2:1"), 2u);
    report_landed(common::MavLandedState::OnGround);
    EXPECT_EQ(command_text(receiver.get()), "success");
}

TEST_F(HandPlayedVehicle, GarbageDatagramsAreSurvived) {
    Bytes garbage(1400);
    // Repeatable noise. The remainder gives 0 to 252, and adding 2 at every third index also
    // yields 253 and 254, the MAVLink 2 and MAVLink 1 start bytes, so the decoder meets false
    // frame starts too.
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>((i * 7919) % 253 + (i % 3 == 0 ? 2 : 0));
    // Sent ahead of the first heartbeat, so introduce() succeeds when the link loop has kept
    // reading after the garbage.
    for (int i = 0; i < 20; ++i) vehicle.send_to(garbage, socket->local_endpoint());
    introduce();
    Outcome receiver = start(spawn_px4_command::hover(gcs));
    ASSERT_TRUE(next_command());
    acknowledge(MavCmd::DoReposition);
    EXPECT_EQ(command_text(receiver.get()), "success");
}

// ---------------------------------------------------------------------------------------------
// The endpoint's sending

TEST(EndpointSending, SequenceNumbersWrapAndEveryAttemptIsCounted) {
    Runtime rt{1};
    RawPeer peer;
    auto socket = loopback_socket(rt.io());
    base::MavlinkBase endpoint(7, 8, socket, peer.address());
    common::Heartbeat hb = vehicle_heartbeat(false);
    std::vector<int> sequences;
    // The sequence number is one byte, so 258 sends go past the wrap: the frame at index 255
    // carries 255, the next 0 and the last 1.
    for (int i = 0; i < 258; ++i) {
        // Each send is run to its end and its datagram read before the next, so the numbers are
        // collected in sending order.
        rt.run(endpoint.send(hb));
        auto datagram = peer.receive();
        ASSERT_TRUE(datagram);
        const auto decoded = decode_all(*datagram);
        ASSERT_EQ(decoded.size(), 1u);
        EXPECT_EQ(decoded[0].frame.system_id, 7);
        EXPECT_EQ(decoded[0].frame.component_id, 8);
        EXPECT_EQ(decoded[0].frame.version(), md::MavLinkVersion::V2);
        EXPECT_EQ(decoded[0].frame.incompat_flags, 0);
        EXPECT_FALSE(decoded[0].frame.signature);
        sequences.push_back(decoded[0].frame.sequence);
    }
    EXPECT_EQ(sequences[255], 255);
    EXPECT_EQ(sequences[256], 0);
    EXPECT_EQ(sequences[257], 1);
    // The count of sends is wider than the sequence number and does not wrap with it; the second
    // counter stays 0 because the peer sends nothing back.
    EXPECT_EQ(endpoint.link_counters(), (std::pair<std::uint32_t, std::uint32_t>{258, 0}));
}

TEST(EndpointSending, AFailedSendIsLoggedAndCounted) {
    LogCapture logs;
    Runtime rt{1};
    auto socket = loopback_socket(rt.io());
    // an IPv6 peer on an IPv4 socket: the system refuses the send
    base::MavlinkBase endpoint(1, 1, socket, SocketAddress(asio::ip::address_v6::loopback(), 14550));
    // The failure does not reach the caller: the send returns normally and shows up in the log and
    // the counter.
    rt.run(endpoint.send(vehicle_heartbeat(false)));
    // Attempts are counted, so the refused send still makes 1.
    EXPECT_EQ(endpoint.link_counters().first, 1u);
    // Just the prefix is compared, because the system's own error text follows and differs between
    // platforms.
    EXPECT_TRUE(logs.has_prefix("failed to send message to [::1]:14550: ")) << "no such line";
}

}  // namespace
}  // namespace drone_commons::mavlink::gcs
