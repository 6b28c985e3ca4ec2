// Subscribers slower than what comes: a full queue holds its link back, so that the router drops what the
// subscriber cannot take and the subscriber loses nothing itself; one that takes nothing holds up nothing.

#include "zenoh/tests/harness.hpp"

#include "support/tests/log_capture.hpp"

#include <algorithm>
#include <mutex>

namespace zenoh {
namespace {

using namespace testing;

// What a reader has taken, in order.
struct Taken {
    std::mutex mu;
    std::vector<std::string> payloads;

    std::size_t count() {
        std::lock_guard lock(mu);
        return payloads.size();
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mu);
        return payloads;
    }
};

// A payload of `size` bytes that starts with the text of `i` and a zero byte.
Bytes numbered(int i, std::size_t size) {
    Bytes payload(size, 'x');
    std::string tag = std::to_string(i);
    std::copy(tag.begin(), tag.end(), payload.begin());
    payload[tag.size()] = 0;
    return payload;
}

std::string number_of(const Bytes& payload) {
    auto end = std::find(payload.begin(), payload.end(), 0);
    return std::string(payload.begin(), end);
}

// Takes every sample, pausing after each: a reader slower than a burst. Owns the subscriber (it runs until
// the session closes, after the test body).
asio::awaitable<void> read_slowly(std::shared_ptr<Subscriber> sub, std::shared_ptr<Taken> taken,
                                  std::chrono::milliseconds pause) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        std::optional<Sample> s = co_await sub->recv();
        if (!s) co_return;
        {
            std::lock_guard lock(taken->mu);
            taken->payloads.push_back(number_of(s->payload));
        }
        timer.expires_after(pause);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

std::shared_ptr<Subscriber> shared_sub(support::Result<Subscriber> declared) {
    if (!declared) throw std::runtime_error(declared.error().message());
    return std::make_shared<Subscriber>(std::move(*declared));
}

std::vector<std::string> numbers(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
    return out;
}

struct SlowSubscriber : ::testing::Test {
    Runtime rt;
    std::shared_ptr<Session> router = rt.open(router_config());
    std::string endpoint = router->listening().at(0);
    std::shared_ptr<Session> publisher = rt.open(client_config(endpoint));

