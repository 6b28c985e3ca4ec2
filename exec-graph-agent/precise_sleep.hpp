#pragma once
// The time driver's precise-sleep service: one operating-system thread that calls a wake-up
// function once a requested point of the monotonic clock has passed. A new request replaces
// the one pending.
//
// The thread blocks as a plain absolute sleep does, in one system call to a point of the
// monotonic clock (a futex wait on a word that each new request changes, so that the request
// still reaches it, with no condition variable's bookkeeping; a request is a store and that
// change, with no lock handed back and forth between the thread and who asks), with
// its timer slack lowered to a nanosecond, so the kernel wakes it when asked rather than up to
// 50 us later. What is left of the kernel's wake-up latency can be covered by a
// short spin, where it pays (below): the thread asks to be woken `margin` before the deadline and
// spins from there until the deadline has passed, in place: a yield there could hand the
// processor to another thread for a whole time slice, just when the spin is to end, and the
// spin's budget and cap bound what it keeps from other threads. The margin follows the wake-ups it measures
// (each timed wait's overshoot): a wake-up later than it raises it by half the difference (at
// least `margin_rise`), and each that is earlier lowers it a little, so it settles where few
// wake-ups overshoot it; it stays between `min_margin` and `max_margin`.
//
// The spin costs little beside what the sleep costs anyway (waking from a timed block is itself
// expensive on a virtual machine: tens of microseconds of processor time, which the thread
// measures): the spin of a sleep costs on average at most a thousandth of the sleep
// (`cheap_spin_divisor`), its budget (`spin_budget`), and none before the thread has measured a
// timed wait. The thread thus costs at most what a plain loop of absolute sleeps costs plus a
// tenth of a percent of a core; where wake-ups come later than the spin can cover, it makes them
// that much less late.
//
// The budget is an average, not each sleep's spin: a wake-up that comes late spins for less
// than the thread woke ahead for, or not at all. The thread wakes as far ahead as the timed
// waits it has seen let it within the budget (`SpinJudge::widest_margin`): where wake-ups
// rarely come less than 50 us after their target, a budget of 10 us lets the thread wake 60 us
// ahead; it then spins for 10 us at most, mostly not at all, and every wake-up is that much less
// late. One sleep's spin lasts at most `spin_cap_divisor`'s share of it (1%), so that timed
// waits seen on a quiet stretch can never make the thread spin for long when the machine changes.
//
// Otherwise it spins only where spinning is seen to pay on the machine it runs on
// (`SpinJudge`): the lateness of its sleeps that spun is set against that of its timed waits,
// which is what a wake-up without the spin has (a plain absolute sleep's). Where the spun
// sleeps are not clearly less late, or the spin a sleep may have is too short to make them so,
// the thread only blocks, to the deadline itself, and spins in one sleep of
// `SpinJudge::probe_every` to keep measuring. A spin of at most a thousandth of its sleep is a
// probe every time until the judge has a window of spun sleeps: judging at one probe in 32
// would take minutes of sleeps at one a second, and such a spin costs next to nothing; the
// judge then decides for it as for any other (a spin can still lose the processor on a busy
// core, where the kernel preempts it).
//
// A sleep no longer than what two timed waits cost the thread (a deadline just after the one it
// has woken for: two timers a few microseconds apart) is spun through in place, without
// yielding: it costs little more than a sleep that blocks (a wait's cost), and blocking would
// wake it later, by the wait's own lateness. Such a spin lasts at most 0.5% of the wait before it.
//
// The thread learns before its first request what a timed wait costs it (one measured wait of
// `first_wait`), so that the first sleep may spin as the later ones do. It also sets up its
// allocator then: a new thread's first allocation of each size makes the allocator's state
// for it (a heap of its own, a fresh page for each size class: system calls and page faults,
// some 150 us on a virtual machine), which the first firing's work would otherwise pay for,
// late. The thread keeps a block of each small size (`warm_sizes`) for its life, so that
// those pages stay its own.
//
// What a wake-up sets off through a `support::async::LocalFirstExecutor` (the runtime's
// executor: the tasks that wait for the timers that fell due) runs on this thread once the
// wake-up function has returned, rather than waking a worker for it, for `local_budget` at most
// or until the next deadline; what is left then goes to the workers. A firing thus costs one
// wake-up from sleep, the floor's. The sleeper may be destroyed from work that runs here: the
// thread then ends once that work returns, and hands what is left of it to the workers.
#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace exec_graph_connector::time_driver {

