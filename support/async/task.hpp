#pragma once
// Spawned tasks that can be aborted and awaited.
//
//     JoinHandle<int> h = spawn(ex, work());       // work() starts on ex
//     h.abort();                                   // work() is cancelled at its next suspension
//     TaskResult<int> r = co_await h.join();       // its value, or TaskError (cancelled / failed)
//
//     TaskSet<Event> set(ex);
//     set.spawn(source());                         // the set owns the task
//     std::optional<TaskResult<Event>> r = co_await set.join_next();   // in the order tasks finish; nullopt: empty
//     set.outlet().deliver(event);                 // from a task that goes on: taken by join_next like a result
//
// Each task runs on a strand of its own over the given executor, so that its cancellation never runs beside
// it. Aborting emits terminal cancellation: the operation the task is parked on completes with
// operation_aborted, and every later co_await of the task throws it. A task that catches that and returns
// normally delivers its value. An exception escaping a task makes it `failed`, with the exception's text.
// Destroying a JoinHandle aborts its task unless it was detached; destroying a TaskSet aborts every task still
// in it and drops results nobody took.

#include "support/async/detail/resuming.hpp"
#include "support/async/detail/ring.hpp"
#include "support/async/detail/waiter.hpp"
#include "support/async/gate.hpp"
#include "support/error.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace support::async {

struct TaskError {
    enum class Kind { cancelled, failed };
    Kind kind;
    std::string what;  // failed: the text of the exception that escaped

    // "task was cancelled" or "task failed: {what}".
    std::string message() const;
    bool operator==(const TaskError&) const = default;
};

template <typename T>
using TaskResult = std::expected<T, TaskError>;

namespace detail {

TaskError classify_task_error(std::exception_ptr error, bool cancelled);

// Runs `task` to its end and reports how it ended.
// g++ 12 sees the result's move into the coroutine frame as reading an uninitialised member when T is
// itself a std::expected (the value is always set where it is read), and with optimisation on it
// warns at this function's call sites.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <typename T>
boost::asio::awaitable<TaskResult<T>> capture(boost::asio::awaitable<T> task) {
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            co_return TaskResult<T>{};
        } else {
            T value = co_await std::move(task);
            co_return TaskResult<T>(std::move(value));
        }
    } catch (...) {
        error = std::current_exception();
    }
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    co_return std::unexpected(
        classify_task_error(error, cancellation.cancelled() != boost::asio::cancellation_type::none));
}
#pragma GCC diagnostic pop

// A task's strand over an executor that is type-erased. Over the runtime's executor (a pool's,
// behind `local_first`), beneath nearly every task, the strand holds that executor by its own type
// instead (`task_strand`): each property a wake-up asks of the task's executor (never blocking,
// tracked work, a continuation) then converts one erased layer, the strand, rather than one
// erased layer inside another.
using TaskStrand = boost::asio::strand<ResumingExecutor<boost::asio::any_io_executor>>;
// A new strand of a task's own over `ex`.
boost::asio::any_io_executor task_strand(const boost::asio::any_io_executor& ex);

// What a running task shares with whoever can abort it. `signal` and `finished` are touched only on `strand`:
// a strand of the task's own over the executor it was given, or that executor itself when it already runs
// one thing at a time (`Serial`).
struct TaskCore {
    struct Serial {};
    explicit TaskCore(const boost::asio::any_io_executor& ex) : strand(task_strand(ex)) {}
    TaskCore(const boost::asio::any_io_executor& serial, Serial) : strand(serial) {}
    boost::asio::any_io_executor strand;
    boost::asio::cancellation_signal signal;
    bool finished = false;
};

void abort_task(const std::shared_ptr<TaskCore>& core);

// Starts `body` on the core's strand. The completion handler keeps the core, and so the signal that co_spawn
// hooked its cancellation into, alive until co_spawn is done with it. Every task body is an awaitable<void>
// (its result goes to the task's state), so co_spawn is compiled once, in messages.cpp.
void launch(const std::shared_ptr<TaskCore>& core, boost::asio::awaitable<void> body);

}  // namespace detail

