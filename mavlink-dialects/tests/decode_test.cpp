// Decoding payloads of the common dialect: lengths per protocol version, enumeration
// membership, flag masking, wire order and the selection by message id.

#include <gtest/gtest.h>

#include "mavlink-dialects/tests/dialect_test_support.hpp"

namespace mavlink_dialects {
namespace {

using namespace common;
using testing::bytes_of;
using testing::field_bits;
using testing::payload;
using testing::v2_with;
using V = MavLinkVersion;

TEST(Decode, HeartbeatWorkedExample) {
    // Wire order is not declaration order: the first four bytes are custom_mode, then come type_
    // 2, autopilot 3, base_mode 0x51, system_status 4 and mavlink_version 3. Nine bytes is the
    // exact MAVLink 1 length and also the MAVLink 2 maximum, so one vector serves both versions.
    const std::vector<std::uint8_t> bytes = {0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0x51, 0x04, 0x03};
    for (V version : {V::V1, V::V2}) {
        auto msg = decode_common_message(payload(0, version, bytes));
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a successful result.
        ASSERT_TRUE(msg) << msg.error().text();
        const Heartbeat* hb = msg->get_if<Heartbeat>();
        ASSERT_NE(hb, nullptr);
        EXPECT_EQ(hb->custom_mode, 0u);
        EXPECT_EQ(hb->type_, MavType::Quadrotor);
        EXPECT_EQ(hb->autopilot, MavAutopilot::Ardupilotmega);
        EXPECT_EQ(hb->base_mode.bits, 0x51);
        EXPECT_EQ(hb->system_status, MavState::Active);
        EXPECT_EQ(hb->mavlink_version, 3);
        // the typed decoder gives the same record
        EXPECT_EQ(decode_message<Heartbeat>(payload(0, version, bytes)), *hb);
    }
    auto bad = bytes;
    // Byte 4 is type_, and 0x30 is 48, one above 47, which EnumerationMembership shows to be a
    // member. The error names the enumeration, not the field.
    bad[4] = 0x30;
    EXPECT_EQ(decode_common_message(payload(0, V::V1, bad)).error(), DialectError::invalid_enum_value("MAV_TYPE"));

    // as MAVLink 2 with its first 5 bytes: the rest reads as zeros
    auto cut = decode_message<Heartbeat>(payload(0, V::V2, {0x00, 0x00, 0x00, 0x00, 0x02}));
    ASSERT_TRUE(cut);
    // type_ is the last byte present, and the four fields after it lie past the end. The message
    // decodes only because 0 is a member of both MAV_AUTOPILOT and MAV_STATE; an enumeration
    // without a member 0 would make it fail.
    EXPECT_EQ(cut->type_, MavType::Quadrotor);
    EXPECT_EQ(cut->autopilot, MavAutopilot::Generic);
    EXPECT_EQ(cut->base_mode, MavModeFlag{});
    EXPECT_EQ(cut->system_status, MavState::Uninit);
    EXPECT_EQ(cut->mavlink_version, 0);
}

// Lengths against the protocol version, on zero-filled payloads.
TEST(Decode, LengthRules) {
    struct Case {
        std::uint32_t id;
        V version;
        std::size_t length;
        const char* error;  // nullptr: decodes
    };
    // MAVLink 1 demands exactly the V1 length, so 8 and 10 both fail against HEARTBEAT's 9, while
    // MAVLink 2 takes from 0 bytes up to the V2 length. For a message that needs MAVLink 2 the
    // version error wins over the length: id 300 gives the same text with 0, 22 and 255 bytes.
    const Case cases[] = {
        {0, V::V1, 9, nullptr},
        {0, V::V1, 8, "InvalidV1PayloadSize { actual: 8, expected: 9 }"},
        {0, V::V1, 10, "InvalidV1PayloadSize { actual: 10, expected: 9 }"},
        {0, V::V2, 0, nullptr},
        {0, V::V2, 9, nullptr},
        {0, V::V2, 10, "V2PayloadIsTooLong { actual: 10, maximum: 9 }"},
        {24, V::V1, 52, "InvalidV1PayloadSize { actual: 52, expected: 30 }"},
        {24, V::V1, 30, nullptr},
        {24, V::V2, 30, nullptr},
        {232, V::V1, 65, "InvalidV1PayloadSize { actual: 65, expected: 63 }"},
        {300, V::V1, 22, "UnsupportedMavLinkVersion { actual: V1, minimal: V2 }"},
        {300, V::V1, 0, "UnsupportedMavLinkVersion { actual: V1, minimal: V2 }"},
        {300, V::V1, 255, "UnsupportedMavLinkVersion { actual: V1, minimal: V2 }"},
        {300, V::V2, 23, "V2PayloadIsTooLong { actual: 23, maximum: 22 }"},
        {437, V::V2, 0, nullptr},
        {437, V::V2, 1, nullptr},
        {437, V::V2, 2, "V2PayloadIsTooLong { actual: 2, maximum: 1 }"},
        {131, V::V2, 255, nullptr},
        {131, V::V1, 255, nullptr},
        {263, V::V2, 255, nullptr},
        {266, V::V2, 255, nullptr},
        {267, V::V2, 255, nullptr},
        {256, V::V2, 42, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "id " << c.id << " " << version_name(c.version) << " length " << c.length);
        // The payload helper must keep trailing zeros: MessagePayload::make would cut an all-zero
        // MAVLink 2 buffer to one byte, and the too-long cases could not arise. Zero filling also
        // means that a row expected to decode needs a message whose enumerations accept 0.
        auto r = decode_common_message(payload(c.id, c.version, std::vector<std::uint8_t>(c.length, 0)));
        if (c.error == nullptr) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->message_id(), c.id);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

TEST(Decode, SelectionById) {
    struct Case {
        std::uint32_t id;
        const char* variant;  // nullptr: not in the dialect
    };
    const Case cases[] = {
        {0, "Heartbeat"},        {256, "SetupSigning"}, {9000, "WheelDistance"}, {12920, "HygrometerSensor"},
        {3, nullptr},            {255, nullptr},        {9001, nullptr},         {12921, nullptr},
        {1u << 24, nullptr},     {0xFFFFFFFFu, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // The entry's position in the information table is also the index of its layout. An id
        // outside the dialect has no layout to take a length from, so it gets 4 bytes, and the id
        // alone has to cause the refusal.
        const std::size_t full = c.variant ? testing::layout_at(static_cast<std::size_t>(
                                                 find_message_info(c.id) - message_infos().data())).v2_length
                                           : 4;
        auto r = decode_common_message(payload(c.id, V::V2, std::vector<std::uint8_t>(full, 0)));
        if (c.variant) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_STREQ(r->name(), c.variant);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), DialectError::not_in_dialect(c.id));
        }
    }
    // an id names the message, whatever the bytes belong to: a HEARTBEAT's bytes as ATTITUDE
    auto r = decode_common_message(payload(30, V::V2, {0x04, 0x03, 0x00, 0x00, 0x02, 0x0C, 0x81, 0x04, 0x03}));
    ASSERT_TRUE(r);
    ASSERT_NE(r->get_if<Attitude>(), nullptr);
    // The first four bytes, 04 03 00 00, read little-endian as 4 + 3 * 256 = 772.
    EXPECT_EQ(r->get_if<Attitude>()->time_boot_ms, 772u);
}

// Enumeration fields accept exactly their members; the first bad field in wire order wins.
TEST(Decode, EnumerationMembership) {
    struct Case {
        MessagePayload payload;
        const char* failing_enum;  // nullptr: decodes
    };
    // Takes the three enumeration values in wire order, so a row with several bad ones shows which
    // is reported: (48, 21, 9) stops at MAV_TYPE and (0, 21, 9) at MAV_AUTOPILOT.
    auto hb = [](std::uint64_t type, std::uint64_t autopilot, std::uint64_t status) {
        return v2_with<Heartbeat>({{"type_", type}, {"autopilot", autopilot}, {"system_status", status}});
    };
    auto cmd = [](std::uint64_t command) { return v2_with<CommandLong>({{"command", command}}); };
    // Many values sit at the edges of runs of members: command 25 passes and 26 fails, mission
    // types 2 and 255 pass while 3 and 254 fail. The CommandInt rows set command to 16 because a 0
    // there would be reported as MAV_CMD before frame is reached. The number after the field list
    // is the payload length, so flags set to 1 but cut at 2 bytes read as 0 and fail.
    const Case cases[] = {
        {hb(47, 20, 8), nullptr},
        {hb(48, 0, 0), "MAV_TYPE"},
        {hb(0, 21, 0), "MAV_AUTOPILOT"},
        {hb(0, 0, 9), "MAV_STATE"},
        {hb(48, 21, 9), "MAV_TYPE"},
        {hb(0, 21, 9), "MAV_AUTOPILOT"},
        {cmd(0), "MAV_CMD"},
        {cmd(15), "MAV_CMD"},
        {cmd(26), "MAV_CMD"},
        {cmd(29), "MAV_CMD"},
        {cmd(83), "MAV_CMD"},
        {cmd(199), "MAV_CMD"},
        {cmd(43004), "MAV_CMD"},
        {cmd(65535), "MAV_CMD"},
        {cmd(16), nullptr},
        {cmd(25), nullptr},
        {cmd(400), nullptr},
        {cmd(31014), nullptr},
        {cmd(43003), nullptr},
        {v2_with<CommandInt>({{"command", 16}, {"frame", 21}}), nullptr},
        {v2_with<CommandInt>({{"command", 16}, {"frame", 22}}), "MAV_FRAME"},
        {v2_with<MissionCount>({{"mission_type", 2}}), nullptr},
        {v2_with<MissionCount>({{"mission_type", 255}}), nullptr},
        {v2_with<MissionCount>({{"mission_type", 3}}), "MAV_MISSION_TYPE"},
        {v2_with<MissionCount>({{"mission_type", 254}}), "MAV_MISSION_TYPE"},
        {v2_with<UavcanNodeStatus>({{"mode", 3}}), nullptr},
        {v2_with<UavcanNodeStatus>({{"mode", 7}}), nullptr},
        {v2_with<UavcanNodeStatus>({{"mode", 4}}), "UAVCAN_NODE_MODE"},
        {v2_with<UavcanNodeStatus>({{"mode", 6}}), "UAVCAN_NODE_MODE"},
        {v2_with<UavcanNodeStatus>({{"mode", 8}}), "UAVCAN_NODE_MODE"},
        {v2_with<StorageInformation>({{"type_", 7}}), nullptr},
        {v2_with<StorageInformation>({{"type_", 254}}), nullptr},
        {v2_with<StorageInformation>({{"type_", 8}}), "STORAGE_TYPE"},
        {v2_with<StorageInformation>({{"type_", 255}}), "STORAGE_TYPE"},
        {v2_with<DistanceSensor>({{"orientation", 40}}), nullptr},
        {v2_with<DistanceSensor>({{"orientation", 100}}), nullptr},
        {v2_with<DistanceSensor>({{"orientation", 41}}), "MAV_SENSOR_ORIENTATION"},
        {v2_with<DistanceSensor>({{"orientation", 99}}), "MAV_SENSOR_ORIENTATION"},
        {v2_with<DistanceSensor>({{"orientation", 101}}), "MAV_SENSOR_ORIENTATION"},
        {v2_with<SerialControl>({{"device", 10}}), nullptr},
        {v2_with<SerialControl>({{"device", 109}}), nullptr},
        {v2_with<SerialControl>({{"device", 4}}), "SERIAL_CONTROL_DEV"},
        {v2_with<SerialControl>({{"device", 99}}), "SERIAL_CONTROL_DEV"},
        {v2_with<SerialControl>({{"device", 110}}), "SERIAL_CONTROL_DEV"},
        {v2_with<SetMode>({{"base_mode", 66}}), nullptr},
        {v2_with<SetMode>({{"base_mode", 220}}), nullptr},
        {v2_with<SetMode>({{"base_mode", 1}}), "MAV_MODE"},
        {v2_with<SetMode>({{"base_mode", 81}}), "MAV_MODE"},
        {v2_with<SetMode>({{"base_mode", 221}}), "MAV_MODE"},
        {v2_with<UtmGlobalPosition>({{"flight_state", 32}}), nullptr},
        {v2_with<UtmGlobalPosition>({{"flight_state", 16}}), nullptr},
        {v2_with<UtmGlobalPosition>({{"flight_state", 0}}), "UTM_FLIGHT_STATE"},
        {v2_with<UtmGlobalPosition>({{"flight_state", 4}}), "UTM_FLIGHT_STATE"},
        {v2_with<UtmGlobalPosition>({{"flight_state", 33}}), "UTM_FLIGHT_STATE"},
        {v2_with<ParamSet>({{"param_type", 1}}), nullptr},
        {v2_with<ParamSet>({{"param_type", 10}}), nullptr},
        {v2_with<ParamSet>({{"param_type", 0}}), "MAV_PARAM_TYPE"},
        {v2_with<ParamSet>({{"param_type", 11}}), "MAV_PARAM_TYPE"},
        {v2_with<CurrentEventSequence>({{"flags", 1}}), nullptr},
        {v2_with<CurrentEventSequence>({{"flags", 0}}), "MAV_EVENT_CURRENT_SEQUENCE_FLAGS"},
        {v2_with<CurrentEventSequence>({{"flags", 1}}, 2), "MAV_EVENT_CURRENT_SEQUENCE_FLAGS"},
        {v2_with<ResponseEventError>({{"reason", 1}}), "MAV_EVENT_ERROR_REASON"},
        {v2_with<SupportedTunes>({{"format", 1}}), nullptr},
        {v2_with<SupportedTunes>({{"format", 3}}), "TUNE_FORMAT"},
        {v2_with<SupportedTunes>({{"format", 0x100}}), "TUNE_FORMAT"},
        {v2_with<PlayTuneV2>({{"format", 0}}), "TUNE_FORMAT"},
        {v2_with<Tunnel>({{"payload_type", 0x00C7}}), "MAV_TUNNEL_PAYLOAD_TYPE"},
        {v2_with<Tunnel>({{"payload_type", 0x00D5}}), "MAV_TUNNEL_PAYLOAD_TYPE"},
        {v2_with<FuelStatus>({{"fuel_type", 3}}), "MAV_FUEL_TYPE"},
        {v2_with<IlluminatorStatus>({{"mode", 1}, {"mode_bitmask", 3}}), "ILLUMINATOR_MODE"},
        {v2_with<WifiConfigAp>({{"mode", 3}}), nullptr},
        {v2_with<WifiConfigAp>({{"mode", 0xFF}}), "WIFI_CONFIG_AP_MODE"},
        {v2_with<WifiConfigAp>({{"response", 6}}), "WIFI_CONFIG_AP_RESPONSE"},
        // cut short before the enumeration: the missing byte reads as 0
        {v2_with<ParamValue>({{"param_type", 9}}, 24), "MAV_PARAM_TYPE"},
        {v2_with<CommandLong>({{"command", 16}}, 28), "MAV_CMD"},
        {v2_with<UtmGlobalPosition>({{"flight_state", 1}}, 40), "UTM_FLIGHT_STATE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "id " << c.payload.id << " length " << c.payload.length << " expecting "
                                          << (c.failing_enum ? c.failing_enum : "success"));
        auto r = decode_common_message(c.payload);
        if (c.failing_enum == nullptr) {
            EXPECT_TRUE(r) << r.error().text();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), DialectError::invalid_enum_value(c.failing_enum));
        }
    }
}

