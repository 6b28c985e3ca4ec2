#pragma once
// Graph documents of version 0.4: every node carries its whole catalogue specification, its
// sockets with ids and its numeric position; connections are a separate list of edges.

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "exec-graph-toolbox/specs.hpp"
#include "exec-graph-toolbox/versions/operation.hpp"
#include "exec-graph-toolbox/versions/v0_3.hpp"
#include "support/error.hpp"
#include "support/json/record.hpp"

namespace exec_graph_toolbox::versions::v0_4 {

// Editor position as numbers; integers read as floats.
struct NodeMetadata {
    double position_x = 0.0;
    double position_y = 0.0;

    friend bool operator==(const NodeMetadata&, const NodeMetadata&) = default;
};

// One pin of a node; edges name it by `id`.
struct Socket {
    std::string id;
    std::string label;
    std::string value_type;
    // Literal of an unconnected input. Null reads as absent; a present null is written.
    std::optional<boost::json::value> value;

    friend bool operator==(const Socket&, const Socket&) = default;
};

struct Node {
    std::string id;
    specs::v0_4::NodeSpec spec;  // its `type` is the node's type
    NodeMetadata metadata;
    std::vector<Socket> inputs;
    std::vector<Socket> outputs;
    std::optional<JsonMap> configuration;

    friend bool operator==(const Node&, const Node&) = default;
};

struct JsonGraph {
    std::string vantorel_version;
    std::optional<GraphMetadata> metadata;
    std::vector<Node> nodes;
    std::vector<Edge> edges;
    std::optional<std::vector<boost::json::value>> comments;  // kept as they are

    friend bool operator==(const JsonGraph&, const JsonGraph&) = default;
};

const support::json::RecordSpec& json_record(std::type_identity<NodeMetadata>);
const support::json::RecordSpec& json_record(std::type_identity<Socket>);
const support::json::RecordSpec& json_record(std::type_identity<Node>);
const support::json::RecordSpec& json_record(std::type_identity<JsonGraph>);

boost::json::value to_value(const NodeMetadata& metadata);  // floats; one that is not finite is null
boost::json::value to_value(const Socket& socket);
boost::json::value to_value(const Node& node);
boost::json::value to_value(const JsonGraph& graph);

// The document read from a JSON value, which it consumes.
support::Result<JsonGraph> read_document(boost::json::value value);
// The document as a new JSON value.
boost::json::value write_document(const JsonGraph& graph);

}  // namespace exec_graph_toolbox::versions::v0_4
