#pragma once
// Work that runs long, off the runtime's threads: a job given as slices runs on a small pool of
// threads of its own, so that however many such jobs there are, the threads that serve timers,
// sockets and short handlers stay free.
//
//     co_await run_long([&] { return one_slice(); });   // each call one slice; true: finished
//
// The pool starts at its first use with `long_work_threads()` threads. Jobs take turns: after
// each slice that did not finish, the job goes to the back of the pool's queue, behind every job
// that waits, so that the threads are shared among all of them. The awaiting coroutine resumes on
// its own executor once a slice returns true; what a slice throws is thrown there.
//
// The awaiting coroutine may be cancelled or destroyed at any time: the job then runs no further
// slice, and the cancellation (or the destruction) waits until a slice under way has returned, so
// that a slice may use what the awaiting coroutine holds (its frame and what it borrows) for as
// long as it runs. Slices should therefore be short (a few milliseconds).

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>

namespace support::async {

// The pool's size: the cores this process may use, at most `long_work_thread_limit`, so that long
// jobs together never take more of the machine than that.
inline constexpr std::size_t long_work_thread_limit = 2;
[[nodiscard]] std::size_t long_work_threads();

// One slice of a long job; true when the job has finished.
using LongSlice = std::function<bool()>;

// Runs `slice` on the long-work threads until it returns true.
[[nodiscard]] boost::asio::awaitable<void> run_long(LongSlice slice);

}  // namespace support::async
