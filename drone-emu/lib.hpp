#pragma once
// The task that runs an emulated PX4 vehicle in process: it advances the vehicle model every
// 20 ms and answers every address that sends it datagrams like a PX4 autopilot does, with a
// heartbeat, telemetry on four timers, its status texts and answers to commands and requests.
//
//     auto socket = std::make_shared<UdpSocket>(io, udp::endpoint(address_v4::loopback(), 0));
//     auto task = support::async::spawn(io.get_executor(),
//                                       vehicle_loop(socket, 47.396347f, 8.545599f, 488.0f, 1));
//     // talk MAVLink to socket->local_endpoint(); task.abort() ends the vehicle
//
// The loop never ends by itself. Everything of the vehicle runs on the one task: the model
// step, the receive and the handler of every peer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "drone-commons/mavlink/base.hpp"
#include "drone-commons/model_clock.hpp"
#include "drone-emu/vehicle.hpp"

namespace drone_emu {

using drone_commons::mavlink::base::UdpSocket;

inline constexpr std::string_view log_target = "drone_emu";

// The time the vehicle runs on (the steady clock by default).
using drone_commons::ModelClock;
using drone_commons::steady_model_clock;

struct VehicleLoopOptions {
    // Model steps of 0.02 s taken on each 20 ms tick: 1 is real time; with more the vehicle
    // flies that many times faster while its telemetry keeps its rates (tests fly whole
    // procedures in seconds with it).
    unsigned steps_per_tick = 1;
    // The seed of the telemetry's noise (the model's own noise comes from the vehicle's seed).
    std::optional<std::uint64_t> seed;
    // The clock of the model and of the telemetry timers; the steady clock when null.
    std::shared_ptr<ModelClock> clock;
    // When set, the loop stores here the model time (ns) it is next due to wake at, each time it
    // goes to wait: once that lies past the clock's time, it has sent all that is due (for a
    // caller that moves the clock and must know when the vehicle has caught up).
    std::shared_ptr<std::atomic<std::int64_t>> next_wake;
};

// Runs `vehicle` on `socket` (bound by the caller), as MAVLink system `system_id`.
boost::asio::awaitable<void> vehicle_loop(std::shared_ptr<UdpSocket> socket,
                                          std::shared_ptr<vehicle::EmulatedVehicle> vehicle, std::uint8_t system_id,
                                          VehicleLoopOptions options = {});

// The same with a new vehicle at the home position (degrees, degrees, metres).
boost::asio::awaitable<void> vehicle_loop(std::shared_ptr<UdpSocket> socket, float home_latitude, float home_longitude,
                                          float home_altitude, std::uint8_t system_id,
                                          VehicleLoopOptions options = {});

}  // namespace drone_emu