// Enumerations narrower than their wire field keep the low bits.
TEST(Decode, NarrowedEnumerations) {
    // These enumerations are stored in one byte while their wire fields are wider, and membership
    // is tested on what is left: 456 is 0x1C8, whose low byte 0xC8 is 200, a member, so it
    // decodes. By the same rule a tune format of 0x101 leaves 1 and passes, while 0x100 leaves 0
    // and fails in EnumerationMembership.
    struct Case {
        MessagePayload payload;
        const char* field;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {v2_with<Tunnel>({{"payload_type", 456}}), "payload_type", 200},
        {v2_with<Tunnel>({{"payload_type", 0x1C8}}), "payload_type", 200},
        {v2_with<Tunnel>({{"payload_type", 201}}), "payload_type", 201},
        {v2_with<Tunnel>({{"payload_type", 0x100}}), "payload_type", 0},
        {v2_with<SupportedTunes>({{"format", 0x101}}), "format", 1},
        {v2_with<PlayTuneV2>({{"format", 2}}), "format", 2},
        {v2_with<FuelStatus>({{"fuel_type", 0x102}}), "fuel_type", 2},
    };
    for (const Case& c : cases) {
        auto r = decode_common_message(c.payload);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(field_bits(*r, c.field), c.expected) << r->name() << " " << c.field;
    }
}

