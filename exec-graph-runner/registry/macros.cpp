/*
 * Turns a macro graph into two registry entries: a node type that exposes the graph's tunnel pins,
 * and a stored pair of signature and graph. register_macro reads the name and docs from the
 * metadata, derives the pins from the tunnel nodes, and writes to the tables after its own checks
 * have passed. register_macro_locked wraps it with the write lock and the document parse, and
 * find_macro reads the stored pair back.
 */
#include "exec-graph-runner/registry/macros.hpp"

#include <fmt/format.h>

#include <utility>

#include "exec-graph-toolbox/versions/load.hpp"

namespace exec_graph_runner::registry {

namespace gv6 = exec_graph_toolbox::graphv6;
namespace sig = exec_graph_toolbox::signature;
namespace specs = exec_graph_toolbox::specs;

// The registry argument is not needed, because the pins were resolved against the type table when
// the macro was registered.
sig::Signature MacroNode::signature(const Registry&) const { return signature_; }

node::NodeExecutor MacroNode::build(const node::BuildContext&) const {
    return node::NodeExecutor::failed(fmt::format("macro node {} cannot be expanded", name_));
}

namespace {

// The id of the only node of that type, for error locations.
std::string_view tunnel_node_id(const gv6::GraphV6& graph, std::string_view type) {
    // Yields an empty view when the graph has no node of that type.
    for (const auto& entry : graph.nodes())
        if (entry.node.type == type) return entry.node.id;
    return {};
}

sig::PinDescription pin_description(const specs::PinSpec& pin) {
    return sig::PinDescription{pin.type, pin.container, pin.count, pin.default_count, pin.is_const};
}

}  // namespace

std::expected<void, GraphError> register_macro(Registry& registry, gv6::GraphV6 graph) {
    const auto& metadata = graph.document().metadata;
    if (!metadata.type) return std::unexpected(GraphError("graph name is missing in metadata"));
    std::string name = *metadata.type;
    // Tests the stored entry, not the presence of the name: during a deferred group's fill the
    // reserved name maps to a null entry, so registration goes on.
    if (registry.get_macro(name)) {
        return std::unexpected(GraphError(fmt::format("macro with name `{}` already registered", name)));
    }

    auto spec = gv6::macro_tunnels(graph);
    if (!spec) {
        return std::unexpected(
            GraphError(fmt::format("failed to generate custom node spec: {}", spec.error().message())));
    }

    NodeDocs docs;
    sig::Signature signature;
    if (metadata.label) docs.set_label(*metadata.label);
    if (metadata.help_text) docs.set_help_text(*metadata.help_text);
    if (metadata.category) {
        auto category = registry.make_category(*metadata.category);
        // A category path that the registry does not know refuses the whole macro instead of
        // falling back to a default group.
        if (!category) return std::unexpected(GraphError(fmt::format("unknown category: {}", *metadata.category)));
        docs.category = std::move(category);
    }

    for (const specs::PinSpec& pin : spec->inputs) {
        std::string description = pin.help_text.value_or(std::string());
        // Flow and data pins are documented separately, but both kinds go into the one signature
        // below, in the order of the spec.
        if (pin.type.tag == sig::CatalogPinType::Tag::Flow) {
            docs.add_flow_input_doc(pin.label, std::move(description));
        } else {
            docs.add_data_input_doc(pin.label, std::move(description));
        }
        auto resolved = sig::resolve_signature(pin_description(pin), registry.types());
        if (!resolved) {
            return std::unexpected(GraphError::at_node(resolved.error().message(), tunnel_node_id(graph, "macro/entry")));
        }
        signature.input_pin(*resolved);
    }
    for (const specs::PinSpec& pin : spec->outputs) {
        std::string description = pin.help_text.value_or(std::string());
        if (pin.type.tag == sig::CatalogPinType::Tag::Flow) {
            docs.add_flow_output_doc(pin.label, std::move(description));
        } else {
            docs.add_data_output_doc(pin.label, std::move(description));
        }
        auto resolved = sig::resolve_signature(pin_description(pin), registry.types());
        if (!resolved) {
            return std::unexpected(GraphError::at_node(resolved.error().message(), tunnel_node_id(graph, "macro/exit")));
        }
        signature.output_pin(*resolved);
    }

    // A name taken by another node type fails here ("node with name `{}` already registered").
    auto registered = registry.try_register_node_value(name, std::make_shared<const MacroNode>(name, signature));
    if (!registered) return std::unexpected(GraphError(registered.error().message()));
    set_node_docs(**registered, std::move(docs));
    // Comes last because both objects are moved here: the node type above took a copy of the
    // signature, and the pin loops needed the graph to locate errors.
    registry.insert_macro(name, std::make_shared<const MacroEntry>(MacroEntry{std::move(signature), std::move(graph)}));
    return {};
}

std::expected<void, GraphError> register_macro_locked(const RegistryHandle& registry,
                                                      const exec_graph_toolbox::versions::v0_6::JsonGraph& document) {
    // The guard lives until the return, so the duplicate check and both insertions in
    // register_macro happen under one write lock.
    auto guard = registry->write();
    if (!guard) return std::unexpected(GraphError(std::string(registry_lock_poisoned_text)));
    auto graph = exec_graph_toolbox::versions::parse_graph_v0_6<gv6::GraphV6>(document);
    if (!graph) return std::unexpected(std::move(graph.error()));
    return register_macro(**guard, std::move(*graph));
}

const MacroEntry* find_macro(const Registry& registry, std::string_view name) {
    // The temporary shared_ptr dies here. The raw pointer stays usable because the registry's
    // macro table holds its own reference.
    return registry.get_macro(name).get();
}

}  // namespace exec_graph_runner::registry
