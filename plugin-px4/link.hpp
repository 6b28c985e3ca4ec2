#pragma once
// A PX4 link: the agent's connection to one PX4 vehicle. One UDP socket connected to the
// vehicle, the ground-station client over it, the Zenoh publishers of the vehicle's telemetry
// (when the agent has a Zenoh session) and seven local broadcast channels that feed the
// telemetry and log node types.
//
//     auto made = px4_connect(local, remote, session, agent_id, executor);
//     auto task = support::async::spawn(executor, std::move(made->loop));   // heartbeats and reception
//     made->link.gcs()   // commands;   made->link.telemetry()->attitude.subscribe()   // telemetry
//
// A link is plugin-scoped (the PX4 plugin opens it and its hook puts it into every graph) or
// agent-scoped (`get_or_create_px4_link` opens it from the graph's PX4_SRC_ADDR and PX4_DST_ADDR
// when a px4 node starts in a graph without one, and queues its loop as a task of the agent).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "drone-commons/mavlink/gcs.hpp"
#include "exec-graph-runner/core/uuid.hpp"
#include "exec-graph-runner/graph/executor_channel.hpp"
#include "support/async/broadcast.hpp"
#include "support/error.hpp"
#include "support/text/debug.hpp"

namespace zenoh {
class Session;
}

namespace exec_graph_runner::graph {
class GraphResources;
}

namespace plugin_px4::link {

using drone_commons::mavlink::gcs::Gcs;
using drone_commons::mavlink::gcs::SocketAddress;
using drone_commons::mavlink::gcs::UdpSocket;
using exec_graph_runner::core::Uuid;

inline constexpr std::string_view log_target = "plugin_px4::px4_connector";
// The receive buffer the link asks for on its socket.
inline constexpr int receive_buffer_bytes = 4 << 20;
inline constexpr std::size_t telemetry_capacity = 32;
inline constexpr std::string_view src_addr_variable = "PX4_SRC_ADDR";
inline constexpr std::string_view dst_addr_variable = "PX4_DST_ADDR";

// What the channels carry (see the telemetry node types).
using AttitudeValue = std::array<float, 6>;        // roll, pitch, yaw, rollspeed, pitchspeed, yawspeed
using GlobalPositionValue = std::array<float, 5>;  // lat, lon, alt, vel, hdg
using LocalPositionValue = std::array<float, 6>;   // x, y, z, vx, vy, vz
using BatteryValue = std::uint32_t;                // battery_remaining
using GpsValue = std::uint32_t;                    // satellites_visible
using LinkStatusValue = std::array<std::uint32_t, 2>;  // messages_sent, messages_received
struct StatusTextValue {
    std::uint8_t severity = 0;
    std::string text;
};

template <class T>
using Channel = typename support::async::Broadcast<T>::Sender;

// The seven telemetry channels of a link. A value sent while nobody listens is dropped.
struct Px4TelemetryChannels {
    Channel<AttitudeValue> attitude;
    Channel<GlobalPositionValue> global_position;
    Channel<LocalPositionValue> local_position;
    Channel<BatteryValue> battery;
    Channel<GpsValue> gps;
    Channel<LinkStatusValue> link_status;
    Channel<StatusTextValue> status_text;

    // Seven channels of `telemetry_capacity` values each, without receivers.
    [[nodiscard]] static std::shared_ptr<Px4TelemetryChannels> make();
};

// The link's two shared parts, as node types hold them. Dropping them aborts nothing.
struct Px4LinkParts {
    std::shared_ptr<Gcs> gcs;
    std::shared_ptr<Px4TelemetryChannels> telemetry;
};

// A handle of a link, also the graph resource "Px4Link". Copies share the link; dropping any
// handle aborts the command running on the link (as replacing the graph's resource, dropping
// the graph's resources, the plugin or a registry's hook does).
class Px4Link {
public:
    static constexpr std::string_view resource_name = "Px4Link";

    Px4Link() = default;
    explicit Px4Link(Px4LinkParts parts) noexcept : parts_(std::move(parts)) {}
    Px4Link(const Px4Link&) = default;
    Px4Link(Px4Link&& other) noexcept : parts_(std::exchange(other.parts_, {})) {}
    Px4Link& operator=(Px4Link other) noexcept {
        release();
        parts_ = std::exchange(other.parts_, {});
        return *this;
    }
    ~Px4Link() { release(); }

    [[nodiscard]] const std::shared_ptr<Gcs>& gcs() const noexcept { return parts_.gcs; }
    [[nodiscard]] const std::shared_ptr<Px4TelemetryChannels>& telemetry() const noexcept { return parts_.telemetry; }
    [[nodiscard]] const Px4LinkParts& parts() const noexcept { return parts_; }

private:
    void release() noexcept {
        if (parts_.gcs) parts_.gcs->abort_current_command();
    }
    Px4LinkParts parts_;
};

// "Px4Link { connected: true }": whether the endpoint counts its vehicle as alive.
void debug_fmt(support::text::Formatter& f, const Px4Link& link);

// The loop that keeps a link alive: a HEARTBEAT every second (the first at once) and every
// datagram of the vehicle handed to the client. It never ends by itself.
using ConnectorLoop = boost::asio::awaitable<void>;

struct Connected {
    Px4Link link;
    ConnectorLoop loop;  // not started
};

// Opens the socket (bound to `local`, connected to `remote`), the client, the channels and,
// with a session, the sixteen publishers under "vantorel/0/agents/{agent}/". The error is the
// socket's (or a failed publisher declaration's).
[[nodiscard]] support::Result<Connected> px4_connect(const SocketAddress& local, const SocketAddress& remote,
                                                     const std::shared_ptr<::zenoh::Session>& session,
                                                     const Uuid& agent_id, const boost::asio::any_io_executor& ex);

// The flight mode number of a PX4 custom mode (0 for any unknown one).
[[nodiscard]] std::int32_t flight_mode_number(std::uint32_t custom_mode) noexcept;

// The link of the graph: the one in its resources, else a new agent-scoped one made from its
// PX4_SRC_ADDR and PX4_DST_ADDR ("{} not set", "{} not valid") whose loop is queued as a task of
// the graph state `key`. The new link is put into the resources only once its loop is queued:
// without a task list for `key` it is dropped ("tasks are not available for this state").
// The link's socket and loop run on `ex`.
[[nodiscard]] support::Result<Px4LinkParts> get_or_create_px4_link(exec_graph_runner::graph::GraphResources& resources,
                                                                   exec_graph_runner::graph::StateKey key,
                                                                   const boost::asio::any_io_executor& ex);

// Notes the command a node has just started on the link of `gcs`, for `commands_in_flight`.
void note_command_started(const std::shared_ptr<Gcs>& gcs, std::string_view node_type);
// The commands still running on the links of the process, one text each:
// "px4/command/takeoff (vehicle at 127.0.0.1:14540)". A program stopped now leaves those vehicles
// as they are, in the air perhaps.
[[nodiscard]] std::vector<std::string> commands_in_flight();

// "127.0.0.1:14540", "[::1]:14540".
[[nodiscard]] std::string address_text(const SocketAddress& address);
// A numeric socket address (IPv4 and port, or bracketed IPv6 and port); host names are refused.
[[nodiscard]] std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace plugin_px4::link
