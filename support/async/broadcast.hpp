#pragma once
// A fan-out channel that keeps the last `capacity` messages.
//
//     auto [tx, rx] = Broadcast<Event>::channel(64);
//     auto rx2 = tx.subscribe();           // sees every message sent from now on
//     tx.send(e);                          // never waits: the number of receivers, or the message back if none
//     auto r = co_await rx.recv();         // a copy of the message, or BroadcastError (lagged by n / closed)
//     auto q = co_await rx.recv_skipping_lag();   // the same, going on past a lag: closed is its only error
//     auto p = rx.try_recv();              // the same without waiting; nullopt when nothing is there yet
//     co_await tx.wait_for_room();         // until a send would overwrite nothing that a receiver has not read
//
// A receiver that falls more than `capacity` messages behind gets BroadcastError{lagged, n} with the number of
// messages it missed, then continues with the oldest message still kept (recv_skipping_lag() goes straight on to
// it: for a receiver that waits for one particular message or for the latest state, to which the overwritten
// messages do not matter; a receiver that must see every message uses recv()). Once every sender is gone a receiver
// reads what it has not read yet and then gets BroadcastError{closed}. Senders are copyable; receivers are
// move-only and each reads at its own pace. Ends must outlive the operations awaited on them.
//
// A sender whose source can be held back (a socket, whose own buffer then keeps or drops what comes) waits for
// room before each send, so that no receiver that keeps reading ever lags: the loss, if any, is the source's.

#include "support/async/detail/waiter.hpp"
#include "support/error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support::async {

struct BroadcastError {
    enum class Kind { lagged, closed };
    Kind kind;
    std::uint64_t missed = 0;  // lagged: the number of messages skipped

    // "channel lagged by {n}" or "channel closed".
    std::string message() const;
    bool operator==(const BroadcastError&) const = default;
};

template <typename T>
class Broadcast {
    struct State {
        explicit State(std::size_t cap) : slots(cap) {}
        std::mutex mutex;
        std::vector<std::optional<T>> slots;  // message n lives in slots[n % capacity]
        std::uint64_t tail = 0;               // number of messages sent so far
        std::size_t senders = 1;
        std::size_t receivers = 1;
        std::list<std::uint64_t> cursors;  // each receiver's next message
        detail::WaitList waiters;
        detail::WaitList room_waiters;  // senders waiting for every receiver to be less than `capacity` behind

