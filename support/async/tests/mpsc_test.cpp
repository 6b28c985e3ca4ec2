#include "support/async/mpsc.hpp"

#include "support/async/oneshot.hpp"

#include "support/async/task.hpp"
#include "support/async/tests/harness.hpp"

#include "support/async/detail/ring.hpp"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace support::async {
namespace {

using harness::Harness;
namespace asio = boost::asio;
using IntMpsc = Mpsc<int>;

// The ring against a deque: pushes and pops interleaved so that the head wraps before, while and after the ring
// grows; items that own memory, taken one at a time, straight into a batch and all at once.
TEST(Ring, KeepsOrderThroughWrapsAndGrowth) {
    struct Case {
        const char* name;
        int pushes_per_round;
        int pops_per_round;
        int rounds;
    };
    const Case cases[] = {
        {"one in, one out (the head wraps in the first four slots)", 1, 1, 40},
        {"three in, two out (grows while wrapped)", 3, 2, 30},
        {"seven in, one out (grows often)", 7, 1, 12},
        {"five in, five out from a wrapped start", 5, 5, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        detail::Ring<std::string> ring;
        std::deque<std::string> model;
        std::vector<std::string> batch;
        int next = 0;
        for (int r = 0; r < c.rounds; ++r) {
            for (int i = 0; i < c.pushes_per_round; ++i, ++next) {
                std::string item = "item number " + std::to_string(next) + " with room beyond the inline buffer";
                model.push_back(item);
                if (next % 2 == 0)
                    ring.push(std::move(item));
                else
                    ring.push(static_cast<const std::string&>(item));
            }
            for (int i = 0; i < c.pops_per_round && !model.empty(); ++i) {
                if (r % 2 == 0) {
                    ASSERT_EQ(ring.pop(), model.front());
                } else {
                    batch.clear();
                    ring.pop_into(batch);
                    ASSERT_EQ(batch, std::vector<std::string>{model.front()});
                }
                model.pop_front();
            }
            ASSERT_EQ(ring.size(), model.size());
            for (std::size_t i = 0; i < model.size(); ++i)
                ASSERT_EQ(ring[i], model[i]) << "item " << i << " counted from the oldest";
        }
        detail::Ring<std::string> other;
        other.push("the other ring's");
        ring.swap(other);
        EXPECT_EQ(ring.take_all(), std::vector<std::string>{"the other ring's"});
        EXPECT_EQ(other.take_all(), std::vector<std::string>(model.begin(), model.end()));
        EXPECT_TRUE(other.empty());
        // a ring that never had slots, swapped in and out: each grows from its own count
        detail::Ring<std::string> unused;
        unused.swap(other);
        for (int i = 0; i < 5; ++i) unused.push("u" + std::to_string(i));
        other.push("o");
        EXPECT_EQ(other.take_all(), std::vector<std::string>{"o"});
        EXPECT_EQ(unused.take_all(), (std::vector<std::string>{"u0", "u1", "u2", "u3", "u4"}));
        // cleared where its head had wrapped: it goes on from its first slot, in order
        for (int i = 0; i < 3; ++i) ring.push("x" + std::to_string(i));
        (void)ring.pop();
        ring.clear();
        EXPECT_TRUE(ring.empty());
        for (int i = 0; i < 6; ++i) ring.push("y" + std::to_string(i));
        EXPECT_EQ(ring.take_all(), (std::vector<std::string>{"y0", "y1", "y2", "y3", "y4", "y5"}));
    }
}

// try_recv_all takes the whole queue by exchanging storage when it fits the limit and the ring is empty, and
// otherwise moves up to the limit behind what the ring holds; either way the channel goes on in order after it.
TEST(Mpsc, TryRecvAllTakesTheQueueWholeOrUpToItsLimitInOrder) {
    struct Case {
        const char* name;
        int queued;
        std::size_t limit;
        bool ring_holds_one;
        std::vector<std::string> taken;  // the ring after the take
        std::vector<std::string> left;   // what the channel gives next, then "after"
    };
    const Case cases[] = {
        {"all of it, exchanged", 3, 8, false, {"0", "1", "2"}, {"after"}},
        {"exactly the limit, exchanged", 3, 3, false, {"0", "1", "2"}, {"after"}},
        {"more than the limit: moved up to it", 5, 3, false, {"0", "1", "2"}, {"3", "4", "after"}},
        {"behind what the ring holds: moved", 2, 8, true, {"held", "0", "1"}, {"after"}},
        {"nothing queued", 0, 8, false, {}, {"after"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = Mpsc<std::string>::channel(8);
        detail::Ring<std::string> ring;
        if (c.ring_holds_one) ring.push("held");
        for (int i = 0; i < c.queued; ++i) ASSERT_EQ(tx.try_send(std::to_string(i)), SendStatus::ok);
        EXPECT_EQ(rx.try_recv_all(ring, c.limit), static_cast<std::size_t>(std::min<int>(c.queued, c.limit)));
        EXPECT_EQ(ring.take_all(), c.taken);
        ASSERT_EQ(tx.try_send("after"), SendStatus::ok);
        std::vector<std::string> left;
        rx.try_recv_many(left, 64);
        EXPECT_EQ(left, c.left);
    }
}

// A sender waiting for room in a full channel has its item queued by a try_recv_all that makes room.
asio::awaitable<void> recv_all_refills(Mpsc<std::string>::Sender tx, Mpsc<std::string>::Receiver rx) {
    auto ex = co_await asio::this_coro::executor;
    EXPECT_EQ(tx.try_send("0"), SendStatus::ok);
    EXPECT_EQ(tx.try_send("1"), SendStatus::ok);
    auto waiting = spawn(ex, [](Mpsc<std::string>::Sender t) -> asio::awaitable<bool> {
        co_return co_await t.send("2");
    }(tx));
    co_await harness::pause_for(std::chrono::milliseconds(5));
    detail::Ring<std::string> ring;
    EXPECT_EQ(rx.try_recv_all(ring, 8), 2u);
    EXPECT_EQ(ring.take_all(), (std::vector<std::string>{"0", "1"}));
    auto sent = co_await waiting.join();
    EXPECT_TRUE(sent.has_value() && *sent) << "the waiting sender was not served";
    std::vector<std::string> next;
    EXPECT_EQ(rx.try_recv_many(next, 8), 1u);
    EXPECT_EQ(next, std::vector<std::string>{"2"});
}

TEST(Mpsc, TryRecvAllServesASenderWaitingForRoom) {
    Harness h;
    auto [tx, rx] = Mpsc<std::string>::channel(2);
    h.run(recv_all_refills(std::move(tx), std::move(rx)));
}

TEST(Mpsc, TrySendReportsFullAndClosed) {
    struct Case {
        const char* name;
        std::size_t capacity;
        int queued_before;
        bool close_receiver;
        bool drop_receiver;
        SendStatus expected;
    };
    const Case cases[] = {
        {"room left", 2, 1, false, false, SendStatus::ok},
        {"exactly full", 2, 2, false, false, SendStatus::full},
        {"capacity one, empty", 1, 0, false, false, SendStatus::ok},
        {"receiver closed, room left", 4, 0, true, false, SendStatus::closed},
        {"receiver closed and full", 1, 1, true, false, SendStatus::closed},
        {"receiver dropped", 4, 0, false, true, SendStatus::closed},
    };
    // Each case three ways: an item moved in (try_send), one made in the queue's slot (try_send_filled), whose
    // `fill` runs only when the item is queued, and the same with the channel's lock kept after the send.
    enum class Way { moved, filled, kept };
    for (const Case& c : cases) {
        for (const Way way : {Way::moved, Way::filled, Way::kept}) {
            SCOPED_TRACE(std::string(c.name) +
                         (way == Way::moved ? ", moved in" : way == Way::filled ? ", filled" : ", filled, lock kept"));
            auto [tx, rx] = IntMpsc::channel(c.capacity);
            for (int i = 0; i < c.queued_before; ++i)
                ASSERT_EQ(tx.try_send(i), SendStatus::ok);
            if (c.close_receiver)
                rx.close();
            if (c.drop_receiver) {
                auto gone = std::move(rx);
            }
            EXPECT_EQ(tx.is_closed(), c.close_receiver || c.drop_receiver);
            int fills = 0;
            auto fill = [&fills](int& item) {
                EXPECT_EQ(item, 0) << "a new item is value-initialised";
                item = 99;
                ++fills;
            };
            HeldWakes held;
            HeldLock kept;
            const SendStatus status = way == Way::moved    ? tx.try_send(99)
                                      : way == Way::filled ? tx.try_send_filled(fill, held)
                                                           : tx.try_send_filled(fill, held, kept);
            EXPECT_EQ(status, c.expected);
            EXPECT_EQ(fills, way != Way::moved && c.expected == SendStatus::ok ? 1 : 0);
            kept.release();
            if (c.expected == SendStatus::ok) {
                std::vector<int> got;
                rx.try_recv_many(got, 8);
                ASSERT_FALSE(got.empty());
                EXPECT_EQ(got.back(), 99);
                EXPECT_EQ(got.size(), static_cast<std::size_t>(c.queued_before) + 1);
            }
        }
    }
}

// Sends that keep the channel's lock take it once for a run into one channel and let it go as they move to
// another: each channel gets its items in order, up to its room, and its waiting receiver is woken once, when
// the wake-ups are woken after the lock is let go.
TEST(Mpsc, SendsKeepingTheLockFillEachChannelInOrderAndWakeItsReceiverOnce) {
    auto [tx_a, rx_a] = IntMpsc::channel(4);
    auto [tx_b, rx_b] = IntMpsc::channel(8);
    int woken_a = 0;
    int woken_b = 0;
    ASSERT_TRUE(rx_a.call_when_readable([&woken_a] { ++woken_a; }));
    ASSERT_TRUE(rx_b.call_when_readable([&woken_b] { ++woken_b; }));
    std::vector<SendStatus> to_a;
    {
        HeldWakes wakes;
        HeldLock kept;
        // a, a, b, a, b, b, a, a: a's fifth is refused (its room is 4), b takes all three
        int n = 0;
        for (const char to : std::string("aababbaa")) {
            const int item = n++;
            auto fill = [item](int& slot) { slot = item; };
            const SendStatus sent = to == 'a' ? tx_a.try_send_filled(fill, wakes, kept) : tx_b.try_send_filled(fill, wakes, kept);
            if (to == 'a') to_a.push_back(sent);
            else EXPECT_EQ(sent, SendStatus::ok);
        }
        kept.release();
        EXPECT_EQ(woken_a + woken_b, 0) << "woken before the sender's wake-ups were";
    }
    EXPECT_EQ(woken_a, 1);
    EXPECT_EQ(woken_b, 1);
    EXPECT_EQ(to_a, (std::vector<SendStatus>{SendStatus::ok, SendStatus::ok, SendStatus::ok, SendStatus::ok,
                                             SendStatus::full}));
    std::vector<int> got_a;
    std::vector<int> got_b;
    rx_a.try_recv_many(got_a, 16);
    rx_b.try_recv_many(got_b, 16);
    EXPECT_EQ(got_a, (std::vector<int>{0, 1, 3, 6}));
    EXPECT_EQ(got_b, (std::vector<int>{2, 4, 5}));
}

// A kept lock is taken once however often it is asked for, let go as another is taken, and let go at the end:
// another thread finds each lock free exactly when it is not the kept one.
TEST(HeldLock, KeepsOneLockAtATimeAndLetsItGo) {
    std::mutex first;
    std::mutex second;
    auto free_elsewhere = [](std::mutex& m) {
        bool got = false;
        std::thread([&] {
            got = m.try_lock();
            if (got) m.unlock();
        }).join();
        return got;
    };
    {
        HeldLock kept;
        EXPECT_FALSE(kept.holds(first));
        kept.hold(first);
        kept.hold(first);  // kept already: not taken again
        EXPECT_TRUE(kept.holds(first));
        EXPECT_FALSE(free_elsewhere(first));
        EXPECT_TRUE(free_elsewhere(second));
        kept.hold(second);
        EXPECT_TRUE(kept.holds(second));
        EXPECT_TRUE(free_elsewhere(first));
        EXPECT_FALSE(free_elsewhere(second));
        kept.release();
        EXPECT_FALSE(kept.holds(second));
        EXPECT_TRUE(free_elsewhere(second));
        kept.release();  // nothing kept: nothing let go
        kept.hold(first);
    }
    EXPECT_TRUE(free_elsewhere(first)) << "kept past its end";
}

asio::awaitable<void> drain_all(IntMpsc::Receiver rx, std::vector<int> expected) {
    std::vector<int> got;
    for (;;) {
        std::optional<int> v = co_await rx.recv();
        if (!v)
            break;
        got.push_back(*v);
    }
    EXPECT_EQ(got, expected);
    // Closed stays closed.
    {
        auto awaited = co_await rx.recv();
        EXPECT_EQ(awaited, std::nullopt);
    }
}

TEST(Mpsc, DrainsQueuedItemsBeforeReportingClosed) {
    for (bool by_close : {false, true}) {
        SCOPED_TRACE(by_close ? "receiver closed" : "senders dropped");
        Harness h;
        auto [tx, rx] = IntMpsc::channel(8);
        auto tx2 = tx;
        ASSERT_EQ(tx.try_send(1), SendStatus::ok);
        ASSERT_EQ(tx2.try_send(2), SendStatus::ok);
        ASSERT_EQ(tx.try_send(3), SendStatus::ok);
        if (by_close) {
            rx.close();
            EXPECT_EQ(tx.try_send(4), SendStatus::closed);  // refused, but 1..3 stay deliverable
        } else {
            auto drop1 = std::move(tx);
            auto drop2 = std::move(tx2);
        }
        h.run(drain_all(std::move(rx), {1, 2, 3}));
    }
}

TEST(Mpsc, ReceiverWaitsUntilTheLastSenderIsGone) {
    Harness h;
    auto [tx, rx] = IntMpsc::channel(1);
    auto tx2 = std::make_shared<std::optional<IntMpsc::Sender>>(tx);
    auto tx1 = std::make_shared<std::optional<IntMpsc::Sender>>(std::move(tx));
    h.run([](IntMpsc::Receiver r, std::shared_ptr<std::optional<IntMpsc::Sender>> a,
             std::shared_ptr<std::optional<IntMpsc::Sender>> b) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Dropping one of two senders does not close; the other then sends and is dropped.
        asio::post(ex, [a] { a->reset(); });
        asio::post(ex, [b] { EXPECT_EQ((*b)->try_send(5), SendStatus::ok); });
        asio::post(ex, [b] { b->reset(); });
        {
            auto awaited = co_await r.recv();
            EXPECT_EQ(awaited, std::optional<int>(5));
        }
        {
            auto awaited = co_await r.recv();
            EXPECT_EQ(awaited, std::nullopt);
        }
    }(std::move(rx), tx1, tx2));
}

asio::awaitable<void> send_logged(IntMpsc::Sender tx, int v, std::shared_ptr<std::vector<std::string>> log) {
    bool ok = co_await tx.send(v);
    log->push_back(std::to_string(v) + (ok ? " sent" : " refused"));
}

asio::awaitable<void> blocked_senders_scenario(IntMpsc::Sender tx, IntMpsc::Receiver rx) {
    auto ex = co_await asio::this_coro::executor;
    auto log = std::make_shared<std::vector<std::string>>();
    EXPECT_EQ(tx.try_send(1), SendStatus::ok);
    // Two senders wait for room, in this order.
    auto a = spawn(ex, send_logged(tx, 2, log));
    co_await harness::pause_for(std::chrono::milliseconds(5));
    auto b = spawn(ex, send_logged(tx, 3, log));
    co_await harness::pause_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(log->empty());
    EXPECT_EQ(tx.try_send(9), SendStatus::full);
    // Each receive frees one place, taken by the longest waiting sender.
    {
        auto awaited = co_await rx.recv();
        EXPECT_EQ(awaited, std::optional<int>(1));
    }
    {
        auto awaited = co_await harness::joined_ok(a);
        EXPECT_TRUE(awaited);
    }
    {
        auto awaited = co_await rx.recv();
        EXPECT_EQ(awaited, std::optional<int>(2));
    }
    {
        auto awaited = co_await harness::joined_ok(b);
        EXPECT_TRUE(awaited);
    }
    EXPECT_EQ(*log, (std::vector<std::string>{"2 sent", "3 sent"}));
    // A sender waiting when the receiver closes is refused; what was queued stays.
    auto c = spawn(ex, send_logged(tx, 4, log));
    co_await harness::pause_for(std::chrono::milliseconds(5));
    rx.close();
    {
        auto awaited = co_await harness::joined_ok(c);
        EXPECT_TRUE(awaited);
    }
    EXPECT_EQ(log->back(), "4 refused");
    {
        auto awaited = co_await rx.recv();
        EXPECT_EQ(awaited, std::optional<int>(3));
    }
    {
        auto awaited = co_await rx.recv();
        EXPECT_EQ(awaited, std::nullopt);
    }
}

TEST(Mpsc, WaitingSendersAreServedInOrderAndRefusedOnClose) {
    Harness h;
    auto [tx, rx] = IntMpsc::channel(1);
    h.run(blocked_senders_scenario(std::move(tx), std::move(rx)));
}

asio::awaitable<void> batches(IntMpsc::Sender tx, IntMpsc::Receiver rx) {
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(tx.try_send(i), SendStatus::ok);
    std::vector<int> batch;
    batch.reserve(8);
    batch = co_await rx.recv_many(std::move(batch), 3);
    EXPECT_EQ(batch, (std::vector<int>{0, 1, 2}));
    batch.clear();
    batch = co_await rx.recv_many(std::move(batch), 3);
    EXPECT_EQ(batch, (std::vector<int>{3, 4}));
    { auto gone = std::move(tx); }
    batch.clear();
    batch = co_await rx.recv_many(std::move(batch), 3);
    EXPECT_TRUE(batch.empty());
}

TEST(Mpsc, RecvManyTakesWhatIsQueuedUpToTheLimit) {
    Harness h;
    auto [tx, rx] = IntMpsc::channel(8);
    h.run(batches(std::move(tx), std::move(rx)));
}

// `readable` waits for an item without taking it (a second wait returns at once, and a full
// channel stays full), and once the senders are gone and the queue drained; `try_recv_many`
// takes what is queued, up to its limit, and never waits.
asio::awaitable<void> readable_then_take(IntMpsc::Sender tx, IntMpsc::Receiver rx) {
    auto ex = co_await asio::this_coro::executor;
    std::thread late([tx] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(tx.try_send(1), SendStatus::ok);
        EXPECT_EQ(tx.try_send(2), SendStatus::ok);
    });
    co_await rx.readable();
    late.join();
    co_await rx.readable();
    EXPECT_EQ(tx.try_send(3), SendStatus::full) << "readable took an item";
    std::vector<int> batch;
    EXPECT_EQ(rx.try_recv_many(batch, 2), 2u);
    EXPECT_EQ(batch, (std::vector<int>{1, 2}));
    EXPECT_EQ(rx.try_recv_many(batch, 2), 0u);
    EXPECT_EQ(tx.try_send(3), SendStatus::ok);
    EXPECT_EQ(tx.try_send(4), SendStatus::ok);
    EXPECT_EQ(rx.try_recv_many(batch, 1), 1u);
    EXPECT_EQ(batch, (std::vector<int>{1, 2, 3}));
    { auto gone = std::move(tx); }
    co_await rx.readable();  // one item left: readable
    EXPECT_EQ(rx.try_recv_many(batch, 8), 1u);
    auto waited = spawn(ex, [](IntMpsc::Receiver& r) -> asio::awaitable<int> {
        co_await r.readable();  // no sender and nothing queued: returns, nothing to take
        co_return 0;
    }(rx));
    auto r = co_await waited.join();
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(rx.try_recv_many(batch, 8), 0u);
    EXPECT_EQ(batch, (std::vector<int>{1, 2, 3, 4}));
}

TEST(Mpsc, ReadableTakesNothingAndTryRecvManyNeverWaits) {
    Harness h;
    auto [tx, rx] = IntMpsc::channel(2);
    h.run(readable_then_take(std::move(tx), std::move(rx)), 2);
}

asio::awaitable<void> abort_parked_receiver(IntMpsc::Sender tx, std::shared_ptr<IntMpsc::Receiver> rx) {
    auto ex = co_await asio::this_coro::executor;
    auto h = spawn(ex, [](std::shared_ptr<IntMpsc::Receiver> r) -> asio::awaitable<std::optional<int>> {
        co_return co_await r->recv();
    }(rx));
    co_await harness::pause_for(std::chrono::milliseconds(5));
    h.abort();
    auto r = co_await h.join();
    EXPECT_FALSE(r.has_value());
    if (!r) {
        EXPECT_EQ(r.error().kind, TaskError::Kind::cancelled);
    }
    // The abandoned wait took nothing: the next item reaches the next receive.
    EXPECT_EQ(tx.try_send(7), SendStatus::ok);
    {
        auto awaited = co_await rx->recv();
        EXPECT_EQ(awaited, std::optional<int>(7));
    }
}

TEST(Mpsc, CancelledReceiveLosesNoItem) {
    Harness h;
    auto [tx, rx] = IntMpsc::channel(2);
    h.run(abort_parked_receiver(std::move(tx), std::make_shared<IntMpsc::Receiver>(std::move(rx))));
}

asio::awaitable<void> produce(IntMpsc::Sender tx, int producer, int count) {
    for (int i = 0; i < count; ++i) {
        auto awaited = co_await tx.send(producer * 1'000'000 + i);
        EXPECT_TRUE(awaited);
    }
}

asio::awaitable<void> consume_all(IntMpsc::Receiver rx, int producers, int count) {
    std::map<int, int> next;  // per producer: the next index expected
    int total = 0;
    for (;;) {
        std::optional<int> v = co_await rx.recv();
        if (!v)
            break;
        const int producer = *v / 1'000'000;
        const int index = *v % 1'000'000;
        EXPECT_EQ(index, next[producer]) << "producer " << producer;
        next[producer] = index + 1;
        ++total;
    }
    EXPECT_EQ(total, producers * count);
}

TEST(Mpsc, ManyProducersOnManyThreadsKeepPerProducerOrder) {
    constexpr int producers = 4;
    constexpr int count = 2000;
    Harness h;
    auto [tx, rx] = IntMpsc::channel(16);
    std::vector<std::thread> threads;
    // Two producers are coroutines on the pool, two are plain threads using try_send.
    for (int p = 0; p < 2; ++p)
        asio::co_spawn(h.io, produce(tx, p, count), asio::detached);
    for (int p = 2; p < producers; ++p)
        threads.emplace_back([tx, p] {
            for (int i = 0; i < count;) {
                SendStatus s = tx.try_send(p * 1'000'000 + i);
                ASSERT_NE(s, SendStatus::closed);
                if (s == SendStatus::ok)
                    ++i;
                else
                    std::this_thread::yield();
            }
        });
    { auto gone = std::move(tx); }
    h.run(consume_all(std::move(rx), producers, count), 4);
    for (auto& t : threads)
        t.join();
}

// A sender that holds a lock of its own queues under it and wakes the receivers once it has let
// go: a receiver parked on a bounded or a one-shot channel runs only once the held wake-ups are
// released, in the order they were queued, and a send that queued nothing wakes nobody.
// A call in place of a parked receiver: made once, on the thread that makes the channel readable, where the item is
// already there to take; never made for a receiver dropped first; not registered when an item waits already.
TEST(Mpsc, ACallWhenReadableIsMadeOnceOnTheThreadThatMakesTheChannelReadable) {
    enum class Then { send_two, drop_sender, drop_receiver_then_send };
    struct Case {
        const char* name;
        bool queued_before;
        Then then;
        bool registered;
        int calls;
        std::vector<int> taken;  // by the call
    };
    const Case cases[] = {
        {"two items sent: one call, the first item there", false, Then::send_two, true, 1, {2}},
        {"the last sender gone", false, Then::drop_sender, true, 1, {}},
        {"the receiver dropped first: never called", false, Then::drop_receiver_then_send, true, 0, {}},
        {"an item queued already: nothing registered", true, Then::send_two, false, 0, {}},
    };
    for (const Case& c : cases) {
        auto [tx, rx0] = IntMpsc::channel(4);
        std::optional<IntMpsc::Sender> sender(std::move(tx));
        std::optional<IntMpsc::Receiver> rx(std::move(rx0));
        if (c.queued_before) {
            ASSERT_EQ(sender->try_send(1), SendStatus::ok);
        }
        int calls = 0;
        std::thread::id called_on;
        std::vector<int> taken;
        const bool registered = rx->call_when_readable([&] {
            ++calls;
            called_on = std::this_thread::get_id();
            rx->try_recv_many(taken, 8);
        });
        EXPECT_EQ(registered, c.registered) << c.name;
        std::thread::id actor;
        std::thread other([&] {
            actor = std::this_thread::get_id();
            switch (c.then) {
                case Then::send_two:
                    (void)sender->try_send(2);
                    (void)sender->try_send(3);
                    break;
                case Then::drop_sender:
                    sender.reset();
                    break;
                case Then::drop_receiver_then_send:
                    rx.reset();
                    EXPECT_EQ(sender->try_send(2), SendStatus::closed);
                    break;
            }
        });
        other.join();
        EXPECT_EQ(calls, c.calls) << c.name;
        EXPECT_EQ(taken, c.taken) << c.name;
        if (calls > 0) {
            EXPECT_EQ(called_on, actor) << c.name;
        }
    }
}

// A waiter made once and parked again and again: completed once a park where the channel becomes readable (with
// an error where the receiver is dropped while it waits), not parked when an item waits already, and never
// completed once taken back.
TEST(Mpsc, AStandingWaiterIsCompletedOnceForEachParkUnlessTakenBack) {
    struct Counted final : detail::StandingWaiter {
        std::vector<boost::system::error_code> completions;
        void complete(boost::system::error_code ec, bool) override { completions.push_back(ec); }
    };
    enum class Step { park, take, send, take_back, drop_sender, drop_receiver };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<bool> parked;  // what each park returned
        std::vector<bool> taken_back;
        std::vector<boost::system::error_code> completions;
    };
    const boost::system::error_code ok;
    const boost::system::error_code aborted = boost::asio::error::operation_aborted;
    using enum Step;
    const Case cases[] = {
        {"two sends, one completion", {park, send, send}, {true}, {}, {ok}},
        {"parked again once the items are taken, completed again",
         {park, send, take_back, take, park, send},
         {true, true},
         {false},
         {ok, ok}},
        {"parked again with an item still there: not parked", {park, send, park}, {true, false}, {}, {ok}},
        {"taken back, then sent: not completed", {park, take_back, send, take_back}, {true}, {true, false}, {}},
        {"the last sender gone", {park, drop_sender}, {true}, {}, {ok}},
        {"the receiver dropped while it waits", {park, drop_receiver}, {true}, {}, {aborted}},
        {"an item queued already: not parked", {send, park, take_back}, {false}, {false}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Counted waiter;
        auto [tx, rx0] = IntMpsc::channel(4);
        std::optional<IntMpsc::Sender> sender(std::move(tx));
        std::optional<IntMpsc::Receiver> rx(std::move(rx0));
        std::vector<bool> parked;
        std::vector<bool> taken_back;
        int next = 0;
        for (const Step step : c.steps) {
            switch (step) {
                case park:
                    parked.push_back(rx->park_when_readable(waiter));
                    break;
                case take: {
                    std::vector<int> taken;
                    rx->try_recv_many(taken, 8);
                    break;
                }
                case send:
                    EXPECT_EQ(sender->try_send(next++), SendStatus::ok);
                    break;
                case take_back:
                    taken_back.push_back(waiter.take_back());
                    break;
                case drop_sender:
                    sender.reset();
                    break;
                case drop_receiver:
                    rx.reset();
                    break;
            }
        }
        EXPECT_EQ(parked, c.parked);
        EXPECT_EQ(taken_back, c.taken_back);
        EXPECT_EQ(waiter.completions, c.completions);
        if (rx) {
            EXPECT_FALSE(waiter.take_back()) << "still parked at the end";
        }
    }
}

TEST(HeldWakes, ReceiversRunOnlyOnceTheWakeUpsAreReleased) {
    struct Case {
        const char* name;
        bool second_full;  // the bounded channel's send finds it full: nothing is queued, nobody wakes
        bool filled;       // the bounded channel's item is made in its slot (try_send_filled)
    };
    for (const Case c : {Case{"both queued", false, false}, Case{"bounded one full", true, false},
                         Case{"both queued, filled", false, true}, Case{"bounded one full, filled", true, true}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [tx, rx] = IntMpsc::channel(1);
        auto [once_tx, once_rx] = Oneshot<int>::channel();
        if (c.second_full) {
            ASSERT_EQ(tx.try_send(0), SendStatus::ok);
        }
        std::vector<std::string> woke;
        if (!c.second_full)
            asio::co_spawn(io, [](IntMpsc::Receiver& r, std::vector<std::string>& out) -> asio::awaitable<void> {
                std::optional<int> v = co_await r.recv();
                out.push_back("bounded " + std::to_string(v.value_or(-1)));
            }(rx, woke), asio::detached);
        asio::co_spawn(io, [](Oneshot<int>::Receiver& r, std::vector<std::string>& out) -> asio::awaitable<void> {
            std::optional<int> v = co_await r.recv();
            out.push_back("one-shot " + std::to_string(v.value_or(-1)));
        }(once_rx, woke), asio::detached);
        io.poll();
        ASSERT_TRUE(woke.empty());
        {
            HeldWakes held;
            int value = 7;
            const SendStatus status = c.filled ? tx.try_send_filled([value](int& item) { item = value; }, held)
                                               : tx.try_send_keeping(value, held);
            EXPECT_EQ(status, c.second_full ? SendStatus::full : SendStatus::ok);
            EXPECT_TRUE(once_tx.send(8, held));
            io.restart();
            io.poll();
            EXPECT_TRUE(woke.empty()) << "a receiver ran before the wake-ups were released";
        }
        io.restart();
        io.poll();
        const std::vector<std::string> expected =
            c.second_full ? std::vector<std::string>{"one-shot 8"} : std::vector<std::string>{"bounded 7", "one-shot 8"};
        EXPECT_EQ(woke, expected);
    }
}

TEST(MpscDeathTest, ZeroCapacityIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(IntMpsc::channel(0), "capacity must be at least 1");
}

}  // namespace
}  // namespace support::async
