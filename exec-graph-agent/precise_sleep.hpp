#pragma once
// The time driver's precise-sleep service: one operating-system thread that calls a wake-up
// function once a requested point of the monotonic clock has passed. A new request replaces
// the one pending.
//
// The thread blocks (a condition variable's timed wait, so that a new request still reaches
// it) with its timer slack lowered to a nanosecond, so the kernel wakes it when asked rather
// than up to 50 us later. What is left of the kernel's wake-up latency is covered by a short
// spin: the thread asks to be woken `margin` before the deadline and yields the processor
// from there until the deadline has passed. The margin follows the wake-ups it measures
// (each timed wait's overshoot): a wake-up later than it raises it by half the difference (at
// least `margin_rise`), and each that is earlier lowers it a little, so it settles where few
// wake-ups overshoot it; it stays between `min_margin` and `max_margin`.
//
// What the spin may take depends on what a late wake-up would cost. Usually it is kept to a
// share of the sleep (`spin_share_divisor`, 0.5%), but never below `spin_floor`, which covers a
// usual wake-up: where the kernel wakes a blocked thread milliseconds late (a busy virtual
// machine), a margin that covers that would cost a core's percent at 10 Hz, and a wake-up that
// late is a small part of such a period. Where the margin is a large part of the sleep (over
// `late_share_divisor`, a twentieth: a 100 Hz timer woken 2 ms late) and still fits in a quarter
// of it (`covered_share_divisor`), the spin covers it: such a timer keeps its precision for up
// to a quarter of a core. A sleep shorter than its margin's quadruple (1 kHz there) gets the
// usual share: covering its lateness would mean spinning throughout.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace exec_graph_connector::time_driver {

class PreciseSleeper {
public:
    using Clock = std::chrono::steady_clock;
    // Runs `body` on a new thread and returns it; throws std::system_error when it cannot.
    using Starter = std::function<std::thread(std::function<void()> body)>;

    static constexpr std::chrono::nanoseconds initial_margin{std::chrono::microseconds(200)};
    static constexpr std::chrono::nanoseconds min_margin{std::chrono::microseconds(5)};
    static constexpr std::chrono::nanoseconds max_margin{std::chrono::milliseconds(2)};
    // A wake-up later than the margin raises it by half the difference, at least `margin_rise`;
    // one earlier lowers it by `margin_rise / margin_fall_ratio`.
    static constexpr std::chrono::nanoseconds margin_rise{std::chrono::microseconds(25)};
    static constexpr int margin_fall_ratio = 1000;
    // The spin of one sleep lasts at most its length divided by this (0.5%), or `spin_floor`...
    static constexpr int spin_share_divisor = 200;
    static constexpr std::chrono::nanoseconds spin_floor{std::chrono::microseconds(200)};
    // ... unless the margin is over the length divided by `late_share_divisor` and at most the
    // length divided by `covered_share_divisor`: then the spin may last that long.
    static constexpr int late_share_divisor = 20;
    static constexpr int covered_share_divisor = 4;

    // How long the spin of a sleep of `length` may last, the margin being `margin`.
    [[nodiscard]] static std::chrono::nanoseconds spin_limit(std::chrono::nanoseconds length,
                                                             std::chrono::nanoseconds margin);

    // `wake` is called on the sleeper's thread, without its lock held.
    explicit PreciseSleeper(std::function<void()> wake) : wake_(std::move(wake)) {}
    PreciseSleeper(const PreciseSleeper&) = delete;
    PreciseSleeper& operator=(const PreciseSleeper&) = delete;
    // Stops the thread and joins it.
    ~PreciseSleeper();

    // Starts the thread; lets the starter's std::system_error through.
    void start(const Starter& starter);

    // Wakes once `deadline` has passed (at once if it has already); replaces any earlier request.
    void request(Clock::time_point deadline);

    // How far before a deadline the thread now asks to be woken.
    [[nodiscard]] std::chrono::nanoseconds margin() const;

private:
    void run();
    // Takes the overshoot of one timed wait into the margin; called with the lock held.
    void learn(std::chrono::nanoseconds overshoot);

    std::function<void()> wake_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<Clock::time_point> deadline_;
    std::chrono::nanoseconds spin_limit_{};  // of the pending request
    std::chrono::nanoseconds margin_ = initial_margin;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace exec_graph_connector::time_driver
