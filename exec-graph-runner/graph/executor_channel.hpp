#pragma once
// The executor channel of an agent: for every graph state of the agent (by its state key) a
// bounded channel on which node types and their background work send requests to the agent
// task that runs the graph: start an event node with values, or log a message for a node.
// The table lives in the graph's resources; node builds obtain a sending end with
// `graph_channel`, the agent task takes the receiving end once, when it starts.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/graph/node_id.hpp"
#include "exec-graph-toolbox/error.hpp"
#include "support/async/mpsc.hpp"

namespace support::text {
class Formatter;
}

namespace exec_graph_runner::graph {

class GraphResources;

inline constexpr std::string_view channel_not_available_text = "channel is not available";

// The key of a graph state within an agent: a slot index and a version. The agent's own graph
// state is (index 0, version 1). Its word form, the build's channel key, carries the version
// in the high 32 bits and the index in the low 32 bits.
struct StateKey {
    std::uint32_t index = 0;
    std::uint32_t version = 0;

    [[nodiscard]] constexpr std::uint64_t word() const noexcept { return (std::uint64_t{version} << 32) | index; }
    [[nodiscard]] static constexpr StateKey from_word(std::uint64_t w) noexcept {
        return StateKey{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(w >> 32)};
    }
    friend constexpr bool operator==(StateKey, StateKey) = default;
};

inline constexpr StateKey agent_state_key{0, 1};

// The debug form names the key after the agent task that runs the graph state: the tuple
// "AgentTaskId" holding the slot key, index first, "AgentTaskId(0v1)".
void debug_fmt(support::text::Formatter& f, StateKey key);

// A table indexed by state keys: a slot counts only while its version equals the key's.
template <class T>
class SecondaryMap {
public:
    // The value under the key, or nullptr when the slot is vacant or of another version.
    [[nodiscard]] T* get(StateKey key) noexcept {
        if (key.index >= slots_.size()) return nullptr;
        Slot& s = slots_[key.index];
        return (s.value && s.version == key.version) ? &*s.value : nullptr;
    }
    [[nodiscard]] const T* get(StateKey key) const noexcept { return const_cast<SecondaryMap*>(this)->get(key); }

    // Stores the value under the key (an older value of that slot is dropped).
    void insert(StateKey key, T value) {
        if (key.index >= slots_.size()) slots_.resize(std::size_t{key.index} + 1);
        slots_[key.index].version = key.version;
        slots_[key.index].value.emplace(std::move(value));
    }

    // Takes the value out, leaving the slot vacant; none when the key does not match.
    std::optional<T> remove(StateKey key) {
        if (get(key) == nullptr) return std::nullopt;
        std::optional<T> out = std::move(slots_[key.index].value);
        slots_[key.index].value.reset();
        return out;
    }

private:
    struct Slot {
        std::uint32_t version = 0;
        std::optional<T> value;
    };
    std::vector<Slot> slots_;
};

// The values an event node is started with: up to three in place (as many as any event of ours but a telemetry
// record carries), so that sending an event allocates nothing of its own, and more in a vector of their own.
// A move of values in place moves each value's two words and leaves the source empty: an event moves from its
// sender into the channel and on to the loop's batch at that cost.
class EventValues {
public:
    static constexpr std::size_t in_place = 3;

    EventValues() noexcept {}
    template <std::input_iterator It>
    EventValues(It first, It last) {
        for (; first != last; ++first) emplace_back(*first);
    }
    EventValues(const EventValues& other) {
        reserve(other.size());
        for (const core::Value& v : other) emplace_back(v);
    }
    EventValues(EventValues&& other) noexcept { take(other); }
    EventValues& operator=(const EventValues& other) {
        if (this != &other) *this = EventValues(other);
        return *this;
    }
    EventValues& operator=(EventValues&& other) noexcept {
        if (this != &other) {
            clear();
            take(other);
        }
        return *this;
    }
    // A value in place is a bit test where it is dropped; the vector, only where the values spilled.
    ~EventValues() {
        if (spilled_) [[unlikely]] {
            drop_more();
            return;
        }
        std::destroy_n(values_, count_);
    }

