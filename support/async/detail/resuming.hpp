#pragma once
// The executor beneath a task's strand.
//
// A strand runs its queued work in batches, one batch at a time on some thread of the executor
// beneath it. Work queued while a batch runs (a coroutine of the task woken by another of its
// coroutines, a task it spawned) makes the strand submit one more batch as the current one ends.
// That submission is the end of the current batch, so it is marked a continuation: a pool then
// keeps it on the thread that finishes the batch instead of waking a sleeping thread to run it
// there, and a thread of the pool that is busy goes on with the strand's next batch at once.
// The strand's first submission, from wherever work arrives, stays an ordinary one: from a handler
// that may still run long it must be free to go to an idle thread.
//
//     ResumingExecutor<any_io_executor> inner(ex);
//     auto strand = boost::asio::make_strand(inner);

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace support::async::detail {

// The batch that runs on this thread: the identity of the executor that submitted it, or null.
inline thread_local const void* running_batch = nullptr;

template <typename Inner>
class ResumingExecutor {
public:
    explicit ResumingExecutor(Inner inner) : inner_(std::move(inner)), id_(std::make_shared<const char>()) {}
    ResumingExecutor(Inner inner, std::shared_ptr<const char> id) : inner_(std::move(inner)), id_(std::move(id)) {}

    template <typename F>
    void execute(F&& f) const {
        namespace execution = boost::asio::execution;
        const void* self = id_.get();
        auto batch = [self, fn = std::decay_t<F>(std::forward<F>(f))]() mutable {
            struct Restore {
                const void* outer;
                ~Restore() { running_batch = outer; }
            } restore{std::exchange(running_batch, self)};
            fn();
        };
        if (running_batch == self)
            execution::execute(boost::asio::prefer(inner_, execution::relationship.continuation), std::move(batch));
        else
            execution::execute(inner_, std::move(batch));
    }

    template <typename Property>
    auto query(const Property& p) const -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
        return boost::asio::query(inner_, p);
    }

    template <typename Property>
    auto require(const Property& p) const
        -> ResumingExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
        return {boost::asio::require(inner_, p), id_};
    }

    template <typename Property>
    auto prefer(const Property& p) const
        -> ResumingExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
        return {boost::asio::prefer(inner_, p), id_};
    }

    const Inner& inner() const { return inner_; }

    friend bool operator==(const ResumingExecutor& a, const ResumingExecutor& b) noexcept {
        return a.id_ == b.id_ && a.inner_ == b.inner_;
    }
    friend bool operator!=(const ResumingExecutor& a, const ResumingExecutor& b) noexcept { return !(a == b); }

private:
    template <typename>
    friend class ResumingExecutor;

    Inner inner_;
    std::shared_ptr<const char> id_;
};

}  // namespace support::async::detail
