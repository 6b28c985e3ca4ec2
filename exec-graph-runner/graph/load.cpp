#include "exec-graph-runner/graph/load.hpp"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <variant>
#include <utility>

#include "exec-graph-runner/graph/meta.hpp"
#include "exec-graph-runner/registry/macros.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "support/text/echo.hpp"

namespace exec_graph_runner::graph {

namespace gv6 = exec_graph_toolbox::graphv6;
using exec_graph_toolbox::error::PinDirection;

GraphError unknown_source_node_error(std::string_view node_id) {
    return GraphError::at_node(fmt::format("unknown source node: {}", support::text::echo(node_id)), node_id);
}

GraphError unknown_target_node_error(std::string_view node_id) {
    return GraphError::at_node(fmt::format("unknown target node: {}", support::text::echo(node_id)), node_id);
}

namespace {

// The bytes a JSON value stands for: its texts, and 8 for every other scalar and every member.
std::size_t json_bytes(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::string: return v.get_string().size();
        case boost::json::kind::array: {
            std::size_t n = 8;
            for (const auto& item : v.get_array()) n += 8 + json_bytes(item);
            return n;
        }
        case boost::json::kind::object: {
            std::size_t n = 8;
            for (const auto& member : v.get_object()) n += 8 + member.key().size() + json_bytes(member.value());
            return n;
        }
        default: return 8;
    }
}

// What one copy of a macro's graph brings: elements (its nodes, their sockets, the ends of their
// links, and the operations that copying it replays) and the bytes of the constants those
// operations set.
struct ExpansionSize {
    std::size_t elements = 0;
    std::size_t constant_bytes = 0;
};

ExpansionSize expansion_size(const gv6::GraphV6& graph) {
    ExpansionSize size;
    for (const auto& entry : graph.nodes()) {
        size.elements += 1 + entry.node.inputs.size() + entry.node.outputs.size();
        for (const gv6::GraphSocket& socket : entry.node.inputs) size.elements += socket.links.size();
        for (const gv6::GraphSocket& socket : entry.node.outputs) size.elements += socket.links.size();
    }
    size.elements += graph.operations().size();
    const auto constant = [&size](const std::optional<gv6::JsonBox>& value) {
        if (value) size.constant_bytes += json_bytes(value->get());
    };
    for (const gv6::Operation& op : graph.operations()) {
        if (const auto* add = std::get_if<exec_graph_toolbox::versions::NodeAdd>(&op)) {
            for (const auto& socket : add->node.inputs) constant(socket.value);
        } else if (const auto* set = std::get_if<exec_graph_toolbox::versions::NodeSetInput>(&op)) {
            constant(set->value);
        }
    }
    return size;
}

// "512 bytes", "1025.0 MiB", "38.1 GiB": MiB up to 10 GiB, so that amounts near the limit differ.
std::string byte_text(std::size_t bytes) {
    constexpr double mib = 1024.0 * 1024.0;
    if (bytes < 1024 * 1024) return fmt::format("{} bytes", bytes);
    if (bytes < std::size_t{10} << 30) return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / mib);
    return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / (mib * 1024.0));
}

}  // namespace

