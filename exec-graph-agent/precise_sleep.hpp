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
// (each timed wait's overshoot): it rises quickly on a wake-up later than it, and falls
// slowly on each that is earlier, so it settles where about one wake-up in a hundred
// overshoots it, and it stays between `min_margin` and `max_margin`.
//
// The spin is also kept to a share of each sleep (`spin_share_divisor`), but never below
// `spin_floor`, which covers a usual wake-up: where the kernel wakes a blocked thread
// milliseconds late (a busy virtual machine), a margin that covers that would cost a core's
// percent at 10 Hz, so there a late wake-up is the price of not spinning.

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
    // A wake-up later than the margin raises it by `margin_rise`; one earlier lowers it by
    // `margin_rise / margin_fall_ratio`.
    static constexpr std::chrono::nanoseconds margin_rise{std::chrono::microseconds(25)};
    static constexpr int margin_fall_ratio = 100;
    // The spin of one sleep lasts at most its length divided by this (0.5%), or `spin_floor`.
    static constexpr int spin_share_divisor = 200;
    static constexpr std::chrono::nanoseconds spin_floor{std::chrono::microseconds(100)};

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
