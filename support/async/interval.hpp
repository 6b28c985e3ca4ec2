#pragma once
// A periodic timer that never skips a tick.
//
//     Interval beat(ex, std::chrono::seconds(1));
//     for (;;) { auto due = co_await beat.tick(); ... }
//
// The first tick is due at once (or at the given start); each later tick is due one period after the previous
// one's due time, not after the moment it was taken. Ticks that fell due while the owner was busy complete at
// once, one per call, until the schedule has caught up (a burst). tick() returns the due time. One coroutine
// uses an Interval at a time; cancelling a wait loses no tick.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace support::async {

class Interval {
public:
    using Clock = std::chrono::steady_clock;

    // `period` must be positive.
    Interval(const boost::asio::any_io_executor& ex, Clock::duration period);
    Interval(const boost::asio::any_io_executor& ex, Clock::time_point first, Clock::duration period);

    boost::asio::awaitable<Clock::time_point> tick();

    Clock::duration period() const { return period_; }
    // The due time of the next tick.
    Clock::time_point next_due() const { return next_; }

private:
    boost::asio::steady_timer timer_;
    Clock::time_point next_;
    Clock::duration period_;
};

}  // namespace support::async
