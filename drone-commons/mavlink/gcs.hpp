#pragma once
// The ground-station client of a PX4 link: it owns the link's MAVLink endpoint, learns the
// vehicle's ids from its first heartbeat and from then on ignores everyone else, hands the
// vehicle's telemetry to seven handlers, republishes every accepted message on a broadcast,
// and runs at most one command procedure at a time.
//
//     auto gcs = gcs_new(socket, vehicle_address);
//     gcs->set_global_position_int_handler([](float lat, float lon, float alt, float speed, float hdg) {...});
//     // the link's receive loop, for every datagram:
//     gcs->handle_datagram(bytes);
//     // a command node:
//     CommandReceiver result = spawn_px4_command::takeoff(gcs);
//     CommandResult r = co_await result.recv();      // success, or the procedure's error text
//
// A procedure sends its COMMAND_LONG or COMMAND_INT once and watches the broadcast for the
// acknowledgement and the vehicle's state; every step that depends on a prompt answer has a
// 5-second limit ("deadline has elapsed"). A procedure that falls behind the broadcast (a busy
// machine) goes on with the oldest message still kept: the state it waits for is sent again and
// again, and the acknowledgement, sent once, is also kept beside the broadcast in a record of the
// last 16 acknowledgements, each numbered as it arrives. A command notes that number before it is
// sent and takes the first acknowledgement of its kind numbered after it, so that one overwritten
// in the broadcast is still seen and one that answered an earlier command is never taken.
// Starting a command aborts the one still running, whose caller then receives "channel closed".

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "drone-commons/mavlink/base.hpp"
#include "drone-commons/model_clock.hpp"
#include "support/async/broadcast.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/task.hpp"
#include "support/error.hpp"

namespace drone_commons::mavlink::gcs {

namespace md = mavlink_dialects;
using base::SocketAddress;
using base::UdpSocket;

inline constexpr std::string_view log_target = "drone_commons::mavlink::gcs";
inline constexpr std::uint8_t gcs_system_id = 254;
inline constexpr std::uint8_t gcs_component_id = 190;
inline constexpr std::size_t broadcast_capacity = 64;
// The limit of every command step that waits for a prompt answer.
inline constexpr auto command_step_limit = std::chrono::seconds(5);

// A receiver of the messages the client accepted, from the moment it was taken.
using Subscription = support::async::Broadcast<md::common::CommonMessage>::Receiver;
// What a command or procedure ends with: success, or an error whose message the node shows.
using CommandResult = support::Result<void>;

struct VehicleId {
    std::uint8_t system_id = 0;
    std::uint8_t component_id = 0;
    friend bool operator==(const VehicleId&, const VehicleId&) = default;
};

// A position from GLOBAL_POSITION_INT: degrees, degrees, metres above mean sea level.
struct PositionFix {
    float latitude = 0;
    float longitude = 0;
    float altitude = 0;
};

using HeartbeatHandler = std::function<void(std::uint8_t system_id, std::uint8_t type, std::uint8_t base_mode,
                                            std::uint32_t custom_mode, std::uint8_t system_status)>;
using GpsRawIntHandler = std::function<void(std::uint8_t satellites_visible)>;
using BatteryStatusHandler = std::function<void(std::int8_t battery_remaining)>;
using AttitudeHandler =
    std::function<void(float roll, float pitch, float yaw, float rollspeed, float pitchspeed, float yawspeed)>;
// Degrees, degrees, metres above mean sea level, metres per second (all three axes), degrees.
using GlobalPositionIntHandler =
    std::function<void(float latitude, float longitude, float altitude, float speed, float heading)>;
using LocalPositionNedHandler = std::function<void(float x, float y, float z, float vx, float vy, float vz)>;
using LinkNodeStatusHandler = std::function<void(std::uint32_t messages_sent, std::uint32_t messages_received)>;

// The result of a spawned command procedure.
class CommandReceiver {
public:
    explicit CommandReceiver(support::async::Oneshot<CommandResult>::Receiver rx) noexcept : rx_(std::move(rx)) {}

    // The procedure's result, or "channel closed" when its task ended without one (a newer
    // command replaced it, the link went, or it was an orbit, which never ends by itself).
    // Takes the receiver into the returned operation: call it once; the operation may outlive
    // this object.
    boost::asio::awaitable<CommandResult> recv();

private:
    support::async::Oneshot<CommandResult>::Receiver rx_;
};

class Gcs {
public:
    // Use gcs_new: the client is shared by reference count.
    Gcs(std::shared_ptr<UdpSocket> socket, SocketAddress peer);
    Gcs(const Gcs&) = delete;
    Gcs& operator=(const Gcs&) = delete;
    ~Gcs();

