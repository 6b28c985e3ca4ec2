#pragma once
// Test helpers: an io_context on background threads, running coroutines to completion with a deadline, and
// raw TCP sockets with receive time-outs for speaking bytes to our sessions.

#include "zenoh/session.hpp"
#include "zenoh/tests/hex.hpp"
#include "support/async/tests/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>


#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

namespace zenoh::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class Runtime : public support::async::testing::Runtime {
public:
    using support::async::testing::Runtime::Runtime;

    std::shared_ptr<Session> open(Config config) {
        auto r = run(Session::open(io(), std::move(config)));
        if (!r) throw std::runtime_error(r.error().chain());
        return *r;
    }
};

// Waits for the next item of `receiver` until `limit`. The receive is cancelled when the time runs out, so no
// parked receive is left behind to take a later item; one that the receive had already taken is kept.
template <typename R>
asio::awaitable<typename decltype(std::declval<R&>().recv())::value_type> recv_within(R* receiver,
                                                                                        std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, receiver->recv(), asio::deferred),
                                                         timer.async_wait(asio::deferred));
    auto result = co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto& [order, cancelled, item, timer_error] = result;
    if (cancelled) co_return std::nullopt;
    co_return std::move(item);
}

// The next item of a receiver, or nullopt when it ended or nothing came within `limit`. A time-out loses
// nothing: the next call gets what comes later.
template <typename R>
auto next(Runtime& rt, R& receiver, std::chrono::milliseconds limit = 5s) {
    // on a strand: the time-out cancels the receive on the thread it runs on
    auto future = asio::co_spawn(asio::make_strand(rt.io()), recv_within(&receiver, limit), asio::use_future);
    if (future.wait_for(limit + 10s) != std::future_status::ready)
        throw std::runtime_error("a receive went on after its time-out was cancelled");
    return future.get();
}

// A declared queryable, shared with the coroutine that serves it: that coroutine resumes on the runtime's
// threads and calls recv() again after each query, so it must own the queryable (a test's local would be gone
// once the test body returns). It ends when the session closes.
inline std::shared_ptr<Queryable> shared(support::Result<Queryable> declared) {
    if (!declared) throw std::runtime_error(declared.error().message());
    return std::make_shared<Queryable>(std::move(*declared));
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

// Where deno is (scripts/setup installs it with the layout library of the source tree `source`), or empty.
inline std::string find_deno(const std::filesystem::path& source) {
    auto local = source / "exec-graph-toolbox/layout/dagre/node_modules/deno/deno";
    if (std::filesystem::exists(local)) return local.string();
    if (std::system("command -v deno >/dev/null 2>&1") == 0) return "deno";
    return {};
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

// A loopback port that is free now and below the kernel's range of ephemeral ports, so that neither another
// test's "port 0" listener nor an outgoing connection is given it meanwhile: for a test that closes a listener
// and opens it again on the same port.
inline std::uint16_t free_port_below_ephemeral_range() {
    unsigned low = 32768, high = 60999;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 32768;
        std::fclose(f);
    }
    if (low <= 10000) throw std::runtime_error("no port range below the ephemeral ports");
    std::random_device rd;
    const unsigned span = low - 10000;
    const unsigned start = rd() % span;
    asio::io_context io;
    for (unsigned i = 0; i < span; ++i) {
        auto port = static_cast<std::uint16_t>(10000 + (start + i) % span);
        asio::ip::tcp::acceptor probe(io);
        boost::system::error_code ec;
        probe.open(asio::ip::tcp::v4(), ec);
        if (!ec) probe.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) return port;
    }
    throw std::runtime_error("no free port below the ephemeral ports");
}

inline std::uint16_t port_of(const std::string& endpoint) {
    return static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

// A blocking TCP socket on loopback with a receive time-out.
class RawSocket {
public:
    explicit RawSocket(std::uint16_t port) : socket_(io_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    }
    void write(const Bytes& bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // One batch, length prefix included; empty after 2 s without one or at the end of the stream.
    Bytes read_batch() {
        Bytes head(2);
        if (read_exactly(head)) return {};
        std::size_t len = head[0] | (head[1] << 8);
        Bytes body(len);
        if (read_exactly(body)) return {};
        head.insert(head.end(), body.begin(), body.end());
        return head;
    }
    // True once the other side closed the connection (within 2 s; what it still sends is skipped).
    bool closed_by_peer() {
        for (int i = 0; i < 100; ++i) {
            Bytes b(1);
            boost::system::error_code ec = read_exactly(b);
            if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
            if (ec) return false;
        }
        return false;
    }
    void close() { socket_.close(); }

private:
    boost::system::error_code read_exactly(Bytes& out) {
        boost::system::error_code result = asio::error::timed_out;
        bool done = false;
        asio::async_read(socket_, asio::buffer(out), [&](boost::system::error_code ec, std::size_t) {
            result = ec;
            done = true;
        });
        io_.restart();
        io_.run_for(2s);
        if (!done) {
            socket_.cancel();
            io_.restart();
            io_.run();
            return asio::error::timed_out;
        }
        return result;
    }

    asio::io_context io_;
    asio::ip::tcp::socket socket_;
};

}  // namespace zenoh::testing
