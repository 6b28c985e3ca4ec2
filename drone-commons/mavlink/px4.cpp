/*
 * Plays the vehicle end of a PX4 MAVLink link: it turns received messages into calls on a Vehicle
 * and sends that vehicle's state back as telemetry. A datagram is decoded frame by frame, and each
 * message is executed and answered before the next is read. The telemetry senders work
 * independently of that path: each reads the vehicle, converts its radians, metres and
 * north-east-down axes to the units of the wire fields, and sends one message after another. Both
 * directions share one endpoint, base_, which does the sending and keeps the link counters. The
 * helpers in the unnamed namespace hold the conversions, the command dispatch and the fixed
 * tables.
 */
#include "drone-commons/mavlink/px4.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "drone-commons/numeric.hpp"
#include "support/log.hpp"
#include "support/text/number.hpp"

namespace drone_commons::mavlink::px4 {

namespace asio = boost::asio;
namespace log = support::log;
namespace common = md::common;
using base::debug_text_of;
using common::MavCmd;
using common::MessageKind;

namespace {

// Several float fields use NaN for "not known" or "not set", where a zero would read as a real
// measurement.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float degrees_per_radian = 57.29578f;
constexpr float radians_per_degree = 0.017453292f;
constexpr std::uint8_t result_accepted = 0;     // MAV_RESULT_ACCEPTED
constexpr std::uint8_t result_unsupported = 3;  // MAV_RESULT_UNSUPPORTED
constexpr std::uint8_t param_int32 = 6;         // MAV_PARAM_TYPE_INT32
constexpr std::uint8_t param_real32 = 9;        // MAV_PARAM_TYPE_REAL32

// ------------------------------------------------------------------------------------------
// Clocks and unit conversions of the telemetry

std::chrono::nanoseconds since_unix_epoch() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    // A clock before the epoch cannot be expressed in the time fields: it reads as the epoch.
    return std::max(std::chrono::nanoseconds(d), std::chrono::nanoseconds::zero());
}

// Wall-clock time, which can jump when the system clock is adjusted; fields that count from boot
// use boot_millis instead.
std::uint64_t unix_micros() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since_unix_epoch()).count());
}

std::uint32_t boot_millis(Clock::time_point boot_time) {
    const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - boot_time);
    return static_cast<std::uint32_t>(d.count());  // wraps
}

// Degrees × 10^7 of an angle in radians, computed in single precision.
std::int32_t deg_e7(float angle) { return saturating_cast<std::int32_t>(angle * degrees_per_radian * 10000000.0f); }

// Millimetres for the integer altitude fields: 12.5 m gives 12500.
std::int32_t mm(float metres) { return saturating_cast<std::int32_t>(metres * 1000.0f); }

// Maps an angle in radians to degrees from 0 upwards, for compass fields: -90 degrees gives 270,
// 90 stays 90. It adds a single turn, so the input must lie above -360 degrees, which holds for
// the atan2 results passed here.
float heading360(float angle) {
    const float degrees = angle * degrees_per_radian;
    return degrees < 0.0f ? degrees + 360.0f : degrees;
}

// The intrinsic x-y-z Euler angles of q: q rotates about x by roll, then about the new y by
// pitch, then about the new z by yaw.
struct Euler {
    float roll, pitch, yaw;
};
// Reads the angles from five elements of the rotation matrix of q, which must be a unit
// quaternion. For a pure yaw of 90 degrees, w = z = 0.7071, so r00 = 0 and r01 = -1, and yaw =
// atan2(1, 0) = 90 degrees. Rounding can carry r02, the sine of pitch, slightly past 1, where asin
// would return NaN; the clamp prevents that. Near a pitch of 90 degrees the arguments of both
// atan2 calls approach zero, and roll and yaw can no longer be told apart.
Euler euler_xyz(const Quaternion& q) {
    const float r00 = 1.0f - 2.0f * (q.y * q.y + q.z * q.z);
    const float r01 = 2.0f * (q.x * q.y - q.w * q.z);
    const float r02 = 2.0f * (q.x * q.z + q.w * q.y);
    const float r12 = 2.0f * (q.y * q.z - q.w * q.x);
    const float r22 = 1.0f - 2.0f * (q.x * q.x + q.y * q.y);
    return {std::atan2(-r12, r22), std::asin(std::clamp(r02, -1.0f, 1.0f)), std::atan2(-r01, r00)};
}

// Disarmed motors report a constant 900 and return before anything is drawn from noise; armed ones
// idle around 1490 with a jitter that differs on each call.
std::uint16_t servo_pwm(bool armed, noise::GaussianNoise& noise) {
    if (!armed) return 900;
    return saturating_cast<std::uint16_t>(1490.0f + 7.0f * noise(1.0f));
}

// Fills a fixed-size MAVLink character field: longer text is cut at N bytes, shorter text is
// padded with zeros. Text of N bytes or more leaves no terminating NUL, so readers of the field
// must stop at N.
template <std::size_t N>
std::array<std::uint8_t, N> text_field(std::string_view text) {
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), text.data(), std::min(N, text.size()));
    return out;
}

