#include "support/async/mutex.hpp"

#include "support/async/task.hpp"
#include "support/async/tests/harness.hpp"

#include <boost/asio/post.hpp>

#include <memory>
#include <string>
#include <vector>

namespace support::async {
namespace {

using harness::Harness;
namespace asio = boost::asio;
using namespace std::chrono_literals;

using Log = Mutex<std::vector<std::string>>;

// Appends `name` under the lock, holding it across a pause so that others must wait.
asio::awaitable<void> append(std::shared_ptr<Log> log, std::string name) {
    auto guard = co_await log->lock();
    guard->push_back(name + "+");
    co_await harness::pause_for(2ms);
    guard->push_back(name + "-");
}

asio::awaitable<void> fifo_scenario() {
    auto ex = co_await asio::this_coro::executor;
    auto log = std::make_shared<Log>();
    std::vector<JoinHandle<void>> tasks;
    {
        // Held while the three contenders arrive: they queue in arrival order.
        auto first = co_await log->lock();
        for (const char* name : {"a", "b", "c"}) {
            tasks.push_back(spawn(ex, append(log, name)));
            co_await harness::pause_for(1ms);
        }
        EXPECT_TRUE(first->empty());
        first->push_back("main");
    }
    for (auto& t : tasks) {
        auto ok = co_await harness::joined_ok(t);
        EXPECT_TRUE(ok);
    }
    auto guard = co_await log->lock();
    // Each holder kept the lock across its pause: no interleaving, and the order of arrival.
    EXPECT_EQ(*guard, (std::vector<std::string>{"main", "a+", "a-", "b+", "b-", "c+", "c-"}));
}

TEST(Mutex, HoldersKeepItAcrossSuspensionAndWaitersGetItInArrivalOrder) {
    Harness h;
    h.run(fifo_scenario());
}

asio::awaitable<void> lock_and_flag(std::shared_ptr<Log> log) {
    auto guard = co_await log->lock();
    guard->push_back("cancelled waiter ran");
}

asio::awaitable<void> cancel_scenario() {
    auto ex = co_await asio::this_coro::executor;
    auto log = std::make_shared<Log>();
    auto held = co_await log->lock();
    auto waiter = spawn(ex, lock_and_flag(log));
    co_await harness::pause_for(2ms);
    waiter.abort();
    auto joined = co_await harness::joined_ok(waiter);
    EXPECT_FALSE(joined);
    // The aborted waiter left the queue: releasing the lock frees it for the next caller.
    { auto dropped = std::move(held); }
    auto again = co_await log->lock();
    EXPECT_TRUE(again->empty());
}

TEST(Mutex, AWaiterCancelledBeforeItsTurnLeavesTheLockUsable) {
    Harness h;
    h.run(cancel_scenario());
}

TEST(Mutex, TryLockTakesOnlyAFreeLock) {
    BasicMutex m;
    EXPECT_TRUE(m.try_lock());
    EXPECT_FALSE(m.try_lock());
    m.unlock();
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

asio::awaitable<void> count_up(std::shared_ptr<Mutex<long>> counter, int times) {
    for (int i = 0; i < times; ++i) {
        auto guard = co_await counter->lock();
        const long seen = *guard;
        auto ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, asio::use_awaitable);
        *guard = seen + 1;  // lost updates would show if two held the lock at once
    }
}

asio::awaitable<void> threads_scenario() {
    auto ex = co_await asio::this_coro::executor;
    auto counter = std::make_shared<Mutex<long>>(0L);
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 8; ++i) tasks.push_back(spawn(ex, count_up(counter, 200)));
    for (auto& t : tasks) {
        auto ok = co_await harness::joined_ok(t);
        EXPECT_TRUE(ok);
    }
    auto guard = co_await counter->lock();
    EXPECT_EQ(*guard, 8 * 200);
}

TEST(Mutex, NoUpdateIsLostUnderContentionFromSeveralThreads) {
    Harness h;
    h.run(threads_scenario(), 4);
}

}  // namespace
}  // namespace support::async
