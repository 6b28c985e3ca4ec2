#pragma once
// A gate in front of executors, for work that must stand still while its owner is paused.
//
//     Gate gate;                                   // open
//     auto ex = gate.wrap(io.get_executor());      // GatedExecutor: work submitted through it runs only while open
//     co_spawn(ex, task(), detached);
//     gate.pause();    // work submitted from now on is held (the continuation of a coroutine whose operation
//                      // completes is such work: the coroutine stands still at its next resumption)
//     gate.resume();   // held work is released to the wrapped executors, in the order it was submitted
//
// Work that was admitted before a pause still runs. Held work counts as outstanding work of its context (run()
// does not return while something is held) and is always released by posting (never inline in resume()). Destroying the Gate opens it for good, releasing everything held, so nothing stays parked behind
// a gate that nobody can open any more. Cancelling a coroutine that runs on a closed gate also waits for the
// gate: the cancellation is itself work on that executor.

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace support::async {

namespace detail {

class GateState {
public:
    explicit GateState(bool open) : paused_(!open) {}

    // True when work may run now. Otherwise holds the work that `make()` returns (called under the lock, so
    // that work submitted while the gate is closed keeps its order) and returns false.
    template <typename Make>
    bool admit_or_hold(Make&& make) {
        std::lock_guard lock(mutex_);
        if (!paused_ && !releasing_ && held_.empty())
            return true;
        held_.emplace_back(make());
        return false;
    }
    void pause();
    void resume();
    bool is_paused() const;

private:
    mutable std::mutex mutex_;
    bool paused_;
    bool releasing_ = false;
    std::deque<std::move_only_function<void()>> held_;
};

}  // namespace detail

template <typename Inner>
class GatedExecutor {
public:
    GatedExecutor(Inner inner, std::shared_ptr<detail::GateState> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {}

    template <typename F>
    void execute(F&& f) const {
        namespace execution = boost::asio::execution;
        // Held work is run later through a non-blocking copy of the inner executor, and counts as outstanding
        // work of its context while it is held.
        // It is released from whatever thread opens the gate, so it is no continuation of that thread's work.
        auto make = [&] {
            return std::move_only_function<void()>(
                [inner = boost::asio::prefer(boost::asio::require(inner_, execution::blocking.never),
                                             execution::outstanding_work.tracked, execution::relationship.fork),
                 fn = std::decay_t<F>(std::forward<F>(f))]() mutable { execution::execute(inner, std::move(fn)); });
        };
        if (gate_->admit_or_hold(make))
            execution::execute(inner_, std::forward<F>(f));
    }

    template <typename Property>
    auto query(const Property& p) const -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
        return boost::asio::query(inner_, p);
    }

    template <typename Property>
    auto require(const Property& p) const
        -> GatedExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
        return {boost::asio::require(inner_, p), gate_};
    }

    // Preferences reach the inner executor: a continuation admitted at once stays one.
    template <typename Property>
    auto prefer(const Property& p) const
        -> GatedExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
        return {boost::asio::prefer(inner_, p), gate_};
    }

    const Inner& inner() const { return inner_; }

    friend bool operator==(const GatedExecutor& a, const GatedExecutor& b) noexcept {
        return a.gate_ == b.gate_ && a.inner_ == b.inner_;
    }
    friend bool operator!=(const GatedExecutor& a, const GatedExecutor& b) noexcept { return !(a == b); }

private:
    template <typename>
    friend class GatedExecutor;

    Inner inner_;
    std::shared_ptr<detail::GateState> gate_;
};

class Gate {
public:
    explicit Gate(bool open = true) : state_(std::make_shared<detail::GateState>(open)) {}
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    ~Gate() { state_->resume(); }

    void pause() { state_->pause(); }
    void resume() { state_->resume(); }
    bool is_paused() const { return state_->is_paused(); }

    template <typename Executor>
    GatedExecutor<Executor> wrap(Executor inner) const {
        return GatedExecutor<Executor>(std::move(inner), state_);
    }

private:
    std::shared_ptr<detail::GateState> state_;
};

}  // namespace support::async
