#include "exec-graph-agent/precise_sleep.hpp"

#include <sys/prctl.h>
#include <time.h>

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

std::chrono::nanoseconds PreciseSleeper::spin_limit(std::chrono::nanoseconds length,
                                                     std::chrono::nanoseconds wake_cost) {
    return std::min(length / spin_share_divisor, wake_cost);
}

void PreciseSleeper::request(Clock::time_point deadline) {
    const auto length = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    {
        std::lock_guard lock(mutex_);
        deadline_ = deadline;
        spin_limit_ = spin_limit(length, wake_cost_);
    }
    cv_.notify_all();
}

std::chrono::nanoseconds PreciseSleeper::margin() const {
    std::lock_guard lock(mutex_);
    return margin_;
}

std::chrono::nanoseconds PreciseSleeper::wake_cost() const {
    std::lock_guard lock(mutex_);
    return wake_cost_;
}

void PreciseSleeper::learn(std::chrono::nanoseconds overshoot, std::optional<std::chrono::nanoseconds> cost) {
    margin_ = overshoot > margin_ ? std::min(margin_ + std::max(margin_rise, (overshoot - margin_) / 2), max_margin)
                                  : std::max(margin_ - margin_rise / margin_fall_ratio, min_margin);
    if (cost) wake_cost_ = wake_cost_.count() == 0 ? *cost : wake_cost_ + (*cost - wake_cost_) / wake_cost_weight;
}

namespace {

// The processor time this thread has taken.
std::chrono::nanoseconds thread_cpu_time() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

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
            // Reading the thread's processor time is a system call: one wait in
            // `wake_cost_sample` is measured, which is enough to follow the machine.
            const bool measured = waits_++ % wake_cost_sample == 0;
            const std::chrono::nanoseconds cpu = measured ? thread_cpu_time() : std::chrono::nanoseconds{};
            if (cv_.wait_until(lock, target) == std::cv_status::timeout)
                learn(Clock::now() - target, measured ? std::optional(thread_cpu_time() - cpu) : std::nullopt);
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
