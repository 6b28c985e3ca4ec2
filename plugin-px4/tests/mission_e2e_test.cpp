// The showcase: the agent runs examples/mission with the emulated vehicle of "px4:mock" and
// flies it through takeoff, two waypoints, a hold of 8 s and the return to launch with its
// landing, logging the position and battery from the telemetry nodes on the way; in real time
// and in simulated time, where the emulated vehicle flies in the agent's time.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "exec-graph-bin/tests/e2e_support.hpp"

namespace plugin_px4::e2e {
namespace {

using vantorel_agent::e2e::AgentRun;
using vantorel_agent::e2e::RunOptions;
using vantorel_agent::e2e::run_agent;
using vantorel_agent::e2e::source_dir;

// The lines of `out` between the first line holding `from` and the next one holding `to`.
std::vector<std::string> lines_between(const std::string& out, std::string_view from, std::string_view to) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (!inside) {
            inside = line.find(from) != std::string::npos;
            continue;
        }
        if (line.find(to) != std::string::npos) break;
        lines.push_back(line);
    }
    return lines;
}

void expect_the_flight(const AgentRun& r) {
    ASSERT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

    // The steps of the flight, in order.
    const std::vector<std::string> steps{
        "mavlink listening on udp://127.0.0.1:",
        "\"vehicle ready: arming and taking off\"",
        "\"vehicle says: Armed by external command\"",
        "\"airborne: flying 40 m east and 5 m up\"",
        "\"waypoint 1 reached: flying 40 m north\"",
        "\"waypoint 2 reached: holding position for 8 s\"",
        "\"returning to launch\"",
        "\"landed at home: flight complete\"",
    };
    std::size_t at = 0;
    for (const std::string& step : steps) {
        const std::size_t found = r.out.find(step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << r.out;
        at = found;
    }
    // The telemetry log, every two seconds of the vehicle's time: on the ground, on the way north
    // from the first waypoint (40 m east, 5 m above the takeoff height), and over the second.
    for (const char* position : {"0 m up; battery: 100 %\"", "40 m east, 15 m up", "40 m north, 40 m east, 15 m up"})
        EXPECT_NE(r.out.find(position), std::string::npos) << position << "\n" << r.out;
    // The 8 s hold of the agent's clock is 8 s of the vehicle's too: some four of its two-second
    // reports (a vehicle in another time would give one, or sixteen).
    const auto hold = lines_between(r.out, "holding position for 8 s", "returning to launch");
    std::size_t reports = 0;
    for (const std::string& line : hold) reports += line.find("\"position: ") != std::string::npos;
    EXPECT_GE(reports, 3u) << r.out;
    EXPECT_LE(reports, 5u) << r.out;
    // Nothing fails on the way.
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
}

TEST(Mission, TheExampleFliesTheEmulatedDroneAndLandsAtHome) {
    RunOptions options;
    // about 35 s of real flight on an idle machine, little more on a busy one; a bound for a hang
    // (an error that stops the mission leaves the graph's telemetry loop running)
    options.timeout = std::chrono::seconds(120);
    options.env["NO_COLOR"] = "1";
    expect_the_flight(run_agent({"run", source_dir() + "/examples/mission/main.json", "--load", "px4:mock"}, options));
}

// In simulated time the emulated vehicle flies in the agent's time: the same flight at 200 times
// the speed. Each step of 0.5 s brings 25 of the vehicle's fast telemetry records at once, and
// the pause between steps is 2.5 ms, less than the vehicle and its link take to hand them over:
// the clock waits for them, or the next step's records pile onto them and a telemetry node ends
// with "channel lagged".
TEST(Mission, InSimulatedTimeTheEmulatedDroneFliesInTheAgentsTime) {
    RunOptions options;
    options.timeout = std::chrono::seconds(120);
    options.env["NO_COLOR"] = "1";
    expect_the_flight(run_agent({"run", source_dir() + "/examples/mission/main.json", "--load", "px4:mock",
                                 "--sim-time", "--speed", "200"},
                                options));
}

}  // namespace
}  // namespace plugin_px4::e2e
