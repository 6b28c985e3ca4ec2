/*
 * Moves a simulated multicopter one time step at a time and answers commands and queries about it.
 * A flight command only stores a target point and a mode; the next step() of an armed vehicle
 * steers towards that point. Each step() also refreshes the geodetic position and draws the noisy
 * values that the telemetry getters return. One mutex guards the state: public methods that touch
 * it take the lock, while go_to() and set_target() expect it to be held.
 */
#include "drone-emu/vehicle.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "drone-commons/geodetic.hpp"

namespace drone_emu::vehicle {

namespace geodetic = drone_commons::geodetic;
namespace custom_mode = px4::custom_mode;

namespace {

// ------------------------------------------------------------------------------------------
// Single-precision vector and quaternion arithmetic

Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 operator-(Vec3 a) { return {-a.x, -a.y, -a.z}; }
Vec3 operator*(Vec3 a, float k) { return {a.x * k, a.y * k, a.z * k}; }
Vec3 operator/(Vec3 a, float k) { return {a.x / k, a.y / k, a.z / k}; }
float length(Vec3 a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }

// `v` scaled to length `limit` when it is longer.
Vec3 clamp_length(Vec3 v, float limit) {
    const float len = length(v);
    return len > limit ? v * (limit / len) : v;
}

// v / |v|, or zero where 1/|v| is not a finite positive number (|v| = 0).
Vec3 direction(Vec3 v, float len) {
    const float inv = 1.0f / len;
    return std::isfinite(inv) && inv > 0.0f ? v * inv : Vec3{};
}

Quaternion operator*(Quaternion a, Quaternion b) {  // Hamilton product
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}
Quaternion conjugate(Quaternion q) { return {-q.x, -q.y, -q.z, q.w}; }
// Needs a length above zero. step() brings the attitude back to length 1 after each turn, because
// rounding would build up and conjugate() would no longer be the inverse that rotate() relies on.
Quaternion normalize(Quaternion q) {
    const float len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    return {q.x / len, q.y / len, q.z / len, q.w / len};
}
// `v` rotated by q: q v q*.
Vec3 rotate(Quaternion q, Vec3 v) {
    const Quaternion r = q * Quaternion{v.x, v.y, v.z, 0.0f} * conjugate(q);
    return {r.x, r.y, r.z};
}
// The rotation about the local z axis of a z-y-x decomposition.
float yaw_of(Quaternion q) {
    return std::atan2(2.0f * (q.w * q.z + q.x * q.y), 1.0f - 2.0f * (q.y * q.y + q.z * q.z));
}

// Geodesy runs in double, the state in float. At a latitude of 0.8 rad neighbouring floats lie
// 6e-8 rad apart, about 0.4 m on the ground.
GeoPosition narrow(const geodetic::Geodetic& p) {
    return {static_cast<float>(p.latitude), static_cast<float>(p.longitude), static_cast<float>(p.height)};
}
geodetic::Geodetic widen(GeoPosition p) { return {p.latitude, p.longitude, p.altitude}; }

constexpr float pi = std::numbers::pi_v<float>;

}  // namespace

EmulatedVehicle::EmulatedVehicle(GeoPosition home, std::uint64_t seed)
    : boot_time_(Clock::now()),
      noise_(seed),
      // the receiver made with the channel goes at once: texts sent without subscribers are lost
      status_texts_(support::async::Broadcast<std::string>::channel(status_text_capacity).first) {
    s_.home = home;
    s_.global_position = home;
    s_.global_position_measured = home;
}

std::shared_ptr<EmulatedVehicle> emulated_vehicle_new(float home_latitude, float home_longitude, float home_altitude,
                                                      std::uint64_t seed) {
    return std::make_shared<EmulatedVehicle>(GeoPosition{home_latitude, home_longitude, home_altitude}, seed);
}

// `dt` must be above zero: while armed, both laws divide by it. The position moves with the
// velocity of the previous step; the new velocity takes effect in the next one.
void EmulatedVehicle::step(float dt) {
    std::lock_guard lock(mutex_);
    VehicleState& s = s_;

    // Battery: drains in 64 s of flight, recharges in 5 s on the ground; it limits nothing.
    s.battery = std::clamp(s.battery + (s.position.z < -1.0f ? -0.015625f : 0.2f) * dt, 0.0f, 1.0f);

    // Disarming freezes the velocities too, so arming again goes on at the old speed. Arrival
    // means within 20 · 0.0001 m = 2 mm; it changes only the mode, and the target stays in force.
    if (s.armed) {
        // Arrival (measured before moving) turns every mode into Hold.
        if (length(s.position - s.target) < 20.0f * s.position_tolerance) s.custom_mode = custom_mode::hold;

        s.position = s.position + s.velocity * dt;

        const float rate = length(s.angular_velocity);
        const Vec3 axis = direction(s.angular_velocity, rate);
        // Half the angle turned in this step, as a quaternion needs: 2 rad/s over 0.02 s gives
        // 0.02. At rate 0 the axis is zero and `turn` is the identity.
        const float h = rate * dt * 0.5f;
        const float sin_h = std::sin(h);
        const Quaternion turn{axis.x * sin_h, axis.y * sin_h, axis.z * sin_h, std::cos(h)};
        // `turn` stands on the left because the angular velocity is given in the local frame, not
        // in body axes.
        s.attitude = normalize(turn * s.attitude);

        // Velocity law: arrive along v = 0.9·sqrt(2·a·dist), at most max_speed.
        const Vec3 d = s.target - s.position;
        const float dist = length(d);
        const Vec3 u = direction(d, dist);
        // The factor 0.9 keeps the speed below the one that max_acceleration can just brake to
        // zero at the target. With 5 m/s², 10 m away gives 0.9 · sqrt(100) = 9 m/s; from about
        // 12.3 m outwards the limit of 10 m/s holds.
        const float speed =
            std::clamp(0.9f * std::sqrt(2.0f * s.max_acceleration * dist), -s.max_speed, s.max_speed);
        Vec3 dv = u * speed - s.velocity;
        // Close in and slow enough to stop within one step, ask for rest. At 0.1 mm the law would
        // still want 0.028 m/s, which over 0.02 s is 0.57 mm, beyond the target.
        if (dist < s.position_tolerance && length(s.velocity) < s.max_acceleration * dt) dv = -s.velocity;

        // Yaw law: the nose turns towards the target; close to it the heading is kept.
        const float yaw = dist > 0.1f ? std::atan2(u.y, u.x) : yaw_of(s.attitude);
        // Only a turn about z is wanted, so the law also levels any roll or pitch.
        const Quaternion wanted{0.0f, 0.0f, std::sin(yaw / 2.0f), std::cos(yaw / 2.0f)};
        const Quaternion e = wanted * conjugate(s.attitude);
        const Vec3 e_axis{e.x, e.y, e.z};
        const float e_len = length(e_axis);
        float angle = 0.0f;
        Vec3 turn_axis{1.0f, 0.0f, 0.0f};
        if (e_len >= 1e-8f) {
            // The angle lies between 0 and 2π; the wrap picks the shorter way round, so 3π/2
            // becomes -π/2 about the same axis.
            angle = 2.0f * std::atan2(e_len, e.w);
            while (angle > pi) angle -= 2.0f * pi;
            while (angle < -pi) angle += 2.0f * pi;
            turn_axis = e_axis / e_len;
        }
        Vec3 dw = -s.angular_velocity;
        if (std::abs(angle) >= s.angle_tolerance) {
            const float turn_rate = std::clamp(std::copysign(0.9f * std::sqrt(2.0f * s.max_angular_acceleration * std::abs(angle)), angle),
                                               -s.max_angular_rate, s.max_angular_rate);
            dw = turn_axis * turn_rate - s.angular_velocity;
        }

        // dv / dt is the acceleration that would reach the wanted velocity in one step; the limit
        // spreads it out. A change of 10 m/s at dt = 0.02 gains 0.1 m/s a step.
        s.velocity = s.velocity + clamp_length(dv / dt, s.max_acceleration) * dt;
        s.angular_velocity = s.angular_velocity + clamp_length(dw / dt, s.max_angular_acceleration) * dt;
    }

    s.global_position = narrow(geodetic::ned_to_geodetic({s.position.x, s.position.y, s.position.z}, widen(s.home)));

    // What the telemetry reports: the true values with noise.
    const Quaternion& q = s.attitude;
    // Sixteen noise values are drawn per step in a fixed order, armed or not. Adding, dropping or
    // moving a draw changes the noise of later steps for the same seed.
    s.attitude_measured =
        normalize({q.x + noise_(0.0001f), q.y + noise_(0.0001f), q.z + noise_(0.0001f), q.w + noise_(0.0001f)});
    s.angular_rates_measured =
        rotate(conjugate(s.attitude), s.angular_velocity) + Vec3{noise_(0.01f), noise_(0.01f), noise_(0.01f)};
    s.local_position_measured = s.position + Vec3{noise_(0.01f), noise_(0.01f), noise_(0.01f)};
    s.velocity_measured = s.velocity + Vec3{noise_(0.01f), noise_(0.01f), noise_(0.01f)};
    s.global_position_measured = {s.global_position.latitude + noise_(1e-9f), s.global_position.longitude + noise_(1e-9f),
                                  s.global_position.altitude + noise_(0.01f)};
}

// Locks once, so the values all belong to the same step. Separate getter calls may have a step()
// between them.
VehicleState EmulatedVehicle::state() const {
    std::lock_guard lock(mutex_);
    return s_;
}

// ---------------------------------------------------------------------------------------------
// Commands

void EmulatedVehicle::set_armed(bool armed) {
    // The text goes out under the lock, so texts come in the order of the changes they report.
    std::lock_guard lock(mutex_);
    s_.armed = armed;
    // sent even when nothing changes; lost when nobody listens
    (void)status_texts_.send(armed ? "Armed by external command" : "Disarmed by external command");
}

// Does not look at `armed`: a target set on the ground is flown once the vehicle is armed.
void EmulatedVehicle::set_target(Vec3 target, std::uint32_t mode) {
    s_.target = target;
    s_.custom_mode = mode;
}

// NaN for latitude and longitude with altitude 500 over a home at 488 m keeps the spot and gives a
// down of about -12.
void EmulatedVehicle::go_to(GeoPosition point, std::uint32_t mode) {
    // a coordinate that is not finite keeps the current one
    if (!std::isfinite(point.latitude)) point.latitude = s_.global_position.latitude;
    if (!std::isfinite(point.longitude)) point.longitude = s_.global_position.longitude;
    if (!std::isfinite(point.altitude)) point.altitude = s_.global_position.altitude;
    const geodetic::Ned ned = geodetic::geodetic_to_ned(widen(point), widen(s_.home));
    set_target({static_cast<float>(ned.north), static_cast<float>(ned.east), static_cast<float>(ned.down)}, mode);
}

// Down is positive, so -10 is 10 m above home; from 30 m up this descends.
void EmulatedVehicle::takeoff() {
    std::lock_guard lock(mutex_);
    set_target({s_.position.x, s_.position.y, -10.0f}, custom_mode::takeoff);
}

// Aims at the height of home below the present spot; arrival sets Hold and leaves the vehicle
// armed.
void EmulatedVehicle::land() {
    std::lock_guard lock(mutex_);
    set_target({s_.position.x, s_.position.y, 0.0f}, custom_mode::land);
}

void EmulatedVehicle::return_to_launch() {
    std::lock_guard lock(mutex_);
    set_target({}, custom_mode::return_to_launch);
}

// At 10 m/s braking takes 10 m, so a moving vehicle overshoots this point and comes back.
void EmulatedVehicle::hold() {
    std::lock_guard lock(mutex_);
    set_target(s_.position, custom_mode::hold);
}

void EmulatedVehicle::reposition(float latitude, float longitude, float altitude) {
    std::lock_guard lock(mutex_);
    go_to({latitude, longitude, altitude}, custom_mode::position);
}

void EmulatedVehicle::orbit(float latitude, float longitude, float altitude, float /*radius: flies to the centre*/) {
    std::lock_guard lock(mutex_);
    go_to({latitude, longitude, altitude}, custom_mode::orbit);
}

// Takes no lock itself: the methods called do, and one thread must not lock a std::mutex twice.
// Modes that need a point, such as position and orbit, are ignored here.
void EmulatedVehicle::set_mode(std::uint32_t mode) {
    switch (mode) {
        case custom_mode::takeoff: takeoff(); break;
        case custom_mode::hold: hold(); break;
        case custom_mode::return_to_launch: return_to_launch(); break;
        case custom_mode::land: land(); break;
        default: break;
    }
}

// ---------------------------------------------------------------------------------------------
// Queries

bool EmulatedVehicle::is_armed() const {
    std::lock_guard lock(mutex_);
    return s_.armed;
}

bool EmulatedVehicle::in_air() const {
    std::lock_guard lock(mutex_);
    return s_.position.z < -1.0f;  // more than 1 m above home, by the true position
}

std::uint32_t EmulatedVehicle::custom_mode() const {
    std::lock_guard lock(mutex_);
    return s_.custom_mode;
}

// Returns the noisy value of the last step(), so repeated calls between steps agree.
Vec3 EmulatedVehicle::local_position() const {
    std::lock_guard lock(mutex_);
    return s_.local_position_measured;
}

Quaternion EmulatedVehicle::attitude() const {
    std::lock_guard lock(mutex_);
    return s_.attitude_measured;
}

Vec3 EmulatedVehicle::velocity() const {
    std::lock_guard lock(mutex_);
    return s_.velocity_measured;
}

Vec3 EmulatedVehicle::angular_rates() const {
    std::lock_guard lock(mutex_);
    return s_.angular_rates_measured;
}

GeoPosition EmulatedVehicle::global_position() const {
    std::lock_guard lock(mutex_);
    return s_.global_position_measured;
}

GeoPosition EmulatedVehicle::home_position() const {
    std::lock_guard lock(mutex_);
    return s_.home;
}

float EmulatedVehicle::battery_remaining() const {
    std::lock_guard lock(mutex_);
    return s_.battery;
}

px4::StatusTexts EmulatedVehicle::subscribe_status_texts() { return status_texts_.subscribe(); }

}  // namespace drone_emu::vehicle
