#include "support/async/interval.hpp"

#include "support/async/task.hpp"
#include "support/async/tests/harness.hpp"

#include <memory>
#include <thread>
#include <vector>

namespace support::async {
namespace {

using harness::Harness;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = Interval::Clock;

asio::awaitable<void> first_tick_and_schedule() {
    auto ex = co_await asio::this_coro::executor;
    const Clock::time_point start = Clock::now();
    Interval beat(ex, start, 10ms);
    // The first tick is due at the start, so it completes at once; the next ones follow the schedule.
    for (int k = 0; k < 4; ++k) {
        const Clock::time_point due = co_await beat.tick();
        EXPECT_EQ(due, start + k * 10ms);
        EXPECT_GE(Clock::now(), due);
    }
    EXPECT_EQ(beat.next_due(), start + 40ms);
}

TEST(Interval, TicksAreDueOnePeriodAfterThePreviousDueTime) {
    Harness h;
    h.run(first_tick_and_schedule());
}

asio::awaitable<void> burst_after_stall() {
    auto ex = co_await asio::this_coro::executor;
    constexpr auto period = 10ms;
    Interval beat(ex, period);
    const Clock::time_point start = co_await beat.tick();
    std::this_thread::sleep_for(5 * period + 2ms);  // the owner is busy: five ticks fall due meanwhile

    // Every overdue tick completes at once, in schedule order, without skipping any.
    int overdue = 0;
    for (;;) {
        const Clock::time_point asked = Clock::now();
        const Clock::time_point due = co_await beat.tick();
        EXPECT_EQ(due, start + (overdue + 1) * period);
        if (due > asked) {
            // Caught up: this tick had to be waited for.
            EXPECT_GE(Clock::now(), due);
            break;
        }
        ++overdue;
    }
    EXPECT_GE(overdue, 5);
}

TEST(Interval, MissedTicksComeInABurstUntilCaughtUp) {
    Harness h;
    h.run(burst_after_stall());
}

asio::awaitable<Clock::time_point> take_tick(std::shared_ptr<Interval> beat) { co_return co_await beat->tick(); }

asio::awaitable<void> cancelled_wait_loses_nothing() {
    auto ex = co_await asio::this_coro::executor;
    const Clock::time_point first = Clock::now() + 1h;
    auto beat = std::make_shared<Interval>(ex, first, 10ms);
    auto waiting = spawn(ex, take_tick(beat));
    co_await harness::pause_for(5ms);
    waiting.abort();
    auto r = co_await waiting.join();
    EXPECT_FALSE(r.has_value());
    // The tick the aborted wait was after is still the next one.
    EXPECT_EQ(beat->next_due(), first);
}

TEST(Interval, CancelledWaitLosesNoTick) {
    Harness h;
    h.run(cancelled_wait_loses_nothing());
}

TEST(IntervalDeathTest, NonPositivePeriodIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    asio::io_context io;
    EXPECT_DEATH(Interval(io.get_executor(), Clock::duration::zero()), "period must be positive");
}

}  // namespace
}  // namespace support::async
