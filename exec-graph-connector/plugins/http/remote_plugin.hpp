#pragma once
// Remote node servers as plugins: the load of a ws:// or wss:// source (connect and discover
// within a deadline, once per process), the plugin that registers what the server described
// into every registry, and its node types, whose every instance opens a connection of its
// own when its graph is built, sends init there and then one exec request per activation.

#include <chrono>
#include <string>

#include "exec-graph-connector/plugins/host.hpp"
#include "exec-graph-connector/plugins/http/remote/protocol.hpp"
#include "exec-graph-toolbox/specs.hpp"

namespace exec_graph_connector::plugins::http {

// Connects to the server at `url` and asks for its discovery, all within `deadline`; "failed
// to load remote plugin from: {url}, error: {error}" ("deadline has elapsed" when it passes).
[[nodiscard]] PluginLoad load_remote_plugin(std::string url,
                                            std::chrono::nanoseconds deadline = std::chrono::seconds(15));

// The plugin of a server's discovery: initialising it registers the described data types
// (all names first, then each struct with its fields) and node types into the registry.
[[nodiscard]] PluginPtr make_remote_plugin(std::string url, remote::Discovery discovery);

// What a discovery record becomes in the catalogue.
[[nodiscard]] exec_graph_toolbox::specs::DataTypeSpec type_spec_from_discovery(remote::DiscoveryTypeSpec type);
[[nodiscard]] exec_graph_toolbox::specs::NodeSpec node_spec_from_discovery(remote::DiscoveryNodeSpec node);
[[nodiscard]] exec_graph_toolbox::specs::PinSpec pin_spec_from_discovery(remote::DiscoveryPinSpec pin);

}  // namespace exec_graph_connector::plugins::http
