#pragma once
// `CellLock`: the lock of a set of value cells shared between threads, with a sequence that
// lets a reader take an inline value (a scalar) without the lock. Every write holds the lock
// and goes through `replace`; a reader holds the lock too, or uses `try_read`, which sees
// the value of one completed write or reports that it must take the lock.
//
// A holder may keep the lock across several writes (the engine's compiled code does, so that
// a loop updating a variable pays for the lock once rather than at every write): it gives the
// lock up as soon as `contended` says that another thread waits for it, and may mark all of
// its writes as one to the readers without the lock (`open_writes`, `close_writes`): those
// readers then take the lock, and so wait for the holder to let it go. Since a heap value is
// only ever read under the lock, a holder may also change in place a heap object that nothing
// but the cell and the holder hold (a text the loop builds up in a graph variable).

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

#include "exec-graph-runner/core/value.hpp"
#include "support/cpu_relax.hpp"

namespace exec_graph_runner::core {

class CellLock {
public:
    // Taking the lock is one atomic exchange, releasing it one store; its holders keep it for
    // a lookup or a value copy, so a thread that finds it taken yields until it is free.
    [[gnu::always_inline]] void lock() const noexcept {
        if (!taken_.exchange(true, std::memory_order_acquire)) [[likely]]
            return;
        wait_and_lock();
    }
    bool try_lock() const noexcept { return !taken_.exchange(true, std::memory_order_acquire); }
    void unlock() const noexcept { taken_.store(false, std::memory_order_release); }
    // Whether a thread is waiting for the lock: a holder that keeps it across writes lets go.
    [[nodiscard]] bool contended() const noexcept { return waiting_.load(std::memory_order_relaxed) != 0; }
    // After a holder that keeps the lock across writes let it go because a thread waits: gives
    // that thread the time to take it, while it still waits and the lock is free, for
    // `hand_over_looks` looks at most. The holder would otherwise take it again at its next
    // write, a few instructions later, before a waiter that yields between its looks has ever
    // seen it free: a reader of a variable that a long loop writes would wait for the loop's end.
    void let_waiter_in() const noexcept {
        for (unsigned n = 0; n < hand_over_looks && contended() && !taken_.load(std::memory_order_relaxed); ++n)
            support::cpu_relax();
    }

