/*
 * Turns graph documents of the 0.1 to 0.3 shape into records and back into JSON trees. Reading is
 * table-driven: read_document hands the tree to the record engine, which works from the field
 * tables given by the json_record and json_enum overloads. Writing is plain code: write_document
 * goes down from graph to nodes to pins, parameters and flows through the to_value overloads,
 * building a new tree and leaving the records untouched. The two halves share no key list, so a
 * key added or renamed in a table must be changed in the matching to_value as well.
 */
#include "exec-graph-toolbox/versions/v0_3.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace json = support::json;

namespace exec_graph_toolbox::versions {

// Found by argument-dependent lookup through the type_identity tag, so the overload has to stay in
// the namespace of the record it describes.
const json::RecordSpec& json_record(std::type_identity<GraphMetadata>) {
    using M = GraphMetadata;
    // Built once, on the first call, and alive until the program ends, which is why a reference
    // can be handed out. The order of the fields counts: a record given as an array is matched by
    // position, so ["a", "b", "c", "d"] puts "c" into label.
    static const auto spec = json::record_spec<M>("GraphMetadata", {
                                                                       json::required_field<&M::type>("type"),
                                                                       json::required_field<&M::category>("category"),
                                                                       json::required_field<&M::label>("label"),
                                                                       json::required_field<&M::help_text>("helpText"),
                                                                   });
    return spec;
}

boost::json::value to_value(const GraphMetadata& metadata) {
    boost::json::object o;
    o.reserve(4);
    o.emplace("type", metadata.type);
    o.emplace("category", metadata.category);
    o.emplace("label", metadata.label);
    o.emplace("helpText", metadata.help_text);
    return o;
}

boost::json::value map_to_value(const TextMap<boost::json::value>& map) {
    boost::json::object o;
    o.reserve(map.size());
    // emplace leaves an existing key alone, so with a duplicate the first value would win. TextMap
    // keeps keys unique provided append_new is called only with new ones.
    for (const auto& [key, value] : map) o.emplace(key, value);
    return o;
}

}  // namespace exec_graph_toolbox::versions

