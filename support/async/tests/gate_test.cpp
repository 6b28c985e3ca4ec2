#include "support/async/gate.hpp"

#include "support/async/mpsc.hpp"
#include "support/async/task.hpp"
#include "support/async/tests/harness.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support::async {
namespace {

using harness::Harness;
namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Gate, HeldWorkRunsOnResumeInSubmissionOrder) {
    asio::io_context io;
    Gate gate(false);
    EXPECT_TRUE(gate.is_paused());
    auto ex = gate.wrap(io.get_executor());
    std::vector<int> ran;
    for (int i = 0; i < 5; ++i)
        asio::post(ex, [&ran, i] { ran.push_back(i); });
    io.poll();
    EXPECT_TRUE(ran.empty());

    gate.resume();
    EXPECT_TRUE(ran.empty());  // released by posting, not run inside resume()
    asio::post(ex, [&ran] { ran.push_back(5); });  // submitted after the release: runs after it
    io.poll();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5}));

    // Open: work goes straight through. Paused again: held again.
    gate.pause();
    asio::post(ex, [&ran] { ran.push_back(6); });
    io.restart();
    io.poll();
    EXPECT_EQ(ran.size(), 6u);
    gate.resume();
    io.restart();
    io.poll();
    EXPECT_EQ(ran.back(), 6);
}

TEST(Gate, DestroyingTheGateReleasesWhatItHeld) {
    asio::io_context io;
    std::vector<int> ran;
    {
        Gate gate(false);
        auto ex = gate.wrap(io.get_executor());
        asio::post(ex, [&ran] { ran.push_back(1); });
        asio::post(asio::make_strand(ex), [&ran] { ran.push_back(2); });
    }
    io.poll();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

asio::awaitable<void> record_items(Mpsc<int>::Receiver rx, std::shared_ptr<std::vector<int>> seen,
                                   std::shared_ptr<std::mutex> m) {
    for (;;) {
        auto v = co_await rx.recv();
        if (!v)
            co_return;
        std::lock_guard lock(*m);
        seen->push_back(*v);
    }
}

asio::awaitable<void> paused_consumer(std::shared_ptr<Gate> gate, Mpsc<int>::Sender tx, Mpsc<int>::Receiver rx) {
    auto ex = co_await asio::this_coro::executor;
    auto seen = std::make_shared<std::vector<int>>();
    auto m = std::make_shared<std::mutex>();
    auto size = [seen, m] {
        std::lock_guard lock(*m);
        return seen->size();
    };
    auto consumer = spawn(asio::any_io_executor(gate->wrap(ex)), record_items(std::move(rx), seen, m));

    EXPECT_EQ(tx.try_send(1), SendStatus::ok);
    {
        auto until_one = [&size] { return size() == 1; };
        auto awaited = co_await harness::eventually(std::move(until_one));
        EXPECT_TRUE(awaited);
    }

    // While paused the consumer stands still: the item stays queued, so the one-place queue is full.
    gate->pause();
    EXPECT_EQ(tx.try_send(2), SendStatus::ok);
    co_await harness::pause_for(10ms);
    EXPECT_EQ(size(), 1u);
    EXPECT_EQ(tx.try_send(3), SendStatus::full);

    gate->resume();
    {
        auto until_two = [&size] { return size() == 2; };
        auto awaited = co_await harness::eventually(std::move(until_two));
        EXPECT_TRUE(awaited);
    }
    EXPECT_EQ(tx.try_send(3), SendStatus::ok);
    { auto drop = std::move(tx); }
    {
        auto awaited = co_await harness::joined_ok(consumer);
        EXPECT_TRUE(awaited);
    }
    EXPECT_EQ(*seen, (std::vector<int>{1, 2, 3}));
}

// One thread: when the test's coroutine runs, the consumer is not halfway between taking an item
// and waiting for the next (with a second thread it could still be, and take what is sent after
// the pause without waiting, as a running coroutine does); while the test waits, that thread is
// free to run the consumer but for the gate.
TEST(Gate, CoroutineOnAPausedGateConsumesNothing) {
    Harness h;
    auto [tx, rx] = Mpsc<int>::channel(1);
    h.run(paused_consumer(std::make_shared<Gate>(), std::move(tx), std::move(rx)), 1);
}

TEST(Gate, WorkSubmittedFromManyThreadsWhilePausedAllRunsOnce) {
    asio::io_context io;
    Gate gate(false);
    auto ex = gate.wrap(io.get_executor());
    std::mutex m;
    std::vector<int> ran;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 250; ++i) {
                asio::post(ex, [&, t, i] {
                    std::lock_guard lock(m);
                    ran.push_back(t * 1000 + i);
                });
                if (i == 100 && t == 0)
                    gate.resume();
                if (i == 200 && t == 1)
                    gate.pause();
            }
        });
    for (auto& th : threads)
        th.join();
    gate.resume();
    io.run();
    ASSERT_EQ(ran.size(), 1000u);
    // Per thread, work ran in submission order across the pauses.
    std::vector<int> next(4, 0);
    for (int v : ran) {
        EXPECT_EQ(v % 1000, next[v / 1000]);
        next[v / 1000] = v % 1000 + 1;
    }
}

}  // namespace
}  // namespace support::async
