/*
 * Exercises the stored permit, the single wake-up and the wake-up of all current waiters, using
 * small coroutines that park on a shared notifier. The scenarios spawn waiters, pause so that they
 * reach their wait, notify, and then join the handles or look at which have finished. The last
 * test bounces notifications between the harness and a second io_context on its own thread. The
 * notifier is held by shared_ptr because spawned frames and the other thread use it too.
 */
#include "support/async/notify.hpp"

#include "support/async/task.hpp"
#include "support/async/tests/harness.hpp"

#include <memory>
#include <thread>

namespace support::async {
namespace {

using harness::Harness;
namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> wait_on(std::shared_ptr<Notify> n) { co_await n->notified(); }

asio::awaitable<void> permit_scenario(std::shared_ptr<Notify> n) {
    auto ex = co_await asio::this_coro::executor;
    // Two notifications with nobody waiting store a single permit.
    n->notify_one();
    n->notify_one();
    // Takes the stored permit. Nobody notifies after this point until `second` exists, so without
    // a permit the scenario would hang here.
    co_await n->notified();
    auto second = spawn(ex, wait_on(n));
    co_await harness::pause_for(5ms);
    // Still parked: had the two calls above stored two permits, one would be left and this task
    // would have finished during the pause.
    EXPECT_FALSE(second.is_finished());
    n->notify_one();
    {
        auto awaited = co_await harness::joined_ok(second);
        EXPECT_TRUE(awaited);
    }
}

TEST(Notify, NotifyOneStoresOnePermitWhenNobodyWaits) {
    Harness h;
    h.run(permit_scenario(std::make_shared<Notify>()));
}

asio::awaitable<void> waiters_scenario(std::shared_ptr<Notify> n) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<JoinHandle<void>> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.push_back(spawn(ex, wait_on(n)));
    // All three must be waiting before the call below; a waiter arriving after it would find no
    // permit and its join would not succeed.
    co_await harness::pause_for(5ms);
    n->notify_waiters();
    for (auto& w : waiting) {
        auto awaited = co_await harness::joined_ok(w);
        EXPECT_TRUE(awaited);
    }
    // notify_waiters leaves no permit behind; one notify_one wakes exactly one of two waiters.
    auto a = spawn(ex, wait_on(n));
    auto b = spawn(ex, wait_on(n));
    co_await harness::pause_for(5ms);
    EXPECT_FALSE(a.is_finished());
    EXPECT_FALSE(b.is_finished());
    n->notify_one();
    {
        auto until_one_woken = [&a, &b] { return a.is_finished() || b.is_finished(); };
        auto awaited = co_await harness::eventually(std::move(until_one_woken));
        EXPECT_TRUE(awaited);
    }
    // Gives a wrongly woken second waiter time to finish too, which the check below would then
    // catch.
    co_await harness::pause_for(5ms);
    EXPECT_NE(a.is_finished(), b.is_finished());
    // Wakes whichever of the two is still parked, so both joins succeed in either order.
    n->notify_one();
    {
        auto awaited = co_await harness::joined_ok(a);
        EXPECT_TRUE(awaited);
    }
    {
        auto awaited = co_await harness::joined_ok(b);
        EXPECT_TRUE(awaited);
    }
}

TEST(Notify, NotifyWaitersWakesEveryCurrentWaiterAndStoresNothing) {
    Harness h;
    h.run(waiters_scenario(std::make_shared<Notify>()));
}

asio::awaitable<void> ping_pong(std::shared_ptr<Notify> ping, std::shared_ptr<Notify> pong, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        co_await ping->notified();
        pong->notify_one();
    }
}

TEST(Notify, NotificationsFromAnotherThreadAreNeverLost) {
    constexpr int rounds = 2000;
    Harness h;
    auto ping = std::make_shared<Notify>();
    auto pong = std::make_shared<Notify>();
    std::thread other([ping, pong] {
        asio::io_context io;
        // The other side runs its own context: each ping waits for the previous pong.
        asio::co_spawn(io,
                       [](std::shared_ptr<Notify> pi, std::shared_ptr<Notify> po) -> asio::awaitable<void> {
                           // The pointers come in as parameters, which the coroutine frame keeps;
                           // captures would die with the temporary lambda while the coroutine
                           // still runs.
                           for (int i = 0; i < rounds; ++i) {
                               pi->notify_one();
                               co_await po->notified();
                           }
                       }(ping, pong),
                       asio::detached);
        // Returns early once the rounds are done; the limit lets `join` return even if a lost
        // notification leaves this side parked.
        io.run_for(10s);
    });
    h.run(ping_pong(ping, pong, rounds), 2);
    other.join();
}

}  // namespace
}  // namespace support::async
