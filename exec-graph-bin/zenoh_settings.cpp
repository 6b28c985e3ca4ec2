#include "exec-graph-bin/zenoh_settings.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>

#include "exec-graph-agent/agent.hpp"

namespace vantorel_agent {

namespace {
inline constexpr std::string_view default_zenoh_connect = "tcp/127.0.0.1:7558";
inline constexpr std::string_view default_hub_listen = "tcp/0.0.0.0:7558";
inline constexpr std::uint16_t hub_remote_api_port = 7559;
}  // namespace

support::Result<zenoh::ZenohId> zenoh_id_from_uuid(const exec_graph_runner::core::Uuid& uuid) {
    std::array<std::uint8_t, 16> reversed{};
    std::reverse_copy(uuid.bytes.begin(), uuid.bytes.end(), reversed.begin());
    auto id = zenoh::ZenohId::from_bytes(reversed);
    if (!id) return support::fail(fmt::format("invalid zenoh id {}: {}", uuid.to_string(), id.error().message()));
    return id;
}

support::Result<zenoh::Config> agent_zenoh_config(const ConfigZenoh& section, const exec_graph_runner::core::Uuid& agent) {
    zenoh::Config c;
    c.id = VR_TRY(zenoh_id_from_uuid(agent));
    c.listen = section.listen;
    c.connect = section.connect;
    if (c.connect.empty()) c.connect.emplace_back(default_zenoh_connect);
    return c;
}

support::Result<zenoh::Config> hub_zenoh_config(const Arguments& args) {
    const exec_graph_runner::core::Uuid id = args.zid ? *args.zid : exec_graph_connector::agent::new_router_uuid();
    zenoh::Config c;
    c.id = VR_TRY(zenoh_id_from_uuid(id));
    c.mode = zenoh::WhatAmI::router;
    c.listen = args.zlisten;
    if (c.listen.empty()) c.listen.emplace_back(default_hub_listen);
    c.connect = args.zconnect;
    c.remote_api_port = hub_remote_api_port;
    return c;
}

}  // namespace vantorel_agent
