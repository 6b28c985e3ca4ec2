#include "support/async/long_work.hpp"

#include "support/async/tests/harness.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace support::async {
namespace {

using harness::Harness;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// The job runs until a task on the caller's own single-threaded runtime, which waits there for
// the job's second slice to begin, tells it to stop: were the slices run on that thread, or the
// thread held while they run, the task could never run and the job never end.
TEST(LongWork, SlicesRunOffTheCallersThreadWhichServesOthersMeanwhile) {
    Harness h;
    h.run([]() -> asio::awaitable<void> {
        const auto caller = std::this_thread::get_id();
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto slices = std::make_shared<std::atomic<int>>(0);
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [](std::shared_ptr<std::atomic<bool>> flag, std::shared_ptr<std::atomic<int>> begun) -> asio::awaitable<void> {
                while (begun->load() < 2) co_await harness::pause_for(1ms);
                flag->store(true);
            }(stop, slices),
            asio::detached);
        std::vector<std::thread::id> ran_on;
        LongSlice slice = [&] {
            ran_on.push_back(std::this_thread::get_id());
            ++*slices;
            std::this_thread::sleep_for(1ms);
            return stop->load();
        };
        co_await run_long(std::move(slice));
        EXPECT_EQ(std::this_thread::get_id(), caller);
        EXPECT_GT(slices->load(), 1);
        for (const auto& id : ran_on) EXPECT_NE(id, caller);
    }());
}

TEST(LongWork, WhatASliceThrowsIsThrownToTheCaller) {
    Harness h;
    h.run([]() -> asio::awaitable<void> {
        int slices = 0;
        std::string caught;
        try {
            LongSlice slice = [&]() -> bool {
                if (++slices == 3) throw std::runtime_error("out of cheese");
                return false;
            };
            co_await run_long(std::move(slice));
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        EXPECT_EQ(caught, "out of cheese");
        EXPECT_EQ(slices, 3);
    }());
}

// More jobs than threads, none of which can end before every one of them has run several
// slices: they all end only if each slice gives its thread to the jobs that wait.
TEST(LongWork, JobsTakeTurnsOnThePoolsThreads) {
    Harness h;
    h.run([]() -> asio::awaitable<void> {
        const std::size_t jobs = long_work_threads() + 2;
        struct Shared {
            explicit Shared(std::size_t n) : counts(n) {}
            std::vector<std::atomic<int>> counts;
            std::atomic<std::size_t> ended{0};
            bool all_ran(int n) const {
                for (const auto& c : counts)
                    if (c.load() < n) return false;
                return true;
            }
        };
        auto shared = std::make_shared<Shared>(jobs);
        auto ex = co_await asio::this_coro::executor;
        for (std::size_t i = 0; i < jobs; ++i)
            asio::co_spawn(
                ex,
                [](std::shared_ptr<Shared> s, std::size_t me) -> asio::awaitable<void> {
                    LongSlice slice = [s, me] {
                        s->counts[me].fetch_add(1);
                        return s->all_ran(5);
                    };
                    co_await run_long(std::move(slice));
                    s->ended.fetch_add(1);
                }(shared, i),
                asio::detached);
        while (shared->ended.load() < jobs) co_await harness::pause_for(2ms);
        EXPECT_TRUE(shared->all_ran(5));
    }());
}

// The slice uses what the caller's frame holds. An abort ends the wait only once the slice
// under way has returned, and no slice runs after it.
TEST(LongWork, ACancelledCallerStopsItsJobAfterTheSliceUnderWay) {
    Harness h;
    h.run([]() -> asio::awaitable<void> {
        struct Seen {
            std::atomic<int> slices{0};
            std::atomic<bool> in_slice{false};
        };
        auto seen = std::make_shared<Seen>();
        auto ex = co_await asio::this_coro::executor;
        auto task = spawn(ex, [](std::shared_ptr<Seen> s) -> asio::awaitable<void> {
            int in_frame = 0;
            LongSlice slice = [&in_frame, s] {
                s->in_slice.store(true);
                std::this_thread::sleep_for(5ms);
                ++in_frame;
                s->slices.fetch_add(1);
                s->in_slice.store(false);
                return false;
            };
            co_await run_long(std::move(slice));
            ADD_FAILURE() << "an endless job returned after " << in_frame << " slices";
        }(seen));
        while (seen->slices.load() < 2) co_await harness::pause_for(1ms);
        task.abort();
        const TaskResult<void> ended = co_await task.join();
        EXPECT_FALSE(seen->in_slice.load());
        EXPECT_FALSE(ended.has_value());
        if (!ended) {
            EXPECT_EQ(ended.error().kind, TaskError::Kind::cancelled);
        }
        const int at_end = seen->slices.load();
        co_await harness::pause_for(30ms);
        EXPECT_EQ(seen->slices.load(), at_end);
    }());
}

// A caller destroyed with its context while its job runs: the destruction waits for the slice
// under way, and the job runs no further slice (one would use the destroyed frame).
TEST(LongWork, ACallerDestroyedWithItsContextStopsItsJob) {
    auto slices = std::make_shared<std::atomic<int>>(0);
    {
        asio::io_context io;
        asio::co_spawn(
            io,
            [](std::shared_ptr<std::atomic<int>> count) -> asio::awaitable<void> {
                int in_frame = 0;
                LongSlice slice = [&in_frame, count] {
                    std::this_thread::sleep_for(1ms);
                    ++in_frame;
                    count->fetch_add(1);
                    return false;
                };
                co_await run_long(std::move(slice));
            }(slices),
            asio::detached);
        io.run_for(5ms);  // the coroutine starts the job and parks
        while (slices->load() < 2) std::this_thread::sleep_for(1ms);
    }
    const int at_end = slices->load();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(slices->load(), at_end);
}

}  // namespace
}  // namespace support::async
