#pragma once
// The emulated PX4 multicopter: a point mass with a rotating body in a north-east-down frame
// around its home, steered by a proportional velocity law towards a target point and a yaw
// law towards the direction of travel, both bounded by fixed acceleration and rate limits;
// its flight mode, its battery, and the noisy values its telemetry reports. No gravity, wind
// or drag; a disarmed vehicle does not move, not even in the air.
//
// The model is deterministic: the same seed, commands and steps give the same flight.
//
//     auto vehicle = emulated_vehicle_new(home_lat_rad, home_lon_rad, 488.0f, seed);
//     vehicle->set_armed(true);
//     vehicle->takeoff();
//     for (int i = 0; i < 500; ++i) vehicle_step(*vehicle, 0.02f);   // ten seconds

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "drone-commons/mavlink/px4.hpp"
#include "drone-commons/noise.hpp"
#include "support/async/broadcast.hpp"

namespace drone_emu::vehicle {

namespace px4 = drone_commons::mavlink::px4;
using px4::Clock;
using px4::GeoPosition;
using px4::Quaternion;
using px4::Vec3;

inline constexpr std::size_t status_text_capacity = 8;

// The whole state; every field is guarded by the vehicle's mutex.
struct VehicleState {
    Quaternion attitude;             // true attitude: body axes into the local frame
    Vec3 position;                   // true local position (NED, m)
    Vec3 velocity;                   // true local velocity (NED, m/s)
    Vec3 angular_velocity;           // true angular velocity (local frame, rad/s)
    float max_speed = 10.0f;                  // m/s
    float max_angular_rate = 2.0f;            // rad/s
    float max_acceleration = 5.0f;            // m/s²
    float max_angular_acceleration = 1.0f;    // rad/s²
    float position_tolerance = 0.0001f;       // m
    float angle_tolerance = 0.01f;            // rad
    Vec3 target;                     // where the velocity law steers (NED, m)
    std::uint32_t custom_mode = px4::custom_mode::hold;
    GeoPosition home;
    GeoPosition global_position;     // true geodetic position
    Quaternion attitude_measured;
    Vec3 local_position_measured;
    Vec3 velocity_measured;
    Vec3 angular_rates_measured;     // body axes
    GeoPosition global_position_measured;
    float battery = 1.0f;            // 0 to 1
    bool armed = false;
};

class EmulatedVehicle final : public px4::Vehicle {
public:
    // Home latitude and longitude in radians, altitude in metres; the noise replays from `seed`.
    EmulatedVehicle(GeoPosition home, std::uint64_t seed);

    // Advances the model by `dt` seconds.
    void step(float dt);
    // A copy of the whole state, true values included.
    [[nodiscard]] VehicleState state() const;

    void set_armed(bool armed) override;
    void set_mode(std::uint32_t custom_mode) override;
    void takeoff() override;
    void land() override;
    void return_to_launch() override;
    void reposition(float latitude, float longitude, float altitude) override;
    void hold() override;
    void orbit(float latitude, float longitude, float altitude, float radius) override;

    [[nodiscard]] Clock::time_point boot_time() const override { return boot_time_; }
    [[nodiscard]] bool is_armed() const override;
    [[nodiscard]] bool in_air() const override;
    [[nodiscard]] std::uint32_t custom_mode() const override;
    [[nodiscard]] Vec3 local_position() const override;
    [[nodiscard]] Quaternion attitude() const override;
    [[nodiscard]] Vec3 velocity() const override;
    [[nodiscard]] Vec3 angular_rates() const override;
    [[nodiscard]] GeoPosition global_position() const override;
    [[nodiscard]] GeoPosition home_position() const override;
    [[nodiscard]] float battery_remaining() const override;

    px4::StatusTexts subscribe_status_texts() override;

private:
    // With the lock held.
    void go_to(GeoPosition point, std::uint32_t mode);
    void set_target(Vec3 target, std::uint32_t mode);

    const Clock::time_point boot_time_;
    mutable std::mutex mutex_;
    VehicleState s_;
    drone_commons::noise::GaussianNoise noise_;
    support::async::Broadcast<std::string>::Sender status_texts_;
};

std::shared_ptr<EmulatedVehicle> emulated_vehicle_new(float home_latitude, float home_longitude, float home_altitude,
                                                      std::uint64_t seed = drone_commons::noise::random_seed());
inline void vehicle_step(EmulatedVehicle& vehicle, float dt) { vehicle.step(dt); }

}  // namespace drone_emu::vehicle
