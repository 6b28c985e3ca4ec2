/*
 * Tests describe a graph with short builder calls, send each operation through `must_apply`, and
 * compare the outcome as text. `must_apply` passes back the inverse, which can be applied the same
 * way, so a snapshot from before an edit can be compared with one from after the undo.
 * `state_json` leaves out the operation log, because undoing adds to the log while restoring the
 * state; `op_json` covers single log entries. The functions are inline so that several test
 * sources can include this header.
 */
#pragma once
// Builders of edit operations and a written snapshot of an editable graph's whole state
// (graph type, nodes in store order with their keys, sockets, values and links, comments),
// so that "apply, then apply the inverse" can be compared as text.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "exec-graph-toolbox/graphv6.hpp"
#include "support/json/write.hpp"

namespace exec_graph_toolbox::graphv6::testing {

namespace v = versions;

// The id is copied twice, since it serves as the label as well. Tests that care about labels
// overwrite it afterwards.
inline Socket sock(std::string id, std::string type, std::optional<boost::json::value> value = std::nullopt) {
    Socket s{id, id, std::nullopt, std::move(type), std::nullopt};
    if (value) s.value = JsonBox(std::move(*value));
    return s;
}

inline v::NodeAdd node_add(std::string id, std::string type, std::vector<Socket> inputs = {},
                           std::vector<Socket> outputs = {}, v::Position position = {}) {
    return v::NodeAdd{v::Node{std::move(id), std::move(type), position, std::move(inputs), std::move(outputs)}};
}

inline Edge edge(std::string s, std::string sh, std::string t, std::string th) {
    return Edge{std::move(s), std::move(sh), std::move(t), std::move(th)};
}

inline boost::json::value links_json(const GraphV6& g, const std::vector<SocketLink>& links) {
    boost::json::array out;
    for (const SocketLink& l : links) {
        // Links are written by the id of the other node and not by its key, because a node that is
        // removed and added back gets a new key version. A key that no longer resolves is written
        // as null, so a dangling link shows in the text.
        const GraphNode* other = g.node(l.node);
        out.push_back(boost::json::array{other ? boost::json::value(other->id) : boost::json::value(nullptr),
                                         boost::json::value(l.pin)});
    }
    return out;
}

inline boost::json::value sockets_json(const GraphV6& g, const GraphNode& node, bool input) {
    boost::json::array out;
    const std::vector<GraphSocket>& sockets = input ? node.inputs : node.outputs;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        const GraphSocket& s = sockets[i];
        // The socket alone lacks its label and description; these come from the log through
        // `socket_origin`, so `input` and `i` must match the list being walked.
        boost::json::value doc = v::to_value(socket_to_document(s, g.socket_origin(node, input, i)));
        doc.as_object()["links"] = links_json(g, s.links);
        out.push_back(std::move(doc));
    }
    return out;
}

// Everything but the log.
inline std::string state_json(const GraphV6& g) {
    boost::json::object root;
    root["graphType"] = std::string(v::graph_type_name(g.graph_type()));
    root["metadata"] = v::v0_6::to_value(g.document().metadata);
    boost::json::array nodes;
    for (const auto& [key, node] : g.nodes()) {
        boost::json::object n;
        // Only the slot is written, not the version. Undoing a removal refills the slot at a
        // higher version, 3 instead of 1 for a first removal, and the snapshots should still be
        // equal.
        n["slot"] = key.index;
        n["id"] = node.id;
        n["type"] = node.type;
        n["position"] = v::to_value(node.position);
        n["inputs"] = sockets_json(g, node, true);
        n["outputs"] = sockets_json(g, node, false);
        nodes.push_back(std::move(n));
    }
    root["nodes"] = std::move(nodes);
    std::vector<const Comment*> comments;
    for (const auto& [id, c] : g.comments()) comments.push_back(&c);
    // Sorted by id so that the text doesn't depend on the order in which the graph keeps its
    // comments.
    std::ranges::sort(comments, {}, &Comment::id);
    boost::json::array cs;
    for (const Comment* c : comments) cs.push_back(v::to_value(*c));
    root["comments"] = std::move(cs);
    return support::json::write_compact_json(root);
}

inline std::string op_json(const Operation& op) { return support::json::write_compact_json(v::to_value(op)); }

// Applies an operation that must succeed and change something; returns its inverse.
inline Operation must_apply(GraphV6& g, Operation op) {
    auto r = apply_operation(g, std::move(op));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().report());
    // Success with an empty optional means the operation changed nothing, which counts as a
    // failure here. The failure is recorded without stopping the test, as gtest's fatal assertions
    // can't be used in a function that returns a value, so a placeholder is returned.
    if (!r || !*r) {
        ADD_FAILURE() << "no inverse";
        return v::NodeRemove{"<none>"};
    }
    return std::move(**r);
}

// The node ids in the order the graph stores them.
inline std::vector<std::string> store_order(const GraphV6& g) {
    std::vector<std::string> ids;
    for (const auto& entry : g.nodes()) ids.push_back(entry.node.id);
    return ids;
}

}  // namespace exec_graph_toolbox::graphv6::testing
