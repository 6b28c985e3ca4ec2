#pragma once
// `GlobalVariables`: the graph resource that holds global variables, a map from variable
// name to value shared by every run of a graph and by everything else that holds the same
// graph resources.
//
// The map lives in a store that the variable nodes share: a node whose name is a constant
// resolves its entry once, when it is built, and then reads and writes that entry under the
// store's lock without hashing the name again. Entries are never removed, so an entry's
// address is stable for the store's life; an entry without a value is a variable that was
// never set.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "exec-graph-runner/core/value.hpp"

namespace support::text {
class Formatter;
}

namespace exec_graph_runner::nodes::variables {

class GlobalVariables {
public:
    static constexpr std::string_view resource_name = "GlobalVariables";

    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    // The store's lock. Its critical sections are a hash lookup or one value copy, so a
    // holder keeps it for a few dozen instructions: taking it is one atomic exchange,
    // releasing it one store, and a thread that finds it taken yields until it is free.
    class Lock {
    public:
        void lock() noexcept {
            while (taken_.exchange(true, std::memory_order_acquire)) {
                while (taken_.load(std::memory_order_relaxed)) std::this_thread::yield();
            }
        }
        bool try_lock() noexcept { return !taken_.exchange(true, std::memory_order_acquire); }
        void unlock() noexcept { taken_.store(false, std::memory_order_release); }

    private:
        std::atomic<bool> taken_{false};
    };

    // The lock and the entries. Every write of an entry holds `mutex` and goes through
    // `replace`; a reader holds `mutex` too, or reads an inline value through `try_read`,
    // which takes no lock and sees the value of one completed write.
    struct Store {
        mutable Lock mutex;
        std::unordered_map<std::string, core::Value, TextHash, std::equal_to<>> entries;
        // Odd while a write is in progress; every write adds two.
        std::atomic<std::uint64_t> sequence{0};

        // Puts `value` into `entry` and hands back the previous value (to be dropped after
        // the lock is released). The caller holds `mutex`.
        [[nodiscard]] core::Value replace(core::Value& entry, core::Value value) noexcept {
            const std::uint64_t s = sequence.load(std::memory_order_relaxed);
            sequence.store(s + 1, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_release);
            core::Value previous = entry.exchange_words(std::move(value));
            sequence.store(s + 2, std::memory_order_release);
            return previous;
        }
        // The entry's value without the lock, when it is stored inline (a scalar) and no write
        // overlapped the read; otherwise false and the caller reads it under the lock.
        [[nodiscard]] bool try_read(const core::Value& entry, core::Value& out) const noexcept {
            const std::uint64_t before = sequence.load(std::memory_order_acquire);
            if ((before & 1) != 0) return false;
            const core::Value::Words words = entry.load_words();
            std::atomic_thread_fence(std::memory_order_acquire);
            if (sequence.load(std::memory_order_relaxed) != before || !words.is_inline()) return false;
            out = core::Value::from_inline_words(words);
            return true;
        }
    };

    GlobalVariables() : store_(std::make_shared<Store>()) {}

    // The value stored under the name, if any (another reference to it).
    [[nodiscard]] std::optional<core::Value> get(std::string_view name) const;
    // Stores the value under the name, dropping the previous one.
    void set(std::string_view name, core::Value value);
    // The names that hold a value.
    [[nodiscard]] std::size_t size() const;

    // The entry of the name, made empty when it is new; valid as long as the store.
    [[nodiscard]] core::Value& resolve(std::string_view name);
    [[nodiscard]] const std::shared_ptr<Store>& store() const noexcept { return store_; }

private:
    std::shared_ptr<Store> store_;
};

// The debug form: the tuple "GlobalVariables" holding the map of the variables that hold a
// value, `GlobalVariables({"speed": 4.5})` (in the map's order).
void debug_fmt(support::text::Formatter& f, const GlobalVariables& variables);

}  // namespace exec_graph_runner::nodes::variables
