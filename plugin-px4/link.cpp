#include "plugin-px4/link.hpp"

#include <array>
#include <chrono>
#include <mutex>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "exec-graph-agent/agent.hpp"
#include "exec-graph-connector/zenoh/zenoh_nodes.hpp"
#include "exec-graph-proto/zenoh/keys.hpp"
#include "exec-graph-proto/zenoh/telemetry.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/nodes/variables/global_variables.hpp"
#include "support/log.hpp"
#include "zenoh/session.hpp"

namespace plugin_px4::link {

namespace asio = boost::asio;
namespace common = mavlink_dialects::common;
namespace gr = exec_graph_runner::graph;
namespace proto = exec_graph_proto::zenoh;
namespace log = support::log;
using drone_commons::mavlink::base::Clock;

namespace {

constexpr auto heartbeat_period = std::chrono::seconds(1);
// While no vehicle answers, a line says so every this many heartbeats.
constexpr unsigned waiting_line_heartbeats = 5;

template <class T>
Channel<T> channel() {
    return support::async::Broadcast<T>::channel(telemetry_capacity).first;
}

// The two publishers of one record; both absent without a session.
struct Publishers {
    std::optional<::zenoh::Publisher> plain;
    std::optional<::zenoh::Publisher> json;

    template <class R>
    void publish(const R& record) {
        // A put fails only on a closed session, and the records carry no error path: it is logged.
        if (plain) {
            if (auto put = plain->put(proto::encode(record)); !put)
                log::debug(log_target, "failed to publish {}: {}", plain->key_expr(), put.error().message());
        }
        if (json) {
            if (auto put = json->put(::zenoh::to_bytes(proto::to_json(record))); !put)
                log::debug(log_target, "failed to publish {}: {}", json->key_expr(), put.error().message());
        }
    }
};
using SharedPublishers = std::shared_ptr<Publishers>;

// Declares the plain and `_json` publishers of `leaf`; none without a session.
support::Result<SharedPublishers> declare(const std::shared_ptr<::zenoh::Session>& session, const std::string& agent,
                                          std::string_view leaf) {
    auto publishers = std::make_shared<Publishers>();
    if (!session) return publishers;
    const std::string json_leaf = std::string(leaf) + std::string(proto::json_suffix);
    auto plain = session->declare_publisher(proto::agent_key(proto::key_prefix, agent, leaf),
                                            ::zenoh::Encoding::application_protobuf());
    if (!plain) return std::unexpected(std::move(plain.error()));
    publishers->plain.emplace(std::move(*plain));
    auto json = session->declare_publisher(proto::agent_key(proto::key_prefix, agent, json_leaf),
                                           ::zenoh::Encoding::application_json());
    if (!json) return std::unexpected(std::move(json.error()));
    publishers->json.emplace(std::move(*json));
    return publishers;
}

// The heartbeat of the ground station, the same on every tick.
common::Heartbeat gcs_heartbeat() {
    common::Heartbeat hb{};
    hb.type_ = common::MavType::Gcs;
    hb.autopilot = common::MavAutopilot::Invalid;
    hb.base_mode = common::MavModeFlag{0xC0};  // safety armed, manual input enabled
    hb.custom_mode = 0;
    hb.system_status = common::MavState::Active;
    hb.mavlink_version = 3;
    return hb;
}

bool is_connection_reset(const boost::system::error_code& ec) {
    // what the system reports when an earlier datagram to the vehicle's port was refused
    return ec == asio::error::connection_reset || ec == asio::error::connection_refused;
}

// Heartbeats on their period and every datagram of the vehicle into the client, one at a time.
// Invariant: `heartbeat_due` is the due time of the next tick; ticks missed while the loop was
// held up are taken one after another before any wait.
asio::awaitable<void> connector_loop(std::shared_ptr<UdpSocket> socket, std::shared_ptr<Gcs> gcs) {
    using namespace asio::experimental::awaitable_operators;
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    const common::Heartbeat heartbeat = gcs_heartbeat();
    std::array<std::uint8_t, 1500> buffer{};
    asio::steady_timer timer(ex);
    Clock::time_point heartbeat_due = Clock::now();
    unsigned unanswered = 0;  // heartbeats sent since the vehicle was last heard
    unsigned said = 0;        // `unanswered` when the last waiting line was logged
    for (;;) {
        if (heartbeat_due <= Clock::now()) {
            heartbeat_due += heartbeat_period;
            co_await gcs->endpoint().send_heartbeat(heartbeat);
            unanswered = gcs->is_connected() ? 0 : unanswered + 1;
            if (unanswered == 0) said = 0;
            // One line per waiting period, and one only for the ticks a stalled process takes
            // at once when it goes on: the line comes once they are caught up, with the time,
            // and the next one a whole period after it.
            const bool caught_up = heartbeat_due > Clock::now();
            if (caught_up && unanswered >= said + waiting_line_heartbeats) {
                said = unanswered;
                log::info(log_target, "waiting for the vehicle at {}: no heartbeat for {} s", address_text(gcs->endpoint().peer()),
                          unanswered * heartbeat_period.count());
            }
            continue;
        }
        boost::system::error_code ec;
        const std::size_t n = socket->receive(asio::buffer(buffer), 0, ec);
        if (!ec) {
            gcs->handle_datagram(std::span<const std::uint8_t>(buffer.data(), n));
            // Let the command tasks read the client's broadcast between datagrams: a backlog of
            // datagrams handled in one go could put them more than the broadcast holds behind.
            co_await asio::post(ex, asio::use_awaitable);
            continue;
        }
        const bool failed = ec != asio::error::would_block;
        if (failed && !is_connection_reset(ec)) log::debug(log_target, "udp recv error: {}", ec.message());
        timer.expires_at(heartbeat_due);
        if (failed) {
            // a reset is reported once per refused datagram: the next read is worth trying
            if (is_connection_reset(ec)) continue;
            co_await timer.async_wait(asio::use_awaitable);
        } else {
            auto tick = timer.async_wait(asio::use_awaitable);
            auto readable = socket->async_wait(UdpSocket::wait_read, asio::use_awaitable);
            co_await (std::move(tick) || std::move(readable));
        }
    }
}

// The commands started on the links of the process: the latest one of each link.
struct StartedCommand {
    std::weak_ptr<Gcs> gcs;
    std::string node_type;
};
std::mutex started_mutex;
std::vector<StartedCommand> started_commands;  // guarded by started_mutex

}  // namespace

void note_command_started(const std::shared_ptr<Gcs>& gcs, std::string_view node_type) {
    std::lock_guard lock(started_mutex);
    std::erase_if(started_commands, [&](const StartedCommand& c) { return c.gcs.expired() || c.gcs.lock() == gcs; });
    started_commands.push_back({gcs, std::string(node_type)});
}

std::vector<std::string> commands_in_flight() {
    std::vector<std::string> out;
    std::lock_guard lock(started_mutex);
    for (const StartedCommand& c : started_commands) {
        const std::shared_ptr<Gcs> gcs = c.gcs.lock();
        if (gcs && gcs->command_running())
            out.push_back(fmt::format("{} (vehicle at {})", c.node_type, address_text(gcs->endpoint().peer())));
    }
    return out;
}

namespace {

// The loop as a task of the agent: it never ends, so it never yields a result.
exec_graph_connector::agent::UserTask agent_connector_loop(ConnectorLoop loop) {
    co_await std::move(loop);
    co_return std::expected<void, exec_graph_toolbox::error::GraphError>{};
}

support::Result<std::shared_ptr<UdpSocket>> open_socket(const SocketAddress& local, const SocketAddress& remote,
                                                        const asio::any_io_executor& ex) {
    auto socket = std::make_shared<UdpSocket>(ex);
    boost::system::error_code ec;
    if (socket->open(local.protocol(), ec); !ec) socket->bind(local, ec);
    if (!ec) socket->connect(remote, ec);
    if (!ec) socket->non_blocking(true, ec);
    if (ec) return support::fail(ec.message());
    // Room for seconds of the vehicle's telemetry, so that a process held up by a busy machine
    // does not drop what came meanwhile (a command's acknowledgement among it: commands are
    // sent once). The system caps it at its own limit; a refusal leaves the default.
    boost::system::error_code ignored;
    socket->set_option(asio::socket_base::receive_buffer_size(receive_buffer_bytes), ignored);
    if (log::enabled(log::Level::debug, log_target)) {
        const SocketAddress actual = socket->local_endpoint(ec);
        log::debug(log_target, "udp socket opened: {} <--> {}", actual, remote);
    }
    return socket;
}

}  // namespace

std::shared_ptr<Px4TelemetryChannels> Px4TelemetryChannels::make() {
    return std::make_shared<Px4TelemetryChannels>(Px4TelemetryChannels{
        channel<AttitudeValue>(), channel<GlobalPositionValue>(), channel<LocalPositionValue>(), channel<BatteryValue>(),
        channel<GpsValue>(), channel<LinkStatusValue>(), channel<StatusTextValue>()});
}

void debug_fmt(support::text::Formatter& f, const Px4Link& link) {
    const bool connected = link.gcs() && link.gcs()->is_connected();
    f.debug_struct("Px4Link").field("connected", connected).finish();
}

std::int32_t flight_mode_number(std::uint32_t custom_mode) noexcept {
    switch (custom_mode) {
    case 0x00010000: return 1;   // manual
    case 0x00070000: return 2;   // stabilized
    case 0x00050000: return 3;   // acro
    case 0x00080000: return 4;   // rattitude
    case 0x00020000: return 5;   // altitude control
    case 0x00060000: return 6;   // offboard
    case 0x00090000: return 7;   // simple
    case 0x00030000: return 8;   // position control
    case 0x01030000: return 9;   // position control / orbit
    case 0x03040000: return 10;  // auto / loiter
    case 0x04040000: return 11;  // auto / mission
    case 0x05040000: return 12;  // auto / return to launch
    case 0x06040000: return 13;  // auto / land
    case 0x08040000: return 14;  // auto / follow target
    case 0x09040000: return 15;  // auto / precision land
    case 0x01040000: return 16;  // auto / ready
    case 0x07040000: return 17;  // auto / return to ground station
    case 0x02040000: return 18;  // auto / takeoff
    default: return 0;
    }
}

support::Result<Connected> px4_connect(const SocketAddress& local, const SocketAddress& remote,
                                       const std::shared_ptr<::zenoh::Session>& session, const Uuid& agent_id,
                                       const asio::any_io_executor& ex) {
    const std::string agent = proto::agent_id_text(agent_id);
    auto status = VR_TRY(declare(session, agent, proto::leaf::status));
    auto attitude = VR_TRY(declare(session, agent, proto::leaf::attitude));
    auto global_position = VR_TRY(declare(session, agent, proto::leaf::global_position));
    auto local_position = VR_TRY(declare(session, agent, proto::leaf::local_position));
    auto battery = VR_TRY(declare(session, agent, proto::leaf::battery_status));
    auto gps = VR_TRY(declare(session, agent, proto::leaf::gps_status));
    auto link_status = VR_TRY(declare(session, agent, proto::leaf::link_status));
    auto status_text = VR_TRY(declare(session, agent, proto::leaf::status_text));
    auto socket = VR_TRY(open_socket(local, remote, ex));

    auto gcs = drone_commons::mavlink::gcs::gcs_new(socket, remote);
    auto channels = Px4TelemetryChannels::make();
    const Px4TelemetryChannels& ch = *channels;
    gcs->set_heartbeat_handler([status](std::uint8_t, std::uint8_t type, std::uint8_t, std::uint32_t custom_mode,
                                        std::uint8_t system_status) {
        status->publish(proto::VehicleState{type, flight_mode_number(custom_mode), system_status});
    });
    gcs->set_attitude_handler([attitude, tx = ch.attitude](float roll, float pitch, float yaw, float rollspeed,
                                                           float pitchspeed, float yawspeed) {
        (void)tx.send(AttitudeValue{roll, pitch, yaw, rollspeed, pitchspeed, yawspeed});
        attitude->publish(proto::Attitude{roll, pitch, yaw, rollspeed, pitchspeed, yawspeed});
    });
    gcs->set_global_position_int_handler([global_position, tx = ch.global_position](float lat, float lon, float alt,
                                                                                    float speed, float heading) {
        (void)tx.send(GlobalPositionValue{lat, lon, alt, speed, heading});
        global_position->publish(proto::GlobalPosition{lat, lon, alt, heading, speed});
    });
    gcs->set_local_position_ned_handler([local_position, tx = ch.local_position](float x, float y, float z, float vx,
                                                                                 float vy, float vz) {
        (void)tx.send(LocalPositionValue{x, y, z, vx, vy, vz});
        local_position->publish(proto::LocalPosition{x, y, z, vx, vy, vz});
    });
    // The client hands over only levels of 0 or more.
    gcs->set_battery_status_handler([battery, tx = ch.battery](std::int8_t remaining) {
        const auto value = static_cast<std::uint32_t>(static_cast<std::uint8_t>(remaining));
        (void)tx.send(value);
        battery->publish(proto::BatteryStatus{value});
    });
    gcs->set_gps_raw_int_handler([gps, tx = ch.gps](std::uint8_t satellites) {
        (void)tx.send(GpsValue{satellites});
        gps->publish(proto::GpsStatus{satellites});
    });
    gcs->set_link_node_status_handler([link_status, tx = ch.link_status](std::uint32_t sent, std::uint32_t received) {
        (void)tx.send(LinkStatusValue{sent, received});
        link_status->publish(proto::LinkStatus{sent, received});
    });
    gcs->endpoint().set_status_text_handler([status_text, tx = ch.status_text](std::uint8_t severity, std::string text) {
        (void)tx.send(StatusTextValue{severity, text});
        status_text->publish(proto::StatusText{severity, std::move(text)});
    });

    ConnectorLoop loop = connector_loop(socket, gcs);
    return Connected{Px4Link(Px4LinkParts{std::move(gcs), std::move(channels)}), std::move(loop)};
}

std::string address_text(const SocketAddress& address) { return drone_commons::mavlink::base::address_text(address); }

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        const std::size_t close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs its brackets
    }
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned number = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (number > 65535) return std::nullopt;
    boost::system::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(std::string(host), ec);
    if (ec || (text.starts_with('[') != ip.is_v6())) return std::nullopt;
    return SocketAddress(ip, static_cast<std::uint16_t>(number));
}

