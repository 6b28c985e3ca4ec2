#pragma once
// Node types that plugins describe at run time (native libraries through their C interface,
// remote node servers in their discovery reply): a catalogue description becomes the node
// type's docs and signature, and the definition is registered under the described name.
// Names and types come from outside the program, so every refusal is an error value.

#include <memory>
#include <string_view>

#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "exec-graph-toolbox/specs.hpp"
#include "support/error.hpp"

namespace exec_graph_connector::plugins {

struct NodeTypeParts {
    exec_graph_runner::registry::NodeDocs docs;
    exec_graph_toolbox::signature::Signature signature;
};

// Docs (label, help text, the category path of `spec.category` or Unsorted when empty, one
// pin doc per pin: flow pins as flow docs, every other kind as a data doc, inputs with their
// default) and the signature of the pins, each resolved against the registry's types; a pin
// that does not resolve fails with the type-name error ("data type `x` not found").
[[nodiscard]] support::Result<NodeTypeParts> node_type_parts(const exec_graph_toolbox::specs::NodeSpec& spec,
                                                             const exec_graph_runner::registry::Registry& registry);

// Registers the definition under `name` with the docs; a taken name fails with "node with
// name `{}` already registered" and changes nothing.
support::Result<void> register_plugin_node(exec_graph_runner::registry::Registry& registry, std::string_view name,
                                           std::shared_ptr<const exec_graph_runner::node::NodeDefinition> definition,
                                           exec_graph_runner::registry::NodeDocs docs);

}  // namespace exec_graph_connector::plugins
