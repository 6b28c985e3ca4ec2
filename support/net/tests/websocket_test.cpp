// The WebSocket client against loopback servers: messages both ways, the peer's close, the
// message size limit, the connect time limit, TLS verification, abort, cancellation, and one
// read and one write in flight together from different threads.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/net/testing/server.hpp"
#include "support/net/websocket.hpp"

namespace support::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::TestRuntime;
using testing::ServerSocket;

// Echoes every message; "close" makes it close with 4000 "bye", "big" sends 2000 bytes.
void serve_echo(LoopbackServer& server) {
    server.on_websocket([](std::shared_ptr<ServerSocket> ws) -> asio::awaitable<void> {
        for (;;) {
            auto message = co_await ws->read();
            // A failed read is the usual way out of the loop: the client has closed or dropped the
            // connection.
            if (!message) co_return;
            if (*message == "close") {
                auto closed = co_await ws->close(4000, "bye");
                (void)closed;
                co_return;
            }
            std::string reply = *message == "big" ? std::string(2000, 'b') : "echo:" + *message;
            auto written = co_await ws->write(std::move(reply));
            if (!written) co_return;
        }
    });
}

// Sends one message, waits for one reply, then goes on to the next, so the server must answer each
// message exactly once. The result holds one line for each reply, and the first failure adds a
// last line and ends the exchange. An empty sends only connects and closes.
asio::awaitable<std::vector<std::string>> exchange(std::string url, WebSocketOptions options,
                                                   std::vector<std::string> sends) {
    std::vector<std::string> out;
    auto ws = co_await WebSocket::connect(url, std::move(options));
    if (!ws) {
        out.push_back("connect: " + ws.error().message());
        co_return out;
    }
    for (std::string& s : sends) {
        auto written = co_await ws->write(std::move(s));
        if (!written) {
            out.push_back("write: " + written.error().message());
            co_return out;
        }
        auto got = co_await ws->read();
        if (!got) {
            // A reason exists only if the peer sent a close frame, which gives a line such as
            // "connection closed 4000 bye". Other failures, such as a message over the limit,
            // yield the bare error text.
            auto reason = ws->close_reason();
            out.push_back(reason ? fmt::format("{} {} {}", got.error().message(), reason->code, reason->reason)
                                 : got.error().message());
            co_return out;
        }
        out.push_back(got->data);
    }
    auto closed = co_await ws->close();
    // A good close adds nothing, so a clean exchange has exactly as many lines as messages sent.
    if (!closed) out.push_back("close: " + closed.error().message());
    co_return out;
}

using Lines = std::vector<std::string>;

TEST(WebSocket, MessagesBothWaysAndThePeersClose) {
    TestRuntime rt(4);
    LoopbackServer server;
    serve_echo(server);
    // The read after "close" fails, so exchange returns there and never reaches its own call to
    // close.
    auto out = rt.run(exchange(server.url("/ws", true), {}, {"a", "bb", "close"}));
    EXPECT_EQ(out, (Lines{"echo:a", "echo:bb", "connection closed 4000 bye"}));
}

TEST(WebSocket, ALargerMessageThanAllowedFailsTheRead) {
    TestRuntime rt(4);
    LoopbackServer server;
    serve_echo(server);
    // "echo:x" is 6 bytes and passes; the reply to "big" is 2000 bytes, twice the limit of 1000.
    // The first message shows that the connection worked until then.
    auto out = rt.run(exchange(server.url("/ws", true), WebSocketOptions{.max_message = 1000}, {"x", "big"}));
    EXPECT_EQ(out, (Lines{"echo:x", "message too big"}));
}

TEST(WebSocket, ConnectingIsBoundedInTime) {
    TestRuntime rt(4);
    // A listener that never accepts: the kernel completes the TCP handshake, nobody answers the upgrade.
    asio::io_context io;
    // Port 0 lets the system choose a free port, which the URL below reads back. The io_context is
    // never run and accept is never called.
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto url = fmt::format("ws://127.0.0.1:{}/ws", silent.local_endpoint().port());
    auto start = std::chrono::steady_clock::now();
    auto out = rt.run(exchange(url, WebSocketOptions{.connect_timeout = 300ms}, {}));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 1u);
    EXPECT_NE((*out)[0].find("timed out"), std::string::npos) << (*out)[0];
    EXPECT_LT(took, 3s);

    LoopbackServer no_upgrades;  // answers the upgrade request with 404
    auto refused = rt.run(exchange(no_upgrades.url("/ws", true), {}, {}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->at(0).rfind("connect: WebSocket handshake with 127.0.0.1 failed", 0), 0u) << refused->at(0);
    // The scheme is refused while the URL is being split, before any socket is opened, so it does
    // not matter whether something listens on port 1.
    EXPECT_EQ(rt.run(exchange("http://127.0.0.1:1/ws", {}, {}))->at(0), "connect: unsupported scheme: http");
}

TEST(WebSocket, SecureConnectionsVerifyTheServer) {
    TestRuntime rt(4);
    // Only the DNS name is listed. The last case below reaches the same server by its address with
    // the right authority trusted, and must fail on the name alone.
    auto certs = testing::make_certificates({"localhost"}, {});
    LoopbackServer server(LoopbackServer::Options{certs});
    serve_echo(server);
    auto trusted = rt.run(exchange(server.url("/ws", true, "localhost"), WebSocketOptions{.tls = {certs.ca_pem}}, {"s"}));
    EXPECT_EQ(trusted, (Lines{"echo:s"}));

    auto untrusted = rt.run(exchange(server.url("/ws", true, "localhost"), {}, {"s"}));
    ASSERT_TRUE(untrusted);
    EXPECT_NE(untrusted->at(0).find("certificate verify failed"), std::string::npos) << untrusted->at(0);

    auto wrong_name = rt.run(exchange(server.url("/ws", true, "127.0.0.1"), WebSocketOptions{.tls = {certs.ca_pem}}, {"s"}));
    ASSERT_TRUE(wrong_name);
    EXPECT_NE(wrong_name->at(0).find("mismatch"), std::string::npos) << wrong_name->at(0);
}

