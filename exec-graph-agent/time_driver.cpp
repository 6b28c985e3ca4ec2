#include "exec-graph-agent/time_driver.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <variant>
#include <vector>

#include "exec-graph-agent/precise_sleep.hpp"
#include "support/async/notify.hpp"

namespace exec_graph_connector::time_driver {

namespace {

using Clock = std::chrono::steady_clock;

constexpr Duration max_duration{std::numeric_limits<std::uint64_t>::max(), nanos_per_second - 1};

}  // namespace

std::optional<Duration> Duration::from_secs_f64(double secs) noexcept {
    if (!(secs >= 0.0)) return std::nullopt;                     // negative or NaN
    if (secs >= 18446744073709551616.0) return std::nullopt;     // 2^64 seconds and above (inf included)
    if (secs == 0.0) return Duration{};
    // secs = m * 2^e exactly; total nanoseconds = m * 1e9 * 2^e, rounded half to even.
    std::uint64_t bits = std::bit_cast<std::uint64_t>(secs);
    const int exp_field = static_cast<int>((bits >> 52) & 0x7ff);
    std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
    int e = 0;
    if (exp_field == 0) {
        e = -1074;
    } else {
        mant |= std::uint64_t{1} << 52;
        e = exp_field - 1075;
    }
    __extension__ typedef unsigned __int128 u128;
    u128 total = 0;
    const u128 scaled = static_cast<u128>(mant) * 1'000'000'000u;  // < 2^83
    if (e >= 0) {
        total = scaled << e;  // secs < 2^64 keeps this below 2^94
    } else {
        const int s = -e;
        if (s >= 100) {
            total = 0;  // below half a nanosecond
        } else {
            const u128 q = scaled >> s;
            const u128 rem = scaled - (q << s);
            const u128 half = u128{1} << (s - 1);
            total = q;
            if (rem > half || (rem == half && (q & 1) != 0)) ++total;
        }
    }
    const u128 whole = total / nanos_per_second;
    if (whole > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return Duration{static_cast<std::uint64_t>(whole), static_cast<std::uint32_t>(total % nanos_per_second)};
}

std::optional<std::uint64_t> Duration::as_micros() const noexcept {
    std::uint64_t us = 0;
    if (__builtin_mul_overflow(secs, std::uint64_t{1'000'000}, &us)) return std::nullopt;
    if (__builtin_add_overflow(us, std::uint64_t{nanos / 1000}, &us)) return std::nullopt;
    return us;
}

std::chrono::nanoseconds Duration::as_chrono() const noexcept {
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (secs >= limit / nanos_per_second) return std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max());
    return std::chrono::nanoseconds(static_cast<std::int64_t>(secs * nanos_per_second + nanos));
}

Duration operator+(Duration a, Duration b) noexcept {
    std::uint64_t s = 0;
    if (__builtin_add_overflow(a.secs, b.secs, &s)) return max_duration;
    std::uint32_t n = a.nanos + b.nanos;
    if (n >= nanos_per_second) {
        n -= nanos_per_second;
        if (s == std::numeric_limits<std::uint64_t>::max()) return max_duration;
        ++s;
    }
    return Duration{s, n};
}

Duration operator-(Duration a, Duration b) noexcept {
    if (a <= b) return Duration{};
    std::uint64_t s = a.secs - b.secs;
    std::uint32_t n = 0;
    if (a.nanos >= b.nanos) {
        n = a.nanos - b.nanos;
    } else {
        n = a.nanos + nanos_per_second - b.nanos;
        --s;
    }
    return Duration{s, n};
}

namespace {

Duration from_chrono(Clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns <= 0 ? Duration{} : Duration::from_nanos(static_cast<std::uint64_t>(ns));
}

__extension__ typedef unsigned __int128 Nanos;

Nanos total_nanos(Duration d) noexcept { return Nanos{d.secs} * nanos_per_second + d.nanos; }

// The first of `deadline` + k * `period` (k >= 1) that lies after `now`; `period` is not zero.
Duration first_after(Duration deadline, Duration period, Duration now) noexcept {
    const Nanos from = total_nanos(deadline), step = total_nanos(period), to = total_nanos(now);
    const Nanos next = from + (to >= from ? (to - from) / step + 1 : 1) * step;
    const Nanos secs = next / nanos_per_second;
    if (secs > std::numeric_limits<std::uint64_t>::max()) return max_duration;
    return Duration{static_cast<std::uint64_t>(secs), static_cast<std::uint32_t>(next % nanos_per_second)};
}

struct TimerEntry {
    std::variant<support::async::Mpsc<Duration>::Sender, support::async::Oneshot<Duration>::Sender> target;
    Duration period;  // zero for a one-shot timer
    Duration deadline;
};

struct LaterFirst {
    bool operator()(const TimerEntry& a, const TimerEntry& b) const noexcept { return a.deadline > b.deadline; }
};

}  // namespace

class TimeDriverState {
public:
    std::mutex mutex;
    std::vector<TimerEntry> timers;  // a min-heap by deadline
    // Written under `mutex`; `time_driver_now` reads them without it in real time, where the
    // clock is the monotonic clock from `start`. `set_time` leaves real time before it moves
    // `start`: a reader that has seen the moved start and then real time still on has seen a
    // return to real time after the set, and one that sees it off takes the lock.
    std::atomic<Clock::time_point> start = Clock::now();
    Duration time;
    std::optional<Duration> tick_mark;
    std::atomic<bool> real_time = false;
    support::async::Notify wake;  // the driver task waits here; outlives the sleeper
    ThreadStarter starter = [](std::function<void()> body) { return std::thread(std::move(body)); };
    std::unique_ptr<PreciseSleeper> sleeper;
    // Apart from `mutex`: a check may take locks of its own, never this driver's.
    std::mutex checks_mutex;
    std::vector<CaughtUpCheck> caught_up_checks;