    std::shared_ptr<Session> client(std::chrono::milliseconds patience = Config{}.reader_patience,
                                    std::chrono::milliseconds lease = Config{}.lease) {
        Config c = client_config(endpoint);
        c.reader_patience = patience;
        c.lease = lease;
        return rt.open(c);
    }
    // Waits until the router routes `key` from the publishing client.
    void wait_for_route(const std::string& key) {
        auto probe = publisher->declare_publisher(key);
        ASSERT_TRUE(probe);
        ASSERT_TRUE(eventually([&] { return probe->matching_status(); }));
    }
};

TEST_F(SlowSubscriber, TakesABurstWholeThroughAQueueSmallerThanIt) {
    auto session = client();
    auto sub = shared_sub(session->declare_subscriber("slow/x", 4));
    wait_for_route("slow/x");
    auto taken = std::make_shared<Taken>();
    asio::co_spawn(rt.io(), read_slowly(sub, taken, 1ms), asio::detached);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(publisher->put("slow/x", to_bytes(std::to_string(i))));
    ASSERT_TRUE(eventually([&] { return taken->count() == 300; }, 20s)) << taken->count() << " taken";
    EXPECT_EQ(taken->all(), numbers(0, 300));
    EXPECT_EQ(sub->dropped(), 0u);
}

TEST_F(SlowSubscriber, OneThatTakesNothingHoldsUpNothingAndIsWaitedForOnceItReadsAgain) {
    auto session = client(50ms);
    auto stuck = shared_sub(session->declare_subscriber("stuck/x", 4));
    auto other = session->declare_subscriber("free/x");
    wait_for_route("stuck/x");
    wait_for_route("free/x");
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(publisher->put("stuck/x", to_bytes(std::to_string(i))));
    ASSERT_TRUE(publisher->put("free/x", to_bytes("after")));
    auto s = next(rt, *other);
    ASSERT_TRUE(s) << "the session went on past the subscriber that takes nothing";
    EXPECT_EQ(as_text(s->payload), "after");
    EXPECT_EQ(stuck->dropped(), 96u) << "its full queue lost what came after it";

    // It reads again: it gets what its queue kept, and a burst is held for it again.
    auto taken = std::make_shared<Taken>();
    asio::co_spawn(rt.io(), read_slowly(stuck, taken, 1ms), asio::detached);
    ASSERT_TRUE(eventually([&] { return taken->count() == 4; }));
    for (int i = 100; i < 200; ++i) ASSERT_TRUE(publisher->put("stuck/x", to_bytes(std::to_string(i))));
    ASSERT_TRUE(eventually([&] { return taken->count() == 104; }, 20s)) << taken->count() << " taken";
    std::vector<std::string> expected = numbers(0, 4);
    for (auto& n : numbers(100, 200)) expected.push_back(n);
    EXPECT_EQ(taken->all(), expected);
    EXPECT_EQ(stuck->dropped(), 96u);
}

TEST_F(SlowSubscriber, ALinkHeldForLongerThanItsLeaseStaysOpen) {
    // The lease binds both ends of the link, and both run in this process: a lease of 1 s was seen to run
    // out on a loaded machine, where the process went that long without sending its keepalive. What the
    // test shows is the order (held past the lease, still open), so the lease is 3 s and each pause a
    // tenth of it.
    constexpr std::chrono::milliseconds lease = 3s, pause = lease / 10;
    // A link closed and opened again may lose nothing, when the queue already held the rest: that it
    // stayed open shows in the log, which tells of every close.
    support::log::testing::LogCapture logs("info");
    auto session = client(5 * lease, lease);
    auto sub = shared_sub(session->declare_subscriber("held/x", 32));
    wait_for_route("held/x");
    auto taken = std::make_shared<Taken>();
    asio::co_spawn(rt.io(), read_slowly(sub, taken, pause), asio::detached);
    // Each wait for half the queue holds the link for 1.6 leases, the whole burst for four; the burst spans
    // several batches, so that a link closed meanwhile would lose the ones still unread.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(publisher->put("held/x", numbered(i, 16 * 1024)));
    ASSERT_TRUE(eventually([&] { return taken->count() == 40; }, 10 * 40 * pause)) << taken->count() << " taken";
    EXPECT_EQ(taken->all(), numbers(0, 40));
    EXPECT_EQ(sub->dropped(), 0u);
    EXPECT_EQ(session->connected(WhatAmI::router).size(), 1u);
    const std::vector<std::string> warnings = logs.at(support::log::Level::warn);
    EXPECT_TRUE(warnings.empty()) << warnings.front();
}

TEST(SlowSubscriberAtTheRouter, TheRouterDropsForTheHeldLinkAndKeepsTheOthersWhole) {
    Runtime rt;
    Config rc = router_config();
    rc.send_queue_bytes = 4u << 20;
    auto router = rt.open(rc);
    const std::string endpoint = router->listening().at(0);
    Config pc = client_config(endpoint);
    pc.send_queue_bytes = 64u << 20;  // the publisher itself drops nothing
    auto publisher = rt.open(pc);
    Config held = client_config(endpoint);
    held.reader_patience = 60s;  // its subscriber takes nothing for a while, and is waited for all along
    auto slow = rt.open(held);
    auto fast = rt.open(client_config(endpoint));
    auto slow_sub = shared_sub(slow->declare_subscriber("shed/x", 4));
    auto fast_sub = fast->declare_subscriber("shed/x", 1024);
    // The publisher's matching status says only that some subscriber is routed. Each subscriber's session
    // declares a probe of its own after its subscriber; a session's declarations reach the router in order,
    // so once both probes are routed both subscribers are, and neither misses the first samples.
    auto slow_probe = slow->declare_subscriber("shed-probe/slow", 1);
    auto fast_probe = fast->declare_subscriber("shed-probe/fast", 1);
    ASSERT_TRUE(slow_probe && fast_probe);
    auto pub = publisher->declare_publisher("shed/x");
    auto slow_routed = publisher->declare_publisher("shed-probe/slow");
    auto fast_routed = publisher->declare_publisher("shed-probe/fast");
    ASSERT_TRUE(pub && slow_routed && fast_routed);
    ASSERT_TRUE(eventually([&] {
        return pub->matching_status() && slow_routed->matching_status() && fast_routed->matching_status() &&
               router->connected(WhatAmI::client).size() == 3;
    }));
    // 640 samples of 32 KiB, 20 MiB in all: many times what the held link's socket and queue take
    const int n = 640;
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(pub->put(numbered(i, 32 * 1024)));
        std::this_thread::sleep_for(1ms);
    }
    for (int i = 0; i < n; ++i) {
        auto s = next(rt, *fast_sub);
        ASSERT_TRUE(s) << "the fast subscriber lost sample " << i;
        ASSERT_EQ(number_of(s->payload), std::to_string(i));
    }
    // The held subscriber reads now: what its queue, its socket and the router's queue for it kept, in order.
    std::vector<int> got;
    for (;;) {
        auto s = next(rt, *slow_sub, 1s);
        if (!s) break;
        got.push_back(std::stoi(number_of(s->payload)));
    }
    EXPECT_EQ(slow_sub->dropped(), 0u) << "nothing was lost at the subscriber's own queue";
    ASSERT_GE(got.size(), 4u);
    EXPECT_LT(got.size(), std::size_t{n} / 2) << "the router dropped what the held link could not take";
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 4), (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace zenoh
