#pragma once
// A bounded queue from any number of senders to one receiver.
//
//     auto [tx, rx] = Mpsc<Request>::channel(1024);
//     co_await tx.send(r);                 // waits while the queue is full; false when closed
//     tx.try_send(r);                      // any thread, never waits: SendStatus::ok, full or closed
//     tx.try_send_keeping(r);              // the same; r is moved from only when queued
//     tx.try_send_filled(fill, held);      // the same, r made by fill(r) in the queue's own slot
//     tx.try_send_filled(fill, held, kept); // the same, the channel's lock kept in `kept` for the next send
//     std::optional<Request> r = co_await rx.recv();
//     co_await rx.readable();              // an item is queued (or none will come); nothing is taken
//     rx.try_recv_many(batch, 64);         // never waits: appends what is queued, at most 64
//     rx.try_recv_all(ring, 64);           // the same into an empty ring, which takes the queue whole if it can
//     rx.call_when_readable(fn);           // as readable(), but fn is called where the item is sent
//     rx.park_when_readable(waiter);       // the same with a waiter made once and parked again and again
//
// Senders are copyable; the channel counts them. The receiver gets nullopt only once the queue is drained and
// either every sender is gone or the receiver closed the channel: items already queued are always delivered.
// Closing (or dropping) the receiver refuses new items and fails the senders that wait for room. Senders that
// wait for room are served in the order they started waiting. Ends must outlive the operations awaited on them.

#include "support/async/detail/ring.hpp"
#include "support/async/detail/waiter.hpp"
#include "support/async/held_lock.hpp"
#include "support/error.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace support::async {

enum class SendStatus { ok, full, closed };

// How a send wakes the receiver waiting for it. `post`: its coroutine is queued on its executor, where a thread of
// a pool that sleeps may be woken to run it at once. `after_this`: as a continuation of the handler that sends,
// run on the sending thread once that handler returns. For a sender that returns soon after (a reader that goes
// back to its socket), that saves waking another thread and the hand-over between the two; a sender that may go
// on running long must post.
enum class Wake { post, after_this };

template <typename T>
class Mpsc {
    struct State {
        explicit State(std::size_t cap) : capacity(cap) {}
        std::mutex mutex;
        detail::Ring<T> queue;
        std::size_t capacity;
        std::size_t senders = 1;
        bool closed = false;  // by the receiver, or because it is gone
        detail::WaitList receiver_waiters;
        detail::WaitList sender_waiters;  // data: a PendingSend
    };

    // What a sender waiting for room leaves for the receiver: the item and whether it was taken.
    struct PendingSend {
        T* item;
        bool accepted = false;
    };

public:
    class Sender {
    public:
        Sender(const Sender& other) : state_(other.state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender other) noexcept {
            std::swap(state_, other.state_);
            return *this;
        }
        ~Sender() {
            if (!state_)
                return;
            detail::WaiterChain woken;
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0)
                woken = state_->receiver_waiters.take_all();
        }

        // Queues `value` without waiting.
        SendStatus try_send(T value) const { return try_send_keeping(value); }

        // Queues `value` without waiting; it is moved from only when queued, so that on `full`
        // or `closed` the caller still has it.
        SendStatus try_send_keeping(T& value) const {
            detail::WaiterChain woken;
            std::lock_guard lock(state_->mutex);
            return push_locked(*state_, value, woken);
        }

        // The same; the receiver it wakes is woken with `woken` (see HeldWakes).
        SendStatus try_send_keeping(T& value, HeldWakes& woken) const {
            std::lock_guard lock(state_->mutex);
            return push_locked(*state_, value, woken);
        }

        // Queues the item that `fill(T& item)` makes of a new T in the queue's own slot, so that an item that is
        // costly to move is never moved in; `fill` runs under the channel's lock (it must not wait nor touch the
        // channel) and only when the item is queued. The receiver it wakes is woken with `woken`.
        template <typename Fill>
        SendStatus try_send_filled(Fill&& fill, HeldWakes& woken) const {
            std::lock_guard lock(state_->mutex);
            return fill_locked(*state_, fill, woken);
        }
        // The same, with the channel's lock taken into `kept` (or found there) and kept after it, so that a run
        // of sends into one channel takes its lock once (see HeldLock); `kept` is let go before `woken` is woken.
        template <typename Fill>
        SendStatus try_send_filled(Fill&& fill, HeldWakes& woken, HeldLock& kept) const {
            kept.hold(state_->mutex);
            return fill_locked(*state_, fill, woken);
        }

