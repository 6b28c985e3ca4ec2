// The editable graph: node store, reading the model, socket conversions, the dispatch of
// edit operations and the graph-wide operations.

#include "exec-graph-toolbox/graphv6.hpp"

#include <type_traits>
#include <variant>

namespace exec_graph_toolbox::graphv6 {

namespace {

// The return type follows the constness of the container, so the const and mutable lookups of a
// node share this one scan. Taking front() inside decltype is never evaluated, which keeps an
// empty list valid. When ids repeat, the first socket wins.
template <class Sockets>
auto find_socket(Sockets& sockets, std::string_view id) noexcept -> decltype(&sockets.front()) {
    for (auto& socket : sockets) {
        if (socket.id == id) return &socket;
    }
    return nullptr;
}

}  // namespace

// ---- node ----

const GraphSocket* GraphNode::input(std::string_view socket_id) const noexcept { return find_socket(inputs, socket_id); }
const GraphSocket* GraphNode::output(std::string_view socket_id) const noexcept {
    return find_socket(outputs, socket_id);
}
GraphSocket* GraphNode::input(std::string_view socket_id) noexcept { return find_socket(inputs, socket_id); }
GraphSocket* GraphNode::output(std::string_view socket_id) noexcept { return find_socket(outputs, socket_id); }

// ---- store ----

NodeKey NodeStore::insert(GraphNode node) {
    std::uint32_t index = 0;
    // Reusing a vacated slot keeps the array from growing under repeated add and remove. Otherwise
    // the array is extended, which may reallocate it and invalidate pointers obtained earlier from
    // get(); keys stay usable because they hold an index.
    if (!vacated_.empty()) {
        index = vacated_.back();
        vacated_.pop_back();
    } else {
        index = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    Slot& slot = slots_[index];
    // A new slot goes from version 0 to 1, removal makes it 2 and the next node stored there gets
    // 3. A key {5, 1} kept from the first node therefore doesn't match the second node in slot 5.
    ++slot.version;
    slot.node.emplace(std::move(node));
    ++count_;
    return NodeKey{index, slot.version};
}

void NodeStore::shrink_to_fit() {
    // Reallocation here invalidates node pointers and references, but not keys. Vacated slots
    // remain, since they are still elements of the array.
    slots_.shrink_to_fit();
    vacated_.shrink_to_fit();
}

// Counts slots, including slot 0 and vacated ones, whereas size() counts stored nodes.
std::size_t NodeStore::capacity() const noexcept { return slots_.capacity(); }

std::optional<GraphNode> NodeStore::remove(NodeKey key) {
    if (!contains(key)) return std::nullopt;
    Slot& slot = slots_[key.index];
    std::optional<GraphNode> node = std::move(slot.node);
    // Moving from an optional leaves it engaged with a moved-from node. Without the reset, the
    // slot would still look occupied to get() and to the iterator.
    slot.node.reset();
    ++slot.version;
    vacated_.push_back(key.index);
    --count_;
    return node;
}

const GraphNode* NodeStore::get(NodeKey key) const noexcept {
    // Rejecting index 0 makes a default-constructed key invalid, and the upper bound keeps a key
    // from another store or a larger past state from reading beyond the array.
    if (key.index == 0 || key.index >= slots_.size()) return nullptr;
    const Slot& slot = slots_[key.index];
    if (!slot.node || slot.version != key.version) return nullptr;
    return &*slot.node;
}

GraphNode* NodeStore::get(NodeKey key) noexcept {
    // The cast only drops the const added by as_const: this overload runs on a mutable store, so
    // the node itself is not const.
    return const_cast<GraphNode*>(std::as_const(*this).get(key));
}

// ---- graph ----

GraphV6::GraphV6(GraphV6&&) noexcept = default;
GraphV6& GraphV6::operator=(GraphV6&&) noexcept = default;
GraphV6::~GraphV6() = default;

void GraphV6::reserve(std::size_t operations, std::size_t nodes) {
    document_.operations.reserve(operations);
    nodes_.reserve(nodes);
    node_ids_.reserve(nodes);
}

void GraphV6::shrink_to_fit() {
    // A copy of what is kept costs the moves of all of it, and, for a moment, the room twice:
    // worth it only for room well beyond what is held.
    const auto worth = [](std::size_t size, std::size_t capacity) { return capacity - size > size / 8 + 16; };
    // With 800 entries the limit is 800 / 8 + 16 = 116 spare places: a capacity of 1000 (200
    // spare) is shrunk, one of 900 (100 spare) is left alone. The constant 16 keeps tiny graphs
    // from reallocating for a few places.
    if (worth(document_.operations.size(), document_.operations.capacity())) document_.operations.shrink_to_fit();
    if (worth(nodes_.size(), nodes_.capacity())) nodes_.shrink_to_fit();
}

std::optional<NodeKey> GraphV6::node_key(std::string_view id) const {
    const auto it = node_ids_.find(id);
    if (it == node_ids_.end()) return std::nullopt;
    return it->second;
}

const GraphNode* GraphV6::node(std::string_view id) const {
    const auto key = node_key(id);
    return key ? nodes_.get(*key) : nullptr;
}

// The reference points into the operation log, so it must not be held across an edit that appends
// to the log, which can reallocate it. The index is not checked, and an origin naming any other
// kind of operation makes std::get throw.
const Socket& GraphV6::socket_origin(const GraphNode& node, bool input, std::size_t index) const {
    // Every node's origin is the NodeAdd or NodeReplace that gave it its sockets: the log only
    // grows, and its entries keep their socket lists as they were applied.
    const Operation& op = document_.operations[node.origin];
    if (const auto* add = std::get_if<versions::NodeAdd>(&op)) return (input ? add->node.inputs : add->node.outputs)[index];
    const auto& replace = std::get<versions::NodeReplace>(op);
    return (input ? replace.inputs : replace.outputs)[index];
}

std::vector<Edge> GraphV6::edge_list() const {
    std::vector<Edge> edges;
    for (const auto& [key, node] : nodes_) {
        // Walking only the outputs yields each connection once; its mirrored link on the target
        // input would give it a second time.
        for (const GraphSocket& output : node.outputs) {
            for (const SocketLink& link : output.links) {
                // The links are kept mirrored: the target's input `link.pin` exists while the
                // link does, so its id is the link's pin (no per-link search of its inputs).
                const GraphNode* target = nodes_.get(link.node);
                if (target == nullptr) continue;
                edges.push_back(Edge{node.id, output.id, target->id, link.pin});
            }
        }
    }
    return edges;
}

GraphSocket* GraphV6::find_socket(NodeKey key, bool input, std::string_view socket_id) {
    // Below this many sockets a scan is as fast as a hash lookup and needs no map.
    constexpr std::size_t mapped_from = 16;
    GraphNode* node = nodes_.get(key);
    if (node == nullptr) return nullptr;
    std::vector<GraphSocket>& sockets = input ? node->inputs : node->outputs;
    // The threshold looks at the requested side alone, so a node with 3 inputs and 40 outputs
    // scans its inputs and maps its outputs.
    if (sockets.size() < mapped_from) return input ? node->input(socket_id) : node->output(socket_id);
    SocketIds& ids = socket_ids_[key.index];
    // A newly created entry has the key {0, 0}, which no stored node can have, so it takes this
    // path just like an entry left by an earlier node in the same slot. Both sides are cleared
    // together, as both belonged to the old key.
    if (ids.key != key) ids = SocketIds{key, {}, {}};
    SocketPositions& positions = input ? ids.inputs : ids.outputs;
    // Empty can stand for "not built yet" because this point is reached only with at least 16
    // sockets, so a built map has at least one entry.
    if (positions.empty()) {
        positions.reserve(sockets.size());
        // try_emplace ignores later duplicates, so the map finds the same first socket as the scan
        // used for narrow nodes.
        for (std::size_t i = 0; i < sockets.size(); ++i) positions.try_emplace(sockets[i].id, static_cast<std::uint32_t>(i));
    }
    const auto it = positions.find(socket_id);
    return it == positions.end() ? nullptr : &sockets[it->second];
}

EditResult GraphV6::set_graph_type(GraphType type) {
    if (type == graph_type_) return std::optional<Operation>{};
    // Saved before the overwrite, because the returned inverse has to set the old type again. The
    // inverse is only returned; the log receives the forward change.
    const GraphType previous = graph_type_;
    graph_type_ = type;
    log(versions::SetGraphType{type});
    return Operation{versions::SetGraphType{previous}};
}

EditResult GraphV6::apply_loaded(Operation&& op) {
    // The two operations that make up most of a document are applied in place and the
    // operation itself goes to the log, with no move of its payload in between.
    if (const auto* add = std::get_if<versions::NodeAdd>(&op)) {
        // The insertion reads the payload by reference, so it must come before the move into the
        // log. This order also keeps a rejected operation out of the log and lets the node's
        // origin be the index of the entry appended next.
        VR_TRY_VOID(insert_node(add->node));
        log(std::move(op));
        return std::optional<Operation>{};
    }
    if (const auto* connection = std::get_if<versions::ConnectionAdd>(&op)) {
        VR_TRY_VOID(insert_link(connection->edge));
        log(std::move(op));
        return std::optional<Operation>{};
    }
    // The destructor restores the flag on every way out, an exception included. It sets true
    // rather than the former value, so it relies on the flag being true on entry.
    struct Restore {
        bool& flag;
        ~Restore() { flag = true; }
    } restore{inverses_};
    inverses_ = false;
    // The result may still hold an inverse: set_graph_type, for one, returns it regardless of the
    // flag.
    return apply_operation(*this, std::move(op));
}

EditResult apply_operation(GraphV6& graph, Operation op) {
    return std::visit(
        [&graph](auto&& payload) -> EditResult {
            using T = std::remove_cvref_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, versions::SetGraphType>) {
                return graph.set_graph_type(payload.graph_type);
            } else if constexpr (std::is_same_v<T, versions::DefineType> || std::is_same_v<T, versions::DefineNode> ||
                                 std::is_same_v<T, versions::UnDefineType> ||
                                 std::is_same_v<T, versions::UnDefineNode>) {
                // Returning here also bypasses the log, so a definition operation applied this way
                // is not recorded in the graph's document.
                return std::optional<Operation>{};
            } else if constexpr (std::is_same_v<T, versions::NodeAdd>) {
                return graph.add_node(std::move(payload));
            } else if constexpr (std::is_same_v<T, versions::NodeMove>) {
                return graph.move_node(std::move(payload));
            } else if constexpr (std::is_same_v<T, versions::NodeSetInput>) {
                return graph.set_input(std::move(payload));
            } else if constexpr (std::is_same_v<T, versions::NodeReplace>) {
                return graph.replace_node(std::move(payload));
            } else if constexpr (std::is_same_v<T, versions::NodeRemove>) {
                return graph.remove_node(std::move(payload));
            } else if constexpr (std::is_same_v<T, versions::ConnectionAdd>) {
                return graph.connect(std::move(payload.edge));
            } else if constexpr (std::is_same_v<T, versions::ConnectionRemove>) {
                return graph.disconnect(std::move(payload.edge));
            } else if constexpr (std::is_same_v<T, versions::CommentAdd>) {
                return graph.add_comment(std::move(payload.comment));
            } else if constexpr (std::is_same_v<T, versions::CommentEdit>) {
                return graph.edit_comment(std::move(payload));
            } else {
                // Makes the last branch explicit: a new alternative in Operation stops the build
                // here until it gets its own branch, instead of being treated as a comment
                // removal.
                static_assert(std::is_same_v<T, versions::CommentRemove>);
                return graph.remove_comment(std::move(payload.id));
            }
        },
        std::move(op));
}

// ---- sockets ----

std::expected<GraphSocket, InvalidDataType> socket_from_document(const Socket& socket) {
    auto type = parse_type_name(socket.value_type);
    if (!type) return std::unexpected(std::move(type.error()));
    return GraphSocket{socket.id, std::move(*type), socket.value, {}};
}

Socket socket_to_document(const GraphSocket& socket, const Socket& origin) {
    // The constant comes from the model socket, not from the origin, which still holds the value
    // given when the socket was made.
    return Socket{socket.id, origin.label, origin.description, registry::format_data_type(socket.data_type),
                  socket.value};
}

std::vector<std::optional<JsonBox>> socket_values(std::span<const GraphSocket> sockets) {
    std::vector<std::optional<JsonBox>> values;
    values.reserve(sockets.size());
    // A socket without a constant contributes an empty optional, so position i in the result still
    // belongs to socket i.
    for (const GraphSocket& socket : sockets) values.push_back(socket.value);
    return values;
}

specs::PinSpec socket_pin_spec(const GraphSocket& socket, const Socket& origin) {
    specs::PinSpec pin;
    pin.label = origin.label;
    pin.help_text = origin.description;
    // The wildcard index and the data name are each filled in only for their own kind; for a flow
    // pin both keep their defaults.
    switch (socket.data_type.kind()) {
    case DataTypeName::Kind::Flow: pin.type.tag = specs::CatalogPinType::Tag::Flow; break;
    case DataTypeName::Kind::Wildcard:
        pin.type.tag = specs::CatalogPinType::Tag::Wildcard;
        pin.type.index = socket.data_type.wildcard_index();
        break;
    case DataTypeName::Kind::Named:
        pin.type.tag = specs::CatalogPinType::Tag::Data;
        pin.type.data = socket.data_type.name();
        break;
    }
    // A flow socket is Single without its container being consulted.
    pin.container = socket.is_flow() ? specs::PinContainer::Single
                                     : signature::pin_container(socket.data_type.container());
    pin.count = specs::PinCount::One;
    return pin;
}

// ---- types ----

std::optional<registry::DataTypeId> resolve_type_name(const registry::TypeTable& types, const DataTypeName& name) {
    return types.resolve_type_name(name);
}

std::expected<void, GraphError> bind_wildcard_types(Socket& socket, const WildcardNames& names) {
    auto type = parse_type_name(socket.value_type);
    if (!type) return std::unexpected(GraphError("unable to parse data type: " + type.error().message()));
    // Flow and concrete types leave with their text exactly as written, not normalised. The same
    // holds below for an unbound wildcard: with names holding only index 1, a socket of wildcard 2
    // is unchanged and this still counts as success.
    if (type->kind() != DataTypeName::Kind::Wildcard) return {};
    const auto bound = names.find(type->wildcard_index());
    if (bound == names.end()) return {};
    // Only the name is substituted; the container is carried over from the wildcard, so a
    // contained wildcard becomes the bound type in that same container.
    socket.value_type = registry::format_data_type(DataTypeName::named(bound->second, type->container()));
    return {};
}

// ---- errors ----

GraphError node_error(std::string_view node_id, std::string message) {
    return GraphError::at_node(std::move(message), node_id);
}

GraphError input_pin_error(std::string_view node_id, std::string_view socket_id, std::string message) {
    return GraphError::at_pin(std::move(message), node_id, error::PinDirection::In, socket_id);
}

}  // namespace exec_graph_toolbox::graphv6
