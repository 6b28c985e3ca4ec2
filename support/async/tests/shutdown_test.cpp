// Coroutines still parked in a channel when their context is destroyed are destroyed with it, even though the
// channel state they wait on is kept alive by their own frames.

#include "support/async/broadcast.hpp"
#include "support/async/mpsc.hpp"
#include "support/async/notify.hpp"
#include "support/async/task.hpp"
#include "support/async/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace support::async {
namespace {

namespace asio = boost::asio;

struct EndGuard {
    std::shared_ptr<bool> ended;
    ~EndGuard() { *ended = true; }
};

// Each waits forever: the frame owns both ends of its channel (or the cell), so nothing but the context's
// destruction can end it.
asio::awaitable<void> park_in_mpsc(std::shared_ptr<bool> ended) {
    EndGuard guard{std::move(ended)};
    auto [tx, rx] = Mpsc<int>::channel(1);
    co_await rx.recv();
}

asio::awaitable<void> park_in_broadcast(std::shared_ptr<bool> ended) {
    EndGuard guard{std::move(ended)};
    auto [tx, rx] = Broadcast<int>::channel(1);
    co_await rx.recv();
}

asio::awaitable<void> park_in_watch(std::shared_ptr<bool> ended) {
    EndGuard guard{std::move(ended)};
    auto [tx, rx] = Watch<int>::channel(0);
    co_await rx.changed();
}

asio::awaitable<void> park_in_notify(std::shared_ptr<bool> ended) {
    EndGuard guard{std::move(ended)};
    auto n = std::make_shared<Notify>();
    co_await n->notified();
}

TEST(Shutdown, ParkedCoroutinesAreDestroyedWithTheirContext) {
    using Park = asio::awaitable<void> (*)(std::shared_ptr<bool>);
    for (Park park : {park_in_mpsc, park_in_broadcast, park_in_watch, park_in_notify}) {
        auto ended = std::make_shared<bool>(false);
        {
            asio::io_context io;
            asio::co_spawn(io, park(ended), asio::detached);
            // The parked waiter counts as outstanding work: the context does not run out of work.
            io.run_for(std::chrono::milliseconds(20));
            EXPECT_FALSE(io.stopped());
            EXPECT_FALSE(*ended);
        }
        EXPECT_TRUE(*ended);
    }
}

// A context made where one was destroyed, at the very same address, knows the coroutines parked in it: the thread's
// remembered registry of the first is not taken for the second's.
TEST(Shutdown, AContextMadeAgainAtTheSameAddressDestroysItsOwnParkedCoroutines) {
    alignas(asio::io_context) unsigned char storage[sizeof(asio::io_context)];
    for (int round = 0; round < 3; ++round) {
        auto ended = std::make_shared<bool>(false);
        auto* io = new (storage) asio::io_context;
        asio::co_spawn(*io, park_in_mpsc(ended), asio::detached);
        io->run_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(*ended) << round;
        io->~io_context();
        EXPECT_TRUE(*ended) << round;
    }
}

// Wakes on `n` forever on its task's strand, counting the wake-ups; notes the thread its frame is destroyed on.
asio::awaitable<void> woken_forever(std::shared_ptr<Notify> n, std::shared_ptr<std::atomic<int>> wakes,
                                    std::shared_ptr<std::thread::id> destroyed_on) {
    struct Note {
        std::shared_ptr<std::thread::id> on;
        ~Note() { *on = std::this_thread::get_id(); }
    } note{std::move(destroyed_on)};
    for (;;) {
        co_await n->notified();
        wakes->fetch_add(1);
    }
}

// Another thread keeps waking a task while the task's context is destroyed. Whichever of the context's first
// parked coroutine and the task's strand came first, the task is destroyed by the teardown, on the thread
// that destroys the context, never by a wake-up on the waker's thread.
TEST(Shutdown, WakeUpsFromAnotherThreadDuringTeardownLeaveTheTaskToTheContext) {
    for (const bool parked_first : {true, false}) {
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(::testing::Message() << "parked first " << parked_first << ", round " << round);
            auto n = std::make_shared<Notify>();
            auto wakes = std::make_shared<std::atomic<int>>(0);
            auto destroyed_on = std::make_shared<std::thread::id>();
            std::atomic<bool> stop = false;
            std::thread waker;
            int woken = 0;
            {
                asio::io_context io;
                auto idle = std::make_shared<bool>(false);
                if (parked_first) {
                    asio::co_spawn(io, park_in_notify(idle), asio::detached);
                    io.poll();
                }
                spawn(io.get_executor(), woken_forever(n, wakes, destroyed_on)).detach();
                if (!parked_first) asio::co_spawn(io, park_in_notify(idle), asio::detached);
                io.poll();
                waker = std::thread([&stop, n] {
                    while (!stop.load()) n->notify_one();
                });
                for (int i = 0; i < 10000 && wakes->load() < 3; ++i) io.run_one_for(std::chrono::milliseconds(1));
                woken = wakes->load();
            }
            stop = true;
            waker.join();
            ASSERT_GE(woken, 3);
            EXPECT_EQ(*destroyed_on, std::this_thread::get_id());
        }
    }
}

