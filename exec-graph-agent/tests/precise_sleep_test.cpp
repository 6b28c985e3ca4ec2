// The precise-sleep service alone: a wake-up never comes before its deadline and comes once,
// a new request replaces the pending one, a pending request does not hold up the stop, and
// the spin is kept to its budget and runs only where it is seen to pay. What a
// wake-up sets off through the runtime's executor runs on the sleeper's thread, and work
// running there may destroy the sleeper.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exec-graph-agent/precise_sleep.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <memory>

#include "support/async/local_first.hpp"
#include "support/async/tests/runtime.hpp"

namespace exec_graph_connector::time_driver {
namespace {

using namespace std::chrono_literals;
using Clock = PreciseSleeper::Clock;

// Notes the time of every wake-up.
class Wakes {
public:
    void note() {
        std::lock_guard lock(mutex_);
        times_.push_back(Clock::now());
        cv_.notify_all();
    }
    // Waits (bounded) for `n` wake-ups in all and returns them.
    std::vector<Clock::time_point> wait_for(std::size_t n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return times_.size() >= n; });
        return times_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Clock::time_point> times_;
};

PreciseSleeper::Starter plain_thread() {
    return [](std::function<void()> body) { return std::thread(std::move(body)); };
}

TEST(PreciseSleeper, WakesOnceAndNeverBeforeTheDeadline) {
    // From a deadline already past to one past the initial margin and the share of the sleep.
    const std::vector<Clock::duration> distances = {-1ms, 0ms, 50us, 300us, 2ms, 30ms};
    for (Clock::duration distance : distances) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::microseconds>(distance).count());
        Wakes wakes;
        PreciseSleeper sleeper([&] { wakes.note(); });
        sleeper.start(plain_thread());
        const Clock::time_point due = Clock::now() + distance;
        sleeper.request(due);
        const std::vector<Clock::time_point> first = wakes.wait_for(1);
        ASSERT_EQ(first.size(), 1u);
        EXPECT_GE(first[0], due);
        // A request is answered once.
        EXPECT_EQ(wakes.wait_for(2, 50ms).size(), 1u);
    }
}

// The nearer request reaches the thread wherever it is: before it has read the far one, and once
// it blocks until the far deadline (a request from another thread has to wake it there).
TEST(PreciseSleeper, ANewRequestReplacesThePendingOne) {
    for (Clock::duration settle : {Clock::duration{}, Clock::duration{20ms}}) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(settle).count());
        Wakes wakes;
        PreciseSleeper sleeper([&] { wakes.note(); });
        sleeper.start(plain_thread());
        const Clock::time_point far = Clock::now() + 10s;
        sleeper.request(far);
        std::this_thread::sleep_for(settle);
        const Clock::time_point near = Clock::now() + 20ms;
        sleeper.request(near);
        const std::vector<Clock::time_point> woke = wakes.wait_for(1);
        ASSERT_EQ(woke.size(), 1u);
        EXPECT_GE(woke[0], near);
        EXPECT_LT(woke[0], far);
        // The far request was replaced: nothing more comes.
        EXPECT_EQ(wakes.wait_for(2, 100ms).size(), 1u);
    }
}

