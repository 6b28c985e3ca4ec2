#pragma once
// Work that a thread outside a pool sets off, run on that thread instead of waking a worker.
//
//     auto ex = local_first(pool.get_executor());   // the runtime's executor, handed to every task
//     // on a thread of its own (the time driver's):
//     LocalQueue queue;
//     LocalQueue::Scope scope(queue);
//     fire();                        // wakes tasks: what it submits through `ex` waits in `queue`
//     queue.run_until(deadline);     // ... and runs here, with what that work submits in turn
//     queue.hand_back();             // the rest goes to the pool, in order
//
// A thread that wakes from a sleep and hands its work to a pool pays two wake-ups: its own and
// the worker's (tens of microseconds of processor time each on a virtual machine). A
// `LocalFirstExecutor` submits work to its inner executor as it is, except on a thread with a
// `LocalQueue` in scope: there the work is queued, and the thread runs it itself once it is
// done with what it is doing (never inside the call that submitted it, so "never blocking"
// holds), or hands it to the inner executor. Order is kept either way: the queue runs and hands
// back first in, first out, and a strand over the executor stays one strand (its work runs one
// piece at a time, on whichever thread). Queued work counts as outstanding work of the inner
// executor's context. Work that must block the submitter (`blocking.always`) runs at once.
//
// While a scope lives, its thread also keeps the handler memory that Asio's own threads keep:
// the coroutine frames, queued handlers and cancellation slots that a wake-up frees are taken
// again by the next, instead of each being an allocation of its own.
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace support::async {

namespace detail {

// Memory for what a wake-up makes and frees batch after batch (a parked waiter, a piece of
// local-first work): a block of `size` that the thread freed last, else a new one (waiter.cpp).
void* take_block(std::size_t size);
void give_block(void* p, std::size_t size) noexcept;

// Asio's per-thread cache of freed handler memory, for a thread that runs Asio's handlers outside
// every Asio context (a thread that already runs inside one keeps that context's).
class ThreadMemory : private boost::asio::detail::thread_context {
public:
    ThreadMemory() noexcept {
        if (top_of_thread_call_stack() == nullptr) in_use_.emplace(static_cast<thread_context*>(this), memory_);
    }
    ThreadMemory(const ThreadMemory&) = delete;
    ThreadMemory& operator=(const ThreadMemory&) = delete;

private:
    boost::asio::detail::thread_info_base memory_;
    std::optional<thread_call_stack::context> in_use_;  // ends before the memory it names
};

}  // namespace detail

class LocalQueue {
public:
    // A piece of work: run here (true) or handed to the executor it was meant for (false), once, then
    // destroyed. Its memory is a block the thread freed last, as a parked waiter's is.
    class Work {
    public:
        Work() = default;
        Work(const Work&) = delete;
        Work& operator=(const Work&) = delete;
        virtual ~Work() = default;
        virtual void run(bool here) = 0;

        static void* operator new(std::size_t size) { return detail::take_block(size); }
        static void operator delete(void* p, std::size_t size) { detail::give_block(p, size); }

    private:
        friend class LocalQueue;
        Work* next_ = nullptr;
    };

    LocalQueue() = default;
    LocalQueue(const LocalQueue&) = delete;
    LocalQueue& operator=(const LocalQueue&) = delete;
    // Hands back what is left.
    ~LocalQueue() { hand_back(); }

    // While a scope lives, `current()` on its thread is its queue.
    class Scope {
    public:
        explicit Scope(LocalQueue& queue) noexcept : previous_(std::exchange(current_, &queue)) {}
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        ~Scope() { current_ = previous_; }

    private:
        LocalQueue* previous_;
        detail::ThreadMemory memory_;
    };

    [[nodiscard]] static LocalQueue* current() noexcept { return current_; }

    // Queues `work`, which the queue owns from here on.
    void push(std::unique_ptr<Work> work) {
        Work* w = work.release();
        if (tail_ != nullptr)
            tail_->next_ = w;
        else
            head_ = w;
        tail_ = w;
        ++size_;
    }
    [[nodiscard]] bool empty() const noexcept { return head_ == nullptr; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

    // Runs the first piece queued here; false when there is none.
    bool run_one() {
        std::unique_ptr<Work> work = pop();
        if (!work) return false;
        work->run(true);
        return true;
    }

    // Runs the queued work in order, with what it queues meanwhile, until none is left or
    // `until` has passed (looked at between two pieces); returns whether none is left.
    bool run_until(std::chrono::steady_clock::time_point until) {
        while (!empty()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            run_one();
        }
        return true;
    }

    // Submits everything queued to the executors it was meant for, in order.
    void hand_back() {
        while (std::unique_ptr<Work> work = pop()) work->run(false);
    }

private:
    std::unique_ptr<Work> pop() {
        Work* w = head_;
        if (w == nullptr) return nullptr;
        head_ = w->next_;
        if (head_ == nullptr) tail_ = nullptr;
        --size_;
        return std::unique_ptr<Work>(w);
    }

    static inline thread_local LocalQueue* current_ = nullptr;
    Work* head_ = nullptr;
    Work* tail_ = nullptr;
    std::size_t size_ = 0;
};

namespace detail {

// `inner` holds a count of outstanding work of its context while the work waits. What else a post
// asks of it (never blocking, a fork: handed back from the queue's thread, the work is no
// continuation of what runs there) is asked only where the work is handed back; run where it was
// queued, it is asked nothing more, so the work's way through the queue converts the executor once.
template <typename Inner, typename F>
class LocalWork final : public LocalQueue::Work {
public:
    LocalWork(Inner inner, F fn) : inner_(std::move(inner)), fn_(std::move(fn)) {}
    void run(bool here) override {
        namespace execution = boost::asio::execution;
        if (here)
            std::move(fn_)();
        else
            execution::execute(boost::asio::prefer(boost::asio::require(inner_, execution::blocking.never),
                                                   execution::relationship.fork),
                               std::move(fn_));
    }

private:
    Inner inner_;
    F fn_;
};

}  // namespace detail

template <typename Inner>
class LocalFirstExecutor {
public:
    explicit LocalFirstExecutor(Inner inner) : inner_(std::move(inner)) {}

    template <typename F>
    void execute(F&& f) const {
        namespace execution = boost::asio::execution;
        LocalQueue* queue = LocalQueue::current();
        if (queue == nullptr || boost::asio::query(inner_, execution::blocking) == execution::blocking.always) {
            execution::execute(inner_, std::forward<F>(f));
            return;
        }
        auto inner = boost::asio::prefer(inner_, execution::outstanding_work.tracked);
        queue->push(std::make_unique<detail::LocalWork<decltype(inner), std::decay_t<F>>>(
            std::move(inner), std::decay_t<F>(std::forward<F>(f))));
    }

    template <typename Property>
    auto query(const Property& p) const -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
        return boost::asio::query(inner_, p);
    }

    template <typename Property>
    auto require(const Property& p) const
        -> LocalFirstExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
        return LocalFirstExecutor<std::decay_t<decltype(boost::asio::require(inner_, p))>>(
            boost::asio::require(inner_, p));
    }

    template <typename Property>
    auto prefer(const Property& p) const
        -> LocalFirstExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
        return LocalFirstExecutor<std::decay_t<decltype(boost::asio::prefer(inner_, p))>>(
            boost::asio::prefer(inner_, p));
    }

    const Inner& inner() const { return inner_; }

    friend bool operator==(const LocalFirstExecutor& a, const LocalFirstExecutor& b) noexcept {
        return a.inner_ == b.inner_;
    }
    friend bool operator!=(const LocalFirstExecutor& a, const LocalFirstExecutor& b) noexcept { return !(a == b); }

private:
    Inner inner_;
};

template <typename Inner>
LocalFirstExecutor<Inner> local_first(Inner inner) {
    return LocalFirstExecutor<Inner>(std::move(inner));
}

}  // namespace support::async
