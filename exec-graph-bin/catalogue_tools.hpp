#pragma once
// The catalogue tools: list-types, list-nodes and dump-meta.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "exec-graph-bin/config.hpp"
#include "exec-graph-bin/plugin_list.hpp"
#include "exec-graph-runner/graph/catalogue.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "support/error.hpp"

namespace vantorel_agent {

using exec_graph_runner::registry::Registry;
using exec_graph_runner::registry::RegistryHandle;

// Makes the registry of the built-in catalogue.
using RegistryFactory = std::function<RegistryHandle()>;

// The registry's data type names and node type names.
[[nodiscard]] std::set<std::string> collect_type_names(const Registry& registry);
[[nodiscard]] std::set<std::string> collect_registry_names(const Registry& registry);

// Removes, in place and keeping the order of the rest, every name that `builtin` holds.
void is_primitive_filter(std::vector<std::string>& names, const std::set<std::string>& builtin);

// One line per name, sorted by byte order, the name padded to the longest name (at least 30):
// a type's fields as " { x: T, y: T }"; a node's signature after one blank.
[[nodiscard]] std::string type_list_text(const Registry& registry, std::vector<std::string> names);
[[nodiscard]] std::string node_list_text(const Registry& registry, std::vector<std::string> names);

enum class ListKind { types, nodes };

// list-types / list-nodes: with `all` the built-in items, then per plugin what it adds (each
// plugin loaded into a registry of its own).
[[nodiscard]] boost::asio::awaitable<support::Result<void>> list_command(ListKind kind, bool all, Config config,
                                                                         RegistryFactory make_registry);

// The catalogue file's text: {colors, types, categories, nodes} in the pretty form and one
// line feed.
[[nodiscard]] std::string catalogue_text(const exec_graph_runner::graph::GraphMeta& meta);

// dump-meta: the catalogue of the registry with the configured plugins, written to `path`.
[[nodiscard]] boost::asio::awaitable<support::Result<void>> dump_meta_command(std::string path, Config config,
                                                                              RegistryFactory make_registry);

}  // namespace vantorel_agent
