#pragma once
// Record readers of the edit operations and the records they carry, for the record-reader
// engine: `support::json::from_value<Edge>(tree)`, lists of them as fields of other
// records (`std::vector<OperationV05>` in a 0.5 document), and so on.
//
// Every record reads from an object (unknown keys skipped, keys compared exactly) or from
// an array of its values in key order. The payloads of NodeMove and NodeSetInput are
// read from objects only.

#include <type_traits>

#include <boost/json/value.hpp>

#include "exec-graph-toolbox/node_specs_json.hpp"
#include "exec-graph-toolbox/versions/operation.hpp"
#include "support/json/record.hpp"

namespace exec_graph_toolbox::versions {

const support::json::EnumSpec& json_enum(std::type_identity<GraphType>);
const support::json::RecordSpec& json_record(std::type_identity<Socket>);
const support::json::RecordSpec& json_record(std::type_identity<Node>);
const support::json::RecordSpec& json_record(std::type_identity<Edge>);
const support::json::RecordSpec& json_record(std::type_identity<Comment>);
const support::json::RecordSpec& json_record(std::type_identity<NodeMove>);
const support::json::RecordSpec& json_record(std::type_identity<NodeSetInput>);
const support::json::RecordSpec& json_record(std::type_identity<NodeReplace>);
const support::json::RecordSpec& json_record(std::type_identity<CommentEdit>);
const support::json::EnumSpec& json_enum(std::type_identity<OperationV06>);
const support::json::EnumSpec& json_enum(std::type_identity<OperationV05>);

}  // namespace exec_graph_toolbox::versions

namespace support::json {

// [x, y]: exactly two numbers.
template <>
struct Kind<exec_graph_toolbox::versions::Position> {
    static bool from_tree(TreeReader& r, boost::json::value& v, exec_graph_toolbox::versions::Position& out);
    static bool from_text(TextReader& r, exec_graph_toolbox::versions::Position& out);
};

}  // namespace support::json
