#pragma once
// A channel that carries at most one value from one sender to one receiver.
//
//     auto [tx, rx] = Oneshot<int>::channel();
//     tx.send(7);                          // any thread; false when the receiver is gone
//     std::optional<int> v = co_await rx.recv();   // nullopt: the sender was dropped without sending
//
// Both ends are move-only. Sending consumes the sender.

#include "support/async/detail/waiter.hpp"
#include "support/error.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace support::async {

template <typename T>
class Oneshot {
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        bool sender_alive = true;
        bool receiver_alive = true;
        detail::WaitList waiters;
    };

public:
    class Sender {
    public:
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                drop();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Sender() { drop(); }

        // Delivers `value`; returns false (dropping it) when the receiver is gone.
        bool send(T value) {
            HeldWakes woken;
            return send(std::move(value), woken);
        }

        // The same; the receiver is woken with `woken` (see HeldWakes).
        bool send(T value, HeldWakes& woken) {
            if (!state_)
                support::fatal("oneshot sender used after it sent");
            std::shared_ptr<State> s = std::move(state_);
            std::lock_guard lock(s->mutex);
            s->sender_alive = false;
            if (!s->receiver_alive)
                return false;
            s->value.emplace(std::move(value));
            woken.append(s->waiters.take_all());
            return true;
        }

        // True when the receiver is gone, so that a value would be dropped.
        bool is_closed() const {
            if (!state_)
                return true;
            std::lock_guard lock(state_->mutex);
            return !state_->receiver_alive;
        }

    private:
        friend class Oneshot;
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}

        void drop() {
            if (!state_)
                return;
            detail::WaiterChain woken;
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
            woken = state_->waiters.take_all();
            // `woken` completes after the lock is released: it is declared first, so destroyed last.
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

        // The value, or nullopt when the sender was dropped without sending (or the value was already taken).
        boost::asio::awaitable<std::optional<T>> recv() {
            std::shared_ptr<State> s = state_;
            for (;;) {
                if (auto done = poll(*s))
                    co_return std::move(*done);
                State* raw = s.get();
                std::function<bool()> ready = [raw] { return raw->value.has_value() || !raw->sender_alive; };
                co_await detail::park(s->mutex, s->waiters, s, std::move(ready));
            }
        }

    private:
        friend class Oneshot;
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}

        static std::optional<std::optional<T>> poll(State& s) {
            std::lock_guard lock(s.mutex);
            if (s.value) {
                std::optional<T> v = std::move(s.value);
                s.value.reset();
                return v;
            }
            if (!s.sender_alive)
                return std::optional<T>{};
            return std::nullopt;
        }

        void drop() {
            if (!state_)
                return;
            std::optional<T> unread;
            {
                std::lock_guard lock(state_->mutex);
                state_->receiver_alive = false;
                unread = std::move(state_->value);
                state_->value.reset();
            }
            state_.reset();
        }

        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> channel() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace support::async
