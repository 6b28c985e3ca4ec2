/*
 * Writes graph operations and the records inside them as JSON and reads them back. Writing goes
 * through the overloads of one template that see only an abstract output, so the same code builds
 * a tree for `to_value` and produces text for `write_operation`. Reading is driven by tables,
 * built once on first use, that list the keys of each record and the names of the variants; `Kind`
 * specialisations cover payloads that stand for a single member. Keys and variant names therefore
 * appear twice, once for each direction, and must be changed together.
 */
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
#include "support/json/tree_writer.hpp"
#include "support/json/write.hpp"

namespace json = boost::json;
namespace sj = support::json;

// ---- payload kinds: each variant reads the kind of the one member it wraps ----

namespace support::json {
namespace {
// Splits a pointer to member into the class and the member's type, so that the readers below need
// only the pointer as their argument. The primary template has no body: anything but a pointer to
// member fails to compile.
template <class M>
struct wrapped;
template <class W, class T>
struct wrapped<T W::*> {
    using outer = W;
    using inner = T;
};

// The wrapper leaves no trace in the JSON: its value is read straight into the member. In
// {"NodeRemove": "n1"} the text "n1" goes into `id`, with no inner object and no "id" key.
template <auto Member>
struct WrappedKind {
    using W = typename wrapped<decltype(Member)>::outer;
    using T = typename wrapped<decltype(Member)>::inner;
    static bool from_tree(TreeReader& r, boost::json::value& v, W& out) { return Kind<T>::from_tree(r, v, out.*Member); }
    static bool from_text(TextReader& r, W& out) { return Kind<T>::from_text(r, out.*Member); }
};
// The same for a member kept in a box: the value in the box is read.
template <auto Member>
struct BoxedKind {
    using W = typename wrapped<decltype(Member)>::outer;
    using T = typename wrapped<decltype(Member)>::inner::value_type;
    // The box is dereferenced before anything is read, so a freshly made W must already hold an
    // object in it.
    static bool from_tree(TreeReader& r, boost::json::value& v, W& out) { return Kind<T>::from_tree(r, v, *(out.*Member)); }
    static bool from_text(TextReader& r, W& out) { return Kind<T>::from_text(r, *(out.*Member)); }
};
}  // namespace

namespace v = exec_graph_toolbox::versions;
// These must stand before the first use of `Kind` for the same types, since a specialisation may
// not follow an instantiation. NodeMove, NodeSetInput, NodeReplace and CommentEdit are not in the
// list: they have several keys and get a record table further down.
template <>
struct Kind<v::SetGraphType> : WrappedKind<&v::SetGraphType::graph_type> {};
template <>
struct Kind<v::DefineType> : BoxedKind<&v::DefineType::spec> {};
template <>
struct Kind<v::DefineNode> : BoxedKind<&v::DefineNode::spec> {};
// Both forms of a node definition are read under the name "DefineNode"; they differ only in the
// type of specification in the box.
template <>
struct Kind<v::DefineNodeV05> : BoxedKind<&v::DefineNodeV05::spec> {};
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

// A position is an array of two numbers, x first: [10, 20] gives x 10 and y 20. The pair is read
// into a local first, so `out` is left untouched when the read fails.
bool Kind<v::Position>::from_tree(TreeReader& r, boost::json::value& value, v::Position& out) {
    std::pair<double, double> xy;
    if (!Kind<std::pair<double, double>>::from_tree(r, value, xy)) return false;
    out = v::Position{xy.first, xy.second};
    return true;
}

// The same rule for text input; both forms must accept the same shape, or a document would read
// differently depending on its source.
bool Kind<v::Position>::from_text(TextReader& r, v::Position& out) {
    std::pair<double, double> xy;
    if (!Kind<std::pair<double, double>>::from_text(r, xy)) return false;
    out = v::Position{xy.first, xy.second};
    return true;
}

}  // namespace support::json

