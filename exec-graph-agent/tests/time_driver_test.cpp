// The time driver: stepped time, ticks, periodic and one-shot timers, real time with its
// precise-sleep thread, and a sleep thread that cannot start.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "exec-graph-agent/time_driver.hpp"
#include "support/async/task.hpp"
#include "support/async/tests/harness.hpp"

namespace exec_graph_connector::time_driver {
namespace {

using Times = std::vector<Duration>;
namespace asio = boost::asio;

Duration ms(std::uint64_t n) { return Duration::millis(n); }

// Every value waiting in the receiver, without waiting for more.
Times drain(IntervalReceiver& rx) {
    asio::io_context io;
    Times out;
    asio::co_spawn(io, [](IntervalReceiver& r, Times& o) -> asio::awaitable<void> {
        // With nothing queued the wait never completes and the context is dropped with it.
        Times batch;
        o = co_await r.recv_many(std::move(batch), 1024);
    }(rx, out), asio::detached);
    io.poll();
    return out;
}

std::optional<Duration> take(DelayReceiver& rx) {
    asio::io_context io;
    std::optional<Duration> out;
    asio::co_spawn(io, [](DelayReceiver& r, std::optional<Duration>& o) -> asio::awaitable<void> {
        o = co_await r.recv();
    }(rx, out), asio::detached);
    io.poll();
    return out;
}

TEST(Duration, FromSecondsRoundsToTheNearestNanosecond) {
    struct Case {
        double secs;
        std::optional<Duration> expected;
    };
    const Case cases[] = {
        {0.5, Duration{0, 500'000'000}},
        {1.0 / 3.0, Duration{0, 333'333'333}},
        {0.0009765625, Duration{0, 976'562}},    // 2^-10 s = 976562.5 ns exactly: the tie goes to even
        {0.0029296875, Duration{0, 2'929'688}},  // 2929687.5 ns: to even, upwards
        {1.5e-9, Duration{0, 1}},                // the double lies just below 1.5 ns
        {2.5e-9, Duration{0, 3}},                // ... and just above 2.5 ns
        {4e-10, Duration{0, 0}},
        {1e6, Duration{1'000'000, 0}},
        {-1.0, std::nullopt},
        {std::nan(""), std::nullopt},
        {18446744073709551616.0, std::nullopt},
        {18446744073709549568.0, Duration{18446744073709549568ull, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(Duration::from_secs_f64(c.secs), c.expected) << c.secs;
    EXPECT_EQ(Duration::seconds(3) - ms(3500), Duration{}) << "differences stop at zero";
    EXPECT_EQ((Duration{1, 999'999'999} + Duration{0, 1}), Duration::seconds(2));
    EXPECT_EQ((Duration{5, 2'000}).as_micros(), 5'000'002u);
}

TEST(TimeDriver, FreshDriverReadsZeroThenTheTimeSet) {
    TimeDriver d = new_time_driver();
    EXPECT_EQ(time_driver_now(d), Duration{});
    EXPECT_FALSE(time_driver_is_real_time(d));
    time_driver_set_time(d, Duration::seconds(5));
    EXPECT_EQ(time_driver_now(d), Duration::seconds(5));
}

TEST(TimeDriver, SteppedTimeFiresDelayAndIntervalInOnePass) {
    TimeDriver d = new_time_driver();
    DelayReceiver delay = time_driver_delay(d, ms(300));
    IntervalReceiver every = time_driver_interval(d, ms(100));
    time_driver_set_time(d, ms(500));
    EXPECT_EQ(take(delay), ms(300));
    EXPECT_EQ(drain(every), (Times{ms(100), ms(200), ms(300), ms(400), ms(500)}));
    EXPECT_EQ(time_driver_timer_count(d), 1u) << "the one-shot timer is gone, the interval stays";
}

// Timers of periods that share no factor, and one-shot ones among them, keep their order in the
// driver's heap as each one fires and moves on: each receives every multiple of its own period
// and nothing else, over two passes.
TEST(TimeDriver, ManyTimersEachFireOnTheirOwnSchedule) {
    TimeDriver d = new_time_driver();
    const std::vector<std::uint64_t> periods = {13, 3, 11, 5, 7, 2};
    std::vector<IntervalReceiver> intervals;
    for (std::uint64_t p : periods) intervals.push_back(time_driver_interval(d, ms(p)));
    DelayReceiver at_4 = time_driver_delay(d, ms(4));
    DelayReceiver at_9 = time_driver_delay(d, ms(9));
    DelayReceiver at_40 = time_driver_delay(d, ms(40));
    for (const std::uint64_t until : {20, 60}) {
        SCOPED_TRACE(::testing::Message() << "up to " << until << " ms");
        const std::uint64_t from = until == 20 ? 0 : 20;
        time_driver_set_time(d, ms(until));
        for (std::size_t i = 0; i < periods.size(); ++i) {
            Times expected;
            for (std::uint64_t t = (from / periods[i] + 1) * periods[i]; t <= until; t += periods[i])
                expected.push_back(ms(t));
            EXPECT_EQ(drain(intervals[i]), expected) << "period " << periods[i] << " ms";
        }
    }
    EXPECT_EQ(take(at_4), ms(4));
    EXPECT_EQ(take(at_9), ms(9));
    EXPECT_EQ(take(at_40), ms(40));
    EXPECT_EQ(time_driver_timer_count(d), periods.size()) << "the one-shot timers are gone";
}

TEST(TimeDriver, FullChannelKeepsTheFirst64AndDropsTheRest) {
    TimeDriver d = new_time_driver();
    IntervalReceiver every = time_driver_interval(d, ms(10));
    time_driver_set_time(d, ms(1000));  // 100 firings, room for 64
    Times first = drain(every);
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(first.front(), ms(10));
    EXPECT_EQ(first.back(), ms(640));
    time_driver_set_time(d, ms(1020));
    EXPECT_EQ(drain(every), (Times{ms(1010), ms(1020)})) << "the timer kept its phase";
}

// A nanosecond period a day behind: the 64 first firings are kept and the timer catches up in
// one step (one period at a time would be 86.4e12 steps), keeping its phase.
TEST(TimeDriver, AFullChannelCatchesUpInOneStep) {
    TimeDriver d = new_time_driver();
    IntervalReceiver every = time_driver_interval(d, Duration{0, 1});
    IntervalReceiver slow = time_driver_interval(d, Duration{0, 3});
    time_driver_set_time(d, Duration{86'400, 1});
    Times first = drain(every);
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(first.back(), (Duration{0, 64}));
    EXPECT_EQ(drain(slow).size(), 64u);
    time_driver_set_time(d, Duration{86'400, 3});
    EXPECT_EQ(drain(every), (Times{Duration{86'400, 2}, Duration{86'400, 3}}));
    EXPECT_EQ(drain(slow), (Times{Duration{86'400, 3}})) << "the timer kept its phase";
}

TEST(TimeDriver, TicksFreezeTimersAndMoveNothingInSteppedTime) {
    TimeDriver d = new_time_driver();
    IntervalReceiver every = time_driver_interval(d, ms(500));
    time_driver_end_tick(d);  // no tick open: nothing happens
    time_driver_set_time(d, Duration::seconds(1));
    EXPECT_EQ(drain(every), (Times{ms(500), ms(1000)}));
    time_driver_tick(d);
    EXPECT_TRUE(time_driver_in_tick(d));
    DelayReceiver added = time_driver_delay(d, ms(100));
    time_driver_set_time(d, Duration::seconds(3));
    EXPECT_TRUE(drain(every).empty()) << "nothing fires inside a tick";
    EXPECT_EQ(take(added), std::nullopt);
    time_driver_end_tick(d);
    time_driver_set_time(d, Duration::seconds(3));
    EXPECT_EQ(take(added), ms(1100));
    EXPECT_EQ(drain(every), (Times{ms(1500), ms(2000), ms(2500), ms(3000)})) << "deadlines unchanged";
}

TEST(TimeDriver, TimersWithTheSameDeadlineBothFire) {
    TimeDriver d = new_time_driver();
    DelayReceiver a = time_driver_delay(d, ms(200));
    DelayReceiver b = time_driver_delay(d, ms(200));
    time_driver_set_time(d, ms(200));
    EXPECT_EQ(take(a), ms(200));
    EXPECT_EQ(take(b), ms(200));
}

TEST(TimeDriver, DroppedReceiversEndTheirTimers) {
    TimeDriver d = new_time_driver();
    { IntervalReceiver gone = time_driver_interval(d, ms(100)); }
    time_driver_set_time(d, ms(100));
    EXPECT_EQ(time_driver_timer_count(d), 0u);
}

// ---- real time ----

asio::awaitable<void> real_time_interval(TimeDriver d, std::shared_ptr<Times> seen) {
    auto ex = co_await asio::this_coro::executor;
    IntervalReceiver every = time_driver_interval(d, ms(20));
    auto task = support::async::spawn(ex, time_driver_task(d));
    while (seen->size() < 5) {
        Times batch;
        Times got = co_await every.recv_many(std::move(batch), 1024);
        seen->insert(seen->end(), got.begin(), got.end());
    }
    EXPECT_TRUE(time_driver_is_real_time(d));
    EXPECT_GE(time_driver_now(d), ms(100));
    task.abort();
    (void)co_await task.join();
}

TEST(TimeDriver, RealTimeDeliversScheduledTimesInOrder) {
    support::async::harness::Harness h;
    TimeDriver d = new_time_driver();
    auto seen = std::make_shared<Times>();
    h.run(real_time_interval(d, seen), 2);
    ASSERT_GE(seen->size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*seen)[i], ms(20 * (i + 1))) << "the due time, not the observed one";
}

asio::awaitable<void> set_time_then_real(TimeDriver d) {
    auto ex = co_await asio::this_coro::executor;
    time_driver_set_time(d, Duration::seconds(5));
    DelayReceiver later = time_driver_delay(d, ms(30));
    auto task = support::async::spawn(ex, time_driver_task(d));
    std::optional<Duration> due = co_await later.recv();
    EXPECT_EQ(due, ms(5030));
    const Duration now = time_driver_now(d);
    EXPECT_GE(now, ms(5030)) << "the clock continues from the time set, without a jump";
    EXPECT_LT(now, Duration::seconds(6));
    task.abort();
    (void)co_await task.join();
}

TEST(TimeDriver, RealTimeContinuesFromASteppedTime) {
    support::async::harness::Harness h;
    h.run(set_time_then_real(new_time_driver()), 2);
}

// The driver's task, spawned, once the driver runs in real time.
asio::awaitable<support::async::JoinHandle<std::expected<void, GraphError>>> started_in_real_time(TimeDriver d) {
    auto task = support::async::spawn(co_await asio::this_coro::executor, time_driver_task(d));
    auto until_real = [&] { return time_driver_is_real_time(d); };
    const bool real = co_await support::async::harness::eventually(std::move(until_real));
    EXPECT_TRUE(real);
    co_return task;
}

asio::awaitable<void> tick_in_real_time(TimeDriver d) {
    using support::async::harness::pause_for;
    auto task = co_await started_in_real_time(d);
    const Duration before = time_driver_now(d);
    DelayReceiver later = time_driver_delay(d, ms(40));
    time_driver_tick(d);
    co_await pause_for(std::chrono::milliseconds(100));
    time_driver_end_tick(d);
    std::optional<Duration> due = co_await later.recv();
    EXPECT_TRUE(due.has_value());
    // The deadline moved later by the length of the tick (100 ms at least).
    if (due) {
        EXPECT_GE(*due, before + ms(140));
    }
    task.abort();
    (void)co_await task.join();
}

TEST(TimeDriver, RealTimeTickMovesPendingDeadlinesByItsLength) {
    support::async::harness::Harness h;
    h.run(tick_in_real_time(new_time_driver()), 2);
}

// Threads read the clock in real time while the test sets it an hour on: each one's readings
// never go back, the set itself included, and once the set is seen they are the time set
// exactly (stepped time stands still).
asio::awaitable<void> readers_across_a_set(TimeDriver d) {
    using support::async::harness::pause_for;
    auto task = co_await started_in_real_time(d);
    const Duration before = time_driver_now(d);
    const Duration set = before + Duration::seconds(3600);
    std::atomic<bool> stop{false};
    struct Seen {
        Duration first, last;
        bool went_back = false;
        std::size_t reads = 0;
    };
    std::vector<Seen> seen(3);
    std::vector<std::thread> readers;
    for (Seen& mine : seen)
        readers.emplace_back([&d, &stop, &mine] {
            mine.first = mine.last = time_driver_now(d);
            // The stop comes after the set: the reading after it has seen the stop is the time set.
            for (bool stopped = false; !stopped;) {
                stopped = stop.load();
                const Duration t = time_driver_now(d);
                if (t < mine.last) mine.went_back = true;
                mine.last = t;
                ++mine.reads;
            }
        });
    co_await pause_for(std::chrono::milliseconds(20));
    time_driver_set_time(d, set);
    stop.store(true);
    for (std::thread& t : readers) t.join();
    for (const Seen& mine : seen) {
        EXPECT_GE(mine.first, before);
        EXPECT_FALSE(mine.went_back);
        EXPECT_EQ(mine.last, set);
        EXPECT_GT(mine.reads, 0u);
    }
    EXPECT_FALSE(time_driver_is_real_time(d));
    task.abort();
    (void)co_await task.join();
}

TEST(TimeDriver, ClockReadAcrossThreadsNeverGoesBackAcrossASet) {
    support::async::harness::Harness h;
    h.run(readers_across_a_set(new_time_driver()), 2);
}

asio::awaitable<void> failing_thread(TimeDriver d) {
    auto ex = co_await asio::this_coro::executor;
    time_driver_set_thread_starter(d, [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    IntervalReceiver every = time_driver_interval(d, ms(10));
    auto task = support::async::spawn(ex, time_driver_task(d));
    auto result = co_await task.join();
    EXPECT_TRUE(result.has_value());
    if (!result) co_return;
    EXPECT_FALSE(result->has_value());
    if (*result) co_return;
    EXPECT_EQ(result->error().message(), "failed to spawn thread");
}

TEST(TimeDriver, SleepThreadThatCannotStartEndsTheDriverTask) {
    support::async::harness::Harness h;
    h.run(failing_thread(new_time_driver()));
}

// Reads three firings, then stops the context with the driver task still running on it.
asio::awaitable<void> three_firings_then_stop(IntervalReceiver& every, asio::io_context& io) {
    std::size_t seen = 0;
    while (seen < 3) {
        Times batch;
        Times got = co_await every.recv_many(std::move(batch), 1024);
        if (got.empty()) break;
        seen += got.size();
    }
    io.stop();
}

// A context destroyed under a running driver task (no abort): the sleep thread, which wakes the
// task on that context every millisecond, has ended by the time the context is gone, whichever
// of the task's strand and the context's first parked coroutine came first.
TEST(TimeDriver, SleepThreadEndsBeforeTheContextOfItsTaskIsGone) {
    for (const bool task_first : {true, false}) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(::testing::Message() << "task first " << task_first << ", round " << round);
            TimeDriver d = new_time_driver();
            auto ended = std::make_shared<std::atomic<bool>>(false);
            time_driver_set_thread_starter(d, [ended](std::function<void()> body) {
                return std::thread([ended, body = std::move(body)] {
                    body();
                    ended->store(true);
                });
            });
            IntervalReceiver every = time_driver_interval(d, ms(1));
            {
                asio::io_context io;
                std::optional<support::async::JoinHandle<std::expected<void, GraphError>>> task;
                if (task_first) task.emplace(support::async::spawn(io.get_executor(), time_driver_task(d)));
                asio::co_spawn(io, three_firings_then_stop(every, io), asio::detached);
                io.poll();
                if (!task_first) task.emplace(support::async::spawn(io.get_executor(), time_driver_task(d)));
                task->detach();
                io.run_for(std::chrono::seconds(10));
                ASSERT_TRUE(io.stopped());
            }
            EXPECT_TRUE(ended->load()) << "the sleep thread outlived the context of its task";
            // The driver itself goes on: stepped time still fires its timers.
            time_driver_set_time(d, Duration::seconds(1000));
            EXPECT_FALSE(drain(every).empty());
        }
    }
}

}  // namespace
}  // namespace exec_graph_connector::time_driver
