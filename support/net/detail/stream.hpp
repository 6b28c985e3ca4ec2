#pragma once
// Internal to support/net (included by its .cpp files only): URL splitting, TLS contexts,
// connecting, the TLS handshake with its checks, error texts, and running an operation on a
// connection's strand.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/net/tls.hpp"

namespace support::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;

using Strand = asio::strand<asio::any_io_executor>;
using TcpStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<TcpStream>;

// Up to `max` buffers of a buffer sequence, without the empty ones: what one read_some or
// write_some gets (it may transfer less than the whole sequence).
template <class Buffer>
struct BufferList {
    static constexpr std::size_t max = 16;
    std::array<Buffer, max> items{};
    std::size_t count = 0;

    const Buffer* begin() const noexcept { return items.data(); }
    const Buffer* end() const noexcept { return items.data() + count; }
};

template <class Buffer, class Buffers>
BufferList<Buffer> gather(const Buffers& buffers) {
    BufferList<Buffer> list;
    auto end = asio::buffer_sequence_end(buffers);
    for (auto it = asio::buffer_sequence_begin(buffers); it != end && list.count < list.max; ++it) {
        Buffer b(*it);
        if (b.size() != 0) list.items[list.count++] = b;
    }
    return list;
}

// A byte stream over TCP, with TLS or without, chosen at run time. Beast's HTTP and WebSocket
// code is compiled for this one type instead of once per stream type (which doubled the
// compile time of everything here): its operations take type-erased handlers and run the
// TCP or TLS stream's own in stream.cpp. Start them on the stream's executor (the connection's
// strand, the server's thread): they complete there.
class ByteStream {
public:
    using executor_type = asio::any_io_executor;
    using IoHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using TeardownHandler = asio::any_completion_handler<void(boost::system::error_code)>;

    // Plain TCP.
    explicit ByteStream(TcpStream tcp);
    // TLS over TCP (the handshake is the owner's: `tls()`); `context` outlives the stream.
    ByteStream(TcpStream tcp, ssl::context& context);
    ByteStream(ByteStream&&) noexcept;
    ~ByteStream();

    executor_type get_executor() noexcept;
    // The TCP layer: time limits and closing.
    TcpStream& tcp() noexcept;
    // The TLS layer, or null for plain TCP.
    TlsStream* tls() noexcept { return tls_ ? &*tls_ : nullptr; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const BufferList<asio::mutable_buffer>& list) {
                read_some(list, IoHandler(std::move(handler)));
            },
            token, gather<asio::mutable_buffer>(buffers));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const BufferList<asio::const_buffer>& list) {
                write_some(list, IoHandler(std::move(handler)));
            },
            token, gather<asio::const_buffer>(buffers));
    }

    // The WebSocket layer's closing of the connection (TLS shutdown first when secured), and
    // how Beast closes it on a failure or time limit.
    template <class Handler>
    friend void async_teardown(beast::role_type role, ByteStream& stream, Handler&& handler) {
        stream.teardown(role, TeardownHandler(std::forward<Handler>(handler)));
    }
    friend void beast_close_socket(ByteStream& stream) { stream.tcp().close(); }

private:
    void read_some(const BufferList<asio::mutable_buffer>& buffers, IoHandler handler);
    void write_some(const BufferList<asio::const_buffer>& buffers, IoHandler handler);
    void teardown(beast::role_type role, TeardownHandler handler);

    std::optional<TcpStream> plain_;
    std::optional<TlsStream> tls_;
};

// Where a URL leads.
struct Target {
    bool tls = false;
    std::string host;         // name or address, without the brackets of an IPv6 literal
    std::string port;         // as written, or the scheme's default
    std::string host_header;  // host and port as written in the URL
    std::string path;         // path and query, "/" when the URL has none
};

// Splits an absolute URL whose scheme is `plain` or `secure` (compared without case).
// "invalid url: {reason}" or "unsupported scheme: {scheme}".
[[nodiscard]] support::Result<Target> split_url(std::string_view url, std::string_view plain,
                                                std::string_view secure);

// ASCII letters compared without case.
[[nodiscard]] bool equal_no_case(std::string_view a, std::string_view b) noexcept;
// An HTTP token (a method or header name).
[[nodiscard]] bool is_token(std::string_view s) noexcept;
// A header value: no control characters but the tab.
[[nodiscard]] bool is_field_value(std::string_view s) noexcept;
// "invalid header name", "invalid value of header {name}".
[[nodiscard]] support::Result<void> check_header(std::string_view name, std::string_view value);

// A client context that verifies peers against `settings` (or the system's roots).
[[nodiscard]] support::Result<std::shared_ptr<ssl::context>> make_tls_context(const TlsSettings& settings);

// Resolves the target's host and connects to each address in turn, within the stream's
// expiry (name resolution keeps the system's own limits); `no_delay` turns Nagle's algorithm off.
[[nodiscard]] asio::awaitable<support::Result<void>> connect_tcp(TcpStream& stream, const Target& target,
                                                                 bool no_delay = true);
// Server name indication, then the handshake with the certificate checked against the host
// name (or address); within the expiry of the stream's TCP layer.
[[nodiscard]] asio::awaitable<support::Result<void>> handshake_tls(TlsStream& stream, const Target& target);

// An error's text: "timed out" for a time limit, else the system's message.
[[nodiscard]] std::string error_text(const boost::system::error_code& ec);

// Runs `op` on `strand` and waits for it. Asio's own forwarding of the caller's cancellation
// into a coroutine on another executor can emit into a handler that the finished operation
// has freed, so none is forwarded: when the caller is cancelled, `on_cancel` (if given) is
// posted to the strand, and it must end `op` (by closing its socket); otherwise `op` runs to
// its own end (its time limit).
template <class T>
asio::awaitable<T> on_strand(Strand strand, asio::awaitable<T> op, std::function<void()> on_cancel = {}) {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot slot = state.slot();
    if (on_cancel && slot.is_connected())
        slot.assign([strand, on_cancel](asio::cancellation_type) { asio::post(strand, on_cancel); });
    auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    T result = co_await asio::co_spawn(std::move(strand), std::move(op), token);
    if (on_cancel && slot.is_connected()) slot.clear();
    co_return result;
}

}  // namespace support::net::detail
