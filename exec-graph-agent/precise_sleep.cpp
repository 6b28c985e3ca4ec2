#include "exec-graph-agent/precise_sleep.hpp"

#include <sys/prctl.h>

#include <algorithm>

namespace exec_graph_connector::time_driver {

PreciseSleeper::~PreciseSleeper() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void PreciseSleeper::start(const Starter& starter) {
    thread_ = starter([this] { run(); });
}

std::chrono::nanoseconds PreciseSleeper::spin_limit(std::chrono::nanoseconds length, std::chrono::nanoseconds margin) {
    if (margin > length / late_share_divisor && margin <= length / covered_share_divisor)
        return length / covered_share_divisor;
    return std::max(length / spin_share_divisor, spin_floor);
}

void PreciseSleeper::request(Clock::time_point deadline) {
    const auto length = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    {
        std::lock_guard lock(mutex_);
        deadline_ = deadline;
        spin_limit_ = spin_limit(length, margin_);
    }
    cv_.notify_all();
}

std::chrono::nanoseconds PreciseSleeper::margin() const {
    std::lock_guard lock(mutex_);
    return margin_;
}

void PreciseSleeper::learn(std::chrono::nanoseconds overshoot) {
    margin_ = overshoot > margin_ ? std::min(margin_ + std::max(margin_rise, (overshoot - margin_) / 2), max_margin)
                                  : std::max(margin_ - margin_rise / margin_fall_ratio, min_margin);
}

void PreciseSleeper::run() {
    // The thread's timed waits end when they are due, not up to the default 50 us later (the
    // kernel's timer slack); it lasts for this thread alone. Where it cannot be lowered the
    // margin grows to cover the slack.
    (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stop_) return;
        if (!deadline_) {
            cv_.wait(lock);
            continue;
        }
        const Clock::time_point due = *deadline_;
        const Clock::time_point now = Clock::now();
        if (now >= due) {
            deadline_.reset();
            lock.unlock();
            wake_();
            lock.lock();
            continue;
        }
        const std::chrono::nanoseconds margin = std::min(margin_, spin_limit_);
        if (due - now > margin) {
            // Blocks until `margin` before the deadline, or until a new request or the stop.
            const Clock::time_point target = due - margin;
            if (cv_.wait_until(lock, target) == std::cv_status::timeout) learn(Clock::now() - target);
            continue;
        }
        // The last stretch: yield the processor until the deadline has passed, letting new
        // requests in between checks.
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
    }
}

}  // namespace exec_graph_connector::time_driver