// An executor whose submissions, once `slow` is set, take a while on the submitting thread before they reach
// the inner executor: a wake-up through it is still posting meanwhile.
struct Posting {
    std::atomic<bool> slow = false;
    std::atomic<bool> entered = false;
    std::atomic<bool> posted = false;
};

template <typename Inner>
class SlowPost {
public:
    SlowPost(Inner inner, std::shared_ptr<Posting> posting) : inner_(std::move(inner)), posting_(std::move(posting)) {}

    template <typename F>
    void execute(F&& f) const {
        if (!posting_->slow.load()) {
            asio::execution::execute(inner_, std::forward<F>(f));
            return;
        }
        posting_->entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        asio::execution::execute(inner_, std::forward<F>(f));
        posting_->posted = true;
    }

    template <typename Property>
    auto query(const Property& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
        return asio::query(inner_, p);
    }
    template <typename Property>
    auto require(const Property& p) const -> SlowPost<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
        return {asio::require(inner_, p), posting_};
    }
    template <typename Property>
    auto prefer(const Property& p) const -> SlowPost<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
        return {asio::prefer(inner_, p), posting_};
    }

    friend bool operator==(const SlowPost& a, const SlowPost& b) noexcept {
        return a.inner_ == b.inner_ && a.posting_ == b.posting_;
    }
    friend bool operator!=(const SlowPost& a, const SlowPost& b) noexcept { return !(a == b); }

private:
    template <typename>
    friend class SlowPost;
    Inner inner_;
    std::shared_ptr<Posting> posting_;
};

asio::awaitable<void> woken_once(std::shared_ptr<Notify> n, std::shared_ptr<bool> ended, std::shared_ptr<bool> resumed) {
    EndGuard guard{std::move(ended)};
    co_await n->notified();
    *resumed = true;
}

// Another thread wakes a coroutine and is still posting its wake-up (the waiter unlinked, the post not done)
// when the coroutine's context is destroyed: the destruction waits for that post, which reaches the context
// while it still takes posts, and the coroutine is then destroyed with the context, never resumed.
TEST(Shutdown, AWakeUpStillPostingFromAnotherThreadHoldsTheContextsDestructionUntilItsPostIsDone) {
    auto posting = std::make_shared<Posting>();
    auto n = std::make_shared<Notify>();
    auto ended = std::make_shared<bool>(false);
    auto resumed = std::make_shared<bool>(false);
    std::thread waker;
    {
        asio::io_context io;
        asio::co_spawn(SlowPost(io.get_executor(), posting), woken_once(n, ended, resumed), asio::detached);
        io.poll();
        ASSERT_FALSE(*ended);
        posting->slow = true;
        waker = std::thread([n] { n->notify_one(); });
        for (int i = 0; i < 2000 && !posting->entered.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(posting->entered.load());
    }
    EXPECT_TRUE(posting->posted.load());
    EXPECT_TRUE(*ended);
    EXPECT_FALSE(*resumed);
    waker.join();
}

}  // namespace
}  // namespace support::async
