#pragma once
// A mutual-exclusion lock for coroutines: a holder may keep it across `co_await`, and a
// coroutine that waits for it parks instead of blocking its thread.
//
//     Mutex<PluginSet> plugins{std::move(set)};
//     {
//         auto guard = co_await plugins.lock();   // first come, first served
//         guard->sources.push_back(...);
//     }                                           // released here; the next waiter takes it over
//
// Thread-safe. The lock is handed directly to the longest-waiting coroutine on release, so
// no later arrival can overtake it. A waiter that is cancelled before it got the lock leaves
// without it. The mutex must outlive its guards and waits.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

namespace support::async {

// The lock without a value.
class BasicMutex {
public:
    BasicMutex();
    BasicMutex(const BasicMutex&) = delete;
    BasicMutex& operator=(const BasicMutex&) = delete;
    ~BasicMutex();

    // Resumes once the caller holds the lock; release it with `unlock`.
    boost::asio::awaitable<void> lock();
    // Takes the lock when it is free; never waits.
    [[nodiscard]] bool try_lock();
    // Hands the lock to the first waiter, or frees it.
    void unlock();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A value that only the holder of its lock reaches.
template <class T>
class Mutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        T& operator*() const noexcept { return owner_->value_; }
        T* operator->() const noexcept { return &owner_->value_; }

    private:
        friend class Mutex;
        explicit Guard(Mutex* owner) noexcept : owner_(owner) {}
        void release() noexcept {
            if (owner_ != nullptr) std::exchange(owner_, nullptr)->lock_.unlock();
        }
        Mutex* owner_;
    };

    template <class... Args>
    explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

    boost::asio::awaitable<Guard> lock() {
        co_await lock_.lock();
        co_return Guard(this);
    }

private:
    BasicMutex lock_;
    T value_;
};

}  // namespace support::async