// ------------------------------------------------------------------------------------------
// Commands

// The modes a SET_MODE may choose; any other is ignored.
constexpr std::uint32_t settable_modes[] = {
    0x00010000, 0x00020000, 0x00030000, 0x00050000, 0x00060000, 0x00070000, 0x00080000, 0x00090000, 0x01030000,
    0x01040000, 0x02040000, 0x03040000, 0x04040000, 0x05040000, 0x06040000, 0x07040000, 0x08040000, 0x09040000};

// Starts as unsupported, so a path that returns early refuses the command; only reaching the end
// of the dispatch turns it into accepted. A null reply means that the acknowledgement is the whole
// answer.
struct CommandOutcome {
    std::uint8_t result = result_unsupported;
    std::unique_ptr<md::DialectMessage> reply;  // sent before the acknowledgement
};

// Accepted means that the command was handed to the vehicle, not that the manoeuvre is finished; a
// ground station follows the progress through telemetry such as the landed state. Positions arrive
// in degrees and the vehicle takes radians, hence the factors on param5 and param6, while param7,
// the altitude, passes unchanged.
CommandOutcome execute_command_long(const common::CommandLong& c, Vehicle& vehicle) {
    CommandOutcome out;
    switch (c.command) {
        case MavCmd::NavReturnToLaunch: vehicle.return_to_launch(); break;
        case MavCmd::NavLand: vehicle.land(); break;
        case MavCmd::NavTakeoff: vehicle.takeoff(); break;  // its parameters are ignored
        case MavCmd::DoOrbit:
            vehicle.orbit(c.param5 * radians_per_degree, c.param6 * radians_per_degree, c.param7, c.param1);
            break;
        case MavCmd::DoReposition:
            vehicle.reposition(c.param5 * radians_per_degree, c.param6 * radians_per_degree, c.param7);
            break;
        case MavCmd::ComponentArmDisarm: vehicle.set_armed(c.param1 != 0.0f); break;
        // The request succeeds only if a reply could be built. An unknown message id or mode index
        // leaves reply null, and the sender gets "unsupported" and no message.
        case MavCmd::RequestMessage:
            out.reply = vehicle_message_reply(c.param1, c.param2);
            if (!out.reply) {
                log::debug(log_target, "unsupported message request: {}", support::text::display_f32(c.param1));
                return out;
            }
            break;
        // Refused like an unknown command, but without the debug line that the default case
        // writes.
        case MavCmd::RequestCameraInformation: return out;
        default:
            if (log::enabled(log::Level::debug, log_target))
                log::debug(log_target, "unexpected command long: {}", debug_text_of(c.command));
            return out;
    }
    out.result = result_accepted;
    return out;
}

// The same commands as in COMMAND_LONG, except that latitude and longitude come as integers in
// degrees × 10^7: x = 473977420 is 47.397742 degrees, or about 0.8272 rad. They are converted
// before the switch, though only orbit and reposition use them. Message requests are not handled
// here, so one sent as a COMMAND_INT is answered as unsupported.
std::uint8_t execute_command_int(const common::CommandInt& c, Vehicle& vehicle) {
    const float latitude = static_cast<float>(c.x) / 10000000.0f * radians_per_degree;
    const float longitude = static_cast<float>(c.y) / 10000000.0f * radians_per_degree;
    switch (c.command) {
        case MavCmd::NavReturnToLaunch: vehicle.return_to_launch(); break;
        case MavCmd::NavLand: vehicle.land(); break;
        case MavCmd::NavTakeoff: vehicle.takeoff(); break;
        case MavCmd::DoOrbit: vehicle.orbit(latitude, longitude, c.z, c.param1); break;
        case MavCmd::DoReposition: vehicle.reposition(latitude, longitude, c.z); break;
        case MavCmd::ComponentArmDisarm: vehicle.set_armed(c.param1 != 0.0f); break;
        default:
            if (log::enabled(log::Level::debug, log_target))
                log::debug(log_target, "unexpected command int: {}", debug_text_of(c.command));
            return result_unsupported;
    }
    return result_accepted;
}

// ------------------------------------------------------------------------------------------
// Message requests

struct AvailableMode {
    // PX4's encoding: the main mode is in bits 16 to 23 and the sub mode in bits 24 to 31.
    // 0x03040000 is therefore main mode 4 with sub mode 3, the row called Hold.
    std::uint32_t custom_mode;
    std::uint8_t standard_mode;
    std::uint8_t properties;
    const char* name;
};
// Mission, return, takeoff and land have no name; their standard modes are as PX4 reports them.
constexpr AvailableMode available_mode_table[17] = {
    {0x00010000, 0, 1, "Manual"},        {0x00020000, 0, 0, "Altitude"},          {0x00030000, 0, 0, "Position"},
    {0x04040000, 7, 1, ""},              {0x03040000, 0, 1, "Hold"},              {0x05040000, 5, 1, ""},
    {0x02030000, 0, 1, "Position Slow"}, {0x00050000, 0, 1, "Acro"},              {0x000A0000, 0, 1, "Termination"},
    {0x00060000, 0, 1, "Offboard"},      {0x00070000, 0, 1, "Stabilized"},        {0x02040000, 0, 1, ""},
    {0x06040000, 8, 1, ""},              {0x08040000, 0, 1, "Follow Target"},     {0x09040000, 0, 1, "Precision Landing"},
    {0x01030000, 0, 1, "Orbit"},         {0x0A040000, 0, 1, "VTOL Takeoff"},
};

