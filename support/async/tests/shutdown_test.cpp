// Coroutines still parked in a channel when their context is destroyed are destroyed with it, even though the
// channel state they wait on is kept alive by their own frames.

#include "support/async/broadcast.hpp"
#include "support/async/mpsc.hpp"
#include "support/async/notify.hpp"
#include "support/async/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>

namespace support::async {
namespace {

namespace asio = boost::asio;

struct EndGuard {
    std::shared_ptr<bool> ended;
    ~EndGuard() { *ended = true; }
};

// Each waits forever: the frame owns both ends of its channel (or the cell), so nothing but the context's
// destruction can end it.
asio::awaitable<void> park_in_mpsc(std::shared_ptr<bool> ended) {
    EndGuard guard{std::move(ended)};
    auto [tx, rx] = Mpsc<int>::channel(1);
    co_await rx.recv();
}

asio::awaitable<void> park_in_broadcast(std::shared_ptr<bool> ended) {
    EndGuard guard{std::move(ended)};
    auto [tx, rx] = Broadcast<int>::channel(1);
    co_await rx.recv();
}

asio::awaitable<void> park_in_watch(std::shared_ptr<bool> ended) {
    EndGuard guard{std::move(ended)};
    auto [tx, rx] = Watch<int>::channel(0);
    co_await rx.changed();
}

asio::awaitable<void> park_in_notify(std::shared_ptr<bool> ended) {
    EndGuard guard{std::move(ended)};
    auto n = std::make_shared<Notify>();
    co_await n->notified();
}

TEST(Shutdown, ParkedCoroutinesAreDestroyedWithTheirContext) {
    using Park = asio::awaitable<void> (*)(std::shared_ptr<bool>);
    for (Park park : {park_in_mpsc, park_in_broadcast, park_in_watch, park_in_notify}) {
        auto ended = std::make_shared<bool>(false);
        {
            asio::io_context io;
            asio::co_spawn(io, park(ended), asio::detached);
            // The parked waiter counts as outstanding work: the context does not run out of work.
            io.run_for(std::chrono::milliseconds(20));
            EXPECT_FALSE(io.stopped());
            EXPECT_FALSE(*ended);
        }
        EXPECT_TRUE(*ended);
    }
}

}  // namespace
}  // namespace support::async
