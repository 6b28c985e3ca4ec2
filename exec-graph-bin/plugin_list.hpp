#pragma once
// The plugin list: the ordered, named plugin sources that the configuration's sections and
// its `plugins` entries describe. Building it reads no network and loads no library; the only
// file it reads is the definition file of a plugin package.
//
// The plugin host: each source becomes an entry that loads its plugin once; a `PluginSet`
// loads all of its entries the first time it is asked and initialises the kept plugins into
// every registry it is given afterwards.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "exec-graph-bin/config.hpp"
#include "exec-graph-bin/net_addr.hpp"
#include "exec-graph-runner/core/uuid.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "support/async/mutex.hpp"
#include "support/error.hpp"

namespace vantorel_agent {

struct MavlinkSource {
    std::optional<std::string> dialect_path;
    std::uint8_t system_id = 255;
    std::uint8_t component_id = 190;
    friend bool operator==(const MavlinkSource&, const MavlinkSource&) = default;
};

struct Ros2Source {
    std::optional<std::string> interface_path;
    friend bool operator==(const Ros2Source&, const Ros2Source&) = default;
};

struct NativeLibrarySource {
    std::string path;
    friend bool operator==(const NativeLibrarySource&, const NativeLibrarySource&) = default;
};

struct RemoteServerSource {
    std::string url;
    friend bool operator==(const RemoteServerSource&, const RemoteServerSource&) = default;
};

struct Px4PluginSource {
    SocketAddr src_addr{IpAddr::v4(0, 0, 0, 0), 30881};
    SocketAddr px4_addr{IpAddr::v4(127, 0, 0, 1), 18570};
    bool mock = false;
    friend bool operator==(const Px4PluginSource&, const Px4PluginSource&) = default;
};

// One named entry of the plugin list.
struct PluginSource {
    std::string name;
    std::variant<MavlinkSource, Ros2Source, NativeLibrarySource, RemoteServerSource, Px4PluginSource> kind;
    friend bool operator==(const PluginSource&, const PluginSource&) = default;
};

// A loaded plugin. Initialising it registers its node and data types into a registry; it is
// initialised once into every registry it is given.
class Plugin {
public:
    virtual ~Plugin() = default;
    [[nodiscard]] virtual support::Result<void> init(const exec_graph_runner::registry::RegistryHandle& registry) = 0;
};
using PluginPtr = std::unique_ptr<Plugin>;

// What every load is given: the agent id and the Zenoh session, when one is open.
struct PluginContext {
    exec_graph_runner::core::Uuid agent_id;
    std::shared_ptr<void> zenoh_session;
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
// The entry that loads a configured source.
[[nodiscard]] PluginEntry plugin_entry(PluginSource source);

// The plugins of one agent, command or service: the entries not loaded yet, the plugins
// loaded so far (in list order, never removed), and the context their loads get.
struct PluginSet {
    std::vector<PluginEntry> sources;
    std::vector<PluginPtr> loaded;
    exec_graph_runner::core::Uuid agent_id;
    std::shared_ptr<void> zenoh_session;
};

// The set with `list` appended, in order, behind its entries.
[[nodiscard]] PluginSet append_resources(PluginSet set, std::vector<PluginSource> list);
[[nodiscard]] PluginSet append_resources(PluginSet set, std::vector<PluginEntry> entries);

// Loads every entry of `sources` (emptying it) and appends the plugins that loaded to
// `loaded`, in list order. A load that fails is logged at error level (target
// exec_graph_connector::plugins) and skipped; nothing fails as a whole.
[[nodiscard]] boost::asio::awaitable<void> load_plugins(PluginSet& set);

// Loads what is not loaded yet, then initialises every loaded plugin into `registry`, in
// order. A plugin whose initialisation fails is logged ("failed to initialize plugin: {}")
// and the others go on. The set must stay alive and unshared until it completes.
[[nodiscard]] boost::asio::awaitable<void> init_plugins(PluginSet& set,
                                                        exec_graph_runner::registry::RegistryHandle registry);

// A plugin set shared between a command and its agents: one holder at a time, also across
// the loads.
using SharedPluginSet = std::shared_ptr<support::async::Mutex<PluginSet>>;

[[nodiscard]] SharedPluginSet share_plugin_set(PluginSet set);

// `init_plugins` under the shared set's lock, in the form an agent's environment takes.
[[nodiscard]] std::function<boost::asio::awaitable<void>(const exec_graph_runner::registry::RegistryHandle&)>
plugin_initialiser(SharedPluginSet plugins);

// The section entries ("mavlink (config)", "ros2 (config)", "px4 (config)"), then one entry per
// `plugins` source. A source of no known form, a package whose definition cannot be read and
// a PX4 source whose address does not parse are logged at error level and left out.
[[nodiscard]] std::vector<PluginSource> build_plugin_list(const Config& config);

// "px4", "px4:mock", "px4:<address>" or "px4://<address>"; else "invalid px4 address: {s}".
[[nodiscard]] support::Result<Px4PluginSource> parse_px4_address(std::string_view source);

enum class PackageType : std::uint8_t { ros2, mavlink };

// The type named by the `vantorel.toml` at the top of a package directory or at the root of
// a zip archive.
[[nodiscard]] support::Result<PackageType> read_package_definition(const std::string& path);

// A fresh random agent id: byte 6 is 0x87 and byte 8 starts with the bits 1 and 0.
[[nodiscard]] exec_graph_runner::core::Uuid new_agent_id();

// A plugin set of the given sources with a fresh agent id and no Zenoh session.
[[nodiscard]] PluginSet new_random_id(std::vector<PluginSource> sources = {});

// The load of a native plugin library: the library opened and its entry "VRLPlugin_load"
// found; "failed to load library: {path}, error: {cause}" otherwise.
[[nodiscard]] PluginLoad load_dylib_plugin(std::string path);

// The load of the ROS 2 plugin: the interface packages under `path` read (none without a
// path); "failed to load types: {path}, error: {cause}" when they cannot be.
[[nodiscard]] PluginLoad load_ros2_types_task(std::optional<std::string> path);

}  // namespace vantorel_agent
