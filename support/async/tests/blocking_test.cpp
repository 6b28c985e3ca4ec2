/*
 * Checks that run_blocking moves a job off the runtime's thread and brings its result or exception
 * back to the awaiting coroutine, and that weighed jobs share a memory budget. Coroutines run on
 * the harness's one thread while jobs block on pool threads, so state touched by jobs sits behind
 * a mutex, atomic or promise, and counters touched after the co_await need none. Tests hold jobs
 * at a gate or condition variable, look at what is running, then let go. They wait on timers,
 * since blocking the one thread would stop the coroutines they wait for.
 */
#include "support/async/blocking.hpp"

#include "support/async/tests/harness.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace support::async {
namespace {

using harness::Harness;
namespace asio = boost::asio;

TEST(Blocking, RunsOnAPoolThreadAndResumesOnTheCallersExecutor) {
    Harness h;
    h.run([]() -> asio::awaitable<void> {
        const auto caller = std::this_thread::get_id();
        auto where = [] { return std::this_thread::get_id(); };
        // The job's result is the id of the thread it ran on, so one call shows both sides: where
        // the job ran, and, by the check after it, where the coroutine resumed.
        const std::thread::id worker = co_await run_blocking(std::move(where));
        EXPECT_NE(worker, caller);
        EXPECT_EQ(std::this_thread::get_id(), caller);  // the harness runs one thread
        auto read = [] { return std::string("read"); };
        const std::string text = co_await run_blocking(std::move(read));
        EXPECT_EQ(text, "read");
    }());
}

// The job waits for a coroutine of the same single-threaded runtime: were it run on that thread,
// neither could go on.
TEST(Blocking, TheRuntimeThreadServesOthersWhileAJobWaits) {
    Harness h;
    h.run([]() -> asio::awaitable<void> {
        auto released = std::make_shared<std::promise<void>>();
        auto ex = co_await asio::this_coro::executor;
        // The lambda has no captures and takes the promise as a parameter: parameters are moved
        // into the coroutine's frame, while the lambda object itself is gone at the end of this
        // statement. The other spawned coroutines here do the same.
        asio::co_spawn(
            ex,
            [](std::shared_ptr<std::promise<void>> release) -> asio::awaitable<void> {
                // This timer can only fire on the runtime's thread, so the promise is set only if
                // that thread is free while the job blocks.
                asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
                co_await t.async_wait(asio::use_awaitable);
                release->set_value();
            }(released),
            asio::detached);
        auto wait = released->get_future().share();
        // The wait is bounded, so a runtime thread stuck in the job would show as false after 5
        // seconds and not as a hang.
        auto job = [wait] { return wait.wait_for(std::chrono::seconds(5)) == std::future_status::ready; };
        const bool waited = co_await run_blocking(std::move(job));
        EXPECT_TRUE(waited);
    }());
}

TEST(Blocking, JobsRunSideBySideOnEveryThreadOfThePool) {
    Harness h;
    h.run([]() -> asio::awaitable<void> {
        // Each job waits until all of them have started: they all meet only if the pool runs them at once.
        struct Meeting {
            // Guards `arrived` alone; `met` and `finished` change only after the co_await, on the
            // harness's thread.
            std::mutex mutex;
            std::condition_variable arrived_cv;
            std::size_t arrived = 0;
            std::size_t met = 0;
            std::size_t finished = 0;
        };
        auto m = std::make_shared<Meeting>();
        auto ex = co_await asio::this_coro::executor;
        for (std::size_t i = 0; i < blocking_threads; ++i)
            asio::co_spawn(
                ex,
                [](std::shared_ptr<Meeting> meeting) -> asio::awaitable<void> {
                    auto job = [meeting] {
                        // The count goes up under the lock and the predicate is tested before
                        // sleeping, so the last job to arrive finds the count full and returns at
                        // once. With one thread too few, the count stays one short until some job
                        // gives up after 5 seconds and returns false, leaving `met` below
                        // blocking_threads.
                        std::unique_lock lock(meeting->mutex);
                        ++meeting->arrived;
                        meeting->arrived_cv.notify_all();
                        return meeting->arrived_cv.wait_for(lock, std::chrono::seconds(5),
                                                            [&] { return meeting->arrived == blocking_threads; });
                    };
                    const bool met = co_await run_blocking(std::move(job));
                    meeting->met += met ? 1 : 0;  // on the harness's one thread
                    ++meeting->finished;
                }(m),
                asio::detached);
        asio::steady_timer tick(ex);
        while (m->finished < blocking_threads) {
            tick.expires_after(std::chrono::milliseconds(5));
            co_await tick.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(m->met, blocking_threads);
    }());
}

// Weighed jobs start only while those running leave room in the memory budget: each case's jobs
// are submitted at once and held until as many run together as the budget allows and the rest
// wait for room; then they are let go, and all of them end.
TEST(Blocking, WeighedJobsRunSideBySideOnlyWithinTheMemoryBudget) {
    Harness h;
    h.run(
        []() -> asio::awaitable<void> {
            // With a budget of 100, half is 50: two such jobs fill it exactly and a third waits.
            // Two of half + 1 need 102, so they run one by one. Rounding down keeps both true for
            // an odd budget.
            constexpr std::size_t half = blocking_memory_budget / 2;
            struct Case {
                std::vector<std::size_t> weights;
                std::size_t together;  // the most the budget lets run at once
                std::size_t waiting;   // those left waiting for room meanwhile
            };
            // In the third case the last job would fit beside the first, yet is expected to wait
            // behind the heavy one, so room is given in order of arrival. In the fourth the
            // threads are the limit and not the budget, so nothing counts as waiting for room; it
            // needs blocking_threads to be at most 4, the number of jobs.
            const Case cases[] = {
                {{half, half, half}, 2, 1},
                {{half + 1, half + 1, half + 1}, 1, 2},
                {{1, 3 * blocking_memory_budget, 1}, 1, 2},  // heavier than the budget: alone, in its turn
                {{1, 1, 1, 1}, blocking_threads, 0},
            };
            for (const Case& c : cases) {
                // The second weight is what tells the cases apart in a failure message.
                SCOPED_TRACE(c.weights[1]);
                // Made anew for each case, so `most` starts from zero. The mutex guards all but
                // `finished`.
                struct Tally {
                    std::mutex mutex;
                    std::condition_variable changed;
                    std::size_t running = 0;
                    std::size_t most = 0;
                    bool open = false;
                    std::size_t finished = 0;  // on the harness's one thread
                };
                auto tally = std::make_shared<Tally>();
                auto ex = co_await asio::this_coro::executor;
                for (std::size_t weight : c.weights)
                    asio::co_spawn(
                        ex,
                        [](std::shared_ptr<Tally> t, std::size_t bytes) -> asio::awaitable<void> {
                            auto job = [t] {
                                std::unique_lock lock(t->mutex);
                                // Raised and recorded in one step under the lock, so `most` is the
                                // true peak. The wait below gives the lock up, which lets other
                                // jobs count themselves in.
                                t->most = std::max(t->most, ++t->running);
                                (void)t->changed.wait_for(lock, std::chrono::seconds(10), [&] { return t->open; });
                                --t->running;
                                return 0;
                            };
                            (void)co_await run_blocking(std::move(job), bytes);
                            ++t->finished;
                        }(tally, weight),
                        asio::detached);
                asio::steady_timer tick(ex);
                // Both numbers must match at the same moment: `running` alone could be right
                // before the remaining jobs have been queued.
                const auto settled = [&] {
                    std::lock_guard lock(tally->mutex);
                    return tally->running == c.together && detail::weighed_jobs_waiting() == c.waiting;
                };
                // At 5 ms a round, 2000 rounds bound the wait to about 10 seconds; the expectation
                // after the loop then reports a case that never settled.
                for (int i = 0; i < 2000 && !settled(); ++i) {
                    tick.expires_after(std::chrono::milliseconds(5));
                    co_await tick.async_wait(asio::use_awaitable);
                }
                EXPECT_TRUE(settled());
                {
                    std::lock_guard lock(tally->mutex);
                    // Set under the mutex so that no job can miss it between testing `open` and
                    // going to sleep. Jobs that start later find it true and don't wait.
                    tally->open = true;
                    tally->changed.notify_all();
                }
                for (int i = 0; i < 2000 && tally->finished < c.weights.size(); ++i) {
                    tick.expires_after(std::chrono::milliseconds(5));
                    co_await tick.async_wait(asio::use_awaitable);
                }
                EXPECT_EQ(tally->finished, c.weights.size());
                // Checked once all have ended, so it also covers the jobs that got room after the
                // release: they must not have overlapped beyond the budget either.
                EXPECT_EQ(tally->most, c.together);
                // The waiting count is not kept per case, so it must be back at zero for the next
                // case's comparison to hold.
                EXPECT_EQ(detail::weighed_jobs_waiting(), 0u);
            }
        }(),
        1, std::chrono::seconds(60));
}

// A job that weighs nothing starts at once, past weighed jobs that wait for room; the weighed
// one starts once the one that held the room has ended.
TEST(Blocking, AJobThatWeighsNothingGoesPastThoseWaitingForRoom) {
    Harness h;
    h.run([]() -> asio::awaitable<void> {
        auto gate = std::make_shared<std::promise<void>>();
        auto opened = gate->get_future().share();
        auto first_ended = std::make_shared<std::atomic<bool>>(false);
        // -1 until the second job runs; then 1 if the first had ended by that time, 0 if it had
        // not.
        auto second_saw_first_ended = std::make_shared<std::atomic<int>>(-1);
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [](std::shared_future<void> open, std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
                // Weighs the whole budget, so while it is held at the gate the second job, just as
                // heavy, cannot start.
                auto job = [open, ended] {
                    (void)open.wait_for(std::chrono::seconds(10));
                    *ended = true;
                    return 0;
                };
                (void)co_await run_blocking(std::move(job), blocking_memory_budget);
            }(opened, first_ended),
            asio::detached);
        asio::co_spawn(
            ex,
            [](std::shared_ptr<std::atomic<bool>> ended, std::shared_ptr<std::atomic<int>> saw) -> asio::awaitable<void> {
                auto job = [ended, saw] {
                    *saw = *ended ? 1 : 0;
                    return 0;
                };
                (void)co_await run_blocking(std::move(job), blocking_memory_budget);
            }(first_ended, second_saw_first_ended),
            asio::detached);
        co_await asio::post(ex, asio::use_awaitable);  // both coroutines have submitted their jobs
        // Runs while the first holds the budget and the second waits.
        auto light = [] { return 1; };
        const int answered = co_await run_blocking(std::move(light));
        EXPECT_EQ(answered, 1);
        // Had the light job queued behind the second, it would have come back only after the first
        // gave up its 10-second wait, and this flag would be true.
        EXPECT_FALSE(*first_ended);
        EXPECT_EQ(*second_saw_first_ended, -1);
        gate->set_value();
        asio::steady_timer tick(ex);
        // Ends as soon as the second job has written either answer; if it never runs, the value
        // stays -1 and the check below fails.
        for (int i = 0; i < 2000 && *second_saw_first_ended == -1; ++i) {
            tick.expires_after(std::chrono::milliseconds(5));
            co_await tick.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(*second_saw_first_ended, 1);
    }());
}

TEST(Blocking, WhatTheJobThrowsIsThrownToTheCaller) {
    Harness h;
    h.run([]() -> asio::awaitable<void> {
        std::string caught;
        try {
            // The return type is spelled out because a body that only throws would be deduced as
            // void.
            auto job = []() -> int { throw std::runtime_error("disk on fire"); };
            (void)co_await run_blocking(std::move(job));
        } catch (const std::runtime_error& e) {
            // Reached only if the exception arrives with its type intact; if nothing is thrown,
            // `caught` stays empty and the comparison fails.
            caught = e.what();
        }
        EXPECT_EQ(caught, "disk on fire");
    }());
}

TEST(Blocking, AJobWhoseCallerIsGoneRunsToItsEnd) {
    // Both promises are made outside the block, as they are needed after the context is destroyed.
    auto gate = std::make_shared<std::promise<void>>();
    auto done = std::make_shared<std::promise<int>>();
    {
        // A context of the test's own, so that it can be destroyed while the job is still blocked.
        asio::io_context io;
        auto opened = gate->get_future().share();
        asio::co_spawn(
            io,
            [](std::shared_future<void> gate_open, std::shared_ptr<std::promise<int>> finished) -> asio::awaitable<void> {
                // Captures by value: the job goes on after the coroutine's frame, and the
                // parameters in it, are destroyed.
                auto job = [gate_open, finished] {
                    gate_open.wait();
                    finished->set_value(7);
                    return 0;
                };
                (void)co_await run_blocking(std::move(job));
            }(opened, done),
            asio::detached);
        io.run_for(std::chrono::milliseconds(20));  // parked on the job
    }  // the context and the waiting coroutine are gone
    // Opened only now, so the job cannot have ended while its caller still existed.
    gate->set_value();
    auto result = done->get_future();
    // An ASSERT, since get() below would block for good on a promise that is never set.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), 7);
}

}  // namespace
}  // namespace support::async