support::Result<Px4LinkParts> get_or_create_px4_link(gr::GraphResources& resources, gr::StateKey key,
                                                   const asio::any_io_executor& ex) {
    // The builds of a graph's nodes may run at once: one of them makes the link, the others see it.
    static std::mutex making;
    std::lock_guard lock(making);
    if (auto held = resources.get_resource<Px4Link>()) return (**held).parts();
    log::info(log_target, "creating px4 link (scope: agent)");
    SocketAddress local;
    SocketAddress remote;
    {
        auto globals = resources.resource<exec_graph_runner::nodes::variables::GlobalVariables>();
        for (auto [name, out] : {std::pair{src_addr_variable, &local}, std::pair{dst_addr_variable, &remote}}) {
            std::optional<exec_graph_runner::core::Value> value = globals->get(name);
            if (!value) return support::fail(fmt::format("{} not set", name));
            const std::string* text = value->get_if<std::string>();
            std::optional<SocketAddress> address = text ? parse_socket_address(*text) : std::nullopt;
            if (!address) return support::fail(fmt::format("{} not valid", name));
            *out = *address;
        }
    }
    std::shared_ptr<::zenoh::Session> session;
    if (auto held = resources.get_resource<exec_graph_connector::zenoh::ZenohSession>()) session = (**held).session;
    Uuid agent_id{};
    if (auto held = resources.get_resource<exec_graph_connector::agent::NetworkAgentId>()) agent_id = (**held).id;
    auto connected = VR_TRY(px4_connect(local, remote, session, agent_id, ex));
    // The link goes into the resources only with its loop queued: a link without its loop would
    // never hear the vehicle, and every later node would take it.
    if (!exec_graph_connector::agent::spawn_agent_task(resources, key, agent_connector_loop(std::move(connected.loop))))
        return support::fail(std::string(exec_graph_connector::agent::tasks_not_available_text));
    Px4LinkParts parts = connected.link.parts();
    resources.insert(std::move(connected.link));
    return parts;
}

}  // namespace plugin_px4::link
