#include "support/async/watch.hpp"

#include "support/async/task.hpp"
#include "support/async/tests/harness.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace support::async {
namespace {

using harness::Harness;
namespace asio = boost::asio;
using Cell = Watch<int>;

// A cell of a value of one or two plain bytes keeps it with its version in one word, read without the lock;
// the tests below run on that cell and on one of an int, which takes the lock.
using ByteCell = Watch<std::uint8_t>;

template <typename C>
void versions_count_notifying_stores_only() {
    // Each step: the operation, then whether the receiver sees a change and what it reads.
    auto [tx, rx] = C::channel(0);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(rx.borrow(), 0);

    tx.store_silent(5);  // new value, no new version
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(rx.borrow(), 5);

    EXPECT_TRUE(tx.send(5));  // same value, still a new version
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.borrow(), 5);
    EXPECT_TRUE(rx.has_changed());  // borrow does not mark seen
    EXPECT_EQ(rx.borrow_and_update(), 5);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(rx.seen_version(), 1u);

    tx.send(6);
    tx.send(7);  // two versions, read as one change of the latest value
    EXPECT_EQ(rx.borrow_and_update(), 7);
    EXPECT_EQ(rx.seen_version(), 3u);
    EXPECT_EQ(tx.borrow(), 7);
    tx.store_silent(8);  // read at once, its version unchanged
    EXPECT_EQ(rx.borrow(), 8);
    EXPECT_EQ(rx.borrow_and_update(), 8);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(rx.seen_version(), 3u);
}

TEST(Watch, VersionsCountNotifyingStoresOnly) {
    versions_count_notifying_stores_only<Cell>();
    versions_count_notifying_stores_only<ByteCell>();
}

// A reader on another thread always reads a value with the version it came with: the writer sends version k
// as the value k % 100, so a value read with another version's mark shows.
template <typename C>
void reads_pair_each_value_with_its_version() {
    constexpr int versions = 20000;
    auto [tx, rx] = C::channel(0);
    std::thread writer([&tx] {
        for (int k = 1; k <= versions; ++k)
            tx.send(static_cast<std::uint8_t>(k % 100));
    });
    int torn = 0;
    std::uint64_t last = 0;
    while (rx.seen_version() < static_cast<std::uint64_t>(versions)) {
        const auto v = rx.borrow_and_update();
        if (static_cast<std::uint64_t>(v) != rx.seen_version() % 100)
            ++torn;
        EXPECT_GE(rx.seen_version(), last);
        last = rx.seen_version();
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(rx.borrow(), versions % 100);
}

TEST(Watch, AReaderOnAnotherThreadReadsEachValueWithItsVersion) {
    reads_pair_each_value_with_its_version<Cell>();
    reads_pair_each_value_with_its_version<ByteCell>();
}

TEST(Watch, ReceiverCountFollowsCopiesSubscriptionsAndDrops) {
    auto [tx, rx] = Cell::channel(0);
    EXPECT_EQ(tx.receiver_count(), 1u);
    tx.send(1);
    auto copy = rx;  // a copy has seen what the original has seen
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_TRUE(copy.has_changed());
    auto fresh = tx.subscribe();  // a subscription has seen the current version
    EXPECT_FALSE(fresh.has_changed());
    EXPECT_EQ(tx.receiver_count(), 3u);
    { auto a = std::move(rx); auto b = std::move(copy); auto c = std::move(fresh); }
    EXPECT_EQ(tx.receiver_count(), 0u);
    // Without receivers a send reports failure but still stores the value.
    EXPECT_FALSE(tx.send(9));
    EXPECT_EQ(tx.borrow(), 9);
}

template <typename C>
asio::awaitable<void> wait_changes(typename C::Receiver rx, std::shared_ptr<std::vector<int>> seen) {
    for (;;) {
        const bool changed = co_await rx.changed();
        if (!changed)
            break;
        seen->push_back(rx.borrow_and_update());
    }
}

template <typename C>
asio::awaitable<void> changes_scenario(std::shared_ptr<std::optional<typename C::Sender>> tx, typename C::Receiver rx) {
    auto ex = co_await asio::this_coro::executor;
    auto seen = std::make_shared<std::vector<int>>();
    auto waiter = spawn(ex, wait_changes<C>(rx, seen));
    co_await harness::pause_for(std::chrono::milliseconds(5));
    (*tx)->store_silent(1);  // wakes nobody
    co_await harness::pause_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(seen->empty());
    (*tx)->send(2);
    co_await harness::pause_for(std::chrono::milliseconds(5));
    EXPECT_EQ(*seen, (std::vector<int>{2}));
    // A last change not yet seen is delivered before the closing.
    (*tx)->send(3);
    tx->reset();
    {
        auto awaited = co_await harness::joined_ok(waiter);
        EXPECT_TRUE(awaited);
    }
    EXPECT_EQ(*seen, (std::vector<int>{2, 3}));
    // This receiver has not seen the last version yet: it gets it first, then learns the sender is gone.
    {
        auto awaited = co_await rx.changed();
        EXPECT_TRUE(awaited);
    }
    EXPECT_EQ(rx.borrow_and_update(), 3);
    {
        auto awaited = co_await rx.changed();
        EXPECT_FALSE(awaited);
    }
    {
        auto awaited = co_await rx.changed();
        EXPECT_FALSE(awaited);
    }
}

template <typename C>
void changed_wakes_on_sends() {
    Harness h;
    auto [tx, rx] = C::channel(0);
    h.run(changes_scenario<C>(std::make_shared<std::optional<typename C::Sender>>(std::move(tx)), std::move(rx)));
}

TEST(Watch, ChangedWakesOnSendsNotOnSilentStoresAndEndsWhenTheSenderIsGone) {
    changed_wakes_on_sends<Cell>();
    changed_wakes_on_sends<ByteCell>();
}

asio::awaitable<int> count_changes(Cell::Receiver rx) {
    int last = -1;
    int changes = 0;
    for (;;) {
        const bool changed = co_await rx.changed();
        if (!changed)
            break;
        const int v = rx.borrow_and_update();
        EXPECT_GT(v, last);  // values only grow; intermediate ones may be skipped
        last = v;
        ++changes;
    }
    EXPECT_EQ(last, 999);
    co_return changes;
}

asio::awaitable<void> expect_all_saw_changes(std::vector<JoinHandle<int>> handles) {
    for (auto& h : handles) {
        auto r = co_await h.join();
        EXPECT_TRUE(r.has_value() && *r >= 1);
    }
}

TEST(Watch, EveryReceiverSeesTheLatestValueWrittenFromAnotherThread) {
    Harness h;
    auto [tx, rx] = Cell::channel(-1);
    std::vector<JoinHandle<int>> receivers;
    for (int i = 0; i < 4; ++i)
        receivers.push_back(spawn(h.executor(), count_changes(rx)));
    { auto drop = std::move(rx); }
    std::thread writer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 1000; ++i)
            tx.send(i);
    });
    h.run(expect_all_saw_changes(std::move(receivers)), 4);
    writer.join();
}

}  // namespace
}  // namespace support::async