// Flag fields keep their known bits and never fail.
TEST(Decode, FlagsAreMasked) {
    // Sets unknown bits as well as known ones, so a row that writes it expects the mask itself
    // back.
    constexpr std::uint64_t all = ~std::uint64_t{0};
    struct Case {
        MessagePayload payload;
        const char* field;
        std::size_t element;
        std::uint64_t expected;
    };
    // The expected value is the written one ANDed with the mask of the flag set: 0x7E00 & 0x81FF
    // is 0 for the ADSB flags, 0x18 & 0xE7 is 0 for the attitude mask, and 0x01FF & 0xFF is 0xFF
    // for the GPS input. HilActuatorControls checks mode beside flags, since masking one field
    // must not disturb the other.
    const Case cases[] = {
        {v2_with<Heartbeat>({{"base_mode", 0xFF}}), "base_mode", 0, 0xFF},
        {v2_with<SysStatus>({{"onboard_control_sensors_present", all}}), "onboard_control_sensors_present", 0, 0xFFFFFFFF},
        {v2_with<SysStatus>({{"onboard_control_sensors_health_extended", all}}), "onboard_control_sensors_health_extended", 0, 1},
        {v2_with<WinchStatus>({{"status", all}}), "status", 0, 0x3FFF},
        {v2_with<AutopilotVersion>({{"capabilities", all}}), "capabilities", 0, 0xFFFFF},
        {v2_with<AutopilotVersion>({{"capabilities", 1u << 20}}), "capabilities", 0, 0},
        {v2_with<GpsInput>({{"ignore_flags", 0xFF00}}), "ignore_flags", 0, 0},
        {v2_with<GpsInput>({{"ignore_flags", 0x01FF}}), "ignore_flags", 0, 0xFF},
        {v2_with<HighresImu>({{"fields_updated", 0xFFFF}}), "fields_updated", 0, 0x1FFF},
        {v2_with<AdsbVehicle>({{"flags", 0xFFFF}}), "flags", 0, 0x81FF},
        {v2_with<AdsbVehicle>({{"flags", 0x7E00}}), "flags", 0, 0},
        {v2_with<AttitudeTarget>({{"type_mask", 0xFF}}), "type_mask", 0, 0xE7},
        {v2_with<AttitudeTarget>({{"type_mask", 0x18}}), "type_mask", 0, 0},
        {v2_with<HilSensor>({{"fields_updated", all}}), "fields_updated", 0, 0x80001FFF},
        {v2_with<GimbalManagerInformation>({{"cap_flags", 0xC000}}), "cap_flags", 0, 0},
        {v2_with<GimbalManagerInformation>({{"cap_flags", 0x30000}}), "cap_flags", 0, 0x30000},
        {v2_with<HilActuatorControls>({{"flags", all}, {"mode", 0xFF}}), "flags", 0, 1},
        {v2_with<HilActuatorControls>({{"flags", all}, {"mode", 0xFF}}), "mode", 0, 0xFF},
        {v2_with<GeneratorStatus>({{"status", all}}), "status", 0, 0x7FFFFF},
        {v2_with<PowerStatus>({{"flags", 0xFFFF}}), "flags", 0, 0x3F},
        {v2_with<PositionTargetLocalNed>({{"type_mask", 0xFFFF}}), "type_mask", 0, 0xFFF},
    };
    for (const Case& c : cases) {
        auto r = decode_common_message(c.payload);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(field_bits(*r, c.field, c.element), c.expected) << r->name() << " " << c.field;
    }

    // an array of flag sets, element by element
    const auto& esc = testing::layout_of<EscInfo>();
    std::vector<std::uint8_t> bytes(EscInfo::V2_LENGTH, 0);
    const std::uint64_t elements[] = {0xFFFF, 0x0080, 0x0001, 0x7F00};
    // Each element takes two bytes on the wire but one in the record. 0xFFFF & 0x7F is 0x7F;
    // 0x0080 is the first bit above the mask, and 0x7F00 has nothing in its low byte, so both of
    // these give 0.
    for (std::size_t k = 0; k < 4; ++k) testing::put(bytes, testing::wire_offset(esc, "failure_flags", k), elements[k], 2);
    auto r = decode_message<EscInfo>(payload(EscInfo::ID, V::V2, bytes));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->failure_flags[0].bits, 0x7F);
    EXPECT_EQ(r->failure_flags[1].bits, 0x0);
    EXPECT_EQ(r->failure_flags[2].bits, 0x1);
    EXPECT_EQ(r->failure_flags[3].bits, 0x0);

    // MAVLink 1 leaves the extension flag sets empty
    std::vector<std::uint8_t> sys(SysStatus::V1_LENGTH, 0xFF);
    testing::put(sys, testing::wire_offset(testing::layout_of<SysStatus>(), "battery_remaining"), 50, 1);
    auto v1 = decode_message<SysStatus>(payload(SysStatus::ID, V::V1, sys));
    ASSERT_TRUE(v1);
    EXPECT_EQ(v1->onboard_control_sensors_present.bits, 0xFFFFFFFFu);
    // The payload is filled with 0xFF, and bit 0 is a known bit of these sets, so taking them from
    // such bytes, rather than treating them as absent, would give 1 here.
    EXPECT_EQ(v1->onboard_control_sensors_present_extended.bits, 0);
    EXPECT_EQ(v1->onboard_control_sensors_health_extended.bits, 0);
}

