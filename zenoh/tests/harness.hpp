#pragma once
// Test helpers: an io_context on background threads, running coroutines to completion with a deadline, and
// raw TCP sockets with receive time-outs for speaking bytes to our sessions.

#include "zenoh/session.hpp"
#include "zenoh/tests/hex.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <future>
#include <thread>

namespace zenoh::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class Runtime {
public:
    explicit Runtime(int threads = 2) : guard_(asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    asio::io_context& io() { return io_; }

    // Runs `task` on the context and waits (at most `limit`) for its result.
    template <typename T>
    T run(asio::awaitable<T> task, std::chrono::milliseconds limit = 10s) {
        auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
        return future.get();
    }

    std::shared_ptr<Session> open(Config config) {
        auto r = run(Session::open(io_, std::move(config)));
        if (!r) throw std::runtime_error(r.error().chain());
        return *r;
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// The next item of a receiver, or nullopt when it ended or nothing came within `limit`.
template <typename R>
auto next(Runtime& rt, R& receiver, std::chrono::milliseconds limit = 5s) {
    using T = typename decltype(std::declval<R&>().recv())::value_type;
    // a time-out closes nothing: the recv stays parked until the receiver ends
    auto future = asio::co_spawn(rt.io(), receiver.recv(), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) return T{};
    return future.get();
}

inline Config router_config() {
    Config c;
    c.mode = WhatAmI::router;
    c.listen = {"tcp/127.0.0.1:0"};
    return c;
}

inline Config client_config(const std::string& endpoint) {
    Config c;
    c.mode = WhatAmI::client;
    c.connect = {endpoint};
    return c;
}

// Waits until `pred` holds, polling; false after `limit`.
template <typename P>
bool eventually(P pred, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

inline std::uint16_t port_of(const std::string& endpoint) {
    return static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

// A blocking TCP socket on loopback with a receive time-out.
class RawSocket {
public:
    explicit RawSocket(std::uint16_t port) : socket_(io_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
        timeval tv{2, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void write(const Bytes& bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // One batch, length prefix included; empty on time-out or end of stream.
    Bytes read_batch() {
        Bytes head(2);
        boost::system::error_code ec;
        asio::read(socket_, asio::buffer(head), ec);
        if (ec) return {};
        std::size_t len = head[0] | (head[1] << 8);
        Bytes body(len);
        asio::read(socket_, asio::buffer(body), ec);
        if (ec) return {};
        head.insert(head.end(), body.begin(), body.end());
        return head;
    }
    // True once the other side closed the connection (within the receive time-out).
    bool closed_by_peer() {
        std::uint8_t b;
        boost::system::error_code ec;
        for (int i = 0; i < 10; ++i) {
            socket_.read_some(asio::buffer(&b, 1), ec);
            if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
            if (ec) return false;
        }
        return false;
    }
    void close() { socket_.close(); }

private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
};

}  // namespace zenoh::testing
