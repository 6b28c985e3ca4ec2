// Node edit operations of the editable graph: add, move, set an input, replace, remove.

#include "exec-graph-toolbox/graphv6.hpp"

#include <algorithm>

#include "support/text/echo.hpp"

namespace exec_graph_toolbox::graphv6 {

namespace {

using error::PinDirection;

// Converts document sockets; the first that does not read fails at that socket.
template <class TypeTexts>
std::expected<std::vector<GraphSocket>, GraphError> convert_sockets(const std::vector<Socket>& sockets,
                                                                    std::string_view node_id,
                                                                    PinDirection direction, TypeTexts& types) {
    std::vector<GraphSocket> out;
    out.reserve(sockets.size());
    for (const Socket& socket : sockets) {
        auto type = types.read(socket.value_type);
        if (!type) return std::unexpected(GraphError::at_pin(type.error().message(), node_id, direction, socket.id));
        // made in place: as `socket_from_document` makes it
        GraphSocket& made = out.emplace_back();
        made.id = socket.id;
        made.data_type = std::move(*type);
        made.value = socket.value;
    }
    return out;
}

// The document sockets of one side of a node, as the model holds them.
std::vector<Socket> sockets_to_document(const GraphV6& graph, const GraphNode& node, bool input) {
    const std::vector<GraphSocket>& sockets = input ? node.inputs : node.outputs;
    std::vector<Socket> out;
    out.reserve(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i)
        out.push_back(socket_to_document(sockets[i], graph.socket_origin(node, input, i)));
    return out;
}

bool has_links(const std::vector<GraphSocket>& sockets) {
    return std::ranges::any_of(sockets, [](const GraphSocket& s) { return !s.links.empty(); });
}

// Removes the first link naming (node, pin); false when there is none.
bool erase_link(std::vector<SocketLink>& links, NodeKey node, std::string_view pin) {
    const auto it = std::ranges::find_if(links, [&](const SocketLink& l) { return l.node == node && l.pin == pin; });
    if (it == links.end()) return false;
    links.erase(it);
    return true;
}

}  // namespace

std::expected<DataTypeName, InvalidDataType> GraphV6::TypeTexts::read(std::string_view text) {
    for (std::size_t i = 0; i < used; ++i) {
        if (entries[i].first == text) return entries[i].second;
    }
    auto type = parse_type_name(text);
    if (!type) return type;
    entries[next] = {std::string(text), *type};
    next = (next + 1) % size;
    used = std::max(used, next == 0 ? size : next);
    return type;
}

std::expected<void, GraphError> GraphV6::insert_node(const versions::Node& node) {
    // The id's entry is made first (one lookup), and taken back unless the node is stored.
    const auto [id_entry, fresh] = node_ids_.try_emplace(node.id);
    if (!fresh) {
        return std::unexpected(node_error(node.id, "node with id `" + support::text::echo(node.id) + "` already exists"));
    }
    struct Pending {
        IdMap& ids;
        IdMap::iterator entry;
        bool stored = false;
        ~Pending() {
            if (!stored) ids.erase(entry);
        }
    } pending{node_ids_, id_entry};
    auto inputs = convert_sockets(node.inputs, node.id, PinDirection::In, type_texts_);
    if (!inputs) return std::unexpected(std::move(inputs.error()));
    auto outputs = convert_sockets(node.outputs, node.id, PinDirection::Out, type_texts_);
    if (!outputs) return std::unexpected(std::move(outputs.error()));

    const auto origin = static_cast<std::uint32_t>(document_.operations.size());
    id_entry->second =
        nodes_.insert(GraphNode{node.id, node.type, node.position, std::move(*inputs), std::move(*outputs), origin});
    pending.stored = true;
    return {};
}

EditResult GraphV6::add_node(versions::NodeAdd op) {
    VR_TRY_VOID(insert_node(op.node));
    if (!inverses_) {
        log(std::move(op));
        return std::optional<Operation>{};
    }
    versions::NodeRemove inverse{op.node.id};
    log(std::move(op));
    return Operation{std::move(inverse)};
}

EditResult GraphV6::move_node(versions::NodeMove op) {
    const auto key = node_key(op.id);
    if (!key) return std::unexpected(node_error(op.id, "node not found"));
    GraphNode& node = *nodes_.get(*key);
    // Exact comparison: a NaN coordinate never equals anything, so it always moves.
    if (op.position.x == node.position.x && op.position.y == node.position.y) return std::optional<Operation>{};
    versions::NodeMove inverse{op.id, node.position};
    node.position = op.position;
    log(std::move(op));
    return Operation{std::move(inverse)};
}

EditResult GraphV6::set_input(versions::NodeSetInput op) {
    const auto key = node_key(op.id);
    if (!key) return std::unexpected(node_error(op.id, "node not found"));
    GraphSocket* socket = find_socket(*key, true, op.socket);
    if (socket == nullptr) return std::unexpected(input_pin_error(op.id, op.socket, "input not found"));
    versions::NodeSetInput inverse{op.id, op.socket, std::move(socket->value)};
    socket->value = op.value;
    log(std::move(op));
    return Operation{std::move(inverse)};
}

// The new sockets start without links. A connection of the replaced node is kept when both
// of its ends still exist: a socket with the same id on the same side and of the same data
// type (for a connection of the node to itself, both of its sockets). Every other connection
// is removed on both ends, so no link ever names a socket that is gone.
EditResult GraphV6::replace_node(versions::NodeReplace op) {
    const auto found = node_key(op.id);
    if (!found) return std::unexpected(node_error(op.id, "node not found"));
    const NodeKey key = *found;
    auto inputs = convert_sockets(op.inputs, op.id, PinDirection::In, type_texts_);
    if (!inputs) return std::unexpected(std::move(inputs.error()));
    auto outputs = convert_sockets(op.outputs, op.id, PinDirection::Out, type_texts_);
    if (!outputs) return std::unexpected(std::move(outputs.error()));

    GraphNode& node = *nodes_.get(key);
    versions::NodeReplace inverse{op.id, node.type, sockets_to_document(*this, node, true),
                                  sockets_to_document(*this, node, false)};

    // The socket of the new list that takes over an old socket's connections, or nullptr.
    const auto successor = [](std::vector<GraphSocket>& fresh, const GraphSocket& old) -> GraphSocket* {
        for (GraphSocket& s : fresh) {
            if (s.id == old.id) return s.data_type == old.data_type ? &s : nullptr;
        }
        return nullptr;
    };
    const auto survives = [&](const std::vector<GraphSocket>& old_list, std::vector<GraphSocket>& fresh,
                              std::string_view id) {
        for (const GraphSocket& s : old_list) {
            if (s.id == id) return successor(fresh, s) != nullptr;
        }
        return false;
    };

    // Decide every connection before changing anything.
    struct Dropped {
        NodeKey other;
        std::string other_pin;
        std::string own_pin;
        bool own_is_input;
    };
    std::vector<Dropped> dropped;
    const auto carry = [&](std::vector<GraphSocket>& old_list, std::vector<GraphSocket>& fresh,
                           const std::vector<GraphSocket>& old_other_side, std::vector<GraphSocket>& fresh_other_side,
                           bool is_input) {
        for (GraphSocket& old : old_list) {
            if (old.links.empty()) continue;
            GraphSocket* next = successor(fresh, old);
            for (SocketLink& link : old.links) {
                const bool self = link.node == key;
                const bool kept = next != nullptr && (!self || survives(old_other_side, fresh_other_side, link.pin));
                if (kept) {
                    next->links.push_back(std::move(link));
                } else if (!self) {
                    dropped.push_back(Dropped{link.node, link.pin, old.id, is_input});
                }
            }
        }
    };
    carry(node.inputs, *inputs, node.outputs, *outputs, true);
    carry(node.outputs, *outputs, node.inputs, *inputs, false);

    for (const Dropped& d : dropped) {
        GraphSocket* socket = find_socket(d.other, !d.own_is_input, d.other_pin);
        if (socket != nullptr) erase_link(socket->links, key, d.own_pin);
    }

    socket_ids_.erase(key.index);
    node.type = op.type;
    node.inputs = std::move(*inputs);
    node.outputs = std::move(*outputs);
    node.origin = static_cast<std::uint32_t>(document_.operations.size());
    log(std::move(op));
    return Operation{std::move(inverse)};
}

EditResult GraphV6::remove_node(versions::NodeRemove op) {
    const auto key = node_key(op.id);
    if (!key) return std::unexpected(node_error(op.id, "node not found"));
    const GraphNode& node = *nodes_.get(*key);
    if (has_links(node.inputs) || has_links(node.outputs)) {
        return std::unexpected(node_error(op.id, "cannot remove node with connections"));
    }
    node_ids_.erase(node_ids_.find(op.id));
    socket_ids_.erase(key->index);
    GraphNode removed = std::move(*nodes_.remove(*key));
    std::vector<Socket> inputs = sockets_to_document(*this, removed, true);
    std::vector<Socket> outputs = sockets_to_document(*this, removed, false);
    versions::NodeAdd inverse{versions::Node{std::move(removed.id), std::move(removed.type), removed.position,
                                             std::move(inputs), std::move(outputs)}};
    log(std::move(op));
    return Operation{std::move(inverse)};
}

}  // namespace exec_graph_toolbox::graphv6
