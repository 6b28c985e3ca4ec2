// The precise-sleep service alone: a wake-up never comes before its deadline and comes once,
// a new request replaces the pending one, and a pending request does not hold up the stop.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "exec-graph-agent/precise_sleep.hpp"

namespace exec_graph_connector::time_driver {
namespace {

using namespace std::chrono_literals;
using Clock = PreciseSleeper::Clock;

// Notes the time of every wake-up.
class Wakes {
public:
    void note() {
        std::lock_guard lock(mutex_);
        times_.push_back(Clock::now());
        cv_.notify_all();
    }
    // Waits (bounded) for `n` wake-ups in all and returns them.
    std::vector<Clock::time_point> wait_for(std::size_t n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return times_.size() >= n; });
        return times_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Clock::time_point> times_;
};

PreciseSleeper::Starter plain_thread() {
    return [](std::function<void()> body) { return std::thread(std::move(body)); };
}

TEST(PreciseSleeper, WakesOnceAndNeverBeforeTheDeadline) {
    // From a deadline already past to one past the initial margin and the share of the sleep.
    const std::vector<Clock::duration> distances = {-1ms, 0ms, 50us, 300us, 2ms, 30ms};
    for (Clock::duration distance : distances) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::microseconds>(distance).count());
        Wakes wakes;
        PreciseSleeper sleeper([&] { wakes.note(); });
        sleeper.start(plain_thread());
        const Clock::time_point due = Clock::now() + distance;
        sleeper.request(due);
        const std::vector<Clock::time_point> first = wakes.wait_for(1);
        ASSERT_EQ(first.size(), 1u);
        EXPECT_GE(first[0], due);
        // A request is answered once.
        EXPECT_EQ(wakes.wait_for(2, 50ms).size(), 1u);
    }
}

TEST(PreciseSleeper, ANewRequestReplacesThePendingOne) {
    Wakes wakes;
    PreciseSleeper sleeper([&] { wakes.note(); });
    sleeper.start(plain_thread());
    const Clock::time_point far = Clock::now() + 10s;
    sleeper.request(far);
    const Clock::time_point near = Clock::now() + 20ms;
    sleeper.request(near);
    const std::vector<Clock::time_point> woke = wakes.wait_for(1);
    ASSERT_EQ(woke.size(), 1u);
    EXPECT_GE(woke[0], near);
    EXPECT_LT(woke[0], far);
    // The far request was replaced: nothing more comes.
    EXPECT_EQ(wakes.wait_for(2, 100ms).size(), 1u);
}

TEST(PreciseSleeper, StopsWithARequestPending) {
    Wakes wakes;
    {
        PreciseSleeper sleeper([&] { wakes.note(); });
        sleeper.start(plain_thread());
        sleeper.request(Clock::now() + 1h);
    }  // joins its thread at once, without waking
    EXPECT_TRUE(wakes.wait_for(1, 10ms).empty());
}

}  // namespace
}  // namespace exec_graph_connector::time_driver
