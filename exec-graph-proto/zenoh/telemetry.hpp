#pragma once
// The vehicle telemetry records that a PX4 link publishes on the agent's keys, beside the four
// that the hub also reads (records.hpp):
//
//   record         leaf (JSON twin: leaf + "_json")   fields (number, wire type)
//   VehicleState   status                             type 2, mode 3, state 4: int32
//   Attitude       attitude                           roll 1, pitch 2, yaw 3, rollspeed 4, pitchspeed 5, yawspeed 6: floats
//   GlobalPosition global_position                    lat 1, lon 2, alt 3, hdg 8, vel 100: floats
//   LocalPosition  local_position                     x 1, y 2, z 3, vx 4, vy 5, vz 6: floats
//   BatteryStatus  battery_status                     battery_remaining 8: uint32
//   GpsStatus      gps_status                         satellites_visible 9: uint32
//   LinkStatus     link_status                        messages_sent 8, messages_received 9: uint32
//   StatusText     status_text                        severity 2: int32; message 3: string
//
// Protocol Buffers as in records.hpp; the floats of the four records here are left out when they
// equal zero (either sign). JSON: one compact object, keys in field order.

#include <cstdint>
#include <string>
#include <string_view>

#include "exec-graph-proto/zenoh/records.hpp"

namespace exec_graph_proto::zenoh {

namespace leaf {
inline constexpr std::string_view attitude = "attitude";
inline constexpr std::string_view local_position = "local_position";
inline constexpr std::string_view link_status = "link_status";
inline constexpr std::string_view status_text = "status_text";
}  // namespace leaf

struct Attitude {
    float roll = 0.0F;
    float pitch = 0.0F;
    float yaw = 0.0F;
    float rollspeed = 0.0F;
    float pitchspeed = 0.0F;
    float yawspeed = 0.0F;
};

struct LocalPosition {
    float x = 0.0F;
    float y = 0.0F;
    float z = 0.0F;
    float vx = 0.0F;
    float vy = 0.0F;
    float vz = 0.0F;
};

struct LinkStatus {
    std::uint32_t messages_sent = 0;
    std::uint32_t messages_received = 0;
};

struct StatusText {
    std::int32_t severity = 0;
    std::string message;
};

[[nodiscard]] Bytes encode(const Attitude& record);
[[nodiscard]] Bytes encode(const LocalPosition& record);
[[nodiscard]] Bytes encode(const LinkStatus& record);
[[nodiscard]] Bytes encode(const StatusText& record);

[[nodiscard]] std::string to_json(const VehicleState& record);
[[nodiscard]] std::string to_json(const Attitude& record);
[[nodiscard]] std::string to_json(const GlobalPosition& record);
[[nodiscard]] std::string to_json(const LocalPosition& record);
[[nodiscard]] std::string to_json(const BatteryStatus& record);
[[nodiscard]] std::string to_json(const GpsStatus& record);
[[nodiscard]] std::string to_json(const LinkStatus& record);
[[nodiscard]] std::string to_json(const StatusText& record);

}  // namespace exec_graph_proto::zenoh
