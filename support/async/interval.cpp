/*
 * Keeps the schedule in `next_` and arms the timer only when that time is still ahead.
 */
#include "support/async/interval.hpp"

#include "support/error.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace support::async {

Interval::Interval(const boost::asio::any_io_executor& ex, Clock::duration period)
    : Interval(ex, Clock::now(), period) {}

Interval::Interval(const boost::asio::any_io_executor& ex, Clock::time_point first, Clock::duration period)
    : timer_(ex), next_(first), period_(period) {
    // A zero period would leave `next_` in place, so once due, every tick would complete without
    // waiting.
    if (period <= Clock::duration::zero())
        support::fatal("interval period must be positive");
}

boost::asio::awaitable<Interval::Clock::time_point> Interval::tick() {
    if (Clock::now() < next_) {
        timer_.expires_at(next_);
        co_await timer_.async_wait(boost::asio::use_awaitable);
    }
    const Clock::time_point due = next_;
    // Reached only after the wait succeeds: a cancelled one throws above and leaves `next_`
    // unchanged. With a 1 s period and `next_` at 10 s, calls at 12.5 s return 10, 11 and 12, then
    // wait for 13.
    next_ += period_;
    co_return due;
}

}  // namespace support::async
