// Throughput of the async kit's channels: a bounded queue from one producer to one consumer, on one thread and
// across two, and a broadcast fanned out to four receivers.

#include <benchmark/benchmark.h>

#include "support/async/broadcast.hpp"
#include "support/async/mpsc.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using support::async::Broadcast;
using support::async::Mpsc;

constexpr int batch = 20'000;

asio::awaitable<void> produce(Mpsc<std::int64_t>::Sender tx, int count) {
    for (int i = 0; i < count; ++i)
        co_await tx.send(i);
}

asio::awaitable<void> consume(Mpsc<std::int64_t>::Receiver rx, std::int64_t* sum) {
    for (;;) {
        auto v = co_await rx.recv();
        if (!v)
            co_return;
        *sum += *v;
    }
}

void run_on(asio::io_context& io, int threads) {
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i)
        pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : pool)
        t.join();
}

// Items per second through a queue of 1024 places; range(0) is the number of threads running the context.
void BM_MpscSingleProducerSingleConsumer(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        asio::io_context io(threads);
        std::int64_t sum = 0;
        auto [tx, rx] = Mpsc<std::int64_t>::channel(1024);
        asio::co_spawn(io, produce(std::move(tx), batch), asio::detached);
        asio::co_spawn(io, consume(std::move(rx), &sum), asio::detached);
        run_on(io, threads);
        if (sum != std::int64_t{batch} * (batch - 1) / 2)
            state.SkipWithError("lost items");
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_MpscSingleProducerSingleConsumer)->Arg(1)->Arg(2)->UseRealTime();

asio::awaitable<void> read_broadcast(Broadcast<std::int64_t>::Receiver rx, std::int64_t* sum) {
    for (;;) {
        auto v = co_await rx.recv();
        if (!v)
            co_return;  // closed (a lag cannot happen: the capacity holds the whole round)
        *sum += *v;
    }
}

// Messages per second delivered to four receivers (each message counts once per receiver).
void BM_BroadcastFanOutToFour(benchmark::State& state) {
    constexpr int receivers = 4;
    constexpr int round = 1000;
    for (auto _ : state) {
        asio::io_context io(1);
        auto [tx, first] = Broadcast<std::int64_t>::channel(round);
        std::vector<std::int64_t> sums(receivers, 0);
        asio::co_spawn(io, read_broadcast(std::move(first), &sums[0]), asio::detached);
        for (int r = 1; r < receivers; ++r)
            asio::co_spawn(io, read_broadcast(tx.subscribe(), &sums[r]), asio::detached);
        io.poll();  // every receiver now waits
        for (int i = 0; i < batch; i += round) {
            for (int k = 0; k < round; ++k)
                tx.send(i + k);
            io.restart();
            io.poll();  // the receivers drain the round
        }
        { auto drop = std::move(tx); }
        io.restart();
        io.run();
        for (std::int64_t s : sums)
            if (s != std::int64_t{batch} * (batch - 1) / 2)
                state.SkipWithError("lost messages");
    }
    state.SetItemsProcessed(state.iterations() * batch * receivers);
}
BENCHMARK(BM_BroadcastFanOutToFour)->UseRealTime();

}  // namespace
