// The emulated vehicle's model, stepped by hand: its commands, its laws of motion and their
// limits, its battery, and a flight replayed from its seed.
#include "drone-emu/vehicle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "drone-commons/geodetic.hpp"

namespace drone_emu::vehicle {
namespace {

namespace custom_mode = px4::custom_mode;
// Radians per degree. The model takes and returns its angles in radians.
constexpr float deg = 0.017453292f;
const GeoPosition home{47.396347f * deg, 8.545599f * deg, 488.0f};

// Drives the model without a loop, socket or clock: time passes when a test calls the step
// function, 0.02 s at a time, so 50 steps make a second. The seed shapes the measured values,
// while the true motion checked in these tests does not depend on it. Positions are metres north,
// east and down from home, so heights are negative z.
class Model : public ::testing::Test {
protected:
    std::shared_ptr<EmulatedVehicle> vehicle = emulated_vehicle_new(home.latitude, home.longitude, home.altitude, 42);

    void fly(float seconds) {
        // The division is rounded because a float quotient can land just below a whole number, and
        // truncation would then lose a step. Three seconds give 150 steps.
        for (int i = 0, n = static_cast<int>(std::lround(seconds / 0.02f)); i < n; ++i) vehicle_step(*vehicle, 0.02f);
    }
    // Steps until `done` holds; the model time it took, or NaN when `limit` seconds pass first.
    template <class Pred>
    float fly_until(Pred done, float limit = 120.0f) {
        // The condition is tested before the step, so one that already holds returns 0 and leaves
        // the vehicle unmoved.
        for (float t = 0; t < limit; t += 0.02f) {
            if (done(vehicle->state())) return t;
            vehicle_step(*vehicle, 0.02f);
        }
        // Callers must check with isnan, since NaN makes any ordered comparison false.
        return NAN;
    }
    static float distance(Vec3 a, Vec3 b) { return std::hypot(a.x - b.x, a.y - b.y, a.z - b.z); }
};

TEST_F(Model, AFreshVehicleHoldsOnTheGroundAtHome) {
    EXPECT_EQ(vehicle->custom_mode(), custom_mode::hold);
    EXPECT_FALSE(vehicle->is_armed());
    EXPECT_FALSE(vehicle->in_air());
    EXPECT_EQ(vehicle->battery_remaining(), 1.0f);
    // Exact equality holds here because no step has run yet. The first step adds noise to the
    // global position, while the home position stays exact.
    EXPECT_EQ(vehicle->global_position(), home);
    EXPECT_EQ(vehicle->home_position(), home);
    fly(0.02f);
    const GeoPosition g = vehicle->global_position();
    EXPECT_NEAR(g.altitude, home.altitude, 0.05f) << "now with noise";
    EXPECT_EQ(vehicle->home_position(), home);
}

TEST_F(Model, TakeoffClimbsTenMetresOnceArmedThenHolds) {
    vehicle->takeoff();
    // Take-off is accepted while disarmed: mode and target change but nothing moves. Arming later
    // starts the climb without a second command.
    EXPECT_EQ(vehicle->custom_mode(), custom_mode::takeoff);
    fly(3.0f);
    EXPECT_EQ(vehicle->state().position, (Vec3{})) << "a disarmed vehicle does not move";

    vehicle->set_armed(true);
    const float climb = fly_until([](const VehicleState& s) { return s.custom_mode == custom_mode::hold; });
    ASSERT_FALSE(std::isnan(climb));
    // At 5 m/s² up and down, 10 m take at least 2·sqrt(10/5), about 2.8 s, and peak near 7 m/s,
    // below the speed limit.
    EXPECT_GT(climb, 2.0f);
    EXPECT_LT(climb, 10.0f);
    const VehicleState s = vehicle->state();
    EXPECT_NEAR(s.position.z, -10.0f, 0.002f);
    EXPECT_NEAR(s.position.x, 0.0f, 1e-6f);
    EXPECT_NEAR(s.position.y, 0.0f, 1e-6f);
    EXPECT_TRUE(vehicle->in_air());
    EXPECT_NEAR(s.global_position.altitude, 498.0f, 0.01f);
}

TEST_F(Model, TheVelocityLawRespectsItsLimitsAndPointsTheNoseAlongTheWay) {
    vehicle->set_armed(true);
    // 400 m east and 300 m north, 40 m up
    const auto p = drone_commons::geodetic::ned_to_geodetic({300, 400, -40}, {home.latitude, home.longitude, home.altitude});
    vehicle->reposition(static_cast<float>(p.latitude), static_cast<float>(p.longitude), static_cast<float>(p.height));
    EXPECT_EQ(vehicle->custom_mode(), custom_mode::position);
    Vec3 previous{};
    float top_speed = 0;
    float top_rate = 0;
    // One minute of flight. The way is about 502 m, which at 10 m/s plus 2 s for speeding up and
    // braking takes some 52 s, so the vehicle arrives within the loop.
    for (int i = 0; i < 50 * 60; ++i) {
        vehicle_step(*vehicle, 0.02f);
        const VehicleState s = vehicle->state();
        const float speed = std::hypot(s.velocity.x, s.velocity.y, s.velocity.z);
        const Vec3 dv{s.velocity.x - previous.x, s.velocity.y - previous.y, s.velocity.z - previous.z};
        // The limit of 5 m/s² allows a change of 0.1 m/s per step. It is taken over the whole
        // vector, so turning counts as well as braking.
        ASSERT_LE(std::hypot(dv.x, dv.y, dv.z), 5.0f * 0.02f + 1e-5f) << "acceleration limit, step " << i;
        ASSERT_LE(speed, 10.0f + 1e-4f) << "speed limit, step " << i;
        top_speed = std::max(top_speed, speed);
        top_rate = std::max(top_rate, std::hypot(s.angular_velocity.x, s.angular_velocity.y, s.angular_velocity.z));
        previous = s.velocity;
        // At 20 s the vehicle has long reached cruising speed and is still far from braking.
        if (i == 50 * 20) {
            // cruising: the nose points along the way (north-east, 53.13° from north)
            const float yaw = std::atan2(2.0f * (s.attitude.w * s.attitude.z + s.attitude.x * s.attitude.y),
                                         1.0f - 2.0f * (s.attitude.y * s.attitude.y + s.attitude.z * s.attitude.z));
            // East comes first and north second, because yaw is measured from north towards east.
            EXPECT_NEAR(yaw, std::atan2(400.0f, 300.0f), 0.02f);
        }
    }
    // The limit must also be reached: a vehicle that crept along would pass the per-step checks.
    EXPECT_NEAR(top_speed, 10.0f, 1e-3f);
    EXPECT_LE(top_rate, 2.0f + 1e-4f);
    const VehicleState s = vehicle->state();
    EXPECT_EQ(s.custom_mode, custom_mode::hold) << "arrival turns the mode into Hold";
    EXPECT_LT(distance(s.position, s.target), 0.002f);
    // geodetic positions are single-precision radians: about 0.4 m of latitude per step
    EXPECT_NEAR(s.target.x, 300.0f, 0.2f);
    // Tighter than the north tolerance because the longitude is a smaller number of radians, so
    // its float steps are finer, about 0.06 m here.
    EXPECT_NEAR(s.target.y, 400.0f, 0.05f);
    EXPECT_NEAR(s.target.z, -40.0f, 0.01f);
}

TEST_F(Model, CommandsSetTargetAndMode) {
    vehicle->set_armed(true);
    vehicle->takeoff();
    fly(8.0f);
    struct Case {
        const char* name;
        // Lambdas without captures convert to plain function pointers, which keeps the table
        // simple.
        void (*command)(EmulatedVehicle&);
        std::uint32_t mode;
        Vec3 target;  // given the vehicle at (0, 0, -10)
    };
    // Land and return give the same target because the vehicle hovers right above home. Take-off
    // at 10 m aims at -10 again and not at -20, so its height does not add to the current one.
    const Case cases[] = {
        {"land", [](EmulatedVehicle& v) { v.land(); }, custom_mode::land, {0, 0, 0}},
        {"return", [](EmulatedVehicle& v) { v.return_to_launch(); }, custom_mode::return_to_launch, {0, 0, 0}},
        {"hold", [](EmulatedVehicle& v) { v.hold(); }, custom_mode::hold, {0, 0, -10}},
        {"takeoff", [](EmulatedVehicle& v) { v.takeoff(); }, custom_mode::takeoff, {0, 0, -10}},
        {"set_mode land", [](EmulatedVehicle& v) { v.set_mode(custom_mode::land); }, custom_mode::land, {0, 0, 0}},
        {"set_mode hold", [](EmulatedVehicle& v) { v.set_mode(custom_mode::hold); }, custom_mode::hold, {0, 0, -10}},
        {"set_mode position does nothing", [](EmulatedVehicle& v) { v.set_mode(custom_mode::position); },
         custom_mode::hold, {0, 0, -10}},
    };
    for (const Case& c : cases) {
        // Resets mode and target so that a case does not inherit them from the one before. No step
        // runs between the cases, so the vehicle stays at 10 m.
        vehicle->hold();
        c.command(*vehicle);
        const VehicleState s = vehicle->state();
        EXPECT_EQ(s.custom_mode, c.mode) << c.name;
        EXPECT_NEAR(s.target.x, c.target.x, 0.003f) << c.name;
        EXPECT_NEAR(s.target.y, c.target.y, 0.003f) << c.name;
        EXPECT_NEAR(s.target.z, c.target.z, 0.003f) << c.name;
    }
}

TEST_F(Model, NonFiniteCoordinatesKeepTheCurrentOnesAndOrbitFliesToItsCentre) {
    vehicle->set_armed(true);
    vehicle->takeoff();
    fly(8.0f);
    const auto east = drone_commons::geodetic::ned_to_geodetic({0, 50, 0}, {home.latitude, home.longitude, home.altitude});
    // Each coordinate is replaced on its own: the latitude and the altitude stay, while the finite
    // longitude moves the target 50 m east.
    vehicle->reposition(NAN, static_cast<float>(east.longitude), INFINITY);
    VehicleState s = vehicle->state();
    EXPECT_NEAR(s.target.x, 0.0f, 0.2f);
    EXPECT_NEAR(s.target.y, 50.0f, 0.05f);
    EXPECT_NEAR(s.target.z, -10.0f, 0.01f) << "the current altitude above the ellipsoid";

    const auto centre = drone_commons::geodetic::ned_to_geodetic({-30, 0, -20}, {home.latitude, home.longitude, home.altitude});
    // The radius of 25 m does not show in the result: the vehicle flies to the centre and holds
    // there. The 32 m or so take about 5 s, well within the 30 s flown.
    vehicle->orbit(static_cast<float>(centre.latitude), static_cast<float>(centre.longitude),
                   static_cast<float>(centre.height), 25.0f);
    EXPECT_EQ(vehicle->custom_mode(), custom_mode::orbit);
    fly(30.0f);
    s = vehicle->state();
    EXPECT_EQ(s.custom_mode, custom_mode::hold);
    EXPECT_NEAR(s.position.x, -30.0f, 0.2f);
    EXPECT_NEAR(s.position.z, -20.0f, 0.01f);
}

TEST_F(Model, ADisarmedVehicleFreezesInTheAirAndItsBatteryKeepsDraining) {
    vehicle->set_armed(true);
    vehicle->takeoff();
    fly(8.0f);
    vehicle->land();
    // Half a second into the descent the vehicle is moving and has lost less than a metre, so the
    // freeze is checked with a velocity that is not zero.
    fly(0.5f);
    vehicle->set_armed(false);
    const VehicleState frozen = vehicle->state();
    ASSERT_LT(frozen.position.z, -5.0f);
    fly(10.0f);
    const VehicleState later = vehicle->state();
    EXPECT_EQ(later.position, frozen.position);
    EXPECT_EQ(later.velocity, frozen.velocity) << "frozen, not falling";
    // The battery drains by 1/64 per second in the air, armed or not, so 10 s cost 0.15625.
    EXPECT_NEAR(frozen.battery - later.battery, 10.0f * 0.015625f, 1e-4f);
    fly(64.0f);
    // The charge stops at exactly 0 and does not go negative.
    EXPECT_EQ(vehicle->battery_remaining(), 0.0f) << "empty after 64 s of flight, and nothing else happens";
    EXPECT_EQ(vehicle->state().position, frozen.position);
}

TEST_F(Model, LandingEndsOnTheGroundInHoldStillArmed) {
    vehicle->set_armed(true);
    vehicle->takeoff();
    fly(8.0f);
    vehicle->land();
    const float t = fly_until([](const VehicleState& s) { return s.custom_mode == custom_mode::hold; });
    ASSERT_FALSE(std::isnan(t));
    EXPECT_FALSE(vehicle->in_air());
    // Landing does not disarm; that takes a command of its own.
    EXPECT_TRUE(vehicle->is_armed());
    EXPECT_NEAR(vehicle->state().position.z, 0.0f, 0.002f);
    // on the ground the battery recharges in 5 s
    const float before = vehicle->battery_remaining();
    fly(1.0f);
    // A full charge in 5 s is 0.2 per second, capped at 1.
    EXPECT_NEAR(vehicle->battery_remaining(), std::min(1.0f, before + 0.2f), 1e-5f);
}

TEST_F(Model, InAirStartsStrictlyAboveOneMetre) {
    vehicle->set_armed(true);
    vehicle->takeoff();
    // Capture the state when z first crosses -1.
    float last_z = 0;
    for (int i = 0; i < 500; ++i) {
        vehicle_step(*vehicle, 0.02f);
        const VehicleState s = vehicle->state();
        // No step runs between the two reads, so both describe the same moment, on either side of
        // the threshold.
        EXPECT_EQ(vehicle->in_air(), s.position.z < -1.0f);
        last_z = s.position.z;
        if (last_z < -2.0f) break;
    }
    // Proves that the climb crossed the threshold within the 10 s, so both outcomes were compared.
    EXPECT_LT(last_z, -1.0f);
}

TEST_F(Model, ArmingAnnouncesItselfEveryTime) {
    // Subscribed before the commands, so that their texts are in the queue when it is read out
    // below.
    auto texts = vehicle->subscribe_status_texts();
    vehicle->set_armed(true);
    vehicle->set_armed(true);
    vehicle->set_armed(false);
    std::vector<std::string> got;
    while (auto t = texts.try_recv()) got.push_back(**t);
    // The second arming changes nothing in the vehicle but is still announced.
    EXPECT_EQ(got, (std::vector<std::string>{"Armed by external command", "Armed by external command",
                                             "Disarmed by external command"}));
}

TEST(ModelReplay, TheSameSeedFliesTheSameFlight) {
    const auto flight = [](std::uint64_t seed) {
        auto v = emulated_vehicle_new(home.latitude, home.longitude, home.altitude, seed);
        std::vector<VehicleState> states;
        v->set_armed(true);
        v->takeoff();
        for (int i = 0; i < 600; ++i) {
            // After 6 s of flight the target moves 1e-5 rad, about 64 m, to the north. The NaN
            // altitude keeps the current height.
            if (i == 300) v->reposition(home.latitude + 1e-5f, home.longitude, NAN);
            v->step(0.02f);
            states.push_back(v->state());
        }
        return states;
    };
    const auto a = flight(7);
    const auto b = flight(7);
    const auto c = flight(8);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Exact equality, without a tolerance: the same seed must reproduce the flight bit for
        // bit, noise included.
        ASSERT_EQ(a[i].position, b[i].position) << i;
        ASSERT_EQ(a[i].local_position_measured, b[i].local_position_measured) << i;
        ASSERT_EQ(a[i].attitude_measured, b[i].attitude_measured) << i;
        ASSERT_EQ(a[i].position, c[i].position) << "the true motion does not depend on the noise";
    }
    EXPECT_NE(a.back().local_position_measured, c.back().local_position_measured) << "the noise does";
}

}  // namespace
}  // namespace drone_emu::vehicle
