#pragma once
// The editable graph: what a 0.6 document becomes when its operations are replayed.
//
// A `GraphV6` holds the nodes with their sockets, the connections (each stored twice, as a
// link on the source output and as a link on the target input), the comments and its own
// operation log. Every change goes through an edit operation, which checks everything first
// and changes nothing when a check fails; on success it appends itself to the log and
// returns its inverse (or nothing when there was nothing to do). The log, the version text
// and the metadata are the 0.6 document that the graph saves as.
//
// Nodes live in a slot store: slot 0 is never used, a new node takes the most recently
// vacated slot or a new one at the end, and walking the store goes in slot order.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "exec-graph-toolbox/error.hpp"
#include "exec-graph-toolbox/registry.hpp"
#include "exec-graph-toolbox/signature.hpp"
#include "exec-graph-toolbox/specs.hpp"
#include "exec-graph-toolbox/versions/operation.hpp"
#include "exec-graph-toolbox/versions/v0_6.hpp"

namespace exec_graph_toolbox::graphv6 {

using error::GraphError;
using registry::DataTypeName;
using registry::InvalidDataType;
using registry::parse_type_name;
using specs::JsonBox;
using versions::Comment;
using versions::Edge;
using versions::GraphType;
using versions::Operation;
using versions::Position;
using versions::Socket;

// ---- the model ----

// A slot position and the slot's version when the key was made.
struct NodeKey {
    std::uint32_t index = 0;
    std::uint32_t version = 0;

    friend constexpr bool operator==(NodeKey, NodeKey) = default;
};

// One end of a connection as seen from the other end: the node there and its socket id.
struct SocketLink {
    NodeKey node;
    std::string pin;

    friend bool operator==(const SocketLink&, const SocketLink&) = default;
};

// What the model keeps of a socket: its id, its type read from its text, the constant it holds
// and its links. Its label and description are read from the log entry that made it
// (`GraphV6::socket_origin`), so that a large graph does not hold them twice.
struct GraphSocket {
    std::string id;
    DataTypeName data_type;
    std::optional<JsonBox> value;  // the constant the socket holds
    std::vector<SocketLink> links;  // oldest first

    [[nodiscard]] bool is_flow() const noexcept { return data_type.kind() == DataTypeName::Kind::Flow; }
    friend bool operator==(const GraphSocket&, const GraphSocket&) = default;
};

struct GraphNode {
    std::string id;
    std::string type;
    Position position;
    std::vector<GraphSocket> inputs;
    std::vector<GraphSocket> outputs;
    // The log entry that gave the node its sockets (its NodeAdd or its latest NodeReplace), whose
    // socket lists are in the same order as `inputs` and `outputs`.
    std::uint32_t origin = 0;

    // The first input (output) with that id, or nullptr.
    [[nodiscard]] const GraphSocket* input(std::string_view socket_id) const noexcept;
    [[nodiscard]] const GraphSocket* output(std::string_view socket_id) const noexcept;
    [[nodiscard]] GraphSocket* input(std::string_view socket_id) noexcept;
    [[nodiscard]] GraphSocket* output(std::string_view socket_id) noexcept;

    friend bool operator==(const GraphNode&, const GraphNode&) = default;
};

// Slots of nodes addressed by `NodeKey`. A slot's version counts up at every store and every
// removal, so an occupied slot has an odd version; a key is valid while its slot is occupied
// with the key's version.
class NodeStore {
    struct Slot {
        std::uint32_t version = 0;
        std::optional<GraphNode> node;
    };

public:
    struct Entry {
        NodeKey key;
        const GraphNode& node;
    };

    // Walks the occupied slots in slot order.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;

        const_iterator() = default;
        Entry operator*() const { return {NodeKey{index_, (*slots_)[index_].version}, *(*slots_)[index_].node}; }
        const_iterator& operator++() {
            ++index_;
            skip();
            return *this;
        }
        const_iterator operator++(int) {
            auto copy = *this;
            ++*this;
            return copy;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
            return a.index_ == b.index_;
        }

    private:
        friend class NodeStore;
        const_iterator(const std::vector<Slot>* slots, std::uint32_t index) : slots_(slots), index_(index) { skip(); }
        void skip() {
            while (index_ < slots_->size() && !(*slots_)[index_].node) ++index_;
        }
        const std::vector<Slot>* slots_ = nullptr;
        std::uint32_t index_ = 0;
    };

    NodeStore() : slots_(1) {}

    NodeKey insert(GraphNode node);
    void reserve(std::size_t nodes) { slots_.reserve(nodes + 1); }
    void shrink_to_fit();
    [[nodiscard]] std::size_t capacity() const noexcept;
    // The node under a valid key, taken out of its slot; nothing for an invalid key.
    std::optional<GraphNode> remove(NodeKey key);

    [[nodiscard]] const GraphNode* get(NodeKey key) const noexcept;
    [[nodiscard]] GraphNode* get(NodeKey key) noexcept;
    [[nodiscard]] bool contains(NodeKey key) const noexcept { return get(key) != nullptr; }