        // A send now overwrites no message that a receiver has not read.
        bool has_room_locked() const {
            for (const std::uint64_t next : cursors)
                if (tail - next >= slots.size())
                    return false;
            return true;
        }
        // After a receiver moved on or left: the senders waiting for room, when there is room now.
        void wake_room_locked(detail::WaiterChain& woken) {
            if (!room_waiters.empty() && has_room_locked())
                woken = room_waiters.take_all();
        }
    };
    using Cursor = std::list<std::uint64_t>::iterator;

public:
    class Receiver;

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
                woken = state_->waiters.take_all();
        }

        // Keeps `value` for every current receiver and returns their number; with no receiver the value is
        // returned as the error and nothing is kept.
        std::expected<std::size_t, T> send(T value) const {
            std::optional<T> overwritten;
            detail::WaiterChain woken;
            std::lock_guard lock(state_->mutex);
            State& s = *state_;
            if (s.receivers == 0)
                return std::unexpected(std::move(value));
            std::optional<T>& slot = s.slots[s.tail % s.slots.size()];
            overwritten = std::move(slot);
            slot.emplace(std::move(value));
            ++s.tail;
            woken = s.waiters.take_all();
            return s.receivers;
        }

        // A receiver of every message sent after this call.
        Receiver subscribe() const {
            std::lock_guard lock(state_->mutex);
            ++state_->receivers;
            return Receiver(state_, state_->cursors.insert(state_->cursors.end(), state_->tail));
        }

        // True when a send now would overwrite no message that a receiver has not read.
        bool has_room() const {
            std::lock_guard lock(state_->mutex);
            return state_->has_room_locked();
        }

        // Waits until a send would overwrite no message that a receiver has not read (at once when there are
        // no receivers).
        boost::asio::awaitable<void> wait_for_room() const {
            std::shared_ptr<State> s = state_;
            State* raw = s.get();
            std::function<bool()> room = [raw] { return raw->has_room_locked(); };
            co_await detail::park(raw->mutex, raw->room_waiters, std::move(s), std::move(room));
        }

        std::size_t receiver_count() const {
            std::lock_guard lock(state_->mutex);
            return state_->receivers;
        }

    private:
        friend class Broadcast;
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), cursor_(other.cursor_) {}
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                drop();
                state_ = std::move(other.state_);
                cursor_ = other.cursor_;
            }
            return *this;
        }
        ~Receiver() { drop(); }

        // The next message, a lag report, or closed.
        boost::asio::awaitable<std::expected<T, BroadcastError>> recv() { return receive(false); }

        // The next message still kept, or closed: a lag is passed over.
        boost::asio::awaitable<std::expected<T, BroadcastError>> recv_skipping_lag() { return receive(true); }

        // What recv() would give now, without waiting: nullopt when no message is there yet.
        std::optional<std::expected<T, BroadcastError>> try_recv() { return poll(*state_); }

        // A new receiver of every message sent after this call.
        Receiver resubscribe() const {
            std::lock_guard lock(state_->mutex);
            ++state_->receivers;
            return Receiver(state_, state_->cursors.insert(state_->cursors.end(), state_->tail));
        }

    private:
        friend class Broadcast;
        Receiver(std::shared_ptr<State> s, Cursor cursor) : state_(std::move(s)), cursor_(cursor) {}

        boost::asio::awaitable<std::expected<T, BroadcastError>> receive(bool skip_lag) {
            std::shared_ptr<State> s = state_;
            for (;;) {
                std::optional<std::expected<T, BroadcastError>> r = poll(*s);
                // after a lag report the cursor is at the oldest message kept: poll again at once
                if (r && skip_lag && !*r && r->error().kind == BroadcastError::Kind::lagged)
                    continue;
                if (r)
                    co_return std::move(*r);
                State* raw = s.get();
                std::uint64_t next = *cursor_;
                std::function<bool()> ready = [raw, next] { return raw->tail != next || raw->senders == 0; };
                co_await detail::park(s->mutex, s->waiters, s, std::move(ready));
            }
        }

        // The cursor is the state's, so that senders waiting for room see how far this receiver has read.
        std::optional<std::expected<T, BroadcastError>> poll(State& s) {
            detail::WaiterChain woken;
            std::lock_guard lock(s.mutex);
            std::uint64_t& next = *cursor_;
            const std::uint64_t capacity = s.slots.size();
            if (s.tail - next > capacity) {
                const std::uint64_t oldest = s.tail - capacity;
                const std::uint64_t missed = oldest - next;
                next = oldest;
                s.wake_room_locked(woken);
                return std::unexpected(BroadcastError{BroadcastError::Kind::lagged, missed});
            }
            if (next != s.tail) {
                const std::optional<T>& slot = s.slots[next % capacity];
                ++next;
                s.wake_room_locked(woken);
                return *slot;
            }
            if (s.senders == 0)
                return std::unexpected(BroadcastError{BroadcastError::Kind::closed});
            return std::nullopt;
        }

        void drop() {
            if (!state_)
                return;
            detail::WaiterChain woken;
            std::lock_guard lock(state_->mutex);
            --state_->receivers;
            state_->cursors.erase(cursor_);
            state_->wake_room_locked(woken);
        }

        std::shared_ptr<State> state_;
        Cursor cursor_{};
    };

    // A channel keeping the last `capacity` (at least 1) messages, with one sender and one receiver.
    static std::pair<Sender, Receiver> channel(std::size_t capacity) {
        if (capacity == 0)
            support::fatal("broadcast channel capacity must be at least 1");
        auto s = std::make_shared<State>(capacity);
        const Cursor first = s->cursors.insert(s->cursors.end(), 0);
        return {Sender(s), Receiver(s, first)};
    }
};

}  // namespace support::async