// A deadline just after the one the thread has woken for (two timers a few microseconds apart),
// asked for from the wake-up as the time driver does: below what two timed waits cost it is spun
// through, above it is slept for; either way it wakes once, and never before it is due.
TEST(PreciseSleeper, ADeadlineJustAfterAWakeUpComesOnceAndNeverEarly) {
    for (Clock::duration gap : {Clock::duration{1us}, Clock::duration{15us}, Clock::duration{40us},
                                Clock::duration{120us}, Clock::duration{1ms}}) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::microseconds>(gap).count());
        Wakes wakes;
        std::atomic<int> calls{0};
        Clock::time_point second_due{};
        PreciseSleeper* self = nullptr;
        PreciseSleeper sleeper([&] {
            if (calls.fetch_add(1) == 0) {
                second_due = Clock::now() + gap;
                self->request(second_due);
            }
            wakes.note();
        });
        self = &sleeper;
        sleeper.start(plain_thread());
        // The thread has measured a wait before the first request, so that a short sleep may be
        // spun through.
        for (int i = 0; i < 5000 && sleeper.wake_cost() == 0ns; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_GT(sleeper.wake_cost(), 0ns);
        sleeper.request(Clock::now() + 20ms);  // a wait long enough that the short ones may spin
        const std::vector<Clock::time_point> woke = wakes.wait_for(2);
        ASSERT_EQ(woke.size(), 2u);
        EXPECT_GE(woke[1], second_due);
        EXPECT_EQ(wakes.wait_for(3, 50ms).size(), 2u);
    }
}

// A later deadline replaces an earlier one too: the thread, blocked until the earlier, sleeps on.
TEST(PreciseSleeper, ALaterRequestPutsTheWakeUpOff) {
    Wakes wakes;
    PreciseSleeper sleeper([&] { wakes.note(); });
    sleeper.start(plain_thread());
    sleeper.request(Clock::now() + 100ms);
    std::this_thread::sleep_for(10ms);
    const Clock::time_point later = Clock::now() + 300ms;
    sleeper.request(later);
    const std::vector<Clock::time_point> woke = wakes.wait_for(1);
    ASSERT_EQ(woke.size(), 1u);
    EXPECT_GE(woke[0], later);
    EXPECT_EQ(wakes.wait_for(2, 100ms).size(), 1u);
}

// Requests take no lock: one made while the thread takes the last deadline for a wake-up, or
// while it runs that wake-up, is never lost. Each of a few threads asks for wake-ups already due,
// one after another as fast as they come, and sees a wake-up begin after each of its requests.
TEST(PreciseSleeper, ARequestRacingAWakeUpIsNeverLost) {
    std::atomic<std::uint64_t> begun{0};
    PreciseSleeper sleeper([&] { begun.fetch_add(1); });
    sleeper.start(plain_thread());
    constexpr int requesters = 3;
    constexpr int rounds = 300;
    std::atomic<int> lost{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < requesters; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                const std::uint64_t before = begun.load();
                sleeper.request(Clock::now());
                const Clock::time_point limit = Clock::now() + 5s;
                while (begun.load() == before && Clock::now() < limit) std::this_thread::yield();
                if (begun.load() == before) {
                    lost.fetch_add(1);
                    return;
                }
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_GE(begun.load(), std::uint64_t{rounds});
}

TEST(PreciseSleeper, StopsWithARequestPending) {
    Wakes wakes;
    {
        PreciseSleeper sleeper([&] { wakes.note(); });
        sleeper.start(plain_thread());
        sleeper.request(Clock::now() + 1h);
    }  // joins its thread at once, without waking
    EXPECT_TRUE(wakes.wait_for(1, 10ms).empty());
}

// The spin of a sleep costs on average a thousandth of the sleep, whatever a timed wait costs the
// thread; before a wait has been measured it does not spin.
TEST(PreciseSleeper, TheSpinCostsAThousandthOfTheSleepOnAverage) {
    struct Case {
        Clock::duration length;
        Clock::duration wake_cost;
        Clock::duration limit;
    };
    const std::vector<Case> cases = {
        {1s, 30us, 1ms},       // 1 Hz
        {100ms, 30us, 100us},  // 10 Hz
        {10ms, 30us, 10us},    // 100 Hz
        {10ms, 80us, 10us},    // a costly wake-up at 100 Hz
        {1ms, 30us, 1us},      // 1 kHz: too little to gain anything, so it does not spin
        {10ms, 0us, 0us},      // nothing measured yet
        {1s, 0us, 0us},        // nor for a long sleep
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(c.length).count()) + " us, wait " +
                     std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(c.wake_cost).count()) + " us");
        EXPECT_EQ(PreciseSleeper::spin_budget(c.length, c.wake_cost), c.limit);
    }
}