    [[nodiscard]] std::size_t size() const noexcept { return count_; }
    [[nodiscard]] bool empty() const noexcept { return count_ == 0; }
    [[nodiscard]] const_iterator begin() const { return {&slots_, 1}; }
    [[nodiscard]] const_iterator end() const { return {&slots_, static_cast<std::uint32_t>(slots_.size())}; }

private:
    std::vector<Slot> slots_;            // slot 0 is the sentinel
    std::vector<std::uint32_t> vacated_;  // last vacated at the back
    std::size_t count_ = 0;
};

// The result of an edit operation: the inverse, nothing (no change, not logged) or the error.
using EditResult = std::expected<std::optional<Operation>, GraphError>;

class GraphV6 {
public:
    using IdMap = std::unordered_map<std::string, NodeKey, registry::detail::TextHash, std::equal_to<>>;
    using CommentMap = std::unordered_map<std::string, Comment, registry::detail::TextHash, std::equal_to<>>;

    // An empty graph: version "0.6.0", no metadata, an empty log, graph type generic.
    GraphV6() = default;
    // Moves and the destructor are defined once, in graphv6.cpp: with the members' own inlined
    // (the document, the maps, the node store) they were the biggest functions of every unit
    // that holds a graph. Copies are rare and stay where they are made.
    GraphV6(const GraphV6&) = default;
    GraphV6(GraphV6&&) noexcept;
    GraphV6& operator=(const GraphV6&) = default;
    GraphV6& operator=(GraphV6&&) noexcept;
    ~GraphV6();
    static GraphV6 create() { return GraphV6{}; }

    // ---- the saved document ----
    [[nodiscard]] versions::v0_6::JsonGraph& document() noexcept { return document_; }
    [[nodiscard]] const versions::v0_6::JsonGraph& document() const noexcept { return document_; }
    [[nodiscard]] versions::v0_6::JsonGraph into_document() && { return std::move(document_); }
    [[nodiscard]] const std::vector<Operation>& operations() const noexcept { return document_.operations; }

    // ---- reading the model ----
    [[nodiscard]] GraphType graph_type() const noexcept { return graph_type_; }
    [[nodiscard]] const NodeStore& nodes() const noexcept { return nodes_; }
    [[nodiscard]] const IdMap& node_ids() const noexcept { return node_ids_; }
    [[nodiscard]] const CommentMap& comments() const noexcept { return comments_; }
    [[nodiscard]] std::optional<NodeKey> node_key(std::string_view id) const;
    [[nodiscard]] const GraphNode* node(std::string_view id) const;
    [[nodiscard]] const GraphNode* node(NodeKey key) const noexcept { return nodes_.get(key); }
    // The document socket that a node's input (output) at `index` was made from, in the log: its
    // label, description and type text as given, and the constant it was given then.
    [[nodiscard]] const Socket& socket_origin(const GraphNode& node, bool input, std::size_t index) const;

    // One edge per connection: nodes in store order, their outputs in order, each output's
    // links in the order they were made.
    [[nodiscard]] std::vector<Edge> edge_list() const;

    // Room for a log of that many operations and for that many nodes (a load that knows them
    // ahead), and the room given back that they grew beyond what they hold (after a load whose
    // operations came one by one).
    void reserve(std::size_t operations, std::size_t nodes);
    void shrink_to_fit();

    // Applies an operation of a document being loaded, as `apply_operation` does, but the
    // result need not hold the inverse, which a load does not ask for.
    EditResult apply_loaded(Operation&& op);

    // ---- edit operations ----
    EditResult set_graph_type(GraphType type);
    EditResult add_node(versions::NodeAdd op);
    EditResult move_node(versions::NodeMove op);
    EditResult set_input(versions::NodeSetInput op);
    EditResult replace_node(versions::NodeReplace op);
    EditResult remove_node(versions::NodeRemove op);
    EditResult connect(Edge edge);
    EditResult disconnect(Edge edge);
    EditResult add_comment(Comment comment);
    EditResult edit_comment(versions::CommentEdit edit);
    EditResult remove_comment(std::string id);

private:
    struct Ends;
    using SocketPositions = std::unordered_map<std::string, std::uint32_t, registry::detail::TextHash, std::equal_to<>>;
    // The socket positions of one node with many sockets, by id (the first socket of each id).
    // Made on the first lookup of an edit operation; a side stays empty until it is looked up.
    struct SocketIds {
        NodeKey key;
        SocketPositions inputs;
        SocketPositions outputs;
    };

    // An operation applied, or its payload alone (made into the log's entry in place).
    template <class Applied>
    void log(Applied&& op) {
        document_.operations.emplace_back(std::forward<Applied>(op));
    }
    std::expected<Ends, GraphError> find_ends(const Edge& e);
    // The model's part of adding a node or a connection: checked, then made; not logged. The
    // node's operation is logged next, as the log's next entry.
    std::expected<void, GraphError> insert_node(const versions::Node& node);
    std::expected<void, GraphError> insert_link(const Edge& edge);
    // The first input (output) of the node under a valid key with that id, or nullptr. A node
    // with many sockets on that side is looked up through its position map, so that wiring
    // every input of a wide node stays linear in its width.
    GraphSocket* find_socket(NodeKey key, bool input, std::string_view socket_id);

