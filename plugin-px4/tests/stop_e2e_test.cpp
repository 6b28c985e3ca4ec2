// What the agent says about its vehicle when nothing answers and when it is stopped: a line
// every few seconds while it waits for a vehicle, with the vehicle's address, and a warning when
// it is stopped while a vehicle command runs, since the vehicle is left as it is.

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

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

// A process held up for a while (here stopped for 12 s) takes the heartbeats it missed at once
// when it goes on: it says once that it is still waiting, with the time, not once per period, and
// says so again a whole period later. The lines are checked by the heartbeat counts they give,
// which hold however late the machine runs the agent or this test.
TEST(VehicleStop, AfterAStallTheWaitIsSaidOnceWithItsTime) {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string address = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    TempDir dir;
    dir.write("agent.toml", "[px4]\nsrc_addr = \"127.0.0.1:0\"\npx4_addr = \"" + address + "\"\n");
    const std::string waiting = "waiting for the vehicle at " + address + ": no heartbeat for ";
    // the seconds of every waiting line, in order
    const auto waits = [&](const std::string& out) {
        std::vector<int> seconds;
        for (std::size_t at = out.find(waiting); at != std::string::npos; at = out.find(waiting, at + 1))
            seconds.push_back(std::atoi(out.c_str() + at + waiting.size()));
        return seconds;
    };
    // The index of the line after the stall: the first one 12 s or more after the line before
    // it (the process was held 12 s), if it has come.
    const auto stall_line = [](const std::vector<int>& seconds) -> std::optional<std::size_t> {
        for (std::size_t i = 1; i < seconds.size(); ++i)
            if (seconds[i] - seconds[i - 1] >= 12) return i;
        return std::nullopt;
    };
    enum class Phase { before, held, after } phase = Phase::before;
    std::chrono::steady_clock::time_point held_at;
    AgentRun r = run_agent({"--config", dir.file("agent.toml"), "run-node", "px4/initialize"},
                           {.env = {{"NO_COLOR", "1"}},
                            .timeout = std::chrono::seconds(60),
                            .on_output = [&](pid_t pid, const std::string& out) {
                                switch (phase) {
                                    case Phase::before:
                                        if (waits(out).empty()) return false;
                                        kill(pid, SIGSTOP);
                                        held_at = std::chrono::steady_clock::now();
                                        phase = Phase::held;
                                        return false;
                                    case Phase::held:
                                        if (std::chrono::steady_clock::now() - held_at < std::chrono::seconds(12)) return false;
                                        kill(pid, SIGCONT);
                                        phase = Phase::after;
                                        return false;
                                    case Phase::after: {
                                        // the line after the stall and the one after it
                                        const std::vector<int> seconds = waits(out);
                                        const auto stall = stall_line(seconds);
                                        if (!stall || seconds.size() < *stall + 2) return false;
                                        kill(pid, SIGINT);
                                        return true;
                                    }
                                }
                                return true;
                            }});
    ASSERT_EQ(phase, Phase::after) << r.out;
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const std::vector<int> seconds = waits(r.out);
    ASSERT_FALSE(seconds.empty()) << r.out;
    EXPECT_GE(seconds[0], 5) << r.out;
    // One line covers the stall: the heartbeats taken at once after it gave no line of their own.
    const auto stall = stall_line(seconds);
    ASSERT_TRUE(stall) << r.out;
    ASSERT_LT(*stall + 1, seconds.size()) << r.out;
    // Every line comes a whole period (or more, should the machine hold the agent up again)
    // after the one before it, before the stall and after it alike.
    for (std::size_t i = 1; i < seconds.size(); ++i) EXPECT_GE(seconds[i], seconds[i - 1] + 5) << r.out;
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
