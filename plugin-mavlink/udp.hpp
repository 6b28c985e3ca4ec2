#pragma once
// MAVLink over UDP: one server per local address text and graph, shared by every MAVLink node
// of the graph that names that address. A server is a bound socket, a receive loop (a task of
// the agent) that turns each datagram into frames and publishes them to the receive nodes,
// and the send side: the graph's MAVLink ids and a sequence counter per destination.
//
// Asio stays out of this header; the receive loop and the sends live in udp.cpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/node/definition.hpp"
#include "mavlink-dialects/frame/frame.hpp"
#include "support/async/broadcast.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::graph {
class GraphResources;
}
namespace exec_graph_runner::registry {
class Registry;
}

namespace plugin_mavlink {

inline constexpr std::string_view log_target = "plugin_mavlink";

// ---- the socket ----

// A bound, non-blocking UDP socket; closed when its last holder lets go.
class UdpSocket {
public:
    // Binds to the first address that the "host:port" text resolves to and that binds:
    // "could not resolve to any addresses" when it names none, else the system's error of the
    // last bind.
    [[nodiscard]] static support::Result<std::shared_ptr<UdpSocket>> bind(std::string_view address);

    UdpSocket(int fd, int family) noexcept : fd_(fd), family_(family) {}
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    [[nodiscard]] int fd() const noexcept { return fd_; }
    [[nodiscard]] int family() const noexcept { return family_; }
    // "0.0.0.0:14550", "[::1]:14550".
    [[nodiscard]] support::Result<std::string> local_address() const;

private:
    int fd_;
    int family_;
};

// The header of a frame as the trace log shows it: `MavHeader { version: V2, payload_length: 9,
// incompat_flags: 0, compat_flags: 0, sequence: 5, system_id: 1, component_id: 1, message_id: 0 }`.
// Payloads are never logged: they may hold keys and passwords.
[[nodiscard]] std::string frame_header_text(const mavlink_dialects::MavLinkFrame& frame);

// ---- what the receive loop publishes ----

// One item: a frame with its sender and header, or an error text.
struct UdpReceived {
    std::string remote;                  // "127.0.0.1:14550"
    exec_graph_runner::core::Value header;  // a MavlinkHeader, made once per frame
    mavlink_dialects::MavLinkFrame frame;
    std::optional<std::string> error;    // set for an error item, which carries nothing else
};
using UdpBroadcast = support::async::Broadcast<std::shared_ptr<const UdpReceived>>;
inline constexpr std::size_t udp_broadcast_capacity = 128;
inline constexpr std::size_t udp_datagram_size = 1500;

// What a server's receive loop counted.
struct UdpCounters {
    std::atomic<std::uint64_t> datagrams{0};
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> dropped_bytes{0};   // bytes that began no valid frame
    std::atomic<std::uint64_t> dropped_frames{0};  // frames with an unknown incompatibility flag
    std::atomic<std::uint64_t> receive_errors{0};
};

// ---- the send side ----

// The sender state of one destination: its sequence counter (shared by every copy) and the
// ids frames to it carry.
struct RemoteEntry {
    std::shared_ptr<std::atomic<std::uint8_t>> sequence;
    std::uint8_t system_id = 0;
    std::uint8_t component_id = 0;
    std::chrono::steady_clock::time_point expires;
};

// A destination's counter restarts at 0 once it has carried no frame for this long.
inline constexpr std::chrono::seconds remote_idle_limit{30};
inline constexpr std::size_t remote_table_capacity = 64;

struct UdpLink {
    std::uint8_t sequence_seed = 0;  // where every new counter starts
    std::uint8_t system_id = 0;
    std::uint8_t component_id = 0;
    std::mutex mutex;
    // By remote address text exactly as given, in order of insertion; at most 64.
    std::vector<std::pair<std::string, RemoteEntry>> remotes;
};

// The entry of a destination, made (or renewed, restarting its counter) when there is none or
// it has been idle for `remote_idle_limit`; every lookup extends its life. The table keeps the
// 64 entries made last.
[[nodiscard]] RemoteEntry remote_sequence_entry(UdpLink& link, std::string_view remote,
                                                std::chrono::steady_clock::time_point now);

// ---- the server ----

struct UdpServer {
    std::shared_ptr<UdpSocket> socket;
    std::weak_ptr<UdpBroadcast::Sender> frames;  // the receive loop holds the only strong handle
    std::shared_ptr<UdpLink> link;
    std::shared_ptr<UdpCounters> counters;
};

// The graph resource: the servers of a graph by local address text exactly as given. The
// table has a lock of its own, so that a start holds it without holding the resource store.
struct UdpSockets {
    static constexpr std::string_view resource_name = "UdpSockets";
    struct Table {
        std::mutex mutex;
        std::unordered_map<std::string, UdpServer> servers;
    };
    std::shared_ptr<Table> table = std::make_shared<Table>();
};

// The message ids and CRC extra bytes of the loaded dialect, which the receive loops check
// frames against; kept as type data of "mavlink_frame".
struct DialectCrcs {
    std::vector<std::pair<std::uint32_t, std::uint8_t>> by_id;  // sorted by id
    [[nodiscard]] std::optional<std::uint8_t> find(std::uint32_t id) const noexcept;
};

// The server of the address text, started on first use: the socket bound ("UDP server is
// listening on {}" at debug level), its receive loop queued as a task of the graph, the ids
// read from the globals MAV_SYS_ID and MAV_COMP_ID. One get-or-create: two nodes naming one
// address get one server. A failed start records nothing.
[[nodiscard]] support::Result<UdpServer> start_udp_server(const exec_graph_runner::node::BuildContext& ctx,
                                                          std::string_view local);

// (system id, component id) from the graph's globals: "{} not set", "{} not valid".
[[nodiscard]] support::Result<std::pair<std::uint8_t, std::uint8_t>> read_mavlink_id_globals(
    exec_graph_runner::graph::GraphResources& resources);

// Sends one datagram from the socket to the "host:port" text (a name through the system
// resolver, the first address it gives): "no addresses to send data to" when there is none,
// else the socket layer's error.
[[nodiscard]] boost::asio::awaitable<support::Result<void>> send_datagram(std::shared_ptr<UdpSocket> socket,
                                                                          std::string remote,
                                                                          std::vector<std::uint8_t> bytes);

}  // namespace plugin_mavlink
