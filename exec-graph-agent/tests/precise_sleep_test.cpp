// The precise-sleep service alone: a wake-up never comes before its deadline and comes once,
// a new request replaces the pending one, a pending request does not hold up the stop, and
// the spin is kept to what a timed wait costs.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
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

// The spin of a sleep lasts no longer than a timed wait costs the thread, nor longer than a
// small share of the sleep; before a wait has been measured it does not spin.
TEST(PreciseSleeper, TheSpinCostsNoMoreThanATimedWaitNorMoreThanAShareOfTheSleep) {
    struct Case {
        Clock::duration length;
        Clock::duration wake_cost;
        Clock::duration limit;
    };
    const std::vector<Case> cases = {
        {1s, 30us, 30us},      // 1 Hz: what a wait costs
        {10ms, 30us, 30us},    // 100 Hz: the same
        {10ms, 80us, 50us},    // a costly wake-up at 100 Hz: 0.5% of the period
        {1ms, 30us, 5us},      // 1 kHz: 0.5% of the period
        {10ms, 0us, 0us},      // nothing measured yet
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(c.length).count()) + " us, wait " +
                     std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(c.wake_cost).count()) + " us");
        EXPECT_EQ(PreciseSleeper::spin_limit(c.length, c.wake_cost), c.limit);
    }
}

// Timed waits are measured as they happen: a sleeper that has slept knows what a wait costs it.
TEST(PreciseSleeper, LearnsWhatATimedWaitCostsIt) {
    Wakes wakes;
    PreciseSleeper sleeper([&] { wakes.note(); });
    sleeper.start(plain_thread());
    EXPECT_EQ(sleeper.wake_cost(), 0ns);
    for (std::size_t i = 1; i <= 5; ++i) {
        sleeper.request(Clock::now() + 2ms);
        ASSERT_EQ(wakes.wait_for(i).size(), i);
    }
    EXPECT_GT(sleeper.wake_cost(), 0ns);
    EXPECT_LT(sleeper.wake_cost(), 2ms) << "a wait of 2 ms cannot cost more processor time than it lasts";
}

}  // namespace
}  // namespace exec_graph_connector::time_driver
