#pragma once
// The Zenoh session settings of the agent service and of the hub.

#include "exec-graph-bin/cli.hpp"
#include "exec-graph-bin/config.hpp"
#include "support/error.hpp"
#include "zenoh/session.hpp"

namespace vantorel_agent {

// The Zenoh identity of a UUID: its 16 bytes in reverse order (an all-zero UUID has none).
support::Result<zenoh::ZenohId> zenoh_id_from_uuid(const exec_graph_runner::core::Uuid& uuid);

// The agent service's session: the agent's identity, the configured listen endpoints, and the connect
// endpoints in their order, or "tcp/127.0.0.1:7558" alone when there are none.
support::Result<zenoh::Config> agent_zenoh_config(const ConfigZenoh& section, const exec_graph_runner::core::Uuid& agent);

// The hub's router, from the command line only: the --zid identity (or a fresh `new_router_uuid`), the --zlisten endpoints or
// "tcp/0.0.0.0:7558", the --zconnect endpoints, and the remote-API WebSocket endpoint on port 7559: on
// every interface, or on 127.0.0.1 when every listen endpoint is a loopback address.
support::Result<zenoh::Config> hub_zenoh_config(const Arguments& args);

}  // namespace vantorel_agent
