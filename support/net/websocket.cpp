/*
 * Runs a WebSocket client connection over TCP or TLS, with one strand for each connection.
 * Connecting checks the URL and headers, builds the stream, then performs the TCP connect, the TLS
 * handshake and the upgrade in that order. Reading, writing and closing each start a coroutine on
 * the strand, which turns Beast's error codes into results. Those coroutines share ownership of
 * the connection's state, so it outlives the handle while an operation is in flight. Aborting
 * closes the TCP socket from the strand.
 */
#include "support/net/websocket.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/core.h>

#include <mutex>

#include "support/net/detail/stream.hpp"

namespace support::net {

namespace websocket = boost::beast::websocket;
using namespace detail;

// No permessage-deflate (never offered): `false` keeps Beast's deflate engine out of the build.
using Ws = websocket::stream<ByteStream, false>;

struct WebSocket::Impl {
    explicit Impl(Strand s) : strand(std::move(s)) {}

    Strand strand;
    std::shared_ptr<ssl::context> tls_context;  // outlives the stream that uses it
    // Empty until connect has chosen between the plain and the TLS form. It must stay declared
    // below tls_context: members are destroyed in reverse order, so the stream goes first.
    std::optional<Ws> ws;
    beast::flat_buffer buffer;
    std::string host;

    // Guards closed, which a read sets on the strand while close_reason may be called from another
    // thread.
    mutable std::mutex mutex;
    std::optional<CloseReason> closed;

    // Needs ws to be set, which connect does before anything can call this.
    TcpStream& tcp() { return ws->next_layer().tcp(); }
};

namespace {

asio::awaitable<support::Result<void>> upgrade(Ws& ws, const Target& target, const WebSocketOptions& options) {
    std::vector<Header> headers = options.headers;
    // The stream stores the decorator, so it holds its own copy of the headers. set replaces a
    // field of the same name, so of two entries with one name the last wins.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
        for (const Header& h : headers) request.set(h.name, h.value);
    }));
    ws.read_message_max(options.max_message);
    boost::system::error_code ec;
    co_await ws.async_handshake(target.host_header, target.path, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return support::fail(fmt::format("WebSocket handshake with {} failed: {}", target.host, error_text(ec)));
    // From here the WebSocket layer keeps the time: its closing handshake is bounded, reads wait.
    ws.next_layer().tcp().expires_never();
    websocket::stream_base::timeout limits{};
    // Beast uses this one limit for the opening and the closing handshake. The opening one is
    // already over, so here it bounds only the close.
    limits.handshake_timeout = options.close_timeout;
    // With no idle limit, a read on a quiet connection waits as long as it takes.
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    co_return support::Result<void>{};
}

// The deadline is set once, so the TCP connect, TLS handshake and upgrade share it instead of
// getting the full time each. A connect_timeout of zero or less sets no deadline here. The raw
// pointers stay valid because connect keeps the objects in its frame while it waits.
asio::awaitable<support::Result<void>> open(WebSocket::Impl* impl, const Target* target, const WebSocketOptions* options) {
    if (options->connect_timeout.count() > 0) impl->tcp().expires_after(options->connect_timeout);
    auto connected = co_await connect_tcp(impl->tcp(), *target, options->no_delay);
    if (!connected) co_return connected;
    // A null result means a plain ws connection, which goes straight to the upgrade.
    if (TlsStream* tls = impl->ws->next_layer().tls()) {
        auto secured = co_await handshake_tls(*tls, *target);
        if (!secured) co_return secured;
    }
    auto upgraded = co_await upgrade(*impl->ws, *target, *options);
    co_return upgraded;
}

asio::awaitable<support::Result<WebSocketMessage>> read_on_strand(std::shared_ptr<WebSocket::Impl> impl) {
    Ws& ws = *impl->ws;
    // The buffer is reused from read to read, and async_read appends to it. Without the clear, a
    // message would begin with the bytes of the one before. Because of this sharing, only one read
    // may be in flight at a time.
    impl->buffer.clear();
    boost::system::error_code ec;
    co_await ws.async_read(impl->buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::closed) {
        // The reason is stored before the error is returned, so a caller that sees "connection
        // closed" can ask close_reason at once.
        std::lock_guard lock(impl->mutex);
        const auto& why = ws.reason();
        impl->closed = CloseReason{static_cast<std::uint16_t>(why.code), std::string(why.reason.data(), why.reason.size())};
        co_return support::fail("connection closed");
    }
    if (ec == websocket::error::message_too_big) co_return support::fail("message too big");
    if (ec) co_return support::fail(fmt::format("connection to {} failed: {}", impl->host, error_text(ec)));
    co_return WebSocketMessage{beast::buffers_to_string(impl->buffer.data()), ws.got_binary()};
}

