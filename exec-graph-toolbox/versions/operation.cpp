#include "exec-graph-toolbox/versions/operation.hpp"

#include <array>
#include <cmath>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "exec-graph-toolbox/node_specs_json.hpp"
#include "exec-graph-toolbox/versions/operation_json.hpp"
#include "support/json/record.hpp"

namespace json = boost::json;
namespace sj = support::json;

// ---- payload kinds: each variant reads the kind of the one member it wraps ----

namespace support::json {
namespace {
template <class M>
struct wrapped;
template <class W, class T>
struct wrapped<T W::*> {
    using outer = W;
    using inner = T;
};

template <auto Member>
struct WrappedKind {
    using W = typename wrapped<decltype(Member)>::outer;
    using T = typename wrapped<decltype(Member)>::inner;
    static bool from_tree(TreeReader& r, boost::json::value& v, W& out) { return Kind<T>::from_tree(r, v, out.*Member); }
    static bool from_text(TextReader& r, W& out) { return Kind<T>::from_text(r, out.*Member); }
};
}  // namespace

namespace v = exec_graph_toolbox::versions;
template <>
struct Kind<v::SetGraphType> : WrappedKind<&v::SetGraphType::graph_type> {};
template <>
struct Kind<v::DefineType> : WrappedKind<&v::DefineType::spec> {};
template <>
struct Kind<v::DefineNode> : WrappedKind<&v::DefineNode::spec> {};
template <>
struct Kind<v::DefineNodeV05> : WrappedKind<&v::DefineNodeV05::spec> {};
template <>
struct Kind<v::UnDefineType> : WrappedKind<&v::UnDefineType::name> {};
template <>
struct Kind<v::UnDefineNode> : WrappedKind<&v::UnDefineNode::name> {};
template <>
struct Kind<v::NodeAdd> : WrappedKind<&v::NodeAdd::node> {};
template <>
struct Kind<v::NodeRemove> : WrappedKind<&v::NodeRemove::id> {};
template <>
struct Kind<v::ConnectionAdd> : WrappedKind<&v::ConnectionAdd::edge> {};
template <>
struct Kind<v::ConnectionRemove> : WrappedKind<&v::ConnectionRemove::edge> {};
template <>
struct Kind<v::CommentAdd> : WrappedKind<&v::CommentAdd::comment> {};
template <>
struct Kind<v::CommentRemove> : WrappedKind<&v::CommentRemove::id> {};

bool Kind<v::Position>::from_tree(TreeReader& r, boost::json::value& value, v::Position& out) {
    std::pair<double, double> xy;
    if (!Kind<std::pair<double, double>>::from_tree(r, value, xy)) return false;
    out = v::Position{xy.first, xy.second};
    return true;
}

bool Kind<v::Position>::from_text(TextReader& r, v::Position& out) {
    std::pair<double, double> xy;
    if (!Kind<std::pair<double, double>>::from_text(r, xy)) return false;
    out = v::Position{xy.first, xy.second};
    return true;
}

}  // namespace support::json

