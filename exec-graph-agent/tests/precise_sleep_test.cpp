// The precise-sleep service alone: a wake-up never comes before its deadline and comes once,
// a new request replaces the pending one, and a pending request does not hold up the stop.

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

// The spin covers the margin where a wake-up that late would be a large part of a short period,
// and is otherwise kept to a share of the sleep.
TEST(PreciseSleeper, TheSpinCoversALateWakeUpOnlyWhereItIsALargePartOfThePeriod) {
    struct Case {
        Clock::duration length;
        Clock::duration margin;
        Clock::duration limit;
    };
    const std::vector<Case> cases = {
        {1s, 2ms, 5ms},           // 1 Hz: the share of the sleep covers it
        {100ms, 2ms, 500us},      // 10 Hz: 2% of the period is not worth 2% of a core
        {100ms, 100us, 500us},    // a prompt machine: the share covers it
        {10ms, 2ms, 2500us},      // 100 Hz: 20% of the period, covered by up to a quarter of it
        {10ms, 130us, 200us},     // the floor covers a usual margin
        {10ms, 3ms, 200us},       // more than a quarter of the period: not covered
        {1ms, 2ms, 200us},        // 1 kHz late by two periods: covering it would mean spinning throughout
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(c.length).count()) + " us, margin " +
                     std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(c.margin).count()) + " us");
        EXPECT_EQ(PreciseSleeper::spin_limit(c.length, c.margin), c.limit);
    }
}

}  // namespace
}  // namespace exec_graph_connector::time_driver
