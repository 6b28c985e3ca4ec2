#pragma once
// Runs a test coroutine on a fresh io_context, on one or more threads, with a deadline.

#include "support/async/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

namespace support::async::harness {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class Harness {
public:
    asio::io_context io;

    asio::any_io_executor executor() { return io.get_executor(); }

    // Runs `body` until it finishes, on `threads` threads. A body that throws or is still running after `limit`
    // fails the test. Whatever else is still queued when the body finishes is dropped with the context.
    void run(asio::awaitable<void> body, int threads = 1, std::chrono::milliseconds limit = 10s) {
        std::atomic<bool> done = false;
        std::exception_ptr error;
        asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
            error = e;
            done = true;
            io.stop();
        });
        std::vector<std::thread> pool;
        for (int i = 1; i < threads; ++i)
            pool.emplace_back([this, limit] { io.run_for(limit); });
        io.run_for(limit);
        for (auto& t : pool)
            t.join();
        if (!done) {
            ADD_FAILURE() << "test coroutine did not finish within " << limit.count() << " ms";
            return;
        }
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "test coroutine threw: " << e.what();
            }
        }
    }
};

// Awaits a task and tells whether it ended with success.
template <typename T>
asio::awaitable<bool> joined_ok(JoinHandle<T>& handle) {
    auto result = co_await handle.join();
    co_return result.has_value();
}

// Lets other work of the context run: resumes after a short timer.
inline asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Waits until `done()` holds, checking every millisecond for at most two seconds; tells whether it held.
template <typename Pred>
asio::awaitable<bool> eventually(Pred done) {
    for (int i = 0; i < 2000; ++i) {
        if (done())
            co_return true;
        co_await pause_for(std::chrono::milliseconds(1));
    }
    co_return done();
}

}  // namespace support::async::harness
