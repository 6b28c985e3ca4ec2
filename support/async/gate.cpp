#include "support/async/gate.hpp"

namespace support::async::detail {

void GateState::pause() {
    std::lock_guard lock(mutex_);
    paused_ = true;
}

// Releases held work batch by batch without holding the lock; work submitted meanwhile queues behind it, and a
// pause during the release stops it after the current batch.
void GateState::resume() {
    std::unique_lock lock(mutex_);
    if (!paused_)
        return;
    paused_ = false;
    if (releasing_)
        return;  // the thread that is releasing picks up what is held
    releasing_ = true;
    while (!paused_ && !held_.empty()) {
        std::deque<std::move_only_function<void()>> batch = std::move(held_);
        held_.clear();
        lock.unlock();
        for (auto& item : batch)
            item();
        lock.lock();
    }
    releasing_ = false;
}

bool GateState::is_paused() const {
    std::lock_guard lock(mutex_);
    return paused_;
}

}  // namespace support::async::detail