    [[nodiscard]] base::MavlinkBase& endpoint() noexcept { return endpoint_; }

    // The handlers run on the receiving loop while it handles one message. Install them
    // before the client is shared; each replaces the one installed before.
    void set_heartbeat_handler(HeartbeatHandler handler) { on_heartbeat_ = std::move(handler); }
    void set_gps_raw_int_handler(GpsRawIntHandler handler) { on_gps_raw_int_ = std::move(handler); }
    void set_battery_status_handler(BatteryStatusHandler handler) { on_battery_status_ = std::move(handler); }
    void set_attitude_handler(AttitudeHandler handler) { on_attitude_ = std::move(handler); }
    void set_global_position_int_handler(GlobalPositionIntHandler handler) {
        on_global_position_int_ = std::move(handler);
    }
    void set_local_position_ned_handler(LocalPositionNedHandler handler) { on_local_position_ned_ = std::move(handler); }
    void set_link_node_status_handler(LinkNodeStatusHandler handler) { on_link_node_status_ = std::move(handler); }
    // The clock the 5-second step limits count in (the steady clock unless set): a vehicle
    // that flies in simulated time answers in that time. Set it before the client is shared.
    void set_clock(std::shared_ptr<ModelClock> clock) { clock_ = std::move(clock); }
    [[nodiscard]] ModelClock& clock() const noexcept { return *clock_; }

    // One received message, with the sender's ids from its frame header. Never fails.
    void handle_message(std::uint8_t system_id, std::uint8_t component_id, const md::common::CommonMessage& message);
    // Every message of one received datagram, in frame order.
    void handle_datagram(std::span<const std::uint8_t> bytes);

    [[nodiscard]] Subscription subscribe() const { return broadcast_.subscribe(); }
    // The vehicle learned from the first heartbeat; none before it.
    [[nodiscard]] std::optional<VehicleId> target() const noexcept;
    [[nodiscard]] bool is_connected() const { return endpoint_.is_connected(); }

    // Aborts the procedure in the command slot, if any; its caller receives "channel closed".
    void abort_current_command();
    // Starts a newly started procedure's task in the command slot, on the link's executor, and
    // aborts the one it replaces.
    void replace_current_command(boost::asio::awaitable<void> task);
    // Whether a procedure is running in the command slot.
    [[nodiscard]] bool command_running() const;

    // The number of acknowledgements received so far: a command notes it before it is sent.
    using AckMark = std::uint64_t;
    [[nodiscard]] AckMark ack_mark() const;
    // The result of the first acknowledgement of `command` received after `since` was noted,
    // while the record still holds it; none yet otherwise.
    [[nodiscard]] std::optional<md::common::MavResult> ack_since(md::common::MavCmd command, AckMark since) const;

    // The seven single commands: each sends one COMMAND_LONG or COMMAND_INT to the learned
    // vehicle and waits on `sub` for its acknowledgement, without a limit of its own.
    boost::asio::awaitable<CommandResult> arm(Subscription& sub, bool arm);
    boost::asio::awaitable<CommandResult> takeoff(Subscription& sub);
    boost::asio::awaitable<CommandResult> land(Subscription& sub);
    boost::asio::awaitable<CommandResult> return_to_launch(Subscription& sub);
    // Degrees, degrees, metres above mean sea level.
    boost::asio::awaitable<CommandResult> reposition(Subscription& sub, float latitude, float longitude, float altitude);
    boost::asio::awaitable<CommandResult> orbit(Subscription& sub, float latitude, float longitude, float altitude,
                                                float radius);
    boost::asio::awaitable<CommandResult> hover(Subscription& sub);

private:
    // Frames `message` at once; when awaited, sends it and waits for the acknowledgement of
    // `command`.
    boost::asio::awaitable<CommandResult> command(Subscription& sub, const md::DialectMessage& message,
                                                  md::common::MavCmd command);

    base::MavlinkBase endpoint_;
    std::shared_ptr<ModelClock> clock_ = steady_model_clock();
    support::async::Broadcast<md::common::CommonMessage>::Sender broadcast_;
    // 0 until the first heartbeat; then 0x10000 | system_id << 8 | component_id.
    std::atomic<std::uint32_t> target_{0};
    mutable std::mutex current_command_mutex_;
    std::optional<support::async::JoinHandle<void>> current_command_;

