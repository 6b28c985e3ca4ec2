#include "exec-graph-connector/hub.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <memory>
#include <optional>
#include <set>

#include "exec-graph-connector/centrifuge_connector.hpp"
#include "exec-graph-toolbox/versions/load.hpp"
#include "support/async/task.hpp"
#include "support/json/write.hpp"
#include "support/log.hpp"
#include "support/text/echo.hpp"

namespace exec_graph_connector::hub {

namespace {

// The custom type's fields: an object of type names, in document order; a repeated field keeps
// its first place and its last type name.
struct TypeFields {
    std::vector<std::pair<std::string, std::string>> pairs;

    void set(std::string_view name, std::string type) {
        for (auto& [n, t] : pairs)
            if (n == name) {
                t = std::move(type);
                return;
            }
        pairs.emplace_back(std::string(name), std::move(type));
    }
};

}  // namespace
}  // namespace exec_graph_connector::hub

namespace support::json {

template <>
struct Kind<exec_graph_connector::hub::TypeFields> {
    using Fields = exec_graph_connector::hub::TypeFields;
    static bool from_tree(TreeReader& r, boost::json::value& v, Fields& out) {
        if (!v.is_object()) return r.invalid_type(v, "a map");
        for (auto& entry : v.get_object()) {
            std::string type;
            if (!Kind<std::string>::from_tree(r, entry.value(), type)) return false;
            out.set(entry.key(), std::move(type));
        }
        return true;
    }
    static bool from_text(TextReader& r, Fields& out) {
        return read_object_text(
            r, "a map",
            [](TextReader& rr, void* ctx, std::string_view key) {
                std::string name(key);  // the view does not outlive the value's read
                std::string type;
                if (!Kind<std::string>::from_text(rr, type)) return false;
                static_cast<Fields*>(ctx)->set(name, std::move(type));
                return true;
            },
            &out);
    }
};

}  // namespace support::json

