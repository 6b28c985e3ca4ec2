#pragma once
// Graph building: node creation and pin binding into a `GraphBuilder`, the macro test, the
// graph fingerprint, and `build_graph`, which turns the builder into a runnable `Graph`.
// Asio is kept to the awaitable form's declaration.

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "exec-graph-runner/graph/model.hpp"
#include "exec-graph-toolbox/error.hpp"

namespace exec_graph_runner::registry {
class Registry;
template <class T>
class Locked;
using RegistryHandle = std::shared_ptr<Locked<Registry>>;
}  // namespace exec_graph_runner::registry

namespace exec_graph_runner::graph {

using exec_graph_toolbox::error::GraphError;

// A node while the graph is built; its name is in the builder's node meta table.
struct BuilderNode {
    std::vector<InputRef> inputs;   // one per data input, `Unset` when made
    std::vector<Outflow> outflows;  // one per flow output, unconnected when made
    node::DefinitionTypeId type_id;
    node::NodeKind kind = node::NodeKind::Regular;
};

// A pin as the document declares it: its socket id and resolved type (`Flow` for flow pins).
struct DocPin {
    std::string name;
    DataTypeId type;
};

class GraphBuilder {
public:
    explicit GraphBuilder(registry::RegistryHandle registry);
    GraphBuilder(GraphBuilder&&) noexcept;
    GraphBuilder& operator=(GraphBuilder&&) noexcept;
    ~GraphBuilder();

    GraphNames names;  // the node meta table and, after the build, the named memory slots
    registry::RegistryHandle registry;