TEST(Decode, ArraysOfEnumerationsFailAtTheFirstBadElement) {
    const auto& m = testing::layout_of<TrajectoryRepresentationWaypoints>();
    // Elements not listed stay 0, and 0 is no member of MAV_CMD, so a list with fewer than five
    // commands would fail whatever it holds. Each command is written at its own element's wire
    // offset.
    auto with_commands = [&](std::initializer_list<std::uint16_t> commands) {
        std::vector<std::uint8_t> bytes(TrajectoryRepresentationWaypoints::V2_LENGTH, 0);
        std::size_t k = 0;
        for (std::uint16_t c : commands) testing::put(bytes, testing::wire_offset(m, "command", k++), c, 2);
        return payload(TrajectoryRepresentationWaypoints::ID, V::V2, bytes);
    };
    // One bad element is enough: index 2 holds 0 between valid neighbours, and the whole message
    // is refused, not decoded with a gap.
    EXPECT_EQ(decode_common_message(with_commands({16, 16, 0, 16, 16})).error(),
              DialectError::invalid_enum_value("MAV_CMD"));
    auto ok = decode_message<TrajectoryRepresentationWaypoints>(with_commands({16, 16, 16, 16, 43003}));
    ASSERT_TRUE(ok);
    // 43003 is 0xA7FB, so the last element comes out right only if both of its bytes are read.
    EXPECT_EQ(ok->command[4], MavCmd::ExternalPositionEstimate);
}

