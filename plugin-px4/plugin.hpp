#pragma once
// The PX4 plugin: loading it opens the plugin-scoped PX4 link (first starting the emulated
// vehicle in process for "px4:mock") and runs the link's connector loop; initialising it into
// a registry registers the px4 node types and a graph set-up that gives every graph the link
// and the variables PX4_SRC_ADDR and PX4_DST_ADDR.
//
//     PluginLoad load = px4_plugin_run(Px4Source{"px4:mock", local, remote, true}, context);

#include <memory>
#include <optional>
#include <string>

#include "exec-graph-connector/plugins/host.hpp"
#include "plugin-px4/link.hpp"
#include "support/async/task.hpp"

namespace plugin_px4 {

using link::Px4Link;
using link::SocketAddress;

// The home of the emulated vehicle of "px4:mock" (degrees, degrees, metres) and its system id.
inline constexpr float mock_home_latitude = 47.396347F;
inline constexpr float mock_home_longitude = 8.545599F;
inline constexpr float mock_home_altitude = 488.0F;
inline constexpr std::uint8_t mock_system_id = 1;

// One PX4 plugin source: where the link's socket binds and the vehicle's address (for a mock
// source, the emulated vehicle's, set at load).
struct Px4Source {
    std::string name;
    SocketAddress local;
    SocketAddress remote;
    bool mock = false;
};

class Px4Plugin final : public exec_graph_connector::plugins::Plugin {
public:
    Px4Plugin(SocketAddress local, SocketAddress remote, Px4Link link, support::async::JoinHandle<void> connector,
              std::optional<support::async::JoinHandle<void>> vehicle);
    // Aborts the link's running command, then its loop and the emulated vehicle.
    ~Px4Plugin() override;

    support::Result<void> init(const exec_graph_runner::registry::RegistryHandle& registry) override;

    [[nodiscard]] const SocketAddress& local() const noexcept { return local_; }
    [[nodiscard]] const SocketAddress& remote() const noexcept { return remote_; }
    [[nodiscard]] const Px4Link& link() const noexcept { return *link_; }

private:
    SocketAddress local_;
    SocketAddress remote_;
    std::shared_ptr<const Px4Link> link_;
    support::async::JoinHandle<void> connector_;
    std::optional<support::async::JoinHandle<void>> vehicle_;
};

// Loads the plugin on the caller's executor; the error is the source's name and the socket's error.
[[nodiscard]] exec_graph_connector::plugins::PluginLoad px4_plugin_run(
    Px4Source source, exec_graph_connector::plugins::PluginContext context);

// Registers the node types and the graph set-up under one write lock: "poisoned lock: another
// task failed inside" for a poisoned lock; a registry that has the px4 node types already is
// refused with the duplicate-name error, and nothing is registered.
support::Result<void> register_px4_plugin(const exec_graph_runner::registry::RegistryHandle& registry,
                                          const SocketAddress& local, const SocketAddress& remote,
                                          std::shared_ptr<const Px4Link> link);

// The graph set-up: PX4_SRC_ADDR and PX4_DST_ADDR as strings in the graph's globals, then the
// link (when there is one) as the graph's "Px4Link" resource.
void px4_graph_init_hook(const SocketAddress& local, const SocketAddress& remote, const Px4Link* link,
                         exec_graph_runner::graph::GraphResources& resources);

}  // namespace plugin_px4
