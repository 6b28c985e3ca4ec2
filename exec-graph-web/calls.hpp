#pragma once
// The real-time endpoint's tables: the remote procedures of the graph store, the node catalogue,
// the macros and the sessions, and the channels "ros2_types", "ros2_discovery", "event_channel"
// and "session_{id}".

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/error.hpp"

#include "exec-graph-web/events.hpp"
#include "exec-graph-web/realtime.hpp"
#include "ros-monitor-lib/lib.hpp"

namespace exec_graph_connector::multi_agent {
class MultiAgent;
}
namespace exec_graph_runner::registry {
class Registry;
template <class T>
class Locked;
using RegistryHandle = std::shared_ptr<Locked<Registry>>;
}  // namespace exec_graph_runner::registry

namespace exec_graph_web::web_connector {
struct WebLogEntry;
struct WebTelemetry;
}  // namespace exec_graph_web::web_connector

namespace exec_graph_web::calls {

struct WebState {
    boost::asio::any_io_executor runtime;  // where sessions run
    std::shared_ptr<exec_graph_connector::multi_agent::MultiAgent> agents;
    exec_graph_runner::registry::RegistryHandle registry;
    events::WebEvents::Sender events;
    ros_monitor_lib::RosMonitor ros_monitor;  // shared by "ros2_types" and "ros2_discovery"
};

inline constexpr std::string_view store_dir = "./data";

// The graph store's names: files "./data/{name}.json" whose stem passes the graph-name rule, in
// directory order; "not found" tells a missing directory apart.
struct ListError {
    bool not_found = false;
    std::string message;
};
[[nodiscard]] std::expected<std::vector<std::string>, ListError> list_graph_names();
// Removes the temporary files that writes to the store leave when the process stops in the
// middle of one (none is ever listed or read as a graph). Called before the service serves.
void remove_store_temporaries();

// Item forms of the session stream (channel "session_{id}").
// A value's text as "inputs" and "outputs" show it: past 100 bytes, cut at the last character
// boundary at or before byte 100, with "…" appended.
[[nodiscard]] std::string shown_text(std::string text);
// A node's average execution time in whole microseconds; 0 for a node never executed.
[[nodiscard]] std::uint64_t average_us(std::uint64_t secs, std::uint32_t nanos, std::uint32_t count);
[[nodiscard]] std::string encode_log(const web_connector::WebLogEntry& entry);
[[nodiscard]] std::string encode_telemetry(const web_connector::WebTelemetry& report);

// The server with the token check on connect and every call and channel registered.
[[nodiscard]] std::shared_ptr<realtime::RealtimeServer> make_realtime_server(WebState state);

}  // namespace exec_graph_web::calls
