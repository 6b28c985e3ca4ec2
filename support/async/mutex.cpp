#include "support/async/mutex.hpp"

#include "support/async/detail/waiter.hpp"

#include <mutex>

namespace support::async {

struct BasicMutex::State {
    std::mutex mutex;
    bool locked = false;
    detail::WaitList waiters;
};

BasicMutex::BasicMutex() : state_(std::make_shared<State>()) {}
BasicMutex::~BasicMutex() = default;

boost::asio::awaitable<void> BasicMutex::lock() {
    std::shared_ptr<State> s = state_;
    State* raw = s.get();
    // A free lock is taken at once; otherwise the caller parks until `unlock` hands the lock
    // over by unlinking it (a waiter unlinked for a wake-up is never completed as cancelled,
    // so the lock it was given cannot be lost).
    std::function<bool()> take = [raw] { return !std::exchange(raw->locked, true); };
    co_await detail::park(raw->mutex, raw->waiters, std::move(s), std::move(take));
}

bool BasicMutex::try_lock() {
    std::lock_guard lock(state_->mutex);
    return !std::exchange(state_->locked, true);
}

void BasicMutex::unlock() {
    detail::WaiterChain woken;
    std::lock_guard lock(state_->mutex);
    // Invariant: `locked` is true here. With a waiter it stays true: the waiter now holds it.
    if (detail::Waiter* w = state_->waiters.pop_front())
        woken.push(w);
    else
        state_->locked = false;
}

}  // namespace support::async
