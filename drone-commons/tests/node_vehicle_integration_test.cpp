// Our ground station against vehicles written with node-mavlink (drone-commons/tests/peer) that
// let it down: one that answers late, one that refuses, one that vanishes. Every procedure ends
// with the error texts and within the 5-second limits; nothing hangs.
#include <gtest/gtest.h>

#include "drone-commons/mavlink/gcs.hpp"
#include "drone-commons/tests/support.hpp"
#include "support/async/task.hpp"

namespace drone_commons::mavlink::gcs {
namespace {

using namespace drone_commons::testing;
using Clock = std::chrono::steady_clock;

class NodeVehicle : public ::testing::Test {
protected:
    LogCapture logs{"debug"};
    Runtime rt{1};
    std::optional<ChildProcess> node;
    std::shared_ptr<UdpSocket> socket;
    std::shared_ptr<Gcs> gcs;
    std::optional<support::async::JoinHandle<void>> link;

    // Starts the node vehicle in `mode` and a link to it.
    void start(const std::string& mode) {
        const auto dir = node_peer_dir();
        ASSERT_FALSE(HasFailure());
        node.emplace("cd '" + dir.string() + "' && timeout 90 node vehicle.js " + mode);
        const auto port = node->line();
        ASSERT_TRUE(port) << "the node vehicle did not start";
        const SocketAddress vehicle(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(std::stoi(*port)));
        socket = loopback_socket(rt.io());
        socket->connect(vehicle);
        gcs = gcs_new(socket, vehicle);
        link.emplace(support::async::spawn(rt.executor(), gcs_link_loop(socket, gcs)));
    }
    // Ends the link; the node vehicle then ends too and tells the commands it received.
    std::vector<std::string> stop() {
        gcs->abort_current_command();
        link->abort();
        rt.run(link->join());
        auto commands = node->rest();
        EXPECT_EQ(node->wait(), 0);
        node.reset();
        return commands;
    }
    void TearDown() override {
        if (node) stop();
    }

    CommandResult run(CommandReceiver receiver) { return rt.run(receiver.recv(), 20s); }
    // Waits until the ground station knows the vehicle.
    void wait_for_vehicle() {
        const auto end = Clock::now() + 5s;
        while (!gcs->target() && Clock::now() < end) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(gcs->target());
    }
};

TEST_F(NodeVehicle, AnAnswerLateButWithinTheLimitIsTaken) {
    start("late 1500");
    EXPECT_EQ(command_text(run(spawn_px4_command::arm_disarm(gcs, true))), "success");
    EXPECT_TRUE(logs.has("command ack ComponentArmDisarm: Accepted"));
    EXPECT_EQ(command_text(run(spawn_px4_command::arm_disarm(gcs, false))), "success");
    EXPECT_EQ(stop(), (std::vector<std::string>{"command 400 1", "command 400 0"}));
}

TEST_F(NodeVehicle, AnAnswerLaterThanFiveSecondsIsADeadline) {
    start("late 6500");
    wait_for_vehicle();
    const auto began = Clock::now();
    EXPECT_EQ(command_text(run(spawn_px4_command::hover(gcs))), "deadline has elapsed");
    EXPECT_GE(Clock::now() - began, command_step_limit);
    // the late acknowledgement still comes, and is only logged
    EXPECT_TRUE(logs.wait_for("command ack DoReposition: Accepted", 5s));
    EXPECT_EQ(stop().size(), 1u);
}

TEST_F(NodeVehicle, RefusalsEndProceduresWithTheResultsName) {
    start("refuse");
    EXPECT_EQ(command_text(run(spawn_px4_command::arm_disarm(gcs, true))), "command failed: Denied");
    EXPECT_EQ(command_text(run(spawn_px4_command::takeoff(gcs))), "command failed: TemporarilyRejected");
    EXPECT_EQ(command_text(run(spawn_px4_command::land(gcs))), "command failed: TemporarilyRejected");
    EXPECT_EQ(command_text(run(spawn_px4_command::reposition(gcs, 47.0f, 8.0f, 500.0f))), "command failed: TemporarilyRejected");
    EXPECT_EQ(stop(), (std::vector<std::string>{"command 400 1", "command 22 -1", "command 21 0", "command 192 -1"}));
}

TEST_F(NodeVehicle, AVanishedVehicleLeavesDeadlinesAndALostConnection) {
    start("vanish");
    wait_for_vehicle();
    EXPECT_TRUE(gcs->is_connected());
    const auto began = Clock::now();
    EXPECT_EQ(command_text(run(spawn_px4_command::land(gcs))), "deadline has elapsed");
    EXPECT_EQ(command_text(run(spawn_px4_command::arm_disarm(gcs, true))), "deadline has elapsed");
    // the endpoint's peer timeout, applied at the ground station's heartbeats
    const auto end = Clock::now() + 10s;
    while (gcs->is_connected() && Clock::now() < end) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(gcs->is_connected());
    EXPECT_GT(Clock::now() - began, base::peer_timeout);
    EXPECT_TRUE(logs.has_prefix("connection lost with 127.0.0.1:"));
    EXPECT_EQ(stop().front(), "command 21 0");
}

}  // namespace
}  // namespace drone_commons::mavlink::gcs
