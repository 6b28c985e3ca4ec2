// The showcase: the agent runs examples/mission with the emulated vehicle of "px4:mock" and
// flies it through takeoff, two waypoints, an orbit that the return to launch replaces, and the
// landing, logging the position and battery from the telemetry nodes on the way.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec-graph-bin/tests/e2e_support.hpp"

namespace plugin_px4::e2e {
namespace {

using vantorel_agent::e2e::AgentRun;
using vantorel_agent::e2e::RunOptions;
using vantorel_agent::e2e::run_agent;
using vantorel_agent::e2e::source_dir;

TEST(Mission, TheExampleFliesTheEmulatedDroneAndLandsAtHome) {
    RunOptions options;
    // about 35 s of real flight on an idle machine, little more on a busy one; a bound for a hang
    // (an error that stops the mission leaves the graph's telemetry loop running)
    options.timeout = std::chrono::seconds(120);
    const AgentRun r = run_agent({"run", source_dir() + "/examples/mission/main.json", "--load", "px4:mock"}, options);
    ASSERT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

    // The steps of the flight, in order.
    const std::vector<std::string> steps{
        "mavlink listening on udp://127.0.0.1:",
        "\"vehicle ready: arming and taking off\"",
        "\"vehicle says: Armed by external command\"",
        "\"airborne: flying 40 m east and 5 m up\"",
        "\"waypoint 1 reached: flying 40 m north\"",
        "\"waypoint 2 reached: orbiting a point 20 m west for 8 s\"",
        "\"returning to launch\"",
        "\"orbit ended\"",
        "\"landed at home: flight complete\"",
    };
    std::size_t at = 0;
    for (const std::string& step : steps) {
        const std::size_t found = r.out.find(step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << r.out;
        at = found;
    }
    // The telemetry log, every two seconds: on the ground, on the way north from the first waypoint
    // (40 m east, 5 m above the takeoff height), and over the orbit's centre 20 m west of the second.
    for (const char* position : {"0 m up; battery: 100 %\"", "40 m east, 15 m up", "40 m north, 20 m east, 15 m up"})
        EXPECT_NE(r.out.find(position), std::string::npos) << position << "\n" << r.out;
    // The orbit is the only node that fails, and only because the return replaced it.
    EXPECT_NE(r.out.find("Error: channel closed\n  orbit"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace plugin_px4::e2e
