#include "support/async/broadcast.hpp"

#include "support/async/task.hpp"
#include "support/async/tests/harness.hpp"

#include <boost/asio/post.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace support::async {
namespace {

using harness::Harness;
namespace asio = boost::asio;
using Chan = Broadcast<int>;
using Lagged = BroadcastError;

// What a receiver of a channel without senders reads up to its closing: values as numbers, errors as their texts.
std::vector<std::string> read_until_closed(Chan::Receiver& rx, int limit) {
    std::vector<std::string> out;
    Harness h;
    h.run([](Chan::Receiver& r, std::vector<std::string>& o, int n) -> asio::awaitable<void> {
        for (int i = 0; i < n; ++i) {
            auto v = co_await r.recv();
            o.push_back(v ? std::to_string(*v) : v.error().message());
            if (!v && v.error().kind == BroadcastError::Kind::closed)
                break;
        }
    }(rx, out, limit));
    return out;
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissedThenReadsTheOldestKept) {
    struct Case {
        std::size_t capacity;
        int sent;
        std::string first;  // what the first receive yields
        int then_values;    // how many values follow before the receiver is closed
        int first_value;    // the first of them
    };
    const Case cases[] = {
        {64, 64, "0", 64, 0},                   // exactly capacity behind: no lag
        {64, 65, "channel lagged by 1", 64, 1},  // one too many
        {4, 10, "channel lagged by 6", 4, 6},
        {1, 3, "channel lagged by 2", 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << ", sent " << c.sent);
        auto [tx, rx] = Chan::channel(c.capacity);
        for (int i = 0; i < c.sent; ++i)
            ASSERT_EQ(tx.send(i), (std::expected<std::size_t, int>(1)));
        { auto gone = std::move(tx); }
        std::vector<std::string> got = read_until_closed(rx, c.sent + 2);
        std::vector<std::string> want;
        if (c.first != std::to_string(c.first_value))
            want.push_back(c.first);
        for (int i = 0; i < c.then_values; ++i)
            want.push_back(std::to_string(c.first_value + i));
        want.push_back("channel closed");
        EXPECT_EQ(got, want);
    }
}

TEST(Broadcast, ReceivingPastALagGoesOnWithTheOldestKeptThenWaitsAndClosesAsUsual) {
    auto [tx, rx] = Chan::channel(2);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(tx.send(i));  // 0, 1 and 2 are overwritten before the receiver reads
    std::vector<std::string> got;
    Harness h;
    h.run([](Chan::Receiver& r, Chan::Sender sender, std::vector<std::string>& out) -> asio::awaitable<void> {
        std::optional<Chan::Sender> last(std::move(sender));
        for (int i = 0; i < 2; ++i) {
            auto v = co_await r.recv_skipping_lag();
            out.push_back(v ? std::to_string(*v) : v.error().message());
        }
        // Nothing is kept now: the next receive waits for the send posted here, the last sender's.
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        asio::post(ex, [&last] {
            (void)last->send(5);
            last.reset();
        });
        for (int i = 0; i < 2; ++i) {
            auto v = co_await r.recv_skipping_lag();
            out.push_back(v ? std::to_string(*v) : v.error().message());
        }
    }(rx, std::move(tx), got));
    EXPECT_EQ(got, (std::vector<std::string>{"3", "4", "5", "channel closed"}));
}

TEST(Broadcast, SendCountsReceiversAndFailsWithoutAny) {
    auto [tx, rx] = Chan::channel(4);
    EXPECT_EQ(tx.receiver_count(), 1u);
    auto rx2 = tx.subscribe();
    auto rx3 = rx.resubscribe();
    EXPECT_EQ(tx.send(1), (std::expected<std::size_t, int>(3)));
    { auto gone = std::move(rx2); }
    EXPECT_EQ(tx.send(2), (std::expected<std::size_t, int>(2)));
    { auto gone1 = std::move(rx); auto gone3 = std::move(rx3); }
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_EQ(tx.send(3), (std::expected<std::size_t, int>(std::unexpect, 3)));
    // A later subscriber starts after everything sent so far, the refused message included.
    auto late = tx.subscribe();
    EXPECT_EQ(tx.send(4), (std::expected<std::size_t, int>(1)));
    { auto drop = std::move(tx); }
    EXPECT_EQ(read_until_closed(late, 5), (std::vector<std::string>{"4", "channel closed"}));
}

TEST(Broadcast, TryRecvTakesWhatIsThereWithoutWaiting) {
    auto [tx, rx] = Chan::channel(2);
    EXPECT_FALSE(rx.try_recv().has_value());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(tx.send(i));
    auto lag = rx.try_recv();
    ASSERT_TRUE(lag && !lag->has_value());
    EXPECT_EQ(lag->error().message(), "channel lagged by 1");
    EXPECT_EQ(rx.try_recv(), (std::optional<std::expected<int, BroadcastError>>(1)));
    EXPECT_EQ(rx.try_recv(), (std::optional<std::expected<int, BroadcastError>>(2)));
    EXPECT_FALSE(rx.try_recv().has_value());
    { auto gone = std::move(tx); }
    auto closed = rx.try_recv();
    ASSERT_TRUE(closed && !closed->has_value());
    EXPECT_EQ(closed->error().kind, BroadcastError::Kind::closed);
}

// Room: a send would overwrite nothing that a receiver has not read. The slowest receiver
// decides; one that leaves, lags past or reads on makes room, and a sender parked in
// wait_for_room goes on then.
TEST(Broadcast, ASenderWaitsForRoomUntilTheSlowestReceiverReadsOnOrLeaves) {
    {
        auto [tx, rx] = Chan::channel(2);
        EXPECT_TRUE(tx.has_room());
        ASSERT_TRUE(tx.send(0));
        EXPECT_TRUE(tx.has_room());
        ASSERT_TRUE(tx.send(1));
        EXPECT_FALSE(tx.has_room()) << "the receiver has read neither";
        auto fast = tx.subscribe();  // a new receiver has read everything: the old one still decides
        EXPECT_FALSE(tx.has_room());
        EXPECT_EQ(rx.try_recv(), (std::optional<std::expected<int, BroadcastError>>(0)));
        EXPECT_TRUE(tx.has_room());
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.has_room());
        { auto gone = std::move(fast); }
        EXPECT_TRUE(tx.has_room()) << "no receiver: nothing to overwrite";
    }
    {
        // a receiver that lagged past the kept messages has read none of them: still no room
        auto [tx, rx] = Chan::channel(2);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(i));
        EXPECT_FALSE(tx.has_room());
        auto lag = rx.try_recv();
        ASSERT_TRUE(lag && !lag->has_value());
        EXPECT_FALSE(tx.has_room());
        EXPECT_EQ(rx.try_recv(), (std::optional<std::expected<int, BroadcastError>>(1)));
        EXPECT_TRUE(tx.has_room());
    }
    // A sender that waits for room before every send never makes a receiver lag, however far
    // ahead it would run: it sends a hundred through a channel of two.
    Harness h;
    auto [tx, rx] = Chan::channel(2);
    std::vector<std::string> got;
    h.run([](Chan::Sender sender, Chan::Receiver receiver, std::vector<std::string>& out) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto sending = spawn(ex, [](Chan::Sender s) -> asio::awaitable<int> {
            for (int i = 0; i < 100; ++i) {
                co_await s.wait_for_room();
                if (!s.send(i)) co_return i;
            }
            co_return 100;
        }(std::move(sender)));
        for (;;) {
            auto v = co_await receiver.recv();
            out.push_back(v ? std::to_string(*v) : v.error().message());
            if (!v) break;
        }
        auto sent = co_await sending.join();
        EXPECT_EQ(sent, (TaskResult<int>(100)));
    }(std::move(tx), std::move(rx), got));
    std::vector<std::string> want;
    for (int i = 0; i < 100; ++i) want.push_back(std::to_string(i));
    want.push_back("channel closed");
    EXPECT_EQ(got, want);
}