// The whole number that `v` holds exactly, as u32; none for fractions, NaN and negatives.
std::optional<std::uint32_t> exact_u32(float v) {
    // Converting back and comparing rejects whatever the cast altered: 2.5 becomes a whole number
    // that no longer equals 2.5, -1 cannot equal an unsigned value, and NaN equals nothing.
    const std::uint32_t n = saturating_cast<std::uint32_t>(v);
    if (static_cast<float>(n) != v) return std::nullopt;
    return n;
}

// Puts a record of one message type behind the common base pointer, so that vehicle_message_reply
// can return different types and the caller can send each of them in the same way.
template <class R>
std::unique_ptr<md::DialectMessage> sendable(const R& record) {
    return std::make_unique<common::Sendable<R>>(record);
}

}  // namespace

// Builds the answer to a REQUEST_MESSAGE command, whose parameters are floats even where they
// carry an id or an index. A null result covers an id that is not a whole number, an id without an
// answer here and a mode index out of range; execute_command_long turns it into a refusal.
std::unique_ptr<md::DialectMessage> vehicle_message_reply(float param1, float param2) {
    const std::optional<std::uint32_t> id = exact_u32(param1);
    if (!id) return nullptr;
    switch (*id) {
        case common::AutopilotVersion::ID: {
            common::AutopilotVersion m{};
            m.capabilities = common::MavProtocolCapability{0x000FFFFF};
            m.flight_sw_version = 0x010F0080;  // 1.15.0, release
            m.middleware_sw_version = 0x010F0080;
            m.os_sw_version = 0x060657FF;  // 6.6.87
            m.board_version = 1;
            m.uid = 0x2F3A6B1D94C8E075ull;
            return sendable(m);
        }
        // A record with every field zero still counts as a reply, so the request is acknowledged
        // as accepted.
        case common::GimbalManagerInformation::ID: return sendable(common::GimbalManagerInformation{});
        case common::ProtocolVersion::ID: {
            common::ProtocolVersion m{};
            // Protocol versions are given times 100, so 200 is MAVLink 2.0 and 100 is MAVLink 1.0.
            m.version = 200;
            m.min_version = 100;
            m.max_version = 200;
            return sendable(m);
        }
        case common::ComponentMetadata::ID: return sendable(common::ComponentMetadata{});
        case common::AvailableModes::ID: {
            // Mode indexes count from 1 on the wire and from 0 in the table. A param2 of 4 gives
            // index 3, the row 0x04040000, and is reported back as mode_index 4; 0 gives -1, which
            // exact_u32 rejects, and 18 gives 17, which the next line rejects.
            const std::optional<std::uint32_t> index = exact_u32(param2 - 1.0f);
            if (!index || *index > 16) return nullptr;  // param2 0 asks for all modes: not answered
            const AvailableMode& row = available_mode_table[*index];
            common::AvailableModes m{};
            // The table size, the limit of 16 above and this number belong together: a row added
            // to the table needs all three changed, or a peer that asks for modes 1 to
            // number_modes misses some or is refused.
            m.number_modes = 17;
            m.mode_index = static_cast<std::uint8_t>(*index + 1);
            m.standard_mode = static_cast<common::MavStandardMode>(row.standard_mode);
            m.custom_mode = row.custom_mode;
            m.properties = common::MavModeProperty{row.properties};
            m.mode_name = text_field<35>(row.name);
            return sendable(m);
        }
        default: return nullptr;
    }
}