namespace exec_graph_toolbox::versions {
namespace {

// Indexed by the variant's `index()`, so the order must be that of the alternatives: index 6 has
// to be NodeMove. A name too many does not compile, but a missing one would leave an empty text at
// the end, and two swapped names would go unnoticed.
constexpr std::array<std::string_view, operation_variant_count> operation_names = {
    "SetGraphType", "DefineType",    "DefineNode",       "UnDefineType", "UnDefineNode",
    "NodeAdd",      "NodeMove",      "NodeSetInput",     "NodeReplace",  "NodeRemove",
    "ConnectionAdd", "ConnectionRemove", "CommentAdd",   "CommentEdit",  "CommentRemove",
};

// ---- writers: one per record, over its output (a tree or a text) ----

template <class Out>
void emit(Out& out, GraphType type) {
    out.string(graph_type_name(type));
}

template <class Out>
void emit(Out& out, const Position& position) {
    // No keys are written, as `Kind<Position>` reads the numbers by their place.
    out.begin_array();
    out.f64(position.x);
    out.f64(position.y);
    out.end_array();
}

// For callers that have already written the key: a value must follow it, so an absent text becomes
// null and the key stays in the output.
template <class Out>
void emit_optional(Out& out, const std::optional<std::string>& s) {
    if (s) {
        out.string(*s);
    } else {
        out.null();
    }
}

template <class Out>
void emit_optional(Out& out, const std::optional<JsonBox>& box) {
    if (box) {
        out.value(box->get());  // as it is: order of keys and kinds of numbers kept
    } else {
        out.null();
    }
}

template <class Out>
void emit(Out& out, const Socket& socket) {
    out.begin_object();
    out.key("id").string(socket.id);
    out.key("label").string(socket.label);
    // Here an absent member drops its key altogether, unlike `emit_optional`. A value that is
    // present but is itself a JSON null still writes the key.
    if (socket.description) out.key("description").string(*socket.description);
    out.key("valueType").string(socket.value_type);
    if (socket.value) out.key("value").value(socket.value->get());
    out.end_object();
}

template <class Out>
void emit_sockets(Out& out, const std::vector<Socket>& sockets) {
    // An empty list is written as [], because the reader tables require the "inputs" and "outputs"
    // keys.
    out.begin_array();
    for (const Socket& socket : sockets) emit(out, socket);
    out.end_array();
}

template <class Out>
void emit(Out& out, const Node& node) {
    out.begin_object();
    out.key("id").string(node.id);
    out.key("type").string(node.type);
    // The key and its value take two calls where the value is a nested record; nothing may be
    // written between them.
    out.key("position");
    emit(out, node.position);
    out.key("inputs");
    emit_sockets(out, node.inputs);
    out.key("outputs");
    emit_sockets(out, node.outputs);
    out.end_object();
}

template <class Out>
void emit(Out& out, const Edge& edge) {
    out.begin_object();
    out.key("source").string(edge.source);
    out.key("sourceHandle").string(edge.source_handle);
    out.key("target").string(edge.target);
    out.key("targetHandle").string(edge.target_handle);
    out.end_object();
}

template <class Out>
void emit(Out& out, const Comment& comment) {
    out.begin_object();
    out.key("id").string(comment.id);
    out.key("text").string(comment.text);
    out.key("nodes").begin_array();
    for (const std::string& node : comment.nodes) out.string(node);
    out.end_array();
    out.key("color").string(comment.color);
    out.end_object();
}

template <class Out>
void emit(Out& out, const NodeReplace& replace) {
    out.begin_object();
    out.key("id").string(replace.id);
    out.key("type").string(replace.type);
    out.key("inputs");
    emit_sockets(out, replace.inputs);
    out.key("outputs");
    emit_sockets(out, replace.outputs);
    out.end_object();
}

// All three keys are written whatever is set: an edit of the colour alone gives {"id": "c1",
// "text": null, "color": "red"}.
template <class Out>
void emit(Out& out, const CommentEdit& edit) {
    out.begin_object();
    out.key("id").string(edit.id);
    out.key("text");
    emit_optional(out, edit.text);
    out.key("color");
    emit_optional(out, edit.color);
    out.end_object();
}

// An operation is an object with one key, the variant's name, and the payload as its value:
// removing node "n1" gives {"NodeRemove": "n1"}. One template serves both versions, as only the
// specification type inside DefineNode differs between them.
template <class Out, class Spec>
void emit(Out& out, const BasicOperation<Spec>& op) {
    out.begin_object();
    out.key(operation_names[op.index()]);
    std::visit(
        [&out](const auto& payload) {
            using P = std::decay_t<decltype(payload)>;
            // The tests are made at compile time because each branch names members that the other
            // payloads lack; an ordinary `if` would not compile.
            if constexpr (std::is_same_v<P, SetGraphType>) {
                emit(out, payload.graph_type);
            } else if constexpr (std::is_same_v<P, DefineType> || std::is_same_v<P, BasicDefineNode<Spec>>) {
                out.value(specs::to_json(*payload.spec));  // rare: written through the definition's own tree
            } else if constexpr (std::is_same_v<P, UnDefineType> || std::is_same_v<P, UnDefineNode>) {
                out.string(payload.name);
            } else if constexpr (std::is_same_v<P, NodeAdd>) {
                emit(out, payload.node);
            } else if constexpr (std::is_same_v<P, NodeMove>) {
                // This payload has no overload of its own, so its keys are written here and must
                // match the NodeMove table below.
                out.begin_object();
                out.key("id").string(payload.id);
                out.key("position");
                emit(out, payload.position);
                out.end_object();
            } else if constexpr (std::is_same_v<P, NodeSetInput>) {
                // Likewise written in place. An absent value becomes null, so the "value" key is
                // present in either case.
                out.begin_object();
                out.key("id").string(payload.id);
                out.key("socket").string(payload.socket);
                out.key("value");
                emit_optional(out, payload.value);
                out.end_object();
            } else if constexpr (std::is_same_v<P, NodeReplace> || std::is_same_v<P, CommentEdit>) {
                emit(out, payload);
            } else if constexpr (std::is_same_v<P, NodeRemove> || std::is_same_v<P, CommentRemove>) {
                out.string(payload.id);
            } else if constexpr (std::is_same_v<P, ConnectionAdd> || std::is_same_v<P, ConnectionRemove>) {
                emit(out, payload.edge);
            } else {
                // The last branch takes CommentAdd alone, so a variant added without a branch of
                // its own stops the build here.
                static_assert(std::is_same_v<P, CommentAdd>);
                emit(out, payload.comment);
            }
        },
        op);
    out.end_object();
}

// The record's type picks the overload. `take` comes last, once every object and array opened on
// the way has been closed.
template <class R>
json::value tree_of(const R& record) {
    sj::TreeWriter out;
    emit(out, record);
    return out.take();
}

template <class Op>
const sj::EnumSpec& operation_enum_spec() {
    // Built once for each operation type, at its first use. The entries carry names but no types,
    // so they must follow the order of the variant's alternatives, and the names must equal those
    // in `operation_names`, which the writer uses.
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
    // Reached only by a value outside the enumerators, such as one cast from an integer; it is
    // then named like a generic graph.
    return "generic";
}

// Index 14 gives "CommentRemove"; 15 and above, `std::variant_npos` included, give an empty text.
std::string_view operation_name(std::size_t index) noexcept {
    return index < operation_names.size() ? operation_names[index] : std::string_view{};
}

// ---- writers ----

json::value to_value(GraphType type) { return tree_of(type); }
json::value to_value(const Position& position) { return tree_of(position); }
json::value to_value(const Socket& socket) { return tree_of(socket); }
json::value to_value(const Node& node) { return tree_of(node); }
json::value to_value(const Edge& edge) { return tree_of(edge); }
json::value to_value(const Comment& comment) { return tree_of(comment); }
json::value to_value(const NodeReplace& replace) { return tree_of(replace); }
json::value to_value(const CommentEdit& edit) { return tree_of(edit); }
json::value to_value(const OperationV06& op) { return tree_of(op); }
json::value to_value(const OperationV05& op) { return tree_of(op); }

// Runs the same emitters as `to_value` without first building a tree of the whole operation; only
// the specifications in DefineType and DefineNode still pass through one.
void write_operation(sj::Writer& out, const OperationV06& op) { emit(out, op); }

// ---- readers ----

const sj::EnumSpec& json_enum(std::type_identity<GraphType>) {
    // Nothing but its place ties a name to an enumerator here. The names repeat those of
    // `graph_type_name`, so a new graph type must be added in both places.
    static const auto spec = sj::unit_enum_spec<GraphType>({"generic", "world", "agent"});
    return spec;
}

const sj::RecordSpec& json_record(std::type_identity<Socket>) {
    // The keys must match those the Socket writer uses, "valueType" for `value_type` included. The
    // two optional fields are the ones the writer leaves out when they are absent.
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
    // Both socket lists are required, so a node without sockets must still say []. The position
    // goes through `Kind<Position>` and is thus an array and not an object.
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
    // Serves ConnectionAdd and ConnectionRemove alike, since both wrap an edge.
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
    // The value may be missing in the input although the writer puts null there.
    static const auto spec = sj::record_spec<NodeSetInput>("NodeSetInput", {
        sj::required_field<&NodeSetInput::id>("id"),
        sj::required_field<&NodeSetInput::socket>("socket"),
        sj::optional_field<&NodeSetInput::value>("value"),
    });
    return spec;
}

const sj::RecordSpec& json_record(std::type_identity<NodeReplace>) {
    // A replacement has the keys of a node except "position", so none is read or written for it.
    static const auto spec = sj::record_spec<NodeReplace>("NodeReplace", {
        sj::required_field<&NodeReplace::id>("id"),
        sj::required_field<&NodeReplace::type>("type"),
        sj::required_field<&NodeReplace::inputs>("inputs"),
        sj::required_field<&NodeReplace::outputs>("outputs"),
    });
    return spec;
}

const sj::RecordSpec& json_record(std::type_identity<CommentEdit>) {
    // Only the id is required, so an edit may name the text, the colour, both or neither.
    static const auto spec = sj::record_spec<CommentEdit>("CommentEdit", {
        sj::required_field<&CommentEdit::id>("id"),
        sj::optional_field<&CommentEdit::text>("text"),
        sj::optional_field<&CommentEdit::color>("color"),
    });
    return spec;
}

// Both versions share their variant names, so the name alone does not tell them apart: the caller
// must know the document's version and pick the matching type.
const sj::EnumSpec& json_enum(std::type_identity<OperationV06>) { return operation_enum_spec<OperationV06>(); }
const sj::EnumSpec& json_enum(std::type_identity<OperationV05>) { return operation_enum_spec<OperationV05>(); }

// The tree is taken by value and handed on as an rvalue, so a caller that still needs it must pass
// a copy.
support::Result<OperationV06> operation_v0_6_from_json(json::value value) {
    return sj::from_value<OperationV06>(std::move(value));
}

// Gives the form that `migrate_operation_v0_6` takes, for operations that are still to be
// upgraded.
support::Result<OperationV05> operation_v0_5_from_json(json::value value) {
    return sj::from_value<OperationV05>(std::move(value));
}

}  // namespace exec_graph_toolbox::versions