    Clock::time_point read_at;  // when `time` was last refreshed in real time

    // The clock, refreshed from the monotonic clock in real time.
    Duration current() {
        if (real_time.load(std::memory_order_relaxed)) {
            read_at = Clock::now();
            time = from_chrono(read_at - start.load(std::memory_order_relaxed));
        }
        return time;
    }

    void push(TimerEntry entry) {
        timers.push_back(std::move(entry));
        std::push_heap(timers.begin(), timers.end(), LaterFirst{});
    }

    // The earliest timer, its deadline moved later, back to its place. Where it is still the
    // earliest (a lone timer, or the fastest of several) it stays, and nothing moves.
    void sink_front() {
        const std::size_t n = timers.size();
        const Duration due = timers.front().deadline;
        if ((n < 2 || due <= timers[1].deadline) && (n < 3 || due <= timers[2].deadline)) return;
        std::pop_heap(timers.begin(), timers.end(), LaterFirst{});
        std::push_heap(timers.begin(), timers.end(), LaterFirst{});
    }

    void pop_front() {
        std::pop_heap(timers.begin(), timers.end(), LaterFirst{});
        timers.pop_back();
    }

    // Fires every due timer, earliest first; nothing inside a tick. A periodic timer is re-armed
    // from its old deadline, so it keeps its phase and fires once per missed period. The values
    // are queued here, under the lock; their receivers wake with `woken`, once it is released.
    void fire_due(support::async::HeldWakes& woken) {
        if (tick_mark) return;
        const Duration now = current();
        // A periodic timer stays in the heap where it is while it fires and sinks to its next
        // deadline's place; only a timer that ends leaves it.
        while (!timers.empty() && timers.front().deadline <= now) {
            TimerEntry& entry = timers.front();
            if (auto* once = std::get_if<support::async::Oneshot<Duration>::Sender>(&entry.target)) {
                (void)once->send(entry.deadline, woken);
                pop_front();
                continue;
            }
            auto& tx = std::get<support::async::Mpsc<Duration>::Sender>(entry.target);
            // A closed channel can never be read again, so the timer goes with it. A full one
            // drops this firing and every later one that is due already: the timer moves to
            // its first deadline after `now` at once, however short its period.
            Duration value = entry.deadline;
            const support::async::SendStatus sent = tx.try_send_keeping(value, woken);
            if (sent == support::async::SendStatus::closed) {
                pop_front();
                continue;
            }
            entry.deadline = sent == support::async::SendStatus::full ? first_after(entry.deadline, entry.period, now)
                                                                       : entry.deadline + entry.period;
            sink_front();
        }
    }
};

TimeDriver::~TimeDriver() = default;

TimeDriver new_time_driver() { return TimeDriver(std::make_shared<TimeDriverState>()); }

Duration time_driver_now(const TimeDriver& driver) {
    TimeDriverState& s = driver.state();
    if (s.real_time.load(std::memory_order_acquire)) {
        const Clock::time_point start = s.start.load(std::memory_order_acquire);
        if (s.real_time.load(std::memory_order_acquire)) return from_chrono(Clock::now() - start);
    }
    std::lock_guard lock(s.mutex);
    return s.current();
}

bool time_driver_is_real_time(const TimeDriver& driver) {
    TimeDriverState& s = driver.state();
    std::lock_guard lock(s.mutex);
    return s.real_time;
}

void time_driver_tick(const TimeDriver& driver) {
    TimeDriverState& s = driver.state();
    std::lock_guard lock(s.mutex);
    s.tick_mark = s.current();
}

void time_driver_end_tick(const TimeDriver& driver) {
    TimeDriverState& s = driver.state();
    std::lock_guard lock(s.mutex);
    if (!s.tick_mark) return;
    const Duration mark = *s.tick_mark;
    s.tick_mark.reset();
    const Duration length = s.current() - mark;
    if (s.real_time) {
        for (TimerEntry& e : s.timers) e.deadline = e.deadline + length;
        std::make_heap(s.timers.begin(), s.timers.end(), LaterFirst{});
    }
    s.wake.notify_one();
}

bool time_driver_in_tick(const TimeDriver& driver) {
    TimeDriverState& s = driver.state();
    std::lock_guard lock(s.mutex);
    return s.tick_mark.has_value();
}

IntervalReceiver time_driver_interval(const TimeDriver& driver, Duration period) {
    if (period.is_zero()) period = Duration{0, 1};
    auto [tx, rx] = support::async::Mpsc<Duration>::channel(interval_capacity);
    TimeDriverState& s = driver.state();
    {
        std::lock_guard lock(s.mutex);
        s.push(TimerEntry{std::move(tx), period, s.current() + period});
    }
    s.wake.notify_one();
    return std::move(rx);
}

DelayReceiver time_driver_delay(const TimeDriver& driver, Duration delay) {
    auto [tx, rx] = support::async::Oneshot<Duration>::channel();
    TimeDriverState& s = driver.state();
    {
        std::lock_guard lock(s.mutex);
        s.push(TimerEntry{std::move(tx), Duration{}, s.current() + delay});
    }
    s.wake.notify_one();
    return std::move(rx);
}

void time_driver_set_time(const TimeDriver& driver, Duration t) {
    TimeDriverState& s = driver.state();
    support::async::HeldWakes woken;
    std::lock_guard lock(s.mutex);
    const Clock::time_point now = Clock::now();
    const auto back = t.as_chrono();
    // Moving the start point back by t lets a later return to real time continue from t.
    Clock::rep moved = 0;
    if (__builtin_sub_overflow(now.time_since_epoch().count(), Clock::duration(back).count(), &moved))
        moved = std::numeric_limits<Clock::rep>::min();
    s.real_time.store(false, std::memory_order_release);
    s.start.store(Clock::time_point(Clock::duration(moved)), std::memory_order_release);
    s.time = t;
    s.fire_due(woken);
}

std::size_t time_driver_timer_count(const TimeDriver& driver) {
    TimeDriverState& s = driver.state();
    std::lock_guard lock(s.mutex);
    return s.timers.size();
}

void time_driver_set_thread_starter(const TimeDriver& driver, ThreadStarter starter) {
    TimeDriverState& s = driver.state();
    std::lock_guard lock(s.mutex);
    s.starter = std::move(starter);
}

void time_driver_add_caught_up_check(const TimeDriver& driver, CaughtUpCheck check) {
    TimeDriverState& s = driver.state();
    std::lock_guard lock(s.checks_mutex);
    s.caught_up_checks.push_back(std::move(check));
}

bool time_driver_caught_up(const TimeDriver& driver) {
    TimeDriverState& s = driver.state();
    std::vector<CaughtUpCheck> checks;
    {
        std::lock_guard lock(s.checks_mutex);
        checks = s.caught_up_checks;
    }
    return std::ranges::all_of(checks, [](const CaughtUpCheck& check) { return check(); });
}

namespace {

// One run of the driver in real time, with the lock held: fires what is due (the receivers wake
// with `woken`) and asks the sleeper for a wake-up at the next deadline (none inside a tick, nor
// without a timer).
void run_real_time(TimeDriverState& s, support::async::HeldWakes& woken) {
    s.real_time.store(true, std::memory_order_release);
    if (s.tick_mark) return;
    s.fire_due(woken);
    if (s.timers.empty() || !s.sleeper) return;
    // Long sleeps are cut into days; the driver then simply runs again. The wait counts from the
    // clock's reading that `fire_due` has just taken.
    const Duration wait = std::min(s.timers.front().deadline - s.time, Duration::seconds(86400));
    s.sleeper->request(s.read_at + wait.as_chrono());
}

}  // namespace

boost::asio::awaitable<std::expected<void, GraphError>> time_driver_task(TimeDriver driver) {
    TimeDriverState& s = driver.state();
    // The sleeper runs the driver on its own thread when a deadline has passed: what fell due
    // goes straight from there to the receivers, with no hand-off to this task in between. The
    // task runs the driver when a timer is added or a tick ends (a new deadline may be earlier
    // than the one the sleeper waits for) and starts the sleeper when a timer first needs it.
    // The sleeper's thread takes the driver's lock, so the sleeper must be gone before the
    // state is: a task ended by cancellation, or destroyed with its execution context, joins
    // it here (outside the lock), and the next run starts a new one.
    struct StopSleeper {
        TimeDriverState& s;
        ~StopSleeper() {
            std::unique_ptr<PreciseSleeper> sleeper;
            {
                std::lock_guard lock(s.mutex);
                sleeper = std::move(s.sleeper);
            }
        }
    } stop_sleeper{s};
    for (;;) {
        bool failed = false;
        {
            support::async::HeldWakes woken;
            std::lock_guard lock(s.mutex);
            if (!s.sleeper && !s.tick_mark && !s.timers.empty()) {
                auto sleeper = std::make_unique<PreciseSleeper>([&s] {
                    support::async::HeldWakes fired;
                    std::lock_guard relock(s.mutex);
                    run_real_time(s, fired);
                });
                try {
                    sleeper->start(s.starter);
                    s.sleeper = std::move(sleeper);
                } catch (const std::system_error&) {
                    failed = true;
                }
            }
            run_real_time(s, woken);
        }
        if (failed) co_return std::unexpected(GraphError(std::string(failed_to_spawn_thread_text)));
        co_await s.wake.notified();
    }
}

}  // namespace exec_graph_connector::time_driver
