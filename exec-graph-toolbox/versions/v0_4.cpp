/*
 * Maps version 0.4 graph documents between JSON trees and structs, in both directions. Reading
 * goes by tables: each json_record overload ties JSON keys to members and says which may be
 * missing, and read_document starts from the one for JsonGraph. Writing is coded by hand in the
 * to_value overloads, which nest from graph to node to socket and position. A key that is added,
 * renamed or made optional therefore has to change in its table and in its writer. The records in
 * v0_4_text.cpp repeat the socket, node and document keys and must agree as well.
 */
#include "exec-graph-toolbox/versions/v0_4.hpp"

#include <cmath>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "exec-graph-toolbox/node_specs_json.hpp"
#include "exec-graph-toolbox/versions/operation_json.hpp"

namespace json = support::json;

namespace exec_graph_toolbox::versions::v0_4 {

// ---------------------------------------------------------------------------------------
// Reading

const json::RecordSpec& json_record(std::type_identity<NodeMetadata>) {
    using M = NodeMetadata;
    // Built on the first call and shared by later ones, so the returned reference stays valid
    // until the program ends. The unnamed tag parameter carries no data; its type alone selects
    // the overload.
    static const auto spec = json::record_spec<M>("NodeMetadata", {
                                                                      json::required_field<&M::position_x>("positionX"),
                                                                      json::required_field<&M::position_y>("positionY"),
                                                                  });
    return spec;
}

const json::RecordSpec& json_record(std::type_identity<Socket>) {
    static const auto spec = json::record_spec<Socket>("Socket", {
                                                                     json::required_field<&Socket::id>("id"),
                                                                     json::required_field<&Socket::label>("label"),
                                                                     json::required_field<&Socket::value_type>("valueType"),
                                                                     json::optional_field<&Socket::value>("value"),
                                                                 });
    return spec;
}

const json::RecordSpec& json_record(std::type_identity<Node>) {
    // Only `configuration` may be left out. A node without sockets still needs its `inputs` and
    // `outputs` keys, which the writer gives as empty arrays.
    static const auto spec = json::record_spec<Node>("Node", {
                                                                 json::required_field<&Node::id>("id"),
                                                                 json::required_field<&Node::spec>("spec"),
                                                                 json::required_field<&Node::metadata>("metadata"),
                                                                 json::required_field<&Node::inputs>("inputs"),
                                                                 json::required_field<&Node::outputs>("outputs"),
                                                                 json::optional_field<&Node::configuration>("configuration"),
                                                             });
    return spec;
}

const json::RecordSpec& json_record(std::type_identity<JsonGraph>) {
    using G = JsonGraph;
    static const auto spec = json::record_spec<G>("JsonGraph", {
                                                                   json::required_field<&G::vantorel_version>("vantorelVersion"),
                                                                   json::optional_field<&G::metadata>("metadata"),
                                                                   json::required_field<&G::nodes>("nodes"),
                                                                   json::required_field<&G::edges>("edges"),
                                                                   json::optional_field<&G::comments>("comments"),
                                                               });
    return spec;
}

// The version string is read like the other fields and not compared with 0.4 here, so choosing
// this reader for a document is up to the caller.
support::Result<JsonGraph> read_document(boost::json::value value) {
    return json::from_value<JsonGraph>(std::move(value));
}

// ---------------------------------------------------------------------------------------
// Writing

namespace {

// JSON has no NaN or infinity, so such a number becomes null while its key stays: 12.5 is written
// as 12.5, an infinite position as null.
boost::json::value float_value(double x) { return std::isfinite(x) ? boost::json::value(x) : boost::json::value(); }

template <class T>
boost::json::value list_to_value(const std::vector<T>& items) {
    boost::json::array a;
    a.reserve(items.size());
    for (const auto& item : items) a.push_back(to_value(item));
    return a;
}

}  // namespace

boost::json::value to_value(const NodeMetadata& metadata) {
    boost::json::object o;
    o.reserve(2);
    o.emplace("positionX", float_value(metadata.position_x));
    o.emplace("positionY", float_value(metadata.position_y));
    return o;
}

boost::json::value to_value(const Socket& socket) {
    boost::json::object o;
    // The flag counts as 0 or 1: a socket with a literal reserves 3 + 1 = 4 keys.
    o.reserve(3 + std::size_t{socket.value.has_value()});
    o.emplace("id", socket.id);
    o.emplace("label", socket.label);
    o.emplace("valueType", socket.value_type);
    // Tests the optional, not the JSON inside it, so a literal of false, 0 or null still gets its
    // key.
    if (socket.value) o.emplace("value", *socket.value);
    return o;
}

boost::json::value to_value(const Node& node) {
    boost::json::object o;
    o.reserve(5 + std::size_t{node.configuration.has_value()});
    o.emplace("id", node.id);
    o.emplace("spec", specs::to_json(node.spec));
    o.emplace("metadata", to_value(node.metadata));
    o.emplace("inputs", list_to_value(node.inputs));
    o.emplace("outputs", list_to_value(node.outputs));
    // A configuration that is present but empty still gets its key, which keeps it apart from an
    // absent one.
    if (node.configuration) o.emplace("configuration", map_to_value(*node.configuration));
    return o;
}

boost::json::value to_value(const JsonGraph& graph) {
    boost::json::object o;
    o.reserve(3 + std::size_t{graph.metadata.has_value()} + std::size_t{graph.comments.has_value()});
    o.emplace("vantorelVersion", graph.vantorel_version);
    // Qualified because the to_value overloads of this namespace hide those of the enclosing one
    // from ordinary lookup; the edges below need the same.
    if (graph.metadata) o.emplace("metadata", versions::to_value(*graph.metadata));
    o.emplace("nodes", list_to_value(graph.nodes));
    boost::json::array edges;
    edges.reserve(graph.edges.size());
    for (const auto& edge : graph.edges) edges.push_back(versions::to_value(edge));
    o.emplace("edges", std::move(edges));
    if (graph.comments) o.emplace("comments", boost::json::array(graph.comments->begin(), graph.comments->end()));
    return o;
}

boost::json::value write_document(const JsonGraph& graph) { return to_value(graph); }

}  // namespace exec_graph_toolbox::versions::v0_4
