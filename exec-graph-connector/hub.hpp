#pragma once
// Projects on the hub: the project record, then the main graph and, concurrently (a bounded
// number at a time) and transitively, every graph and custom node that a fetched graph refers
// to, and the custom data types once if a graph uses one; and the link of a run or session
// with its project's hub.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exec-graph-agent/connector.hpp"
#include "exec-graph-connector/http.hpp"
#include "exec-graph-connector/hub_records.hpp"
#include "exec-graph-agent/project/project.hpp"

namespace exec_graph_connector::hub {

// Fetches of one project load that run at once: a project of thousands of custom nodes would
// otherwise open as many connections (and file descriptors). The hub client keeps as many idle
// connections for reuse.
inline constexpr std::size_t hub_fetch_concurrency = 16;

// A graph name as one segment of a request path: every byte but letters, digits, '-', '.',
// '_' and '~' percent-encoded. Empty names and names of dots alone are refused ("invalid
// graph name: {name}").
[[nodiscard]] support::Result<std::string> path_segment(std::string_view name);

// One graph ("{base}/api/graphs/history/{name}", then the newest listed number, or the name
// when none is listed) or one custom node ("{base}/api/nodes/{name}", its metadata replaced by
// the custom node's). The name as requested and the graph; "invalid graph, expected object",
// the request's error text, or the document's error.
[[nodiscard]] boost::asio::awaitable<std::expected<std::pair<std::string, GraphV6>, GraphError>> hub_fetch_graph(
    std::string base, std::string key, std::string name, http::HubClient client, FetchKind kind);

// "{base}/api/types/data/custom" as `DataType` records, in the hub's order.
[[nodiscard]] boost::asio::awaitable<support::Result<std::vector<project::DataType>>> hub_fetch_custom_types(
    std::string base, std::string key, http::HubClient client);

// A project from a link or a local path: a hub link is fetched from the hub, any other text is
// read as a local graph file with the graphs it refers to. "invalid uri", "invalid project id",
// the hub's texts, "invalid graph, expected object", or the documents' own errors.
[[nodiscard]] boost::asio::awaitable<std::expected<project::Project, GraphError>> hub_load_project(std::string text);

// The project of a hub link.
[[nodiscard]] boost::asio::awaitable<std::expected<project::Project, GraphError>> load_hub_project(project::HubUri uri);

}  // namespace exec_graph_connector::hub

namespace exec_graph_connector::connector {

// Chooses the connector of a run or session and builds its link: `given` when there is one,
// else the hub's real-time link when the project has a hub link (its first connection
// awaited; a failure is logged and the link keeps trying), else the connector without a hub.
[[nodiscard]] boost::asio::awaitable<SharedConnectorHandle> connect_centrifuge(project::Project project,
                                                                             boost::asio::any_io_executor runtime,
                                                                             std::unique_ptr<Connector> given);
// Loads the project at `location` (a hub link or a local graph file) and links it with
// `connect_centrifuge`. A load failure is logged as "project failed to load: {}" and returned.
[[nodiscard]] boost::asio::awaitable<std::expected<SharedConnectorHandle, GraphError>> connect_project(
    std::unique_ptr<Connector> given, std::string location, boost::asio::any_io_executor runtime);

}  // namespace exec_graph_connector::connector