std::expected<void, GraphError> expand_macros(gv6::GraphV6& graph, const registry::Registry& view,
                                              gv6::MacroInputOrigins* origins) {
    struct Instance {
        std::string id;
        std::string_view type;  // the macro's name; the node stays in the graph while it is used
        std::shared_ptr<const registry::MacroEntry> macro;
    };
    // What the instances of one macro bring in one pass, and where the first of them is.
    struct Share {
        ExpansionSize size;
        std::size_t count = 0;
        const Instance* first = nullptr;
    };
    std::size_t passes = 0;
    std::size_t total = 0;
    ExpansionSize brought;
    std::unordered_map<const registry::MacroEntry*, ExpansionSize> sizes;
    for (;;) {
        std::vector<Instance> instances;
        for (const auto& entry : graph.nodes()) {
            if (auto macro = view.get_macro(entry.node.type)) instances.push_back(Instance{entry.node.id, entry.node.type, std::move(macro)});
        }
        if (instances.empty()) return {};
        ++passes;
        if (passes > macro_expansion_pass_limit) {
            const Instance& deepest = instances.front();
            return std::unexpected(GraphError::at_node(
                fmt::format("macro expansion depth limit reached: {} is nested more than {} macros deep",
                            support::text::echo(deepest.type), macro_expansion_pass_limit),
                deepest.id));
        }
        total += instances.size();
        if (total > macro_expansion_instance_limit) {
            return std::unexpected(GraphError("macro expansion count limit reached"));
        }
        std::vector<std::pair<const registry::MacroEntry*, Share>> shares;  // in order of first instance
        for (const Instance& instance : instances) {
            auto [it, fresh] = sizes.try_emplace(instance.macro.get());
            if (fresh) it->second = expansion_size(instance.macro->graph);
            auto share = std::ranges::find(shares, instance.macro.get(), &std::pair<const registry::MacroEntry*, Share>::first);
            if (share == shares.end()) share = shares.insert(share, {instance.macro.get(), Share{{}, 0, &instance}});
            share->second.size.elements += it->second.elements;
            share->second.size.constant_bytes += it->second.constant_bytes;
            ++share->second.count;
            brought.elements += it->second.elements;
            brought.constant_bytes += it->second.constant_bytes;
        }
        const bool too_many = brought.elements > macro_expansion_size_limit;
        if (too_many || brought.constant_bytes > macro_expansion_constant_limit) {
            // The macro whose instances bring the most of what crossed the limit.
            const auto measure = [too_many](const auto& s) {
                return too_many ? s.second.size.elements : s.second.size.constant_bytes;
            };
            const Share& share = std::ranges::max_element(shares, {}, measure)->second;
            const std::string name = support::text::echo(share.first->type);
            const std::string what =
                too_many ? fmt::format("{} nodes, sockets, links and operations (at most {} in all)",
                                       share.size.elements, macro_expansion_size_limit)
                         : fmt::format("{} of constants (at most {} in all)", byte_text(share.size.constant_bytes),
                                       byte_text(macro_expansion_constant_limit));
            return std::unexpected(GraphError::at_node(
                fmt::format("macro expansion size limit reached: {} instance{} of {} would bring {}", share.count,
                            share.count == 1 ? "" : "s", name, what),
                share.first->id));
        }
        for (const Instance& instance : instances) {
            auto expanded =
                gv6::expand_macro_instance(graph, instance.id, view.types(), instance.macro->signature,
                                           instance.macro->graph, origins);
            if (!expanded) return std::unexpected(std::move(expanded.error()));
        }
    }
}

namespace {

// One connection of the graph, between two nodes that the builder holds under these keys.
std::expected<void, GraphError> connect_edge(GraphBuilder& builder, const registry::Registry& view, NodeId source_key,
                                             std::string_view source_id, std::string_view source_handle,
                                             NodeId target_key, std::string_view target_id,
                                             std::string_view target_handle) {
    const NodeMetaTable& table = builder.names.nodes;
    const NodeMeta* source = table.get(source_key);
    if (!source) return std::unexpected(unknown_source_node_error(source_id));
    const NodeMeta* target = table.get(target_key);
    if (!target) return std::unexpected(unknown_target_node_error(target_id));

    const auto source_type = source->find_output_pin(source_handle);
    if (!source_type) {
        return std::unexpected(GraphError::at_pin("unknown source pin", source_id, PinDirection::Out, source_handle));
    }
    const auto target_type = target->find_input_pin(target_handle);
    if (!target_type) {
        return std::unexpected(GraphError::at_pin("unknown target pin", target_id, PinDirection::In, target_handle));
    }
    const bool source_flow = *source_type == DataTypeId::flow();
    const bool target_flow = *target_type == DataTypeId::flow();
    if (source_flow && target_flow) {
        return connect_flow(builder, source_key, source_id, source_handle, target_key, target_id, target_handle);
    }
    if (!source_flow && !target_flow) {
        return connect_pins(builder, view, target_key, target_id, target_handle, source_key, source_id, source_handle);
    }
    return std::unexpected(GraphError::at_pin("invalid edge", target_id, PinDirection::In, target_handle));
}

// The named socket types resolved last, with what they resolved to: a graph's sockets are of
// few types, so that most are resolved by a comparison with one of them instead of a lookup of
// their name. The registry does not change while a graph is loaded (its read lock is held).
class ResolvedTypes {
public:
    explicit ResolvedTypes(const exec_graph_toolbox::registry::TypeTable& types) : types_(types) {}