TEST(Decode, ExtensionsOfShortPayloads) {
    // GPS_INPUT: 63 bytes as MAVLink 1 give yaw 0; 64 bytes as MAVLink 2 give yaw's low byte
    std::vector<std::uint8_t> bytes(63, 0);
    // 63 bytes is the exact MAVLink 1 length of GPS_INPUT, and yaw is an extension whose two bytes
    // would follow at offsets 63 and 64, so none of it is present here.
    auto v1 = decode_message<GpsInput>(payload(GpsInput::ID, V::V1, bytes));
    ASSERT_TRUE(v1);
    EXPECT_EQ(v1->yaw, 0);
    bytes.push_back(0x2A);
    auto v2 = decode_message<GpsInput>(payload(GpsInput::ID, V::V2, bytes));
    ASSERT_TRUE(v2);
    // Only the low byte arrived and the missing high byte counts as 0, so yaw is 0x002A, or 42. A
    // field cut in the middle is therefore not an error.
    EXPECT_EQ(v2->yaw, 0x2A);

    // MISSION_ITEM from MAVLink 1: mission_type holds the member 0
    std::vector<std::uint8_t> item(MissionItem::V1_LENGTH, 0);
    // The command has to be a real member, since a 0 would fail the decode as MAV_CMD and leave no
    // mission type to look at.
    testing::put(item, testing::wire_offset(testing::layout_of<MissionItem>(), "command"), 16, 2);
    auto mi = decode_message<MissionItem>(payload(MissionItem::ID, V::V1, item));
    ASSERT_TRUE(mi) << mi.error().text();
    EXPECT_EQ(mi->mission_type, MavMissionType::Mission);

    // MISSION_ACK: the same 3 bytes as MAVLink 1 and 2
    const std::vector<std::uint8_t> ack = {1, 2, 0};
    // Three bytes is the exact MAVLink 1 length and a permitted short MAVLink 2 one. In both cases
    // the mission_type extension is missing and reads as 0, so the two records have to be equal.
    auto a1 = decode_message<MissionAck>(payload(MissionAck::ID, V::V1, ack));
    auto a2 = decode_message<MissionAck>(payload(MissionAck::ID, V::V2, ack));
    ASSERT_TRUE(a1);
    ASSERT_TRUE(a2);
    EXPECT_EQ(*a1, *a2);
    EXPECT_EQ(a1->mission_type, MavMissionType::Mission);
}