// Holds each value as its raw 32 bits next to its type, so that integers and floats fit one table.
// The order of the rows is the param_index a peer sees. The size in the return type must follow
// the rows: too many do not compile, and too few leave default entries at the end that would still
// be sent.
std::array<VehicleParameter, 40> vehicle_parameter_table(std::uint8_t system_id) {
    const auto real = [](const char* name, float v) { return VehicleParameter{name, std::bit_cast<std::uint32_t>(v), param_real32}; };
    const auto int32 = [](const char* name, std::int32_t v) {
        return VehicleParameter{name, static_cast<std::uint32_t>(v), param_int32};
    };
    // Read as a float, this bit pattern is a quiet NaN, so the value has to travel as bits and
    // must not be compared or calculated with as a float on the way.
    const std::int32_t any_mode = static_cast<std::int32_t>(0xFFC00000u);  // reads as -4194304
    return {{
        int32("BAT1_N_CELLS", 4),       real("BAT1_V_CHARGED", 4.05f),  real("BAT1_V_EMPTY", 3.6f),
        int32("CAL_ACC0_ID", 1310991),  int32("CAL_GYRO0_ID", 1310991), int32("CAL_MAG0_ID", 197388),
        int32("CAL_MAG1_ID", 197644),   int32("CAL_MAG2_ID", 0),        int32("COM_RC_IN_MODE", 0),
        int32("COM_FLTMODE1", any_mode), int32("COM_FLTMODE2", any_mode), int32("COM_FLTMODE3", any_mode),
        int32("COM_FLTMODE4", any_mode), int32("COM_FLTMODE5", any_mode), int32("COM_FLTMODE6", any_mode),
        int32("COM_LOW_BAT_ACT", 3),    int32("COM_RC_IN_MODE", 1),     real("COM_RC_LOSS_T", 0.5f),
        int32("COM_RC_OVERRIDE", 1),    int32("GF_ACTION", 2),          real("GF_MAX_HOR_DIST", 0.0f),
        real("GF_MAX_VER_DIST", 0.0f),  int32("MAV_SYS_ID", system_id), int32("NAV_DLL_ACT", 0),
        int32("NAV_RCL_ACT", 0),        int32("RC_MAP_ROLL", 0),        int32("RC_MAP_THROTTLE", 0),
        int32("RC_MAP_YAW", 0),         int32("RC_MAP_PITCH", 0),       int32("RC_MAP_FLAPS", 0),
        int32("RC_MAP_AUX1", 0),        int32("RC_MAP_AUX2", 0),        int32("RC_MAP_PARAM1", 0),
        int32("RC_MAP_PARAM2", 0),      int32("RC_MAP_PARAM3", 0),      real("RTL_DESCEND_ALT", 10.0f),
        real("RTL_LAND_DELAY", 0.0f),   real("RTL_RETURN_ALT", 30.0f),  int32("SYS_AUTOCONFIG", 0),
        int32("SYS_AUTOSTART", 10017),
    }};
}

// ---------------------------------------------------------------------------------------------
// Answering the peer

VehicleEndpoint::VehicleEndpoint(Clock::time_point boot_time, std::shared_ptr<UdpSocket> socket, SocketAddress peer,
                                 std::uint8_t system_id)
    : boot_time_(boot_time), base_(system_id, 1, std::move(socket), peer), system_id_(system_id) {}

// The answers to one message are sent completely before the next frame is decoded, so replies
// leave in the order of the commands. The span and the vehicle are only referred to across the
// suspensions, so the caller must keep both alive until the operation has finished.
asio::awaitable<void> VehicleEndpoint::handle_datagram(std::span<const std::uint8_t> bytes, Vehicle& vehicle) {
    base::FrameReader reader(bytes);
    for (;;) {
        std::optional<base::ReceivedMessage> received = base_.decode_next_message(reader);
        if (!received) co_return;
        co_await handle_message(*received, vehicle);
    }
}

// The sender's ids from the command's frame become the target of the acknowledgement: a command
// from system 254, component 190 is answered to 254/190. A station that shares the link can thus
// tell its own acknowledgements from those of others.
asio::awaitable<void> VehicleEndpoint::answer_command(MavCmd command, std::uint8_t result, const md::MavLinkFrame& from) {
    // Every command is executed whatever system it is addressed to; the answer goes to its sender.
    common::CommandAck ack{};
    ack.command = command;
    ack.result = static_cast<common::MavResult>(result);
    ack.target_system = from.system_id;
    ack.target_component = from.component_id;
    co_await base_.send(ack);
}

