#pragma once
// Projects: what an agent runs. A main graph, the graphs it uses as custom nodes or starts
// as child tasks, and the project's custom data types; read from local files or the hub.
// `load_project` prepares one for an agent: it walks the graph references, refuses cycles,
// registers the custom types and custom-node graphs and rebuilds the graphs to run.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "exec-graph-runner/registry/registry.hpp"
#include "exec-graph-toolbox/error.hpp"
#include "exec-graph-toolbox/graphv6.hpp"

namespace exec_graph_connector::project {

using exec_graph_toolbox::error::GraphError;
using exec_graph_toolbox::graphv6::GraphV6;

// A parsed project link.
struct HubUri {
    std::string base;        // scheme and authority as written, no trailing '/'
    std::string project_id;  // the number's text as written (a leading '+' stays)
    std::string key;
    std::optional<std::string> graph;
    friend bool operator==(const HubUri&, const HubUri&) = default;
};
struct LocalUri {
    std::string path;
    friend bool operator==(const LocalUri&, const LocalUri&) = default;
};
using ProjectUri = std::variant<HubUri, LocalUri>;

// An http(s) link /projects/{number}/{key}[#graph] is a hub link; any other text is a path.
// Fails with "invalid uri" for an http(s) link of another shape.
[[nodiscard]] std::expected<ProjectUri, GraphError> parse_project_uri(std::string_view text);

// A custom struct type of a project: number, name "type{number}", ordered (field, type name) pairs.
struct DataType {
    std::uint32_t id = 0;
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    friend bool operator==(const DataType&, const DataType&) = default;
};
// `DataType { id: 12, name: "type12", fields: [("a", "i64")] }`
[[nodiscard]] std::string debug_text(const DataType& type);

struct HubLink {
    std::string url;
    std::string token;
};

// The graphs of a project by name; shared and never changed once loaded.
using GraphMap = std::map<std::string, std::shared_ptr<const GraphV6>, std::less<>>;

struct Project {
    std::optional<std::string> hub_url;
    std::optional<HubLink> hub_link;
    std::string active_graph;
    GraphMap graphs;
    std::map<std::uint32_t, DataType> types;
    std::uint64_t project_id = 0;
};

// A project holding one graph under the name "-".
[[nodiscard]] Project project_from_graph(GraphV6 graph);
[[nodiscard]] const std::string& active_graph_name(const Project& project);
[[nodiscard]] const GraphV6* project_graph(const Project& project, std::string_view name);

struct LoadedProject {
    std::shared_ptr<const GraphV6> main;  // the project's own graph
    GraphMap tasks;  // the graphs started as child tasks, by name
};

// Walks from `main_graph` to every graph it needs, checks the dependencies for cycles,
// registers the referenced custom types and the custom-node graphs (dependencies first)
// into `registry`, and hands out the main graph and the task graphs (the project's own,
// shared). Registrations made before a failure stay.
[[nodiscard]] std::expected<LoadedProject, GraphError> load_project(
    const Project& project, const exec_graph_runner::registry::RegistryHandle& registry,
    std::string_view main_graph);

// Reads one graph of a local project: "{directory}/{name}.json", any document version,
// upgraded. Logs "-> {path}". Every error names the file once, "{path}: {reason}": "not found"
// for a missing file or folder, the system's text for another read failure, the reader's
// message (and node locations) for a document that does not load, and "outside of base path"
// for a file that is, or links to, a path outside the directory. A file that cannot be read is
// also logged at error level as "failed to fetch graph `{name}`: {reason}", one that does not
// load as "failed to parse graph `{name}`: {report}"; the caller reports the error as well.
[[nodiscard]] std::expected<GraphV6, GraphError> load_local_graph(const std::string& directory,
                                                                  std::string_view name);

// A project from a local graph file: the file's graph and, from the same directory, every
// graph it refers to (custom nodes, agents, tasks), transitively. Errors name the path: "not
// found", "a folder, not a graph file (*.json)" or "invalid extension (...)" for a path without
// the extension "json", "invalid path", and those of `load_local_graph`.
[[nodiscard]] std::expected<Project, GraphError> load_local_project(std::string_view path);

}  // namespace exec_graph_connector::project
