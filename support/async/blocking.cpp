#include "support/async/blocking.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <malloc.h>

#include <deque>
#include <mutex>
#include <utility>

namespace support::async::detail {

namespace {

// Never destroyed: a job still running when the process exits must not meet a pool whose
// destructor joins it from a static destructor.
boost::asio::thread_pool& pool() {
    static boost::asio::thread_pool* const threads = new boost::asio::thread_pool(blocking_threads);
    return *threads;
}

// The weighed jobs: the weight of those running, and those waiting for room, in order.
// Invariant: `held` <= the budget, or one job alone is running; the first waiting job does
// not fit beside those running (a job that fits is started, never left waiting).
struct Admission {
    std::mutex mutex;
    std::size_t held = 0;
    std::deque<std::pair<std::size_t, std::move_only_function<void()>>> waiting;
};

Admission& admission() {
    static Admission* const a = new Admission;  // never destroyed, as the pool
    return *a;
}

// Jobs weighing this much or more give the memory they freed back to the system as they end.
constexpr std::size_t trim_after = std::size_t{32} << 20;

void give_back_freed_memory() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // a sanitizer allocates, not the C library
    ::malloc_trim(0);
#endif
}

bool fits(std::size_t held, std::size_t weight) {
    return held == 0 || (held <= blocking_memory_budget && weight <= blocking_memory_budget - held);
}

void start(Admission& a, std::size_t weight, std::move_only_function<void()> job);

// A weighed job's end gives its room to those waiting, first come first.
void finished(Admission& a, std::size_t weight) {
    std::lock_guard lock(a.mutex);
    a.held -= weight;
    while (!a.waiting.empty() && fits(a.held, a.waiting.front().first)) {
        auto [next, job] = std::move(a.waiting.front());
        a.waiting.pop_front();
        start(a, next, std::move(job));
    }
}

// Called with the lock held (posting never runs the job in place).
void start(Admission& a, std::size_t weight, std::move_only_function<void()> job) {
    a.held += weight;
    boost::asio::post(pool(), [&a, weight, job = std::move(job)]() mutable {
        struct Release {
            Admission& a;
            std::size_t weight;
            ~Release() { finished(a, weight); }
        } release{a, weight};
        job();
        job = nullptr;  // what the job keeps goes before its room is given
        // The allocator keeps what a thread frees for that thread's next use, and each thread
        // of the pool allocates from a heap of its own: without this the pool would keep about
        // one large job's memory for each of its threads, long after the jobs ended.
        if (weight >= trim_after) give_back_freed_memory();
    });
}

}  // namespace

void post_blocking(std::move_only_function<void()> job, std::size_t weight) {
    if (weight == 0) {
        boost::asio::post(pool(), std::move(job));
        return;
    }
    Admission& a = admission();
    std::lock_guard lock(a.mutex);
    if (a.waiting.empty() && fits(a.held, weight)) {
        start(a, weight, std::move(job));
    } else {
        a.waiting.emplace_back(weight, std::move(job));
    }
}

std::size_t weighed_jobs_waiting() {
    Admission& a = admission();
    std::lock_guard lock(a.mutex);
    return a.waiting.size();
}

}  // namespace support::async::detail
