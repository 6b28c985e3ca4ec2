#include "exec-graph-connector/plugins/http/remote/connection.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/core.h>

#include <utility>

#include "support/log.hpp"
#include "support/net/websocket.hpp"
#include "support/text/echo.hpp"

namespace exec_graph_connector::plugins::http::remote {

namespace {
namespace asio = boost::asio;
using support::text::echo;

// The link's view of a WebSocket client connection. The link's tasks run on a strand of
// their own; the connection hops to its own for each operation.
class NetLinkSocket final : public LinkSocket {
public:
    NetLinkSocket(asio::strand<asio::any_io_executor> strand, support::net::WebSocket ws)
        : strand_(std::move(strand)), ws_(std::move(ws)) {}

    [[nodiscard]] asio::any_io_executor executor() const override { return strand_; }

    asio::awaitable<support::Result<std::optional<std::string>>> read() override {
        auto message = co_await ws_.read();
        // The server's close message ends the stream; anything else is a failure.
        if (!message && ws_.close_reason()) co_return std::optional<std::string>();
        if (!message) co_return std::unexpected(std::move(message.error()));
        co_return std::optional<std::string>(std::move(message->data));
    }

    asio::awaitable<support::Result<void>> write(std::string text) override {
        auto written = co_await ws_.write(std::move(text));
        co_return written;
    }

    asio::awaitable<void> close() override { (void)co_await ws_.close(); }

private:
    asio::strand<asio::any_io_executor> strand_;
    support::net::WebSocket ws_;
};

}  // namespace

asio::awaitable<support::Result<std::unique_ptr<LinkSocket>>> open_socket(std::string url) {
    // No time limit of its own (the plugin load's deadline bounds it), Nagle's algorithm left
    // on, no extra headers; the system's trusted roots.
    support::net::WebSocketOptions options{.connect_timeout = std::chrono::milliseconds(0),
                                           .close_timeout = std::chrono::seconds(30),
                                           .no_delay = false};
    auto ws = co_await support::net::WebSocket::connect(std::move(url), std::move(options));
    if (!ws) co_return support::fail(fmt::format("IO error: {}", ws.error().message()));
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return std::make_unique<NetLinkSocket>(std::move(strand), std::move(*ws));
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