    std::optional<DataTypeId> resolve(const gv6::DataTypeName& name) {
        if (name.kind() != gv6::DataTypeName::Kind::Named) return gv6::resolve_type_name(types_, name);
        for (std::size_t i = 0; i < used_; ++i) {
            if (entries_[i].first == name) return entries_[i].second;
        }
        auto type = gv6::resolve_type_name(types_, name);
        if (!type) return type;
        entries_[next_] = {name, *type};
        next_ = (next_ + 1) % size;
        used_ = std::max(used_, next_ == 0 ? size : next_);
        return type;
    }

private:
    static constexpr std::size_t size = 4;
    const exec_graph_toolbox::registry::TypeTable& types_;
    std::pair<gv6::DataTypeName, DataTypeId> entries_[size];
    std::size_t used_ = 0;
    std::size_t next_ = 0;
};

// The sockets of one side with their types resolved, into `out` (the socket ids are views into
// the graph); "unknown type: {}" at the first socket whose type the registry does not have.
std::expected<void, GraphError> resolve_pins(const gv6::GraphNode& node, PinSide side, ResolvedTypes& types,
                                             std::vector<exec_graph_toolbox::signature::TypedPin>& out) {
    const auto& sockets = side == PinSide::Inputs ? node.inputs : node.outputs;
    out.clear();
    for (const gv6::GraphSocket& socket : sockets) {
        auto type = types.resolve(socket.data_type);
        if (!type) {
            const PinDirection direction = side == PinSide::Inputs ? PinDirection::In : PinDirection::Out;
            return std::unexpected(GraphError::at_pin(
                fmt::format("unknown type: {}", exec_graph_toolbox::registry::format_data_type(socket.data_type)),
                node.id, direction, socket.id));
        }
        out.push_back({*type, socket.id});
    }
    return {};
}

}  // namespace

