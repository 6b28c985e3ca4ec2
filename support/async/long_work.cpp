#include "support/async/long_work.hpp"

#include "support/async/oneshot.hpp"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace support::async {

namespace {

using Done = Oneshot<std::exception_ptr>;

struct LongJob {
    LongJob(LongSlice s, Done::Sender d) : slice(std::move(s)), done(std::move(d)) {}

    std::mutex mutex;
    std::condition_variable idle;
    LongSlice slice;  // emptied once no slice will run any more
    bool running = false;
    bool stopped = false;  // by the awaiting side: no further slice
    Done::Sender done;     // touched by the thread that runs the job, or dropped with it
};

// Threads that take jobs from one queue in turn. Never destroyed: a slice still running when the
// process exits must not meet a pool whose destructor joins it from a static destructor.
class LongPool {
public:
    explicit LongPool(std::size_t threads) {
        for (std::size_t i = 0; i < threads; ++i) std::thread([this] { work(); }).detach();
    }

    void push(std::shared_ptr<LongJob> job) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

private:
    std::shared_ptr<LongJob> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        std::shared_ptr<LongJob> job = std::move(queue_.front());
        queue_.pop_front();
        return job;
    }

    // After a slice that did not finish: the job waits behind the others, or, when none waits,
    // goes on at once on this thread (so that a lone job never wakes another thread).
    std::shared_ptr<LongJob> next_after(std::shared_ptr<LongJob> job) {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return job;
        queue_.push_back(std::move(job));
        std::shared_ptr<LongJob> next = std::move(queue_.front());
        queue_.pop_front();
        return next;
    }

    void work() {
        std::shared_ptr<LongJob> job = pop();
        for (;;) {
            bool stopped = false;
            {
                std::lock_guard lock(job->mutex);
                stopped = job->stopped;
                job->running = !stopped;
            }
            if (stopped) {
                job = pop();
                continue;
            }
            bool finished = false;
            std::exception_ptr error;
            try {
                finished = job->slice();
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard lock(job->mutex);
                // The slice's captures go before the awaiting side can see the job idle.
                if (finished || error) job->slice = nullptr;
                job->running = false;
                if (job->stopped) finished = true;  // nobody waits for more
            }
            job->idle.notify_all();
            if (finished || error) {
                (void)job->done.send(error);  // false: the awaiting side is gone
                job = pop();
                continue;
            }
            job = next_after(std::move(job));
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<LongJob>> queue_;
};

LongPool& long_pool() {
    static LongPool* const pool = new LongPool(long_work_threads());
    return *pool;
}

// Stops the job where the awaiting coroutine ends, however it ends: no slice runs after this,
// and one under way is waited for.
struct StopOnExit {
    std::shared_ptr<LongJob> job;
    ~StopOnExit() {
        LongSlice slice;
        std::unique_lock lock(job->mutex);
        job->stopped = true;
        job->idle.wait(lock, [this] { return !job->running; });
        slice = std::move(job->slice);  // destroyed here, after the lock: it may hold what the frame lends
        lock.unlock();
    }
};

}  // namespace

std::size_t long_work_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::size_t cores = std::thread::hardware_concurrency();
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<std::size_t>(CPU_COUNT(&set));
    return std::clamp<std::size_t>(cores, 1, long_work_thread_limit);
}

boost::asio::awaitable<void> run_long(LongSlice slice) {
    auto [tx, rx] = Done::channel();
    auto job = std::make_shared<LongJob>(std::move(slice), std::move(tx));
    const StopOnExit stop{job};
    long_pool().push(job);
    std::optional<std::exception_ptr> outcome = co_await rx.recv();
    if (!outcome) throw std::logic_error("a long job ended without its result");
    if (*outcome) std::rethrow_exception(*outcome);
}

}  // namespace support::async
