// Cost of the emulated vehicle: one 20 ms model step, each telemetry group sent to a peer over
// loopback UDP (encoding, framing and the send), and one second of a vehicle with one peer
// (50 steps, 50 fast groups, 5 position groups, 4 hud groups and the 1-second group), from
// which follows how many emulated vehicles one core can run.
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "drone-commons/geodetic.hpp"
#include "drone-commons/mavlink/px4.hpp"
#include "drone-emu/vehicle.hpp"

namespace {

namespace asio = boost::asio;
namespace px4 = drone_commons::mavlink::px4;
using drone_emu::vehicle::EmulatedVehicle;
using udp = asio::ip::udp;

constexpr float deg = 0.017453292f;

std::shared_ptr<EmulatedVehicle> flying_vehicle() {
    auto v = drone_emu::vehicle::emulated_vehicle_new(47.396347f * deg, 8.545599f * deg, 488.0f, 1);
    v->set_armed(true);
    return v;
}

// Sends the vehicle 2 km away in a new direction, so that every law of the model is at work.
void retarget(EmulatedVehicle& v, int n) {
    const double angle = n * 2.399963;  // golden angle
    const auto p = drone_commons::geodetic::ned_to_geodetic({2000 * std::cos(angle), 2000 * std::sin(angle), -50.0 - n % 7},
                                                            {47.396347 * deg, 8.545599 * deg, 488.0});
    v.reposition(static_cast<float>(p.latitude), static_cast<float>(p.longitude), static_cast<float>(p.height));
}

void BM_VehicleStep(benchmark::State& state) {
    auto v = flying_vehicle();
    int n = 0;
    for (auto _ : state) {
        if ((n & 1023) == 0) retarget(*v, n >> 10);
        ++n;
        v->step(0.02f);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VehicleStep);

// A peer that reads what the vehicle sends, on a thread of its own.
struct Sink {
    asio::io_context io;
    udp::socket socket{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::atomic<bool> stop{false};
    std::thread reader;

    Sink() {
        socket.set_option(asio::socket_base::receive_buffer_size(4 << 20));
        timeval tv{0, 100000};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        reader = std::thread([this] {
            char buffer[2048];
            while (!stop.load()) (void)::recv(socket.native_handle(), buffer, sizeof buffer, 0);
        });
    }
    ~Sink() {
        stop = true;
        reader.join();
    }
};

// Runs `group` once per benchmark iteration inside one coroutine on the benchmark's thread.
template <class Group>
void run_groups(benchmark::State& state, Group group, std::int64_t messages_per_group) {
    Sink sink;
    asio::io_context io;
    auto socket = std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto vehicle = flying_vehicle();
    retarget(*vehicle, 1);
    for (int i = 0; i < 100; ++i) vehicle->step(0.02f);
    px4::VehicleEndpoint endpoint(vehicle->boot_time(), socket, sink.socket.local_endpoint(), 1);
    drone_commons::noise::GaussianNoise noise(9);
    auto body = [&]() -> asio::awaitable<void> {
        for (auto _ : state) co_await group(endpoint, *vehicle, noise);
    };
    asio::co_spawn(io, body(), asio::detached);
    io.run();
    state.SetItemsProcessed(state.iterations() * messages_per_group);  // datagrams
}

void BM_FastGroup(benchmark::State& state) {
    run_groups(
        state, [](px4::VehicleEndpoint& e, EmulatedVehicle& v, auto& n) { return e.send_fast_group(v, n); }, 7);
}
BENCHMARK(BM_FastGroup);

void BM_SlowGroup(benchmark::State& state) {
    run_groups(
        state, [](px4::VehicleEndpoint& e, EmulatedVehicle& v, auto& n) { return e.send_slow_group(v, n); }, 16);
}
BENCHMARK(BM_SlowGroup);

// One second of one vehicle with one peer, as the vehicle task runs it.
void BM_VehicleSecond(benchmark::State& state) {
    run_groups(
        state,
        [](px4::VehicleEndpoint& e, EmulatedVehicle& v, drone_commons::noise::GaussianNoise& n) -> asio::awaitable<void> {
            co_await e.send_slow_group(v, n);
            for (int tick = 0; tick < 50; ++tick) {
                v.step(0.02f);
                if (tick % 10 == 0) co_await e.send_position_group(v);
                if (tick % 12 == 6) co_await e.send_hud_group(v);
                co_await e.send_fast_group(v, n);
            }
        },
        16 + 50 * 7 + 5 + 4);
}
BENCHMARK(BM_VehicleSecond)->Unit(benchmark::kMillisecond);

}  // namespace