// A sleep wakes as far ahead as the timed waits seen let it within its spin's budget: had each of
// them been its wait, it would have spun for the budget on average, for nothing where a wait came
// later than the margin. Never less than the budget; just that before the window is full.
TEST(SpinJudge, WakesAsFarAheadAsTheBudgetLets) {
    using Nanos = std::chrono::nanoseconds;
    struct Case {
        const char* name;
        std::vector<Nanos> waits;  // how late each timed wait woke, oldest first
        Nanos budget;
        Nanos margin;
    };
    std::vector<Nanos> spread;  // 10 .. 160 us, newest first
    for (std::size_t i = SpinJudge::window; i > 0; --i) spread.push_back(Nanos(10us) * static_cast<int>(i));
    const std::vector<Case> cases = {
        {"every wait as late: the budget past it", std::vector<Nanos>(SpinJudge::window, 50us), 30us, 80us},
        {"two kinds of wait: within the later ones", [] {
             std::vector<Nanos> v;
             for (std::size_t i = 0; i < SpinJudge::window; ++i) v.push_back(i % 2 == 0 ? Nanos(20us) : Nanos(100us));
             return v;
         }(), 30us, 80us},
        {"a spread, in any order: among the earliest", spread, 5us, 45us},
        {"prompt wake-ups: the budget itself", std::vector<Nanos>(SpinJudge::window, 0us), 30us, 30us},
        {"no budget: no margin", std::vector<Nanos>(SpinJudge::window, 50us), 0us, 0us},
        {"too few waits yet: the budget", std::vector<Nanos>(SpinJudge::window - 1, 50us), 30us, 30us},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpinJudge judge;
        for (Nanos w : c.waits) judge.note_wait(w);
        const Nanos margin = judge.widest_margin(c.budget);
        EXPECT_EQ(margin, c.margin);
        if (c.waits.size() < SpinJudge::window || c.budget == Nanos{}) continue;
        // The average spin over the waits: within the budget at the margin, past it a microsecond wider.
        const auto spin = [&](Nanos m) {
            Nanos total{};
            for (Nanos w : c.waits) total += std::max(Nanos{}, m - w);
            return total / static_cast<int>(c.waits.size());
        };
        EXPECT_LE(spin(margin), c.budget);
        EXPECT_GT(spin(margin + 1us), c.budget);
    }
    // The window follows the machine: waits that turn prompt bring the margin in.
    SpinJudge judge;
    for (std::size_t i = 0; i < SpinJudge::window; ++i) judge.note_wait(200us);
    EXPECT_EQ(judge.widest_margin(30us), 230us);
    for (std::size_t i = 0; i < SpinJudge::window; ++i) judge.note_wait(10us);
    EXPECT_EQ(judge.widest_margin(30us), 40us);
    // ... and a spread that takes their places, in no order, reads as it does in a fresh window.
    for (std::size_t i = 0; i < SpinJudge::window; ++i) judge.note_wait(spread[(i * 7) % SpinJudge::window]);
    EXPECT_EQ(judge.widest_margin(5us), 45us);
}

// How far ahead a sleep wakes: the widest margin within its budget, never more than 1% of the sleep.
TEST(PreciseSleeper, WakesNoFurtherAheadThanAHundredthOfTheSleep) {
    SpinJudge judge;
    for (std::size_t i = 0; i < SpinJudge::window; ++i) judge.note_wait(50us);
    struct Case {
        Clock::duration length;
        Clock::duration budget;
        Clock::duration limit;
    };
    const std::vector<Case> cases = {
        {10ms, 10us, 60us},   // 100 Hz: within the budget, below the cap
        {10ms, 60us, 100us},  // a larger budget: the cap
        {1ms, 1us, 10us},     // 1 kHz: the cap
        {1s, 1ms, 1050us},    // 1 Hz: within the budget
        {10ms, 0us, 0us},     // nothing measured yet
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(c.length).count()) + " us");
        EXPECT_EQ(PreciseSleeper::spin_limit(c.length, c.budget, judge), c.limit);
    }
}

