#pragma once
// The web service (`vantorel-agent --web`): the editor's page and files, the token route and the
// real-time endpoint on one HTTP listener, with request logging, response compression and
// cross-origin sharing around the routes.
//
//   "/", "/assets/…"          the embedded editor files (GET, HEAD)
//   "/api/token"              an access token, or a one-time password written to the log (GET, HEAD)
//   "/connection/websocket"   the real-time endpoint (calls and channels of calls.hpp)
//
// The listener takes the configured port, or the first free one of 9180 to 9200. The service
// starts one ROS graph monitor, shared by the channels "ros2_types" and "ros2_discovery".
//
// Bounds against peers that hold sockets: connections at once, in all and per client address (an
// address past its share is closed at once, so one address cannot lock the others out; the last
// eighth of all places is kept for addresses that hold fewer than 8, so that a few addresses
// holding many cannot lock out the rest), and a
// deadline for what a connection must send before it has shown a token: each HTTP request, and a
// WebSocket's connect command. Bytes that do not make a request or a connect never extend it.
// Requests name the agent by the listening address (or the connection's own address, behind a
// wildcard listener), a loopback name or an allowed host name, else they are refused with 403: a
// page of another site whose name resolves to this machine (DNS rebinding) gets nothing.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace exec_graph_connector::multi_agent {
class MultiAgent;
}
namespace exec_graph_runner::registry {
class Registry;
template <class T>
class Locked;
using RegistryHandle = std::shared_ptr<Locked<Registry>>;
}  // namespace exec_graph_runner::registry

namespace exec_graph_web {

inline constexpr std::string_view log_target = "exec_graph_web";
inline constexpr std::uint16_t first_port = 9180;
inline constexpr std::uint16_t last_port = 9200;

struct WebServiceOptions {
    std::string host = "127.0.0.1";
    std::optional<std::uint16_t> port;  // none: the first free port of 9180 to 9200
    std::size_t max_connections = 512;  // HTTP and WebSocket connections at once; more are closed at once
    // A browser opens at most 6 HTTP connections to a host and one WebSocket per tab: room for a
    // few browsers behind one address, and 16 addresses before `max_connections`.
    std::size_t max_connections_per_address = 32;
    // For a request to arrive whole once the connection is idle, and for a WebSocket's connect
    // command: a browser sends both at once, over any link a person works through.
    std::chrono::milliseconds auth_deadline = std::chrono::seconds(10);
    std::vector<std::string> allowed_hosts;  // host names accepted in the Host header (any case)
    // A connected real-time client is pinged after this much silence and closed (3012 "no pong")
    // when the pong timeout passes too.
    std::chrono::milliseconds ping_interval = std::chrono::seconds(25);
    std::chrono::milliseconds pong_timeout = std::chrono::seconds(10);
    // What a real-time client may leave unread (replies and pushes waiting, and the message being
    // written) before it is closed (3008 "slow"); one reply alone is always sent, whatever its size.
    std::size_t max_queued_bytes = std::size_t{64} << 20;
    std::filesystem::path ros_monitor_program;  // empty: the monitor program beside the running executable
};

class WebService;

// Builds the service's state (the registry is the service's own, plugins already initialised
// into it) and binds its listener; the error after the bind messages have been logged.
[[nodiscard]] support::Result<std::shared_ptr<WebService>> bind_web_service(
    boost::asio::any_io_executor executor, std::shared_ptr<exec_graph_connector::multi_agent::MultiAgent> agents,
    exec_graph_runner::registry::RegistryHandle registry, WebServiceOptions options);
// "http://127.0.0.1:9180", "http://[::1]:9180".
[[nodiscard]] std::string service_url(const WebService& service);
// The addresses a browser can open the page at: the listening address, or for a listener on
// every interface ("0.0.0.0", "::"), which no browser can open, the loopback address of its
// family followed by the given addresses of this host of that family ("http://10.0.0.5:9180").
[[nodiscard]] std::vector<std::string> urls_to_open(std::string_view host, std::uint16_t port,
                                                    const std::vector<std::string>& own_addresses);
// This host's own addresses: those of its interfaces that are up, without loopback and
// link-local ones, in interface order.
[[nodiscard]] std::vector<std::string> own_addresses();
[[nodiscard]] std::uint16_t service_port(const WebService& service);
// Accepts connections until the process ends (or the service is stopped).
[[nodiscard]] boost::asio::awaitable<void> serve(std::shared_ptr<WebService> service);
void stop(WebService& service);

// Binds, prints the banner and serves; returns only when no listener could be bound.
[[nodiscard]] boost::asio::awaitable<support::Result<void>> web_service(
    std::shared_ptr<exec_graph_connector::multi_agent::MultiAgent> agents,
    exec_graph_runner::registry::RegistryHandle registry, WebServiceOptions options);

// The framed banner, coloured or plain: the title, then one line per URL.
[[nodiscard]] std::string web_address_banner(std::string_view title, const std::vector<std::string>& urls, bool color);
void print_web_address(std::string_view title, const std::vector<std::string>& urls);
// The usual environment conventions for colour on standard output.
[[nodiscard]] bool stdout_supports_color();

}  // namespace exec_graph_web
