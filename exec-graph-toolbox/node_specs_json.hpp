#pragma once
// JSON forms of the catalogue records. Writers build a tree whose objects hold their keys
// in the written order and leave out the optional keys that are absent, false or empty;
// readers take the object form (unknown keys skipped, null for an optional key is
// absent) or the positional array form, from a tree or straight from text.

#include <string>
#include <type_traits>

#include <boost/json/value.hpp>

#include "exec-graph-toolbox/specs.hpp"
#include "support/json/record.hpp"

namespace exec_graph_toolbox::specs {

[[nodiscard]] boost::json::value to_json(Color color);
[[nodiscard]] boost::json::value to_json(const CatalogPinType& type);
[[nodiscard]] boost::json::value to_json(const PinSpec& pin);
[[nodiscard]] boost::json::value to_json(const NodeSpec& node);
[[nodiscard]] boost::json::value to_json(const v0_4::PinType& type);
[[nodiscard]] boost::json::value to_json(const v0_4::PinSpec& pin);
[[nodiscard]] boost::json::value to_json(const v0_4::NodeSpec& node);
[[nodiscard]] boost::json::value to_json(const DataTypeSpec& type);

// Compact text of a record, as the JSON writer prints its tree.
template <class R>
    requires requires(const R& r) { to_json(r); }
[[nodiscard]] std::string to_json_text(const R& record);

const support::json::EnumSpec& json_enum(std::type_identity<Color>);
const support::json::RecordSpec& json_record(std::type_identity<PinSpec>);
const support::json::RecordSpec& json_record(std::type_identity<NodeSpec>);
const support::json::RecordSpec& json_record(std::type_identity<DataTypeSpec>);
const support::json::RecordSpec& json_record(std::type_identity<GraphMeta>);
const support::json::RecordSpec& json_record(std::type_identity<UserDefinedSocket>);

namespace v0_4 {
const support::json::RecordSpec& json_record(std::type_identity<PinSpec>);
const support::json::RecordSpec& json_record(std::type_identity<NodeSpec>);
}  // namespace v0_4

// Reading: `support::json::from_value<NodeSpec>(tree)`, `support::json::from_text<NodeSpec>(text)`.

}  // namespace exec_graph_toolbox::specs

namespace exec_graph_toolbox::signature {
const support::json::EnumSpec& json_enum(std::type_identity<PinContainer>);
const support::json::EnumSpec& json_enum(std::type_identity<PinCount::Tag>);
}  // namespace exec_graph_toolbox::signature

namespace support::json {

// "flow", {"data": name}, {"wildcard": index up to 255}, "user_defined", "user_defined_or_flow".
template <>
struct Kind<exec_graph_toolbox::signature::CatalogPinType> {
    static bool from_tree(TreeReader& r, boost::json::value& v, exec_graph_toolbox::signature::CatalogPinType& out);
    static bool from_text(TextReader& r, exec_graph_toolbox::signature::CatalogPinType& out);
};

// The older form: "wildcard" is a bare name.
template <>
struct Kind<exec_graph_toolbox::specs::v0_4::PinType> {
    static bool from_tree(TreeReader& r, boost::json::value& v, exec_graph_toolbox::specs::v0_4::PinType& out);
    static bool from_text(TextReader& r, exec_graph_toolbox::specs::v0_4::PinType& out);
};

// Any JSON value.
template <>
struct Kind<exec_graph_toolbox::specs::JsonBox> {
    static bool from_tree(TreeReader& r, boost::json::value& v, exec_graph_toolbox::specs::JsonBox& out);
    static bool from_text(TextReader& r, exec_graph_toolbox::specs::JsonBox& out);
};

}  // namespace support::json

namespace exec_graph_toolbox::specs {
std::string to_json_text_of(const boost::json::value& tree);

template <class R>
    requires requires(const R& r) { to_json(r); }
std::string to_json_text(const R& record) {
    return to_json_text_of(to_json(record));
}
}  // namespace exec_graph_toolbox::specs
