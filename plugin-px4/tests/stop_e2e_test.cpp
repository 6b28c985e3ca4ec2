// What the agent says about its vehicle when nothing answers and when it is stopped: a line
// every few seconds while it waits for a vehicle, with the vehicle's address, and a warning when
// it is stopped while a vehicle command runs, since the vehicle is left as it is.

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "exec-graph-bin/tests/e2e_support.hpp"

namespace plugin_px4::e2e {
namespace {

using vantorel_agent::e2e::AgentRun;
using vantorel_agent::e2e::contains;
using vantorel_agent::e2e::run_agent;
using vantorel_agent::e2e::TempDir;

TEST(VehicleStop, WaitingForASilentVehicleIsSaidEveryFewSecondsWithItsAddress) {
    // A UDP port that is bound and never answers: the vehicle that is not there.
    boost::asio::io_context io;
    boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string address = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    TempDir dir;
    dir.write("agent.toml", "[px4]\nsrc_addr = \"127.0.0.1:0\"\npx4_addr = \"" + address + "\"\n");
    const std::string waiting = "waiting for the vehicle at " + address + ": no heartbeat for ";
    bool stopped = false;
    AgentRun r = run_agent({"--config", dir.file("agent.toml"), "run-node", "px4/initialize"},
                           {.env = {{"NO_COLOR", "1"}},
                            .timeout = std::chrono::seconds(40),
                            .on_output = [&](pid_t pid, const std::string& out) {
                                // two lines: it goes on saying so
                                if (out.find(waiting) == out.rfind(waiting)) return false;
                                kill(pid, SIGINT);
                                stopped = true;
                                return true;
                            }});
    ASSERT_TRUE(stopped) << r.out;
    EXPECT_TRUE(contains(r.out, waiting + "5 s")) << r.out;
    EXPECT_TRUE(contains(r.out, waiting + "10 s")) << r.out;
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // waiting is no vehicle command: nothing is left flying
    EXPECT_FALSE(contains(r.out, "stopping while the vehicle command")) << r.out;
}

TEST(VehicleStop, StoppingWhileAVehicleCommandRunsWarnsThatTheVehicleIsLeftAsItIs) {
    // An accepted orbit runs until another command replaces it: the agent is stopped meanwhile.
    bool stopped = false;
    AgentRun r = run_agent({"run-node", "px4/command/orbit_enu", "-i", "0", "-i", "0", "-i", "0", "-i", "10", "--load",
                            "px4:mock"},
                           {.env = {{"NO_COLOR", "1"}, {"RUST_LOG", "drone_commons::mavlink::gcs=debug"}},
                            .timeout = std::chrono::seconds(40),
                            .on_output = [&](pid_t pid, const std::string& out) {
                                if (!contains(out, "command ack DoOrbit: Accepted")) return false;
                                kill(pid, SIGTERM);
                                stopped = true;
                                return true;
                            }});
    ASSERT_TRUE(stopped) << r.out;
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Received SIGTERM, exiting...")) << r.out;
    EXPECT_TRUE(contains(r.out, "WARN vantorel_agent: stopping while the vehicle command px4/command/orbit_enu (vehicle "
                                "at 127.0.0.1:"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "runs: the vehicle is left as it is")) << r.out;
}

}  // namespace
}  // namespace plugin_px4::e2e
