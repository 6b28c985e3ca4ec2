#include "exec-graph-connector/plugins/host.hpp"

#include <utility>

#include "support/log.hpp"

namespace exec_graph_connector::plugins {

namespace {

constexpr std::string_view kPluginsTarget = "exec_graph_connector::plugins";
using exec_graph_runner::registry::RegistryHandle;

boost::asio::awaitable<void> init_shared_plugins(SharedPluginSet plugins, RegistryHandle registry) {
    auto guard = co_await plugins->lock();
    co_await init_plugins(*guard, std::move(registry));
}

}  // namespace

PluginEntry new_plugin_entry(std::string name, PluginLoadFn load) { return PluginEntry{std::move(name), std::move(load)}; }

PluginSet append_resources(PluginSet set, std::vector<PluginEntry> entries) {
    for (auto& entry : entries) set.sources.push_back(std::move(entry));
    return set;
}

boost::asio::awaitable<void> load_plugins(PluginSet& set) {
    std::vector<PluginEntry> entries = std::exchange(set.sources, {});
    const PluginContext context{set.agent_id, set.zenoh_session};
    // One after another, in list order: every load of this build completes without waiting,
    // so the results are those of a joint wait, in the same order.
    for (PluginEntry& entry : entries) {
        support::Result<PluginPtr> loaded = co_await entry.load(context);
        if (loaded)
            set.loaded.push_back(std::move(*loaded));
        else
            support::log::error(kPluginsTarget, "{}", loaded.error().message());
    }
}

boost::asio::awaitable<void> init_plugins(PluginSet& set, RegistryHandle registry) {
    co_await load_plugins(set);
    for (const PluginPtr& plugin : set.loaded) {
        auto done = plugin->init(registry);
        if (!done) support::log::error(kPluginsTarget, "failed to initialize plugin: {}", done.error().message());
    }
}

SharedPluginSet share_plugin_set(PluginSet set) {
    return std::make_shared<support::async::Mutex<PluginSet>>(std::move(set));
}

std::function<boost::asio::awaitable<void>(const RegistryHandle&)> plugin_initialiser(SharedPluginSet plugins) {
    return [plugins = std::move(plugins)](const RegistryHandle& registry) { return init_shared_plugins(plugins, registry); };
}

}  // namespace exec_graph_connector::plugins