    // For a holder that keeps the lock across several writes: the sequence made odd before
    // the first (readers without the lock then take the lock, and see the writes once the
    // holder lets it go) and even after the last, before the lock is released. Between the
    // two, every write leaves the sequence as it is. The sequence is odd only while a holder
    // has it open, so never while the lock is free. The caller holds the lock.
    [[gnu::always_inline]] void open_writes() const noexcept {
        // The release stores of the writes that follow keep the odd sequence before them.
        sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    [[gnu::always_inline]] void close_writes() const noexcept {
        sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    // `try_store_inline_held` between `open_writes` and `close_writes`.
    [[gnu::always_inline]] static bool try_store_inline_open(Value& cell, Value::Words words) noexcept {
        if (!cell.words().is_inline()) return false;
        cell.store_words(words);
        return true;
    }

    // Puts `value` into `cell` and hands back the previous value (to be dropped after the
    // lock is released). The caller holds the lock.
    [[nodiscard]] Value replace(Value& cell, Value value) const noexcept {
        Value previous;
        write([&] { previous = cell.exchange_words(std::move(value)); });
        return previous;
    }

    // Puts `value` into `cell` under the lock; the previous value is dropped after it.
    void store(Value& cell, Value value) const noexcept {
        lock();
        Value previous = replace(cell, std::move(value));
        unlock();
    }

    // `store` of an inline value into a cell that holds one (or nothing), with no count to
    // take or drop; false, having changed nothing, when the cell holds a heap value.
    [[gnu::always_inline]] bool try_store_inline(Value& cell, Value::Words words) const noexcept {
        lock();
        const bool stored = try_store_inline_held(cell, words);
        unlock();
        return stored;
    }
    // The same for a caller that holds the lock.
    [[gnu::always_inline]] bool try_store_inline_held(Value& cell, Value::Words words) const noexcept {
        if (!cell.words().is_inline()) return false;
        write([&] { cell.store_words(words); });
        return true;
    }

    // `store`, into a cell that holds an inline value (or nothing), of a value computed from
    // the cell's: `next(held, words)` gets the cell's words, read under the lock, and puts
    // the words of the inline value to store into `words`, or answers false. False, having
    // changed nothing, when the cell holds a heap value or `next` answers false. No other
    // write comes between the read and the store.
    template <class F>
    [[gnu::always_inline]] bool try_update_inline(Value& cell, F next) const noexcept {
        lock();
        const bool updated = try_update_inline_held(cell, next);
        unlock();
        return updated;
    }
    // The same for a caller that holds the lock.
    template <class F>
    [[gnu::always_inline]] bool try_update_inline_held(Value& cell, F next) const noexcept {
        const Value::Words held = cell.words();
        Value::Words words;
        if (!held.is_inline() || !next(held, words)) return false;
        write([&] { cell.store_words(words); });
        return true;
    }

    // The cell's value: without the lock when `try_read` can, under it otherwise.
    [[nodiscard]] Value load(const Value& cell) const noexcept {
        Value out;
        if (try_read(cell, out)) return out;
        lock();
        out = cell;
        unlock();
        return out;
    }

    // The cell's value without the lock, when it is stored inline and no write overlapped
    // the read; otherwise false, and the caller reads it under the lock.
    [[nodiscard]] bool try_read(const Value& cell, Value& out) const noexcept {
        Value::Words words;
        if (!try_read_words(cell, words)) return false;
        out = Value::from_inline_words(words);
        return true;
    }
    // The same, as the words of the inline value.
    [[nodiscard]] bool try_read_words(const Value& cell, Value::Words& out) const noexcept {
        // The cell's words are loaded with acquire order: the second load of the sequence
        // stays after them, and sees the odd sequence of any write whose words they saw.
        // (Orders on the operations rather than fences: ThreadSanitizer does not model fences.)
        const std::uint64_t before = sequence_.load(std::memory_order_acquire);
        if ((before & 1) != 0) return false;
        out = cell.load_words();
        return sequence_.load(std::memory_order_relaxed) == before && out.is_inline();
    }

private:
    // Runs `store` (single-word release stores into a cell) with the sequence odd, so that
    // readers without the lock see the write as overlapping theirs: the release stores keep
    // the odd sequence before them. The caller holds the lock; where it has the sequence open
    // (`open_writes`), it stays so.
    template <class F>
    [[gnu::always_inline]] void write(F&& store) const noexcept {
        const std::uint64_t s = sequence_.load(std::memory_order_relaxed);
        if ((s & 1) != 0) {
            store();
            return;
        }
        sequence_.store(s + 1, std::memory_order_relaxed);
        store();
        sequence_.store(s + 2, std::memory_order_release);
    }

    // A waiter looks at the lock `spin_looks` times, a pause between two, before it yields the
    // processor between looks: a holder that keeps the lock lets it go for a moment only
    // (`let_waiter_in`), which a waiter that is on a processor catches.
    static constexpr unsigned spin_looks = 1024;
    static constexpr unsigned hand_over_looks = 256;

    [[gnu::noinline]] void wait_and_lock() const noexcept {
        waiting_.fetch_add(1, std::memory_order_relaxed);
        for (unsigned looks = 0;; ++looks) {
            if (!taken_.load(std::memory_order_relaxed) && !taken_.exchange(true, std::memory_order_acquire)) break;
            if (looks < spin_looks)
                support::cpu_relax();
            else
                std::this_thread::yield();
        }
        waiting_.fetch_sub(1, std::memory_order_relaxed);
    }

    mutable std::atomic<bool> taken_{false};
    // The threads in `wait_and_lock`.
    mutable std::atomic<std::uint32_t> waiting_{0};
    // Odd while a write is in progress; every write adds two.
    mutable std::atomic<std::uint64_t> sequence_{0};
};

}  // namespace exec_graph_runner::core