// The spin is judged by what it buys on the machine: the spun sleeps' median lateness against
// the timed waits' (a wake-up without the spin), over full windows of each.
TEST(SpinJudge, SpinsOnlyWhereSpunSleepsAreClearlyLessLate) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds wait_late;
        std::chrono::nanoseconds spun_late;
        std::size_t spun_samples;
        bool pays;
    };
    const std::vector<Case> cases = {
        {"late wake-ups, punctual spins", 60us, 2us, SpinJudge::window, true},
        {"a gain of exactly the least that counts", 30us, 20us, SpinJudge::window, true},
        {"prompt wake-ups: too little to gain", 3us, 1us, SpinJudge::window, false},
        {"a gain just short of the least that counts", 30us, 21us, SpinJudge::window, false},
        {"spins that lose the processor", 60us, 80us, SpinJudge::window, false},
        {"too few spun sleeps yet", 60us, 2us, SpinJudge::window - 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpinJudge judge;
        for (std::size_t i = 0; i < SpinJudge::window; ++i) judge.note_wait(c.wait_late);
        for (std::size_t i = 0; i < c.spun_samples; ++i) judge.note_spun(c.spun_late);
        EXPECT_EQ(judge.pays(), c.pays);
        // Where it pays every sleep that may spin long enough does; elsewhere one in `probe_every`
        // (a spin of 30 us in a sleep of 10 ms, above the cheap share).
        std::size_t spun = 0;
        for (unsigned i = 0; i < 4 * SpinJudge::probe_every; ++i) spun += judge.spin_next(30us, 30us, 10ms) ? 1 : 0;
        EXPECT_EQ(spun, c.pays ? 4 * SpinJudge::probe_every : 4u);
        // A cheap spin (costing at most a thousandth of its sleep on average, however far ahead it
        // wakes) is judged as any other once the window of spun sleeps is full; until then it is
        // always a probe.
        using Nanos = std::chrono::nanoseconds;
        for (const auto& [limit, length] : {std::pair<Nanos, Nanos>{30us, 30ms}, std::pair<Nanos, Nanos>{100us, 100ms},
                                            std::pair<Nanos, Nanos>{1ms, 1s}}) {
            SpinJudge fresh;
            for (std::size_t i = 0; i < SpinJudge::window; ++i) fresh.note_wait(c.wait_late);
            for (std::size_t i = 0; i < c.spun_samples; ++i) fresh.note_spun(c.spun_late);
            const bool judged = c.spun_samples >= SpinJudge::window;
            spun = 0;
            for (unsigned i = 0; i < 4 * SpinJudge::probe_every; ++i) spun += fresh.spin_next(8 * limit, limit, length) ? 1 : 0;
            EXPECT_EQ(spun, !judged || c.pays ? 4 * SpinJudge::probe_every : 4u);
            // Just above the cheap share, a sleep probes only one time in `probe_every` before then.
            SpinJudge dear;
            for (std::size_t i = 0; i < SpinJudge::window; ++i) dear.note_wait(c.wait_late);
            for (std::size_t i = 0; i < c.spun_samples; ++i) dear.note_spun(c.spun_late);
            spun = 0;
            for (unsigned i = 0; i < 4 * SpinJudge::probe_every; ++i)
                spun += dear.spin_next(8 * limit, limit + 1us, length) ? 1 : 0;
            EXPECT_EQ(spun, c.pays ? 4 * SpinJudge::probe_every : 4u);
        }
        // A sleep that wakes less than the least gain ahead never spins, not even as a probe,
        // however long the sleep and however little the spin costs.
        for (unsigned i = 0; i < 2 * SpinJudge::probe_every; ++i) {
            EXPECT_FALSE(judge.spin_next(9us, 9us, 10ms));
            EXPECT_FALSE(judge.spin_next(9us, 1us, 1s));
        }
    }
    // What the least gain asks of is how far ahead a sleep wakes, not what its spin costs: at
    // 100 Hz a spin of 10 us on average may wake 80 us ahead.
    SpinJudge fresh;
    EXPECT_TRUE(fresh.spin_next(80us, 10us - 1ns, 10ms));
    EXPECT_FALSE(fresh.spin_next(10us - 1ns, 10us - 1ns, 10ms));
}

