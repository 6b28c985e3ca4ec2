#pragma once
// Edit operations: the content of graph documents from format 0.5 on and the edit
// commands of the editable graph.
//
// An operation is one of fifteen variants, in this order (the order is the variant's
// index): SetGraphType, DefineType, DefineNode, UnDefineType, UnDefineNode, NodeAdd,
// NodeMove, NodeSetInput, NodeReplace, NodeRemove, ConnectionAdd, ConnectionRemove,
// CommentAdd, CommentEdit, CommentRemove. In JSON it is a one-key object {name: payload}.
//
// The operation exists in two forms that differ only in the node specification that
// DefineNode carries: `OperationV05` (the older six-key pins) inside 0.5 documents and
// `OperationV06` (eight-key pins) everywhere else. Everything else, nodes and sockets
// included, is shared.
//
// Writers build a fresh tree (keys in the written order, absent optional keys left out or
// written as null as each record says); readers live in operation_json.hpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "exec-graph-toolbox/specs.hpp"
#include "support/error.hpp"
#include "support/indirect.hpp"

namespace support::json {
class Writer;
}

namespace exec_graph_toolbox::versions {

using specs::JsonBox;

// The kind of a graph; a new graph is `generic`.
enum class GraphType : std::uint8_t { generic = 0, world = 1, agent = 2 };

std::string_view graph_type_name(GraphType type) noexcept;  // "generic", "world", "agent"

// A node's editor position, x first.
struct Position {
    double x = 0.0;
    double y = 0.0;

    friend bool operator==(const Position&, const Position&) = default;
};

// A pin of a node, as documents and edit operations carry it.
struct Socket {
    std::string id;                          // unique among the node's inputs (or outputs)
    std::string label;
    std::optional<std::string> description;  // left out when absent
    std::string value_type;                  // type-name text: "flow", "string", "array<f64>"
    std::optional<JsonBox> value;            // constant of an unconnected input; left out when absent

    friend bool operator==(const Socket&, const Socket&) = default;
};

// A node as NodeAdd places it.
struct Node {
    std::string id;
    std::string type;  // registered node type name, "flow/throw"
    Position position;
    std::vector<Socket> inputs;
    std::vector<Socket> outputs;

    friend bool operator==(const Node&, const Node&) = default;
};

// A connection from an output socket to an input socket.
struct Edge {
    std::string source;
    std::string source_handle;
    std::string target;
    std::string target_handle;

    friend bool operator==(const Edge&, const Edge&) = default;
};

struct Comment {
    std::string id;
    std::string text;
    std::vector<std::string> nodes;  // the node ids the comment groups
    std::string color;               // free text

    friend bool operator==(const Comment&, const Comment&) = default;
};

// ---- the variants (each holds its payload) ----

struct SetGraphType {
    GraphType graph_type = GraphType::generic;
    friend bool operator==(const SetGraphType&, const SetGraphType&) = default;
};

// The two definitions are several times the size of every other operation and rare in a
// document: their specifications are kept on the heap, so that a log of operations is sized
// for nodes and connections.
struct DefineType {
    support::Indirect<specs::DataTypeSpec> spec;
    friend bool operator==(const DefineType&, const DefineType&) = default;
};

template <class Spec>
struct BasicDefineNode {
    support::Indirect<Spec> spec;
    friend bool operator==(const BasicDefineNode&, const BasicDefineNode&) = default;
};

struct UnDefineType {
    std::string name;
    friend bool operator==(const UnDefineType&, const UnDefineType&) = default;
};

struct UnDefineNode {
    std::string name;
    friend bool operator==(const UnDefineNode&, const UnDefineNode&) = default;
};

struct NodeAdd {
    Node node;
    friend bool operator==(const NodeAdd&, const NodeAdd&) = default;
};

// Fields in place: {"NodeMove": {"id": ..., "position": [x, y]}}.
struct NodeMove {
    std::string id;
    Position position;
    friend bool operator==(const NodeMove&, const NodeMove&) = default;
};

// Fields in place; `value` is always written, null when absent.
struct NodeSetInput {
    std::string id;
    std::string socket;
    std::optional<JsonBox> value;
    friend bool operator==(const NodeSetInput&, const NodeSetInput&) = default;
};

struct NodeReplace {
    std::string id;
    std::string type;
    std::vector<Socket> inputs;
    std::vector<Socket> outputs;
    friend bool operator==(const NodeReplace&, const NodeReplace&) = default;
};

struct NodeRemove {
    std::string id;
    friend bool operator==(const NodeRemove&, const NodeRemove&) = default;
};

struct ConnectionAdd {
    Edge edge;
    friend bool operator==(const ConnectionAdd&, const ConnectionAdd&) = default;
};

struct ConnectionRemove {
    Edge edge;
    friend bool operator==(const ConnectionRemove&, const ConnectionRemove&) = default;
};

struct CommentAdd {
    Comment comment;
    friend bool operator==(const CommentAdd&, const CommentAdd&) = default;
};

// `text` and `color` are always written, null when absent; absent keeps the comment's own.
struct CommentEdit {
    std::string id;
    std::optional<std::string> text;
    std::optional<std::string> color;
    friend bool operator==(const CommentEdit&, const CommentEdit&) = default;
};

struct CommentRemove {
    std::string id;
    friend bool operator==(const CommentRemove&, const CommentRemove&) = default;
};

template <class Spec>
using BasicOperation =
    std::variant<SetGraphType, DefineType, BasicDefineNode<Spec>, UnDefineType, UnDefineNode, NodeAdd, NodeMove,
                 NodeSetInput, NodeReplace, NodeRemove, ConnectionAdd, ConnectionRemove, CommentAdd, CommentEdit,
                 CommentRemove>;

using DefineNode = BasicDefineNode<specs::NodeSpec>;
using DefineNodeV05 = BasicDefineNode<specs::v0_4::NodeSpec>;

using Operation = BasicOperation<specs::NodeSpec>;  // the current form
using OperationV06 = Operation;
using OperationV05 = BasicOperation<specs::v0_4::NodeSpec>;

inline constexpr std::size_t operation_variant_count = 15;

// "SetGraphType", ..., "CommentRemove", by variant index.
std::string_view operation_name(std::size_t index) noexcept;
template <class Spec>
std::string_view operation_name(const BasicOperation<Spec>& op) noexcept {
    return operation_name(op.index());
}

// ---- writers: each builds a new tree; the text writer prints the text of that tree ----

[[nodiscard]] boost::json::value to_value(GraphType type);
[[nodiscard]] boost::json::value to_value(const Position& position);  // [x, y]; a float that is not finite is null
[[nodiscard]] boost::json::value to_value(const Socket& socket);
[[nodiscard]] boost::json::value to_value(const Node& node);
[[nodiscard]] boost::json::value to_value(const Edge& edge);
[[nodiscard]] boost::json::value to_value(const Comment& comment);
[[nodiscard]] boost::json::value to_value(const NodeReplace& replace);
[[nodiscard]] boost::json::value to_value(const CommentEdit& edit);
[[nodiscard]] boost::json::value to_value(const OperationV06& op);
[[nodiscard]] boost::json::value to_value(const OperationV05& op);
void write_operation(support::json::Writer& out, const OperationV06& op);

// ---- readers from a tree (the tree is consumed); failures are the reader's messages ----

[[nodiscard]] support::Result<OperationV06> operation_v0_6_from_json(boost::json::value value);
[[nodiscard]] support::Result<OperationV05> operation_v0_5_from_json(boost::json::value value);

}  // namespace exec_graph_toolbox::versions
