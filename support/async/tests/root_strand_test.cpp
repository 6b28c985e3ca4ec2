// A root coroutine's strand: cancelled safely from another thread, and what the root starts runs
// beside it rather than queued behind its strand.

#include "support/async/root_strand.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/async/local_first.hpp"
#include "support/async/notify.hpp"
#include "support/async/task.hpp"

namespace support::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Spins on this thread, never yielding to the executor, until `flag` is set or a few seconds pass.
bool wait_here_for(const std::atomic<bool>& flag) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// The ways a root coroutine starts work from its own executor. Each must run while the root's
// handler is still busy: queued behind the root's strand, it would wait until the root yields.
struct Start {
    const char* name;
    // Returns what must outlive the work (a set of tasks), if anything.
    std::function<std::shared_ptr<void>(const asio::any_io_executor& root, std::atomic<bool>& ran)> start;
};

TEST(RootStrand, WorkItStartsRunsBesideItsBusyHandler) {
    const Start starts[] = {
        {"a task",
         [](const asio::any_io_executor& root, std::atomic<bool>& ran) -> std::shared_ptr<void> {
             spawn(root, [](std::atomic<bool>& r) -> asio::awaitable<void> {
                 r = true;
                 co_return;
             }(ran)).detach();
             return nullptr;
         }},
        {"a task of a set",
         [](const asio::any_io_executor& root, std::atomic<bool>& ran) -> std::shared_ptr<void> {
             auto set = std::make_shared<TaskSet<void>>(root);
             set->spawn([](std::atomic<bool>& r) -> asio::awaitable<void> {
                 r = true;
                 co_return;
             }(ran));
             return set;
         }},
        {"a coroutine beneath the root",
         [](const asio::any_io_executor& root, std::atomic<bool>& ran) -> std::shared_ptr<void> {
             asio::co_spawn(beneath_root(root), [](std::atomic<bool>& r) -> asio::awaitable<void> {
                 r = true;
                 co_return;
             }(ran), asio::detached);
             return nullptr;
         }},
        {"a strand of its own beneath the root",
         [](const asio::any_io_executor& root, std::atomic<bool>& ran) -> std::shared_ptr<void> {
             asio::post(asio::make_strand(beneath_root(root)), [&ran] { ran = true; });
             return nullptr;
         }},
        {"the task base of the root",
         [](const asio::any_io_executor& root, std::atomic<bool>& ran) -> std::shared_ptr<void> {
             asio::post(task_base_executor(root), [&ran] { ran = true; });
             return nullptr;
         }},
    };
    asio::thread_pool pool(2);
    for (const Start& s : starts) {
        SCOPED_TRACE(s.name);
        const asio::any_io_executor root = root_strand(local_first(pool.get_executor()));
        std::atomic<bool> ran{false};
        std::promise<bool> seen;
        std::shared_ptr<void> keep;
        asio::post(root, [&] {
            keep = s.start(root, ran);
            seen.set_value(wait_here_for(ran));
        });
        EXPECT_TRUE(seen.get_future().get());
        // Gone before the next case: it must not be torn down while the root's handler holds it.
        std::promise<void> dropped;
        asio::post(root, [&] {
            keep.reset();
            dropped.set_value();
        });
        dropped.get_future().wait();
    }
    pool.join();
}

// The root coroutine parks again and again on a notification that another thread keeps sending,
// while cancellations are emitted on its strand, each caught and the wait taken up again: a
// cancellation meets a parked wait or a running coroutine, never a waiter being completed on
// another worker.
TEST(RootStrand, CancelledOnItsStrandWhileWokenFromAnotherThread) {
    constexpr int cancellations = 5000;
    asio::thread_pool pool(4);
    const asio::any_io_executor root = root_strand(local_first(pool.get_executor()));
    auto notify = std::make_shared<Notify>();
    asio::cancellation_signal signal;
    std::atomic<int> woken{0};
    std::atomic<int> cancelled{0};
    std::promise<std::string> ended;
    asio::co_spawn(
        root,
        [](std::shared_ptr<Notify> n, std::atomic<int>& w, std::atomic<int>& c) -> asio::awaitable<void> {
            while (c.load() < cancellations) {
                // A cancellation that found the wait already woken is kept by the coroutine's
                // state and thrown by its next wait.
                bool caught = false;
                try {
                    co_await n->notified();
                    ++w;
                } catch (const boost::system::system_error& e) {
                    if (e.code() != asio::error::operation_aborted) throw;
                    caught = true;
                }
                if (caught) {
                    co_await asio::this_coro::reset_cancellation_state();
                    ++c;
                }
            }
        }(notify, woken, cancelled),
        asio::bind_cancellation_slot(signal.slot(), [&ended](std::exception_ptr e) {
            try {
                if (e) std::rethrow_exception(e);
                ended.set_value("ended");
            } catch (const std::exception& error) {
                ended.set_value(error.what());
            }
        }));
    std::atomic<bool> stop{false};
    std::thread waker([&] {
        while (!stop.load()) notify->notify_one();
    });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // One emit at a time (two at once would count as one).
    while (cancelled.load() < cancellations && std::chrono::steady_clock::now() < deadline) {
        const int before = cancelled.load();
        asio::post(root, [&signal] { signal.emit(asio::cancellation_type::terminal); });
        const auto again = std::chrono::steady_clock::now() + 20ms;
        while (cancelled.load() == before && std::chrono::steady_clock::now() < again) std::this_thread::yield();
    }
    auto result = ended.get_future();
    const bool done = result.wait_for(10s) == std::future_status::ready;
    stop = true;
    waker.join();
    ASSERT_TRUE(done) << cancelled.load() << " cancellations, " << woken.load() << " wake-ups";
    EXPECT_EQ(result.get(), "ended");
    EXPECT_EQ(cancelled.load(), cancellations);
    EXPECT_GT(woken.load(), 0);
    pool.join();
}

}  // namespace
}  // namespace support::async
