/*
 * Turns a hub link or a local path into a loaded project, then pairs that project with a
 * connector. A hub load is a loop around a queue and a bounded set of tasks: each graph that
 * arrives is scanned for references, names not seen before join the queue, and the loop ends when
 * no task is left. One coroutine owns the queue, the sets and the project, and the tasks only hand
 * back results, so this state needs no lock. The first failed request or document ends the whole
 * load.
 */
#include "exec-graph-connector/hub.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <memory>
#include <optional>
#include <set>

#include "exec-graph-connector/centrifuge_connector.hpp"
#include "support/async/task.hpp"
#include "support/log.hpp"
#include "support/text/echo.hpp"

namespace exec_graph_connector::hub {

namespace json = support::json;
namespace gv = exec_graph_toolbox::graphv6;

// Works on bytes, not characters, so a UTF-8 character becomes one escape per byte: "a b/é" gives
// "a%20b%2F%C3%A9".
support::Result<std::string> path_segment(std::string_view name) {
    // An empty name holds no character other than '.', so this one search refuses it together with
    // "." and "..", which have a special meaning as path segments.
    if (name.find_first_not_of('.') == std::string_view::npos)
        return support::fail(fmt::format("invalid graph name: {}", support::text::echo(name)));
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        // std::isalnum is only defined for values of unsigned char and EOF; a byte above 127 could
        // be negative as a plain char.
        auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += fmt::format("%{:02X}", u);
        }
    }
    return out;
}

namespace {

// Requests and record readers fail with support::Error while a load reports GraphError; this
// carries the message across.
GraphError text_error(const support::Error& e) { return GraphError(e.message()); }

}  // namespace

// A graph takes two requests, history and then content; a custom node takes one. The escaped form
// of the name is used in paths only: the name itself is handed back, since the load uses it as the
// key in the project's graphs. Parameters are taken by value so that the coroutine frame owns them
// while it is suspended.
boost::asio::awaitable<std::expected<std::pair<std::string, GraphV6>, GraphError>> hub_fetch_graph(
    std::string base, std::string key, std::string name, http::HubClient client, FetchKind kind) {
    auto segment = path_segment(name);
    if (!segment) co_return std::unexpected(text_error(segment.error()));
    // Remains the escaped name for a custom node or an empty history. When the history of "main"
    // lists 12 as its newest number, the second request goes to "graphs/12" instead.
    std::string number = *segment;
    if (kind == FetchKind::Graph) {
        auto body = co_await http::hub_get_body(client, fmt::format("{}/api/{}/history/{}", base, "graphs", *segment), key);
        if (!body) co_return std::unexpected(text_error(body.error()));
        auto newest = read_graph_history(*body);
        if (!newest) co_return std::unexpected(text_error(newest.error()));
        // A result around an optional: the first dereference asks whether a number was listed, the
        // second reads it.
        if (*newest) number = std::to_string(**newest);
    }
    const std::string_view collection = kind == FetchKind::Graph ? "graphs" : "nodes";
    auto body = co_await http::hub_get_body(client, fmt::format("{}/api/{}/{}", base, collection, number), key);
    if (!body) co_return std::unexpected(text_error(body.error()));
    auto graph = read_graph_response(*body, name, kind);
    if (!graph) co_return std::unexpected(std::move(graph.error()));
    // The name is moved only here, after read_graph_response has read it through a view.
    co_return std::pair<std::string, GraphV6>(std::move(name), std::move(*graph));
}

boost::asio::awaitable<support::Result<std::vector<project::DataType>>> hub_fetch_custom_types(std::string base,
                                                                                               std::string key,
                                                                                               http::HubClient client) {
    auto body = co_await http::hub_get_body(client, fmt::format("{}/api/types/data/custom", base), key);
    if (!body) co_return support::fail(std::move(body.error()));
    co_return read_custom_types(*body);
}