namespace exec_graph_toolbox::versions {
namespace {

constexpr std::array<std::string_view, operation_variant_count> operation_names = {
    "SetGraphType", "DefineType",    "DefineNode",       "UnDefineType", "UnDefineNode",
    "NodeAdd",      "NodeMove",      "NodeSetInput",     "NodeReplace",  "NodeRemove",
    "ConnectionAdd", "ConnectionRemove", "CommentAdd",   "CommentEdit",  "CommentRemove",
};

json::value float_json(double f) {
    if (!std::isfinite(f)) return nullptr;
    return f;
}

json::value string_json(std::string_view s) { return json::value(json::string(s)); }

json::value optional_string_json(const std::optional<std::string>& s) {
    if (!s) return nullptr;
    return string_json(*s);
}

json::value optional_box_json(const std::optional<JsonBox>& box) {
    if (!box) return nullptr;
    return box->get();  // a deep copy: order of keys and kinds of numbers kept
}

template <class T>
json::value list_json(const std::vector<T>& items) {
    json::array a;
    a.reserve(items.size());
    for (const auto& item : items) a.push_back(to_value(item));
    return a;
}

json::value string_list_json(const std::vector<std::string>& items) {
    json::array a;
    a.reserve(items.size());
    for (const auto& item : items) a.push_back(string_json(item));
    return a;
}

json::value tagged(std::size_t index, json::value payload) {
    json::object o;
    o.emplace(operation_names[index], std::move(payload));
    return o;
}

template <class Spec>
json::value operation_json(const BasicOperation<Spec>& op) {
    return std::visit(
        [&](const auto& payload) -> json::value {
            using P = std::decay_t<decltype(payload)>;
            json::value body;
            if constexpr (std::is_same_v<P, SetGraphType>) {
                body = to_value(payload.graph_type);
            } else if constexpr (std::is_same_v<P, DefineType> || std::is_same_v<P, BasicDefineNode<Spec>>) {
                body = specs::to_json(payload.spec);
            } else if constexpr (std::is_same_v<P, UnDefineType> || std::is_same_v<P, UnDefineNode>) {
                body = string_json(payload.name);
            } else if constexpr (std::is_same_v<P, NodeAdd>) {
                body = to_value(payload.node);
            } else if constexpr (std::is_same_v<P, NodeMove>) {
                json::object o;
                o.emplace("id", string_json(payload.id));
                o.emplace("position", to_value(payload.position));
                body = std::move(o);
            } else if constexpr (std::is_same_v<P, NodeSetInput>) {
                json::object o;
                o.emplace("id", string_json(payload.id));
                o.emplace("socket", string_json(payload.socket));
                o.emplace("value", optional_box_json(payload.value));
                body = std::move(o);
            } else if constexpr (std::is_same_v<P, NodeReplace> || std::is_same_v<P, CommentEdit>) {
                body = to_value(payload);
            } else if constexpr (std::is_same_v<P, NodeRemove> || std::is_same_v<P, CommentRemove>) {
                body = string_json(payload.id);
            } else if constexpr (std::is_same_v<P, ConnectionAdd> || std::is_same_v<P, ConnectionRemove>) {
                body = to_value(payload.edge);
            } else {
                static_assert(std::is_same_v<P, CommentAdd>);
                body = to_value(payload.comment);
            }
            return tagged(op.index(), std::move(body));
        },
        op);
}

template <class Op>
const sj::EnumSpec& operation_enum_spec() {
    static const auto spec = sj::variant_enum_spec<Op>(
        sj::value_variant("SetGraphType"), sj::value_variant("DefineType"), sj::value_variant("DefineNode"),
        sj::value_variant("UnDefineType"), sj::value_variant("UnDefineNode"), sj::value_variant("NodeAdd"),
        sj::fields_variant("NodeMove"), sj::fields_variant("NodeSetInput"), sj::value_variant("NodeReplace"),
        sj::value_variant("NodeRemove"), sj::value_variant("ConnectionAdd"), sj::value_variant("ConnectionRemove"),
        sj::value_variant("CommentAdd"), sj::value_variant("CommentEdit"), sj::value_variant("CommentRemove"));
    return spec;
}

}  // namespace

std::string_view graph_type_name(GraphType type) noexcept {
    switch (type) {
    case GraphType::generic: return "generic";
    case GraphType::world: return "world";
    case GraphType::agent: return "agent";
    }
    return "generic";
}

std::string_view operation_name(std::size_t index) noexcept {
    return index < operation_names.size() ? operation_names[index] : std::string_view{};
}

// ---- writers ----

json::value to_value(GraphType type) { return string_json(graph_type_name(type)); }

json::value to_value(const Position& position) {
    json::array a;
    a.reserve(2);
    a.push_back(float_json(position.x));
    a.push_back(float_json(position.y));
    return a;
}

json::value to_value(const Socket& socket) {
    json::object o(3 + (socket.description ? 1 : 0) + (socket.value ? 1 : 0));
    o.emplace("id", string_json(socket.id));
    o.emplace("label", string_json(socket.label));
    if (socket.description) o.emplace("description", string_json(*socket.description));
    o.emplace("valueType", string_json(socket.value_type));
    if (socket.value) o.emplace("value", socket.value->get());
    return o;
}

json::value to_value(const Node& node) {
    json::object o(5);
    o.emplace("id", string_json(node.id));
    o.emplace("type", string_json(node.type));
    o.emplace("position", to_value(node.position));
    o.emplace("inputs", list_json(node.inputs));
    o.emplace("outputs", list_json(node.outputs));
    return o;
}

json::value to_value(const Edge& edge) {
    json::object o(4);
    o.emplace("source", string_json(edge.source));
    o.emplace("sourceHandle", string_json(edge.source_handle));
    o.emplace("target", string_json(edge.target));
    o.emplace("targetHandle", string_json(edge.target_handle));
    return o;
}

json::value to_value(const Comment& comment) {
    json::object o(4);
    o.emplace("id", string_json(comment.id));
    o.emplace("text", string_json(comment.text));
    o.emplace("nodes", string_list_json(comment.nodes));
    o.emplace("color", string_json(comment.color));
    return o;
}

json::value to_value(const NodeReplace& replace) {
    json::object o(4);
    o.emplace("id", string_json(replace.id));
    o.emplace("type", string_json(replace.type));
    o.emplace("inputs", list_json(replace.inputs));
    o.emplace("outputs", list_json(replace.outputs));
    return o;
}

json::value to_value(const CommentEdit& edit) {
    json::object o(3);
    o.emplace("id", string_json(edit.id));
    o.emplace("text", optional_string_json(edit.text));
    o.emplace("color", optional_string_json(edit.color));
    return o;
}

json::value to_value(const OperationV06& op) { return operation_json(op); }
json::value to_value(const OperationV05& op) { return operation_json(op); }

// ---- readers ----

const sj::EnumSpec& json_enum(std::type_identity<GraphType>) {
    static const auto spec = sj::unit_enum_spec<GraphType>({"generic", "world", "agent"});
    return spec;
}

const sj::RecordSpec& json_record(std::type_identity<Socket>) {
    static const auto spec = sj::record_spec<Socket>("Socket", {
        sj::required_field<&Socket::id>("id"),
        sj::required_field<&Socket::label>("label"),
        sj::optional_field<&Socket::description>("description"),
        sj::required_field<&Socket::value_type>("valueType"),
        sj::optional_field<&Socket::value>("value"),
    });
    return spec;
}

const sj::RecordSpec& json_record(std::type_identity<Node>) {
    static const auto spec = sj::record_spec<Node>("Node", {
        sj::required_field<&Node::id>("id"),
        sj::required_field<&Node::type>("type"),
        sj::required_field<&Node::position>("position"),
        sj::required_field<&Node::inputs>("inputs"),
        sj::required_field<&Node::outputs>("outputs"),
    });
    return spec;
}

const sj::RecordSpec& json_record(std::type_identity<Edge>) {
    static const auto spec = sj::record_spec<Edge>("Edge", {
        sj::required_field<&Edge::source>("source"),
        sj::required_field<&Edge::source_handle>("sourceHandle"),
        sj::required_field<&Edge::target>("target"),
        sj::required_field<&Edge::target_handle>("targetHandle"),
    });
    return spec;
}

const sj::RecordSpec& json_record(std::type_identity<Comment>) {
    static const auto spec = sj::record_spec<Comment>("Comment", {
        sj::required_field<&Comment::id>("id"),
        sj::required_field<&Comment::text>("text"),
        sj::required_field<&Comment::nodes>("nodes"),
        sj::required_field<&Comment::color>("color"),
    });
    return spec;
}

const sj::RecordSpec& json_record(std::type_identity<NodeMove>) {
    static const auto spec = sj::record_spec<NodeMove>("NodeMove", {
        sj::required_field<&NodeMove::id>("id"),
        sj::required_field<&NodeMove::position>("position"),
    });
    return spec;
}

const sj::RecordSpec& json_record(std::type_identity<NodeSetInput>) {
    static const auto spec = sj::record_spec<NodeSetInput>("NodeSetInput", {
        sj::required_field<&NodeSetInput::id>("id"),
        sj::required_field<&NodeSetInput::socket>("socket"),
        sj::optional_field<&NodeSetInput::value>("value"),
    });
    return spec;
}

const sj::RecordSpec& json_record(std::type_identity<NodeReplace>) {
    static const auto spec = sj::record_spec<NodeReplace>("NodeReplace", {
        sj::required_field<&NodeReplace::id>("id"),
        sj::required_field<&NodeReplace::type>("type"),
        sj::required_field<&NodeReplace::inputs>("inputs"),
        sj::required_field<&NodeReplace::outputs>("outputs"),
    });
    return spec;
}

const sj::RecordSpec& json_record(std::type_identity<CommentEdit>) {
    static const auto spec = sj::record_spec<CommentEdit>("CommentEdit", {
        sj::required_field<&CommentEdit::id>("id"),
        sj::optional_field<&CommentEdit::text>("text"),
        sj::optional_field<&CommentEdit::color>("color"),
    });
    return spec;
}

const sj::EnumSpec& json_enum(std::type_identity<OperationV06>) { return operation_enum_spec<OperationV06>(); }
const sj::EnumSpec& json_enum(std::type_identity<OperationV05>) { return operation_enum_spec<OperationV05>(); }

support::Result<OperationV06> operation_v0_6_from_json(json::value value) {
    return sj::from_value<OperationV06>(std::move(value));
}

support::Result<OperationV05> operation_v0_5_from_json(json::value value) {
    return sj::from_value<OperationV05>(std::move(value));
}

}  // namespace exec_graph_toolbox::versions
