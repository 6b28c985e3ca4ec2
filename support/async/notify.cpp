/*
 * Keeps either a queue of parked waiters or one stored permit, both guarded by the mutex in
 * `State`. Each notify_one takes one waiter off the queue or, with none parked, sets the permit.
 * The permit is a flag and not a count: two such calls still let just one later notified()
 * through.
 */
#include "support/async/notify.hpp"

#include "support/async/detail/waiter.hpp"

#include <mutex>

namespace support::async {

struct Notify::State {
    std::mutex mutex;
    bool permit = false;
    detail::WaitList waiters;
};

Notify::Notify() : state_(std::make_shared<State>()) {}
Notify::~Notify() = default;

void Notify::notify_one() {
    // Declared before the lock, so destroyed after it: the chain's waiter completes with the mutex
    // released.
    detail::WaiterChain woken;
    std::lock_guard lock(state_->mutex);
    if (detail::Waiter* w = state_->waiters.pop_front())
        woken.push(w);
    else
        state_->permit = true;
}

void Notify::notify_one(detail::WaiterChain& wakes) {
    std::lock_guard lock(state_->mutex);
    if (detail::Waiter* w = state_->waiters.pop_front())
        wakes.push(w);
    else
        state_->permit = true;
}

void Notify::notify_waiters() {
    detail::WaiterChain woken;
    std::lock_guard lock(state_->mutex);
    woken = state_->waiters.take_all();
}

boost::asio::awaitable<void> Notify::notified() {
    std::shared_ptr<State> s = state_;
    State* raw = s.get();
    // A stored permit is taken at once; otherwise the waiter parks until a notification unlinks it.
    std::function<bool()> take = [raw] { return std::exchange(raw->permit, false); };
    co_await detail::park(raw->mutex, raw->waiters, std::move(s), std::move(take));
}

}  // namespace support::async
