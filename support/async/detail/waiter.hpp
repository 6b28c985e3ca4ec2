#pragma once
// Parking coroutines on a shared state.
//
// Every primitive of the kit keeps its state behind one std::mutex. A coroutine that cannot go on parks a
// Waiter in one of the state's WaitLists; whoever changes the state unlinks the waiters it wakes while it
// holds the lock and completes them after releasing it. Completing a waiter posts its handler to the
// handler's own executor, so a wake-up from another thread never runs the woken coroutine on that thread.
//
// A parked waiter is also reachable from two other places:
// - its handler's cancellation slot: cancellation unlinks it (if nobody woke it first) and completes it with
//   operation_aborted, which a coroutine sees as an exception;
// - the WaiterRegistry service of its execution context: when the context is destroyed with coroutines still
//   parked, the registry destroys their handlers, which breaks the cycle state -> waiter -> coroutine frame ->
//   state that would otherwise keep both alive. A waiter unlinked for completion is counted by the registry
//   until its completion has been posted: the context's destruction waits for those posts, so a wake-up from
//   another thread never posts into a context that is gone.
// Whoever unlinks a waiter owns its completion; every unlink happens under the owner's lock.
//
// Asio's cancellation signals are not thread-safe: emit a parked coroutine's cancellation only where that
// coroutine runs (its strand, or its single-threaded context). JoinHandle and TaskSet do so.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace support::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

class WaitList;
class WaiterChain;
class WaiterRegistry;

// One parked operation. Completed at most once: by a wake-up, by cancellation, or dropped by the registry.
class Waiter {
public:
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Hands `ec` to the parked operation. The waiter must be unlinked and no lock may be held. `continuation`:
    // the wake-up is a continuation of the handler running on this thread (see Wake).
    virtual void complete(error_code ec, bool continuation) = 0;

    // What the parked operation left for whoever wakes it (for example an item a sender waits to hand over).
    void* data = nullptr;

    // A waiter lives from a park to its wake-up: its memory is one that the thread freed last, when it freed one
    // of the same size (see waiter.cpp).
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size);

protected:
    Waiter() = default;
    virtual ~Waiter() = default;

    // Unlinks this waiter if it is still linked; returns whether it was (and so whether the caller owns it).
    bool unlink_if_linked();
    // Drops the operation without completing it.
    virtual void destroy() noexcept = 0;

    std::mutex* owner_mutex_ = nullptr;
    WaiterRegistry* registry_ = nullptr;

private:
    friend class WaitList;
    friend class WaiterChain;
    friend class WaiterRegistry;

    Waiter* prev_ = nullptr;
    Waiter* next_ = nullptr;
    WaitList* list_ = nullptr;
    Waiter* reg_prev_ = nullptr;
    Waiter* reg_next_ = nullptr;
    bool registered_ = false;
};

// An intrusive FIFO of waiters; guarded by its owner's mutex.
class WaitList {
public:
    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;
    ~WaitList() = default;

    bool empty() const { return head_ == nullptr; }
    void push_back(Waiter* w);
    Waiter* pop_front();
    void erase(Waiter* w);
    // Unlinks every waiter; complete them through the returned chain once the lock is released.
    WaiterChain take_all();

private:
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
};

// Waiters unlinked under a lock, to be completed after it is released.
class WaiterChain {
public:
    WaiterChain() = default;
    WaiterChain(const WaiterChain&) = delete;
    WaiterChain& operator=(const WaiterChain&) = delete;
    WaiterChain(WaiterChain&& other) noexcept
        : head_(std::exchange(other.head_, nullptr)), tail_(std::exchange(other.tail_, nullptr)),
          continuation_(other.continuation_) {}
    WaiterChain& operator=(WaiterChain&& other) noexcept {
        if (this != &other) {
            complete_all();
            head_ = std::exchange(other.head_, nullptr);
            tail_ = std::exchange(other.tail_, nullptr);
            continuation_ = other.continuation_;
        }
        return *this;
    }
    ~WaiterChain() { complete_all(); }

    // Completes the waiters as continuations of the handler running on this thread (Wake::after_this).
    void continue_here() { continuation_ = true; }

    void push(Waiter* w);
    // Moves `other`'s waiters behind this chain's, in their order.
    void append(WaiterChain&& other) {
        if (other.head_ == nullptr)
            return;
        if (tail_ != nullptr)
            tail_->next_ = other.head_;
        else
            head_ = other.head_;
        tail_ = std::exchange(other.tail_, nullptr);
        other.head_ = nullptr;
    }
    // Completes every waiter with `ec`, in the order they were parked.
    void complete_all(error_code ec = {});

private:
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
    bool continuation_ = false;
};

