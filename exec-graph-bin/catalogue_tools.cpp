/*
 * Lists the types or nodes of a registry as aligned text and writes the whole catalogue as JSON.
 * Both commands get fresh registries from the factory they are given, load plugins into them, and
 * only then read them. list_command first records the built-in names, then loads each plugin alone
 * and prints what remains once those names are removed. dump_meta_command instead loads all
 * configured plugins into one registry and writes a single file.
 */
#include "exec-graph-bin/catalogue_tools.hpp"

#include <algorithm>
#include <cstdio>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/core.h>

#include "support/file.hpp"
#include "support/text/echo.hpp"
#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-runner/registry/specs.hpp"
#include "exec-graph-toolbox/node_specs_json.hpp"
#include "exec-graph-toolbox/signature.hpp"
#include "support/json/write.hpp"
#include "support/log.hpp"

namespace vantorel_agent {

namespace {

constexpr std::string_view kListTarget = "vantorel_agent::run_node";

// The result is never below the length of a listed name, which pad relies on.
std::size_t name_width(const std::vector<std::string>& names) {
    std::size_t width = 30;
    for (const auto& n : names) width = std::max(width, n.size());
    return width;
}

// The width must be at least the name's length: the subtraction is unsigned and would otherwise
// wrap to a huge count.
void pad(std::string& out, std::string_view name, std::size_t width) {
    out += name;
    out.append(width - name.size(), ' ');
}


// The flush puts a listing out at once, before the next plugin starts to load.
void write_stdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

std::set<std::string> collect_type_names(const Registry& registry) {
    std::set<std::string> names;
    registry.for_each_type_docs([&](auto, const exec_graph_runner::registry::TypeDocs& docs) { names.insert(docs.name); });
    return names;
}

std::set<std::string> collect_registry_names(const Registry& registry) {
    std::set<std::string> names;
    registry.for_each_node([&](std::string_view name, const auto&) { names.emplace(name); });
    return names;
}

void is_primitive_filter(std::vector<std::string>& names, const std::set<std::string>& builtin) {
    std::erase_if(names, [&](const std::string& n) { return builtin.contains(n); });
}

std::string type_list_text(const Registry& registry, std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    const std::size_t width = name_width(names);
    std::string out;
    for (const auto& name : names) {
        auto spec = exec_graph_runner::registry::data_type_docs(registry, name, {});
        // The names are expected to come from this same registry, so a failed lookup is a broken
        // invariant and ends the program instead of being returned as an error.
        if (!spec) support::fatal(fmt::format("type list: {}", spec.error().message()));
        pad(out, name, width);
        if (!spec->fields.empty()) {
            out += " { ";
            for (std::size_t i = 0; i < spec->fields.size(); ++i) {
                if (i > 0) out += ", ";
                out += spec->fields[i].first;
                out += ": ";
                out += spec->fields[i].second;
            }
            out += " }";
        }
        out += '\n';
    }
    return out;
}

std::string node_list_text(const Registry& registry, std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    const std::size_t width = name_width(names);
    std::string out;
    for (const auto& name : names) {
        const auto* definition = registry.get_node(name);
        if (definition == nullptr) support::fatal(fmt::format("node list: node `{}` not found", name));
        pad(out, name, width);
        out += ' ';
        out += exec_graph_toolbox::signature::signature_display(definition->signature(registry), registry.types());
        out += '\n';
    }
    return out;
}

// The arguments are taken by value because a coroutine keeps its parameters in its own frame;
// references could dangle once it is suspended.
boost::asio::awaitable<support::Result<void>> list_command(ListKind kind, bool all, Config config,
                                                           RegistryFactory make_registry) {
    const bool types = kind == ListKind::types;
    // These two helpers hold the choice between types and nodes, so the steps below are the same
    // for both kinds.
    auto names_of = [&](const Registry& r) { return types ? collect_type_names(r) : collect_registry_names(r); };
    auto text_of = [&](const Registry& r, std::vector<std::string> names) {
        return types ? type_list_text(r, std::move(names)) : node_list_text(r, std::move(names));
    };
    std::vector<PluginSource> plugins = build_plugin_list(config);

    std::set<std::string> builtin;
    {
        // The inner scope drops the built-in registry and its read view before any plugin is
        // loaded. Only the set of names lives on, as the baseline for the plugins.
        RegistryHandle registry = make_registry();
        auto view = registry->read();
        if (!view) co_return support::fail(std::string(exec_graph_runner::registry::registry_lock_poisoned_text));
        builtin = names_of(**view);
        if (all) {
            write_stdout(text_of(**view, {builtin.begin(), builtin.end()}));
        } else {
            const char* what = types ? "types" : "nodes";
            if (plugins.empty())
                support::log::info(kListTarget, "add plugins with --load argument, or use --all to include primitive {}",
                                   what);
            else
                support::log::info(kListTarget, "only plugin {} will be shown, use --all to include primitive {}", what,
                                   what);
        }
    }
    // Each plugin gets a new registry, so its additions are compared with the built-ins alone. A
    // name added by two plugins is listed for both.
    for (auto& source : plugins) {
        RegistryHandle registry = make_registry();
        // The vector is filled with push_back because an initializer list would copy the source
        // instead of moving it.
        std::vector<PluginSource> one;
        one.push_back(std::move(source));
        PluginSet set = new_random_id(std::move(one));
        co_await init_plugins(set, registry);
        // The view is taken after init_plugins has finished, so that it includes what the plugin
        // registered.
        auto view = registry->read();
        if (!view) co_return support::fail(std::string(exec_graph_runner::registry::registry_lock_poisoned_text));
        std::set<std::string> found = names_of(**view);
        std::vector<std::string> added(found.begin(), found.end());
        is_primitive_filter(added, builtin);
        // With built-ins add and sub, a registry holding add, blur and sub leaves only blur. A
        // plugin that brings no new name prints nothing, and one that reuses a built-in name is
        // not shown for it.
        if (!added.empty()) write_stdout(text_of(**view, std::move(added)));
    }
    co_return support::Result<void>{};
}

std::string catalogue_text(const exec_graph_runner::graph::GraphMeta& meta) {
    std::string text = support::json::write_pretty_json(exec_graph_runner::graph::catalogue_to_value(meta));
    text += '\n';
    return text;
}

boost::asio::awaitable<support::Result<void>> dump_meta_command(std::string path, Config config,
                                                                RegistryFactory make_registry) {
    RegistryHandle registry = make_registry();
    // All plugins share this set and registry, so the catalogue shows their combined result. The
    // set stays alive until the coroutine ends, after the catalogue is built.
    PluginSet set = new_random_id(build_plugin_list(config));
    co_await init_plugins(set, registry);
    auto meta = exec_graph_runner::graph::build_node_catalogue(registry, std::nullopt);
    // Writing comes last, when the complete text already exists.
    co_return support::write_user_file_atomic(path, catalogue_text(meta));
}

}  // namespace vantorel_agent