namespace exec_graph_toolbox::versions::v0_3 {

// ---------------------------------------------------------------------------------------
// Reading

const json::RecordSpec& json_record(std::type_identity<SocketSpec>) {
    static const auto spec = json::record_spec<SocketSpec>("SocketSpec", {
                                                                             json::required_field<&SocketSpec::name>("name"),
                                                                             json::required_field<&SocketSpec::value_type>("valueType"),
                                                                         });
    return spec;
}

const json::RecordSpec& json_record(std::type_identity<NodeSpec>) {
    // Both lists are optional, so {} is a valid pin specification and leaves both members without
    // a value.
    static const auto spec = json::record_spec<NodeSpec>("NodeSpec", {
                                                                         json::optional_field<&NodeSpec::inputs>("inputs"),
                                                                         json::optional_field<&NodeSpec::outputs>("outputs"),
                                                                     });
    return spec;
}

const json::RecordSpec& json_record(std::type_identity<NodeMetadata>) {
    using M = NodeMetadata;
    static const auto spec = json::record_spec<M>("NodeMetadata", {
                                                                      json::required_field<&M::position_x>("positionX"),
                                                                      json::required_field<&M::position_y>("positionY"),
                                                                  });
    return spec;
}

const json::RecordSpec& json_record(std::type_identity<Link>) {
    // Same keys as Flow but the opposite direction: a link names the node a data input takes its
    // value from, a flow names the node that execution goes on to.
    static const auto spec = json::record_spec<Link>("Link", {
                                                                 json::required_field<&Link::node_id>("nodeId"),
                                                                 json::required_field<&Link::socket>("socket"),
                                                             });
    return spec;
}

const json::RecordSpec& json_record(std::type_identity<Flow>) {
    static const auto spec = json::record_spec<Flow>("Flow", {
                                                                 json::required_field<&Flow::node_id>("nodeId"),
                                                                 json::required_field<&Flow::socket>("socket"),
                                                             });
    return spec;
}

const json::EnumSpec& json_enum(std::type_identity<Parameter>) {
    // The entries stand in the order of the alternatives of Parameter, Link first and the free
    // JSON value second; keep the two in step.
    static const auto spec = json::variant_enum_spec<Parameter>(json::fields_variant("link"),
                                                                json::value_variant("value"));
    return spec;
}

const json::RecordSpec& json_record(std::type_identity<Node>) {
    // The last three fields are TextMaps, which are read from a JSON object only; unlike the
    // nested records they do not accept an array.
    static const auto spec = json::record_spec<Node>("Node", {
                                                                 json::required_field<&Node::id>("id"),
                                                                 json::required_field<&Node::type>("type"),
                                                                 json::required_field<&Node::spec>("spec"),
                                                                 json::required_field<&Node::metadata>("metadata"),
                                                                 json::optional_field<&Node::configuration>("configuration"),
                                                                 json::optional_field<&Node::parameters>("parameters"),
                                                                 json::optional_field<&Node::flows>("flows"),
                                                             });
    return spec;
}

const json::RecordSpec& json_record(std::type_identity<JsonGraph>) {
    using G = JsonGraph;
    static const auto spec = json::record_spec<G>("JsonGraph", {
                                                                   json::optional_field<&G::vantorel_version>("vantorelVersion"),
                                                                   json::optional_field<&G::metadata>("metadata"),
                                                                   json::required_field<&G::nodes>("nodes"),
                                                               });
    return spec;
}

// Only the shape is checked here: the text of vantorelVersion is stored as it came and not
// compared with anything. A failed read comes back in the Result.
support::Result<JsonGraph> read_document(boost::json::value value) {
    return json::from_value<JsonGraph>(std::move(value));
}

// ---------------------------------------------------------------------------------------
// Writing

namespace {

template <class T>
boost::json::value list_to_value(const std::vector<T>& items) {
    boost::json::array a;
    a.reserve(items.size());
    for (const auto& item : items) a.push_back(to_value(item));
    return a;
}

// For maps whose values are records and need their own to_value; maps that already hold JSON
// values go through map_to_value, which copies them as they are.
template <class V>
boost::json::value records_to_value(const TextMap<V>& map) {
    boost::json::object o;
    o.reserve(map.size());
    for (const auto& [key, value] : map) o.emplace(key, to_value(value));
    return o;
}

}  // namespace

boost::json::value to_value(const SocketSpec& socket) {
    boost::json::object o;
    o.reserve(2);
    o.emplace("name", socket.name);
    o.emplace("valueType", socket.value_type);
    return o;
}

boost::json::value to_value(const NodeSpec& spec) {
    boost::json::object o;
    // Each has_value() counts as 0 or 1, so a node with inputs but no outputs reserves one slot. A
    // list that is present but empty is still written, as [], and so stays distinct from an absent
    // one.
    o.reserve(std::size_t{spec.inputs.has_value()} + std::size_t{spec.outputs.has_value()});
    if (spec.inputs) o.emplace("inputs", list_to_value(*spec.inputs));
    if (spec.outputs) o.emplace("outputs", list_to_value(*spec.outputs));
    return o;
}

boost::json::value to_value(const NodeMetadata& metadata) {
    boost::json::object o;
    o.reserve(2);
    // Positions are copied as text and never pass through a floating-point number, so "12.50" is
    // written as "12.50" again.
    o.emplace("positionX", metadata.position_x);
    o.emplace("positionY", metadata.position_y);
    return o;
}

boost::json::value to_value(const Parameter& parameter) {
    boost::json::object o;
    // Exactly one key is written. get_if gives null when the parameter holds a JSON value, and
    // that value is written even if it is null itself: {"value": null}.
    if (const auto* link = std::get_if<Link>(&parameter)) {
        boost::json::object payload;
        payload.emplace("nodeId", link->node_id);
        payload.emplace("socket", link->socket);
        o.emplace("link", std::move(payload));
    } else {
        o.emplace("value", std::get<boost::json::value>(parameter));
    }
    return o;
}

boost::json::value to_value(const Flow& flow) {
    boost::json::object o;
    o.reserve(2);
    o.emplace("nodeId", flow.node_id);
    o.emplace("socket", flow.socket);
    return o;
}

boost::json::value to_value(const Node& node) {
    boost::json::object o;
    // Four keys are always present and up to three more follow; a node with parameters and flows
    // but no configuration reserves 4 + 0 + 1 + 1 = 6.
    o.reserve(4 + std::size_t{node.configuration.has_value()} + std::size_t{node.parameters.has_value()} +
              std::size_t{node.flows.has_value()});
    o.emplace("id", node.id);
    o.emplace("type", node.type);
    o.emplace("spec", to_value(node.spec));
    o.emplace("metadata", to_value(node.metadata));
    if (node.configuration) o.emplace("configuration", map_to_value(*node.configuration));
    if (node.parameters) o.emplace("parameters", records_to_value(*node.parameters));
    if (node.flows) o.emplace("flows", records_to_value(*node.flows));
    return o;
}

boost::json::value to_value(const JsonGraph& graph) {
    boost::json::object o;
    o.reserve(1 + std::size_t{graph.vantorel_version.has_value()} + std::size_t{graph.metadata.has_value()});
    // An absent version stays absent in the output; the "0.1.0" it stands for is not filled in.
    if (graph.vantorel_version) o.emplace("vantorelVersion", *graph.vantorel_version);
    if (graph.metadata) o.emplace("metadata", versions::to_value(*graph.metadata));
    // Written even when there are no nodes, as [], because the reader requires this key.
    o.emplace("nodes", list_to_value(graph.nodes));
    return o;
}

boost::json::value write_document(const JsonGraph& graph) { return to_value(graph); }

}  // namespace exec_graph_toolbox::versions::v0_3