// data is a parameter by value, so it lives in this frame until async_write is done; asio::buffer
// only points at it.
asio::awaitable<support::Result<void>> write_on_strand(std::shared_ptr<WebSocket::Impl> impl, std::string data,
                                                       bool binary) {
    Ws& ws = *impl->ws;
    // The mode belongs to the stream and stays as last set, so it is set anew for every message.
    ws.binary(binary);
    boost::system::error_code ec;
    co_await ws.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return support::fail(fmt::format("connection to {} failed: {}", impl->host, error_text(ec)));
    co_return support::Result<void>{};
}

asio::awaitable<support::Result<void>> close_on_strand(std::shared_ptr<WebSocket::Impl> impl, std::uint16_t code,
                                                       std::string reason) {
    websocket::close_reason why;
    why.code = code;
    why.reason = reason;
    boost::system::error_code ec;
    // Sends the close frame and waits for the peer's, for at most the close_timeout given when
    // connecting.
    co_await impl->ws->async_close(why, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return support::fail(fmt::format("connection to {} failed: {}", impl->host, error_text(ec)));
    co_return support::Result<void>{};
}

// Ends the connection's operation in flight: run on its strand.
std::function<void()> closer(const std::shared_ptr<WebSocket::Impl>& impl) {
    return [impl] { impl->tcp().close(); };
}

}  // namespace

asio::awaitable<support::Result<WebSocket>> WebSocket::connect(std::string url, WebSocketOptions options) {
    auto target = split_url(url, "ws", "wss");
    if (!target) co_return support::fail(std::move(target.error()));
    // Headers are checked before any socket is opened, so a bad one fails without touching the
    // network.
    for (const Header& h : options.headers) {
        auto checked = check_header(h.name, h.value);
        if (!checked) co_return support::fail(std::move(checked.error()));
    }
    auto executor = co_await asio::this_coro::executor;
    auto impl = std::make_shared<Impl>(asio::make_strand(executor));
    impl->host = target->host;
    if (target->tls) {
        auto context = make_tls_context(options.tls);
        if (!context) co_return support::fail(std::move(context.error()));
        impl->tls_context = std::move(*context);
        impl->ws.emplace(TcpStream(impl->strand), *impl->tls_context);
    } else {
        impl->ws.emplace(TcpStream(impl->strand));
    }
    Strand strand = impl->strand;
    // Passing pointers to target and options works because this coroutine stays suspended, with
    // both in its frame, until open has finished.
    auto opened = co_await on_strand(strand, open(impl.get(), &*target, &options), closer(impl));
    if (!opened) co_return support::fail(std::move(opened.error()));
    co_return WebSocket(std::move(impl));
}

asio::awaitable<support::Result<WebSocket>> WebSocket::connect(std::string url) {
    return connect(std::move(url), WebSocketOptions{});
}

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
    if (this != &other) {
        // Operations in flight on the old connection hold its state themselves, so dropping impl_
        // alone would leave them running. Closing the socket ends them.
        abort();
        impl_ = std::move(other.impl_);
    }
    return *this;
}
// Drops the connection without a closing handshake and does not wait; callers who want an orderly
// end await close first.
WebSocket::~WebSocket() { abort(); }

asio::awaitable<support::Result<WebSocketMessage>> WebSocket::read() {
    // The operation gets its own shares of the strand and the state before it first waits. Moving
    // the WebSocket meanwhile does not disturb it.
    Strand strand = impl_->strand;
    auto message = co_await on_strand(strand, read_on_strand(impl_), closer(impl_));
    co_return message;
}

asio::awaitable<support::Result<void>> WebSocket::write(std::string data, bool binary) {
    Strand strand = impl_->strand;
    auto written = co_await on_strand(strand, write_on_strand(impl_, std::move(data), binary), closer(impl_));
    co_return written;
}

asio::awaitable<support::Result<void>> WebSocket::close(std::uint16_t code, std::string reason) {
    Strand strand = impl_->strand;
    auto closed = co_await on_strand(strand, close_on_strand(impl_, code, std::move(reason)), closer(impl_));
    co_return closed;
}

// 1000 is the protocol's code for a normal closure.
asio::awaitable<support::Result<void>> WebSocket::close() { return close(1000, std::string()); }

void WebSocket::abort() noexcept {
    // A moved-from WebSocket has no state, and its destructor still comes through here.
    if (!impl_) return;
    // The socket may be touched only on the strand, while abort may be called from any thread, so
    // the close is posted. The captured share keeps the state alive until it has run, even when
    // the destructor is the caller.
    asio::post(impl_->strand, [impl = impl_] { impl->tcp().close(); });
}

// Stays empty until a read has met the peer's close; a failed connection or a call to close does
// not set it.
std::optional<CloseReason> WebSocket::close_reason() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->closed;
}

}  // namespace support::net
