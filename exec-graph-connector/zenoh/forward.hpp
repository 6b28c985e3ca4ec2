#pragma once
// The event loops of the agent service and the hub take one event at a time from a channel that small
// forwarding coroutines fill, one per source. Internal to exec-graph-connector/zenoh (.cpp files only).

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>

#include "support/async/interval.hpp"
#include "support/async/mpsc.hpp"

namespace exec_graph_connector::zenoh::detail {

// Sends `make()` every `period`, the first at once; ticks missed while the loop was busy follow in a burst.
// Ends when the loop's channel closes.
template <class Event, class Make>
boost::asio::awaitable<void> forward_ticks(std::chrono::steady_clock::duration period, Make make,
                                           typename support::async::Mpsc<Event>::Sender out) {
    support::async::Interval timer(co_await boost::asio::this_coro::executor, period);
    for (;;) {
        (void)co_await timer.tick();
        Event event = make();
        const bool sent = co_await out.send(std::move(event));
        if (!sent) co_return;
    }
}

}  // namespace exec_graph_connector::zenoh::detail
