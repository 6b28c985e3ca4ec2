/*
 * Rewrites the graph in two passes over its nodes. The first gives variable nodes their new pins
 * and parameters and records node ids with their variable names; the second uses that record to
 * rename the socket of links that named the variable. The record must be complete before the
 * second pass starts, because a link may point to a node that comes later in the list.
 */
#include "exec-graph-toolbox/versions/migrate_v0_3.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace exec_graph_toolbox::versions {

namespace {

using v0_3::Link;
using v0_3::Node;
using v0_3::Parameter;
using v0_3::SocketSpec;

constexpr std::string_view set_prefix = "variable/set";
constexpr std::string_view get_prefix = "variable/get";

// The variable name and type name of a variable node: both must be JSON strings.
bool variable_of(const Node& node, std::string& name, std::string& type) {
    if (!node.configuration) return false;
    const auto* v = node.configuration->find("variableName");
    const auto* t = node.configuration->find("socketType");
    if (!v || !t || !v->is_string() || !t->is_string()) return false;
    name = std::string(std::string_view(v->get_string()));
    type = std::string(std::string_view(t->get_string()));
    return true;
}

Parameter name_literal(const std::string& name) { return boost::json::value(boost::json::string(name)); }

}  // namespace

v0_3::JsonGraph migrate_v0_3_0(v0_3::JsonGraph graph) {
    graph.vantorel_version = "0.3.0";

    // node id -> variable name; a later node with the same id replaces an earlier one
    std::unordered_map<std::string, std::string> variables;
    for (Node& node : graph.nodes) {
        std::string name, type;
        if (!variable_of(node, name, type)) continue;
        std::string_view node_type = node.type;
        if (node_type.starts_with(set_prefix)) {
            node.spec.inputs = std::vector<SocketSpec>{{"flow", "flow"}, {"Name", "string"}, {"Value", type}};
            TextMap<Parameter> parameters;
            parameters.insert_or_assign("Name", name_literal(name));
            // The old value sits under the variable's own name, so it is copied, literal or link,
            // before the assignment below replaces the map. With variable `count`, parameter
            // `count` becomes `Value`; other old parameters are dropped.
            if (node.parameters)
                if (const Parameter* value = node.parameters->find(name))
                    parameters.insert_or_assign("Value", *value);
            node.parameters = std::move(parameters);
        } else if (node_type.starts_with(get_prefix)) {
            node.spec.inputs = std::vector<SocketSpec>{{"Name", "string"}};
            node.spec.outputs = std::vector<SocketSpec>{{"Value", type}};
            TextMap<Parameter> parameters;
            parameters.insert_or_assign("Name", name_literal(name));
            node.parameters = std::move(parameters);
        }
        // Reached for a node of any type that has both configuration strings, so links to it can
        // be renamed even when its pins were left alone.
        variables.insert_or_assign(node.id, std::move(name));
    }
    if (variables.empty()) return graph;

    for (Node& node : graph.nodes) {
        if (!node.parameters) continue;
        for (auto& [key, parameter] : *node.parameters) {
            auto* link = std::get_if<Link>(&parameter);
            if (!link) continue;
            auto found = variables.find(link->node_id);
            // For node `g` with variable `count`, a link to `g`/`count` becomes `g`/`Value`, while
            // one to `g`/`flow` stays as it is.
            if (found != variables.end() && found->second == link->socket) link->socket = "Value";
        }
    }
    return graph;
}

}  // namespace exec_graph_toolbox::versions
