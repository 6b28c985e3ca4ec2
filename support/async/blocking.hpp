#pragma once
// One pool of threads, shared by the whole process, for work that blocks its thread (file-system
// calls), so that no thread of an asynchronous runtime waits on the disk:
//
//     support::Result<std::string> text = co_await run_blocking([path] { return read_file_bytes(path); });
//
// The pool starts at its first use with `blocking_threads` threads; jobs run in the order they
// were submitted. A job that has started runs to its end even when the coroutine awaiting it is
// dropped meanwhile (a file being written is written whole); its result is then discarded. The
// awaiting coroutine resumes on its own executor. A job that throws makes `run_blocking` throw.
//
// A job may weigh something: the bytes of memory it holds at its peak, as far as its caller can
// tell before it runs (a file read and parsed: the file's size times what parsing makes of a
// byte). Weighed jobs start in the order they were submitted, and only while those running
// weigh `blocking_memory_budget` in all; one that would pass it waits (as a queued closure,
// holding nothing of what it will read) for the ones running to end. A job heavier than the
// whole budget runs alone. Jobs that weigh nothing start at once, past those waiting. So
// however many large files callers ask for at once, the pool holds about the budget, or the
// largest of them, not one per thread.

#include "support/async/oneshot.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace support::async {

inline constexpr std::size_t blocking_threads = 4;
inline constexpr std::size_t blocking_memory_budget = std::size_t{512} << 20;

namespace detail {
// Queues `job` on the shared pool, once the weighed jobs running leave room for `weight`.
void post_blocking(std::move_only_function<void()> job, std::size_t weight = 0);
// How many weighed jobs wait for room now.
[[nodiscard]] std::size_t weighed_jobs_waiting();
}  // namespace detail

template <class F>
    requires(!std::is_void_v<std::invoke_result_t<F&>>)
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f, std::size_t weight = 0) {
    using R = std::invoke_result_t<F&>;
    using Outcome = std::expected<R, std::exception_ptr>;
    auto channel = Oneshot<Outcome>::channel();
    typename Oneshot<Outcome>::Receiver rx = std::move(channel.second);
    detail::post_blocking([f = std::move(f), tx = std::move(channel.first)]() mutable {
        Outcome outcome = [&]() -> Outcome {
            try {
                return Outcome(f());
            } catch (...) {
                return std::unexpected(std::current_exception());
            }
        }();
        (void)tx.send(std::move(outcome));  // false: nobody waits for it any more
    }, weight);
    std::optional<Outcome> outcome = co_await rx.recv();
    if (!outcome) throw std::runtime_error("a blocking job ended without its result");  // the pool was stopped
    if (!*outcome) std::rethrow_exception(outcome->error());
    co_return std::move(**outcome);
}

}  // namespace support::async
