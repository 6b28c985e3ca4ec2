#include "exec-graph-agent/precise_sleep.hpp"

#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "support/async/local_first.hpp"

namespace exec_graph_connector::time_driver {

bool SpinJudge::spin_next(Nanos limit) {
    if (limit < min_gain) return false;
    return pays_ || sleeps_++ % probe_every == 0;
}

void SpinJudge::note_wait(Nanos overshoot) { waits_.add(overshoot); }

void SpinJudge::note_spun(Nanos lateness) {
    spins_.add(lateness);
    if (waits_.full() && spins_.full()) pays_ = spins_.median() + min_gain <= waits_.median();
}

SpinJudge::Nanos SpinJudge::Window::median() const {
    std::array<Nanos, window> sorted = samples;
    std::nth_element(sorted.begin(), sorted.begin() + window / 2, sorted.end());
    return sorted[window / 2];
}

namespace {

timespec monotonic_timespec(PreciseSleeper::Clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

struct PreciseSleeper::Core {
    explicit Core(std::function<void()> w) : wake(std::move(w)) {}

    void run();
    // Rings the bell after a change to what the thread waits for: wakes the thread if it blocks.
    void ring();
    // Releases the lock and blocks until `until` (none: with no limit), or until the bell has
    // rung since it read `seen` (under the lock); takes the lock again. True when it timed out.
    bool block(std::unique_lock<std::mutex>& lock, std::uint32_t seen, std::optional<Clock::time_point> until);
    // Takes the overshoot and, where it was measured, the processor time of one timed wait into
    // the margin and the cost; called with the lock held.
    void learn(std::chrono::nanoseconds overshoot, std::optional<std::chrono::nanoseconds> cost);
    // Runs what the last wake-up set off here, until the budget or the next deadline; hands the
    // rest to the workers. Called without the lock.
    void run_local(support::async::LocalQueue& local);

    std::function<void()> wake;
    std::mutex mutex;
    // The thread blocks on the bell word (a futex: one system call, an absolute deadline of the
    // monotonic clock, as a plain absolute sleep) while no request changes it; `asleep` says
    // whether it may, so that a request from the thread itself, the common case, rings without a
    // system call. Both sides go through sequentially consistent operations: a request either
    // sees the thread asleep or changes the word before the thread's block reads it.
    std::atomic<std::uint32_t> bell{0};
    std::atomic<bool> asleep{false};
    std::optional<Clock::time_point> deadline;
    std::chrono::nanoseconds spin_limit{};  // of the pending request
    std::chrono::nanoseconds margin = initial_margin;
    std::chrono::nanoseconds wake_cost{};
    unsigned waits = 0;
    SpinJudge judge;
    // The deadline the judge was last asked about, whether that sleep spins, and whether it
    // has blocked (a sleep that never blocked tells nothing about the spin).
    std::optional<Clock::time_point> judged;
    bool spinning = false;
    bool blocked = false;
    std::atomic<bool> stop{false};  // written under the lock; read without it by the work run here
};

void PreciseSleeper::Core::ring() {
    bell.fetch_add(1);
    if (asleep.load())
        (void)::syscall(SYS_futex, &bell, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0);
}

bool PreciseSleeper::Core::block(std::unique_lock<std::mutex>& lock, std::uint32_t seen,
                                 std::optional<Clock::time_point> until) {
    const timespec at = until ? monotonic_timespec(*until) : timespec{};
    lock.unlock();
    asleep.store(true);
    // Without FUTEX_CLOCK_REALTIME the absolute time is the monotonic clock's (steady_clock's).
    const long r = ::syscall(SYS_futex, &bell, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen, until ? &at : nullptr,
                             nullptr, FUTEX_BITSET_MATCH_ANY);
    const bool timed_out = r == -1 && errno == ETIMEDOUT;
    asleep.store(false, std::memory_order_relaxed);
    lock.lock();
    return timed_out;
}

PreciseSleeper::PreciseSleeper(std::function<void()> wake) : core_(std::make_shared<Core>(std::move(wake))) {}

PreciseSleeper::~PreciseSleeper() {
    {
        std::lock_guard lock(core_->mutex);
        core_->stop = true;
    }
    core_->ring();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();  // destroyed from work the thread runs: it ends when that returns
    else
        thread_.join();
}

void PreciseSleeper::start(const Starter& starter) {
    thread_ = starter([core = core_] { core->run(); });
}

std::chrono::nanoseconds PreciseSleeper::spin_limit(std::chrono::nanoseconds length,
                                                     std::chrono::nanoseconds wake_cost) {
    return std::min(length / spin_share_divisor, wake_cost);
}

void PreciseSleeper::request(Clock::time_point deadline) {
    const auto length = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    {
        std::lock_guard lock(core_->mutex);
        core_->deadline = deadline;
        core_->spin_limit = spin_limit(length, core_->wake_cost);
    }
    core_->ring();
}

std::chrono::nanoseconds PreciseSleeper::margin() const {
    std::lock_guard lock(core_->mutex);
    return core_->margin;
}

std::chrono::nanoseconds PreciseSleeper::wake_cost() const {
    std::lock_guard lock(core_->mutex);
    return core_->wake_cost;
}

bool PreciseSleeper::spins() const {
    std::lock_guard lock(core_->mutex);
    return core_->judge.pays();
}

void PreciseSleeper::Core::learn(std::chrono::nanoseconds overshoot, std::optional<std::chrono::nanoseconds> cost) {
    margin = overshoot > margin ? std::min(margin + std::max(margin_rise, (overshoot - margin) / 2), max_margin)
                                : std::max(margin - margin_rise / margin_fall_ratio, min_margin);
    if (cost) wake_cost = wake_cost.count() == 0 ? *cost : wake_cost + (*cost - wake_cost) / wake_cost_weight;
}

namespace {

// The processor time this thread has taken.
std::chrono::nanoseconds thread_cpu_time() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

void PreciseSleeper::Core::run_local(support::async::LocalQueue& local) {
    if (local.empty()) return;
    Clock::time_point until = Clock::now() + local_budget;
    {
        std::lock_guard lock(mutex);
        if (deadline) until = std::min(until, *deadline);
    }
    // A stop (the sleeper destroyed, perhaps by this very work) leaves the rest to the workers.
    for (;;) {
        if (local.empty()) return;
        if (Clock::now() >= until || stop.load(std::memory_order_relaxed)) break;
        local.run_one();
    }
    local.hand_back();
}

void PreciseSleeper::Core::run() {
    // The thread's timed waits end when they are due, not up to the default 50 us later (the
    // kernel's timer slack); it lasts for this thread alone. Where it cannot be lowered the
    // margin grows to cover the slack.
    (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // Declared before the lock: what is left is handed back once the lock is released.
    support::async::LocalQueue local;
    support::async::LocalQueue::Scope scope(local);
    std::unique_lock lock(mutex);
    for (;;) {
        if (stop) return;
        // Read under the lock: a request made after it rings the bell past this value.
        const std::uint32_t seen = bell.load(std::memory_order_relaxed);
        if (!deadline) {
            (void)block(lock, seen, std::nullopt);
            continue;
        }
        const Clock::time_point due = *deadline;
        if (judged != due) {
            judged = due;
            spinning = judge.spin_next(spin_limit);
            blocked = false;
        }
        const Clock::time_point now = Clock::now();
        if (now >= due) {
            if (spinning && blocked) judge.note_spun(now - due);
            deadline.reset();
            lock.unlock();
            wake();
            run_local(local);
            lock.lock();
            continue;
        }
        const std::chrono::nanoseconds m = spinning ? std::min(margin, spin_limit) : std::chrono::nanoseconds{};
        if (due - now > m) {
            // Blocks until `m` before the deadline, or until a new request or the stop.
            const Clock::time_point target = due - m;
            // Reading the thread's processor time is a system call: one wait in
            // `wake_cost_sample` is measured, which is enough to follow the machine.
            const bool measured = waits++ % wake_cost_sample == 0;
            const std::chrono::nanoseconds cpu = measured ? thread_cpu_time() : std::chrono::nanoseconds{};
            blocked = true;
            if (block(lock, seen, target)) {
                const std::chrono::nanoseconds overshoot = Clock::now() - target;
                learn(overshoot, measured ? std::optional(thread_cpu_time() - cpu) : std::nullopt);
                judge.note_wait(overshoot);
            }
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