template <typename T>
class JoinHandle {
    struct State {
        std::mutex mutex;
        std::optional<TaskResult<T>> result;
        bool taken = false;
        detail::WaitList waiters;
    };

public:
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&& other) noexcept {
        if (this != &other) {
            drop();
            core_ = std::move(other.core_);
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~JoinHandle() { drop(); }

    // Cancels the task at its next suspension; no effect once it has finished.
    void abort() {
        if (core_)
            detail::abort_task(core_);
    }

    // Lets the task run on unobserved: destroying the handle no longer aborts it.
    void detach() {
        core_.reset();
        state_.reset();
    }

    bool is_finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->result.has_value() || state_->taken;
    }

    // The task's result. Awaited at most once.
    boost::asio::awaitable<TaskResult<T>> join() {
        std::shared_ptr<State> s = state_;
        for (;;) {
            {
                std::lock_guard lock(s->mutex);
                if (s->taken)
                    support::fatal("task result already taken");
                if (s->result) {
                    s->taken = true;
                    TaskResult<T> r = std::move(*s->result);
                    s->result.reset();
                    co_return r;
                }
            }
            State* raw = s.get();
            std::function<bool()> ready = [raw] { return raw->result.has_value(); };
            co_await detail::park(s->mutex, s->waiters, s, std::move(ready));
        }
    }

private:
    template <typename U>
    friend JoinHandle<U> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<U> task);

    JoinHandle(std::shared_ptr<detail::TaskCore> core, std::shared_ptr<State> state)
        : core_(std::move(core)), state_(std::move(state)) {}

    static boost::asio::awaitable<void> run(std::shared_ptr<detail::TaskCore> core, std::shared_ptr<State> s,
                                            boost::asio::awaitable<T> task) {
        TaskResult<T> r = co_await detail::capture(std::move(task));
        core->finished = true;
        detail::WaiterChain woken;
        std::lock_guard lock(s->mutex);
        s->result.emplace(std::move(r));
        woken = s->waiters.take_all();
    }

    void drop() {
        abort();
        core_.reset();
        state_.reset();
    }

    std::shared_ptr<detail::TaskCore> core_;
    std::shared_ptr<State> state_;
};

// The executor a task was started on, given the executor its coroutines run on (its strand or a
// root strand, see root_strand.hpp); any other executor as it is.
boost::asio::any_io_executor task_base_executor(const boost::asio::any_io_executor& ex);

// `ex` behind `gate`, type-erased once: over a task's strand the gate holds the strand itself
// rather than an erased copy of it, so that each property an operation asks of the executor
// (never blocking, a fork, tracked work: every wake-up asks a few) wraps one layer, not two.
boost::asio::any_io_executor gated_executor(const Gate& gate, const boost::asio::any_io_executor& ex);

// Starts `task` on `ex` (on a strand of its own over it).
template <typename T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
    using State = typename JoinHandle<T>::State;
    auto core = std::make_shared<detail::TaskCore>(ex);
    auto state = std::make_shared<State>();
    detail::launch(core, JoinHandle<T>::run(core, state, std::move(task)));
    return JoinHandle<T>(std::move(core), std::move(state));
}

template <typename T>
class TaskSet {
    struct State {
        std::mutex mutex;
        std::list<std::shared_ptr<detail::TaskCore>> running;
        // Results not taken yet, in finishing order: a ring, whose room a set that takes one result after
        // another (a source delivering batch after batch) reuses without allocating.
        detail::Ring<TaskResult<T>> finished;
        bool dropped = false;
        std::atomic<std::size_t> started{0};  // counted under the mutex, read without it
        detail::WaitList waiters;
    };
    using Position = typename std::list<std::shared_ptr<detail::TaskCore>>::iterator;

public:
    explicit TaskSet(boost::asio::any_io_executor ex) : ex_(std::move(ex)), state_(std::make_shared<State>()) {}
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    ~TaskSet() {
        detail::Ring<TaskResult<T>> untaken;
        std::lock_guard lock(state_->mutex);
        state_->dropped = true;
        for (const auto& core : state_->running)
            detail::abort_task(core);
        untaken.swap(state_->finished);
    }

    // Starts `task` on the set's executor.
    void spawn(boost::asio::awaitable<T> task) { spawn_on(ex_, std::move(task)); }

