#include "exec-graph-connector/plugins/http/remote/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include <fmt/core.h>
#include <openssl/ssl.h>

#include <utility>

#include "support/log.hpp"
#include "support/text/echo.hpp"

namespace exec_graph_connector::plugins::http::remote {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
constexpr std::string_view kTarget = "exec_graph_connector::plugins::http::remote";
// A larger message fails the read and ends the connection.
constexpr std::size_t max_message = std::size_t{16} << 20;
using support::text::echo;

// The WebSocket client of a link: Beast over TCP, or over TLS verified against the system's
// trusted roots (SSL_CERT_FILE and SSL_CERT_DIR can change them) with the host name checked.
template <class Stream>
class BeastLinkSocket final : public LinkSocket {
public:
    BeastLinkSocket(asio::strand<asio::any_io_executor> strand, std::unique_ptr<ssl::context> tls,
                    std::unique_ptr<websocket::stream<Stream>> ws)
        : strand_(std::move(strand)), tls_(std::move(tls)), ws_(std::move(ws)) {}

    [[nodiscard]] asio::any_io_executor executor() const override { return strand_; }

    asio::awaitable<support::Result<std::optional<std::string>>> read() override {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        co_await ws_->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        // The server's close message ends the stream; anything else is a failure.
        if (ec == websocket::error::closed) co_return std::optional<std::string>();
        if (ec) co_return support::fail(ec.message());
        co_return std::optional<std::string>(beast::buffers_to_string(buffer.data()));
    }

    asio::awaitable<support::Result<void>> write(std::string text) override {
        boost::system::error_code ec;
        ws_->text(true);
        co_await ws_->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return support::fail(ec.message());
        co_return support::Result<void>{};
    }

    asio::awaitable<void> close() override {
        boost::system::error_code ec;
        co_await ws_->async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    }

private:
    asio::strand<asio::any_io_executor> strand_;
    std::unique_ptr<ssl::context> tls_;  // outlives the stream that uses it
    std::unique_ptr<websocket::stream<Stream>> ws_;
};

// The WebSocket handshake over an open stream, for the URL's host and target.
template <class Stream>
asio::awaitable<support::Result<void>> upgrade(websocket::stream<Stream>& ws, const std::string& host,
                                               const std::string& target) {
    ws.read_message_max(max_message);
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    boost::system::error_code ec;
    co_await ws.async_handshake(host, target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return support::fail(fmt::format("WebSocket handshake failed: {}", ec.message()));
    co_return support::Result<void>{};
}

}  // namespace

asio::awaitable<support::Result<std::unique_ptr<LinkSocket>>> open_socket(std::string url) {
    auto uri = boost::urls::parse_uri(url);
    if (!uri) co_return support::fail(fmt::format("invalid URL: {}", uri.error().message()));
    const bool tls = uri->scheme() == "wss";
    if (!tls && uri->scheme() != "ws") co_return support::fail(fmt::format("unsupported URL scheme: {}", echo(uri->scheme())));
    const std::string host = uri->host_address();
    const std::string port = uri->has_port() ? std::string(uri->port()) : tls ? "443" : "80";
    std::string target(uri->encoded_target());
    if (target.empty() || target.front() != '/') target.insert(0, "/");

    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    asio::ip::tcp::resolver resolver(strand);
    auto [resolve_ec, addresses] =
        co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (resolve_ec) co_return support::fail(fmt::format("IO error: {}", resolve_ec.message()));
    if (addresses.empty()) co_return support::fail("IO error: could not resolve to any address");
    beast::tcp_stream tcp(strand);
    // Every address in turn; the last one's failure is the result.
    auto [connect_ec, endpoint] = co_await tcp.async_connect(addresses, asio::as_tuple(asio::use_awaitable));
    (void)endpoint;
    if (connect_ec) co_return support::fail(fmt::format("IO error: {}", connect_ec.message()));
    const std::string host_header = uri->has_port() ? host + ":" + port : host;

    if (!tls) {
        auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(tcp));
        auto upgraded = co_await upgrade(*ws, host_header, target);
        if (!upgraded) co_return std::unexpected(std::move(upgraded.error()));
        co_return std::make_unique<BeastLinkSocket<beast::tcp_stream>>(strand, nullptr, std::move(ws));
    }
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    context->set_default_verify_paths(ec);
    if (ec) co_return support::fail(fmt::format("TLS error: {}", ec.message()));
    context->set_verify_mode(ssl::verify_peer);
    using Tls = beast::ssl_stream<beast::tcp_stream>;
    auto ws = std::make_unique<websocket::stream<Tls>>(std::move(tcp), *context);
    Tls& stream = ws->next_layer();
    stream.set_verify_callback(ssl::host_name_verification(host));
    // The server name (not for an address), so that a server with many names picks this one.
    boost::system::error_code not_an_address;
    (void)asio::ip::make_address(host, not_an_address);
    if (not_an_address && SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()) != 1)
        co_return support::fail("TLS error: cannot set the server name");
    co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return support::fail(fmt::format("TLS error: {}", ec.message()));
    auto upgraded = co_await upgrade(*ws, host_header, target);
    if (!upgraded) co_return std::unexpected(std::move(upgraded.error()));
    co_return std::make_unique<BeastLinkSocket<Tls>>(strand, std::move(context), std::move(ws));
}

boost::asio::awaitable<support::Result<std::shared_ptr<RemoteLink>>> remote_connect(std::string url) {
    auto socket = co_await open_socket(url);
    if (!socket) {
        support::log::error(kTarget, "failed to connect to remote node {}:\n{}", echo(url), echo(socket.error().message()));
        co_return std::unexpected(std::move(socket.error()));
    }
    co_return RemoteLink::start(std::move(*socket), std::move(url));
}

boost::asio::awaitable<support::Result<Discovery>> remote_discover(RemoteLink& link) {
    RemoteRequest request{std::nullopt, DiscoveryRequest{}};
    auto reply = co_await link.send_request(std::move(request), std::chrono::nanoseconds(0));
    support::Result<Discovery> discovery = reply ? accept_reply<0>(std::move(*reply), std::nullopt)
                                                 : support::Result<Discovery>(std::unexpected(std::move(reply.error())));
    if (!discovery)
        support::log::error(kTarget, "discovery failed for {}:\n{}", echo(link.url()), echo(discovery.error().message()));
    co_return discovery;
}

boost::asio::awaitable<support::Result<Discovery>> remote_connect_discover(std::string url) {
    auto link = co_await remote_connect(std::move(url));
    if (!link) co_return std::unexpected(std::move(link.error()));
    auto discovery = co_await remote_discover(**link);
    // Releasing the only handle ends the connection.
    link->reset();
    co_return discovery;
}

}  // namespace exec_graph_connector::plugins::http::remote
