// Our ground station flies our emulated vehicle over loopback UDP through every procedure:
// take-off (arming on the way), reposition by position and by offset, orbit, hover, return to
// launch, disarm, arm, take-off, land. The vehicle's model runs eight times faster than its
// clock, so the flight takes seconds; the telemetry rates and the ground station's 5-second
// limits count in that clock, which follows the wall clock while the vehicle and the link keep
// up with it and holds still while they are behind (`KeptUpClock`).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "drone-commons/geodetic.hpp"
#include "drone-commons/mavlink/gcs.hpp"
#include "drone-commons/tests/support.hpp"
#include "drone-emu/lib.hpp"
#include "support/async/task.hpp"

namespace drone_emu {
namespace {

using namespace drone_commons::testing;
using namespace drone_commons::mavlink::gcs;
namespace custom_mode = drone_commons::mavlink::px4::custom_mode;
using support::log::Level;
using vehicle::EmulatedVehicle;

constexpr float home_lat = 47.396347f;
constexpr float home_lon = 8.545599f;
constexpr float home_alt = 488.0f;

// The flight's time: it moves on with the wall clock only while the vehicle has done all that
// fell due and neither socket holds a datagram not yet read, and never past the vehicle's next
// wake at a time. On a loaded machine the flight's one thread got less processor time than its
// telemetry needs; on the wall clock the telemetry then fell further and further behind, an
// acknowledgement queued behind it, and a procedure ran out of its 5 s.
class KeptUpClock final : public ModelClock {
public:
    [[nodiscard]] Duration now() const override { return Duration(now_.load(std::memory_order_acquire)); }

    // This time moves no faster than the wall clock: a wait of what is left never wakes early.
    [[nodiscard]] asio::awaitable<void> wait_until(Duration t) override {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (Duration current = now(); current < t; current = now()) {
            timer.expires_after(t - current);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

    // Moves the time on, on the flight's thread, until aborted.
    asio::awaitable<void> keep(std::shared_ptr<const std::atomic<std::int64_t>> next_wake,
                               std::shared_ptr<UdpSocket> vehicle_socket, std::shared_ptr<UdpSocket> gcs_socket) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto last = std::chrono::steady_clock::now();
        for (;;) {
            timer.expires_after(2ms);
            co_await timer.async_wait(asio::use_awaitable);
            const auto at = std::chrono::steady_clock::now();
            const Duration passed = at - last;
            last = at;
            const std::int64_t wake = next_wake->load(std::memory_order_acquire);
            if (wake <= now_.load(std::memory_order_acquire) || unread(*vehicle_socket) || unread(*gcs_socket)) continue;
            now_.store(std::min(now_.load(std::memory_order_acquire) + passed.count(), wake), std::memory_order_release);
        }
    }

private:
    static bool unread(UdpSocket& socket) {
        boost::system::error_code ec;
        return socket.available(ec) > 0 && !ec;
    }
    std::atomic<std::int64_t> now_{0};
};

class Flight : public ::testing::Test {
protected:
    LogCapture logs{"debug"};  // the trace of every message would slow the link down
    Runtime rt{1};              // one thread: the link never runs ahead of the procedures
    std::shared_ptr<UdpSocket> vehicle_socket = loopback_socket(rt.io());
    std::shared_ptr<EmulatedVehicle> vehicle =
        vehicle::emulated_vehicle_new(home_lat * deg, home_lon * deg, home_alt, 1);
    std::shared_ptr<UdpSocket> gcs_socket = connected_socket();
    std::shared_ptr<Gcs> gcs = gcs_new(gcs_socket, vehicle_socket->local_endpoint());
    std::shared_ptr<KeptUpClock> clock = std::make_shared<KeptUpClock>();
    std::shared_ptr<std::atomic<std::int64_t>> next_wake = std::make_shared<std::atomic<std::int64_t>>(-1);
    std::vector<std::pair<float, float>> fixes;  // (latitude, altitude) the ground station saw
    std::mutex fixes_mutex;
    std::optional<support::async::JoinHandle<void>> vehicle_task;
    std::optional<support::async::JoinHandle<void>> link_task;
    std::optional<support::async::JoinHandle<void>> clock_task;

