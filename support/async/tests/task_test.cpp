#include "support/async/task.hpp"

#include "support/async/mpsc.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/tests/harness.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace support::async {
namespace {

using harness::Harness;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sets a flag when the coroutine frame holding it is destroyed, however the coroutine ends.
struct AtomicEndGuard {
    std::shared_ptr<std::atomic<bool>> ended;
    ~AtomicEndGuard() { *ended = true; }
};

asio::awaitable<int> sleep_then(std::chrono::milliseconds d, int value) {
    co_await harness::pause_for(d);
    co_return value;
}

asio::awaitable<int> throw_after(std::chrono::milliseconds d) {
    co_await harness::pause_for(d);
    throw std::runtime_error("sensor unplugged");
}

asio::awaitable<void> sleep_forever(std::shared_ptr<std::atomic<bool>> ended) {
    AtomicEndGuard guard{std::move(ended)};
    co_await harness::pause_for(1h);
}

// Never parks on a cancellable operation: it only yields to the executor, over and over.
asio::awaitable<int> yield_forever(std::shared_ptr<std::atomic<int>> rounds) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        co_await asio::post(ex, asio::use_awaitable);
        ++*rounds;
    }
}

// Catches its cancellation and still delivers a value.
asio::awaitable<int> shrug_off_cancellation() {
    try {
        co_await harness::pause_for(1h);
    } catch (const boost::system::system_error&) {
    }
    co_return 42;
}

asio::awaitable<void> join_outcomes(asio::any_io_executor ex) {
    auto value = spawn(ex, sleep_then(1ms, 7));
    auto failed = spawn(ex, throw_after(1ms));
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto aborted = spawn(ex, sleep_forever(ended));
    auto rounds = std::make_shared<std::atomic<int>>(0);
    auto busy = spawn(ex, yield_forever(rounds));
    auto stubborn = spawn(ex, shrug_off_cancellation());

    // (Results are awaited into locals: g++ 12 mishandles temporaries beside a co_await in one expression.)
    const TaskResult<int> value_result = co_await value.join();
    EXPECT_EQ(value_result, TaskResult<int>(7));
    const TaskResult<int> failed_result = co_await failed.join();
    EXPECT_EQ(failed_result, TaskResult<int>(std::unexpected(TaskError{TaskError::Kind::failed, "sensor unplugged"})));

    co_await harness::pause_for(2ms);
    EXPECT_FALSE(aborted.is_finished());
    aborted.abort();
    const TaskResult<void> aborted_result = co_await aborted.join();
    EXPECT_EQ(aborted_result, TaskResult<void>(std::unexpected(TaskError{TaskError::Kind::cancelled, {}})));
    EXPECT_TRUE(*ended);

    // A task that never parks on a cancellable operation ends at its next suspension.
    while (*rounds < 3)
        co_await harness::pause_for(1ms);
    busy.abort();
    auto busy_result = co_await busy.join();
    EXPECT_FALSE(busy_result.has_value());
    if (!busy_result) {
        EXPECT_EQ(busy_result.error().message(), "task was cancelled");
    }

    co_await harness::pause_for(1ms);
    stubborn.abort();
    const TaskResult<int> stubborn_result = co_await stubborn.join();
    EXPECT_EQ(stubborn_result, TaskResult<int>(42));

    // Aborting a finished task changes nothing.
    auto done = spawn(ex, sleep_then(0ms, 1));
    {
        auto until_done = [&done] { return done.is_finished(); };
        auto awaited = co_await harness::eventually(std::move(until_done));
        EXPECT_TRUE(awaited);
    }
    done.abort();
    const TaskResult<int> done_result = co_await done.join();
    EXPECT_EQ(done_result, TaskResult<int>(1));
}

TEST(JoinHandle, JoinGivesTheValueTheFailureOrCancelled) {
    Harness h;
    h.run(join_outcomes(h.executor()), 2);
}

TEST(JoinHandle, AbortBeforeTheTaskFirstRunsCancelsIt) {
    Harness h;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto handle = spawn(h.executor(), sleep_forever(ended));
    handle.abort();
    h.run([](JoinHandle<void> j) -> asio::awaitable<void> {
        auto r = co_await j.join();
        EXPECT_FALSE(r.has_value());
    }(std::move(handle)));
    EXPECT_TRUE(*ended);
}