namespace {

bool has_macro_instance(const gv6::GraphV6& graph, const registry::Registry& view) {
    for (const auto& entry : graph.nodes()) {
        if (view.get_macro(entry.node.type)) return true;
    }
    return false;
}

// Nodes, constants and links of a graph whose macro instances are expanded.
std::expected<void, GraphError> load_expanded(GraphBuilder& builder, const registry::Registry& view,
                                              const gv6::GraphV6& graph, const gv6::MacroInputOrigins& origins) {
    // An error at an input that took the place of an instance's input names that instance first.
    const auto user_side = [&origins](GraphError error) {
        return std::unexpected(gv6::lead_with_instance_inputs(std::move(error), origins));
    };

    builder.reserve(graph.nodes().size());
    SignatureCache signatures;
    ResolvedTypes types(view.types());
    std::vector<exec_graph_toolbox::signature::TypedPin> inputs;
    std::vector<exec_graph_toolbox::signature::TypedPin> outputs;
    // The builder's key of each node, by its slot in the graph.
    std::vector<NodeId> keys;
    keys.reserve(graph.nodes().size() + 1);  // slot 0 of the store is never a node's
    for (const auto& entry : graph.nodes()) {
        if (auto resolved = resolve_pins(entry.node, PinSide::Inputs, types, inputs); !resolved) {
            return user_side(std::move(resolved.error()));
        }
        if (auto resolved = resolve_pins(entry.node, PinSide::Outputs, types, outputs); !resolved) {
            return std::unexpected(std::move(resolved.error()));
        }
        auto created = create_node(builder, view, signatures, entry.node.id, entry.node.type, inputs, outputs);
        if (!created) return std::unexpected(std::move(created.error()));
        if (entry.key.index >= keys.size()) keys.resize(std::size_t{entry.key.index} + 1);
        keys[entry.key.index] = *created;
    }

    ConstantCache constants;  // the instances of a macro share its constants
    for (const auto& entry : graph.nodes()) {
        for (const gv6::GraphSocket& socket : entry.node.inputs) {
            if (!socket.value) continue;
            auto set = set_constant_input(builder, view, keys[entry.key.index], entry.node.id, socket.id,
                                          socket.value->shared(), &constants);
            if (!set) return user_side(std::move(set.error()));
        }
    }

    // The connections in the order of `GraphV6::edge_list`: nodes in store order, their outputs
    // in order, each output's links in the order they were made.
    for (const auto& entry : graph.nodes()) {
        for (const gv6::GraphSocket& output : entry.node.outputs) {
            for (const gv6::SocketLink& link : output.links) {
                const gv6::GraphNode* target = graph.node(link.node);
                if (target == nullptr) continue;
                auto linked = connect_edge(builder, view, keys[entry.key.index], entry.node.id, output.id,
                                           keys[link.node.index], target->id, link.pin);
                if (!linked) return user_side(std::move(linked.error()));
            }
        }
    }
    return {};
}

// `graph` is expanded in place when `expandable`, else copied first when it has instances.
std::expected<GraphBuilder, GraphError> load(const gv6::GraphV6& graph, gv6::GraphV6* expandable,
                                             const registry::RegistryHandle& registry) {
    GraphBuilder builder(registry);
    auto guard = registry->read();
    if (!guard) return std::unexpected(GraphError(std::string(registry::registry_lock_poisoned_text)));
    const registry::Registry& view = **guard;

    gv6::MacroInputOrigins origins;
    const gv6::GraphV6* loaded = &graph;
    std::optional<gv6::GraphV6> copy;
    if (has_macro_instance(graph, view)) {
        gv6::GraphV6* target = expandable;
        if (target == nullptr) target = &copy.emplace(graph);
        if (auto expanded = expand_macros(*target, view, &origins); !expanded) {
            return std::unexpected(std::move(expanded.error()));
        }
        loaded = target;
    }
    if (auto done = load_expanded(builder, view, *loaded, origins); !done) return std::unexpected(std::move(done.error()));
    return builder;
}

}  // namespace

std::expected<GraphBuilder, GraphError> load_graph(gv6::GraphV6&& graph, const registry::RegistryHandle& registry) {
    return load(graph, &graph, registry);
}

std::expected<GraphBuilder, GraphError> load_graph(const gv6::GraphV6& graph, const registry::RegistryHandle& registry) {
    return load(graph, nullptr, registry);
}

namespace {

std::expected<Graph, GraphError> build_loaded(std::expected<GraphBuilder, GraphError> builder,
                                              std::shared_ptr<GraphResources> resources, std::uint64_t run_tag) {
    if (!builder) return std::unexpected(std::move(builder.error()));
    if (graph_is_macro(*builder)) return std::unexpected(GraphError("cannot load macro as graph"));
    return build_graph_now(std::move(*builder), std::move(resources), run_tag);
}

}  // namespace

std::expected<Graph, GraphError> load_and_build_graph(gv6::GraphV6&& graph, const registry::RegistryHandle& registry,
                                                      std::shared_ptr<GraphResources> resources, std::uint64_t run_tag) {
    return build_loaded(load_graph(std::move(graph), registry), std::move(resources), run_tag);
}

std::expected<Graph, GraphError> load_and_build_graph(const gv6::GraphV6& graph,
                                                      const registry::RegistryHandle& registry,
                                                      std::shared_ptr<GraphResources> resources, std::uint64_t run_tag) {
    return build_loaded(load_graph(graph, registry), std::move(resources), run_tag);
}

}  // namespace exec_graph_runner::graph