namespace exec_graph_connector::hub {

namespace json = support::json;
namespace gv = exec_graph_toolbox::graphv6;
using json::required_field;

namespace {

// ---- the hub's records (every key required)

struct ProjectWrapper3 {
    std::uint64_t active_graph = 0;
};
struct ProjectWrapper2 {
    ProjectWrapper3 Project;
};
struct ProjectWrapper1 {
    std::string feedback_token;
    ProjectWrapper2 data;
};
struct GraphHistoryItem {
    std::uint64_t graph_id = 0;
};
struct GraphHistoryItemWrapper {
    GraphHistoryItem Graph;
};
struct GraphHistory {
    std::vector<GraphHistoryItemWrapper> assets;
};
struct GraphWrapper4 {
    boost::json::value content;
};
struct GraphWrapper3 {
    GraphWrapper4 data;
};
struct GraphWrapper2 {
    GraphWrapper3 Graph;
};
struct GraphWrapper1 {
    GraphWrapper2 data;
};
struct TypeDefinition {
    std::uint32_t id = 0;
    TypeFields fields;
};
struct TypeWrapper2 {
    TypeDefinition DataType;
};
struct TypeWrapper1 {
    std::vector<TypeWrapper2> assets;
};

const json::RecordSpec& json_record(std::type_identity<ProjectWrapper3>) {
    static const auto spec =
        json::record_spec<ProjectWrapper3>("ProjectWrapper3", {required_field<&ProjectWrapper3::active_graph>("active_graph")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<ProjectWrapper2>) {
    static const auto spec =
        json::record_spec<ProjectWrapper2>("ProjectWrapper2", {required_field<&ProjectWrapper2::Project>("Project")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<ProjectWrapper1>) {
    static const auto spec = json::record_spec<ProjectWrapper1>(
        "ProjectWrapper1", {required_field<&ProjectWrapper1::feedback_token>("feedback_token"),
                            required_field<&ProjectWrapper1::data>("data")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<GraphHistoryItem>) {
    static const auto spec =
        json::record_spec<GraphHistoryItem>("GraphHistoryItem", {required_field<&GraphHistoryItem::graph_id>("graph_id")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<GraphHistoryItemWrapper>) {
    static const auto spec = json::record_spec<GraphHistoryItemWrapper>(
        "GraphHistoryItemWrapper", {required_field<&GraphHistoryItemWrapper::Graph>("Graph")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<GraphHistory>) {
    static const auto spec =
        json::record_spec<GraphHistory>("GraphHistory", {required_field<&GraphHistory::assets>("assets")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<GraphWrapper4>) {
    static const auto spec =
        json::record_spec<GraphWrapper4>("GraphWrapper4", {required_field<&GraphWrapper4::content>("content")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<GraphWrapper3>) {
    static const auto spec = json::record_spec<GraphWrapper3>("GraphWrapper3", {required_field<&GraphWrapper3::data>("data")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<GraphWrapper2>) {
    static const auto spec =
        json::record_spec<GraphWrapper2>("GraphWrapper2", {required_field<&GraphWrapper2::Graph>("Graph")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<GraphWrapper1>) {
    static const auto spec = json::record_spec<GraphWrapper1>("GraphWrapper1", {required_field<&GraphWrapper1::data>("data")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<TypeDefinition>) {
    static const auto spec = json::record_spec<TypeDefinition>(
        "TypeDefinition", {required_field<&TypeDefinition::id>("id"), required_field<&TypeDefinition::fields>("fields")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<TypeWrapper2>) {
    static const auto spec =
        json::record_spec<TypeWrapper2>("TypeWrapper2", {required_field<&TypeWrapper2::DataType>("DataType")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<TypeWrapper1>) {
    static const auto spec = json::record_spec<TypeWrapper1>("TypeWrapper1", {required_field<&TypeWrapper1::assets>("assets")});
    return spec;
}

}  // namespace

support::Result<std::string> path_segment(std::string_view name) {
    if (name.find_first_not_of('.') == std::string_view::npos)
        return support::fail(fmt::format("invalid graph name: {}", support::text::echo(name)));
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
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

GraphError text_error(const support::Error& e) { return GraphError(e.message()); }

// One record of type T, the whole body (only whitespace may follow it).
template <class T>
support::Result<T> read_record(std::string_view body) {
    auto record = json::from_text<T>(body);
    if (!record) return support::fail(std::string(http::decode_error_text));
    return std::move(*record);
}

}  // namespace

support::Result<ProjectRecord> read_project_record(std::string_view body) {
    ProjectWrapper1 record = VR_TRY(read_record<ProjectWrapper1>(body));
    return ProjectRecord{std::move(record.feedback_token), record.data.Project.active_graph};
}

support::Result<std::optional<std::uint64_t>> read_graph_history(std::string_view body) {
    const GraphHistory history = VR_TRY(read_record<GraphHistory>(body));
    if (history.assets.empty()) return std::optional<std::uint64_t>();
    std::uint64_t newest = 0;
    for (const auto& item : history.assets) newest = std::max(newest, item.Graph.graph_id);
    return std::optional<std::uint64_t>(newest);
}

std::expected<GraphV6, GraphError> read_graph_response(std::string_view body, std::string_view name, FetchKind kind) {
    auto wrapper = read_record<GraphWrapper1>(body);
    if (!wrapper) return std::unexpected(text_error(wrapper.error()));
    boost::json::value& content = wrapper->data.Graph.data.content;
    if (!content.is_object()) return std::unexpected(GraphError("invalid graph, expected object"));
    if (kind == FetchKind::CustomNode) {
        boost::json::object metadata;
        metadata["type"] = "custom/" + std::string(name);
        metadata["category"] = "Unsorted";
        metadata["label"] = "Custom Node";
        metadata["helpText"] = "";
        content.get_object()["metadata"] = std::move(metadata);  // in place when present, else at the end
    }
    return exec_graph_toolbox::versions::parse_graph_document<GraphV6>(json::write_compact_json(content));
}

support::Result<std::vector<project::DataType>> read_custom_types(std::string_view body) {
    TypeWrapper1 types = VR_TRY(read_record<TypeWrapper1>(body));
    std::vector<project::DataType> out;
    out.reserve(types.assets.size());
    for (auto& wrapper : types.assets) {
        TypeDefinition& d = wrapper.DataType;
        out.push_back(project::DataType{d.id, fmt::format("type{}", d.id), std::move(d.fields.pairs)});
    }
    return out;
}

boost::asio::awaitable<std::expected<std::pair<std::string, GraphV6>, GraphError>> hub_fetch_graph(
    std::string base, std::string key, std::string name, http::HubClient client, FetchKind kind) {
    auto segment = path_segment(name);
    if (!segment) co_return std::unexpected(text_error(segment.error()));
    std::string number = *segment;
    if (kind == FetchKind::Graph) {
        auto body = co_await http::hub_get_body(client, fmt::format("{}/api/{}/history/{}", base, "graphs", *segment), key);
        if (!body) co_return std::unexpected(text_error(body.error()));
        auto newest = read_graph_history(*body);
        if (!newest) co_return std::unexpected(text_error(newest.error()));
        if (*newest) number = std::to_string(**newest);
    }
    const std::string_view collection = kind == FetchKind::Graph ? "graphs" : "nodes";
    auto body = co_await http::hub_get_body(client, fmt::format("{}/api/{}/{}", base, collection, number), key);
    if (!body) co_return std::unexpected(text_error(body.error()));
    auto graph = read_graph_response(*body, name, kind);
    if (!graph) co_return std::unexpected(std::move(graph.error()));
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
    std::string name;
    FetchKind kind = FetchKind::Graph;
    bool types = false;
};

void start_fetch(support::async::TaskSet<FetchResult>& fetches, const project::HubUri& uri, const http::HubClient& client,
                 FetchOrder order) {
    if (order.types)
        fetches.spawn(fetch_types(uri.base, uri.key, client));
    else
        fetches.spawn(fetch_graph(uri.base, uri.key, std::move(order.name), client, order.kind));
}

// An unsigned 64-bit decimal number, with an optional leading '+'.
std::optional<std::uint64_t> parse_project_id(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

boost::asio::awaitable<std::expected<project::Project, GraphError>> load_hub_project(project::HubUri uri) {
    auto made = http::hub_http_client();
    if (!made) co_return std::unexpected(text_error(made.error()));
    const http::HubClient client = std::move(*made);
    const std::optional<std::uint64_t> project_id = parse_project_id(uri.project_id);
    if (!project_id) co_return std::unexpected(GraphError("invalid project id"));

    // The project record first: nothing else is asked before it has arrived.
    auto body = co_await http::hub_get_body(client, fmt::format("{}/api/projects/{}", uri.base, *project_id), uri.key);
    if (!body) co_return std::unexpected(text_error(body.error()));
    auto record = read_project_record(*body);
    if (!record) co_return std::unexpected(text_error(record.error()));
    const std::string main = uri.graph ? *uri.graph : std::to_string(record->active_graph);

    project::Project project;
    project.hub_url = uri.base;
    project.hub_link = project::HubLink{uri.base, std::move(record->feedback_token)};
    project.active_graph = main;
    project.project_id = *project_id;

    // Fetches run `hub_fetch_concurrency` at a time, the others wait their turn in the order
    // they were found; results are taken as they finish. Dropping the set (on the first
    // failure) abandons the fetches still running.
    support::async::TaskSet<FetchResult> fetches(co_await boost::asio::this_coro::executor);
    std::deque<FetchOrder> waiting;
    std::size_t running = 0;
    std::set<std::string, std::less<>> requested{main};
    std::set<std::uint32_t> referenced_types;
    bool types_requested = false;
    std::optional<std::vector<project::DataType>> types;
    waiting.push_back({main, FetchKind::Graph, false});
    for (;;) {
        for (; running < hub_fetch_concurrency && !waiting.empty(); ++running) {
            start_fetch(fetches, uri, client, std::move(waiting.front()));
            waiting.pop_front();
        }
        auto next = co_await fetches.join_next();
        if (!next) break;
        --running;
        if (!*next) co_return std::unexpected(GraphError(next->error().message()));
        FetchResult& result = **next;
        if (!result) co_return std::unexpected(std::move(result.error()));
        if (result->types) {
            types = std::move(*result->types);
            continue;
        }
        auto& [name, graph] = *result->graph;
        for (gv::GraphReference& ref : gv::referenced_agents_and_tasks(graph)) {
            switch (ref.kind) {
                case gv::GraphReference::Kind::CustomDataType:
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
        project.graphs.insert_or_assign(std::move(name), std::make_shared<const GraphV6>(std::move(graph)));
    }
    if (types) {
        for (project::DataType& type : *types)
            if (referenced_types.contains(type.id)) project.types.insert_or_assign(type.id, std::move(type));
    }
    co_return project;
}

boost::asio::awaitable<std::expected<project::Project, GraphError>> hub_load_project(std::string text) {
    auto uri = project::parse_project_uri(text);
    if (!uri) co_return std::unexpected(std::move(uri.error()));
    if (auto* local = std::get_if<project::LocalUri>(&*uri)) co_return project::load_local_project(local->path);
    auto loaded = co_await load_hub_project(std::get<project::HubUri>(std::move(*uri)));
    co_return loaded;
}

}  // namespace exec_graph_connector::hub

namespace exec_graph_connector::connector {

boost::asio::awaitable<SharedConnectorHandle> connect_centrifuge(project::Project project,
                                                                 boost::asio::any_io_executor runtime,
                                                                 std::unique_ptr<Connector> given) {
    if (!given && project.hub_link) {
        auto hub = co_await CentrifugeConnector::connect(runtime, *project.hub_link, project.project_id);
        given = std::move(hub);
    }
    co_return make_shared_connector(std::move(project), std::move(runtime), std::move(given));
}

boost::asio::awaitable<std::expected<SharedConnectorHandle, GraphError>> connect_project(
    std::unique_ptr<Connector> given, std::string location, boost::asio::any_io_executor runtime) {
    auto project = co_await hub::hub_load_project(std::move(location));
    if (!project) {
        support::log::error(log_target, "project failed to load: {}", project.error().report());
        co_return std::unexpected(std::move(project.error()));
    }
    auto link = co_await connect_centrifuge(std::move(*project), std::move(runtime), std::move(given));
    co_return link;
}

}  // namespace exec_graph_connector::connector
