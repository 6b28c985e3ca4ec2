// How a task's work is handed to the pool beneath it: the next batch of its strand as a
// continuation of the last, work it hands to another task to whichever thread is free.

#include "support/async/gate.hpp"
#include "support/async/local_first.hpp"
#include "support/async/mpsc.hpp"
#include "support/async/task.hpp"
#include "support/async/tests/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace support::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int hops = 50;

// How each submission to the executor beneath was marked.
struct Submissions {
    int fork = 0;
    int continuation = 0;
};

// An executor that counts how the work submitted through it is marked.
class Recording {
public:
    Recording(asio::any_io_executor inner, Submissions* seen, bool continuation = false)
        : inner_(inner), seen_(seen), continuation_(continuation) {}

    template <typename F>
    void execute(F&& f) const {
        ++(continuation_ ? seen_->continuation : seen_->fork);
        asio::execution::execute(inner_, std::forward<F>(f));
    }
    // A relationship comes bare or, through a polymorphic executor, wrapped in prefer_only.
    template <typename Property>
    Recording prefer(const Property& p) const {
        using continuation = asio::execution::relationship_t::continuation_t;
        using fork = asio::execution::relationship_t::fork_t;
        bool marked = continuation_;
        if constexpr (std::is_same_v<Property, continuation> ||
                      std::is_same_v<Property, asio::execution::prefer_only<continuation>>)
            marked = true;
        else if constexpr (std::is_same_v<Property, fork> || std::is_same_v<Property, asio::execution::prefer_only<fork>>)
            marked = false;
        return {asio::prefer(inner_, p), seen_, marked};
    }
    template <typename Property>
    auto require(const Property& p) const
        -> decltype(asio::require(std::declval<const asio::any_io_executor&>(), p), Recording(*this)) {
        return {asio::require(inner_, p), seen_, continuation_};
    }
    template <typename Property>
    auto query(const Property& p) const -> decltype(asio::query(std::declval<const asio::any_io_executor&>(), p)) {
        return asio::query(inner_, p);
    }
    friend bool operator==(const Recording& a, const Recording& b) noexcept {
        return a.inner_ == b.inner_ && a.seen_ == b.seen_ && a.continuation_ == b.continuation_;
    }
    friend bool operator!=(const Recording& a, const Recording& b) noexcept { return !(a == b); }

private:
    asio::any_io_executor inner_;
    Submissions* seen_;
    bool continuation_;
};

// Queues its own resumption on its strand `hops` times: each ends a batch with the next one queued.
asio::awaitable<void> hop_on_own_strand() {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    for (int i = 0; i < hops; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// A batch of the task's strand that is submitted as the last one ends is a continuation of it
// (a pool keeps it on that thread instead of waking another), through a gate too; its first
// batch, submitted from elsewhere, is not.
TEST(TaskStrand, ItsNextBatchIsAContinuationOfTheLast) {
    asio::io_context io;
    Gate gate;
    Submissions plain, gated;
    const asio::any_io_executor plain_ex = Recording(io.get_executor(), &plain);
    const asio::any_io_executor gated_ex = gate.wrap(Recording(io.get_executor(), &gated));
    for (const auto& [name, ex, seen] : {std::tuple{"plain", plain_ex, &plain}, std::tuple{"gated", gated_ex, &gated}}) {
        SCOPED_TRACE(name);
        JoinHandle<void> task = spawn(ex, hop_on_own_strand());
        io.restart();
        io.run();
        EXPECT_TRUE(task.is_finished());
        EXPECT_EQ(seen->fork, 1);
        EXPECT_EQ(seen->continuation, hops);
    }
}

asio::awaitable<void> raise_on_message(Mpsc<int>::Receiver rx, std::atomic<bool>& raised) {
    (void)co_await rx.recv();
    raised = true;
}

// Wakes the other task, then keeps its thread busy until that task has run (or 10 s have passed).
asio::awaitable<bool> wake_then_stay_busy(Mpsc<int>::Sender tx, const std::atomic<bool>& raised) {
    (void)tx.try_send(1);
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!raised && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    co_return raised.load();
}

asio::awaitable<TaskResult<bool>> wake_from_a_busy_task(asio::any_io_executor ex, std::atomic<bool>& raised) {
    auto [tx, rx] = Mpsc<int>::channel(1);
    JoinHandle<void> woken = spawn(ex, raise_on_message(std::move(rx), raised));
    JoinHandle<bool> waker = spawn(ex, wake_then_stay_busy(std::move(tx), raised));
    TaskResult<bool> r = co_await waker.join();
    (void)co_await woken.join();
    co_return r;
}

// Work handed to another task is not held back behind the handler that handed it over, which may
// run long: the idle thread takes it.
TEST(TaskStrand, WorkHandedToAnotherTaskRunsBesideABusyHandler) {
    testing::Runtime rt(2, 20s);
    std::atomic<bool> raised{false};
    TaskResult<bool> r = rt.run(wake_from_a_busy_task(rt.executor(), raised));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r) << "the woken task waited for the busy one to end";
}

asio::awaitable<void> note_run(std::atomic<bool>& ran) {
    ran = true;
    co_return;
}

// Whether the executor this task was started on comes back from its strand, and whether a task started
// there runs while this one keeps its thread busy (10 s at most).
asio::awaitable<std::pair<bool, bool>> start_beside_then_stay_busy(asio::any_io_executor given) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    const asio::any_io_executor base = task_base_executor(ex);
    std::atomic<bool> ran{false};
    JoinHandle<void> other = spawn(base, note_run(ran));
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!ran && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    const bool beside = ran.load();
    (void)co_await other.join();
    co_return std::make_pair(base == given, beside);
}

