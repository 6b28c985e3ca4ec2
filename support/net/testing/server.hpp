#pragma once
// Test peers on loopback: an HTTP(S) server that also accepts WebSocket upgrades, each on
// its own thread and a port the system chose, and test certificates made with OpenSSL.
//
//     LoopbackServer server;
//     server.on_http([](const ServerRequest& r) { return ServerResponse{.body = "hi"}; });
//     server.on_websocket([](std::shared_ptr<ServerSocket> ws) -> asio::awaitable<void> { ... });
//     client.send({.url = server.url("/path")});
//
// Handlers run on the server's thread. Responses can also misbehave (never answer, stop in
// the middle of the body, drip it slowly) for the clients' time limits.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/net/http.hpp"

namespace support::net::testing {

struct TestCertificates {
    std::string ca_pem;    // the authority that signed the server's certificate
    std::string cert_pem;  // the server's certificate
    std::string key_pem;   // its private key
};

// A fresh authority and a server certificate it signed for these DNS names and IP addresses.
[[nodiscard]] TestCertificates make_certificates(const std::vector<std::string>& dns_names,
                                                 const std::vector<std::string>& ip_addresses);

struct ServerRequest {
    std::string method;
    std::string target;
    std::vector<Header> headers;
    std::string body;

    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

struct ServerResponse {
    enum class Mode {
        normal,
        chunked,         // the body in chunked transfer encoding, without Content-Length
        no_answer,       // reads the request and never answers
        close_mid_body,  // announces the whole body, sends half of it and closes
        stall_mid_body,  // announces the whole body, sends half of it and waits
        drip,            // the body in `drip_pieces` pieces, `drip_interval` apart
    };
    unsigned status = 200;
    std::vector<Header> headers;
    std::string body;
    Mode mode = Mode::normal;
    int drip_pieces = 1;
    std::chrono::milliseconds drip_interval{0};
};

// One accepted WebSocket connection, used by the handler's coroutine (on the server's thread).
class ServerSocket {
public:
    virtual ~ServerSocket() = default;
    [[nodiscard]] virtual const ServerRequest& upgrade_request() const = 0;
    // The next message's text; an error once the connection is closed or broken.
    [[nodiscard]] virtual boost::asio::awaitable<support::Result<std::string>> read() = 0;
    [[nodiscard]] virtual boost::asio::awaitable<support::Result<void>> write(std::string text, bool binary = false) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<support::Result<void>> close(std::uint16_t code, std::string reason) = 0;
    // Drops the TCP connection without a closing handshake.
    virtual void drop() = 0;
};

class LoopbackServer {
public:
    using HttpHandler = std::function<ServerResponse(const ServerRequest&)>;
    using WebSocketHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<ServerSocket>)>;

    struct Options {
        std::optional<TestCertificates> tls;  // https and wss with this certificate
    };

    // Listens on 127.0.0.1 at a port the system picks and serves on a thread of its own.
    LoopbackServer();
    explicit LoopbackServer(Options options);
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    // Stops serving: every connection is dropped.
    ~LoopbackServer();

    // Set before the first request arrives. Without an HTTP handler every request gets 404;
    // without a WebSocket handler upgrades are refused.
    void on_http(HttpHandler handler);
    void on_websocket(WebSocketHandler handler);

    [[nodiscard]] std::uint16_t port() const noexcept;
    // "{scheme}://{host}:{port}{path}"; the scheme is http/https (or ws/wss with `websocket`).
    [[nodiscard]] std::string url(std::string_view path, bool websocket = false, std::string_view host = "127.0.0.1") const;
    // Drops every open connection (keeps listening).
    void drop_connections();
    // Stops accepting: new connections are refused from now on; open ones stay.
    void stop_listening();
    [[nodiscard]] std::size_t connections_accepted() const noexcept;
    [[nodiscard]] boost::asio::any_io_executor executor() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// A thread pool for test coroutines. Declare it before the clients that it serves, so that
// they go before it (a client's connections belong to the pool's context).
class TestRuntime {
public:
    explicit TestRuntime(int threads = 2) : pool_(static_cast<std::size_t>(threads)) {}
    ~TestRuntime() {
        pool_.stop();
        pool_.join();
    }
    // Runs `body` and returns its result; fails the test (and returns nullopt) when it throws
    // or is not done within `limit`.
    template <class T>
    std::optional<T> run(boost::asio::awaitable<T> body, std::chrono::milliseconds limit = std::chrono::seconds(20));
    [[nodiscard]] boost::asio::any_io_executor executor() { return pool_.get_executor(); }

private:
    boost::asio::thread_pool pool_;
};

// Lowers the soft limit of open files while alive (never raises it).
class FileLimit {
public:
    explicit FileLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min(soft, saved_.rlim_cur);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    FileLimit(const FileLimit&) = delete;
    FileLimit& operator=(const FileLimit&) = delete;
    ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

}  // namespace support::net::testing

#include "support/net/testing/run.hpp"
