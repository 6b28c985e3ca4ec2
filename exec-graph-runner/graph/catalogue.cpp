/*
 * Turns a registry view into one `GraphMeta` value and that value into JSON. Names are gathered
 * from the registry and sorted, then a spec is made for each; the first spec that fails ends the
 * build with its error. Each node's category path is split at '/' and merged into a tree, which is
 * sorted once all nodes are in. The handle overloads take the read lock and hold it while the view
 * overloads work.
 */
#include "exec-graph-runner/graph/catalogue.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <unordered_set>

#include "exec-graph-toolbox/node_specs_json.hpp"

#include "exec-graph-runner/registry/registry.hpp"
#include "exec-graph-runner/registry/specs.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::graph {

namespace {

// Matches the whole "::"-joined name exactly, so "Events" at the top level gets no help text while
// "Graph::Events" does. The views point at string literals and outlive the call.
std::string_view category_help(std::string_view full_name) {
    if (full_name == "Graph") return "Entry and exit nodes for this graph.";
    if (full_name == "Graph::Events") return "Event nodes start execution in response to something happening.";
    if (full_name == "Graph::Function") return "Entry and exit nodes for this function.";
    if (full_name == "Graph::Macro") return "Entry and exit nodes for this macro.";
    if (full_name == "Utilities") return "Utility nodes for dealing with arrays, strings, flow control, etc.";
    return "";
}

std::vector<std::pair<std::string, ColorStyle>> palette() {
    return {
        {"red", {"#f56565", "#ed64a6", "#ffffff"}},  {"green", {"#48bb78", "#38a169", "#ffffff"}},
        {"lime", {"#68d391", "#4fd1c5", "#ffffff"}}, {"purple", {"#805ad5", "#667eea", "#ffffff"}},
        {"blue", {"#4299e1", "#63b3ed", "#ffffff"}}, {"gray", {"#718096", "#a0aec0", "#ffffff"}},
        {"white", {"#ffffff", "#ffffff", "#2d3748"}},
    };
}

}  // namespace

void category_docs(std::vector<CategoryDoc>& level, std::string_view parent,
                   std::span<const std::string_view> segments) {
    // `current` points into the tree being grown. It stays valid because each later step changes
    // only the vector it points to, never one above it.
    std::vector<CategoryDoc>* current = &level;
    std::string full(parent);
    for (const std::string_view segment : segments) {
        // With an empty parent, the segments "Utilities", "Array" give "Utilities" and then
        // "Utilities::Array"; the name stored is the bare segment, the joined one serves only the
        // help lookup.
        full = full.empty() ? std::string(segment) : full + "::" + std::string(segment);
        auto it = std::find_if(current->begin(), current->end(),
                               [segment](const CategoryDoc& d) { return d.name == segment; });
        if (it == current->end()) {
            current->push_back(CategoryDoc{std::string(segment), std::string(category_help(full)), {}});
            // The insertion may have reallocated the vector, so the iterator is taken afresh.
            it = current->end() - 1;
        }
        current = &it->children;
    }
}

// Bytes are compared, so "Zip" comes before "array".
void sort_category_tree(std::vector<CategoryDoc>& level) {
    std::stable_sort(level.begin(), level.end(),
                     [](const CategoryDoc& a, const CategoryDoc& b) { return a.name < b.name; });
    for (CategoryDoc& d : level) sort_category_tree(d.children);
}