// Whether a sleeper's spin makes its wake-ups more punctual on this machine. It keeps the
// lateness of the last `window` timed waits (how far past its target each one woke: a wake-up
// without the spin is that late) and of the last `window` sleeps that spun (how far past the
// deadline they ended), and judges by their medians: the spin pays when the spun sleeps are at
// least `min_gain` less late. A gain below that is lost in what a firing's own work adds to
// its lateness, and within what the floor's median itself moves between two runs on a shared
// machine. Until both windows are full the spin is taken not to pay.
class SpinJudge {
public:
    using Nanos = std::chrono::nanoseconds;
    static constexpr std::size_t window = 16;
    static constexpr Nanos min_gain{std::chrono::microseconds(10)};
    // A sleep in this many spins while the spin does not pay, so that its lateness is still known.
    static constexpr unsigned probe_every = 32;

    // A spin of at most this share of its sleep (0.1%) is cheap.
    static constexpr int cheap_divisor = 1000;

    // Whether the next sleep, of `length`, spins, given how far ahead of its deadline it may wake
    // (`reach`) and what its spin costs on average (`cost`): never one that wakes less than
    // `min_gain` ahead, which cannot gain that much; always while spinning pays; else as a probe:
    // a cheap one always until the window of spun sleeps is full, any other one in `probe_every`.
    [[nodiscard]] bool spin_next(Nanos reach, Nanos cost, Nanos length);
    // How far ahead of its deadline a sleep may wake so that, had each of the window's timed
    // waits been that sleep's, its spin (the margin less the wait's lateness, where that is
    // less) would have lasted `budget` on average: the widest margin within the budget. Never
    // less than the budget itself, which no spin can outlast; just that until the window is full,
    // and none for a budget of zero.
    [[nodiscard]] Nanos widest_margin(Nanos budget) const;
    // A timed wait woke `overshoot` past its target.
    void note_wait(Nanos overshoot);
    // A sleep that spun ended `lateness` past its deadline.
    void note_spun(Nanos lateness);
    [[nodiscard]] bool pays() const noexcept { return pays_; }

private:
    // The last `window` samples, also kept in order: a sample taken in moves the ones past it
    // along by one, so that the median and the margin read them without sorting.
    struct Window {
        std::array<Nanos, window> samples{};  // as written; the next goes to count % window
        std::array<Nanos, window> sorted{};   // the same, in order: the first min(count, window)
        std::size_t count = 0;                // written so far
        void add(Nanos v) noexcept;
        [[nodiscard]] bool full() const noexcept { return count >= window; }
        [[nodiscard]] Nanos median() const noexcept { return sorted[window / 2]; }  // of a full window
    };
    Window waits_;
    Window spins_;
    unsigned sleeps_ = 0;
    bool pays_ = false;
};

class PreciseSleeper {
public:
    using Clock = std::chrono::steady_clock;
    // Runs `body` on a new thread and returns it; throws std::system_error when it cannot.
    using Starter = std::function<std::thread(std::function<void()> body)>;

