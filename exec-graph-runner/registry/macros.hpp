#pragma once
// Macros: graphs used as node types. A macro graph holds one `macro/entry` and one
// `macro/exit` node; the entry's outputs are the macro node's inputs and the exit's inputs
// its outputs. Registering a macro adds a node type under the macro's name (whose build
// always fails: instances are expanded before a graph is built) and keeps the graph for the
// expansion.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "exec-graph-toolbox/error.hpp"
#include "exec-graph-toolbox/graphv6.hpp"
#include "exec-graph-toolbox/signature.hpp"
#include "exec-graph-toolbox/versions/v0_6.hpp"

namespace exec_graph_runner::registry {

// A registered macro: its node type's signature and its graph. Never changed once registered.
struct MacroEntry {
    exec_graph_toolbox::signature::Signature signature;
    exec_graph_toolbox::graphv6::GraphV6 graph;
};

// The node type of a macro. Its build fails: a macro node reaches the build only when it
// was not expanded.
class MacroNode final : public node::DefinitionBase<MacroNode> {
public:
    MacroNode(std::string name, exec_graph_toolbox::signature::Signature signature)
        : name_(std::move(name)), signature_(std::move(signature)) {}

    [[nodiscard]] exec_graph_toolbox::signature::Signature signature(const Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
    [[nodiscard]] const std::string& name() const noexcept { return name_; }

private:
    std::string name_;
    exec_graph_toolbox::signature::Signature signature_;
};

// Registers the graph as a macro under its metadata's name. The caller holds the write
// lock. On failure the registry is unchanged.
std::expected<void, GraphError> register_macro(Registry& registry, exec_graph_toolbox::graphv6::GraphV6 graph);

// Takes the write lock, replays the document into a graph and registers it.
std::expected<void, GraphError> register_macro_locked(
    const RegistryHandle& registry, const exec_graph_toolbox::versions::v0_6::JsonGraph& document);

// The registered macro of that name, or nullptr; valid while the caller holds the lock.
[[nodiscard]] const MacroEntry* find_macro(const Registry& registry, std::string_view name);

}  // namespace exec_graph_runner::registry
