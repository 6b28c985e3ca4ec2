/*
 * Wraps one graph as a project; the hub fields and custom types keep their empty defaults.
 */
#include "exec-graph-connector/project.hpp"

namespace exec_graph_connector::project {

Project project_from_graph(std::string name, exec_graph_toolbox::graphv6::GraphV6 graph) {
    Project p;
    // Copied, because the next statement moves `name` into the map.
    p.active_graph = name;
    p.graphs.emplace(std::move(name),
                     std::make_shared<const exec_graph_toolbox::graphv6::GraphV6>(std::move(graph)));
    return p;
}

}  // namespace exec_graph_connector::project
