#include "drone-emu/lib.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/log.hpp"

namespace drone_emu {

namespace asio = boost::asio;
namespace log = support::log;
namespace px4 = drone_commons::mavlink::px4;
using drone_commons::mavlink::base::SocketAddress;
using drone_commons::noise::GaussianNoise;
using vehicle::EmulatedVehicle;

namespace {

constexpr float model_step = 0.02f;  // seconds of model time per tick, whatever the tick's real length

// Times on the model clock.
using ModelTime = ModelClock::Duration;

// The periods of the model step and of the peer handlers' timers.
constexpr ModelTime step_period = std::chrono::milliseconds(20);
constexpr ModelTime slow_period = std::chrono::seconds(1);
constexpr ModelTime position_period = std::chrono::milliseconds(200);
constexpr ModelTime hud_period = std::chrono::milliseconds(250);
constexpr ModelTime fast_period = std::chrono::milliseconds(20);

// The MAVLink side of the vehicle towards one address. Its four timers are due times: the
// first tick of each is due when the peer appears, and ticks missed while the task was busy
// are taken one after another.
struct Peer {
    Peer(EmulatedVehicle& vehicle, const std::shared_ptr<UdpSocket>& socket, const SocketAddress& address,
         std::uint8_t system_id, ModelTime now)
        : endpoint(vehicle.boot_time(), socket, address, system_id),
          texts(vehicle.subscribe_status_texts()),
          slow_due(now),
          position_due(now),
          hud_due(now),
          fast_due(now) {}

    [[nodiscard]] ModelTime next_due() const { return std::min({slow_due, position_due, hud_due, fast_due}); }

    px4::VehicleEndpoint endpoint;
    px4::StatusTexts texts;
    ModelTime slow_due, position_due, hud_due, fast_due;
};

// Takes the peer's ready events one at a time in their priority order (a status text of the
// vehicle, then the slow, position, hud and fast timers), each group sent to its end, until
// none is ready. False when the peer handler ends: its peer missed the heartbeat timeout.
asio::awaitable<bool> run_ready_events(Peer& peer, EmulatedVehicle& vehicle, GaussianNoise& noise,
                                       const ModelClock& clock) {
    for (;;) {
        auto text = peer.texts.try_recv();
        if (text && text->has_value()) {
            log::info(log_target, "{}", **text);
            co_await peer.endpoint.send_status_text(std::move(**text));
            continue;
        }
        // after a lag the oldest text kept comes next; a closed channel has nothing more
        if (text && text->error().kind == support::async::BroadcastError::Kind::lagged) continue;

        const ModelTime now = clock.now();
        if (peer.slow_due <= now) {
            peer.slow_due += slow_period;
            co_await peer.endpoint.send_slow_group(vehicle, noise);
            if (!peer.endpoint.base().is_connected()) co_return false;
            continue;
        }
        if (peer.position_due <= now) {
            peer.position_due += position_period;
            co_await peer.endpoint.send_position_group(vehicle);
            continue;
        }
        if (peer.hud_due <= now) {
            peer.hud_due += hud_period;
            co_await peer.endpoint.send_hud_group(vehicle);
            continue;
        }
        if (peer.fast_due <= now) {
            peer.fast_due += fast_period;
            co_await peer.endpoint.send_fast_group(vehicle, noise);
            continue;
        }
        co_return true;
    }
}

bool is_connection_reset(const boost::system::error_code& ec) {
    // what the system reports when an earlier datagram of ours was refused
    return ec == asio::error::connection_reset || ec == asio::error::connection_refused;
}

}  // namespace

asio::awaitable<void> vehicle_loop(std::shared_ptr<UdpSocket> socket, std::shared_ptr<EmulatedVehicle> vehicle,
                                   std::uint8_t system_id, VehicleLoopOptions options) {
    using namespace asio::experimental::awaitable_operators;
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    const unsigned steps_per_tick = std::max(1u, options.steps_per_tick);
    GaussianNoise noise(options.seed ? *options.seed : drone_commons::noise::random_seed());
    std::vector<std::unique_ptr<Peer>> peers;
    std::array<std::uint8_t, 1500> buffer{};
    const std::shared_ptr<ModelClock> clock = options.clock ? options.clock : steady_model_clock();
    socket->non_blocking(true);

    ModelTime step_due = clock->now();  // the first step is due at once
    for (;;) {
        // 1. The model, on its fixed period; ticks missed while busy follow one another.
        while (step_due <= clock->now()) {
            for (unsigned i = 0; i < steps_per_tick; ++i) vehicle->step(model_step);
            step_due += step_period;
        }

        // 2. The peer handlers; a handler that ends removes its peer.
        for (std::size_t i = 0; i < peers.size();) {
            const bool alive = co_await run_ready_events(*peers[i], *vehicle, noise, *clock);
            if (alive)
                ++i;
            else
                peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
        }

        // 3. At most one datagram, handled at once by its peer's handler (made for a new address).
        SocketAddress from;
        boost::system::error_code ec;
        const std::size_t n = socket->receive_from(asio::buffer(buffer), from, 0, ec);
        if (!ec) {
            log::trace(log_target, "received {} bytes from {}", n, from);
            auto it = std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p->endpoint.base().peer() == from; });
            if (it == peers.end()) {
                peers.push_back(std::make_unique<Peer>(*vehicle, socket, from, system_id, clock->now()));
                it = peers.end() - 1;
            }
            const std::span<const std::uint8_t> datagram(buffer.data(), n);
            co_await (*it)->endpoint.handle_datagram(datagram, *vehicle);
            continue;
        }
        const bool failed = ec != asio::error::would_block;
        if (failed && !is_connection_reset(ec)) log::debug(log_target, "udp recv error: {}", ec.message());

        // 4. Wait for the next due timer or a datagram (after a receive error, for the timer only).
        ModelTime next = step_due;
        for (const auto& p : peers) next = std::min(next, p->next_due());
        if (options.next_wake) options.next_wake->store(next.count(), std::memory_order_release);
        if (failed) {
            co_await clock->wait_until(next);
        } else {
            auto tick = clock->wait_until(next);
            auto readable = socket->async_wait(UdpSocket::wait_read, asio::use_awaitable);
            co_await (std::move(tick) || std::move(readable));
        }
    }
}

asio::awaitable<void> vehicle_loop(std::shared_ptr<UdpSocket> socket, float home_latitude, float home_longitude,
                                   float home_altitude, std::uint8_t system_id, VehicleLoopOptions options) {
    constexpr float radians_per_degree = 0.017453292f;
    auto vehicle = vehicle::emulated_vehicle_new(home_latitude * radians_per_degree, home_longitude * radians_per_degree,
                                                 home_altitude);
    co_await vehicle_loop(std::move(socket), std::move(vehicle), system_id, std::move(options));
}

}  // namespace drone_emu
