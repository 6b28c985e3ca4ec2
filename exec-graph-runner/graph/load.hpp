#pragma once
// Loading: an editable graph becomes a `GraphBuilder`. Macro instances are expanded pass
// after pass, then one node is created per document node, constants are set and the
// document's connections become flow and data links.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec-graph-runner/graph/builder.hpp"
#include "exec-graph-toolbox/graphv6.hpp"

namespace exec_graph_runner::graph {

// At most this many expansion passes find instances (one pass per level of nesting)...
inline constexpr std::size_t macro_expansion_pass_limit = 64;
// ...and at most this many instances are expanded in all...
inline constexpr std::size_t macro_expansion_instance_limit = 2048;
// ...which bring at most this many elements in all (each instance counts every node, socket
// and link end of its macro's graph, and every operation of its document that copying it
// replays)...
inline constexpr std::size_t macro_expansion_size_limit = std::size_t{1} << 20;
// ...and constants of at most this many bytes in all (each instance counts the constants its
// macro's operations set), so that a large macro used many times cannot exhaust memory,
// however its size is spread over nodes, pins, operations and constants. The instances share
// their macro's constants; the bound holds for whatever would copy them.
inline constexpr std::size_t macro_expansion_constant_limit = std::size_t{1} << 30;

enum class PinSide : std::uint8_t { Inputs, Outputs };

// Expands every macro instance of `graph` in place, pass after pass, within the limits. With
// `origins`, records which inner inputs stand for instance inputs (for error locations).
std::expected<void, GraphError> expand_macros(exec_graph_toolbox::graphv6::GraphV6& graph,
                                              const registry::Registry& view,
                                              exec_graph_toolbox::graphv6::MacroInputOrigins* origins = nullptr);

// Loads the graph into a builder; the registry's read lock is held throughout. An error at an
// input inside a macro instance leads with the instance and the pin the user set. A graph
// handed over is expanded in place; a graph only lent is read as it is, and copied to be
// expanded only when it has macro instances.
std::expected<GraphBuilder, GraphError> load_graph(exec_graph_toolbox::graphv6::GraphV6&& graph,
                                                   const registry::RegistryHandle& registry);
std::expected<GraphBuilder, GraphError> load_graph(const exec_graph_toolbox::graphv6::GraphV6& graph,
                                                   const registry::RegistryHandle& registry);

// Loads, refuses a macro definition ("cannot load macro as graph") and builds with the
// immediate form of the build. `run_tag` is handed to the build unchanged.
std::expected<Graph, GraphError> load_and_build_graph(exec_graph_toolbox::graphv6::GraphV6&& graph,
                                                      const registry::RegistryHandle& registry,
                                                      std::shared_ptr<GraphResources> resources, std::uint64_t run_tag);
std::expected<Graph, GraphError> load_and_build_graph(const exec_graph_toolbox::graphv6::GraphV6& graph,
                                                      const registry::RegistryHandle& registry,
                                                      std::shared_ptr<GraphResources> resources, std::uint64_t run_tag);

[[nodiscard]] GraphError unknown_source_node_error(std::string_view node_id);
[[nodiscard]] GraphError unknown_target_node_error(std::string_view node_id);

}  // namespace exec_graph_runner::graph
