#include "exec-graph-agent/project/project.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <new>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>

#include <boost/url/parse.hpp>

#include "exec-graph-runner/registry/docs.hpp"
#include "exec-graph-runner/registry/macros.hpp"
#include "exec-graph-runner/registry/runtime_types.hpp"
#include "exec-graph-agent/types/readers.hpp"
#include "exec-graph-toolbox/versions/load.hpp"
#include "support/file.hpp"
#include "support/log.hpp"
#include "support/text/debug.hpp"
#include "support/text/echo.hpp"
#include "support/text/utf8.hpp"

namespace exec_graph_connector::project {

namespace fs = std::filesystem;
namespace reg = exec_graph_runner::registry;
namespace gv = exec_graph_toolbox::graphv6;
namespace versions = exec_graph_toolbox::versions;

namespace {

constexpr std::string_view kLocalTarget = "exec_graph_connector::local";

GraphError invalid_uri() { return GraphError("invalid uri"); }

// An unsigned 64-bit decimal number with an optional leading '+'.
bool is_u64_text(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::expected<ProjectUri, GraphError> parse_project_uri(std::string_view text) {
    auto hash = text.find('#');
    std::optional<std::string> graph;
    if (hash != std::string_view::npos && hash + 1 < text.size()) graph = std::string(text.substr(hash + 1));
    auto link = text.substr(0, hash);

    auto parsed = boost::urls::parse_uri(link);
    if (!parsed) return LocalUri{std::string(text)};
    auto scheme = parsed->scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return LocalUri{std::string(text)};

    std::string_view path = parsed->encoded_path();
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::vector<std::string_view> segments;
    for (std::size_t start = 0;;) {
        auto slash = path.find('/', start);
        segments.push_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (segments.size() != 3 || segments[0] != "projects" || !is_u64_text(segments[1])) return std::unexpected(invalid_uri());
    if (!parsed->has_authority()) return std::unexpected(invalid_uri());

    std::string base = fmt::format("{}://{}", std::string_view(parsed->scheme()),
                                   std::string_view(parsed->encoded_host_and_port()));
    while (!base.empty() && base.back() == '/') base.pop_back();
    return HubUri{std::move(base), std::string(segments[1]), std::string(segments[2]), std::move(graph)};
}

std::string debug_text(const DataType& type) {
    std::string out = fmt::format("DataType {{ id: {}, name: ", type.id);
    support::text::append_debug_str(out, type.name);
    out += ", fields: [";
    for (std::size_t i = 0; i < type.fields.size(); ++i) {
        if (i) out += ", ";
        out += '(';
        support::text::append_debug_str(out, type.fields[i].first);
        out += ", ";
        support::text::append_debug_str(out, type.fields[i].second);
        out += ')';
    }
    out += "] }";
    return out;
}

Project project_from_graph(GraphV6 graph) {
    Project project;
    project.active_graph = std::string(1, '-');  // g++ 12 -Wrestrict misfires on assigning "-"
    project.graphs.emplace("-", std::make_shared<const GraphV6>(std::move(graph)));
    return project;
}

const std::string& active_graph_name(const Project& project) { return project.active_graph; }

const GraphV6* project_graph(const Project& project, std::string_view name) {
    auto it = project.graphs.find(name);
    return it == project.graphs.end() ? nullptr : it->second.get();
}

namespace {

// A graph that `project_graph` found.
std::shared_ptr<const GraphV6> shared_project_graph(const Project& project, std::string_view name) {
    return project.graphs.find(name)->second;
}

}  // namespace

// ---- load_project ----

namespace {

enum class GraphRole : std::uint8_t { Main, Function, Task };

struct Item {
    GraphRole role;
    std::string name;
    auto operator<=>(const Item&) const = default;
};

// Registers the kept custom types under one write lock: every name first, so that types may
// refer to one another in any order, then each as a struct type.
std::expected<void, GraphError> register_project_types(const reg::RegistryHandle& handle,
                                                       const std::vector<const DataType*>& types) {
    auto guard = handle->write();
    if (!guard) return std::unexpected(GraphError(std::string(reg::registry_lock_poisoned_text)));
    reg::Registry& registry = **guard;
    for (const DataType* type : types) {
        auto named = registry.register_type_name(type->name);
        if (!named) return std::unexpected(std::move(named.error()));
    }
    for (const DataType* type : types) {
        std::vector<reg::StructFieldSpec> fields;
        fields.reserve(type->fields.size());
        for (const auto& [field, type_name] : type->fields) {
            auto id = registry.parse_data_type(type_name);
            if (!id) return std::unexpected(GraphError(fmt::format("unknown type: {} (referenced in {})", type_name, debug_text(*type))));
            fields.push_back(reg::new_struct_field(field, *id));
        }
        auto own = registry.parse_data_type(type->name);
        auto registered = reg::register_struct_type(registry, own, type->name, std::string(), fields, 0);
        if (!registered) return std::unexpected(std::move(registered.error()));
    }
    return {};
}

}  // namespace

std::expected<LoadedProject, GraphError> load_project(const Project& project, const reg::RegistryHandle& registry,
                                                      std::string_view main_graph) {
    // 1. Walk: every (role, name) reachable from the main graph, with the names it waits for.
    std::map<Item, std::set<std::string, std::less<>>> pending;
    std::set<std::uint32_t> type_numbers;
    std::vector<Item> stack{{GraphRole::Main, std::string(main_graph)}};
    while (!stack.empty()) {
        Item item = std::move(stack.back());
        stack.pop_back();
        if (pending.contains(item)) continue;
        const GraphV6* graph = project_graph(project, item.name);
        if (!graph) return std::unexpected(GraphError(fmt::format("graph not found: {}", item.name)));
        auto& waits = pending[item];
        for (auto& ref : gv::referenced_agents_and_tasks(*graph)) {
            using Kind = gv::GraphReference::Kind;
            switch (ref.kind) {
                case Kind::CustomDataType: type_numbers.insert(ref.type_number); break;
                case Kind::CustomNode:
                    waits.insert(ref.name);
                    stack.push_back({GraphRole::Function, std::move(ref.name)});
                    break;
                case Kind::TaskName:
                    waits.insert(ref.name);
                    stack.push_back({GraphRole::Task, std::move(ref.name)});
                    break;
                case Kind::AgentName: break;
            }
        }
    }

    // 2. Order: repeatedly take an item that waits for nothing.
    const GraphV6* main = nullptr;
    std::string main_name;
    std::vector<const GraphV6*> functions;
    std::vector<std::pair<std::string, const GraphV6*>> tasks;
    while (!pending.empty()) {
        auto ready = std::find_if(pending.begin(), pending.end(), [](const auto& entry) { return entry.second.empty(); });
        if (ready == pending.end()) return std::unexpected(GraphError("circular dependency detected"));
        Item item = ready->first;
        pending.erase(ready);
        const GraphV6* graph = project_graph(project, item.name);
        switch (item.role) {
            case GraphRole::Main:
                main = graph;
                main_name = item.name;
                break;
            case GraphRole::Function: functions.push_back(graph); break;
            case GraphRole::Task: tasks.emplace_back(item.name, graph); break;
        }
        for (auto& [other, waits] : pending) {
            if (auto it = waits.find(item.name); it != waits.end()) waits.erase(it);
        }
    }

    // 3. Types the graphs use and the project has.
    std::vector<const DataType*> kept;
    for (auto number : type_numbers) {
        if (auto it = project.types.find(number); it != project.types.end()) kept.push_back(&it->second);
    }
    if (!main) return std::unexpected(GraphError("main graph not found"));

    // 4. Types, then 5. custom-node graphs, dependencies first.
    if (!kept.empty()) {
        auto types = register_project_types(registry, kept);
        if (!types) return std::unexpected(std::move(types.error()));
    }
    for (const GraphV6* function : functions) {
        auto registered = reg::register_macro_locked(registry, function->document());
        if (!registered) return std::unexpected(std::move(registered.error()));
    }

    // 6. The graphs to run. The project's graphs are shared, not rebuilt from their operation
    // logs: a graph is what replaying its log makes, so a rebuild would make the same graph
    // again, at the cost of a second copy of it.
    LoadedProject loaded{shared_project_graph(project, main_name), {}};
    for (auto& [name, graph] : tasks) loaded.tasks.insert_or_assign(name, shared_project_graph(project, name));
    return loaded;
}

// ---- local projects ----

namespace {

// A graph file that could not be read: logged by the graph's name with the reason, and returned
// as an error that names the file first ("{path}: {reason}").
GraphError fetch_failed(std::string_view name, const std::string& path, std::string_view reason) {
    support::log::error(kLocalTarget, "failed to fetch graph `{}`: {}", support::text::echo(name), reason);
    return GraphError(support::file_error_text(path, reason));
}

}  // namespace

std::expected<GraphV6, GraphError> load_local_graph(const std::string& directory, std::string_view name) {
    // The path as the user wrote it: "main.json" in the working directory, not "./main.json".
    const std::string file = std::string(name) + ".json";
    const std::string path = directory == "." ? file : (fs::path(directory) / file).string();
    support::log::info(kLocalTarget, "-> {}", support::text::echo(path));
    // Every error names the file once, and is reported by whoever asked for the project too.
    // Links are resolved before the check, so a project file that links out of the project
    // directory is refused as plugin package files are.
    auto inside = types::readers::DirReader(directory).resolve_in_base(file);
    if (!inside) return std::unexpected(fetch_failed(name, path, inside.error().message()));
    try {
        auto text = support::read_user_file_text(inside->string(), path);
        if (!text) {
            // The reader's text names the file first; the log line has the reason alone.
            std::string_view reason = text.error().message();
            const std::string shown = support::file_error_text(path, "");
            if (reason.starts_with(shown)) reason.remove_prefix(shown.size());
            return std::unexpected(fetch_failed(name, path, reason));
        }
        auto graph = versions::parse_graph_document<GraphV6>(*text);
        if (!graph) {
            GraphError& e = graph.error();
            std::string report = e.report();
            while (!report.empty() && report.back() == '\n') report.pop_back();
            support::log::error(kLocalTarget, "failed to parse graph `{}`: {}", support::text::echo(name), report);
            return std::unexpected(GraphError(support::file_error_text(path, e.message()), e.locations()));
        }
        return std::move(*graph);
    } catch (const std::bad_alloc&) {
        // What was read and made of it is freed on the way here.
        support::log::error(kLocalTarget, "failed to parse graph `{}`: {}", support::text::echo(name),
                            exec_graph_toolbox::error::out_of_memory_text);
        return std::unexpected(GraphError(support::file_error_text(path, exec_graph_toolbox::error::out_of_memory_text)));
    }
}

std::expected<Project, GraphError> load_local_project(std::string_view text) {
    fs::path path{std::string(text)};
    std::string directory = path.has_parent_path() ? path.parent_path().string() : std::string(".");
    if (path.extension() != ".json") {
        // Say what the path is, so that a missing file or a folder is not taken for a typo in
        // the extension.
        std::error_code ec;
        const fs::file_status status = fs::status(path, ec);
        if (status.type() == fs::file_type::not_found) return std::unexpected(GraphError(support::file_error_text(text, ENOENT)));
        if (status.type() == fs::file_type::directory)
            return std::unexpected(GraphError(support::file_error_text(text, "a folder, not a graph file (*.json)")));
        return std::unexpected(GraphError(support::file_error_text(text, "invalid extension (a graph file ends in .json)")));
    }
    std::string main = path.stem().string();
    if (main.empty() || !support::text::is_valid_utf8(main)) return std::unexpected(GraphError(support::file_error_text(text, "invalid path")));

    Project project;
    project.active_graph = main;
    // Reads one at a time: local files are small and the order of reads cannot be observed.
    std::set<std::string, std::less<>> requested{main};
    std::vector<std::string> to_read{main};
    while (!to_read.empty()) {
        std::string name = std::move(to_read.back());
        to_read.pop_back();
        auto graph = load_local_graph(directory, name);
        if (!graph) return std::unexpected(std::move(graph.error()));
        for (auto& ref : gv::referenced_agents_and_tasks(*graph)) {
            if (ref.kind == gv::GraphReference::Kind::CustomDataType) continue;
            if (requested.insert(ref.name).second) to_read.push_back(std::move(ref.name));
        }
        project.graphs.insert_or_assign(std::move(name), std::make_shared<const GraphV6>(std::move(*graph)));
    }
    return project;
}

}  // namespace exec_graph_connector::project