    // Starts `task` on `ex` (for example a gated executor).
    void spawn_on(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
        start(std::make_shared<detail::TaskCore>(ex), std::move(task));
    }

    // Starts `task` on `serial`, an executor that already runs one thing at a time (a strand, or a gate in
    // front of one): the task runs on it directly, without a strand of its own, and its cancellation is
    // serialised with it there.
    void spawn_on_serial(const boost::asio::any_io_executor& serial, boost::asio::awaitable<T> task) {
        start(std::make_shared<detail::TaskCore>(serial, detail::TaskCore::Serial{}), std::move(task));
    }

    // The result of the next task to finish, in finishing order; nullopt when the set holds no task.
    boost::asio::awaitable<std::optional<TaskResult<T>>> join_next() {
        std::shared_ptr<State> s = state_;
        for (;;) {
            {
                std::lock_guard lock(s->mutex);
                if (!s->finished.empty())
                    co_return std::optional<TaskResult<T>>(s->finished.pop());
                if (s->running.empty())
                    co_return std::nullopt;
            }
            // A result that comes while this waits is handed over here (see `hand_or_keep_locked`).
            std::optional<TaskResult<T>> handed;
            State* raw = s.get();
            std::function<bool()> ready = [raw] { return !raw->finished.empty() || raw->running.empty(); };
            co_await detail::park(s->mutex, s->waiters, s, std::move(ready), &handed);
            if (handed)
                co_return std::move(handed);
        }
    }

    // Where a task of the set that lives on hands over one result after another (a source that waits for
    // something again and again): each delivery is taken by join_next in its turn, as a finished task's result
    // would be, without a task started or ended for it. What is delivered once the set is gone is dropped.
    class Outlet {
    public:
        void deliver(T value) const {
            detail::WaiterChain woken;
            std::lock_guard lock(state_->mutex);
            if (state_->dropped)
                return;
            hand_or_keep_locked(*state_, TaskResult<T>(std::move(value)), woken);
        }

    private:
        friend class TaskSet;
        explicit Outlet(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };
    Outlet outlet() const { return Outlet(state_); }

    // Tasks running plus results not yet taken.
    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->running.size() + state_->finished.size();
    }
    bool empty() const { return size() == 0; }
    // Tasks started so far (the results delivered through an outlet are none). Exact on the thread that starts
    // them; from another, a count that was true a moment ago.
    std::size_t started() const { return state_->started.load(std::memory_order_relaxed); }

private:
    void start(std::shared_ptr<detail::TaskCore> core, boost::asio::awaitable<T> task) {
        Position pos;
        {
            std::lock_guard lock(state_->mutex);
            pos = state_->running.insert(state_->running.end(), core);
            state_->started.fetch_add(1, std::memory_order_relaxed);
        }
        detail::launch(core, run(core, state_, pos, std::move(task)));
    }

private:
    // A result goes to the first joiner waiting, which takes it where it waits, with no second look at the
    // set; else it waits for the next join_next. A joiner waits only while no result does, so either way
    // results come out in the order they came. The other joiners go on waiting.
    static void hand_or_keep_locked(State& s, TaskResult<T>&& r, detail::WaiterChain& woken) {
        if (!s.waiters.empty()) {
            detail::Waiter* w = s.waiters.pop_front();
            static_cast<std::optional<TaskResult<T>>*>(w->data)->emplace(std::move(r));
            woken.push(w);
            return;
        }
        s.finished.push(std::move(r));
    }

    static boost::asio::awaitable<void> run(std::shared_ptr<detail::TaskCore> core, std::shared_ptr<State> s,
                                            Position pos, boost::asio::awaitable<T> task) {
        TaskResult<T> r = co_await detail::capture(std::move(task));
        core->finished = true;
        detail::WaiterChain woken;
        std::lock_guard lock(s->mutex);
        s->running.erase(pos);
        if (!s->dropped)
            hand_or_keep_locked(*s, std::move(r), woken);
        // The last task gone, every joiner still waiting finds the set empty.
        if (s->running.empty())
            woken.append(s->waiters.take_all());
    }

    boost::asio::any_io_executor ex_;
    std::shared_ptr<State> state_;
};

}  // namespace support::async
