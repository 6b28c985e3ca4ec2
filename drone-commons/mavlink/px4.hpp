#pragma once
// The MAVLink side of a PX4-style vehicle towards one peer: answering what the peer sends
// (commands, mode changes, parameter, mission and message requests), forwarding the vehicle's
// status texts, and the telemetry groups that a PX4 autopilot sends on its four timers. It
// sees the vehicle only through the `Vehicle` interface.
//
//     VehicleEndpoint endpoint(vehicle.boot_time(), socket, peer, system_id);
//     co_await endpoint.handle_datagram(bytes, vehicle);       // answers every message in it
//     co_await endpoint.send_slow_group(vehicle, noise);       // heartbeat and the 1-second group

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "drone-commons/mavlink/base.hpp"
#include "drone-commons/noise.hpp"
#include "support/async/broadcast.hpp"

namespace drone_commons::mavlink::px4 {

namespace md = mavlink_dialects;
using base::Clock;
using base::SocketAddress;
using base::UdpSocket;

inline constexpr std::string_view log_target = "drone_commons::mavlink::px4";

// PX4 custom modes: the main mode in bits 16 to 23, the sub mode in bits 24 to 31.
namespace custom_mode {
inline constexpr std::uint32_t manual = 0x00010000;
inline constexpr std::uint32_t altitude = 0x00020000;
inline constexpr std::uint32_t position = 0x00030000;
inline constexpr std::uint32_t orbit = 0x01030000;
inline constexpr std::uint32_t takeoff = 0x02040000;
inline constexpr std::uint32_t hold = 0x03040000;
inline constexpr std::uint32_t mission = 0x04040000;
inline constexpr std::uint32_t return_to_launch = 0x05040000;
inline constexpr std::uint32_t land = 0x06040000;
}  // namespace custom_mode

struct Vec3 {
    float x = 0;
    float y = 0;
    float z = 0;
    friend bool operator==(const Vec3&, const Vec3&) = default;
};

// A unit quaternion (x, y, z, w) that rotates body axes into the local frame.
struct Quaternion {
    float x = 0;
    float y = 0;
    float z = 0;
    float w = 1;
    friend bool operator==(const Quaternion&, const Quaternion&) = default;
};

// Latitude and longitude in radians, altitude in metres.
struct GeoPosition {
    float latitude = 0;
    float longitude = 0;
    float altitude = 0;
    friend bool operator==(const GeoPosition&, const GeoPosition&) = default;
};

using StatusTexts = support::async::Broadcast<std::string>::Receiver;

// What the MAVLink side of the vehicle sees of it. Every operation is one short, thread-safe
// section. The local frame is north-east-down in metres around home; the reading queries
// (local position, attitude, velocity, angular rates, global position) give the measured
// values, with noise.
class Vehicle {
public:
    virtual ~Vehicle() = default;

    virtual void set_armed(bool armed) = 0;
    virtual void set_mode(std::uint32_t custom_mode) = 0;
    virtual void takeoff() = 0;
    virtual void land() = 0;
    virtual void return_to_launch() = 0;
    // Radians, radians, metres; a coordinate that is not finite keeps the current one.
    virtual void reposition(float latitude, float longitude, float altitude) = 0;
    virtual void hold() = 0;
    virtual void orbit(float latitude, float longitude, float altitude, float radius) = 0;

    [[nodiscard]] virtual Clock::time_point boot_time() const = 0;
    [[nodiscard]] virtual bool is_armed() const = 0;
    [[nodiscard]] virtual bool in_air() const = 0;
    [[nodiscard]] virtual std::uint32_t custom_mode() const = 0;
    [[nodiscard]] virtual Vec3 local_position() const = 0;
    [[nodiscard]] virtual Quaternion attitude() const = 0;
    [[nodiscard]] virtual Vec3 velocity() const = 0;
    // Body axes: roll, pitch and yaw rates.
    [[nodiscard]] virtual Vec3 angular_rates() const = 0;
    [[nodiscard]] virtual GeoPosition global_position() const = 0;
    [[nodiscard]] virtual GeoPosition home_position() const = 0;
    // 0.0 to 1.0.
    [[nodiscard]] virtual float battery_remaining() const = 0;

    // A receiver of the vehicle's status texts from now on.
    virtual StatusTexts subscribe_status_texts() = 0;
};

// The answer to MAV_CMD_REQUEST_MESSAGE for message `param1` (with `param2` its first
// parameter); null when there is none.
std::unique_ptr<md::DialectMessage> vehicle_message_reply(float param1, float param2);

// One row of the vehicle's fixed parameter list.
struct VehicleParameter {
    const char* name;
    std::uint32_t bits;  // the value's 32 bits: a float's, or an INT32's (carried byte-wise)
    std::uint8_t type;   // MAV_PARAM_TYPE: 6 INT32, 9 REAL32
};
// The 40 parameters, MAV_SYS_ID carrying `system_id`.
std::array<VehicleParameter, 40> vehicle_parameter_table(std::uint8_t system_id);

// The MAVLink endpoint of the vehicle towards one peer.
class VehicleEndpoint {
public:
    // vehicle_endpoint_new: component id 1, the vehicle's system id.
    VehicleEndpoint(Clock::time_point boot_time, std::shared_ptr<UdpSocket> socket, SocketAddress peer,
                    std::uint8_t system_id);

    [[nodiscard]] base::MavlinkBase& base() noexcept { return base_; }

    // Decodes every frame of the datagram and handles each message in turn.
    boost::asio::awaitable<void> handle_datagram(std::span<const std::uint8_t> bytes, Vehicle& vehicle);
    // Logs nothing; sends the text as STATUSTEXT chunks with severity INFO.
    boost::asio::awaitable<void> send_status_text(std::string text);

    // The four telemetry groups. The slow one starts with the heartbeat, which applies the
    // peer timeout.
    boost::asio::awaitable<void> send_slow_group(Vehicle& vehicle, noise::GaussianNoise& noise);
    boost::asio::awaitable<void> send_position_group(const Vehicle& vehicle);
    boost::asio::awaitable<void> send_hud_group(const Vehicle& vehicle);
    boost::asio::awaitable<void> send_fast_group(const Vehicle& vehicle, noise::GaussianNoise& noise);

private:
    boost::asio::awaitable<void> handle_message(const base::ReceivedMessage& received, Vehicle& vehicle);
    boost::asio::awaitable<void> answer_command(md::common::MavCmd command, std::uint8_t result,
                                                const md::MavLinkFrame& from);

    Clock::time_point boot_time_;
    base::MavlinkBase base_;
    bool battery_toggle_ = false;
    std::uint8_t system_id_;
};

}  // namespace drone_commons::mavlink::px4
