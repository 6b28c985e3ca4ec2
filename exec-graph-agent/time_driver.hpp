#pragma once
// The agent's clock and timers.
//
// Real time: the clock is the monotonic time elapsed since the driver's start point, and the
// driver task (`time_driver_task`) fires the timers when they fall due, waking itself through
// a precise-sleep thread of its own. Stepped (simulated) time: the clock stands at the value
// last set with `time_driver_set_time`, which fires every timer that has become due. A tick
// mark (`time_driver_tick` .. `time_driver_end_tick`) freezes every timer; in real time the
// pending deadlines are moved later by the length of the frozen stretch when it ends.
//
// A firing delivers the time at which its timer was due. Periodic timers keep their phase
// and deliver into a channel of 64 values; firings that find it full are dropped.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "exec-graph-toolbox/error.hpp"
#include "support/async/mpsc.hpp"
#include "support/async/oneshot.hpp"

namespace exec_graph_connector::time_driver {

using exec_graph_toolbox::error::GraphError;

inline constexpr std::uint32_t nanos_per_second = 1'000'000'000;

// A span of time: whole seconds and nanoseconds (always below one second). Arithmetic
// saturates: sums stop at the largest duration, differences at zero.
struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;

    [[nodiscard]] static constexpr Duration seconds(std::uint64_t s) noexcept { return {s, 0}; }
    [[nodiscard]] static constexpr Duration millis(std::uint64_t ms) noexcept {
        return {ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)};
    }
    [[nodiscard]] static constexpr Duration from_nanos(std::uint64_t ns) noexcept {
        return {ns / nanos_per_second, static_cast<std::uint32_t>(ns % nanos_per_second)};
    }
    // Seconds as a float, rounded to the nearest nanosecond (ties to even); none when the
    // value is negative, not a number or at least 2^64 seconds.
    [[nodiscard]] static std::optional<Duration> from_secs_f64(double secs) noexcept;

    [[nodiscard]] constexpr bool is_zero() const noexcept { return secs == 0 && nanos == 0; }
    [[nodiscard]] double as_secs_f64() const noexcept { return static_cast<double>(secs) + nanos / 1e9; }
    // Whole microseconds: seconds x 1,000,000 + nanoseconds / 1,000; none on overflow.
    [[nodiscard]] std::optional<std::uint64_t> as_micros() const noexcept;
    [[nodiscard]] std::chrono::nanoseconds as_chrono() const noexcept;

    friend constexpr auto operator<=>(Duration, Duration) = default;
    friend Duration operator+(Duration a, Duration b) noexcept;
    friend Duration operator-(Duration a, Duration b) noexcept;
};

using IntervalReceiver = support::async::Mpsc<Duration>::Receiver;
using DelayReceiver = support::async::Oneshot<Duration>::Receiver;

inline constexpr std::size_t interval_capacity = 64;

// How the driver starts its precise-sleep thread: runs `body` on a new thread and returns it,
// or throws std::system_error when no thread can be started. The default is std::thread.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

class TimeDriverState;

// A shared handle to one driver; copies refer to the same clock and timers.
class TimeDriver {
public:
    TimeDriver(const TimeDriver&) = default;
    TimeDriver& operator=(const TimeDriver&) = default;
    TimeDriver(TimeDriver&&) noexcept = default;
    TimeDriver& operator=(TimeDriver&&) noexcept = default;
    ~TimeDriver();

    [[nodiscard]] TimeDriverState& state() const noexcept { return *state_; }
    friend bool operator==(const TimeDriver&, const TimeDriver&) = default;

private:
    friend TimeDriver new_time_driver();
    explicit TimeDriver(std::shared_ptr<TimeDriverState> state) : state_(std::move(state)) {}
    std::shared_ptr<TimeDriverState> state_;
};

// A driver in stepped time at zero, with no timers; the first run of its task puts it into
// real time.
[[nodiscard]] TimeDriver new_time_driver();

[[nodiscard]] Duration time_driver_now(const TimeDriver& driver);
// Whether the driver task has put the driver into real time (and no stepped time was set since).
[[nodiscard]] bool time_driver_is_real_time(const TimeDriver& driver);
// Opens a tick (moves the mark when one is open): no timer fires until it is closed.
void time_driver_tick(const TimeDriver& driver);
// Closes the tick; in real time every pending deadline moves later by the tick's length.
void time_driver_end_tick(const TimeDriver& driver);
// Whether a tick is open.
[[nodiscard]] bool time_driver_in_tick(const TimeDriver& driver);
// A periodic timer: the first value arrives one period from now. A zero period is taken as
// one nanosecond.
[[nodiscard]] IntervalReceiver time_driver_interval(const TimeDriver& driver, Duration period);
// A one-shot timer due `delay` from now.
[[nodiscard]] DelayReceiver time_driver_delay(const TimeDriver& driver, Duration delay);
// Switches to stepped time at `t` and fires every timer that has become due (none while a
// tick is open). A running driver task returns the driver to real time, continuing from `t`.
void time_driver_set_time(const TimeDriver& driver, Duration t);
// Number of timers in the heap.
[[nodiscard]] std::size_t time_driver_timer_count(const TimeDriver& driver);
// Replaces how the precise-sleep thread is started (before the driver task first needs it).
void time_driver_set_thread_starter(const TimeDriver& driver, ThreadStarter starter);

// What moves with a stepped clock on another executor (an emulated vehicle and the link that
// reads it) says through a check whether it has caught up with the clock: handed over all that
// the clock's last move set off. Checks are called from the thread that steps the clock, so
// they must be safe on any thread; a check whose subject is gone returns true.
using CaughtUpCheck = std::function<bool()>;
void time_driver_add_caught_up_check(const TimeDriver& driver, CaughtUpCheck check);
// Whether every check says so (true with none).
[[nodiscard]] bool time_driver_caught_up(const TimeDriver& driver);

inline constexpr std::string_view failed_to_spawn_thread_text = "failed to spawn thread";

// Runs the driver in real time. It never ends by itself, except with "failed to spawn
// thread" when its precise-sleep thread cannot be started; its owner ends it by aborting it.
[[nodiscard]] boost::asio::awaitable<std::expected<void, GraphError>> time_driver_task(TimeDriver driver);

}  // namespace exec_graph_connector::time_driver