support::Result<GraphMeta> try_build_node_catalogue(const registry::Registry& view,
                                                    std::optional<std::string> agent_type) {
    // Holds one entry or none, and the same list goes to every spec.
    std::vector<std::string> agent_types;
    if (agent_type) agent_types.push_back(std::move(*agent_type));
    GraphMeta meta;

    std::vector<std::string> type_names;
    view.for_each_type_docs([&](auto, const registry::TypeDocs& docs) { type_names.push_back(docs.name); });
    // Sorting makes the output independent of the order in which the registry visits its entries.
    std::sort(type_names.begin(), type_names.end());
    for (const std::string& name : type_names) {
        auto type_docs = registry::data_type_docs(view, name, agent_types);
        if (!type_docs) return std::unexpected(std::move(type_docs.error()));
        meta.types.push_back(std::move(*type_docs));
    }

    std::vector<std::string> node_names;
    view.for_each_node([&](std::string_view name, const auto&) { node_names.emplace_back(name); });
    std::sort(node_names.begin(), node_names.end());
    std::unordered_set<std::string> seen;
    for (const std::string& name : node_names) {
        auto node_docs = registry::node_spec(view, name, agent_types);
        if (!node_docs) return std::unexpected(std::move(node_docs.error()));
        // Inserting a path twice would add nothing to the tree; the set just saves splitting and
        // walking it again for nodes that share a category.
        if (seen.insert(node_docs->category).second) {
            std::vector<std::string_view> segments;
            std::string_view rest = node_docs->category;
            for (;;) {
                const std::size_t slash = rest.find('/');
                // Without a slash left, `substr` takes the whole rest, so "A/B" gives "A", "B" and
                // an empty category gives one empty segment.
                segments.push_back(rest.substr(0, slash));
                if (slash == std::string_view::npos) break;
                rest.remove_prefix(slash + 1);
            }
            category_docs(meta.categories, "", segments);
        }
        // The segments are views into this spec's category, so the move has to come after the tree
        // insertion.
        meta.nodes.push_back(std::move(*node_docs));
    }
    sort_category_tree(meta.categories);
    meta.colors = palette();
    return meta;
}

GraphMeta build_node_catalogue(const registry::Registry& view, std::optional<std::string> agent_type) {
    auto meta = try_build_node_catalogue(view, std::move(agent_type));
    if (!meta) support::fatal("catalogue: " + meta.error().message());
    return std::move(*meta);
}

support::Result<GraphMeta> try_build_node_catalogue(const registry::RegistryHandle& registry,
                                                    std::optional<std::string> agent_type) {
    // The guard lives until the inner call has returned, so types and nodes come from one state of
    // the registry.
    auto guard = VR_TRY(registry->read_or_error());
    return try_build_node_catalogue(*guard, std::move(agent_type));
}

GraphMeta build_node_catalogue(const registry::RegistryHandle& registry, std::optional<std::string> agent_type) {
    auto guard = registry->read();
    if (!guard) support::fatal(registry::registry_lock_poisoned_text);
    return build_node_catalogue(**guard, std::move(agent_type));
}

// Boost.JSON objects keep insertion order, so the order of the assignments here is the order of
// the keys in the output, the palette's colours included.
boost::json::value catalogue_to_value(const GraphMeta& meta) {
    boost::json::object root;
    boost::json::object colors;
    for (const auto& [name, style] : meta.colors) {
        boost::json::object c;
        c["background"] = style.background;
        c["border"] = style.border;
        c["text"] = style.text;
        colors[name] = std::move(c);
    }
    root["colors"] = std::move(colors);
    boost::json::array types;
    for (const auto& t : meta.types) types.push_back(exec_graph_toolbox::specs::to_json(t));
    root["types"] = std::move(types);
    // A lambda cannot name itself, so it receives itself as `self`; the return type is written out
    // because the recursive call needs it before any return statement is seen.
    auto category = [](auto& self, const CategoryDoc& doc) -> boost::json::value {
        boost::json::object c;
        c["name"] = doc.name;
        c["description"] = doc.description;
        boost::json::array children;
        for (const auto& child : doc.children) children.push_back(self(self, child));
        c["children"] = std::move(children);
        return c;
    };
    boost::json::array categories;
    for (const auto& c : meta.categories) categories.push_back(category(category, c));
    root["categories"] = std::move(categories);
    boost::json::array nodes;
    for (const auto& n : meta.nodes) nodes.push_back(exec_graph_toolbox::specs::to_json(n));
    root["nodes"] = std::move(nodes);
    return root;
}

}  // namespace exec_graph_runner::graph
