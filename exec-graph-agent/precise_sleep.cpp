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
#include <cstdlib>
#include <limits>
#include <vector>

#include "support/async/local_first.hpp"
#include "support/cpu_relax.hpp"

namespace exec_graph_connector::time_driver {

bool SpinJudge::spin_next(Nanos reach, Nanos cost, Nanos length) {
    if (reach < min_gain) return false;
    if (pays_) return true;
    if (cost * cheap_divisor <= length && !spins_.full()) return true;
    return sleeps_++ % probe_every == 0;
}

void SpinJudge::note_wait(Nanos overshoot) { waits_.add(overshoot); }

void SpinJudge::note_spun(Nanos lateness) {
    spins_.add(lateness);
    if (waits_.full() && spins_.full()) pays_ = spins_.median() + min_gain <= waits_.median();
}

SpinJudge::Nanos SpinJudge::widest_margin(Nanos budget) const {
    if (budget <= Nanos{} || !waits_.full()) return budget;
    // With the latenesses in order, a margin m between the k-th and the next costs on average
    // (k * m - the sum of the first k) / window; the widest margin solves that for `budget` on
    // the first stretch where the solution stays below the next lateness.
    const std::array<Nanos, window>& sorted = waits_.sorted;
    const Nanos total = budget * static_cast<Nanos::rep>(window);
    Nanos sum{};
    for (std::size_t k = 1; k <= window; ++k) {
        sum += sorted[k - 1];
        const Nanos m = (total + sum) / static_cast<Nanos::rep>(k);
        if (k == window || m <= sorted[k]) return m;
    }
    return budget;  // not reached: the last stretch has no end
}

void SpinJudge::Window::add(Nanos v) noexcept {
    auto end = sorted.begin() + static_cast<std::ptrdiff_t>(std::min(count, window));
    if (full()) {
        // The sample written over leaves the order first.
        const auto old = std::lower_bound(sorted.begin(), end, samples[count % window]);
        std::move(old + 1, end, old);
        --end;
    }
    samples[count++ % window] = v;
    const auto at = std::upper_bound(sorted.begin(), end, v);
    std::move_backward(at, end, end + 1);
    *at = v;
}

namespace {

timespec monotonic_timespec(PreciseSleeper::Clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

struct PreciseSleeper::Core {
    explicit Core(std::function<void()> w) : wake(std::move(w)) {}

    // No deadline pending.
    static constexpr Clock::rep none = std::numeric_limits<Clock::rep>::min();

    void run();
    // Rings the bell after a change to what the thread waits for: wakes the thread if it blocks.
    void ring();
    // Blocks until `until` (none: with no limit), or until the bell has rung since it read `seen`.
    // True when it timed out.
    bool block(std::uint32_t seen, std::optional<Clock::time_point> until);
    // Measures one timed wait before the first request, where no deadline is due before it ends.
    void measure_first_wait();
    // Takes the overshoot and, where it was measured, the processor time of one timed wait into
    // the margin and the cost.
    void learn(std::chrono::nanoseconds overshoot, std::optional<std::chrono::nanoseconds> cost);
    // Runs what the last wake-up set off here, until the budget or the next deadline; hands the
    // rest to the workers.
    void run_local(support::async::LocalQueue& local);

    std::function<void()> wake;
    // What other threads touch, without a lock: the pending deadline (a point of the monotonic
    // clock, or `none`), written by a request and taken by the thread as it wakes for it; the
    // stop; and the bell. The thread blocks on the bell word (a futex: one system call, an
    // absolute deadline of the monotonic clock, as a plain absolute sleep) while no request
    // changes it; `asleep` says whether it may, so that a request from the thread itself, the
    // common case, rings without a system call. Each change to the deadline or the stop is made
    // before the bell rings, and the thread reads the bell before them: a change it has not seen
    // has rung the bell past the value it blocks on. Both sides go through sequentially
    // consistent operations: a request either sees the thread asleep or changes the word before
    // the thread's block reads it.
    std::atomic<Clock::rep> deadline{none};
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> bell{0};
    std::atomic<bool> asleep{false};
    // The thread's own; the three atomics only so that the accessors may read them.
    std::chrono::nanoseconds spin_limit{};  // how far ahead of the pending deadline it may wake, from its length as first seen
    std::atomic<std::chrono::nanoseconds::rep> margin{initial_margin.count()};
    std::atomic<std::chrono::nanoseconds::rep> wake_cost{0};
    std::atomic<bool> spins{false};
    unsigned waits = 0;
    unsigned costed = 0;  // waits measured, up to `wake_cost_weight`
    SpinJudge judge;
    // The deadline the judge was last asked about, whether that sleep is no longer than a timed
    // wait costs (it is spun through, unjudged), whether it spins, and whether it has blocked (a
    // sleep that never blocked tells nothing about the spin).
    std::optional<Clock::time_point> judged;
    bool brief = false;
    std::chrono::nanoseconds waited{};  // how long the last timed wait that lasted to its target lasted
    bool spinning = false;
    bool blocked = false;
};

void PreciseSleeper::Core::ring() {
    bell.fetch_add(1);
    if (asleep.load())
        (void)::syscall(SYS_futex, &bell, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0);
}

bool PreciseSleeper::Core::block(std::uint32_t seen, std::optional<Clock::time_point> until) {
    const timespec at = until ? monotonic_timespec(*until) : timespec{};
    asleep.store(true);
    // Without FUTEX_CLOCK_REALTIME the absolute time is the monotonic clock's (steady_clock's).
    const long r = ::syscall(SYS_futex, &bell, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen, until ? &at : nullptr,
                             nullptr, FUTEX_BITSET_MATCH_ANY);
    const bool timed_out = r == -1 && errno == ETIMEDOUT;
    asleep.store(false, std::memory_order_relaxed);
    return timed_out;
}

PreciseSleeper::PreciseSleeper(std::function<void()> wake) : core_(std::make_shared<Core>(std::move(wake))) {}

PreciseSleeper::~PreciseSleeper() {
    core_->stop.store(true);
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

std::chrono::nanoseconds PreciseSleeper::spin_budget(std::chrono::nanoseconds length,
                                                      std::chrono::nanoseconds wake_cost) {
    if (wake_cost.count() == 0 || length <= std::chrono::nanoseconds{}) return {};
    return length / cheap_spin_divisor;
}

void PreciseSleeper::request(Clock::time_point deadline) {
    core_->deadline.store(deadline.time_since_epoch().count());
    core_->ring();
}

std::chrono::nanoseconds PreciseSleeper::margin() const {
    return std::chrono::nanoseconds(core_->margin.load(std::memory_order_relaxed));
}

std::chrono::nanoseconds PreciseSleeper::wake_cost() const {
    return std::chrono::nanoseconds(core_->wake_cost.load(std::memory_order_relaxed));
}

bool PreciseSleeper::spins() const { return core_->spins.load(std::memory_order_relaxed); }

void PreciseSleeper::Core::learn(std::chrono::nanoseconds overshoot, std::optional<std::chrono::nanoseconds> cost) {
    const std::chrono::nanoseconds m(margin.load(std::memory_order_relaxed));
    margin.store((overshoot > m ? std::min(m + std::max(margin_rise, (overshoot - m) / 2), max_margin)
                                : std::max(m - margin_rise / margin_fall_ratio, min_margin))
                     .count(),
                 std::memory_order_relaxed);
    if (!cost) return;
    const std::chrono::nanoseconds c(wake_cost.load(std::memory_order_relaxed));
    costed = std::min(costed + 1, unsigned{wake_cost_weight});
    wake_cost.store((c + (*cost - c) / static_cast<int>(costed)).count(), std::memory_order_relaxed);
}

namespace {

// The processor time this thread has taken.
std::chrono::nanoseconds thread_cpu_time() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

void PreciseSleeper::Core::measure_first_wait() {
    const std::uint32_t seen = bell.load();
    if (stop.load()) return;
    const Clock::time_point target = Clock::now() + first_wait;
    // A deadline due within two waits is slept for at once: it may still spin, if not so well.
    if (const Clock::rep pending = deadline.load();
        pending != none && Clock::time_point(Clock::duration(pending)) < target + first_wait)
        return;
    const std::chrono::nanoseconds cpu = thread_cpu_time();
    if (!block(seen, target)) return;  // a request or the stop: nothing learnt
    ++waits;
    const Clock::time_point woke = Clock::now();
    const std::chrono::nanoseconds overshoot = woke - target;
    learn(overshoot, thread_cpu_time() - cpu);
    judge.note_wait(overshoot);
    waited = woke - (target - first_wait);
}

namespace {

// One block of each small size, allocated on the thread that makes it and kept until the thread
// ends: the allocator's state for the thread and the page of each size class are made here, not
// in the first work that needs them.
class WarmBlocks {
public:
    WarmBlocks() {
        for (std::size_t n = 8; n <= PreciseSleeper::warm_limit; n += std::max<std::size_t>(8, n / 8))
            blocks_.push_back(std::malloc(n));
    }
    WarmBlocks(const WarmBlocks&) = delete;
    WarmBlocks& operator=(const WarmBlocks&) = delete;
    ~WarmBlocks() {
        for (void* b : blocks_) std::free(b);
    }

private:
    std::vector<void*> blocks_;
};

}  // namespace

void PreciseSleeper::Core::run_local(support::async::LocalQueue& local) {
    if (local.empty()) return;
    Clock::time_point now = Clock::now();
    Clock::time_point until = now + local_budget;
    if (const Clock::rep next = deadline.load(); next != none)
        until = std::min(until, Clock::time_point(Clock::duration(next)));
    // A stop (the sleeper destroyed, perhaps by this very work) leaves the rest to the workers.
    // The clock is read again only once a piece has run and another waits.
    while (now < until && !stop.load(std::memory_order_relaxed)) {
        local.run_one();
        if (local.empty()) return;
        now = Clock::now();
    }
    local.hand_back();
}

void PreciseSleeper::Core::run() {
    // The thread's timed waits end when they are due, not up to the default 50 us later (the
    // kernel's timer slack); it lasts for this thread alone. Where it cannot be lowered the
    // margin grows to cover the slack.
    (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const WarmBlocks warm;
    // What is left of a wake-up's work when the thread ends is handed back as the queue goes.
    support::async::LocalQueue local;
    support::async::LocalQueue::Scope scope(local);
    // The time a timed wait ended at, when nothing has run since: the next round reads no clock.
    std::optional<Clock::time_point> fresh;
    measure_first_wait();
    for (;;) {
        // The bell before what it guards: a request or a stop after this read rings past it.
        const std::uint32_t seen = bell.load();
        if (stop.load()) return;
        const Clock::rep pending = deadline.load();
        if (pending == none) {
            (void)block(seen, std::nullopt);
            fresh.reset();
            continue;
        }
        const Clock::time_point due{Clock::duration(pending)};
        const Clock::time_point now = fresh ? *fresh : Clock::now();
        fresh.reset();
        if (judged != due) {
            judged = due;
            const std::chrono::nanoseconds cost(wake_cost.load(std::memory_order_relaxed));
            brief = PreciseSleeper::brief(due - now, cost, waited);
            const std::chrono::nanoseconds budget = PreciseSleeper::spin_budget(due - now, cost);
            spin_limit = PreciseSleeper::spin_limit(due - now, budget, judge);
            spinning = !brief && judge.spin_next(spin_limit, budget, due - now);
            blocked = false;
        }
        if (now >= due) {
            // Taken unless a new request has replaced it meanwhile (the next round looks at that one).
            Clock::rep taken = pending;
            if (!deadline.compare_exchange_strong(taken, none)) continue;
            if (spinning && blocked) {
                judge.note_spun(now - due);
                spins.store(judge.pays(), std::memory_order_relaxed);
            }
            wake();
            run_local(local);
            continue;
        }
        const std::chrono::nanoseconds m =
            spinning ? std::min(std::chrono::nanoseconds(margin.load(std::memory_order_relaxed)), spin_limit)
                     : std::chrono::nanoseconds{};
        if (!brief && due - now > m) {
            // Blocks until `m` before the deadline, or until a new request or the stop.
            const Clock::time_point target = due - m;
            // Reading the thread's processor time is a system call: past the first few waits,
            // one in `wake_cost_sample` is measured, which is enough to follow the machine. Only waits
            // that last to their target count: one that a ring ends at once (a request that
            // came between the reads of the bell and of the deadline) would take the sample
            // and learn nothing.
            const bool measured = costed < wake_cost_weight || waits % wake_cost_sample == 0;
            const std::chrono::nanoseconds cpu = measured ? thread_cpu_time() : std::chrono::nanoseconds{};
            blocked = true;
            if (block(seen, target)) {
                ++waits;
                const Clock::time_point woke = Clock::now();
                const std::chrono::nanoseconds overshoot = woke - target;
                learn(overshoot, measured ? std::optional(thread_cpu_time() - cpu) : std::nullopt);
                judge.note_wait(overshoot);
                waited = woke - now;
                fresh = woke;
            }
            continue;
        }
        // The last stretch, or a brief sleep whole: spun through in place, until the deadline or a
        // change to what the thread waits for.
        while (Clock::now() < due && bell.load(std::memory_order_relaxed) == seen) support::cpu_relax();
    }
}

}  // namespace exec_graph_connector::time_driver
