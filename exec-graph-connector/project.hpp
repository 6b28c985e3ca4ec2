#pragma once
// What a run or session executes: a main graph, the graphs it uses, the project's custom data
// types and its link to the hub.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exec-graph-toolbox/graphv6.hpp"

namespace exec_graph_connector::project {

struct HubLink {
    std::string url;
    std::string token;
};

// A custom struct type of a project: "type" followed by its number, and its fields.
struct DataType {
    std::uint32_t number = 0;
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;  // (field name, data-type name)
};

// The graphs of a project by name; shared and never changed once loaded.
using GraphMap = std::map<std::string, std::shared_ptr<const exec_graph_toolbox::graphv6::GraphV6>, std::less<>>;

struct Project {
    std::optional<std::string> hub_base;
    std::optional<HubLink> hub_link;
    std::string active_graph;
    GraphMap graphs;
    std::map<std::uint32_t, DataType> types;
    // The hub's project number (0 when none), the {n} of the hub channel names.
    std::uint64_t project_id = 0;
};

// A project made of one graph under one name, which is its active graph.
[[nodiscard]] Project project_from_graph(std::string name, exec_graph_toolbox::graphv6::GraphV6 graph);

}  // namespace exec_graph_connector::project
