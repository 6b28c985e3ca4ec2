#pragma once
// Wakes waiting coroutines without passing data.
//
//     Notify n;
//     co_await n.notified();   // waits for a notification (or takes the stored permit)
//     n.notify_one();          // wakes one waiter; with nobody waiting stores one permit for the next waiter
//     n.notify_one(held);      // the same, the waiter woken with `held` (a HeldWakes) once the caller is done
//     n.notify_waiters();      // wakes everybody waiting now; stores nothing
//
// Thread-safe; share it by reference or shared pointer. It must outlive the waits on it.

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace support::async {

namespace detail {
class WaiterChain;
}

class Notify {
public:
    Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;
    ~Notify();

    void notify_one();
    // The same, with the waiter it wakes left in `wakes` (a HeldWakes) for the caller to wake later.
    void notify_one(detail::WaiterChain& wakes);
    void notify_waiters();
    boost::asio::awaitable<void> notified();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace support::async
