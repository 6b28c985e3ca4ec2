#include "exec-graph-connector/plugins/http/remote/connection.hpp"

#include <utility>

#include "support/log.hpp"
#include "support/text/echo.hpp"

namespace exec_graph_connector::plugins::http::remote {

namespace {
constexpr std::string_view kTarget = "exec_graph_connector::plugins::http::remote";
using support::text::echo;
}  // namespace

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