// Each case dereferences get_if without a check, which relies on kind() naming the type that the
// message holds; a new case must pair the two correctly.
asio::awaitable<void> VehicleEndpoint::handle_message(const base::ReceivedMessage& received, Vehicle& vehicle) {
    const common::CommonMessage& message = received.message;
    switch (message.kind()) {
        case MessageKind::Heartbeat:
            base_.mark_peer_seen();  // any heartbeat from this address, whatever it says
            co_return;
        case MessageKind::Statustext:
            base_.handle_status_text(*message.get_if<common::Statustext>());
            co_return;
        case MessageKind::CommandLong: {
            const auto& c = *message.get_if<common::CommandLong>();
            // The vehicle has already acted when the first send suspends, so telemetry sent
            // meanwhile can show the new state before the acknowledgement arrives.
            CommandOutcome outcome = execute_command_long(c, vehicle);
            if (outcome.reply) co_await base_.send_message(*outcome.reply);
            co_await answer_command(c.command, outcome.result, received.frame);
            co_return;
        }
        case MessageKind::CommandInt: {
            const auto& c = *message.get_if<common::CommandInt>();
            const std::uint8_t result = execute_command_int(c, vehicle);
            co_await answer_command(c.command, result, received.frame);
            co_return;
        }
        // Only custom_mode is read. The list of settable modes is separate from the table of
        // available ones: 0x000A0000, for example, is reported as available, but a SET_MODE that
        // asks for it changes nothing.
        case MessageKind::SetMode: {
            const std::uint32_t mode = message.get_if<common::SetMode>()->custom_mode;
            if (std::find(std::begin(settable_modes), std::end(settable_modes), mode) != std::end(settable_modes))
                vehicle.set_mode(mode);
            co_return;  // not acknowledged
        }
        case MessageKind::ParamRequestList: {
            // Built anew for each request and kept in the coroutine's frame, so it stays valid
            // through all the sends below.
            const auto table = vehicle_parameter_table(system_id_);
            for (std::size_t i = 0; i < table.size(); ++i) {
                common::ParamValue m{};
                // The field has room for 16 characters. The longest names in the table have 15, so
                // each one still ends in a NUL.
                m.param_id = text_field<16>(table[i].name);
                // Reinterprets the bits instead of converting the number: the integer 4 travels as
                // the pattern 0x00000004, not as 4.0f. The receiver picks the reading by
                // param_type, so the two fields must always match.
                m.param_value = std::bit_cast<float>(table[i].bits);
                m.param_type = static_cast<common::MavParamType>(table[i].type);
                m.param_count = static_cast<std::uint16_t>(table.size());
                m.param_index = static_cast<std::uint16_t>(i);
                co_await base_.send(m);
            }
            co_return;
        }
        case MessageKind::MissionRequestList: {
            common::MissionCount m{};
            m.target_system = received.frame.system_id;
            m.target_component = received.frame.component_id;
            // A count of zero says that there is nothing to download and ends the exchange at
            // once. The mission type is echoed below so that the peer can match the answer to its
            // request, whichever kind of plan it asked for.
            m.count = 0;
            m.mission_type = message.get_if<common::MissionRequestList>()->mission_type;
            co_await base_.send(m);
            co_return;
        }
        // Expected from a ground station but of no use here; listing them keeps them out of the
        // debug log of unexpected messages.
        case MessageKind::SystemTime:
        case MessageKind::MissionAck:
            co_return;
        default:
            if (log::enabled(log::Level::debug, log_target))
                log::debug(log_target, "unexpected message: {}", debug_text_of(message));
            co_return;
    }
}

// Splits a text into chunks of 50 bytes that the receiver joins by id and chunk_seq. An empty text
// still sends one chunk.
asio::awaitable<void> VehicleEndpoint::send_status_text(std::string text) {
    // A text that fits one chunk with its NUL goes with id 0; a longer one shares id 1.
    const std::uint16_t id = text.size() <= 49 ? 0 : 1;
    // Receivers take a NUL as the end of the text, so it is counted as part of it. With 50
    // characters the first chunk is full and a second one carries only the NUL.
    text.push_back('\0');
    constexpr std::size_t max_chunks = 256;  // chunk_seq is one byte
    // Rounds up: 120 characters and the NUL are 121 bytes, and (121 + 49) / 50 gives 3 chunks of
    // 50, 50 and 21 bytes. Beyond 12800 bytes the rest of the text is dropped, because chunk_seq
    // would start again at 0.
    const std::size_t chunks = std::min((text.size() + 49) / 50, max_chunks);
    for (std::size_t seq = 0; seq < chunks; ++seq) {
        common::Statustext chunk{};
        chunk.severity = common::MavSeverity::Info;
        chunk.text = text_field<50>(std::string_view(text).substr(seq * 50));
        chunk.id = id;
        chunk.chunk_seq = static_cast<std::uint8_t>(seq);
        co_await base_.send(chunk);
    }
}

// ---------------------------------------------------------------------------------------------
// Telemetry groups

