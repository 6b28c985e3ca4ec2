#pragma once
// Connections to a remote node server: opening one (a WebSocket to the server's ws:// or
// wss:// URL, with its link started over it), the discovery request on it, and both under
// one deadline for the plugin load. Log lines go to exec_graph_connector::plugins::http::remote.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "exec-graph-connector/plugins/http/remote/handler.hpp"
#include "exec-graph-connector/plugins/http/remote/protocol.hpp"
#include "support/error.hpp"

namespace exec_graph_connector::plugins::http::remote {

// The WebSocket connection to `url` (default ports 80 and 443; every resolved address tried
// in turn; wss:// verified against the system's trusted roots, with the host name checked;
// messages up to 16 MiB), ready for a link. No time limit of its own: callers bound it.
[[nodiscard]] boost::asio::awaitable<support::Result<std::unique_ptr<LinkSocket>>> open_socket(std::string url);

// A new connection with its link; a failure is logged ("failed to connect to remote node
// {url}:\n{error}") and returned.
[[nodiscard]] boost::asio::awaitable<support::Result<std::shared_ptr<RemoteLink>>> remote_connect(std::string url);

// The discovery request on a connection, without time-out. A failure after the request was
// queued is logged ("discovery failed for {url}:\n{error}") and returned.
[[nodiscard]] boost::asio::awaitable<support::Result<Discovery>> remote_discover(RemoteLink& link);

// Connects, discovers and lets the connection go, whatever the outcome.
[[nodiscard]] boost::asio::awaitable<support::Result<Discovery>> remote_connect_discover(std::string url);

}  // namespace exec_graph_connector::plugins::http::remote