    versions::v0_6::JsonGraph document_;
    GraphType graph_type_ = GraphType::generic;
    bool inverses_ = true;  // false while `apply_loaded` runs
    // The socket type texts read last, with what they read as: a graph uses few types, and
    // each is then read once.
    struct TypeTexts {
        static constexpr std::size_t size = 8;
        std::pair<std::string, DataTypeName> entries[size];
        std::size_t used = 0;
        std::size_t next = 0;
        [[nodiscard]] std::expected<DataTypeName, InvalidDataType> read(std::string_view text);
    };
    TypeTexts type_texts_;
    IdMap node_ids_;
    NodeStore nodes_;
    CommentMap comments_;
    // By slot index. An entry whose key is not the slot's current key is stale (the node was
    // removed); replacing a node's sockets drops its entry.
    std::unordered_map<std::uint32_t, SocketIds> socket_ids_;
};

// Applies one operation. The four definition operations are accepted without effect.
EditResult apply_operation(GraphV6& graph, Operation op);

// ---- sockets ----

// A document socket as the model holds it (type read from its text, no links).
[[nodiscard]] std::expected<GraphSocket, InvalidDataType> socket_from_document(const Socket& socket);
// The document socket of a model socket, with the label and description of the document socket
// it was made from; the type text comes back normalised, links dropped.
[[nodiscard]] Socket socket_to_document(const GraphSocket& socket, const Socket& origin);

// The constants of sockets, in order.
[[nodiscard]] std::vector<std::optional<JsonBox>> socket_values(std::span<const GraphSocket> sockets);

// The pin of a node type that a socket describes: the label and description of the document
// socket it was made from, its type and container, count one, no default, not constant.
[[nodiscard]] specs::PinSpec socket_pin_spec(const GraphSocket& socket, const Socket& origin);

// ---- types ----

// Flow and wildcards map to themselves; a concrete name is looked up among the registered
// names, then among the aliases.
[[nodiscard]] std::optional<registry::DataTypeId> resolve_type_name(const registry::TypeTable& types,
                                                                    const DataTypeName& name);

// Wildcard index -> type name text.
using WildcardNames = std::map<std::uint8_t, std::string>;

// Rewrites the socket's type text when it is a wildcard bound in `names` (in its own
// container). Fails, without a location, on a type text that does not read.
std::expected<void, GraphError> bind_wildcard_types(Socket& socket, const WildcardNames& names);

// ---- errors ----

[[nodiscard]] GraphError node_error(std::string_view node_id, std::string message);
[[nodiscard]] GraphError input_pin_error(std::string_view node_id, std::string_view socket_id, std::string message);

// ---- macros ----

// Where an input of an expanded node got what it holds: the instance's input socket whose
// constant and links the expansion moved to it.
struct MacroInputOrigin {
    std::string instance;
    std::string socket;
};
// By (expanded node id, input socket id).
using MacroInputOrigins = std::map<std::pair<std::string, std::string>, MacroInputOrigin>;

// Replaces the node `instance_id` of `host` by a copy of the macro's nodes and connections,
// wired to what the instance was wired to. The macro graph is only read. With `origins`, every
// inner input that takes the place of an instance input is recorded there.
std::expected<void, GraphError> expand_macro_instance(GraphV6& host, std::string_view instance_id,
                                                      const registry::TypeTable& types,
                                                      const signature::Signature& signature, const GraphV6& macro,
                                                      MacroInputOrigins* origins = nullptr);

// An error at the input of a node inside macro instances, told from the user's side: when the
// input took the place of an instance input, the path leads with that instance and its pin
// (outermost first, one location per instance), and the inner node and its own pin follow.
// Any other error is returned as it is.
[[nodiscard]] GraphError lead_with_instance_inputs(GraphError error, const MacroInputOrigins& origins);

// The node type a macro graph describes: the entry's outputs are its inputs, the exit's
// inputs its outputs. Fails with "invalid number of entry/exit tunnels".
std::expected<specs::NodeSpec, GraphError> macro_tunnels(const GraphV6& graph);

// What a graph refers to outside itself.
struct GraphReference {
    enum class Kind : std::uint8_t { CustomDataType, CustomNode, AgentName, TaskName };

    Kind kind = Kind::CustomDataType;
    std::uint32_t type_number = 0;  // CustomDataType
    std::string name;               // the others

    static GraphReference custom_data_type(std::uint32_t n) { return {Kind::CustomDataType, n, {}}; }
    static GraphReference custom_node(std::string id) { return {Kind::CustomNode, 0, std::move(id)}; }
    static GraphReference agent_name(std::string name) { return {Kind::AgentName, 0, std::move(name)}; }
    static GraphReference task_name(std::string name) { return {Kind::TaskName, 0, std::move(name)}; }

    friend bool operator==(const GraphReference&, const GraphReference&) = default;
};

// Custom data types, custom nodes, agents (sorted) and tasks, in that order of groups.
[[nodiscard]] std::vector<GraphReference> referenced_agents_and_tasks(const GraphV6& graph);

}  // namespace exec_graph_toolbox::graphv6