TEST(JoinHandle, DroppingTheHandleAbortsUnlessDetached) {
    Harness h;
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    auto detached = std::make_shared<std::atomic<bool>>(false);
    { auto handle = spawn(h.executor(), sleep_forever(dropped)); }
    spawn(h.executor(), sleep_forever(detached)).detach();
    h.run([](std::shared_ptr<std::atomic<bool>> d) -> asio::awaitable<void> {
        for (int i = 0; i < 1000 && !*d; ++i)
            co_await harness::pause_for(1ms);
    }(dropped));
    EXPECT_TRUE(*dropped);
    EXPECT_FALSE(*detached);
}

// Waits for its value; a negative one makes it fail.
asio::awaitable<int> value_or_throw(Oneshot<int>::Receiver rx) {
    auto v = co_await rx.recv();
    if (v.value_or(-1) < 0)
        throw std::runtime_error("sensor unplugged");
    co_return *v;
}

asio::awaitable<void> finishing_order(asio::any_io_executor ex) {
    TaskSet<int> set(ex);
    const bool got_any = (co_await set.join_next()).has_value();
    EXPECT_FALSE(got_any);
    std::vector<Oneshot<int>::Sender> txs;
    for (int i = 0; i < 3; ++i) {
        auto [tx, rx] = Oneshot<int>::channel();
        txs.push_back(std::move(tx));
        set.spawn(value_or_throw(std::move(rx)));
    }
    EXPECT_EQ(set.size(), 3u);
    // The tasks finish in the order 2, 0 (failing), 1: join_next follows the finishing order, not the spawning.
    std::vector<std::string> got;
    for (auto [index, value] : {std::pair{2, 20}, std::pair{0, -1}, std::pair{1, 10}}) {
        txs[index].send(value);
        auto r = co_await set.join_next();
        if (!r) {
            ADD_FAILURE() << "set empty too early";
            co_return;
        }
        got.push_back(*r ? std::to_string(**r) : r->error().message());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"20", "task failed: sensor unplugged", "10"}));
    EXPECT_TRUE(set.empty());
    const bool got_more = (co_await set.join_next()).has_value();
    EXPECT_FALSE(got_more);
}

TEST(TaskSet, JoinNextYieldsResultsInFinishingOrderThenNothing) {
    Harness h;
    h.run(finishing_order(h.executor()), 2);
}

asio::awaitable<void> wait_for_flags(std::vector<std::shared_ptr<std::atomic<bool>>> flags) {
    for (int i = 0; i < 1000; ++i) {
        bool all = true;
        for (const auto& f : flags)
            all = all && *f;
        if (all)
            co_return;
        co_await harness::pause_for(1ms);
    }
}

TEST(TaskSet, DestroyingTheSetCancelsItsTasks) {
    Harness h;
    std::vector<std::shared_ptr<std::atomic<bool>>> ended;
    {
        TaskSet<void> set(h.executor());
        for (int i = 0; i < 3; ++i) {
            ended.push_back(std::make_shared<std::atomic<bool>>(false));
            set.spawn(sleep_forever(ended.back()));
        }
    }
    h.run(wait_for_flags(ended), 2);
    for (const auto& e : ended)
        EXPECT_TRUE(*e);
}

// Notes whether each of its resumptions ran on `serial`, then waits to be cancelled.
asio::awaitable<void> on_serial_until_cancelled(asio::strand<asio::any_io_executor> serial,
                                                std::shared_ptr<std::atomic<int>> off_strand,
                                                std::shared_ptr<std::atomic<bool>> ended) {
    AtomicEndGuard guard{std::move(ended)};
    for (int i = 0; i < 20; ++i) {
        if (!serial.running_in_this_thread()) ++*off_strand;
        co_await harness::pause_for(1ms);
    }
    if (!serial.running_in_this_thread()) ++*off_strand;
    co_await harness::pause_for(1h);
}