TEST(WebSocket, OneReadAndOneWriteInFlightFromDifferentThreads) {
    TestRuntime rt(4);
    LoopbackServer server;
    serve_echo(server);
    // As a constexpr it can be used inside the lambdas without being captured.
    constexpr int count = 200;
    auto body = [](std::string url) -> asio::awaitable<std::vector<std::string>> {
        auto ws = co_await WebSocket::connect(url);
        if (!ws) co_return std::vector<std::string>{ws.error().message()};
        // Reader and writer each hold a share, so the connection lives until the later of the two
        // is done with it. A WebSocket can be moved but not copied, hence the shared pointer.
        auto shared = std::make_shared<WebSocket>(std::move(*ws));
        auto ex = co_await asio::this_coro::executor;
        // The writer runs as its own coroutine on the pool; the reader is this one.
        auto writer = [](std::shared_ptr<WebSocket> s) -> asio::awaitable<void> {
            for (int i = 0; i < count; ++i) {
                auto w = co_await s->write(std::to_string(i));
                if (!w) co_return;
            }
        };
        // Nobody collects the writer's result. If a write fails, it shows only through the echoes
        // that the reader then misses.
        asio::co_spawn(ex, writer(shared), asio::detached);
        std::vector<std::string> got;
        for (int i = 0; i < count; ++i) {
            auto m = co_await shared->read();
            if (!m) {
                got.push_back(m.error().message());
                break;
            }
            got.push_back(m->data);
        }
        co_return got;
    };
    auto got = rt.run(body(server.url("/ws", true)));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), static_cast<std::size_t>(count));
    // The server answers one message before it reads the next, so the echoes must come back in the
    // order of the writes.
    for (int i = 0; i < count; ++i) EXPECT_EQ((*got)[static_cast<std::size_t>(i)], fmt::format("echo:{}", i));
}

TEST(WebSocket, AbortAndCancellationEndAPendingRead) {
    TestRuntime rt(4);
    LoopbackServer server;
    server.on_websocket([](std::shared_ptr<ServerSocket> ws) -> asio::awaitable<void> {
        // Keeps the handler waiting, so that the client's read stays pending until the client
        // itself ends it.
        auto m = co_await ws->read();  // never sends anything
        (void)m;
    });
    auto aborted = [](std::string url) -> asio::awaitable<std::string> {
        auto ws = co_await WebSocket::connect(url);
        if (!ws) co_return ws.error().message();
        auto shared = std::make_shared<WebSocket>(std::move(*ws));
        asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
        // The 100 ms give the read below time to start and block. The handler holds its own share
        // of the socket, so abort has a live object to work on.
        timer.async_wait([shared](boost::system::error_code) { shared->abort(); });
        auto m = co_await shared->read();
        co_return m ? std::string("message") : m.error().message();
    };
    auto a = rt.run(aborted(server.url("/ws", true)), 5s);
    ASSERT_TRUE(a);
    // abort closes the TCP socket under the read, which then reports "connection to ... failed".
    // The text "connection closed" is kept for a close frame from the peer.
    EXPECT_NE(a->find("failed"), std::string::npos) << *a;

    auto cancelled = [](std::string url) -> asio::awaitable<std::string> {
        auto ws = co_await WebSocket::connect(url);
        if (!ws) co_return ws.error().message();
        auto ex = co_await asio::this_coro::executor;
        asio::cancellation_signal signal;
        auto shared = std::make_shared<WebSocket>(std::move(*ws));
        // The read runs in a coroutine of its own so that the signal cancels only the read, while
        // this coroutine goes on to watch the outcome.
        auto reader = [](std::shared_ptr<WebSocket> s) -> asio::awaitable<std::string> {
            auto m = co_await s->read();
            co_return m ? std::string("message") : m.error().message();
        };
        auto result = asio::co_spawn(ex, reader(shared), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
        asio::steady_timer timer(ex, 100ms);
        co_await timer.async_wait(asio::use_awaitable);
        // Terminal is the kind of cancellation that a spawned coroutine reacts to by default.
        signal.emit(asio::cancellation_type::terminal);
        // Polls for up to 300 times 10 ms, about 3 s, which stays within the 10 s given to the
        // whole run. Waiting on the timer instead of on the future leaves the pool's thread free
        // to finish the read.
        for (int i = 0; i < 300 && result.wait_for(0s) != std::future_status::ready; ++i) {
            timer.expires_after(10ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        if (result.wait_for(0s) != std::future_status::ready) co_return std::string("still pending");
        // A cancelled coroutine may end by throwing, and get rethrows that here. Either an error
        // text or an exception counts as an ended read; only "still pending" and "message" fail
        // the test.
        try {
            co_return result.get();
        } catch (...) {
            co_return std::string("cancelled");
        }
    };
    auto c = rt.run(cancelled(server.url("/ws", true)), 10s);
    ASSERT_TRUE(c);
    EXPECT_NE(*c, "still pending");
    EXPECT_NE(*c, "message");
}

}  // namespace
}  // namespace support::net
