// The emulated vehicle answers a ground station written with node-mavlink
// (drone-commons/tests/peer/gcs.js): heartbeats, arming and take-off by COMMAND_LONG with their
// COMMAND_ACKs, and its telemetry streams at their rates, all in frames node-mavlink accepts.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "drone-commons/mavlink/px4.hpp"
#include "drone-commons/tests/support.hpp"
#include "drone-emu/lib.hpp"
#include "support/async/task.hpp"

namespace drone_emu {
namespace {

using namespace drone_commons::testing;

// One message as the node ground station printed it.
struct Seen {
    std::string name;
    int system_id = 0;
    int component_id = 0;
    std::map<std::string, std::string> fields;

    long number(const std::string& field) const { return std::stol(fields.at(field)); }
};

Seen parse(const std::string& line) {
    std::istringstream words(line);
    Seen s;
    std::string ms;
    words >> ms >> s.name >> s.system_id >> s.component_id;
    for (std::string w; words >> w;) {
        const auto eq = w.find('=');
        s.fields[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return s;
}

TEST(NodeGroundStation, ArmsTakesOffAndReceivesTheTelemetryStreams) {
    Runtime rt{1};
    auto socket = loopback_socket(rt.io());
    auto vehicle = vehicle::emulated_vehicle_new(47.396347f * deg, 8.545599f * deg, 488.0f, 5);
    auto task = support::async::spawn(rt.executor(), vehicle_loop(socket, vehicle, 1));

    const auto dir = node_peer_dir();
    ASSERT_FALSE(::testing::Test::HasFailure());
    const int beats = 5;  // whole slow-timer periods after the take-off
    ChildProcess gcs("cd '" + dir.string() + "' && exec timeout 60 node gcs.js " +
                     std::to_string(socket->local_endpoint().port()) + " " + std::to_string(beats));
    std::vector<Seen> seen;
    for (const auto& line : gcs.rest()) seen.push_back(parse(line));
    EXPECT_EQ(gcs.wait(), 0) << "the node ground station did not finish";
    task.abort();
    rt.run(task.join());
    ASSERT_FALSE(seen.empty());

    // acknowledgements of both commands, to the node ground station's ids
    std::vector<std::pair<long, long>> acks;
    for (const Seen& s : seen) {
        EXPECT_EQ(s.system_id, 1) << s.name;
        EXPECT_EQ(s.component_id, 1) << s.name;
        if (s.name == "COMMAND_ACK") {
            acks.emplace_back(s.number("command"), s.number("result"));
            EXPECT_EQ(s.number("target_system"), 255);
            EXPECT_EQ(s.number("target_component"), 190);
        }
    }
    EXPECT_EQ(acks, (std::vector<std::pair<long, long>>{{400, 0}, {22, 0}}));
    EXPECT_TRUE(vehicle->is_armed());
    EXPECT_TRUE(vehicle->in_air()) << "it took off";
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Seen& s) {
        return s.name == "STATUSTEXT" && s.fields.at("text") == "Armed%20by%20external%20command";
    }));

    // heartbeats: a PX4 quadrotor, disarmed then armed
    std::vector<long> base_modes;
    for (const Seen& s : seen) {
        if (s.name != "HEARTBEAT") continue;
        EXPECT_EQ(s.number("type"), 2);
        EXPECT_EQ(s.number("autopilot"), 12);
        EXPECT_EQ(s.number("mavlink_version"), 3);
        base_modes.push_back(s.number("base_mode"));
    }
    ASSERT_GE(base_modes.size(), static_cast<std::size_t>(beats + 2));
    EXPECT_EQ(base_modes.front(), 0x1D);
    EXPECT_EQ(base_modes.back(), 0x9D);

    // Rates, by the vehicle's own slow timer: between two heartbeats one of each 1-second
    // message (the battery every other time), and over the whole periods about 50 fast groups,
    // 5 positions and 4 huds a period. The faster groups are counted over the whole span, not
    // per period: after a stall the heartbeat goes first and the groups that fell due before it
    // follow in a burst, on the far side of it; a loaded machine moves them by a stall's length.
    std::vector<std::size_t> heartbeats;
    for (std::size_t i = 0; i < seen.size(); ++i)
        if (seen[i].name == "HEARTBEAT") heartbeats.push_back(i);
    // (node-mavlink 2.3 does not know LINK_NODE_STATUS, ESC_INFO, ESC_STATUS and TIME_ESTIMATE_TO_TARGET)
    const std::vector<std::string> once = {"ALTITUDE",          "EXTENDED_SYS_STATE",     "MISSION_CURRENT",
                                           "OPEN_DRONE_ID_LOCATION", "OPEN_DRONE_ID_SYSTEM", "SCALED_PRESSURE",
                                           "SYS_STATUS",        "CURRENT_MODE",           "HOME_POSITION",
                                           "ESTIMATOR_STATUS"};
    std::map<std::string, int> total;
    std::vector<int> battery;
    for (std::size_t k = 1; k + 1 < heartbeats.size(); ++k) {
        std::map<std::string, int> count;
        for (std::size_t i = heartbeats[k] + 1; i < heartbeats[k + 1]; ++i) ++count[seen[i].name];
        SCOPED_TRACE(::testing::Message() << "period " << k);
        for (const auto& name : once) EXPECT_EQ(count[name], 1) << name;
        battery.push_back(count["BATTERY_STATUS"]);
        for (const auto& [name, n] : count) total[name] += n;
    }
    const std::size_t periods = heartbeats.size() - 2;
    ASSERT_GE(periods, static_cast<std::size_t>(beats));
    // Rates within 10 %: a burst crossing the first or the last counted heartbeat moves groups in or out.
    const auto expect_rate = [&](const std::string& name, double per_period) {
        const double expected = per_period * static_cast<double>(periods);
        EXPECT_NEAR(total[name], expected, 0.1 * expected) << name;
    };
    for (const char* fast : {"ATTITUDE", "ATTITUDE_QUATERNION", "ATTITUDE_TARGET", "LOCAL_POSITION_NED",
                             "GLOBAL_POSITION_INT", "POSITION_TARGET_LOCAL_NED", "SERVO_OUTPUT_RAW"})
        expect_rate(fast, 50);
    expect_rate("GPS_RAW_INT", 5);
    expect_rate("VFR_HUD", 4);
    for (std::size_t k = 1; k < battery.size(); ++k) EXPECT_EQ(battery[k] + battery[k - 1], 1) << "every other second";
}

}  // namespace
}  // namespace drone_emu
