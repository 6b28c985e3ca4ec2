#pragma once
// A cell holding the latest value, with a version that counts the notifying stores.
//
//     auto [tx, rx] = Watch<bool>::channel(false);
//     tx.send(true);                       // stores, bumps the version, wakes every receiver waiting in changed()
//     tx.store_silent(false);              // stores without a new version and without waking anybody
//     bool ok = co_await rx.changed();     // waits for a version rx has not seen; false once the sender is gone
//     bool v = rx.borrow_and_update();     // reads the value and marks its version seen
//
// One sender (move-only); receivers are copyable and a copy starts having seen what the original has seen.
// Reads return copies; keep large values behind a shared pointer. Ends must outlive the operations awaited on
// them. A value of one or two plain bytes (a flag, a small state) is also kept with its version in one atomic
// word, so that `borrow`, `borrow_and_update` and `has_changed` take no lock: a receiver that looks at the
// cell on every event pays a load, not a lock.

#include "support/async/detail/waiter.hpp"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace support::async {

template <typename T>
class Watch {
    // Whether the value fits beside its version in one word: its bytes in the low 16 bits, the version above.
    static constexpr bool packed =
        std::is_trivially_copyable_v<T> && std::has_unique_object_representations_v<T> && sizeof(T) <= 2;
    using Bits = std::conditional_t<sizeof(T) == 1, std::uint8_t, std::uint16_t>;
    static constexpr int version_shift = 16;
    // A packed cell's versions count modulo 2^48, the room the word leaves them.
    static constexpr std::uint64_t version_mask = packed ? (std::uint64_t{1} << (64 - version_shift)) - 1 : ~std::uint64_t{0};

    struct State {
        explicit State(T v) : value(std::move(v)) { publish(); }
        std::mutex mutex;
        T value;
        std::uint64_t version = 0;
        bool sender_alive = true;
        std::size_t receivers = 1;
        detail::WaitList waiters;
        // Packed cells: `value` and `version` as one word, written under the mutex after every store and read
        // without it. Others: unused.
        std::atomic<std::uint64_t> word{0};

        void publish() {
            if constexpr (packed)
                word.store(version << version_shift | std::bit_cast<Bits>(value), std::memory_order_release);
        }
        // The value and version of a packed cell, read together without the lock.
        std::pair<T, std::uint64_t> load() const {
            const std::uint64_t w = word.load(std::memory_order_acquire);
            return {std::bit_cast<T>(static_cast<Bits>(w)), w >> version_shift};
        }
    };

public:
    class Receiver;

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

        // Stores `value` as a new version and wakes every waiting receiver, even when the value is unchanged.
        // Returns false when no receiver exists (the value is stored all the same).
        bool send(T value) const {
            detail::WaiterChain woken;
            std::unique_lock lock(state_->mutex);
            std::swap(state_->value, value);  // the old value is dropped with `value`, after the lock
            state_->version = (state_->version + 1) & version_mask;
            state_->publish();
            woken = state_->waiters.take_all();
            const bool received = state_->receivers > 0;
            lock.unlock();
            return received;
        }

        // Stores `value` without a new version: no receiver is woken and none sees a change.
        void store_silent(T value) const {
            std::unique_lock lock(state_->mutex);
            std::swap(state_->value, value);
            state_->publish();
            lock.unlock();
        }

        T borrow() const {
            if constexpr (packed)
                return state_->load().first;
            std::lock_guard lock(state_->mutex);
            return state_->value;
        }

        // A receiver that has seen the current version.
        Receiver subscribe() const {
            std::lock_guard lock(state_->mutex);
            ++state_->receivers;
            return Receiver(state_, state_->version);
        }

        std::size_t receiver_count() const {
            std::lock_guard lock(state_->mutex);
            return state_->receivers;
        }

    private:
        friend class Watch;
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}

        void drop() {
            if (!state_)
                return;
            {
                detail::WaiterChain woken;
                std::lock_guard lock(state_->mutex);
                state_->sender_alive = false;
                woken = state_->waiters.take_all();
            }
            state_.reset();
        }

        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver(const Receiver& other) : state_(other.state_), seen_(other.seen_) {
            std::lock_guard lock(state_->mutex);
            ++state_->receivers;
        }
        Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
        Receiver& operator=(Receiver other) noexcept {
            std::swap(state_, other.state_);
            std::swap(seen_, other.seen_);
            return *this;
        }
        ~Receiver() {
            if (!state_)
                return;
            std::lock_guard lock(state_->mutex);
            --state_->receivers;
        }

        // The current value; does not mark it seen.
        T borrow() const {
            if constexpr (packed)
                return state_->load().first;
            std::lock_guard lock(state_->mutex);
            return state_->value;
        }

        // The current value, marking its version seen in the same step.
        T borrow_and_update() {
            if constexpr (packed) {
                const auto [value, version] = state_->load();
                seen_ = version;
                return value;
            }
            std::lock_guard lock(state_->mutex);
            seen_ = state_->version;
            return state_->value;
        }

        // True when a version newer than the last one seen exists.
        bool has_changed() const {
            if constexpr (packed)
                return state_->load().second != seen_;
            std::lock_guard lock(state_->mutex);
            return state_->version != seen_;
        }

        // Waits for a version newer than the last one seen and marks it seen: true. False when the sender is
        // gone and no unseen version is left.
        boost::asio::awaitable<bool> changed() {
            std::shared_ptr<State> s = state_;
            for (;;) {
                {
                    std::lock_guard lock(s->mutex);
                    if (s->version != seen_) {
                        seen_ = s->version;
                        co_return true;
                    }
                    if (!s->sender_alive)
                        co_return false;
                }
                State* raw = s.get();
                std::uint64_t seen = seen_;
                std::function<bool()> ready = [raw, seen] { return raw->version != seen || !raw->sender_alive; };
                co_await detail::park(s->mutex, s->waiters, s, std::move(ready));
            }
        }

        // True once the sender is gone (the value stays readable).
        bool is_closed() const {
            std::lock_guard lock(state_->mutex);
            return !state_->sender_alive;
        }

        // The version last seen by this receiver.
        std::uint64_t seen_version() const { return seen_; }

    private:
        friend class Watch;
        Receiver(std::shared_ptr<State> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}

        std::shared_ptr<State> state_;
        std::uint64_t seen_ = 0;
    };

    // A cell holding `initial` (version 0), with its sender and one receiver that has seen it.
    static std::pair<Sender, Receiver> channel(T initial) {
        auto s = std::make_shared<State>(std::move(initial));
        return {Sender(s), Receiver(s, 0)};
    }
};

}  // namespace support::async