    // Room for that many nodes.
    void reserve(std::size_t nodes);
    // Adds a node; its key is the next slot with version 1.
    NodeId insert(BuilderNode node);
    [[nodiscard]] const BuilderNode* node(NodeId id) const noexcept;
    [[nodiscard]] BuilderNode* node_mut(NodeId id) noexcept;
    // Live nodes in slot order.
    [[nodiscard]] std::vector<NodeId> keys() const;
    [[nodiscard]] std::size_t slot_count() const noexcept { return slots_.size(); }

private:
    struct Slot {
        std::uint32_t version = 0;
        std::optional<BuilderNode> node;
    };
    std::vector<Slot> slots_;
};

// A graph error located at the node: its path is the node name's segments.
[[nodiscard]] GraphError error_at_node(std::string message, std::string_view node_name);
// A graph error located at an input pin: the node id's "::"-separated segments, the last
// one carrying the pin ("type mismatch: f64 != i64" at a::b in@x).
[[nodiscard]] GraphError pin_path_entry_new(std::string message, std::string_view node_id, std::string_view pin);

// Adds one document node. `view` is the registry's read access that the caller holds.
std::expected<void, GraphError> create_node(GraphBuilder& builder, const registry::Registry& view,
                                            std::string_view node_id, std::string_view type_name,
                                            std::vector<DocPin> inputs, std::vector<DocPin> outputs);

// The signatures of node types, each made once for a load or a build: a node type's signature
// depends on the registry alone, which a load (or a build) reads under one hold of its lock.
class SignatureCache {
public:
    const exec_graph_toolbox::signature::Signature& of(const node::NodeDefinition& definition,
                                                       const registry::Registry& view);
    // The check of pins against the node type's signature (`Registry::resolve_wildcards`), made
    // once for each node type and pin types: whether it passes depends on the types alone (the
    // names only name a pin in a failure, which is made afresh each time).
    std::expected<void, exec_graph_toolbox::signature::SignatureError> check(
        const node::NodeDefinition& definition, const registry::Registry& view,
        std::span<const exec_graph_toolbox::signature::TypedPin> inputs,
        std::span<const exec_graph_toolbox::signature::TypedPin> outputs);

private:
    std::unordered_map<const node::NodeDefinition*, exec_graph_toolbox::signature::Signature> signatures_;
    // Passed checks: the node type, the count of inputs, then every pin's type word.
    struct Passed {
        const node::NodeDefinition* definition;
        std::vector<std::uint64_t> types;
    };
    static constexpr std::size_t passed_limit = 4096;
    std::unordered_multimap<std::uint64_t, Passed> passed_;
};

// The same for a caller that adds many nodes under one hold of the lock: the pins as views,
// the signatures from `signatures`, which serves that hold only.
std::expected<NodeId, GraphError> create_node(GraphBuilder& builder, const registry::Registry& view,
                                              SignatureCache& signatures, std::string_view node_id,
                                              std::string_view type_name,
                                              std::span<const exec_graph_toolbox::signature::TypedPin> inputs,
                                              std::span<const exec_graph_toolbox::signature::TypedPin> outputs);
// Binds the target's data input to the source's data output (target first).
std::expected<void, GraphError> connect_pins(GraphBuilder& builder, const registry::Registry& view,
                                             std::string_view target, std::string_view target_pin,
                                             std::string_view source, std::string_view source_pin);
// Points the source's flow output at the target's flow input.
std::expected<void, GraphError> connect_flow(GraphBuilder& builder, std::string_view source,
                                             std::string_view source_pin, std::string_view target,
                                             std::string_view target_pin);
// Binds a data input to the constant of a JSON value.
std::expected<void, GraphError> set_constant_input(GraphBuilder& builder, const registry::Registry& view,
                                                   std::string_view node_id, std::string_view pin,
                                                   boost::json::value value);

// The constants made while loading one graph, by the JSON value they were made from (its
// address: a value the document shares among several inputs, as the instances of one macro
// share its constants) and the input's type. Those inputs then share one constant too.
struct ConstantKeyHash {
    std::size_t operator()(const std::pair<const boost::json::value*, std::uint64_t>& key) const noexcept {
        return std::hash<const void*>{}(key.first) ^ (key.second * 0x9E3779B97F4A7C15u);
    }
};
using ConstantCache =
    std::unordered_map<std::pair<const boost::json::value*, std::uint64_t>, core::Value, ConstantKeyHash>;

// The same for a value that the document shares, kept as it is (not copied) by the node's
// record; with `cache`, a value already made from it for that type is taken again.
std::expected<void, GraphError> set_constant_input(GraphBuilder& builder, const registry::Registry& view,
                                                   std::string_view node_id, std::string_view pin,
                                                   std::shared_ptr<const boost::json::value> value,
                                                   ConstantCache* cache);

// The three above for a caller that has the nodes' keys from `create_node` (the names serve
// the errors, which are the same).
std::expected<void, GraphError> connect_pins(GraphBuilder& builder, const registry::Registry& view, NodeId target_id,
                                             std::string_view target, std::string_view target_pin, NodeId source_id,
                                             std::string_view source, std::string_view source_pin);
std::expected<void, GraphError> connect_flow(GraphBuilder& builder, NodeId source_id, std::string_view source,
                                             std::string_view source_pin, NodeId target_id, std::string_view target,
                                             std::string_view target_pin);
std::expected<void, GraphError> set_constant_input(GraphBuilder& builder, const registry::Registry& view, NodeId id,
                                                   std::string_view node_id, std::string_view pin,
                                                   std::shared_ptr<const boost::json::value> value,
                                                   ConstantCache* cache);

[[nodiscard]] bool graph_is_macro(const GraphBuilder& builder);
[[nodiscard]] std::uint64_t graph_fingerprint(const GraphBuilder& builder);

// Builds the graph, awaiting the nodes whose build is deferred. `channel_key` is handed to
// every node's build unchanged.
[[nodiscard]] boost::asio::awaitable<std::expected<Graph, GraphError>> build_graph(
    GraphBuilder builder, std::shared_ptr<GraphResources> resources, std::uint64_t run_tag,
    std::uint64_t channel_key = 0);

// The immediate form: deferred builds get one chance to finish on a private context;
// "unable to initialize async nodes" when one has not.
[[nodiscard]] std::expected<Graph, GraphError> build_graph_now(GraphBuilder builder,
                                                               std::shared_ptr<GraphResources> resources,
                                                               std::uint64_t run_tag, std::uint64_t channel_key = 0);

}  // namespace exec_graph_runner::graph
