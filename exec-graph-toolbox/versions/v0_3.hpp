#pragma once
// Graph documents of versions 0.1, 0.2 and 0.3, which share one shape: every node lists its
// own pins, names the sources of its data inputs in `parameters` and the targets of its flow
// outputs in `flows`. Also the four-key graph metadata, which serves every version up to 0.5.
//
// Records read from a JSON value as an object or as an array of their values in field order
// (support/json/record.hpp); they are written as objects, keys in field order, absent
// optional keys left out.

#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "exec-graph-toolbox/versions/text_map.hpp"
#include "support/error.hpp"
#include "support/json/record.hpp"

namespace exec_graph_toolbox::versions {

// The graph's own description in documents up to 0.5; all four keys required and written.
struct GraphMetadata {
    std::string type;
    std::string category;
    std::string label;
    std::string help_text;

    friend bool operator==(const GraphMetadata&, const GraphMetadata&) = default;
};

const support::json::RecordSpec& json_record(std::type_identity<GraphMetadata>);
boost::json::value to_value(const GraphMetadata& metadata);

// Map of JSON values: node configurations.
using JsonMap = TextMap<boost::json::value>;

}  // namespace exec_graph_toolbox::versions

namespace exec_graph_toolbox::versions::v0_3 {

// One pin of a node: its name and type name ("flow" for a flow pin).
struct SocketSpec {
    std::string name;
    std::string value_type;

    friend bool operator==(const SocketSpec&, const SocketSpec&) = default;
};

// The pin lists of a node (not the catalogue's node specification).
struct NodeSpec {
    std::optional<std::vector<SocketSpec>> inputs;
    std::optional<std::vector<SocketSpec>> outputs;

    friend bool operator==(const NodeSpec&, const NodeSpec&) = default;
};

// Editor position, decimal numbers kept as the texts read.
struct NodeMetadata {
    std::string position_x;
    std::string position_y;

    friend bool operator==(const NodeMetadata&, const NodeMetadata&) = default;
};

// A data input taking output pin `socket` of node `node_id`.
struct Link {
    std::string node_id;
    std::string socket;

    friend bool operator==(const Link&, const Link&) = default;
};

// The source of one data input: {"link": {nodeId, socket}} or {"value": any JSON value}.
using Parameter = std::variant<Link, boost::json::value>;

// Where a flow output continues.
struct Flow {
    std::string node_id;
    std::string socket;

    friend bool operator==(const Flow&, const Flow&) = default;
};

struct Node {
    std::string id;
    std::string type;
    NodeSpec spec;
    NodeMetadata metadata;
    std::optional<JsonMap> configuration;
    std::optional<TextMap<Parameter>> parameters;
    std::optional<TextMap<Flow>> flows;

    friend bool operator==(const Node&, const Node&) = default;
};

struct JsonGraph {
    std::optional<std::string> vantorel_version;  // absent means "0.1.0"
    std::optional<GraphMetadata> metadata;
    std::vector<Node> nodes;

    friend bool operator==(const JsonGraph&, const JsonGraph&) = default;
};

const support::json::RecordSpec& json_record(std::type_identity<SocketSpec>);
const support::json::RecordSpec& json_record(std::type_identity<NodeSpec>);
const support::json::RecordSpec& json_record(std::type_identity<NodeMetadata>);
const support::json::RecordSpec& json_record(std::type_identity<Link>);
const support::json::RecordSpec& json_record(std::type_identity<Flow>);
const support::json::RecordSpec& json_record(std::type_identity<Node>);
const support::json::RecordSpec& json_record(std::type_identity<JsonGraph>);
const support::json::EnumSpec& json_enum(std::type_identity<Parameter>);

boost::json::value to_value(const SocketSpec& socket);
boost::json::value to_value(const NodeSpec& spec);
boost::json::value to_value(const NodeMetadata& metadata);
boost::json::value to_value(const Parameter& parameter);
boost::json::value to_value(const Flow& flow);
boost::json::value to_value(const Node& node);
boost::json::value to_value(const JsonGraph& graph);

// The document read from a JSON value, which it consumes.
support::Result<JsonGraph> read_document(boost::json::value value);
// The document as a new JSON value.
boost::json::value write_document(const JsonGraph& graph);

}  // namespace exec_graph_toolbox::versions::v0_3