asio::awaitable<void> VehicleEndpoint::send_slow_group(Vehicle& vehicle, noise::GaussianNoise& noise) {
    {
        // Read once, so that base_mode (0x9D when armed, 0x1D when not) and system_status agree
        // within one heartbeat.
        const bool armed = vehicle.is_armed();
        common::Heartbeat hb{};
        hb.type_ = common::MavType::Quadrotor;
        hb.autopilot = common::MavAutopilot::Px4;
        // custom mode, stabilize, guided and auto enabled; safety armed when armed
        hb.base_mode = common::MavModeFlag{static_cast<std::uint8_t>(0x1D | (armed ? 0x80 : 0))};
        hb.custom_mode = vehicle.custom_mode();
        hb.system_status = armed ? common::MavState::Active : common::MavState::Standby;
        hb.mavlink_version = 3;
        co_await base_.send_heartbeat(hb);
    }

    // Time, position and battery are read once here and shared by the messages below, so that
    // their altitudes and charge levels agree although each send may suspend. The flight mode is
    // read again where it is needed.
    const std::uint64_t t_unix_us = unix_micros();
    const std::uint32_t t_boot_ms = boot_millis(boot_time_);
    const GeoPosition gpos = vehicle.global_position();
    const GeoPosition home = vehicle.home_position();
    const Vec3 lpos = vehicle.local_position();
    const float b = vehicle.battery_remaining();
    // Takes b as a fraction from 0 to 1: a full battery gives 16200 mV, half gives 15300 and an
    // empty one 14400. Over the 4 cells of BAT1_N_CELLS that is 4.05 V down to 3.6 V each, the
    // same limits as BAT1_V_CHARGED and BAT1_V_EMPTY, so these numbers should change together.
    const std::uint16_t voltage_mv = saturating_cast<std::uint16_t>(1800.0f * b + 14400.0f);
    const std::int8_t remaining = saturating_cast<std::int8_t>(b * 100.0f);

    common::Altitude altitude{};
    altitude.time_usec = t_unix_us;
    altitude.altitude_monotonic = gpos.altitude;
    altitude.altitude_amsl = gpos.altitude;
    // The local frame points down, so height above its origin is the negated z.
    altitude.altitude_local = -lpos.z;
    altitude.altitude_relative = gpos.altitude - home.altitude;
    altitude.altitude_terrain = nan;
    altitude.bottom_clearance = nan;
    co_await base_.send(altitude);

    common::EscInfo esc_info{};
    esc_info.time_usec = t_unix_us;
    esc_info.count = 4;
    // One bit for each speed controller, matching the count of 4.
    esc_info.info = 0x0F;
    esc_info.temperature = {2000, 2000, 2000, 2000};
    co_await base_.send(esc_info);

    common::EscStatus esc_status{};
    esc_status.time_usec = t_unix_us;
    esc_status.voltage = {16.2f, 16.2f, 16.2f, 16.2f};
    co_await base_.send(esc_status);

    common::ExtendedSysState sys_state{};
    {
        const std::uint32_t mode = vehicle.custom_mode();
        const bool in_air = vehicle.in_air();
        // Being on the ground wins over the mode: a vehicle in takeoff mode that has not yet
        // lifted off still reports OnGround, and Takeoff appears only once it is in the air.
        // Ground stations that wait for a landed state, as wait_landed_state does, depend on these
        // transitions.
        sys_state.landed_state = !in_air                            ? common::MavLandedState::OnGround
                                 : mode == custom_mode::takeoff ? common::MavLandedState::Takeoff
                                 : mode == custom_mode::land    ? common::MavLandedState::Landing
                                                                : common::MavLandedState::InAir;
    }
    co_await base_.send(sys_state);

    common::LinkNodeStatus link{};
    // This field is in milliseconds, unlike the microseconds of the messages around it.
    link.timestamp = t_unix_us / 1000;
    std::tie(link.messages_sent, link.messages_received) = base_.link_counters();
    co_await base_.send(link);

    common::MissionCurrent mission{};
    // The largest 16-bit value means that no mission is present, in line with the count of 0 given
    // to a mission request.
    mission.total = 65535;
    co_await base_.send(mission);

    const std::chrono::nanoseconds now_unix = since_unix_epoch();
    // Whole seconds and the remainder are added as doubles and reduced to the hour before the
    // narrowing to float, which near today's Unix times can only step by 128 s. At 10:15:30.25 UTC
    // the result is 930.25.
    const auto unix_seconds = std::chrono::duration_cast<std::chrono::seconds>(now_unix);
    common::OpenDroneIdLocation odid_location{};
    odid_location.status = static_cast<common::MavOdidStatus>(1);
    odid_location.latitude = deg_e7(gpos.latitude);
    odid_location.longitude = deg_e7(gpos.longitude);
    odid_location.altitude_barometric = gpos.altitude;
    odid_location.altitude_geodetic = gpos.altitude;
    odid_location.height = gpos.altitude - home.altitude;
    odid_location.horizontal_accuracy = static_cast<common::MavOdidHorAcc>(12);
    odid_location.vertical_accuracy = static_cast<common::MavOdidVerAcc>(6);
    odid_location.speed_accuracy = static_cast<common::MavOdidSpeedAcc>(4);
    // seconds after the full hour
    odid_location.timestamp = static_cast<float>(
        std::fmod(static_cast<double>(unix_seconds.count()) + static_cast<double>((now_unix - unix_seconds).count()) / 1e9,
                  3600.0));
    odid_location.timestamp_accuracy = static_cast<common::MavOdidTimeAcc>(1);
    co_await base_.send(odid_location);

    common::OpenDroneIdSystem odid_system{};
    // The home position is reported as the operator's position.
    odid_system.operator_latitude = deg_e7(home.latitude);
    odid_system.operator_longitude = deg_e7(home.longitude);
    odid_system.area_count = 1;
    // -1000 m is the Remote ID value for an unknown altitude, since 0 would be a valid one.
    odid_system.area_ceiling = -1000.0f;
    odid_system.area_floor = -1000.0f;
    odid_system.operator_altitude_geo = home.altitude;
    // seconds since 2019-01-01 00:00:00 UTC
    odid_system.timestamp = static_cast<std::uint32_t>(unix_seconds.count() - 1546300800);
    co_await base_.send(odid_system);

    common::ScaledPressure pressure{};
    pressure.time_boot_ms = t_boot_ms;
    pressure.press_abs = 955.985f;
    co_await base_.send(pressure);

    common::SysStatus sys_status{};
    sys_status.onboard_control_sensors_present = common::MavSysStatusSensor{0x0100C02D};
    sys_status.onboard_control_sensors_enabled = common::MavSysStatusSensor{0x0101C02D};
    sys_status.onboard_control_sensors_health = common::MavSysStatusSensor{0x3320C83F};
    sys_status.load = 220;
    sys_status.voltage_battery = voltage_mv;
    sys_status.current_battery = -100;
    sys_status.battery_remaining = remaining;
    sys_status.onboard_control_sensors_health_extended = common::MavSysStatusSensorExtended{1};
    co_await base_.send(sys_status);

    // every second slow tick, the first one included
    battery_toggle_ = !battery_toggle_;
    if (battery_toggle_) {
        common::BatteryStatus battery{};
        battery.battery_function = static_cast<common::MavBatteryFunction>(1);  // all
        battery.type_ = static_cast<common::MavBatteryType>(1);                 // LiPo
        // The largest value of the field marks the temperature as unknown.
        battery.temperature = 32767;
        // Cells marked 65535 are unused. With no voltages for single cells, the first entry
        // carries that of the whole pack.
        battery.voltages.fill(65535);
        battery.voltages[0] = voltage_mv;
        battery.current_battery = -100;
        battery.energy_consumed = -1;
        battery.battery_remaining = remaining;
        battery.charge_state = static_cast<common::MavBatteryChargeState>(1);  // OK
        co_await base_.send(battery);
    }

    common::CurrentMode current_mode{};
    current_mode.custom_mode = vehicle.custom_mode();
    current_mode.intended_custom_mode = vehicle.custom_mode();
    co_await base_.send(current_mode);

    common::HomePosition home_position{};
    home_position.latitude = deg_e7(home.latitude);
    home_position.longitude = deg_e7(home.longitude);
    home_position.altitude = mm(home.altitude);
    home_position.q = {1.0f, 0.0f, 0.0f, 0.0f};
    home_position.time_usec = t_unix_us;
    co_await base_.send(home_position);

    common::EstimatorStatus estimator{};
    estimator.time_usec = t_unix_us;
    estimator.flags = common::EstimatorStatusFlags{0x3BF};
    estimator.vel_ratio = 0.01f + noise(0.005f);
    estimator.pos_horiz_ratio = 0.005f + noise(0.0025f);
    estimator.pos_vert_ratio = 0.005f + noise(0.0025f);
    estimator.mag_ratio = 0.015f + noise(0.0075f);
    estimator.hagl_ratio = 0.005f + noise(0.0025f);
    estimator.tas_ratio = 0.001f;
    estimator.pos_horiz_accuracy = 0.12f + noise(0.01f);
    estimator.pos_vert_accuracy = 0.11f + noise(0.01f);
    co_await base_.send(estimator);

    // Times are in seconds, and -1 means that there is no estimate.
    common::TimeEstimateToTarget estimate{};
    estimate.safe_return = 0;
    estimate.land = -1;
    estimate.mission_next_item = -1;
    estimate.mission_end = -1;
    estimate.commanded_action = -1;
    co_await base_.send(estimate);
}

