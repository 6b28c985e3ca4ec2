#pragma once
// The node catalogue that the editor and the dump-meta command receive: the palette of node
// header colours, every documented data type, the tree of node categories with their help
// texts and every node type.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "exec-graph-toolbox/specs.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::registry {
class Registry;
template <class T>
class Locked;
using RegistryHandle = std::shared_ptr<Locked<Registry>>;
}  // namespace exec_graph_runner::registry

namespace exec_graph_runner::graph {

struct ColorStyle {
    std::string background;
    std::string border;
    std::string text;
    friend bool operator==(const ColorStyle&, const ColorStyle&) = default;
};

struct CategoryDoc {
    std::string name;
    std::string description;
    std::vector<CategoryDoc> children;
    friend bool operator==(const CategoryDoc&, const CategoryDoc&) = default;
};

struct GraphMeta {
    std::vector<std::pair<std::string, ColorStyle>> colors;  // in palette order
    std::vector<exec_graph_toolbox::specs::DataTypeSpec> types;
    std::vector<CategoryDoc> categories;
    std::vector<exec_graph_toolbox::specs::NodeSpec> nodes;
};

// The catalogue, or the error of a spec that the registry could not make (or of its poisoned
// lock, for the handle).
[[nodiscard]] support::Result<GraphMeta> try_build_node_catalogue(const registry::Registry& view,
                                                                  std::optional<std::string> agent_type);
[[nodiscard]] support::Result<GraphMeta> try_build_node_catalogue(const registry::RegistryHandle& registry,
                                                                  std::optional<std::string> agent_type);
// Builds the catalogue from a registry view (the caller holds its read lock). Every spec
// carries the one agent type when given, none otherwise. A spec that the registry cannot
// make for one of its own names is a programming error.
[[nodiscard]] GraphMeta build_node_catalogue(const registry::Registry& view, std::optional<std::string> agent_type);
// The same under the registry's read lock, taken for the call; a poisoned lock stops the program.
[[nodiscard]] GraphMeta build_node_catalogue(const registry::RegistryHandle& registry,
                                             std::optional<std::string> agent_type);

// The catalogue's JSON form: "colors", "types", "categories", "nodes", in this order.
[[nodiscard]] boost::json::value catalogue_to_value(const GraphMeta& meta);

// Inserts the category path `segments` below `level`, whose parent's full name ("A::B") is
// `parent` (empty at the top).
void category_docs(std::vector<CategoryDoc>& level, std::string_view parent,
                   std::span<const std::string_view> segments);
// Sorts every level by name (byte order, stable).
void sort_category_tree(std::vector<CategoryDoc>& level);

}  // namespace exec_graph_runner::graph