// The judgement follows the machine: a spin that paid stops once most of the last spun sleeps
// are late, and starts again once they are punctual.
TEST(SpinJudge, FollowsTheMachine) {
    SpinJudge judge;
    for (std::size_t i = 0; i < SpinJudge::window; ++i) judge.note_wait(50us);
    for (std::size_t i = 0; i < SpinJudge::window; ++i) judge.note_spun(1us);
    ASSERT_TRUE(judge.pays());
    std::size_t late = 0;
    while (judge.pays() && late <= SpinJudge::window) {
        judge.note_spun(200us);
        ++late;
    }
    EXPECT_EQ(late, SpinJudge::window / 2);  // the median turns with the half
    for (std::size_t i = 0; i < SpinJudge::window; ++i) judge.note_spun(1us);
    EXPECT_TRUE(judge.pays());
    // Timed waits that turn prompt end it at the next spun sleep.
    for (std::size_t i = 0; i < SpinJudge::window; ++i) judge.note_wait(2us);
    judge.note_spun(1us);
    EXPECT_FALSE(judge.pays());
}

// A sleep shorter than what two timed waits cost is spun through whole, where it is at most 0.5%
// of the timed wait before it; nothing is before a wait has been measured.
TEST(PreciseSleeper, OnlyASleepShorterThanTwoWaitsCostIsSpunThrough) {
    struct Case {
        Clock::duration length;
        Clock::duration wake_cost;
        Clock::duration waited;
        bool brief;
    };
    const std::vector<Case> cases = {
        {20us, 30us, 1s, true},     // two timers 20 us apart, at 1 Hz
        {60us, 30us, 1s, true},     // as long as two waits cost
        {61us, 30us, 1s, false},    // just longer
        {1ms, 30us, 1s, false},     // a sleep at 1 kHz
        {10us, 0us, 1s, false},     // nothing measured yet
        {20us, 30us, 4ms, true},    // 0.5% of the wait before
        {20us, 30us, 3ms, false},   // more than that
        {900us, 5ms, 1ms, false},   // a cost far off (a wake-up held up): a sleep at 1 kHz still blocks
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(c.length).count()) + " us, wait " +
                     std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(c.wake_cost).count()) + " us after " +
                     std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(c.waited).count()) + " us");
        EXPECT_EQ(PreciseSleeper::brief(c.length, c.wake_cost, c.waited), c.brief);
    }
}