asio::awaitable<void> VehicleEndpoint::send_position_group(const Vehicle& vehicle) {
    const std::uint64_t t_unix_us = unix_micros();
    const GeoPosition gpos = vehicle.global_position();
    const Vec3 vel = vehicle.velocity();
    const float yaw = euler_xyz(vehicle.attitude()).yaw;

    common::GpsRawInt gps{};
    gps.time_usec = t_unix_us;
    gps.fix_type = static_cast<common::GpsFixType>(3);
    gps.satellites_visible = 10;
    gps.lat = deg_e7(gpos.latitude);
    gps.lon = deg_e7(gpos.longitude);
    gps.alt = mm(gpos.altitude);
    gps.alt_ellipsoid = mm(gpos.altitude);
    gps.h_acc = 299;
    gps.v_acc = 399;
    gps.vel_acc = 250;
    // Centimetres per second over the ground, without the vertical part: 3 m/s north and 4 m/s
    // east give 500.
    gps.vel = saturating_cast<std::uint16_t>(std::hypot(vel.x, vel.y) * 100.0f);
    // course over ground from north (x) towards east (y); 0 when not moving horizontally
    gps.cog = vel.x == 0.0f && vel.y == 0.0f ? 0 : saturating_cast<std::uint16_t>(heading360(std::atan2(vel.y, vel.x)) * 100.0f);
    // north is 36000, never 0
    const float yaw_degrees = yaw * degrees_per_radian;
    // A yaw of 0 in this message means that none is available, so heading360, which returns 0 for
    // north, cannot be used here. -90 degrees gives 27000 and 0 gives 36000.
    gps.yaw = saturating_cast<std::uint16_t>((yaw_degrees <= 0.0f ? yaw_degrees + 360.0f : yaw_degrees) * 100.0f);
    co_await base_.send(gps);
}

