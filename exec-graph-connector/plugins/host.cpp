#include "exec-graph-connector/plugins/host.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "support/async/oneshot.hpp"
#include "support/log.hpp"
#include "support/text/echo.hpp"
#include "support/async/root_strand.hpp"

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
    const PluginContext context{set.agent_id, set.zenoh_session, set.simulated_clock};
    // Every load at once, all on the caller's executor: a slow source (a remote server that
    // takes its time) delays none of the others. Each load hands its outcome over a oneshot
    // channel, read here in list order. (The executor may run several threads: a load can end
    // on another thread while later ones are still being started.)
    struct Outcome {
        std::exception_ptr error;
        support::Result<PluginPtr> result;
    };
    const auto executor = support::async::beneath_root(co_await boost::asio::this_coro::executor);
    std::vector<support::async::Oneshot<Outcome>::Receiver> pending;
    pending.reserve(entries.size());
    for (PluginEntry& entry : entries) {
        auto channel = support::async::Oneshot<Outcome>::channel();
        boost::asio::co_spawn(executor, entry.load(context),
                              [tx = std::move(channel.first)](std::exception_ptr error, support::Result<PluginPtr> result) mutable {
                                  tx.send(Outcome{std::move(error), std::move(result)});
                              });
        pending.push_back(std::move(channel.second));
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::optional<Outcome> outcome = co_await pending[i].recv();
        if (!outcome) {  // the executor stopped before the load ended
            support::log::error(kPluginsTarget, "failed to load plugin {}: the load was abandoned",
                                support::text::echo(entries[i].name));
            continue;
        }
        if (outcome->error) {
            support::log::error(kPluginsTarget, "failed to load plugin {}: {}", support::text::echo(entries[i].name),
                                support::exception_text(outcome->error));
        } else if (outcome->result) {
            set.loaded.push_back(std::move(*outcome->result));
        } else {
            support::log::error(kPluginsTarget, "{}", outcome->result.error().chain());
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