        // Queues `value`, waiting for room; false (the value dropped) when the channel is or becomes closed.
        boost::asio::awaitable<bool> send(T value, Wake wake = Wake::post) const {
            std::shared_ptr<State> s = state_;
            for (;;) {
                {
                    detail::WaiterChain woken;
                    if (wake == Wake::after_this) woken.continue_here();
                    std::lock_guard lock(s->mutex);
                    SendStatus status = push_locked(*s, value, woken);
                    if (status != SendStatus::full)
                        co_return status == SendStatus::ok;
                }
                PendingSend pending{&value};
                State* raw = s.get();
                std::function<bool()> room = [raw] { return raw->closed || raw->queue.size() < raw->capacity; };
                co_await detail::park(s->mutex, s->sender_waiters, s, std::move(room), &pending);
                if (pending.accepted)
                    co_return true;
            }
        }

        // True once the receiver has closed the channel or is gone.
        bool is_closed() const {
            std::lock_guard lock(state_->mutex);
            return state_->closed;
        }

    private:
        friend class Mpsc;
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}

        // Whether an item may be queued now: ok, or why not.
        static SendStatus room_locked(const State& s) {
            if (s.closed)
                return SendStatus::closed;
            if (s.queue.size() >= s.capacity)
                return SendStatus::full;
            return SendStatus::ok;
        }
        // An item was queued: the waiting receiver, if any, is woken. (Only the first item behind an empty
        // queue finds one: the test in line keeps the call off the others.)
        static void queued_locked(State& s, detail::WaiterChain& woken) {
            if (!s.receiver_waiters.empty()) [[unlikely]]
                woken.push(s.receiver_waiters.pop_front());
        }
        static SendStatus push_locked(State& s, T& value, detail::WaiterChain& woken) {
            if (const SendStatus refused = room_locked(s); refused != SendStatus::ok)
                return refused;
            s.queue.push(std::move(value));
            queued_locked(s, woken);
            return SendStatus::ok;
        }
        template <typename Fill>
        static SendStatus fill_locked(State& s, Fill& fill, detail::WaiterChain& woken) {
            if (const SendStatus refused = room_locked(s); refused != SendStatus::ok)
                return refused;
            fill(s.queue.push_new());
            queued_locked(s, woken);
            return SendStatus::ok;
        }

        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                drop();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Receiver() { drop(); }

        // The next item; nullopt once the channel is closed (or has no sender) and drained.
        boost::asio::awaitable<std::optional<T>> recv() {
            std::shared_ptr<State> s = state_;
            for (;;) {
                {
                    detail::WaiterChain woken;
                    std::lock_guard lock(s->mutex);
                    if (!s->queue.empty())
                        co_return take_locked(*s, woken);
                    if (finished_locked(*s))
                        co_return std::nullopt;
                }
                co_await wait_for_item(s);
            }
        }

        // Waits for at least one item, then appends up to `limit` queued items to `batch` and hands it back.
        // Appends nothing only when the channel is closed (or has no sender) and drained.
        boost::asio::awaitable<std::vector<T>> recv_many(std::vector<T> batch, std::size_t limit) {
            std::shared_ptr<State> s = state_;
            for (;;) {
                {
                    detail::WaiterChain woken;
                    std::lock_guard lock(s->mutex);
                    if (!s->queue.empty()) {
                        for (std::size_t n = 0; n < limit && !s->queue.empty(); ++n)
                            take_into_locked(*s, batch, woken);
                        co_return std::move(batch);
                    }
                    if (finished_locked(*s) || limit == 0)
                        co_return std::move(batch);
                }
                co_await wait_for_item(s);
            }
        }

        // Waits until an item is queued or the channel is closed (or has no sender); takes nothing, so that a
        // receiver that is not ready for the items yet leaves them queued, where the channel's bound holds.
        boost::asio::awaitable<void> readable() {
            std::shared_ptr<State> s = state_;
            {
                std::lock_guard lock(s->mutex);
                if (!s->queue.empty() || finished_locked(*s))
                    co_return;
            }
            co_await wait_for_item(std::move(s));
        }

        // As readable() without a coroutine: calls `fn` once an item is queued or none will come, on the thread
        // that queues it (or ends the channel) with no lock of the channel held. False, with `fn` not kept, when
        // that is so already: the items may be taken at once. At most one call waits at a time; one still
        // waiting when the receiver is dropped is dropped uncalled.
        template <typename Fn>
        bool call_when_readable(Fn&& fn) {
            std::lock_guard lock(state_->mutex);
            if (!state_->queue.empty() || finished_locked(*state_))
                return false;
            state_->receiver_waiters.push_back(
                new detail::CallbackWaiter<std::decay_t<Fn>>(std::forward<Fn>(fn), state_->mutex));
            return true;
        }

        // As call_when_readable with a waiter that the caller made once and parks again after each wake-up (see
        // StandingWaiter): it is completed where the call would be made, with an error when it is dropped
        // uncalled, and `take_back` unparks it.
        bool park_when_readable(detail::StandingWaiter& waiter) {
            std::lock_guard lock(state_->mutex);
            if (!state_->queue.empty() || finished_locked(*state_))
                return false;
            waiter.parking_under(state_->mutex);
            state_->receiver_waiters.push_back(&waiter);
            return true;
        }

        // Appends up to `limit` queued items to `batch` without waiting; how many it appended.
        std::size_t try_recv_many(std::vector<T>& batch, std::size_t limit) {
            detail::WaiterChain woken;
            std::lock_guard lock(state_->mutex);
            std::size_t n = 0;
            for (; n < limit && !state_->queue.empty(); ++n)
                take_into_locked(*state_, batch, woken);
            return n;
        }

        // As try_recv_many into `batch`, an empty ring: when no more than `limit` items are queued, the queue's
        // storage and `batch`'s are exchanged, so that no item is moved (the queue goes on in the ring's room).
        std::size_t try_recv_all(detail::Ring<T>& batch, std::size_t limit) {
            detail::WaiterChain woken;
            std::lock_guard lock(state_->mutex);
            State& s = *state_;
            const std::size_t n = std::min(s.queue.size(), limit);
            if (n == s.queue.size() && batch.empty()) {
                s.queue.swap(batch);
            } else {
                for (std::size_t i = 0; i < n; ++i)
                    batch.push(s.queue.pop());
            }
            // a sender waits only while the queue is full: once none is left, the rest of the room stays free
            for (std::size_t i = 0; i < n && !s.sender_waiters.empty(); ++i)
                refill_locked(s, woken);
            return n;
        }

        // Refuses further items and fails the senders waiting for room; queued items stay receivable.
        void close() {
            detail::WaiterChain woken;
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
            woken = state_->sender_waiters.take_all();
        }

    private:
        friend class Mpsc;
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}

        static bool finished_locked(const State& s) { return s.closed || s.senders == 0; }

        // Takes the oldest item and, if a sender waits for room, moves its item into the freed place.
        static T take_locked(State& s, detail::WaiterChain& woken) {
            T item = s.queue.pop();
            refill_locked(s, woken);
            return item;
        }
        // `batch.push_back(take_locked(s, woken))` with one move of the item instead of two.
        static void take_into_locked(State& s, std::vector<T>& batch, detail::WaiterChain& woken) {
            s.queue.pop_into(batch);
            refill_locked(s, woken);
        }
        static void refill_locked(State& s, detail::WaiterChain& woken) {
            if (s.sender_waiters.empty()) [[likely]]
                return;
            if (detail::Waiter* w = s.sender_waiters.pop_front()) {
                auto* pending = static_cast<PendingSend*>(w->data);
                s.queue.push(std::move(*pending->item));
                pending->accepted = true;
                woken.push(w);
            }
        }

        static boost::asio::awaitable<void> wait_for_item(std::shared_ptr<State> s) {
            State* raw = s.get();
            std::function<bool()> ready = [raw] { return !raw->queue.empty() || finished_locked(*raw); };
            co_await detail::park(raw->mutex, raw->receiver_waiters, std::move(s), std::move(ready));
        }

        void drop() {
            if (!state_)
                return;
            std::vector<T> unread;
            // Nothing awaits a receiver that is gone: what still waits for it is a call (call_when_readable).
            detail::WaiterChain uncalled;
            {
                detail::WaiterChain woken;
                std::lock_guard lock(state_->mutex);
                state_->closed = true;
                woken = state_->sender_waiters.take_all();
                uncalled = state_->receiver_waiters.take_all();
                unread = state_->queue.take_all();
            }
            uncalled.complete_all(boost::asio::error::operation_aborted);
            state_.reset();
        }

        std::shared_ptr<State> state_;
    };

    // A channel holding at most `capacity` (at least 1) queued items.
    static std::pair<Sender, Receiver> channel(std::size_t capacity) {
        if (capacity == 0)
            support::fatal("mpsc channel capacity must be at least 1");
        auto s = std::make_shared<State>(capacity);
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace support::async