asio::awaitable<TaskResult<std::pair<bool, bool>>> run_task_on(asio::any_io_executor ex) {
    JoinHandle<std::pair<bool, bool>> task = spawn(ex, start_beside_then_stay_busy(ex));
    co_return co_await task.join();
}

// Over the runtime's executor (a pool's behind local_first), which a task's strand holds by its own type, as
// over an executor it holds erased: the executor a task was started on comes back from its strand, and a task
// started there from within the first gets a strand of its own over it, so that it runs beside the first.
TEST(TaskStrand, OverTheRuntimesExecutorAsOverAnyOther) {
    testing::Runtime rt(2, 20s);
    asio::thread_pool pool(2);
    const std::vector<std::pair<const char*, asio::any_io_executor>> cases = {
        {"erased", rt.executor()}, {"the runtime's", local_first(pool.get_executor())}};
    for (const auto& [name, ex] : cases) {
        SCOPED_TRACE(name);
        TaskResult<std::pair<bool, bool>> r = rt.run(run_task_on(ex));
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->first) << "the task's base executor is not the one it was started on";
        EXPECT_TRUE(r->second) << "the task started from the busy one waited behind it";
    }
    pool.join();
}

asio::awaitable<void> take_one(Mpsc<int>::Receiver rx, int* got) {
    std::optional<int> v = co_await rx.recv();
    *got = v.value_or(-1);
}

asio::awaitable<void> send_one(Mpsc<int>::Sender tx, Wake wake) { (void)co_await tx.send(7, wake); }

// A send that wakes its receiver after this hands it over as a continuation of the sending handler (the pool
// keeps it on the sending thread); a plain send submits it as fresh work. Either way the item arrives.
TEST(TaskStrand, AReceiverWokenAfterTheSenderIsItsContinuation) {
    for (const auto& [name, wake, forks, continuations] :
         {std::tuple{"post", Wake::post, 1, 0}, std::tuple{"after this", Wake::after_this, 0, 1}}) {
        SCOPED_TRACE(name);
        asio::io_context io;
        Submissions seen;
        auto [tx, rx] = Mpsc<int>::channel(4);
        int got = 0;
        JoinHandle<void> receiver = spawn(asio::any_io_executor(Recording(io.get_executor(), &seen)),
                                          take_one(std::move(rx), &got));
        io.poll();  // the receiver parks
        ASSERT_FALSE(receiver.is_finished());
        seen = {};
        asio::co_spawn(io, send_one(std::move(tx), wake), asio::detached);
        io.run();
        EXPECT_TRUE(receiver.is_finished());
        EXPECT_EQ(got, 7);
        EXPECT_EQ(seen.fork, forks);
        EXPECT_GE(seen.continuation, continuations);
    }
}

}  // namespace
}  // namespace support::async
