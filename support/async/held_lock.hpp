#pragma once
// `HeldLock`: a lock that a sender keeps from one send to the next, for a delivery of several items in a row
// (the samples of one network batch) to a queue whose lock it would otherwise take and let go for each.
//
//     support::async::HeldLock held;
//     tx.try_send_filled(fill, wakes, held);  // takes the channel's lock into `held`, or finds it there
//     tx.try_send_filled(fill, wakes, held);  // the same channel: no lock taken
//     held.release();                         // before anything that may wait or touch the channel otherwise
//
// Whoever holds it does nothing that waits, nor takes a lock that a holder of the kept one may wait for, and lets
// it go before the wake-ups of its sends are woken (a woken receiver would run into the lock).

#include <mutex>
#include <utility>

namespace support::async {

class HeldLock {
public:
    HeldLock() = default;
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock() { release(); }

    // `mutex` locked, kept from an earlier call or taken now (letting another kept one go first).
    void hold(std::mutex& mutex) {
        if (held_ == &mutex) [[likely]]
            return;
        release();
        mutex.lock();
        held_ = &mutex;
    }
    void release() noexcept {
        if (held_ != nullptr) std::exchange(held_, nullptr)->unlock();
    }
    [[nodiscard]] bool holds(const std::mutex& mutex) const noexcept { return held_ == &mutex; }

private:
    std::mutex* held_ = nullptr;
};

}  // namespace support::async