    [[nodiscard]] std::size_t size() const noexcept { return spilled_ ? more_.size() : count_; }
    [[nodiscard]] bool empty() const noexcept { return size() == 0; }
    [[nodiscard]] core::Value* data() noexcept { return spilled_ ? more_.data() : values_; }
    [[nodiscard]] const core::Value* data() const noexcept { return spilled_ ? more_.data() : values_; }
    [[nodiscard]] core::Value* begin() noexcept { return data(); }
    [[nodiscard]] core::Value* end() noexcept { return data() + size(); }
    [[nodiscard]] const core::Value* begin() const noexcept { return data(); }
    [[nodiscard]] const core::Value* end() const noexcept { return data() + size(); }
    [[nodiscard]] core::Value& operator[](std::size_t i) noexcept { return data()[i]; }
    [[nodiscard]] const core::Value& operator[](std::size_t i) const noexcept { return data()[i]; }
    [[nodiscard]] const core::Value& at(std::size_t i) const {
        if (i >= size()) throw std::out_of_range("event value index out of range");
        return data()[i];
    }

    // A value in place is a store and a count; the rest (a fourth value, which spills them all) is
    // out of line, so that a sender that puts its event's values in place keeps no frame for it.
    template <typename... Args>
    core::Value& emplace_back(Args&&... args) {
        if (!spilled_ && count_ < in_place) [[likely]]
            return *std::construct_at(&values_[count_++], std::forward<Args>(args)...);
        return emplace_back_more(core::Value(std::forward<Args>(args)...));
    }
    void push_back(core::Value&& v) { emplace_back(std::move(v)); }
    void push_back(const core::Value& v) { emplace_back(v); }
    void reserve(std::size_t n) {
        if (spilled_)
            more_.reserve(n);
        else if (n > in_place)
            spill(n);
    }
    void clear() noexcept {
        if (spilled_) [[unlikely]] {
            drop_more();
            return;
        }
        std::destroy_n(values_, count_);
        count_ = 0;
    }

private:
    // Ends the spilled values' vector, which leaves the object empty, in place.
    [[gnu::noinline]] void drop_more() noexcept {
        std::destroy_at(&more_);
        spilled_ = false;
        count_ = 0;
    }
    [[gnu::noinline]] core::Value& emplace_back_more(core::Value v) {
        if (!spilled_) spill(in_place + 1);
        return more_.emplace_back(std::move(v));
    }
    // Takes `other`'s values into this empty object, leaving `other` empty.
    void take(EventValues& other) noexcept {
        if (other.spilled_) {
            std::construct_at(&more_, std::move(other.more_));
            spilled_ = true;
            other.drop_more();
            return;
        }
        for (std::uint32_t i = 0; i < other.count_; ++i) {
            std::construct_at(&values_[i], std::move(other.values_[i]));
            std::destroy_at(&other.values_[i]);
        }
        count_ = std::exchange(other.count_, 0);
    }
    // Moves the values in place into `more_`, with room for `n` (made beside them first: the two share
    // their room).
    void spill(std::size_t n) {
        std::vector<core::Value> more;
        more.reserve(std::max(n, 2 * in_place));
        for (std::uint32_t i = 0; i < count_; ++i) more.push_back(std::move(values_[i]));
        std::destroy_n(values_, count_);
        count_ = 0;
        std::construct_at(&more_, std::move(more));
        spilled_ = true;
    }

    union {
        core::Value values_[in_place];   // the first `count_` hold values while not spilled
        std::vector<core::Value> more_;  // every value, once spilled
    };
    std::uint32_t count_ = 0;
    bool spilled_ = false;
};

// Tag 0: start the event node with these values (the node's outputs for the run).
struct ExecutorTrigger {
    NodeId node;
    EventValues values;
};

// Tag 1: log a message on behalf of the node.
struct ExecutorLog {
    NodeId node;
    std::string message;
};

using ExecutorRequest = std::variant<ExecutorTrigger, ExecutorLog>;
using ExecutorMpsc = support::async::Mpsc<ExecutorRequest>;
using ExecutorSender = ExecutorMpsc::Sender;
using ExecutorReceiver = ExecutorMpsc::Receiver;

inline constexpr std::size_t executor_channel_capacity = 1024;

// Both ends of one graph state's channel, until the agent task takes them.
struct ExecutorChannelEntry {
    ExecutorSender sender;
    ExecutorReceiver receiver;

    // A fresh channel of `executor_channel_capacity` requests.
    [[nodiscard]] static ExecutorChannelEntry make();
};

// The graph resource: the channel of every graph state of the agent, by state key.
struct ExecutorChannel {
    static constexpr std::string_view resource_name = "ExecutorChannel";
    SecondaryMap<ExecutorChannelEntry> entries;
};

// A new sending end of the channel whose key is `channel_key` (a state key's word form), or
// "channel is not available" when the graph has no executor channel or the key names no live
// entry (never inserted, already taken by the agent task, or of another version).
[[nodiscard]] std::expected<ExecutorSender, exec_graph_toolbox::error::GraphError> graph_channel(
    const GraphResources& resources, std::uint64_t channel_key);

}  // namespace exec_graph_runner::graph
