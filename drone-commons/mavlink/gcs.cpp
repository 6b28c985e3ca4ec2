/*
 * Client side of a MAVLink link to one PX4 vehicle: it binds to the first system that sends a
 * heartbeat, turns that system's messages into handler calls and flies it with commands. Each
 * datagram is decoded, its messages go through handle_message, and from there out on a broadcast
 * that the waiting coroutines subscribe to. Acknowledgements are also kept in a ring, written
 * before the broadcast, so that a waiter that lagged can still find its answer. The run_
 * procedures chain commands and waits into whole manoeuvres. The launch functions subscribe first,
 * then start a procedure as the single current task, aborting the one before.
 */
#include "drone-commons/mavlink/gcs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "drone-commons/geodetic.hpp"
#include "drone-commons/numeric.hpp"
#include "support/log.hpp"
#include "support/text/number.hpp"

namespace drone_commons::mavlink::gcs {

namespace asio = boost::asio;
namespace log = support::log;
namespace common = md::common;
using base::debug_text_of;
using common::MavCmd;
using common::MessageKind;
using support::text::display_f32;

namespace {

// MAVLink commands read a NaN parameter as not given, which leaves the value to the vehicle.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr double degrees_to_radians = 3.141592653589793 / 180.0;
constexpr std::uint8_t armed_flag = 0x80;  // MAV_MODE_FLAG_SAFETY_ARMED

// Both ids in one word, so that a single atomic load gives a matching pair. Bit 16 marks the word
// as set: system 1, component 1 gives 0x10101, and even 0:0 gives 0x10000, so plain 0 can mean
// that no vehicle is known yet.
constexpr std::uint32_t pack_target(std::uint8_t system_id, std::uint8_t component_id) noexcept {
    return 0x10000u | (std::uint32_t{system_id} << 8) | component_id;
}

// Runs `step`; abandons it with "deadline has elapsed" after command_step_limit on the
// client's clock.
template <class T>
asio::awaitable<support::Result<T>> within_limit(const Gcs& gcs, asio::awaitable<support::Result<T>> step) {
    using namespace asio::experimental::awaitable_operators;
    // The limit is a point on the client's clock, not on the system's, so the time a step gets
    // follows that clock.
    ModelClock& clock = gcs.clock();
    const ModelClock::Duration limit = clock.now() + command_step_limit;
    auto expiry = clock.wait_until(limit);
    // The operator waits for one side to complete and cancels the other. A step that completes
    // with an error Result has still completed, so its own error is returned at once and does not
    // become a timeout. Giving up on a step does not take back a command already sent.
    std::variant<support::Result<T>, std::monostate> first = co_await (std::move(step) || std::move(expiry));
    if (first.index() == 1) co_return support::fail("deadline has elapsed");
    co_return std::get<0>(std::move(first));
}

// Never ends by itself: an accepted orbit keeps its procedure here until it is aborted.
asio::awaitable<void> stay_active() {
    // A timer set to the largest time point never expires, so this wait ends only by cancellation.
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
}

// Degrees and metres from the message's integers, which count 1e-7 degrees and millimetres: an alt
// of 488125 becomes 488.125 m.
PositionFix position_fix(const common::GlobalPositionInt& m) noexcept {
    return {static_cast<float>(m.lat) / 1e7f, static_cast<float>(m.lon) / 1e7f, static_cast<float>(m.alt) / 1000.0f};
}

// The point at (east, north, up) metres from `fix`, narrowed to single precision.
PositionFix offset_from(const PositionFix& fix, float east, float north, float up) noexcept {
    // PositionFix holds degrees and Geodetic holds radians, so the angles are converted on the way
    // in and back again on the way out. The calculation between them is done in double precision.
    const geodetic::Geodetic reference{fix.latitude * degrees_to_radians, fix.longitude * degrees_to_radians,
                                       fix.altitude};
    const geodetic::Geodetic p = geodetic::enu_to_geodetic({east, north, up}, reference);
    return {static_cast<float>(p.latitude / degrees_to_radians), static_cast<float>(p.longitude / degrees_to_radians),
            static_cast<float>(p.height)};
}

// Fills the seven numbered parameters in order, so params[0] is param1. Commands with a place put
// latitude, longitude and altitude in params[4] to params[6]. A confirmation of 0 marks a first
// transmission.
common::CommandLong command_long(VehicleId target, MavCmd command, std::array<float, 7> params) noexcept {
    common::CommandLong m{};
    m.target_system = target.system_id;
    m.target_component = target.component_id;
    m.command = command;
    m.confirmation = 0;
    m.param1 = params[0];
    m.param2 = params[1];
    m.param3 = params[2];
    m.param4 = params[3];
    m.param5 = params[4];
    m.param6 = params[5];
    m.param7 = params[6];
    return m;
}

// The answer of a command asked for before any heartbeat has set the target.
CommandResult peer_not_set() { return support::fail("peer system not set"); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The client

Gcs::Gcs(std::shared_ptr<UdpSocket> socket, SocketAddress peer)
    : endpoint_(gcs_system_id, gcs_component_id, std::move(socket), peer),
      // the receiver made with the channel goes at once: the broadcast starts without subscribers
      broadcast_(support::async::Broadcast<common::CommonMessage>::channel(broadcast_capacity).first) {}

Gcs::~Gcs() {
    // A procedure task holds the client until it is done with it: the one in the slot has ended
    // or is about to, and needs no abort (which would post to a runtime that may be going away).
    if (current_command_) current_command_->detach();
}

// Shared ownership is required: each launched procedure holds its own reference to the client
// while it runs.
std::shared_ptr<Gcs> gcs_new(std::shared_ptr<UdpSocket> socket, SocketAddress peer) {
    return std::make_shared<Gcs>(std::move(socket), peer);
}

// The narrowing casts drop the marker bit: 0x10101 gives component 1 from the low byte and system
// 1 from the next. The acquire load pairs with the release store made at the first heartbeat.
std::optional<VehicleId> Gcs::target() const noexcept {
    const std::uint32_t t = target_.load(std::memory_order_acquire);
    if (t == 0) return std::nullopt;
    return VehicleId{static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t)};
}

// Runs on the receiving loop, in a fixed order: filter by sender, update state and call the
// handler, then broadcast. A waiter woken by the broadcast therefore finds the target and the
// acknowledgement record already up to date. Until a target is set, messages from any sender pass,
// but only a heartbeat can set it.
void Gcs::handle_message(std::uint8_t system_id, std::uint8_t component_id, const common::CommonMessage& message) {
    const std::uint32_t target = target_.load(std::memory_order_acquire);
    // System and component must both match. With 1:1 as the target, a message from 1:100 (0x10164
    // against 0x10101) is dropped here and reaches neither the handlers nor the broadcast.
    if (target != 0 && target != pack_target(system_id, component_id)) {
        log::debug(log_target, "message from unknown system: {}:{}", system_id, component_id);
        return;
    }
    switch (message.kind()) {
        case MessageKind::Heartbeat: {
            const auto& m = *message.get_if<common::Heartbeat>();
            // Seen first: whoever learns of the vehicle, through target() or the handler, finds
            // the link connected.
            endpoint_.mark_peer_seen();
            // The first heartbeat decides the target for the life of the client; later ones find
            // it set and leave it alone.
            if (target == 0) target_.store(pack_target(system_id, component_id), std::memory_order_release);
            if (on_heartbeat_) {
                on_heartbeat_(system_id, common::raw(m.type_), m.base_mode.raw(), m.custom_mode,
                              common::raw(m.system_status));
            }
            break;
        }
        case MessageKind::GpsRawInt:
            if (on_gps_raw_int_) on_gps_raw_int_(message.get_if<common::GpsRawInt>()->satellites_visible);
            break;
        case MessageKind::BatteryStatus: {
            // MAVLink sends -1 when the charge is not known, so negative values are not reported
            // to the handler.
            const std::int8_t remaining = message.get_if<common::BatteryStatus>()->battery_remaining;
            if (on_battery_status_ && remaining >= 0) on_battery_status_(remaining);
            break;
        }
        case MessageKind::Attitude:
            if (on_attitude_) {
                const auto& m = *message.get_if<common::Attitude>();
                on_attitude_(m.roll, m.pitch, m.yaw, m.rollspeed, m.pitchspeed, m.yawspeed);
            }
            break;
        case MessageKind::GlobalPositionInt:
            if (on_global_position_int_) {
                const auto& m = *message.get_if<common::GlobalPositionInt>();
                const PositionFix fix = position_fix(m);
                // Velocities arrive in cm/s and the heading in hundredths of a degree. The handler
                // gets the length of the whole velocity vector, climb included: 300, 400 and 0
                // become 3, 4 and 0 m/s and give a speed of 5 m/s.
                const float vx = static_cast<float>(m.vx) / 100.0f;
                const float vy = static_cast<float>(m.vy) / 100.0f;
                const float vz = static_cast<float>(m.vz) / 100.0f;
                on_global_position_int_(fix.latitude, fix.longitude, fix.altitude, std::sqrt(vx * vx + vy * vy + vz * vz),
                                        static_cast<float>(m.hdg) / 100.0f);
            }
            break;
        case MessageKind::LocalPositionNed:
            if (on_local_position_ned_) {
                const auto& m = *message.get_if<common::LocalPositionNed>();
                on_local_position_ned_(m.x, m.y, m.z, m.vx, m.vy, m.vz);
            }
            break;
        case MessageKind::LinkNodeStatus:
            if (on_link_node_status_) {
                const auto& m = *message.get_if<common::LinkNodeStatus>();
                on_link_node_status_(m.messages_sent, m.messages_received);
            }
            break;
        case MessageKind::Statustext:
            // The status text handler gets the reassembled text, while the broadcast below still
            // carries each chunk as it came.
            endpoint_.handle_status_text(*message.get_if<common::Statustext>());
            break;
        case MessageKind::CommandAck: {
            const auto& m = *message.get_if<common::CommandAck>();
            if (log::enabled(log::Level::debug, log_target))
                log::debug(log_target, "command ack {}: {}", debug_text_of(m.command), debug_text_of(m.result));
            std::lock_guard lock(acks_mutex_);  // recorded before the broadcast wakes its waiters
            // ack_count_ counts every acknowledgement and is never wound back, so it gives both
            // the slot to write and the marks handed out by ack_mark. Once the ring is full the
            // oldest entry is overwritten: in a ring of 16, the 17th would go to slot 0. The lock
            // ends with this case, before the broadcast, so a woken waiter does not find it held
            // here.
            acks_[ack_count_ % acks_.size()] = {m.command, m.result};
            ++ack_count_;
            break;
        }
        // Telemetry that a PX4 vehicle sends and the client does not use.
        case MessageKind::EscStatus:
        case MessageKind::EscInfo:
        case MessageKind::OpenDroneIdSystem:
        case MessageKind::PositionTargetGlobalInt:
        case MessageKind::VfrHud:
        case MessageKind::SysStatus:
        case MessageKind::AttitudeTarget:
        case MessageKind::CurrentMode:
        case MessageKind::Event:
        case MessageKind::PositionTargetLocalNed:
        case MessageKind::Altitude:
        case MessageKind::EstimatorStatus:
        case MessageKind::MissionCurrent:
        case MessageKind::ScaledPressure:
        // It has no handler, but the broadcast takes it to wait_landed_state, which reads the
        // landed state from it.
        case MessageKind::ExtendedSysState:
        case MessageKind::OpenDroneIdLocation:
        case MessageKind::TimeEstimateToTarget:
        case MessageKind::AttitudeQuaternion:
        case MessageKind::HomePosition:
        case MessageKind::ServoOutputRaw:
            break;
        // Other kinds are only logged, and the text is built only when debug logging is on. They
        // are broadcast like the rest.
        default:
            if (log::enabled(log::Level::debug, log_target))
                log::debug(log_target, "unexpected message: {}", debug_text_of(message));
            break;
    }
    (void)broadcast_.send(message);  // without subscribers the message is simply dropped
}

// A datagram may hold several frames. Each is handled before the next is decoded, so a heartbeat
// early in a datagram already sets the target for the frames behind it.
void Gcs::handle_datagram(std::span<const std::uint8_t> bytes) {
    base::FrameReader reader(bytes);
    while (auto received = endpoint_.decode_next_message(reader))
        handle_message(received->frame.system_id, received->frame.component_id, received->message);
}

// Stops the local procedure only. Nothing is sent to the vehicle, which goes on with whatever it
// has accepted.
void Gcs::abort_current_command() {
    // Declared before the lock so that it is destroyed after it: the handle is let go with the
    // mutex already free.
    std::optional<support::async::JoinHandle<void>> task;
    std::lock_guard lock(current_command_mutex_);
    task = std::exchange(current_command_, std::nullopt);
    if (task) task->abort();
}

// A procedure that ends by itself leaves its handle in the slot, so a filled slot alone does not
// mean that one is running.
bool Gcs::command_running() const {
    std::lock_guard lock(current_command_mutex_);
    return current_command_ && !current_command_->is_finished();
}

void Gcs::replace_current_command(asio::awaitable<void> task) {
    // Outlives the lock below, so the old handle is dropped after the mutex is released.
    std::optional<support::async::JoinHandle<void>> previous;
    // Started under the lock: on another thread the task may send its command and be answered
    // at once, and whoever asks `command_running` meanwhile must find it here. The spawn only
    // queues the task on a strand of its own, and nothing the task runs takes this lock.
    std::lock_guard lock(current_command_mutex_);
    // The new task is queued before the old one is aborted, so the two can overlap for a moment.
    // Each has its own subscription, so neither takes messages from the other.
    previous = std::exchange(current_command_, support::async::spawn(endpoint_.socket()->get_executor(), std::move(task)));
    if (previous) previous->abort();
}

// Taken before a command is sent and passed to ack_since later, so that only acknowledgements
// recorded after this point count.
Gcs::AckMark Gcs::ack_mark() const {
    std::lock_guard lock(acks_mutex_);
    return ack_count_;
}

// Returns the oldest acknowledgement of `command` recorded at or after `since`, or none. Entries
// already overwritten are passed over: with a ring of 16 and a count of 20, the oldest kept is
// number 4, so a `since` of 2 starts at 4 and a `since` of 18 looks at 18 and 19 only.
std::optional<common::MavResult> Gcs::ack_since(MavCmd command, AckMark since) const {
    std::lock_guard lock(acks_mutex_);
    const AckMark kept_from = ack_count_ > acks_.size() ? ack_count_ - acks_.size() : 0;
    for (AckMark n = std::max(since, kept_from); n < ack_count_; ++n) {
        const Ack& ack = acks_[n % acks_.size()];
        if (ack.command == command) return ack.result;
    }
    return std::nullopt;
}

namespace {

// Takes the receiver by value so that the coroutine owns it, and the CommandReceiver may go before
// the wait is over. No value means that the task ended without sending one, as when it is aborted.
asio::awaitable<CommandResult> receive_result(support::async::Oneshot<CommandResult>::Receiver rx) {
    std::optional<CommandResult> result = co_await rx.recv();
    if (!result) co_return support::fail("channel closed");
    co_return std::move(*result);
}

}  // namespace

// Moves the receiver out, so the result can be waited for only once.
asio::awaitable<CommandResult> CommandReceiver::recv() { return receive_result(std::move(rx_)); }

// ---------------------------------------------------------------------------------------------
// Single commands

namespace {

// `sub` must have been subscribed before the send. The mark is taken before it too: if it were
// taken afterwards, an answer recorded in between would lie before the mark and the wait would
// miss it. The client and `sub` are held by reference and must outlive the awaitable.
asio::awaitable<CommandResult> send_then_wait_ack(const Gcs& gcs, asio::awaitable<void> send, Subscription& sub,
                                                  MavCmd command) {
    const Gcs::AckMark since = gcs.ack_mark();  // an acknowledgement counted so far answers an earlier command
    co_await std::move(send);
    co_return co_await wait_command_ack(gcs, sub, command, since);
}

// Lets the command functions, which are not coroutines themselves, return a result that is already
// known.
asio::awaitable<CommandResult> ready(CommandResult result) { co_return result; }

}  // namespace

// Deliberately not a coroutine: an asio coroutine runs nothing until it is awaited, and by then
// the caller's local message would be gone. The sequence number is therefore used up at this call,
// even if the result is never awaited.
asio::awaitable<CommandResult> Gcs::command(Subscription& sub, const md::DialectMessage& message, MavCmd command) {
    // framed here, so that `message` may go before the send is awaited
    return send_then_wait_ack(*this, endpoint_.send_message(message), sub, command);
}

asio::awaitable<CommandResult> Gcs::arm(Subscription& sub, bool arm) {
    const auto target = this->target();
    if (!target) return ready(peer_not_set());
    log::debug(log_target, "sending arm={} command", arm);
    // param1 is 1 to arm and 0 to disarm; param2 at 0 leaves the vehicle's own checks in force.
    const common::Sendable m(command_long(*target, MavCmd::ComponentArmDisarm, {arm ? 1.0f : 0.0f, 0, 0, 0, 0, 0, 0}));
    return command(sub, m, MavCmd::ComponentArmDisarm);
}

asio::awaitable<CommandResult> Gcs::takeoff(Subscription& sub) {
    const auto target = this->target();
    if (!target) return ready(peer_not_set());
    log::debug(log_target, "sending takeoff command");
    // The NaNs leave yaw, position and altitude to the vehicle.
    const common::Sendable m(command_long(*target, MavCmd::NavTakeoff, {-1.0f, 0, 0, nan, nan, nan, nan}));
    return command(sub, m, MavCmd::NavTakeoff);
}

asio::awaitable<CommandResult> Gcs::land(Subscription& sub) {
    const auto target = this->target();
    if (!target) return ready(peer_not_set());
    log::debug(log_target, "sending land command");
    // With yaw, position and altitude not given, the vehicle lands where it is.
    const common::Sendable m(command_long(*target, MavCmd::NavLand, {0, 0, 0, nan, nan, nan, nan}));
    return command(sub, m, MavCmd::NavLand);
}

asio::awaitable<CommandResult> Gcs::return_to_launch(Subscription& sub) {
    const auto target = this->target();
    if (!target) return ready(peer_not_set());
    log::debug(log_target, "sending return to launch command");
    const common::Sendable m(command_long(*target, MavCmd::NavReturnToLaunch, {0, 0, 0, 0, 0, 0, 0}));
    return command(sub, m, MavCmd::NavReturnToLaunch);
}

asio::awaitable<CommandResult> Gcs::reposition(Subscription& sub, float latitude, float longitude, float altitude) {
    const auto target = this->target();
    if (!target) return ready(peer_not_set());
    log::debug(log_target, "sending reposition command to {}, {}, {}", display_f32(latitude), display_f32(longitude),
               display_f32(altitude));
    // Sent as COMMAND_INT, whose x and y are integers. The Global frame takes the altitude above
    // mean sea level, as the vehicle's position reports give it.
    common::CommandInt m{};
    m.target_system = target->system_id;
    m.target_component = target->component_id;
    m.frame = common::MavFrame::Global;
    m.command = MavCmd::DoReposition;
    m.current = 0;
    m.autocontinue = 0;
    m.param1 = -1.0f;  // the vehicle's default ground speed
    m.param2 = 1.0f;   // MAV_DO_REPOSITION_FLAGS_CHANGE_MODE
    m.param3 = 0.0f;   // no loiter radius
    m.param4 = nan;    // keep the yaw behaviour
    // x and y count 1e-7 degrees: 47.5 becomes 475000000. The largest longitude, 180, becomes
    // 1800000000 and still fits the 32-bit range.
    m.x = saturating_cast<std::int32_t>(latitude * 1e7f);
    m.y = saturating_cast<std::int32_t>(longitude * 1e7f);
    m.z = altitude;
    const common::Sendable message(m);
    return command(sub, message, MavCmd::DoReposition);
}

asio::awaitable<CommandResult> Gcs::orbit(Subscription& sub, float latitude, float longitude, float altitude,
                                          float radius) {
    const auto target = this->target();
    if (!target) return ready(peer_not_set());
    log::debug(log_target, "sending orbit command to {}, {}, {}, radius={}", display_f32(latitude),
               display_f32(longitude), display_f32(altitude), display_f32(radius));
    // param2 NaN: default speed; param3 5: ORBIT_YAW_BEHAVIOUR_UNCHANGED; param4 NaN: default orbits
    const common::Sendable m(
        command_long(*target, MavCmd::DoOrbit, {radius, nan, 5.0f, nan, latitude, longitude, altitude}));
    return command(sub, m, MavCmd::DoOrbit);
}

asio::awaitable<CommandResult> Gcs::hover(Subscription& sub) {
    const auto target = this->target();
    if (!target) return ready(peer_not_set());
    log::debug(log_target, "sending hover command");
    // a reposition to NaN is one to the current position
    const common::Sendable m(command_long(*target, MavCmd::DoReposition, {-1.0f, 1.0f, 0.0f, nan, nan, nan, nan}));
    // The acknowledgement names the same command as that of reposition; the mark taken before the
    // send keeps an answer recorded earlier from counting for this one.
    return command(sub, m, MavCmd::DoReposition);
}

// ---------------------------------------------------------------------------------------------
// Waits

asio::awaitable<CommandResult> wait_command_ack(const Gcs& gcs, Subscription& sub, MavCmd command,
                                                Gcs::AckMark since) {
    // Received messages only wake this loop; the answer is read from the client's record. An
    // acknowledgement of another command finds no match there and the wait goes on. There is no
    // limit of its own: callers wrap it in within_limit.
    for (;;) {
        auto received = co_await sub.recv();
        // Every acknowledgement is recorded before it is broadcast, so only one received or one
        // among the messages lost to a lag can change what the record answers.
        if (!received && received.error().kind == support::async::BroadcastError::Kind::closed)
            co_return support::fail(received.error().message());
        if (received && received->kind() != MessageKind::CommandAck) continue;
        const std::optional<common::MavResult> result = gcs.ack_since(command, since);
        if (!result) continue;
        if (*result == common::MavResult::Accepted) co_return CommandResult{};
        co_return support::fail("command failed: " + debug_text_of(*result));
    }
}

// The target is checked only after a message has come in, so a vehicle that is known but silent
// does not pass. The first heartbeat is enough, since the target is stored before that message is
// broadcast.
asio::awaitable<CommandResult> wait_peer(const Gcs& gcs, Subscription& sub) {
    for (;;) {
        auto received = co_await sub.recv_skipping_lag();
        if (!received) co_return support::fail(received.error().message());
        if (gcs.target()) co_return CommandResult{};
    }
}

namespace {

// The next HEARTBEAT's armed flag, or the receive error.
asio::awaitable<support::Result<bool>> next_armed_state(Subscription& sub) {
    for (;;) {
        auto received = co_await sub.recv_skipping_lag();
        if (!received) co_return support::fail(received.error().message());
        if (const auto* hb = received->get_if<common::Heartbeat>())
            co_return (hb->base_mode.raw() & armed_flag) != 0;
    }
}

}  // namespace

// Waits for the vehicle to report the state in a heartbeat, which an accepted arm command alone
// does not show.
asio::awaitable<CommandResult> wait_armed(Subscription& sub, bool armed) {
    for (;;) {
        support::Result<bool> state = co_await next_armed_state(sub);
        if (!state) co_return support::fail(std::move(state).error());
        if (*state == armed) co_return CommandResult{};
    }
}

// Sends the arm command only when the next heartbeat shows the vehicle disarmed, then waits until
// a heartbeat confirms it. In run_takeoff all of this shares one time limit.
asio::awaitable<CommandResult> ensure_armed(Gcs& gcs, Subscription& sub) {
    support::Result<bool> state = co_await next_armed_state(sub);
    if (!state) co_return support::fail(std::move(state).error());
    if (*state) co_return CommandResult{};
    CommandResult armed = co_await gcs.arm(sub, true);
    if (!armed) co_return armed;
    co_return co_await wait_armed(sub, true);
}

asio::awaitable<support::Result<PositionFix>> wait_global_position(Subscription& sub) {
    for (;;) {
        auto received = co_await sub.recv_skipping_lag();
        if (!received) co_return support::fail(received.error().message());
        if (const auto* m = received->get_if<common::GlobalPositionInt>()) co_return position_fix(*m);
    }
}

// A vehicle already in `state` ends the wait with its next report. There is no time limit here.
asio::awaitable<CommandResult> wait_landed_state(Subscription& sub, common::MavLandedState state) {
    for (;;) {
        auto received = co_await sub.recv_skipping_lag();
        if (!received) co_return support::fail(received.error().message());
        const auto* m = received->get_if<common::ExtendedSysState>();
        if (m != nullptr && m->landed_state == state) co_return CommandResult{};
    }
}

asio::awaitable<CommandResult> wait_arrival(Subscription& sub, PositionFix target) {
    for (;;) {
        support::Result<PositionFix> fix = co_await wait_global_position(sub);
        if (!fix) co_return support::fail(std::move(fix).error());
        const double horizontal = geodetic::haversine_distance(fix->latitude, fix->longitude, target.latitude,
                                                               target.longitude);
        const double vertical = std::abs(fix->altitude - target.altitude);
        // The two distances are added, which is stricter than testing each: 0.06 m across and 0.03
        // m up counts as arrived, 0.08 m and 0.05 m does not.
        if (horizontal + vertical < 0.1) co_return CommandResult{};
    }
}

// ---------------------------------------------------------------------------------------------
// Procedures. Each step's first error ends the procedure; [5 s] steps go through within_limit.

asio::awaitable<CommandResult> run_arm_disarm(Gcs& gcs, Subscription& sub, bool arm) {
    // Each of the three steps has its own limit, so the whole may take up to three times
    // command_step_limit. gcs.arm reads the target when called, not when awaited, so it must be
    // called after wait_peer has succeeded.
    auto peer = wait_peer(gcs, sub);
    CommandResult r = co_await within_limit(gcs, std::move(peer));
    if (!r) co_return r;
    auto command = gcs.arm(sub, arm);
    r = co_await within_limit(gcs, std::move(command));
    if (!r) co_return r;
    auto state = wait_armed(sub, arm);
    co_return co_await within_limit(gcs, std::move(state));
}

asio::awaitable<CommandResult> run_takeoff(Gcs& gcs, Subscription& sub) {
    auto peer = wait_peer(gcs, sub);
    CommandResult r = co_await within_limit(gcs, std::move(peer));
    if (!r) co_return r;
    // The takeoff goes before the arming, so a refused takeoff leaves a disarmed vehicle disarmed.
    // The climb itself is waited for without a limit.
    auto command = gcs.takeoff(sub);
    r = co_await within_limit(gcs, std::move(command));
    if (!r) co_return r;
    auto armed = ensure_armed(gcs, sub);
    r = co_await within_limit(gcs, std::move(armed));
    if (!r) co_return r;
    co_return co_await wait_landed_state(sub, common::MavLandedState::InAir);
}

asio::awaitable<CommandResult> run_land(Gcs& gcs, Subscription& sub) {
    // No wait for a peer here: without a known vehicle this fails at once with "peer system not
    // set". Only the acknowledgement is limited in time, not the descent.
    auto command = gcs.land(sub);
    CommandResult r = co_await within_limit(gcs, std::move(command));
    if (!r) co_return r;
    co_return co_await wait_landed_state(sub, common::MavLandedState::OnGround);
}

asio::awaitable<CommandResult> run_return_to_launch(Gcs& gcs, Subscription& sub) {
    auto command = gcs.return_to_launch(sub);
    CommandResult r = co_await within_limit(gcs, std::move(command));
    if (!r) co_return r;
    co_return co_await wait_landed_state(sub, common::MavLandedState::OnGround);
}

asio::awaitable<CommandResult> run_reposition(Gcs& gcs, Subscription& sub, float latitude, float longitude,
                                              float altitude) {
    auto command = gcs.reposition(sub, latitude, longitude, altitude);
    CommandResult r = co_await within_limit(gcs, std::move(command));
    if (!r) co_return r;
    // Arrival is measured against the same values that were sent. The flight has no time limit and
    // ends on arrival, a receive error or an abort.
    const PositionFix target{latitude, longitude, altitude};
    co_return co_await wait_arrival(sub, target);
}

asio::awaitable<CommandResult> run_reposition_enu(Gcs& gcs, Subscription& sub, float x, float y, float z) {
    auto position = wait_global_position(sub);
    support::Result<PositionFix> fix = co_await within_limit(gcs, std::move(position));
    if (!fix) co_return support::fail(std::move(fix).error());
    // x, y and z are metres east, north and up from the first position reported after the launch.
    // The target is worked out once, so it does not move with the vehicle.
    const PositionFix target = offset_from(*fix, x, y, z);
    auto command = gcs.reposition(sub, target.latitude, target.longitude, target.altitude);
    CommandResult r = co_await within_limit(gcs, std::move(command));
    if (!r) co_return r;
    co_return co_await wait_arrival(sub, target);
}

asio::awaitable<CommandResult> run_orbit(Gcs& gcs, Subscription& sub, float latitude, float longitude, float altitude,
                                         float radius) {
    auto command = gcs.orbit(sub, latitude, longitude, altitude, radius);
    CommandResult r = co_await within_limit(gcs, std::move(command));
    if (!r) co_return r;
    // Success is never returned: the task stays current, so command_running() keeps answering true
    // until an abort or another launch. The caller's receiver gets a result only if the command
    // fails.
    co_await stay_active();
    co_return r;
}

asio::awaitable<CommandResult> run_orbit_enu(Gcs& gcs, Subscription& sub, float x, float y, float z, float radius) {
    auto position = wait_global_position(sub);
    support::Result<PositionFix> fix = co_await within_limit(gcs, std::move(position));
    if (!fix) co_return support::fail(std::move(fix).error());
    // The offset places the centre of the circle, not the vehicle: 0, 0, 0 puts the centre at the
    // reported position.
    const PositionFix centre = offset_from(*fix, x, y, z);
    auto command = gcs.orbit(sub, centre.latitude, centre.longitude, centre.altitude, radius);
    CommandResult r = co_await within_limit(gcs, std::move(command));
    if (!r) co_return r;
    co_await stay_active();
    co_return r;
}

asio::awaitable<CommandResult> run_hover(Gcs& gcs, Subscription& sub) {
    // Done once accepted; there is no target position whose arrival could be waited for.
    auto command = gcs.hover(sub);
    co_return co_await within_limit(gcs, std::move(command));
}

// ---------------------------------------------------------------------------------------------
// Launching

namespace {

// One set of arguments for all procedures, so that Procedure can be a plain function pointer. a, b
// and c carry latitude, longitude and altitude or x, y and z; d carries the orbit radius. What a
// procedure does not use stays at its default.
struct CommandParams {
    bool arm = false;
    float a = 0, b = 0, c = 0, d = 0;
};
using Procedure = asio::awaitable<CommandResult> (*)(Gcs&, Subscription&, const CommandParams&);

// Everything is taken by value and lives in the coroutine, because launch returns while the task
// may not have begun. The procedure gets references to these copies.
asio::awaitable<void> command_task(std::shared_ptr<Gcs> gcs, Subscription sub,
                                   support::async::Oneshot<CommandResult>::Sender result, Procedure procedure,
                                   CommandParams params) {
    CommandResult r = co_await procedure(*gcs, sub, params);
    // The client and the subscription are released before the result is sent, so whoever receives
    // it no longer finds this task holding either. If this was the last reference, the client is
    // destroyed here, inside its own task, which is why its destructor detaches the handle.
    gcs.reset();
    { Subscription done = std::move(sub); }
    result.send(std::move(r));  // dropped when the caller stopped waiting
}

CommandReceiver launch(const std::shared_ptr<Gcs>& gcs, Procedure procedure, CommandParams params) {
    Subscription sub = gcs->subscribe();  // before anything is sent: the acknowledgement is seen
    auto [tx, rx] = support::async::Oneshot<CommandResult>::channel();
    // Replaces any procedure still running. Errors of the new one, even a missing vehicle, come
    // through the returned receiver, not from this call.
    gcs->replace_current_command(command_task(gcs, std::move(sub), std::move(tx), procedure, params));
    return CommandReceiver(std::move(rx));
}

}  // namespace

namespace spawn_px4_command {

CommandReceiver arm_disarm(const std::shared_ptr<Gcs>& gcs, bool arm) {
    // The lambda captures nothing, so it converts to the Procedure pointer; its arguments travel
    // in CommandParams.
    return launch(
        gcs, [](Gcs& g, Subscription& s, const CommandParams& p) { return run_arm_disarm(g, s, p.arm); }, {arm});
}

CommandReceiver takeoff(const std::shared_ptr<Gcs>& gcs) {
    return launch(gcs, [](Gcs& g, Subscription& s, const CommandParams&) { return run_takeoff(g, s); }, {});
}

CommandReceiver land(const std::shared_ptr<Gcs>& gcs) {
    return launch(gcs, [](Gcs& g, Subscription& s, const CommandParams&) { return run_land(g, s); }, {});
}

CommandReceiver return_to_launch(const std::shared_ptr<Gcs>& gcs) {
    return launch(gcs, [](Gcs& g, Subscription& s, const CommandParams&) { return run_return_to_launch(g, s); }, {});
}

CommandReceiver reposition(const std::shared_ptr<Gcs>& gcs, float latitude, float longitude, float altitude) {
    // The leading false fills `arm`, which this procedure does not read, so that the coordinates
    // land in a, b and c.
    return launch(
        gcs,
        [](Gcs& g, Subscription& s, const CommandParams& p) { return run_reposition(g, s, p.a, p.b, p.c); },
        {false, latitude, longitude, altitude});
}

CommandReceiver reposition_enu(const std::shared_ptr<Gcs>& gcs, float x, float y, float z) {
    return launch(
        gcs,
        [](Gcs& g, Subscription& s, const CommandParams& p) { return run_reposition_enu(g, s, p.a, p.b, p.c); },
        {false, x, y, z});
}

CommandReceiver orbit(const std::shared_ptr<Gcs>& gcs, float latitude, float longitude, float altitude, float radius) {
    return launch(
        gcs,
        [](Gcs& g, Subscription& s, const CommandParams& p) { return run_orbit(g, s, p.a, p.b, p.c, p.d); },
        {false, latitude, longitude, altitude, radius});
}

CommandReceiver orbit_enu(const std::shared_ptr<Gcs>& gcs, float x, float y, float z, float radius) {
    return launch(
        gcs,
        [](Gcs& g, Subscription& s, const CommandParams& p) { return run_orbit_enu(g, s, p.a, p.b, p.c, p.d); },
        {false, x, y, z, radius});
}

CommandReceiver hover(const std::shared_ptr<Gcs>& gcs) {
    // As with any launch, this ends the procedure of a running orbit, which would otherwise stay
    // current.
    return launch(gcs, [](Gcs& g, Subscription& s, const CommandParams&) { return run_hover(g, s); }, {});
}

}  // namespace spawn_px4_command

}  // namespace drone_commons::mavlink::gcs
