#include "exec-graph-runner/graph/load.hpp"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <unordered_map>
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

std::expected<std::vector<ResolvedPin>, GraphError> resolve_pin_types(const gv6::GraphNode& node, PinSide side,
                                                                      const registry::Registry& view) {
    const auto& sockets = side == PinSide::Inputs ? node.inputs : node.outputs;
    std::vector<ResolvedPin> pins;
    pins.reserve(sockets.size());
    for (const gv6::GraphSocket& socket : sockets) {
        auto type = gv6::resolve_type_name(view.types(), socket.data_type);
        if (!type) {
            const PinDirection direction = side == PinSide::Inputs ? PinDirection::In : PinDirection::Out;
            return std::unexpected(GraphError::at_pin(
                fmt::format("unknown type: {}", exec_graph_toolbox::registry::format_data_type(socket.data_type)),
                node.id, direction, socket.id));
        }
        pins.push_back(ResolvedPin{*type, socket.id, socket.value});
    }
    return pins;
}

namespace {

// What one copy of a macro's graph brings: its nodes, their sockets and the ends of their links.
std::size_t expansion_size(const gv6::GraphV6& graph) {
    std::size_t size = 0;
    for (const auto& entry : graph.nodes()) {
        size += 1 + entry.node.inputs.size() + entry.node.outputs.size();
        for (const gv6::GraphSocket& socket : entry.node.inputs) size += socket.links.size();
        for (const gv6::GraphSocket& socket : entry.node.outputs) size += socket.links.size();
    }
    return size;
}

}  // namespace

std::expected<void, GraphError> expand_macros(gv6::GraphV6& graph, const registry::Registry& view,
                                              gv6::MacroInputOrigins* origins) {
    struct Instance {
        std::string id;
        std::shared_ptr<const registry::MacroEntry> macro;
    };
    std::size_t passes = 0;
    std::size_t total = 0;
    std::size_t brought = 0;
    std::unordered_map<const registry::MacroEntry*, std::size_t> sizes;
    for (;;) {
        std::vector<Instance> instances;
        for (const auto& entry : graph.nodes()) {
            if (auto macro = view.get_macro(entry.node.type)) instances.push_back(Instance{entry.node.id, std::move(macro)});
        }
        if (instances.empty()) return {};
        ++passes;
        if (passes > macro_expansion_pass_limit) return std::unexpected(GraphError("macro expansion depth limit reached"));
        total += instances.size();
        if (total > macro_expansion_instance_limit) {
            return std::unexpected(GraphError("macro expansion count limit reached"));
        }
        for (const Instance& instance : instances) {
            auto [it, fresh] = sizes.try_emplace(instance.macro.get(), 0);
            if (fresh) it->second = expansion_size(instance.macro->graph);
            brought += it->second;
        }
        if (brought > macro_expansion_size_limit) {
            return std::unexpected(GraphError("macro expansion size limit reached"));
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

std::vector<DocPin> doc_pins(std::vector<ResolvedPin> pins) {
    std::vector<DocPin> out;
    out.reserve(pins.size());
    for (ResolvedPin& pin : pins) out.push_back(DocPin{std::move(pin.id), pin.type});
    return out;
}

std::expected<void, GraphError> connect_edge(GraphBuilder& builder, const registry::Registry& view,
                                             const exec_graph_toolbox::versions::Edge& edge) {
    const NodeMetaTable& table = builder.names.nodes;
    const auto source_key = table.node_key_by_name(edge.source);
    const NodeMeta* source = source_key ? table.get(*source_key) : nullptr;
    if (!source) return std::unexpected(unknown_source_node_error(edge.source));
    const auto target_key = table.node_key_by_name(edge.target);
    const NodeMeta* target = target_key ? table.get(*target_key) : nullptr;
    if (!target) return std::unexpected(unknown_target_node_error(edge.target));

    const auto source_type = source->find_output_pin(edge.source_handle);
    if (!source_type) {
        return std::unexpected(
            GraphError::at_pin("unknown source pin", edge.source, PinDirection::Out, edge.source_handle));
    }
    const auto target_type = target->find_input_pin(edge.target_handle);
    if (!target_type) {
        return std::unexpected(
            GraphError::at_pin("unknown target pin", edge.target, PinDirection::In, edge.target_handle));
    }
    const bool source_flow = *source_type == DataTypeId::flow();
    const bool target_flow = *target_type == DataTypeId::flow();
    if (source_flow && target_flow) {
        return connect_flow(builder, edge.source, edge.source_handle, edge.target, edge.target_handle);
    }
    if (!source_flow && !target_flow) {
        return connect_pins(builder, view, edge.target, edge.target_handle, edge.source, edge.source_handle);
    }
    return std::unexpected(GraphError::at_pin("invalid edge", edge.target, PinDirection::In, edge.target_handle));
}

}  // namespace

std::expected<GraphBuilder, GraphError> load_graph(gv6::GraphV6 graph, const registry::RegistryHandle& registry) {
    GraphBuilder builder(registry);
    auto guard = registry->read();
    if (!guard) return std::unexpected(GraphError(std::string(registry::registry_lock_poisoned_text)));
    const registry::Registry& view = **guard;

    gv6::MacroInputOrigins origins;
    if (auto expanded = expand_macros(graph, view, &origins); !expanded) return std::unexpected(std::move(expanded.error()));
    // An error at an input that took the place of an instance's input names that instance first.
    const auto user_side = [&origins](GraphError error) {
        return std::unexpected(gv6::lead_with_instance_inputs(std::move(error), origins));
    };

    for (const auto& entry : graph.nodes()) {
        auto inputs = resolve_pin_types(entry.node, PinSide::Inputs, view);
        if (!inputs) return user_side(std::move(inputs.error()));
        auto outputs = resolve_pin_types(entry.node, PinSide::Outputs, view);
        if (!outputs) return std::unexpected(std::move(outputs.error()));
        auto created = create_node(builder, view, entry.node.id, entry.node.type, doc_pins(std::move(*inputs)),
                                   doc_pins(std::move(*outputs)));
        if (!created) return std::unexpected(std::move(created.error()));
    }

    for (const auto& entry : graph.nodes()) {
        auto inputs = resolve_pin_types(entry.node, PinSide::Inputs, view);
        if (!inputs) return user_side(std::move(inputs.error()));
        for (ResolvedPin& pin : *inputs) {
            if (!pin.value) continue;
            auto set = set_constant_input(builder, view, entry.node.id, pin.id, pin.value->get());
            if (!set) return user_side(std::move(set.error()));
        }
    }

    for (const auto& edge : graph.edge_list()) {
        if (auto linked = connect_edge(builder, view, edge); !linked) return user_side(std::move(linked.error()));
    }
    return builder;
}

std::expected<Graph, GraphError> load_and_build_graph(gv6::GraphV6 graph, const registry::RegistryHandle& registry,
                                                      std::shared_ptr<GraphResources> resources, std::uint64_t run_tag) {
    auto builder = load_graph(std::move(graph), registry);
    if (!builder) return std::unexpected(std::move(builder.error()));
    if (graph_is_macro(*builder)) return std::unexpected(GraphError("cannot load macro as graph"));
    return build_graph_now(std::move(*builder), std::move(resources), run_tag);
}

}  // namespace exec_graph_runner::graph
