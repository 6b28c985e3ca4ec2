// Connection and comment edit operations of the editable graph.

#include "exec-graph-toolbox/graphv6.hpp"

#include <algorithm>

#include "support/text/echo.hpp"

namespace exec_graph_toolbox::graphv6 {

namespace {

using error::PinDirection;

// Errors about the source side name an output pin, while at_input below names an input pin, so the
// reported location shows which end of the edge was rejected.
GraphError at_output(const Edge& e, std::string message) {
    return GraphError::at_pin(std::move(message), e.source, PinDirection::Out, e.source_handle);
}

GraphError at_input(const Edge& e, std::string message) {
    return input_pin_error(e.target, e.target_handle, std::move(message));
}

// A link matches only when both the node key and the pin agree, because one socket may hold
// several links to different pins of the same node. Gives end() when there is none, which callers
// must test before erasing.
std::vector<SocketLink>::iterator find_link(std::vector<SocketLink>& links, NodeKey node, std::string_view pin) {
    return std::ranges::find_if(links, [&](const SocketLink& l) { return l.node == node && l.pin == pin; });
}

}  // namespace

// The pointers refer to sockets stored inside the graph's nodes, so they are good only until those
// nodes are replaced or removed. Both callers use them within the one call.
struct GraphV6::Ends {
    NodeKey source_key;
    GraphSocket* source;
    NodeKey target_key;
    GraphSocket* target;
};

// The two sockets of an edge, checked in the order source node, source output, target
// node, target input. Shared by connect and disconnect.
std::expected<GraphV6::Ends, GraphError> GraphV6::find_ends(const Edge& e) {
    const auto source_key = node_key(e.source);
    if (!source_key) return std::unexpected(node_error(e.source, "source node not found"));
    GraphSocket* source = find_socket(*source_key, false, e.source_handle);
    if (source == nullptr) return std::unexpected(at_output(e, "source pin not found"));
    const auto target_key = node_key(e.target);
    if (!target_key) return std::unexpected(node_error(e.target, "target node not found"));
    GraphSocket* target = find_socket(*target_key, true, e.target_handle);
    if (target == nullptr) return std::unexpected(at_input(e, "target pin not found"));
    return Ends{*source_key, source, *target_key, target};
}

// The link is made before it is logged, so a rejected edge leaves no entry in the operation log.
// With inverses_ off the result is an empty optional, which spares the copy of the edge.
EditResult GraphV6::connect(Edge edge) {
    VR_TRY_VOID(insert_link(edge));
    if (!inverses_) {
        log(versions::ConnectionAdd{std::move(edge)});
        return std::optional<Operation>{};
    }
    Edge copy = edge;
    log(versions::ConnectionAdd{std::move(edge)});
    return Operation{versions::ConnectionRemove{std::move(copy)}};
}

// Every check comes before the first push_back, so a failure leaves both sockets as they were.
// Nothing is logged here; that is left to connect.
std::expected<void, GraphError> GraphV6::insert_link(const Edge& edge) {
    auto ends = find_ends(edge);
    if (!ends) return std::unexpected(std::move(ends.error()));
    GraphSocket& source = *ends->source;
    GraphSocket& target = *ends->target;
    if (source.is_flow() != target.is_flow()) return std::unexpected(at_output(edge, "cannot connect flow pin to data pin"));
    // The limit sits on opposite ends for the two kinds. A flow output takes one link while a flow
    // input takes many; a data input takes one link while a data output takes many. One output
    // feeding three inputs is therefore fine for data and refused for flow at the second edge.
    // Either limit also stops the same edge from being added twice.
    if (source.is_flow()) {
        if (!source.links.empty()) {
            return std::unexpected(at_output(edge, "output flow pin cannot have more than one connection"));
        }
    } else {
        if (!target.links.empty()) {
            return std::unexpected(at_input(edge, "input data pin cannot have more than one connection"));
        }
        if (source.data_type != target.data_type) {
            return std::unexpected(at_input(edge, "cannot connect pins with different data types (" +
                                                      registry::format_data_type(source.data_type) + " != " +
                                                      registry::format_data_type(target.data_type) + ")"));
        }
    }
    // Each connection is stored twice, once on either end, and each entry names the opposite node
    // and pin. Both entries must be added and removed together, since disconnect looks for both.
    source.links.push_back(SocketLink{ends->target_key, edge.target_handle});
    target.links.push_back(SocketLink{ends->source_key, edge.source_handle});
    return {};
}

// Both entries are located before either is erased, so an error cannot leave a link on one end
// only.
EditResult GraphV6::disconnect(Edge edge) {
    auto ends = find_ends(edge);
    if (!ends) return std::unexpected(std::move(ends.error()));
    auto& out_links = ends->source->links;
    auto& in_links = ends->target->links;
    const auto out_it = find_link(out_links, ends->target_key, edge.target_handle);
    if (out_it == out_links.end()) return std::unexpected(at_output(edge, "connection not found"));
    const auto in_it = find_link(in_links, ends->source_key, edge.source_handle);
    if (in_it == in_links.end()) return std::unexpected(at_input(edge, "connection not found"));
    out_links.erase(out_it);
    in_links.erase(in_it);
    // The log takes the edge by move, so the inverse needs its own copy made beforehand.
    Edge copy = edge;
    log(versions::ConnectionRemove{std::move(edge)});
    return Operation{versions::ConnectionAdd{std::move(copy)}};
}

// The id must be new and every listed node must exist; both are checked before the comment is
// stored, so a refused comment changes nothing.
EditResult GraphV6::add_comment(Comment comment) {
    if (comments_.contains(comment.id)) {
        return std::unexpected(GraphError("comment with id `" + support::text::echo(comment.id) + "` already exists"));
    }
    for (const std::string& node : comment.nodes) {
        if (!node_ids_.contains(node)) return std::unexpected(GraphError("node with id `" + support::text::echo(node) + "` not found"));
    }
    // Stores a copy, because the argument itself is moved into the log below. The inverse likewise
    // takes its id before that move.
    comments_.emplace(comment.id, comment);
    versions::CommentRemove inverse{comment.id};
    log(versions::CommentAdd{std::move(comment)});
    return Operation{std::move(inverse)};
}

// Only the fields present in the edit change, and the inverse carries old values for just those.
// An edit with a new text and no color gives an inverse with the old text and no color, so undoing
// it leaves the color alone.
EditResult GraphV6::edit_comment(versions::CommentEdit edit) {
    const auto it = comments_.find(edit.id);
    if (it == comments_.end()) return std::unexpected(GraphError("comment with id `" + support::text::echo(edit.id) + "` not found"));
    Comment& comment = it->second;
    versions::CommentEdit inverse{edit.id, std::nullopt, std::nullopt};
    if (edit.text) inverse.text = std::exchange(comment.text, *edit.text);
    if (edit.color) inverse.color = std::exchange(comment.color, *edit.color);
    log(std::move(edit));
    return Operation{std::move(inverse)};
}

EditResult GraphV6::remove_comment(std::string id) {
    const auto it = comments_.find(id);
    if (it == comments_.end()) return std::unexpected(GraphError("comment with id `" + support::text::echo(id) + "` not found"));
    // The whole comment is moved out before the erase destroys its map entry, so the inverse can
    // add it back with its text, color and nodes.
    Comment removed = std::move(it->second);
    comments_.erase(it);
    log(versions::CommentRemove{std::move(id)});
    return Operation{versions::CommentAdd{std::move(removed)}};
}

}  // namespace exec_graph_toolbox::graphv6