// A task started on an executor that already runs one thing at a time runs on it, and the set's
// destruction cancels it there.
TEST(TaskSet, ATaskOnASerialExecutorRunsOnItAndIsCancelledThere) {
    Harness h;
    auto serial = asio::make_strand(h.executor());
    auto off_strand = std::make_shared<std::atomic<int>>(0);
    std::vector<std::shared_ptr<std::atomic<bool>>> ended{std::make_shared<std::atomic<bool>>(false),
                                                          std::make_shared<std::atomic<bool>>(false)};
    {
        TaskSet<void> set(h.executor());
        for (const auto& e : ended) set.spawn_on_serial(serial, on_serial_until_cancelled(serial, off_strand, e));
        h.run(harness::pause_for(100ms), 2);
        EXPECT_FALSE(*ended[0]) << "cancelled before the set went";
    }
    h.io.restart();
    h.run(wait_for_flags(ended), 2);
    for (const auto& e : ended)
        EXPECT_TRUE(*e);
    EXPECT_EQ(*off_strand, 0);
}

asio::awaitable<int> wait_for_value(Oneshot<int>::Receiver rx) {
    auto v = co_await rx.recv();
    co_return v.value_or(-1);
}

// Delivers the values it receives through the set's outlet, one by one, and lives on.
asio::awaitable<int> relay_values(TaskSet<int>::Outlet out, std::shared_ptr<Mpsc<int>::Receiver> rx) {
    for (;;) {
        std::optional<int> v = co_await rx->recv();
        if (!v) co_return -1;
        out.deliver(*v);
    }
}

// A result taken from a set: its value, or -100 for an empty set or a failed task.
int value_of(const std::optional<TaskResult<int>>& r) { return r && *r ? **r : -100; }

// What a task delivers through the outlet reaches join_next in the order delivered, between
// the results of tasks that finish, while the delivering task goes on running; only spawns
// count as started tasks.
asio::awaitable<void> outlet_deliveries(asio::any_io_executor ex) {
    TaskSet<int> set(ex);
    auto [tx, rx] = Mpsc<int>::channel(8);
    set.spawn(relay_values(set.outlet(), std::make_shared<Mpsc<int>::Receiver>(std::move(rx))));
    auto [done_tx, done_rx] = Oneshot<int>::channel();
    set.spawn(wait_for_value(std::move(done_rx)));
    EXPECT_EQ(set.started(), 2u);
    std::vector<int> got;
    for (int v : {10, 11, 12}) {
        EXPECT_EQ(tx.try_send(v), SendStatus::ok);
    }
    for (int i = 0; i < 5; ++i) {
        if (i == 3) {
            done_tx.send(99);
        }
        if (i == 4) {
            EXPECT_EQ(tx.try_send(13), SendStatus::ok);
        }
        auto r = co_await set.join_next();
        got.push_back(value_of(r));
    }
    EXPECT_EQ(got, (std::vector<int>{10, 11, 12, 99, 13}));
    EXPECT_EQ(set.size(), 1u) << "the relaying task runs on";
    EXPECT_EQ(set.started(), 2u);
    { auto gone = std::move(tx); }
    auto last = co_await set.join_next();
    EXPECT_EQ(value_of(last), -1) << "the relaying task's own result comes last";
    auto none = co_await set.join_next();
    EXPECT_FALSE(none.has_value());
}

TEST(TaskSet, AnOutletDeliversFromATaskThatGoesOn) {
    Harness h;
    h.run(outlet_deliveries(h.executor()), 2);
}

// Results wait in a ring: rounds of deliveries and takes that leave it wrapped (its oldest result behind its
// newest in the room) and then fill it past its room, so that it grows while wrapped. Every result comes out in
// delivery order, and those still waiting when the set goes are released with it.
asio::awaitable<void> outlet_rounds(asio::any_io_executor ex, std::vector<std::shared_ptr<int>>& untaken) {
    struct Round {
        int delivered;
        int taken;
    };
    const Round rounds[] = {{3, 2}, {3, 3}, {6, 2}, {9, 10}, {1, 2}, {17, 12}, {4, 0}};
    TaskSet<std::shared_ptr<int>> set(ex);
    const auto out = set.outlet();
    int next_delivered = 0;
    int next_taken = 0;
    for (const Round& round : rounds) {
        for (int i = 0; i < round.delivered; ++i) {
            auto value = std::make_shared<int>(next_delivered++);
            untaken.push_back(value);
            out.deliver(std::move(value));
        }
        for (int i = 0; i < round.taken; ++i) {
            auto r = co_await set.join_next();
            EXPECT_TRUE(r && *r);
            if (!r || !*r) co_return;
            EXPECT_EQ(***r, next_taken++);
        }
        EXPECT_EQ(set.size(), static_cast<std::size_t>(next_delivered - next_taken));
    }
    untaken.erase(untaken.begin(), untaken.begin() + next_taken);
}

