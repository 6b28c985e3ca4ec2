#include "exec-graph-connector/plugins/host.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "support/log.hpp"
#include "support/text/echo.hpp"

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
    if (entries.empty()) co_return;
    const PluginContext context{set.agent_id, set.zenoh_session};
    // Every load at once, all on the caller's executor: a slow source (a remote server that
    // takes its time) delays none of the others. The results come back in list order.
    const auto executor = co_await boost::asio::this_coro::executor;
    using Launch = decltype(boost::asio::co_spawn(executor, std::declval<PluginLoad>(), boost::asio::deferred));
    std::vector<Launch> loads;
    loads.reserve(entries.size());
    for (PluginEntry& entry : entries) loads.push_back(boost::asio::co_spawn(executor, entry.load(context), boost::asio::deferred));
    auto outcome = co_await boost::asio::experimental::make_parallel_group(std::move(loads))
                       .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    auto& [order, errors, results] = outcome;
    (void)order;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (errors[i]) {
            support::log::error(kPluginsTarget, "failed to load plugin {}: {}", support::text::echo(entries[i].name),
                                support::exception_text(errors[i]));
        } else if (results[i]) {
            set.loaded.push_back(std::move(*results[i]));
        } else {
            support::log::error(kPluginsTarget, "{}", results[i].error().chain());
        }
    }
}

boost::asio::awaitable<void> init_plugins(PluginSet& set, RegistryHandle registry) {
    co_await load_plugins(set);
    for (const PluginPtr& plugin : set.loaded) {
        auto done = plugin->init(registry);
        // The error report: "Error: {message}" and a line end.
        if (!done) support::log::error(kPluginsTarget, "failed to initialize plugin: Error: {}\n", done.error().chain());
    }
}

SharedPluginSet share_plugin_set(PluginSet set) {
    return std::make_shared<support::async::Mutex<PluginSet>>(std::move(set));
}

std::function<boost::asio::awaitable<void>(const RegistryHandle&)> plugin_initialiser(SharedPluginSet plugins) {
    return [plugins = std::move(plugins)](const RegistryHandle& registry) { return init_shared_plugins(plugins, registry); };
}

}  // namespace exec_graph_connector::plugins
