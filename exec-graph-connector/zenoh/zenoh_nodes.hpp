#pragma once
// The agent's Zenoh session in graphs: the graph resource that holds it, the three node types that publish,
// subscribe and query with text payloads, and the plugin that brings both into a registry. The node types
// exist only in registries into which that plugin was initialised, that is where a session was opened.

#include <memory>
#include <string>
#include <string_view>

#include "exec-graph-connector/plugins/host.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "support/error.hpp"

namespace zenoh {
class Session;
}

namespace exec_graph_connector::zenoh {

// The graph resource: the open session, shared by every graph built from a registry that has the plugin.
struct ZenohSession {
    static constexpr std::string_view resource_name = "ZenohSession";
    std::shared_ptr<::zenoh::Session> session;
};

// The plugin's initialisation: adds the session to the resources of every graph the registry builds and
// registers "zenoh/publish_str", "zenoh/subscribe_str" and "zenoh/query_str", under one write lock. A
// poisoned lock fails with "poisoned lock: another task failed inside" and changes nothing.
support::Result<void> register_zenoh_nodes(std::shared_ptr<::zenoh::Session> session,
                                           const exec_graph_runner::registry::RegistryHandle& registry);

// The plugin-list entry that carries the session ("zenoh resource" in the service start): its load yields
// at once the plugin whose initialisation is `register_zenoh_nodes`.
[[nodiscard]] plugins::PluginEntry new_named_resource(std::string name, std::shared_ptr<::zenoh::Session> session);

}  // namespace exec_graph_connector::zenoh