TEST(TaskSet, AnOutletsWaitingResultsComeOutInOrderAcrossGrowthAndGoWithTheSet) {
    Harness h;
    std::vector<std::shared_ptr<int>> untaken;
    h.run(outlet_rounds(h.executor(), untaken), 2);
    ASSERT_EQ(untaken.size(), 12u);  // 43 delivered, 31 taken
    for (const auto& v : untaken) EXPECT_EQ(v.use_count(), 1) << "result " << *v << " kept after the set went";
}

TEST(TaskSet, WhatIsDeliveredOnceTheSetIsGoneIsDropped) {
    Harness h;
    std::optional<TaskSet<std::shared_ptr<int>>::Outlet> out;
    {
        TaskSet<std::shared_ptr<int>> set(h.executor());
        out.emplace(set.outlet());
    }
    auto value = std::make_shared<int>(1);
    out->deliver(value);
    EXPECT_EQ(value.use_count(), 1) << "kept for a set that nobody can join";
}


asio::awaitable<void> join_until_empty(TaskSet<int>& set, std::vector<int>& got) {
    for (;;) {
        auto r = co_await set.join_next();
        if (!r)
            co_return;
        got.push_back(r->value_or(-1));
    }
}

// Two coroutines wait in join_next on one set: every result reaches exactly one of them, and once the
// set's last task has ended, the one still waiting learns that the set is empty.
asio::awaitable<void> two_joiners(asio::any_io_executor ex) {
    TaskSet<int> set(ex);
    auto [tx, rx] = Oneshot<int>::channel();
    set.spawn(wait_for_value(std::move(rx)));  // the set's only task, until it is sent its value
    std::vector<int> got_a;
    std::vector<int> got_b;
    auto a = spawn(ex, join_until_empty(set, got_a));
    auto b = spawn(ex, join_until_empty(set, got_b));
    co_await harness::pause_for(5ms);  // both wait
    const auto out = set.outlet();
    for (int v : {1, 2, 3})
        out.deliver(v);
    co_await harness::pause_for(5ms);  // both wait again
    tx.send(4);
    const bool a_joined = co_await harness::joined_ok(a);
    const bool b_joined = co_await harness::joined_ok(b);
    EXPECT_TRUE(a_joined);
    EXPECT_TRUE(b_joined);
    EXPECT_FALSE(got_a.empty());
    EXPECT_FALSE(got_b.empty());
    std::vector<int> got = got_a;
    got.insert(got.end(), got_b.begin(), got_b.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(set.empty());
}

TEST(TaskSet, ResultsReachOneOfTwoJoinersEachAndTheSetsEndReachesBoth) {
    Harness h;
    h.run(two_joiners(h.executor()), 1);
}

asio::awaitable<void> results_from_other_threads(asio::any_io_executor ex, std::vector<Oneshot<int>::Receiver> rxs) {
    TaskSet<int> set(ex);
    for (auto& rx : rxs)
        set.spawn(wait_for_value(std::move(rx)));
    int sum = 0;
    int count = 0;
    for (;;) {
        auto r = co_await set.join_next();
        if (!r)
            break;
        EXPECT_TRUE(r->has_value());
        sum += r->value_or(0);
        ++count;
    }
    EXPECT_EQ(count, 50);
    EXPECT_EQ(sum, 50 * 49 / 2);
}

TEST(TaskSet, TasksWokenFromOtherThreadsAllReachJoinNext) {
    Harness h;
    std::vector<Oneshot<int>::Sender> txs;
    std::vector<Oneshot<int>::Receiver> rxs;
    for (int i = 0; i < 50; ++i) {
        auto [tx, rx] = Oneshot<int>::channel();
        txs.push_back(std::move(tx));
        rxs.push_back(std::move(rx));
    }
    std::thread sender([txs = std::move(txs)]() mutable {
        for (int i = 0; i < 50; ++i)
            txs[i].send(i);
    });
    h.run(results_from_other_threads(h.executor(), std::move(rxs)), 4);
    sender.join();
}

}  // namespace
}  // namespace support::async
