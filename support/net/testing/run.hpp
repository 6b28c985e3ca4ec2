/*
 * Runs a coroutine on the pool while the calling thread blocks on a future, and turns a timeout or
 * an exception into a test failure.
 */
#pragma once
// The body of `TestRuntime::run` (server.hpp).

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <future>

namespace support::net::testing {

template <class T>
std::optional<T> TestRuntime::run(boost::asio::awaitable<T> body, std::chrono::milliseconds limit) {
    // Shared with the completion handler, because after a timeout the coroutine may still finish
    // when this call has returned.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(pool_, std::move(body), [promise](std::exception_ptr error, T value) {
        if (error) {
            promise->set_exception(error);
        } else {
            promise->set_value(std::move(value));
        }
    });
    // The wait ends here but the coroutine is not cancelled; it stays on the pool.
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "test coroutine did not finish within " << limit.count() << " ms";
        return std::nullopt;
    }
    try {
        return future.get();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "test coroutine threw: " << e.what();
    }
    return std::nullopt;
}

}  // namespace support::net::testing