    static constexpr std::chrono::nanoseconds initial_margin{std::chrono::microseconds(200)};
    static constexpr std::chrono::nanoseconds min_margin{std::chrono::microseconds(5)};
    static constexpr std::chrono::nanoseconds max_margin{std::chrono::milliseconds(2)};
    // A wake-up later than the margin raises it by half the difference, at least `margin_rise`;
    // one earlier lowers it by `margin_rise / margin_fall_ratio`.
    static constexpr std::chrono::nanoseconds margin_rise{std::chrono::microseconds(25)};
    static constexpr int margin_fall_ratio = 1000;
    // The spin of a sleep costs on average at most its length divided by this (a thousandth),
    // none before a timed wait has been measured ...
    static constexpr int cheap_spin_divisor = SpinJudge::cheap_divisor;
    // ... and any one sleep's spin lasts at most its length divided by this (1%).
    static constexpr int spin_cap_divisor = 100;
    // What a timed wait costs the thread: the first `wake_cost_weight` waits are measured and
    // averaged; from then on one wait in `wake_cost_sample` is, and moves the cost by
    // `1 / wake_cost_weight` of the difference.
    static constexpr int wake_cost_weight = 8;
    static constexpr unsigned wake_cost_sample = 16;
    // A sleep no longer than this many timed waits cost is spun through without blocking: it
    // costs little more than a sleep that blocks (a wait's cost). It also lasts at most
    // `spin_share_divisor`'s share of the timed wait before it: a measured cost that is far
    // off (a wait whose wake-up the host held up) can thus never make the thread spin through
    // every sleep, and it still blocks, and measures, in between.
    static constexpr int brief_waits = 2;
    static constexpr int spin_share_divisor = 200;
    // The measured wait the thread makes before its first request (a request cuts it short).
    static constexpr std::chrono::nanoseconds first_wait{std::chrono::milliseconds(1)};
    // The blocks the thread keeps: one of each size from 8 bytes up to `warm_limit`, in steps of
    // an eighth (finer than an allocator's size classes, a quarter of a power of two).
    static constexpr std::size_t warm_limit = 4096;
    // How long the thread runs the work a wake-up set off before it hands the rest to the workers.
    static constexpr std::chrono::nanoseconds local_budget{std::chrono::microseconds(500)};

    // How long the spin of a sleep of `length` may last on average: a thousandth of it, or none
    // while no timed wait has been measured (`wake_cost` zero).
    [[nodiscard]] static std::chrono::nanoseconds spin_budget(std::chrono::nanoseconds length,
                                                              std::chrono::nanoseconds wake_cost);
    // How far ahead of the deadline a sleep of `length` with that budget wakes at most, `judge`
    // having seen the thread's timed waits: the widest margin within the budget, up to the cap.
    [[nodiscard]] static std::chrono::nanoseconds spin_limit(std::chrono::nanoseconds length,
                                                             std::chrono::nanoseconds budget, const SpinJudge& judge) {
        return std::min(length / spin_cap_divisor, judge.widest_margin(budget));
    }
    // Whether a sleep of `length` is spun through whole, the last timed wait having lasted
    // `waited` (never before a wait has been measured).
    [[nodiscard]] static bool brief(std::chrono::nanoseconds length, std::chrono::nanoseconds wake_cost,
                                    std::chrono::nanoseconds waited) {
        return length <= brief_waits * wake_cost && length * spin_share_divisor <= waited;
    }

    // `wake` is called on the sleeper's thread, without its lock held.
    explicit PreciseSleeper(std::function<void()> wake);
    PreciseSleeper(const PreciseSleeper&) = delete;
    PreciseSleeper& operator=(const PreciseSleeper&) = delete;
    // Stops the thread and joins it (from the thread itself: lets it end by itself).
    ~PreciseSleeper();

    // Starts the thread; lets the starter's std::system_error through.
    void start(const Starter& starter);

    // Wakes once `deadline` has passed (at once if it has already); replaces any earlier request.
    void request(Clock::time_point deadline);

    // How far before a deadline the thread now asks to be woken, before the spin's limit.
    [[nodiscard]] std::chrono::nanoseconds margin() const;
    // The processor time one timed wait costs the thread, as measured so far (zero before the first).
    [[nodiscard]] std::chrono::nanoseconds wake_cost() const;
    // Whether spinning has been seen to pay on this machine, so that every sleep now spins.
    [[nodiscard]] bool spins() const;

private:
    // What the thread uses: shared with it, so that the thread can outlive a sleeper destroyed
    // from work it runs.
    struct Core;
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

}  // namespace exec_graph_connector::time_driver
