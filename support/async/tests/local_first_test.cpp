// Work submitted through a local-first executor on a thread with a queue in scope waits there and
// runs on that thread (with what it submits in turn, in order), or goes back to the pool in order;
// other threads, and work that must block its submitter, are served by the pool as before; a
// coroutine woken from that thread resumes there.
#include "support/async/local_first.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/async/notify.hpp"
#include "support/async/task.hpp"
#include "support/async/tests/runtime.hpp"

namespace support::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What ran, in order, and on which thread.
struct Trace {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    void note(int i) {
        std::lock_guard lock(mutex);
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return order.size();
    }
};

// Posts 1 and 2, the first of which posts 3, through `ex` (a strand's or the pool's own).
template <typename Executor>
void post_three(const Executor& ex, Trace& trace) {
    asio::post(ex, [ex, &trace] {
        trace.note(1);
        asio::post(ex, [&trace] { trace.note(3); });
    });
    asio::post(ex, [&trace] { trace.note(2); });
}

// Waits (bounded) until `n` pieces ran.
void wait_for(Trace& trace, std::size_t n) {
    const auto limit = Clock::now() + 10s;
    while (trace.size() < n && Clock::now() < limit) std::this_thread::sleep_for(1ms);
}

TEST(LocalFirst, WorkSetOffOnAQueuesThreadRunsThereOrGoesBackInOrder) {
    testing::Runtime runtime;
    auto ex = local_first(runtime.io().get_executor());
    struct Case {
        const char* name;
        bool strand;
        bool run_here;  // run the queue, or hand it all back at once
    };
    const Case cases[] = {
        {"pool, run here", false, true},
        {"strand, run here", true, true},
        {"pool, handed back", false, false},
        {"strand, handed back", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Trace trace;
        std::thread::id queue_thread;
        std::size_t queued = 0;
        bool all_ran = false;
        std::thread([&] {
            queue_thread = std::this_thread::get_id();
            LocalQueue queue;
            LocalQueue::Scope scope(queue);
            if (c.strand)
                post_three(asio::make_strand(ex), trace);
            else
                post_three(ex, trace);
            queued = queue.size();
            // Nothing ran meanwhile: the pool never saw it.
            if (trace.size() != 0) return;
            if (c.run_here)
                all_ran = queue.run_until(Clock::now() + 10s);
            else
                queue.hand_back();
        }).join();
        EXPECT_EQ(queued, c.strand ? 1u : 2u);  // a strand hands its inner executor one piece at a time
        wait_for(trace, 3);
        std::lock_guard lock(trace.mutex);
        ASSERT_EQ(trace.order.size(), 3u);
        // Handed back to two workers without a strand, 1 and 2 may run side by side.
        std::vector<int> order = trace.order;
        if (!c.run_here && !c.strand) std::sort(order.begin(), order.end());
        EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
        EXPECT_EQ(all_ran, c.run_here);
        for (std::thread::id t : trace.threads) EXPECT_EQ(t == queue_thread, c.run_here);
    }
}

TEST(LocalFirst, AQueuePastItsTimeRunsNothingAndWhatItHoldsGoesBackWhenItIsGone) {
    testing::Runtime runtime;
    auto ex = local_first(runtime.io().get_executor());
    Trace trace;
    std::thread::id queue_thread;
    bool all_ran = true;
    std::thread([&] {
        queue_thread = std::this_thread::get_id();
        LocalQueue queue;
        LocalQueue::Scope scope(queue);
        post_three(asio::make_strand(ex), trace);
        all_ran = queue.run_until(Clock::now() - 1ms);
    }).join();  // the queue's end hands back the strand's turn
    EXPECT_FALSE(all_ran);
    wait_for(trace, 3);
    std::lock_guard lock(trace.mutex);
    EXPECT_EQ(trace.order, (std::vector<int>{1, 2, 3}));
    for (std::thread::id t : trace.threads) EXPECT_NE(t, queue_thread);
}

TEST(LocalFirst, OtherThreadsAndBlockingWorkAreServedAsBefore) {
    testing::Runtime runtime;
    auto ex = local_first(runtime.io().get_executor());
    LocalQueue queue;
    // A thread without a queue: the pool runs it.
    Trace trace;
    std::thread([&] { post_three(ex, trace); }).join();
    wait_for(trace, 3);
    {
        std::lock_guard lock(trace.mutex);
        EXPECT_EQ(trace.order.size(), 3u);
    }
    // Work that must block its submitter runs before the call returns, queue or none (over a
    // pool whose executor can block its submitter).
    asio::thread_pool pool(1);
    LocalQueue::Scope scope(queue);
    bool ran = false;
    asio::execution::execute(asio::require(local_first(pool.get_executor()), asio::execution::blocking.always),
                             [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(queue.empty());
    pool.join();
}

// Queued work keeps its context from running out of work, whatever the executor it came through
// counts; handed back, it is posted afresh (never run inside the call that hands it back), and the
// context runs out of work once it ran.
TEST(LocalFirst, QueuedWorkCountsAsItsContextsWorkUntilItRunsOrIsHandedBack) {
    struct Case {
        const char* name;
        bool tracked;   // the executor it came through counts work of its own
        bool run_here;  // run the queue, or hand it back
    };
    const Case cases[] = {
        {"untracked, run here", false, true},
        {"untracked, handed back", false, false},
        {"tracked, run here", true, true},
        {"tracked, handed back", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        int ran = 0;
        {
            LocalQueue queue;
            LocalQueue::Scope scope(queue);
            {
                auto work = [&ran] { ++ran; };
                if (c.tracked)
                    asio::execution::execute(
                        local_first(asio::prefer(io.get_executor(), asio::execution::outstanding_work.tracked)), work);
                else
                    asio::execution::execute(local_first(io.get_executor()), work);
            }
            ASSERT_EQ(queue.size(), 1u);
            io.poll();
            EXPECT_FALSE(io.stopped());  // the queued work is the context's
            if (c.run_here) {
                EXPECT_TRUE(queue.run_until(Clock::now() + 10s));
                EXPECT_EQ(ran, 1);
            } else {
                queue.hand_back();
                EXPECT_EQ(ran, 0);  // posted, not run in the call
                EXPECT_FALSE(io.stopped());
            }
        }
        io.run_for(10s);
        EXPECT_EQ(ran, 1);
        EXPECT_TRUE(io.stopped());  // nothing of the work counts any more
    }
}

asio::awaitable<void> await_notify(std::shared_ptr<Notify> n, std::shared_ptr<std::promise<void>> started,
                                   std::shared_ptr<std::promise<std::thread::id>> resumed) {
    started->set_value();
    co_await n->notified();
    resumed->set_value(std::this_thread::get_id());
}

TEST(LocalFirst, ACoroutineWokenFromAQueuesThreadResumesThere) {
    // One thread, so that the handler that parked the coroutine (its task's strand held) has returned once a
    // piece posted after the coroutine started has run: woken while its strand is still held, the coroutine
    // would resume on the thread holding it, as a strand's work does.
    testing::Runtime runtime(1);
    const asio::any_io_executor ex = local_first(runtime.io().get_executor());
    auto n = std::make_shared<Notify>();
    auto started = std::make_shared<std::promise<void>>();
    auto resumed = std::make_shared<std::promise<std::thread::id>>();
    auto resumed_on = resumed->get_future();
    auto task = spawn(ex, await_notify(n, started, resumed));
    ASSERT_EQ(started->get_future().wait_for(10s), std::future_status::ready);
    auto parked = std::make_shared<std::promise<void>>();
    asio::post(runtime.io(), [parked] { parked->set_value(); });
    ASSERT_EQ(parked->get_future().wait_for(10s), std::future_status::ready);
    // Notifies (storing nothing) until the parked coroutine has been woken and has run here.
    std::thread::id queue_thread;
    std::thread([&] {
        queue_thread = std::this_thread::get_id();
        LocalQueue queue;
        LocalQueue::Scope scope(queue);
        const auto limit = Clock::now() + 10s;
        while (resumed_on.wait_for(0s) != std::future_status::ready && Clock::now() < limit) {
            n->notify_waiters();
            (void)queue.run_until(Clock::now() + 10s);
            std::this_thread::sleep_for(1ms);
        }
    }).join();
    ASSERT_EQ(resumed_on.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(resumed_on.get(), queue_thread);
}

}  // namespace
}  // namespace support::async