asio::awaitable<void> VehicleEndpoint::send_hud_group(const Vehicle& vehicle) {
    const GeoPosition gpos = vehicle.global_position();
    const Vec3 vel = vehicle.velocity();
    const float yaw = euler_xyz(vehicle.attitude()).yaw;

    common::VfrHud hud{};
    // Includes the vertical speed, unlike the GPS message, so a pure climb also shows as ground
    // speed.
    const float speed = std::sqrt(vel.x * vel.x + vel.y * vel.y + vel.z * vel.z);
    hud.airspeed = speed;
    hud.groundspeed = speed;
    hud.heading = saturating_cast<std::int16_t>(heading360(yaw));
    hud.throttle = 0;
    hud.alt = gpos.altitude;
    // Velocity z points down, while climb is positive upwards.
    hud.climb = -vel.z;
    co_await base_.send(hud);
}

// The position, velocity and attitude are all read before the first send, so every message of the
// group describes the same moment even if the vehicle moves on while a send is suspended.
asio::awaitable<void> VehicleEndpoint::send_fast_group(const Vehicle& vehicle, noise::GaussianNoise& noise) {
    const std::uint32_t t_boot_ms = boot_millis(boot_time_);
    const Quaternion q = vehicle.attitude();
    const Vec3 lpos = vehicle.local_position();
    const Vec3 vel = vehicle.velocity();
    const GeoPosition gpos = vehicle.global_position();
    const GeoPosition home = vehicle.home_position();
    const Euler e = euler_xyz(q);
    const Vec3 rates = vehicle.angular_rates();

    common::Attitude attitude{};
    attitude.time_boot_ms = t_boot_ms;
    attitude.roll = e.roll;
    attitude.pitch = e.pitch;
    attitude.yaw = e.yaw;
    attitude.rollspeed = rates.x;
    attitude.pitchspeed = rates.y;
    attitude.yawspeed = rates.z;
    co_await base_.send(attitude);

    common::AttitudeQuaternion quaternion{};
    quaternion.time_boot_ms = t_boot_ms;
    // MAVLink puts the scalar part first, so q1 is w.
    quaternion.q1 = q.w;
    quaternion.q2 = q.x;
    quaternion.q3 = q.y;
    quaternion.q4 = q.z;
    quaternion.rollspeed = rates.x;
    quaternion.pitchspeed = rates.y;
    quaternion.yawspeed = rates.z;
    co_await base_.send(quaternion);

    common::AttitudeTarget attitude_target{};
    attitude_target.time_boot_ms = t_boot_ms;
    attitude_target.q = {q.w, q.x, q.y, q.z};
    attitude_target.body_roll_rate = -0.125f * rates.x;
    attitude_target.body_pitch_rate = -0.125f * rates.y;
    attitude_target.body_yaw_rate = -0.125f * rates.z;
    attitude_target.thrust = 0.001f;
    co_await base_.send(attitude_target);

    common::LocalPositionNed local{};
    local.time_boot_ms = t_boot_ms;
    local.x = lpos.x;
    local.y = lpos.y;
    local.z = lpos.z;
    local.vx = vel.x;
    local.vy = vel.y;
    local.vz = vel.z;
    co_await base_.send(local);

    common::GlobalPositionInt global{};
    global.time_boot_ms = t_boot_ms;
    global.lat = deg_e7(gpos.latitude);
    global.lon = deg_e7(gpos.longitude);
    global.alt = mm(gpos.altitude);
    global.relative_alt = mm(gpos.altitude - home.altitude);
    // Centimetres per second in a signed 16-bit field, which reaches about 327 m/s; vz keeps the
    // downward sign of the local frame.
    global.vx = saturating_cast<std::int16_t>(vel.x * 100.0f);
    global.vy = saturating_cast<std::int16_t>(vel.y * 100.0f);
    global.vz = saturating_cast<std::int16_t>(vel.z * 100.0f);
    // Hundredths of a degree, with north as 0 here, unlike the yaw of the GPS message: -90 degrees
    // gives 27000.
    global.hdg = saturating_cast<std::uint16_t>(heading360(e.yaw) * 100.0f);
    co_await base_.send(global);

    common::PositionTargetLocalNed target{};
    target.time_boot_ms = t_boot_ms;
    target.coordinate_frame = common::MavFrame::LocalNed;
    // The low six bits tell the receiver to ignore position and velocity, the fields filled with
    // NaN below. Acceleration and yaw are not masked, so their values count; a change to one side
    // needs the matching bit changed.
    target.type_mask = common::PositionTargetTypemask{0x3F};
    target.x = target.y = target.z = nan;
    target.vx = target.vy = target.vz = nan;
    target.afz = 100.0f;
    target.yaw = e.yaw;
    co_await base_.send(target);

    common::ServoOutputRaw servo{};
    // Microseconds since boot in 32 bits, so the value starts again from 0 after about 71.6
    // minutes.
    servo.time_usec = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - boot_time_).count());
    // Read once for all four outputs, so that one message never mixes armed and disarmed motors.
    const bool armed = vehicle.is_armed();
    servo.servo1_raw = servo_pwm(armed, noise);
    servo.servo2_raw = servo_pwm(armed, noise);
    servo.servo3_raw = servo_pwm(armed, noise);
    servo.servo4_raw = servo_pwm(armed, noise);
    co_await base_.send(servo);
}

}  // namespace drone_commons::mavlink::px4
