#pragma once
// The plugin host: a plugin is loaded once from its source and then initialised into every
// registry it is given (its node and data types registered there). A `PluginSet` holds the
// entries not loaded yet and the plugins loaded so far; each plugin component offers the load
// of its own kind of source, and the executable maps configured sources to those loads.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exec-graph-agent/time_driver.hpp"
#include "exec-graph-runner/core/uuid.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "support/async/mutex.hpp"
#include "support/error.hpp"

namespace zenoh {
class Session;
}

namespace exec_graph_connector::plugins {

// A loaded plugin. Initialising it registers its node and data types into a registry; it is
// initialised once into every registry it is given.
class Plugin {
public:
    virtual ~Plugin() = default;
    [[nodiscard]] virtual support::Result<void> init(const exec_graph_runner::registry::RegistryHandle& registry) = 0;
};
using PluginPtr = std::unique_ptr<Plugin>;

// What every load is given: the agent id, the Zenoh session when one is open, and the agent's
// clock when a command runs the agent in simulated time (a plugin that simulates something of
// its own, such as an emulated vehicle, then keeps it in that time).
struct PluginContext {
    exec_graph_runner::core::Uuid agent_id;
    std::shared_ptr<::zenoh::Session> zenoh_session;
    std::optional<time_driver::TimeDriver> simulated_clock;
};

// The work that loads one plugin. It runs once; its error names the source.
using PluginLoad = boost::asio::awaitable<support::Result<PluginPtr>>;
using PluginLoadFn = std::function<PluginLoad(const PluginContext&)>;

// One entry ready to load: its name and the operation that loads it.
struct PluginEntry {
    std::string name;
    PluginLoadFn load;
};

[[nodiscard]] PluginEntry new_plugin_entry(std::string name, PluginLoadFn load);

// The plugins of one agent, command or service: the entries not loaded yet, the plugins
// loaded so far (in list order, never removed), and the context their loads get.
struct PluginSet {
    std::vector<PluginEntry> sources;
    std::vector<PluginPtr> loaded;
    exec_graph_runner::core::Uuid agent_id;
    std::shared_ptr<::zenoh::Session> zenoh_session;
    std::optional<time_driver::TimeDriver> simulated_clock;
};

// The set with `entries` appended, in order, behind its entries.
[[nodiscard]] PluginSet append_resources(PluginSet set, std::vector<PluginEntry> entries);

// Loads every entry of `sources` (emptying it), all at once on the caller's executor, and
// appends the plugins that loaded to `loaded` in list order, whatever order they finish in.
// A load that fails is logged at error level (target exec_graph_connector::plugins) with its
// error's whole text and skipped; nothing fails as a whole.
[[nodiscard]] boost::asio::awaitable<void> load_plugins(PluginSet& set);

// Loads what is not loaded yet, then initialises every loaded plugin into `registry`, in
// order. A plugin whose initialisation fails is logged with its error report ("failed to
// initialize plugin: Error: {message}" and a line end) and the others go on. The set must
// stay alive and unshared until it completes.
[[nodiscard]] boost::asio::awaitable<void> init_plugins(PluginSet& set,
                                                        exec_graph_runner::registry::RegistryHandle registry);

// A plugin set shared between a command and its agents: one holder at a time, also across
// the loads.
using SharedPluginSet = std::shared_ptr<support::async::Mutex<PluginSet>>;

[[nodiscard]] SharedPluginSet share_plugin_set(PluginSet set);

// `init_plugins` under the shared set's lock, in the form an agent's environment takes.
[[nodiscard]] std::function<boost::asio::awaitable<void>(const exec_graph_runner::registry::RegistryHandle&)>
plugin_initialiser(SharedPluginSet plugins);

}  // namespace exec_graph_connector::plugins