namespace {

// One finished fetch: a graph, or the custom types.
struct Fetched {
    std::optional<std::pair<std::string, GraphV6>> graph;
    std::optional<std::vector<project::DataType>> types;
};
using FetchResult = std::expected<Fetched, GraphError>;

// Gives a graph fetch the same result type as fetch_types, because a TaskSet holds tasks of a
// single result type.
boost::asio::awaitable<FetchResult> fetch_graph(std::string base, std::string key, std::string name,
                                                http::HubClient client, FetchKind kind) {
    auto graph = co_await hub_fetch_graph(std::move(base), std::move(key), std::move(name), std::move(client), kind);
    if (!graph) co_return std::unexpected(std::move(graph.error()));
    co_return Fetched{std::move(*graph), std::nullopt};
}

boost::asio::awaitable<FetchResult> fetch_types(std::string base, std::string key, http::HubClient client) {
    auto types = co_await hub_fetch_custom_types(std::move(base), std::move(key), std::move(client));
    if (!types) co_return std::unexpected(text_error(types.error()));
    co_return Fetched{std::nullopt, std::move(*types)};
}

// A fetch found and not yet started: a graph or custom node by name, or the custom types.
struct FetchOrder {
    // Empty when `types` is set; start_fetch then reads neither the name nor the kind.
    std::string name;
    FetchKind kind = FetchKind::Graph;
    bool types = false;
};

// The base, key and client are copied into the parameters of each task, so a running fetch does
// not refer to the caller's variables.
void start_fetch(support::async::TaskSet<FetchResult>& fetches, const project::HubUri& uri, const http::HubClient& client,
                 FetchOrder order) {
    if (order.types)
        fetches.spawn(fetch_types(uri.base, uri.key, client));
    else
        fetches.spawn(fetch_graph(uri.base, uri.key, std::move(order.name), client, order.kind));
}

// An unsigned 64-bit decimal number, with an optional leading '+'.
std::optional<std::uint64_t> parse_project_id(std::string_view text) {
    // std::from_chars does not accept a plus sign. One is dropped, so "+7" gives 7 while "++7" is
    // refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The parse must reach the last character, so "12abc" is refused and not read as 12. A number
    // above 64 bits is refused through the error code.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

boost::asio::awaitable<std::expected<project::Project, GraphError>> load_hub_project(project::HubUri uri) {
    auto made = http::hub_http_client();
    if (!made) co_return std::unexpected(text_error(made.error()));
    const http::HubClient client = std::move(*made);
    // Parsed before any request is sent, and printed again from the number for the path, so "+042"
    // is requested as "42".
    const std::optional<std::uint64_t> project_id = parse_project_id(uri.project_id);
    if (!project_id) co_return std::unexpected(GraphError("invalid project id"));

    // The project record first: nothing else is asked before it has arrived.
    auto body = co_await http::hub_get_body(client, fmt::format("{}/api/projects/{}", uri.base, *project_id), uri.key);
    if (!body) co_return std::unexpected(text_error(body.error()));
    auto record = read_project_record(*body);
    if (!record) co_return std::unexpected(text_error(record.error()));
    // A graph named in the link takes precedence over the record's active graph, whose number
    // serves as a name once turned into text.
    const std::string main = uri.graph ? *uri.graph : std::to_string(record->active_graph);

    project::Project project;
    project.hub_url = uri.base;
    // Having a hub link is what later makes connect_centrifuge build the hub's connector when none
    // is given.
    project.hub_link = project::HubLink{uri.base, std::move(record->feedback_token)};
    project.active_graph = main;
    project.project_id = *project_id;

    // Fetches run `hub_fetch_concurrency` at a time, the others wait their turn in the order
    // they were found; results are taken as they finish. Dropping the set (on the first
    // failure) abandons the fetches still running.
    support::async::TaskSet<FetchResult> fetches(co_await boost::asio::this_coro::executor);
    std::deque<FetchOrder> waiting;
    // Fetches started and not yet joined: raised once for each start and lowered once for each
    // join.
    std::size_t running = 0;
    // Names already queued. A name is entered before its fetch starts, so graphs that refer to
    // each other are fetched once each and the loop ends.
    std::set<std::string, std::less<>> requested{main};
    // Collected apart from the type list, which may arrive before a later graph adds its own
    // references; the two are matched after the loop.
    std::set<std::uint32_t> referenced_types;
    bool types_requested = false;
    std::optional<std::vector<project::DataType>> types;
    waiting.push_back({main, FetchKind::Graph, false});
    for (;;) {
        // Refills up to the limit before each wait. If the main graph brings 20 new names, 16
        // start at once and 4 wait for a fetch to finish.
        for (; running < hub_fetch_concurrency && !waiting.empty(); ++running) {
            start_fetch(fetches, uri, client, std::move(waiting.front()));
            waiting.pop_front();
        }
        // The refill has just run, so when no task is left to join, the queue is empty too and the
        // load is complete.
        auto next = co_await fetches.join_next();
        if (!next) break;
        --running;
        // This is a failure of the task itself; the next check covers an error that the fetch
        // returned.
        if (!*next) co_return std::unexpected(GraphError(next->error().message()));
        FetchResult& result = **next;
        if (!result) co_return std::unexpected(std::move(result.error()));
        // fetch_types fills only this member and fetch_graph only the other, so the test tells
        // which one may be dereferenced.
        if (result->types) {
            types = std::move(*result->types);
            continue;
        }
        auto& [name, graph] = *result->graph;
        for (gv::GraphReference& ref : gv::referenced_agents_and_tasks(graph)) {
            switch (ref.kind) {
                case gv::GraphReference::Kind::CustomDataType:
                    // Every number is noted but the list is queued once: the request names no
                    // type, so one response serves all references.
                    referenced_types.insert(ref.type_number);
                    if (!types_requested) {
                        types_requested = true;
                        waiting.push_back({{}, FetchKind::Graph, true});
                    }
                    break;
                case gv::GraphReference::Kind::CustomNode:
                    if (requested.insert(ref.name).second) waiting.push_back({ref.name, FetchKind::CustomNode, false});
                    break;
                case gv::GraphReference::Kind::AgentName:
                case gv::GraphReference::Kind::TaskName:
                    if (requested.insert(ref.name).second) waiting.push_back({ref.name, FetchKind::Graph, false});
                    break;
            }
        }
        // Moves the graph away, so it has to come after the scan for references.
        project.graphs.insert_or_assign(std::move(name), std::make_shared<const GraphV6>(std::move(graph)));
    }
    // Stays empty when no graph uses a custom type. With hub types 3, 7 and 9 and references to 7
    // alone, only 7 is kept.
    if (types) {
        for (project::DataType& type : *types)
            if (referenced_types.contains(type.id)) project.types.insert_or_assign(type.id, std::move(type));
    }
    co_return project;
}

boost::asio::awaitable<std::expected<project::Project, GraphError>> hub_load_project(std::string text) {
    auto uri = project::parse_project_uri(text);
    if (!uri) co_return std::unexpected(std::move(uri.error()));
    // The local load is not awaited: it runs to its end within this step.
    if (auto* local = std::get_if<project::LocalUri>(&*uri)) co_return project::load_local_project(local->path);
    auto loaded = co_await load_hub_project(std::get<project::HubUri>(std::move(*uri)));
    co_return loaded;
}

}  // namespace exec_graph_connector::hub

namespace exec_graph_connector::connector {

boost::asio::awaitable<SharedConnectorHandle> connect_centrifuge(project::Project project,
                                                                 boost::asio::any_io_executor runtime,
                                                                 std::unique_ptr<Connector> given) {
    // A given connector is used even when the project has a hub link. With neither, a null pointer
    // goes on to make_shared_connector.
    if (!given && project.hub_link) {
        // The executor is copied here because it is still needed, and moved, below.
        auto hub = co_await CentrifugeConnector::connect(runtime, *project.hub_link, project.project_id);
        given = std::move(hub);
    }
    co_return make_shared_connector(std::move(project), std::move(runtime), std::move(given));
}

boost::asio::awaitable<std::expected<SharedConnectorHandle, GraphError>> connect_project(
    std::unique_ptr<Connector> given, std::string location, boost::asio::any_io_executor runtime) {
    auto project = co_await hub::hub_load_project(std::move(location));
    if (!project) {
        // The report is taken before the error is moved into the return value.
        std::string report = project.error().report();
        if (report.ends_with('\n')) report.pop_back();  // a log line of its own
        support::log::error(log_target, "project failed to load: {}", report);
        co_return std::unexpected(std::move(project.error()));
    }
    auto link = co_await connect_centrifuge(std::move(*project), std::move(runtime), std::move(given));
    co_return link;
}

}  // namespace exec_graph_connector::connector