TEST(Broadcast, EachReceiverGetsEveryMessageSentAfterItSubscribed) {
    auto [tx, early] = Chan::channel(8);
    tx.send(1);
    auto late = tx.subscribe();
    tx.send(2);
    tx.send(3);
    auto tx2 = tx;
    { auto drop = std::move(tx); }
    // Still open: one sender left. Read what is there from a coroutine that then drops the last sender.
    Harness h;
    h.run([](Chan::Receiver& a, Chan::Receiver& b, Chan::Sender last) -> asio::awaitable<void> {
        for (int want : {1, 2, 3}) {
            auto awaited = co_await a.recv();
            EXPECT_EQ(awaited, (std::expected<int, BroadcastError>(want)));
        }
        for (int want : {2, 3}) {
            auto awaited = co_await b.recv();
            EXPECT_EQ(awaited, (std::expected<int, BroadcastError>(want)));
        }
        { auto drop = std::move(last); }
        const std::expected<int, BroadcastError> closed = std::unexpected(BroadcastError{BroadcastError::Kind::closed});
        {
            auto awaited = co_await a.recv();
            EXPECT_EQ(awaited, closed);
        }
        {
            auto awaited = co_await b.recv();
            EXPECT_EQ(awaited, closed);
        }
    }(early, late, std::move(tx2)));
}

asio::awaitable<int> fan_in(Chan::Receiver rx, int senders) {
    std::vector<int> next(senders, 0);
    int total = 0;
    for (;;) {
        auto v = co_await rx.recv();
        if (!v) {
            EXPECT_EQ(v.error().kind, BroadcastError::Kind::closed) << v.error().message();
            co_return total;
        }
        EXPECT_EQ(*v % 1000, next[*v / 1000]) << "sender " << *v / 1000;
        next[*v / 1000] = *v % 1000 + 1;
        ++total;
    }
}

asio::awaitable<void> join_all(std::vector<JoinHandle<int>> handles, int expected) {
    for (auto& h : handles) {
        auto total = co_await h.join();
        EXPECT_EQ(total, TaskResult<int>(expected));
    }
}

TEST(Broadcast, SendersOnOtherThreadsReachEveryWaitingReceiver) {
    constexpr int senders = 3;
    constexpr int each = 300;
    Harness h;
    // Capacity covers everything, so no receiver can lag however the threads interleave.
    auto [tx, rx] = Chan::channel(senders * each);
    std::vector<JoinHandle<int>> receivers;
    receivers.push_back(spawn(h.executor(), fan_in(std::move(rx), senders)));
    for (int r = 1; r < 4; ++r)
        receivers.push_back(spawn(h.executor(), fan_in(tx.subscribe(), senders)));
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s)
        threads.emplace_back([tx, s] {
            for (int i = 0; i < each; ++i)
                EXPECT_TRUE(tx.send(s * 1000 + i).has_value());
        });
    { auto drop = std::move(tx); }
    h.run(join_all(std::move(receivers), senders * each), 4);
    for (auto& t : threads)
        t.join();
}

TEST(BroadcastDeathTest, ZeroCapacityIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Chan::channel(0), "capacity must be at least 1");
}

}  // namespace
}  // namespace support::async