    std::shared_ptr<UdpSocket> connected_socket() {
        auto s = loopback_socket(rt.io());
        s->connect(vehicle_socket->local_endpoint());
        return s;
    }

    void SetUp() override {
        VehicleLoopOptions options;
        options.steps_per_tick = 8;
        options.seed = 2;
        options.clock = clock;
        options.next_wake = next_wake;
        gcs->set_clock(clock);
        clock_task.emplace(support::async::spawn(rt.executor(), clock->keep(next_wake, vehicle_socket, gcs_socket)));
        vehicle_task.emplace(support::async::spawn(rt.executor(), vehicle_loop(vehicle_socket, vehicle, 1, options)));
        link_task.emplace(support::async::spawn(rt.executor(), gcs_link_loop(gcs_socket, gcs)));
    }
    void TearDown() override {
        gcs->abort_current_command();
        for (auto* task : {&clock_task, &link_task, &vehicle_task}) {
            (*task)->abort();
            rt.run((*task)->join());
        }
    }

    // Runs a procedure to its result.
    CommandResult fly(CommandReceiver receiver, std::chrono::seconds limit = 60s) {
        return rt.run(receiver.recv(), limit);
    }
    // Waits (in wall time) until the vehicle's state satisfies `pred`.
    template <class Pred>
    bool eventually(Pred pred, std::chrono::seconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred(vehicle->state())) return true;
            std::this_thread::sleep_for(5ms);
        }
        return pred(vehicle->state());
    }
    // The true local position of the vehicle (north, east, down).
    vehicle::Vec3 position() const { return vehicle->state().position; }
    // The target in the vehicle's local frame.
    static vehicle::Vec3 local(float lat, float lon, float alt) {
        const auto ned = drone_commons::geodetic::geodetic_to_ned(
            {static_cast<double>(lat) * deg, static_cast<double>(lon) * deg, alt},
            {static_cast<double>(home_lat * deg), static_cast<double>(home_lon * deg), home_alt});
        return {static_cast<float>(ned.north), static_cast<float>(ned.east), static_cast<float>(ned.down)};
    }
};

#define EXPECT_SUCCESS(result)                                                            \
    do {                                                                                  \
        const CommandResult r_ = (result);                                                \
        EXPECT_TRUE(r_.has_value()) << (r_ ? std::string() : r_.error().message());      \
    } while (0)

TEST_F(Flight, EveryProcedureFromTakeOffToLanding) {
    // (installed before the client is shared with the procedures; what it captures is the
    // fixture's, since the link task can still call it until TearDown has stopped it)
    gcs->set_global_position_int_handler([&](float lat, float, float alt, float, float) {
        std::lock_guard lock(fixes_mutex);
        fixes.emplace_back(lat, alt);
    });

    // Take-off of a disarmed vehicle: the take-off command first, then the arm command.
    EXPECT_SUCCESS(fly(spawn_px4_command::takeoff(gcs)));
    EXPECT_TRUE(vehicle->is_armed());
    EXPECT_TRUE(vehicle->in_air());
    EXPECT_EQ(vehicle->custom_mode(), custom_mode::hold) << "in air is reported once the climb is done";
    EXPECT_NEAR(position().z, -10.0f, 0.01f);
    const auto debug = logs.messages(drone_commons::mavlink::gcs::log_target, Level::debug);
    const auto takeoff_at = std::find(debug.begin(), debug.end(), "sending takeoff command");
    ASSERT_NE(takeoff_at, debug.end());
    EXPECT_NE(std::find(takeoff_at, debug.end(), "sending arm=true command"), debug.end());
    EXPECT_TRUE(logs.has("command ack NavTakeoff: Accepted"));
    EXPECT_TRUE(logs.has("command ack ComponentArmDisarm: Accepted"));
    {
        std::lock_guard lock(fixes_mutex);
        ASSERT_FALSE(fixes.empty());
        EXPECT_NEAR(fixes.back().second, home_alt + 10.0f, 0.05f) << "the ground station's own view";
    }

    // Reposition to a point 60 m north-east and 25 m above home.
    const float lat = 47.3967f;
    const float lon = 8.5461f;
    EXPECT_SUCCESS(fly(spawn_px4_command::reposition(gcs, lat, lon, home_alt + 25.0f)));
    const auto goal = local(lat, lon, home_alt + 25.0f);
    EXPECT_NEAR(position().x, goal.x, 0.5f);
    EXPECT_NEAR(position().y, goal.y, 0.5f);
    EXPECT_NEAR(position().z, -25.0f, 0.05f);
    EXPECT_TRUE(logs.has("command ack DoReposition: Accepted"));

    // Reposition by an offset: 20 m east, 15 m south, 5 m down.
    const auto before = position();
    EXPECT_SUCCESS(fly(spawn_px4_command::reposition_enu(gcs, 20.0f, -15.0f, -5.0f)));
    EXPECT_NEAR(position().x - before.x, -15.0f, 0.5f);
    EXPECT_NEAR(position().y - before.y, 20.0f, 0.5f);
    EXPECT_NEAR(position().z - before.z, 5.0f, 0.1f);

    // Orbit: accepted, flown to its centre, and never done by itself; a hover replaces it.
    CommandReceiver orbiting = spawn_px4_command::orbit(gcs, home_lat, home_lon, home_alt + 15.0f, 20.0f);
    EXPECT_TRUE(eventually([](const vehicle::VehicleState& s) { return s.custom_mode == custom_mode::orbit; }));
    EXPECT_TRUE(eventually([](const vehicle::VehicleState& s) {
        return s.custom_mode == custom_mode::hold && std::abs(s.position.z + 15.0f) < 0.01f;
    }));
    // The vehicle flies on as soon as it has taken the command: its ack may still wait for the link.
    EXPECT_TRUE(logs.wait_for("command ack DoOrbit: Accepted", 10s));
    EXPECT_SUCCESS(fly(spawn_px4_command::hover(gcs)));
    const CommandResult orbit_result = fly(std::move(orbiting));
    ASSERT_FALSE(orbit_result);
    EXPECT_EQ(orbit_result.error().message(), "channel closed");
    // hovering repositions to where the vehicle is (to within the single-precision position)
    EXPECT_TRUE(eventually([](const vehicle::VehicleState& s) { return s.custom_mode == custom_mode::hold; }));

    // Orbit around an offset centre, then return to launch, which replaces it.
    CommandReceiver orbiting_enu = spawn_px4_command::orbit_enu(gcs, -10.0f, 10.0f, 0.0f, 5.0f);
    EXPECT_TRUE(eventually([](const vehicle::VehicleState& s) { return s.custom_mode == custom_mode::orbit; }));
    EXPECT_SUCCESS(fly(spawn_px4_command::return_to_launch(gcs)));
    EXPECT_EQ(fly(std::move(orbiting_enu)).error().message(), "channel closed");
    EXPECT_FALSE(vehicle->in_air());
    EXPECT_NEAR(position().x, 0.0f, 0.01f);
    EXPECT_NEAR(position().y, 0.0f, 0.01f);
    EXPECT_TRUE(logs.has("command ack NavReturnToLaunch: Accepted"));

    // Disarm and arm by command, take off again (no arm command now) and land.
    EXPECT_SUCCESS(fly(spawn_px4_command::arm_disarm(gcs, false)));
    EXPECT_FALSE(vehicle->is_armed());
    EXPECT_SUCCESS(fly(spawn_px4_command::arm_disarm(gcs, true)));
    EXPECT_TRUE(vehicle->is_armed());
    logs.clear();
    EXPECT_SUCCESS(fly(spawn_px4_command::takeoff(gcs)));
    EXPECT_FALSE(logs.has("sending arm=true command")) << "an armed vehicle is not armed again";
    EXPECT_SUCCESS(fly(spawn_px4_command::land(gcs)));
    EXPECT_FALSE(vehicle->in_air());
    EXPECT_TRUE(vehicle->is_armed()) << "landing leaves the vehicle armed";
    EXPECT_TRUE(logs.has("command ack NavLand: Accepted"));
    EXPECT_TRUE(gcs->is_connected());
    EXPECT_EQ(gcs->target(), (VehicleId{1, 1}));
}

}  // namespace
}  // namespace drone_emu
