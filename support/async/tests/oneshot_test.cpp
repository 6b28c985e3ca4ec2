/*
 * Checks a channel that carries one value from a sender to a receiver: delivery in either order of
 * send and receive, and what each end sees once the other is gone. The waiting cases run a
 * coroutine under the harness, while the last two tests work on the ends directly, without an
 * executor. Those two follow the value's lifetime through the use count of a shared_ptr.
 */
#include "support/async/oneshot.hpp"

#include "support/async/tests/harness.hpp"

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace support::async {
namespace {

using harness::Harness;
namespace asio = boost::asio;

TEST(Oneshot, DeliversTheValueSentBeforeOrAfterTheReceiverWaits) {
    for (bool send_first : {true, false}) {
        SCOPED_TRACE(send_first ? "sent before recv" : "sent while recv waits");
        Harness h;
        auto [tx, rx] = Oneshot<std::string>::channel();
        std::thread sender;
        if (send_first)
            EXPECT_TRUE(tx.send("hello"));
        else
            sender = std::thread([tx = std::move(tx)]() mutable {
                // The delay gives the receiver time to park first, so this case covers waking a
                // waiting `recv`.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                EXPECT_TRUE(tx.send("hello"));
            });
        h.run([](Oneshot<std::string>::Receiver r) -> asio::awaitable<void> {
            std::optional<std::string> v = co_await r.recv();
            EXPECT_EQ(v, std::optional<std::string>("hello"));
            // The value is delivered once; afterwards the channel reads as closed.
            {
                auto awaited = co_await r.recv();
                EXPECT_EQ(awaited, std::nullopt);
            }
        }(std::move(rx)));
        // The thread was started in the second case alone; joining an empty std::thread would
        // throw.
        if (sender.joinable())
            sender.join();
    }
}

using SenderSlot = std::shared_ptr<std::optional<Oneshot<int>::Sender>>;

asio::awaitable<void> recv_while_sender_dropped(Oneshot<int>::Receiver r, SenderSlot sender) {
    auto ex = co_await asio::this_coro::executor;
    // Posted rather than called directly, so that `recv` can start waiting before the sender goes.
    // It empties the optional, which destroys the sender even though the test still holds the
    // slot.
    asio::post(ex, [sender] { sender->reset(); });
    {
        auto awaited = co_await r.recv();
        EXPECT_EQ(awaited, std::nullopt);
    }
}

TEST(Oneshot, DroppedSenderReadsAsClosedWithoutValue) {
    Harness h;
    auto [tx, rx] = Oneshot<int>::channel();
    auto slot = std::make_shared<std::optional<Oneshot<int>::Sender>>(std::move(tx));
    h.run(recv_while_sender_dropped(std::move(rx), slot));
}

TEST(Oneshot, SendingToADroppedReceiverFailsAndDropsTheValue) {
    auto [tx, rx] = Oneshot<std::shared_ptr<int>>::channel();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto value = std::make_shared<int>(1);
    EXPECT_FALSE(tx.send(value));
    // Back to the test's own reference: the failed send kept no copy.
    EXPECT_EQ(value.use_count(), 1);
}

TEST(Oneshot, UnreadValueIsReleasedWithTheReceiver) {
    auto [tx, rx] = Oneshot<std::shared_ptr<int>>::channel();
    auto value = std::make_shared<int>(1);
    EXPECT_TRUE(tx.send(value));
    // One reference here and one held by the unread value in the channel.
    EXPECT_EQ(value.use_count(), 2);
    { auto gone = std::move(rx); }
    // `tx` is still in scope, so it is the receiver's end that released the value.
    EXPECT_EQ(value.use_count(), 1);
}

}  // namespace
}  // namespace support::async
