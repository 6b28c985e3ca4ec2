#pragma once
// The Zenoh agent service: makes the process's sessions (`MultiAgent`) reachable over Zenoh under
// "vantorel/0/agents/{agent}/...": a heartbeat every second, the graph and the map features of the one
// session (published at start and whenever a session is created or removed, and answered to queries), and
// session and vehicle commands answered with a `CommandResponse`, in Protocol Buffers and in JSON.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exec-graph-agent/multi_agent.hpp"
#include "exec-graph-proto/zenoh/records.hpp"
#include "support/error.hpp"

namespace zenoh {
class Session;
struct Encoding;
}  // namespace zenoh

namespace exec_graph_connector::zenoh {

inline constexpr std::string_view service_log_target = "vantorel_agent::zenoh::run";

// The graph of the registry's one session: "<none>" and an empty graph without a session; the error
// "expected 1 session, got {}", "failed to attach to session" or "failed to load graph" in `error`.
[[nodiscard]] exec_graph_proto::zenoh::AgentGraph graph_record(multi_agent::MultiAgent& agents);

// The map features of the one session's graph ("map/position", "map/trajectory", "map/area" nodes, in
// node order); nothing without a session; on any failure no features and the failure's text.
[[nodiscard]] exec_graph_proto::zenoh::MapFeatures map_features_record(multi_agent::MultiAgent& agents);

// Decodes one `Command` by `encoding` (application/protobuf or application/json), logs it and carries it
// out against `agents`. Never fails: failures are the response's error.
[[nodiscard]] boost::asio::awaitable<exec_graph_proto::zenoh::CommandResponse> zenoh_command(
    std::span<const std::uint8_t> payload, const ::zenoh::Encoding& encoding, multi_agent::MultiAgent& agents);

// Runs the service until a declaration, reply or put fails; that error is the result.
[[nodiscard]] boost::asio::awaitable<support::Result<void>> zenoh_agent_loop(
    multi_agent::Uuid agent, std::shared_ptr<::zenoh::Session> session,
    std::shared_ptr<multi_agent::MultiAgent> agents);

}  // namespace exec_graph_connector::zenoh