// A waiter that is a call rather than a parked coroutine: its wake-up calls the function on the waking thread,
// once the waker's lock is released; dropped with an error (the call not made) where a coroutine would be
// cancelled. For a receiver that reacts to a wake-up without a coroutine of its own, and hence without the
// hand-over of one. Not known to any registry: whoever owns the list it waits in drops it. The function is
// held as it is (no wrapper of its own around it), moved out once to be called.
template <typename Fn>
class CallbackWaiter final : public Waiter {
public:
    template <typename F>
    CallbackWaiter(F&& fn, std::mutex& owner_mutex) : fn_(std::forward<F>(fn)) {
        owner_mutex_ = &owner_mutex;
    }
    void complete(error_code ec, bool) override {
        Fn fn = std::move(fn_);
        delete this;
        if (!ec)
            fn();
    }

private:
    void destroy() noexcept override { delete this; }
    Fn fn_;
};

// A waiter that its owner makes once and parks again after each wake-up: a call, as a CallbackWaiter's, with no
// waiter made and freed for each park. `complete` is the owner's: called once a park, on the waking thread with
// no lock held, with an error where whoever owns the list drops it. The owner keeps it alive while it is parked
// and until its completion has returned. Known to no registry.
class StandingWaiter : public Waiter {
public:
    // Parked next in a list guarded by `owner_mutex` (the parking holds that lock).
    void parking_under(std::mutex& owner_mutex) { owner_mutex_ = &owner_mutex; }
    // Unlinks it if it is still parked; true when it was, and so will not be completed.
    bool take_back() { return owner_mutex_ != nullptr && unlink_if_linked(); }

protected:
    StandingWaiter() = default;
    ~StandingWaiter() override = default;

private:
    void destroy() noexcept override {}
};

// Service of an execution context that knows every waiter parked by a coroutine of that context.
class WaiterRegistry : public asio::execution_context::service {
public:
    using key_type = WaiterRegistry;
    static inline asio::execution_context::id id;

    // Makes the context's strand service first when it has none yet (see HandlerWaiter).
    explicit WaiterRegistry(asio::execution_context& context);
    ~WaiterRegistry() override;

    // The registry of `context`, made with it if it has none yet. A thread remembers the last context it
    // asked about: every parked coroutine asks, nearly always about the same context, and the context's
    // service lookup takes a lock and walks its services.
    static WaiterRegistry& of(asio::execution_context& context);

    void add(Waiter* w);
    void remove(Waiter* w);
    // Called by a waiter's completion once its handler has been posted and nothing of the context is
    // touched any more; pairs with the unlinking that counted it. One atomic step while the context
    // lives; the lock only for the last completion that the context's destruction waits for.
    void completion_posted() {
        if (completing_.fetch_sub(1, std::memory_order_acq_rel) == (draining | 1)) [[unlikely]]
            last_completion_posted();
    }

private:
    void shutdown() override;
    void unlink_locked(Waiter* w);
    void last_completion_posted();
    friend class Waiter;
    friend class WaitList;

    // Registries destroyed so far: a thread's remembered registry is good while none has been since.
    static inline std::atomic<std::uint64_t> ended_{0};

    // The waiters unlinked for completion whose post has not finished, and the `draining` bit that
    // the context's destruction sets once no waiter is parked any more, if there are such: then the
    // completion that brings the count to zero (it sees the bit and a count of one) tells it so under
    // the mutex, and nothing else of the registry is touched after a completion's count. Counted up
    // under the mutex (unlinking happens there), counted down without it.
    static constexpr std::size_t draining = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);
    std::atomic<std::size_t> completing_{0};

    std::mutex mutex_;
    std::condition_variable idle_;
    bool drained_ = false;  // the last completion the destruction waits for has been posted
    Waiter* head_ = nullptr;
};

// Parks the calling coroutine in `list` until a waker completes it. `try_now` runs under `mutex` first; when it
// returns true the coroutine goes on without parking (it may have done the operation itself). `keep` keeps the
// state that owns `mutex` and `list` alive while the coroutine is parked. Throws operation_aborted when the
// coroutine is cancelled while parked.
// Compiled once, in waiter.cpp: `try_now` is a small lambda that std::function keeps in place.
asio::awaitable<void> park(std::mutex& mutex, WaitList& list, std::shared_ptr<void> keep,
                           std::function<bool()> try_now, void* data = nullptr);

}  // namespace support::async::detail

namespace support::async {

// Wake-ups held back by a sender that holds a lock of its own: the receivers that its sends woke
// are woken when it is destroyed, declared before the lock so that this comes after the unlock.
// A receiver woken at once would often run straight into that lock and sleep again.
using HeldWakes = detail::WaiterChain;

}  // namespace support::async
