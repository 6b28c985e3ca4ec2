#include "exec-graph-bin/zenoh_settings.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>

#include "exec-graph-agent/agent.hpp"
#include "exec-graph-bin/net_addr.hpp"

namespace vantorel_agent {

namespace {
inline constexpr std::string_view default_zenoh_connect = "tcp/127.0.0.1:7558";
inline constexpr std::string_view default_hub_listen = "tcp/0.0.0.0:7558";
inline constexpr std::uint16_t hub_remote_api_port = 7559;
inline constexpr std::string_view loopback_host = "127.0.0.1";

// Whether a listen endpoint ("tcp/127.0.0.1:7558", "tcp/[::1]:7558", "tcp/localhost:7558")
// names a loopback address. Other names are never resolved: they count as not loopback.
bool is_loopback_endpoint(std::string_view endpoint) {
    const std::size_t slash = endpoint.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view address = endpoint.substr(slash + 1);
    if (address.starts_with("localhost:")) return true;
    const auto parsed = parse_socket_addr(address);
    if (!parsed) return false;
    if (!parsed->ip.v6) return parsed->ip.bytes[0] == 127;
    IpAddr one;
    one.v6 = true;
    one.bytes[15] = 1;
    return parsed->ip == one;
}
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
    // A router that listens on loopback alone keeps its remote API on loopback too; otherwise
    // the API listens on every interface, as the router does.
    if (std::ranges::all_of(c.listen, is_loopback_endpoint)) c.remote_api_host = std::string(loopback_host);
    return c;
}

}  // namespace vantorel_agent