TEST(Decode, CharacterArraysKeepEveryByte) {
    // Byte 0 is the severity and the 50 bytes after it are the text. The NULs put in below land at
    // text positions 1 and 49, where code that treats the field as a C string would cut it short.
    std::vector<std::uint8_t> bytes(Statustext::V1_LENGTH, 0xFF);
    bytes[0] = 6;  // severity
    bytes[1] = 'H';
    bytes[2] = 0;  // a NUL in the middle
    bytes[3] = 'i';
    bytes[50] = 0;  // and at the end
    auto r = decode_message<Statustext>(payload(Statustext::ID, V::V1, bytes));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->severity, MavSeverity::Info);
    // Compares over the array's full size, so the bytes after the inner NUL count too; a string
    // comparison would stop right after the H.
    EXPECT_TRUE(std::equal(r->text.begin(), r->text.end(), bytes.begin() + 1));
}

TEST(Decode, FailureLeavesThePayloadUnchanged) {
    auto p = v2_with<Heartbeat>({{"type_", 48}});
    // A full copy, because a payload holds its bytes inline. The comparison at the end then covers
    // the id, version, length and meaningful bytes after type 48 has been refused.
    const auto before = p;
    EXPECT_FALSE(decode_common_message(p));
    EXPECT_EQ(p, before);
}

}  // namespace
}  // namespace mavlink_dialects