// Timed waits are measured as they happen: a sleeper knows what a wait costs it before its first
// request, from a wait of its own, and one whose first deadline leaves no time for that learns
// it from its sleeps.
TEST(PreciseSleeper, LearnsWhatATimedWaitCostsIt) {
    {
        Wakes wakes;
        PreciseSleeper sleeper([&] { wakes.note(); });
        sleeper.start(plain_thread());
        for (int i = 0; i < 5000 && sleeper.wake_cost() == 0ns; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_GT(sleeper.wake_cost(), 0ns);
        EXPECT_LT(sleeper.wake_cost(), 2ms) << "its wait of 1 ms cannot cost much more processor time than it lasts";
        EXPECT_TRUE(wakes.wait_for(1, 10ms).empty()) << "nothing was asked for";
    }
    Wakes wakes;
    PreciseSleeper sleeper([&] { wakes.note(); });
    sleeper.request(Clock::now() + 2ms);  // due before a wait of its own could end
    sleeper.start(plain_thread());
    for (std::size_t i = 1; i <= 5; ++i) {
        if (i > 1) sleeper.request(Clock::now() + 2ms);
        ASSERT_EQ(wakes.wait_for(i).size(), i);
    }
    EXPECT_GT(sleeper.wake_cost(), 0ns);
    EXPECT_LT(sleeper.wake_cost(), 2ms) << "a wait of 2 ms cannot cost more processor time than it lasts";
}

// Starts the body on a plain thread, tells `id` which, and `ended` once the body has returned.
PreciseSleeper::Starter noted_thread(std::promise<std::thread::id>& id, std::shared_ptr<std::promise<void>> ended) {
    return [&id, ended](std::function<void()> body) {
        std::thread t([body = std::move(body), ended] {
            body();
            ended->set_value();
        });
        id.set_value(t.get_id());
        return t;
    };
}

// A wake-up's work (what it posts through the runtime's executor, and what that posts in turn)
// runs on the sleeper's thread, not on a worker woken for it; the sleeper sleeps again after.
TEST(PreciseSleeper, WhatAWakeUpSetsOffRunsOnItsThread) {
    support::async::testing::Runtime runtime;
    const auto ex = support::async::local_first(runtime.io().get_executor());
    std::mutex mutex;
    std::vector<std::thread::id> ran;
    Wakes wakes;
    PreciseSleeper sleeper([&] {
        boost::asio::post(ex, [&] {
            boost::asio::post(ex, [&] {
                {
                    std::lock_guard lock(mutex);
                    ran.push_back(std::this_thread::get_id());
                }
                wakes.note();
            });
        });
    });
    std::promise<std::thread::id> id;
    auto ended = std::make_shared<std::promise<void>>();
    sleeper.start(noted_thread(id, ended));
    const std::thread::id sleeper_thread = id.get_future().get();
    for (std::size_t i = 1; i <= 3; ++i) {
        sleeper.request(Clock::now() + 2ms);
        ASSERT_EQ(wakes.wait_for(i).size(), i);
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(ran.size(), 3u);
    for (std::thread::id t : ran) EXPECT_EQ(t, sleeper_thread);
}

// Work on the sleeper's thread that destroys the sleeper (a timer's last firing ends the task that
// owns the driver) neither waits for itself nor ends the thread under it: the thread ends once
// that work has returned, and what it queued after goes to the workers.
TEST(PreciseSleeper, WorkOnItsThreadMayDestroyIt) {
    support::async::testing::Runtime runtime;
    const auto ex = support::async::local_first(runtime.io().get_executor());
    std::unique_ptr<PreciseSleeper> sleeper;
    std::promise<std::thread::id> after;
    // Its owner lets go of it only once its own call has returned, as the time driver does.
    std::promise<void> requested;
    auto requested_future = requested.get_future();
    sleeper = std::make_unique<PreciseSleeper>([&] {
        boost::asio::post(ex, [&] {
            boost::asio::post(ex, [&] { after.set_value(std::this_thread::get_id()); });
            requested_future.wait();
            sleeper.reset();
        });
    });
    std::promise<std::thread::id> id;
    auto ended = std::make_shared<std::promise<void>>();
    auto ended_future = ended->get_future();
    sleeper->start(noted_thread(id, ended));
    const std::thread::id sleeper_thread = id.get_future().get();
    sleeper->request(Clock::now() + 1ms);
    requested.set_value();
    ASSERT_EQ(ended_future.wait_for(10s), std::future_status::ready);
    auto after_future = after.get_future();
    ASSERT_EQ(after_future.wait_for(10s), std::future_status::ready);
    EXPECT_NE(after_future.get(), sleeper_thread);
    EXPECT_EQ(sleeper, nullptr);
}

}  // namespace
}  // namespace exec_graph_connector::time_driver
