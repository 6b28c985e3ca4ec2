#pragma once
// The plugin list: the ordered, named plugin sources that the configuration's sections and
// its `plugins` entries describe. Building it reads no network and loads no library; the only
// file it reads is the definition file of a plugin package.
//
// The plugin host: each source becomes an entry that loads its plugin once; a `PluginSet`
// loads all of its entries the first time it is asked and initialises the kept plugins into
// every registry it is given afterwards.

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
#include "exec-graph-connector/plugins/host.hpp"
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

using exec_graph_connector::plugins::append_resources;
using exec_graph_connector::plugins::init_plugins;
using exec_graph_connector::plugins::load_plugins;
using exec_graph_connector::plugins::new_plugin_entry;
using exec_graph_connector::plugins::Plugin;
using exec_graph_connector::plugins::plugin_initialiser;
using exec_graph_connector::plugins::PluginContext;
using exec_graph_connector::plugins::PluginEntry;
using exec_graph_connector::plugins::PluginLoad;
using exec_graph_connector::plugins::PluginLoadFn;
using exec_graph_connector::plugins::PluginPtr;
using exec_graph_connector::plugins::PluginSet;
using exec_graph_connector::plugins::share_plugin_set;
using exec_graph_connector::plugins::SharedPluginSet;

// The entry that loads a configured source: each kind of source is loaded by its plugin
// component.
[[nodiscard]] PluginEntry plugin_entry(PluginSource source);

// The set with `list` appended, in order, behind its entries.
[[nodiscard]] PluginSet append_resources(PluginSet set, std::vector<PluginSource> list);
// The section entries ("mavlink (config)", "ros2 (config)", "px4 (config)"), then one entry per
// `plugins` source. A source of no known form, a package whose definition cannot be read and
// a PX4 source whose address does not parse are logged at error level and left out.
[[nodiscard]] std::vector<PluginSource> build_plugin_list(const Config& config);

// "px4", "px4:mock", "px4:<address>" or "px4://<address>"; else "invalid px4 address: {s}".
[[nodiscard]] support::Result<Px4PluginSource> parse_px4_address(std::string_view source);

enum class PackageType : std::uint8_t { ros2, mavlink };

// The type named by the `vantorel.toml` at the top of a package directory or at the root of
// a zip archive. Errors name the package: "{path}: missing vantorel.toml", "{path}: not found".
[[nodiscard]] support::Result<PackageType> read_package_definition(const std::string& path);

// A plugin set of the given sources with a fresh agent id and no Zenoh session.
[[nodiscard]] PluginSet new_random_id(std::vector<PluginSource> sources = {});

}  // namespace vantorel_agent
