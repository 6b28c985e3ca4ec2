#pragma once
// A WebSocket client over plain TCP (ws://) or TLS (wss://, certificate and host name
// verified).
//
//     auto ws = co_await WebSocket::connect("wss://hub/connection/websocket");
//     co_await ws->write("{}");
//     auto message = co_await ws->read();
//
// Connecting (name resolution, TCP, TLS and the upgrade) is bounded by `connect_timeout`
// (unless it is zero); every resolved address is tried in turn. One read and one write (or close) may be in
// flight at the same time, from any coroutines on any threads: the connection runs its
// operations on a strand of its own. Operations honour Asio cancellation. (No coroutine here
// has a defaulted class-type parameter: g++ 12 destroys such a temporary twice when the call
// is awaited; the overloads without it are plain functions.) Messages larger
// than `max_message` fail the read and the connection. Dropping the last handle closes the
// TCP connection without a closing handshake.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/net/http.hpp"
#include "support/net/tls.hpp"

namespace support::net {

struct WebSocketOptions {
    // Zero: no limit of its own (the caller bounds the connect).
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    std::size_t max_message = std::size_t{16} << 20;
    // Bounds the closing handshake.
    std::chrono::milliseconds close_timeout = std::chrono::seconds(10);
    // Small messages go out at once (Nagle's algorithm off).
    bool no_delay = true;
    // Extra headers of the upgrade request.
    std::vector<Header> headers;
    TlsSettings tls;
};

struct WebSocketMessage {
    std::string data;
    bool binary = false;
};

// How the peer closed the connection.
struct CloseReason {
    std::uint16_t code = 0;
    std::string reason;
};

class WebSocket {
public:
    // "invalid url", "unsupported scheme", the connection's failure or "timed out".
    [[nodiscard]] static boost::asio::awaitable<support::Result<WebSocket>> connect(std::string url,
                                                                                   WebSocketOptions options);
    [[nodiscard]] static boost::asio::awaitable<support::Result<WebSocket>> connect(std::string url);

    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;
    ~WebSocket();

    // The next whole message. After the peer's close frame: "connection closed" and
    // `close_reason` tells the code and reason.
    [[nodiscard]] boost::asio::awaitable<support::Result<WebSocketMessage>> read();
    // Sends one text (or binary) message.
    [[nodiscard]] boost::asio::awaitable<support::Result<void>> write(std::string data, bool binary = false);
    // The closing handshake, bounded by `close_timeout`.
    [[nodiscard]] boost::asio::awaitable<support::Result<void>> close(std::uint16_t code, std::string reason);
    // With 1000 (normal) and no reason.
    [[nodiscard]] boost::asio::awaitable<support::Result<void>> close();
    // Closes the TCP connection now, from any thread; operations in flight fail.
    void abort() noexcept;

    [[nodiscard]] std::optional<CloseReason> close_reason() const;

    struct Impl;

private:
    explicit WebSocket(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace support::net
