#pragma once
// A fan-out channel that keeps the last `capacity` messages.
//
//     auto [tx, rx] = Broadcast<Event>::channel(64);
//     auto rx2 = tx.subscribe();           // sees every message sent from now on
//     tx.send(e);                          // never waits: the number of receivers, or the message back if none
//     auto r = co_await rx.recv();         // a copy of the message, or BroadcastError (lagged by n / closed)
//     auto q = co_await rx.recv_skipping_lag();   // the same, going on past a lag: closed is its only error
//     auto p = rx.try_recv();              // the same without waiting; nullopt when nothing is there yet
//
// A receiver that falls more than `capacity` messages behind gets BroadcastError{lagged, n} with the number of
// messages it missed, then continues with the oldest message still kept (recv_skipping_lag() goes straight on to
// it: for a receiver that waits for one particular message or for the latest state, to which the overwritten
// messages do not matter; a receiver that must see every message uses recv()). Once every sender is gone a receiver
// reads what it has not read yet and then gets BroadcastError{closed}. Senders are copyable; receivers are
// move-only and each reads at its own pace. Ends must outlive the operations awaited on them.

#include "support/async/detail/waiter.hpp"
#include "support/error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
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
        detail::WaitList waiters;
    };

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
            return Receiver(state_, state_->tail);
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
        Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                drop();
                state_ = std::move(other.state_);
                next_ = other.next_;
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
            return Receiver(state_, state_->tail);
        }

    private:
        friend class Broadcast;
        Receiver(std::shared_ptr<State> s, std::uint64_t next) : state_(std::move(s)), next_(next) {}

        boost::asio::awaitable<std::expected<T, BroadcastError>> receive(bool skip_lag) {
            std::shared_ptr<State> s = state_;
            for (;;) {
                std::optional<std::expected<T, BroadcastError>> r = poll(*s);
                // after a lag report next_ is the oldest message kept: poll again at once
                if (r && skip_lag && !*r && r->error().kind == BroadcastError::Kind::lagged)
                    continue;
                if (r)
                    co_return std::move(*r);
                State* raw = s.get();
                std::uint64_t next = next_;
                std::function<bool()> ready = [raw, next] { return raw->tail != next || raw->senders == 0; };
                co_await detail::park(s->mutex, s->waiters, s, std::move(ready));
            }
        }

        std::optional<std::expected<T, BroadcastError>> poll(State& s) {
            std::lock_guard lock(s.mutex);
            const std::uint64_t capacity = s.slots.size();
            if (s.tail - next_ > capacity) {
                const std::uint64_t oldest = s.tail - capacity;
                const std::uint64_t missed = oldest - next_;
                next_ = oldest;
                return std::unexpected(BroadcastError{BroadcastError::Kind::lagged, missed});
            }
            if (next_ != s.tail) {
                const std::optional<T>& slot = s.slots[next_ % capacity];
                ++next_;
                return *slot;
            }
            if (s.senders == 0)
                return std::unexpected(BroadcastError{BroadcastError::Kind::closed});
            return std::nullopt;
        }

        void drop() {
            if (!state_)
                return;
            std::lock_guard lock(state_->mutex);
            --state_->receivers;
        }

        std::shared_ptr<State> state_;
        std::uint64_t next_ = 0;
    };

    // A channel keeping the last `capacity` (at least 1) messages, with one sender and one receiver.
    static std::pair<Sender, Receiver> channel(std::size_t capacity) {
        if (capacity == 0)
            support::fatal("broadcast channel capacity must be at least 1");
        auto s = std::make_shared<State>(capacity);
        return {Sender(s), Receiver(s, 0)};
    }
};

}  // namespace support::async
