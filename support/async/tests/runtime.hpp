#pragma once
// Tests that run coroutines beside their own threads (peers, sockets, a vehicle flying in real time): an
// io_context run by background threads while the object lives, and a blocking `run` that waits for a
// coroutine's result with a deadline.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace support::async::testing {

class Runtime {
public:
    // `limit`: how long `run` waits when the call gives no limit of its own.
    explicit Runtime(int threads = 2, std::chrono::milliseconds limit = std::chrono::seconds(10))
        : limit_(limit), guard_(boost::asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    boost::asio::io_context& io() { return io_; }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs `task` on the context and waits for its result: "timed out" is thrown after `limit`, and what the
    // task throws is thrown again here.
    template <typename T>
    T run(boost::asio::awaitable<T> task, std::chrono::milliseconds limit) {
        auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
        return future.get();
    }
    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return run(std::move(task), limit_);
    }

private:
    std::chrono::milliseconds limit_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace support::async::testing
