// Our Zenoh sessions over loopback: a client publishes through a router to a subscriber on another client.
// Latency: one put, then wait until the subscriber has it. Throughput: puts with at most a window of samples in
// flight (the window keeps the sender's bounded queue from dropping).

#include <benchmark/benchmark.h>

#include "support/log.hpp"
#include "zenoh/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> count_samples(zenoh::Subscriber& sub, std::atomic<std::uint64_t>& received, std::mutex& mu,
                                    std::condition_variable& cv, std::atomic<bool>& done) {
    for (;;) {
        std::optional<zenoh::Sample> s = co_await sub.recv();
        if (!s) {
            done = true;
            co_return;
        }
        {
            std::lock_guard lock(mu);
            received.fetch_add(1);
        }
        cv.notify_one();
    }
}

// A router, a publishing client and a subscribing client, each on the same io_context with two threads.
struct Loopback {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    std::shared_ptr<zenoh::Session> router, pub_session, sub_session;
    std::optional<zenoh::Subscriber> sub;
    std::optional<zenoh::Publisher> pub;
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> consumer_done{false};
    std::mutex mu;
    std::condition_variable cv;

    std::shared_ptr<zenoh::Session> open(zenoh::Config c) {
        auto f = asio::co_spawn(io, zenoh::Session::open(io, std::move(c)), asio::use_future);
        auto r = f.get();
        if (!r) throw std::runtime_error(r.error().chain());
        return *r;
    }

    Loopback() {
        support::log::reload(support::log::Filter::with_default(support::log::Level::warn));
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
        zenoh::Config rc;
        rc.mode = zenoh::WhatAmI::router;
        rc.listen = {"tcp/127.0.0.1:0"};
        router = open(rc);
        zenoh::Config cc;
        cc.mode = zenoh::WhatAmI::client;
        cc.connect = router->listening();
        sub_session = open(cc);
        pub_session = open(cc);
        sub.emplace(*sub_session->declare_subscriber("bench/x", 4096));
        pub.emplace(*pub_session->declare_publisher("bench/x"));
        while (!pub->matching_status()) std::this_thread::sleep_for(1ms);
        asio::co_spawn(io, count_samples(*sub, received, mu, cv, consumer_done), asio::detached);
    }

    ~Loopback() {
        pub.reset();
        sub_session->close();  // ends the subscriber's queue: the consumer stops before the subscriber goes
        while (!consumer_done) std::this_thread::sleep_for(1ms);
        sub.reset();
        pub_session->close();
        router->close();
        std::this_thread::sleep_for(50ms);  // let the links send their CLOSE
        guard.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }

    // Waits until `n` samples in all have arrived (false after a second without progress: a sample was lost).
    bool wait_for(std::uint64_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 1s, [&] { return received.load() >= n; });
    }
};

void BM_ZenohPutLatency(benchmark::State& state) {
    Loopback lb;
    zenoh::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
    std::uint64_t sent = 0;
    for (auto _ : state) {
        (void)lb.pub->put(payload);
        ++sent;
        if (!lb.wait_for(sent)) {
            state.SkipWithError("a sample was lost");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
    state.SetBytesProcessed(static_cast<std::int64_t>(sent * payload.size()));
}
// Arg 0: an empty sample, as the agent service's heartbeat.
BENCHMARK(BM_ZenohPutLatency)->Arg(0)->Arg(64)->Arg(64 * 1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ZenohPutThroughput(benchmark::State& state) {
    Loopback lb;
    zenoh::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
    const std::uint64_t window = payload.size() > 4096 ? 32 : 1024;  // at most 2 MiB in flight
    constexpr std::uint64_t per_iteration = 1000;
    std::uint64_t sent = 0;
    for (auto _ : state) {
        for (std::uint64_t i = 0; i < per_iteration; ++i) {
            if (sent - lb.received.load() >= window && !lb.wait_for(sent - window + 1)) {
                state.SkipWithError("a sample was lost");
                return;
            }
            (void)lb.pub->put(payload);
            ++sent;
        }
        if (!lb.wait_for(sent)) {
            state.SkipWithError("a sample was lost");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
    state.SetBytesProcessed(static_cast<std::int64_t>(sent * payload.size()));
}
BENCHMARK(BM_ZenohPutThroughput)->Arg(64)->Arg(64 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