    // The last acknowledgements: number n (counted from 1) is in acks_[(n - 1) % size]. One
    // procedure runs at a time, so a command's own answer is among the last few.
    struct Ack {
        md::common::MavCmd command{};
        md::common::MavResult result{};
    };
    mutable std::mutex acks_mutex_;
    std::array<Ack, 16> acks_{};
    AckMark ack_count_ = 0;

    HeartbeatHandler on_heartbeat_;
    GpsRawIntHandler on_gps_raw_int_;
    BatteryStatusHandler on_battery_status_;
    AttitudeHandler on_attitude_;
    GlobalPositionIntHandler on_global_position_int_;
    LocalPositionNedHandler on_local_position_ned_;
    LinkNodeStatusHandler on_link_node_status_;
};

// A client with system id 254 and component id 190 over the link's socket, talking to `peer`.
std::shared_ptr<Gcs> gcs_new(std::shared_ptr<UdpSocket> socket, SocketAddress peer);

// The waits: each reads `sub` until its condition holds or the broadcast closes, going on past
// a lag.
// Ends with the first acknowledgement of `command` that `gcs` received after `since`, found in
// its record whenever `sub` brings an acknowledgement or has fallen behind; `gcs` outlives it.
boost::asio::awaitable<CommandResult> wait_command_ack(const Gcs& gcs, Subscription& sub, md::common::MavCmd command,
                                                       Gcs::AckMark since);
// Ends after the first message received once the vehicle is known.
boost::asio::awaitable<CommandResult> wait_peer(const Gcs& gcs, Subscription& sub);
boost::asio::awaitable<CommandResult> wait_armed(Subscription& sub, bool armed);
// Arms the vehicle unless the next heartbeat shows it armed.
boost::asio::awaitable<CommandResult> ensure_armed(Gcs& gcs, Subscription& sub);
boost::asio::awaitable<support::Result<PositionFix>> wait_global_position(Subscription& sub);
boost::asio::awaitable<CommandResult> wait_landed_state(Subscription& sub, md::common::MavLandedState state);
// Ends once a position report is within 0.1 m (horizontal plus vertical error) of the target.
boost::asio::awaitable<CommandResult> wait_arrival(Subscription& sub, PositionFix target);

// The nine command procedures, one per command node.
boost::asio::awaitable<CommandResult> run_arm_disarm(Gcs& gcs, Subscription& sub, bool arm);
boost::asio::awaitable<CommandResult> run_takeoff(Gcs& gcs, Subscription& sub);
boost::asio::awaitable<CommandResult> run_land(Gcs& gcs, Subscription& sub);
boost::asio::awaitable<CommandResult> run_return_to_launch(Gcs& gcs, Subscription& sub);
boost::asio::awaitable<CommandResult> run_reposition(Gcs& gcs, Subscription& sub, float latitude, float longitude,
                                                     float altitude);
// Metres east, north and up of the vehicle's position when the procedure starts.
boost::asio::awaitable<CommandResult> run_reposition_enu(Gcs& gcs, Subscription& sub, float x, float y, float z);
// Never succeeds: once the vehicle accepts the orbit, the procedure stays until it is aborted.
boost::asio::awaitable<CommandResult> run_orbit(Gcs& gcs, Subscription& sub, float latitude, float longitude,
                                                float altitude, float radius);
boost::asio::awaitable<CommandResult> run_orbit_enu(Gcs& gcs, Subscription& sub, float x, float y, float z,
                                                    float radius);
boost::asio::awaitable<CommandResult> run_hover(Gcs& gcs, Subscription& sub);

// The launch operations of the command nodes: each subscribes to the client's broadcast,
// starts its procedure as a task in the client's command slot (aborting the one there) and
// returns the receiver of the procedure's result.
namespace spawn_px4_command {
CommandReceiver arm_disarm(const std::shared_ptr<Gcs>& gcs, bool arm);
CommandReceiver takeoff(const std::shared_ptr<Gcs>& gcs);
CommandReceiver land(const std::shared_ptr<Gcs>& gcs);
CommandReceiver return_to_launch(const std::shared_ptr<Gcs>& gcs);
CommandReceiver reposition(const std::shared_ptr<Gcs>& gcs, float latitude, float longitude, float altitude);
CommandReceiver reposition_enu(const std::shared_ptr<Gcs>& gcs, float x, float y, float z);
CommandReceiver orbit(const std::shared_ptr<Gcs>& gcs, float latitude, float longitude, float altitude, float radius);
CommandReceiver orbit_enu(const std::shared_ptr<Gcs>& gcs, float x, float y, float z, float radius);
CommandReceiver hover(const std::shared_ptr<Gcs>& gcs);
}  // namespace spawn_px4_command

}  // namespace drone_commons::mavlink::gcs
