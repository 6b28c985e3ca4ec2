// Encoding the sent messages, the message interface, and the codec's round trip over every
// message of the dialect.

#include <gtest/gtest.h>

#include <tuple>

#include "mavlink-dialects/tests/dialect_test_support.hpp"

namespace mavlink_dialects {
namespace {

using namespace common;
using testing::bytes_of;
using testing::payload;
using V = MavLinkVersion;

// Takes ints so that tests can list plain literals; a value outside 0 to 255 would wrap silently
// in the cast.
std::vector<std::uint8_t> hex(std::initializer_list<int> bytes) {
    std::vector<std::uint8_t> out;
    for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// 772 is 0x0304, so the four-byte custom_mode leads the payload as 04 03 00 00. The one-byte
// fields follow in the order they are set here, and because the last of them is non-zero, both
// versions give the same nine bytes.
TEST(Encode, HeartbeatWorkedExample) {
    Heartbeat hb;
    hb.custom_mode = 772;
    hb.type_ = MavType::Quadrotor;
    hb.autopilot = MavAutopilot::Px4;
    hb.base_mode = MavModeFlag{0x81};
    hb.system_status = MavState::Active;
    hb.mavlink_version = 3;
    const auto expected = hex({0x04, 0x03, 0x00, 0x00, 0x02, 0x0C, 0x81, 0x04, 0x03});
    for (V version : {V::V1, V::V2}) {
        auto p = encode_message(hb, version);
        ASSERT_TRUE(p);
        EXPECT_EQ(bytes_of(*p), expected);
        EXPECT_EQ(p->id, 0u);
        EXPECT_EQ(p->version, version);
    }
    // With the last two fields zero, MAVLink 1 keeps all nine bytes and MAVLink 2 drops two. The
    // zeros inside custom_mode survive because only the run at the end of the payload is cut.
    hb.system_status = MavState::Uninit;
    hb.mavlink_version = 0;
    EXPECT_EQ(bytes_of(*encode_message(hb, V::V1)), hex({0x04, 0x03, 0x00, 0x00, 0x02, 0x0C, 0x81, 0x00, 0x00}));
    EXPECT_EQ(bytes_of(*encode_message(hb, V::V2)), hex({0x04, 0x03, 0x00, 0x00, 0x02, 0x0C, 0x81}));
}

TEST(Encode, StatustextTruncatesOnlyForMavlink2) {
    Statustext st;
    st.severity = MavSeverity::Info;
    st.text[0] = 0x61;
    st.text[1] = 0x62;
    st.text[2] = 0x63;
    // Of the 54 bytes a full message takes, the 47 unset text bytes and the three extension bytes
    // are all zero, so only the severity and three characters remain.
    EXPECT_EQ(bytes_of(*encode_message(st, V::V2)), hex({0x06, 0x61, 0x62, 0x63}));
    auto v1 = encode_message(st, V::V1);
    // One severity byte and fifty text bytes: MAVLink 1 sends the unused text as zeros and leaves
    // the extensions out.
    ASSERT_EQ(v1->length, 51u);
    EXPECT_EQ(v1->bytes[0], 6);
    // fifty non-zero text bytes fill bytes 1 to 50; the extensions follow for MAVLink 2
    st.text.fill(0x80);
    st.id = 0x0102;
    // chunk_seq is the last byte on the wire, so a non-zero value holds off truncation and the
    // full length of 51 + 2 + 1 can be checked.
    st.chunk_seq = 3;
    auto v2 = encode_message(st, V::V2);
    ASSERT_EQ(v2->length, 54u);
    for (std::size_t i = 1; i <= 50; ++i) EXPECT_EQ(v2->bytes[i], 0x80);
    EXPECT_EQ(v2->bytes[51], 0x02);
    EXPECT_EQ(v2->bytes[52], 0x01);
    EXPECT_EQ(v2->bytes[53], 0x03);
}

TEST(Encode, MavlinkTwoOnlyMessagesRefuseVersionOne) {
    ProtocolVersion pv;
    pv.version = 200;
    pv.min_version = 100;
    pv.max_version = 200;
    pv.spec_version_hash[0] = 1;
    // The last byte of the second hash is set so that all 22 bytes stay: three two-byte versions
    // and two eight-byte hashes.
    pv.library_version_hash[7] = 9;
    EXPECT_EQ(encode_message(pv, V::V1).error().text(), "UnsupportedMavLinkVersion { actual: V1, minimal: V2 }");
    auto p = encode_message(pv, V::V2);
    ASSERT_TRUE(p);
    EXPECT_EQ(bytes_of(*p), hex({200, 0, 100, 0, 200, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}));
}

TEST(Encode, NarrowFlagsAndEnumsAreZeroExtended) {
    AutopilotVersion av;
    av.capabilities = MavProtocolCapability{0x000ABCDE};
    // uid2 is an 18-byte extension at the end of the payload. Setting its last element keeps the
    // MAVLink 2 form at 60 + 18 = 78 bytes, while MAVLink 1 stops at 60.
    av.uid2[17] = 5;
    auto v1 = encode_message(av, V::V1);
    EXPECT_EQ(v1->length, 60u);
    EXPECT_EQ(std::vector<std::uint8_t>(v1->bytes.begin(), v1->bytes.begin() + 8),
              hex({0xDE, 0xBC, 0x0A, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(encode_message(av, V::V2)->length, 78u);

    SysStatus sys;
    // The three extended fields take four bytes each from byte 31, so 0xFF must become FF 00 00 00
    // and not be sign-extended. The last non-zero byte is at 39, which gives the length of 40.
    sys.onboard_control_sensors_present_extended = MavSysStatusSensorExtended{1};
    sys.onboard_control_sensors_enabled_extended = MavSysStatusSensorExtended{0xFF};
    sys.onboard_control_sensors_health_extended = MavSysStatusSensorExtended{1};
    auto s = encode_message(sys, V::V2);
    // the last three bytes are zero and fall to the MAVLink 2 truncation
    ASSERT_EQ(s->length, 40u);
    // The range runs to byte 43, three past the payload's length, so it also requires the buffer
    // to hold zeros behind the truncated end.
    EXPECT_EQ(std::vector<std::uint8_t>(s->bytes.begin() + 31, s->bytes.begin() + 43),
              hex({1, 0, 0, 0, 0xFF, 0, 0, 0, 1, 0, 0, 0}));

    EscInfo esc;
    // Each element takes two bytes on the wire, so the four fill bytes 26 to 33, and every second
    // byte is the zero extension.
    esc.failure_flags = {EscFailureFlags{0x7F}, EscFailureFlags{1}, EscFailureFlags{0}, EscFailureFlags{0x40}};
    esc.info = 1;  // the last byte on the wire: nothing is cut
    auto e = encode_message(esc, V::V2);
    ASSERT_EQ(e->length, 46u);
    EXPECT_EQ(std::vector<std::uint8_t>(e->bytes.begin() + 26, e->bytes.begin() + 34),
              hex({0x7F, 0, 1, 0, 0, 0, 0x40, 0}));
}

TEST(Encode, ZerosAndExtensions) {
    // Truncation leaves at least one byte, so an all-zero message is sent as a single 0 in MAVLink
    // 2.
    EXPECT_EQ(bytes_of(*encode_message(VfrHud{}, V::V2)), hex({0}));
    EXPECT_EQ(bytes_of(*encode_message(VfrHud{}, V::V1)), std::vector<std::uint8_t>(20, 0));

    GpsRawInt gps;
    gps.lat = 473977418;
    gps.satellites_visible = 11;
    GpsRawInt with_yaw = gps;
    // yaw is an extension: MAVLink 1 drops it without an error, so both records encode alike there
    // and differ only in MAVLink 2.
    with_yaw.yaw = 9000;
    EXPECT_EQ(encode_message(with_yaw, V::V1)->length, 30u);
    EXPECT_EQ(encode_message(with_yaw, V::V1), encode_message(gps, V::V1));
    EXPECT_NE(encode_message(with_yaw, V::V2), encode_message(gps, V::V2));

    // COMMAND_LONG writes the same 33 bytes for both versions, before truncation
    CommandLong cl;
    cl.param1 = 1.0f;
    cl.command = MavCmd::ComponentArmDisarm;
    cl.target_system = 1;
    auto l1 = encode_message(cl, V::V1);
    auto l2 = encode_message(cl, V::V2);
    EXPECT_EQ(l1->length, 33u);
    EXPECT_LT(l2->length, 33u);
    // Together the two checks show that the MAVLink 2 payload is the MAVLink 1 payload less
    // trailing zeros: the shared prefix is equal, and what was cut is all zero.
    EXPECT_TRUE(std::equal(l2->bytes.begin(), l2->bytes.begin() + static_cast<std::ptrdiff_t>(l2->length), l1->bytes.begin()));
    EXPECT_TRUE(std::all_of(l1->bytes.begin() + static_cast<std::ptrdiff_t>(l2->length), l1->bytes.begin() + 33,
                            [](std::uint8_t b) { return b == 0; }));
}

// A payload of message `m` with every byte set from a pattern, its enumeration fields set to
// members and its flag fields to known bits: a payload that decodes and encodes back unchanged.
std::vector<std::uint8_t> pattern_payload(const mavlink_dialects::detail::MessageLayout& m, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes;
    // The counter runs on across fields and wraps after 255. With seed 7 a first four-byte field
    // gets 07 08 09 0A, that is 0x0A090807.
    std::uint8_t next = seed;
    for (std::size_t i = 0; i < m.wire_fields; ++i) {
        const auto& w = m.wire[i];
        for (std::size_t k = 0; k < w.count; ++k) {
            std::uint64_t v = 0;
            for (std::size_t b = 0; b < w.wire_size; ++b) v |= std::uint64_t{next++} << (8 * b);
            // w.kind decides what the untyped table pointer refers to, so each cast is valid only
            // under its own test.
            if (w.kind == mavlink_dialects::detail::ValueKind::Enum) {
                const auto& t = *static_cast<const mavlink_dialects::detail::EnumTable*>(w.table);
                // The modulo keeps the index inside the table for every seed: with seed 7 and five
                // values, elements 0 and 1 take entries 2 and 3. The pattern bytes are discarded,
                // though the counter has already moved past them.
                v = t.values[(seed + k) % t.count];
            } else if (w.kind == mavlink_dialects::detail::ValueKind::Flags) {
                v &= static_cast<const mavlink_dialects::detail::FlagTable*>(w.table)->known_bits;
            }
            for (std::size_t b = 0; b < w.wire_size; ++b) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
        }
    }
    return bytes;
}

TEST(Encode, EveryMessageRoundTripsThroughItsTables) {
    for (std::size_t i = 0; i < message_count; ++i) {
        const auto& m = testing::layout_at(i);
        SCOPED_TRACE(m.name);
        const auto bytes = pattern_payload(m, static_cast<std::uint8_t>(i));
        // Guards the tables themselves: the counts and sizes of the wire fields must add up to the
        // stated MAVLink 2 length.
        ASSERT_EQ(bytes.size(), m.v2_length);
        auto decoded = decode_common_message(payload(m.id, V::V2, bytes));
        ASSERT_TRUE(decoded) << decoded.error().text();
        const auto again = decoded->visit([](const auto& record) {
            using R = std::remove_cvref_t<decltype(record)>;
            // Calls the table-driven encoder directly with the record's layout, so messages whose
            // ENCODABLE is false take part as well.
            return mavlink_dialects::detail::encode_record(testing::layout_of<R>(), &record, V::V2);
        });
        // The pattern may end in zeros, for instance after masking flags, so the expected payload
        // goes through make to get the same truncation as the encoder's.
        EXPECT_EQ(again, MessagePayload::make(m.id, bytes, V::V2));
        if (m.min_version == V::V1) {
            // Extensions follow the base fields on the wire, so the first v1_length bytes are a
            // complete MAVLink 1 payload.
            const std::vector<std::uint8_t> base(bytes.begin(), bytes.begin() + m.v1_length);
            auto v1 = decode_common_message(payload(m.id, V::V1, base));
            ASSERT_TRUE(v1) << v1.error().text();
            // the MAVLink 1 record is the MAVLink 2 record with its extensions zero
            auto zero_ext = bytes;
            std::fill(zero_ext.begin() + m.v1_length, zero_ext.end(), 0);
            EXPECT_EQ(*v1, *decode_common_message(payload(m.id, V::V2, zero_ext)));
        }
    }
}

// What one sent message answers through its DialectMessage, for a record decoded from a
// pattern payload; gathered per type, checked by one function for all 36.
struct SentAnswers {
    const char* name;
    std::uint32_t id;
    std::size_t v1_length;  // 0 without a MAVLink 1 form
    std::vector<std::uint8_t> pattern;
    // When false, the members below keep their initial values and say nothing about the message.
    bool decoded;
    std::uint32_t message_id;
    std::uint8_t crc_extra;
    V min_version;
    bool v2_only;
    DialectResult<MessagePayload> v1, v2;
    bool v2_decodes_back;
};

template <class R>
SentAnswers answers() {
    // The members not listed are value-initialized, so v1_length stays 0 for a type without a
    // MAVLink 1 form.
    SentAnswers a{testing::layout_of<R>().name, R::ID, 0, pattern_payload(testing::layout_of<R>(), 7)};
    // The branch is discarded at compile time for other types, so they need not have a V1_LENGTH.
    if constexpr (R::MIN_VERSION == V::V1) a.v1_length = R::V1_LENGTH;
    auto record = decode_message<R>(payload(R::ID, V::V2, a.pattern));
    a.decoded = record.has_value();
    if (!record) return a;
    const Sendable<R> sendable(*record);
    // The calls go through the base reference, so the answers are those a sender holding only a
    // DialectMessage would get.
    const DialectMessage& message = sendable;
    a.message_id = message.message_id();
    a.crc_extra = message.crc_extra();
    a.min_version = message.min_version();
    a.v2_only = message.v2_only();
    a.v1 = message.encode(V::V1);
    a.v2 = message.encode(V::V2);
    // The test of a.v2 comes first so that a failed encode is never dereferenced. The payload may
    // have been truncated, and decoding must still restore the cut zeros.
    a.v2_decodes_back = a.v2 && decode_message<R>(*a.v2) == record;
    return a;
}

// A failed ASSERT returns from this function only, so the remaining messages are still checked;
// the trace names the one that failed.
void check_sent_message(const SentAnswers& a) {
    SCOPED_TRACE(a.name);
    const DialectMessageInfo* info = find_message_info(a.id);
    ASSERT_NE(info, nullptr);
    ASSERT_TRUE(a.decoded);
    EXPECT_EQ(a.message_id, info->id);
    EXPECT_EQ(a.crc_extra, info->crc_extra);
    EXPECT_EQ(a.min_version, info->min_version);
    // A MAVLink 1 frame has one byte for the id, so ids above 255 exist only in MAVLink 2.
    EXPECT_EQ(a.v2_only, a.id > 255);
    ASSERT_TRUE(a.v2);
    EXPECT_EQ(a.v2->id, a.id);
    EXPECT_EQ(a.v2->version, V::V2);
    EXPECT_EQ(*a.v2, MessagePayload::make(a.id, a.pattern, V::V2));
    EXPECT_TRUE(a.v2_decodes_back);
    if (a.min_version == V::V2) {
        ASSERT_FALSE(a.v1);
        EXPECT_EQ(a.v1.error(), DialectError::unsupported_mavlink_version(V::V1, V::V2));
    } else {
        ASSERT_TRUE(a.v1);
        EXPECT_EQ(a.v1->version, V::V1);
        ASSERT_EQ(a.v1->length, a.v1_length);
        // MAVLink 1 output is not truncated, so it must match the start of the pattern byte for
        // byte, trailing zeros included.
        EXPECT_TRUE(std::equal(a.v1->bytes.begin(), a.v1->bytes.begin() + static_cast<std::ptrdiff_t>(a.v1_length),
                               a.pattern.begin()));
    }
}

TEST(Encode, TheThirtySixSentMessages) {
    using Sent = std::tuple<Heartbeat, SysStatus, LinkNodeStatus, ParamValue, GpsRawInt, ScaledPressure, Attitude,
                            AttitudeQuaternion, LocalPositionNed, GlobalPositionInt, ServoOutputRaw, MissionCurrent,
                            MissionCount, VfrHud, CommandInt, CommandLong, CommandAck, AttitudeTarget,
                            PositionTargetLocalNed, Altitude, BatteryStatus, AutopilotVersion, EstimatorStatus,
                            HomePosition, ExtendedSysState, Statustext, GimbalManagerInformation, EscInfo, EscStatus,
                            ProtocolVersion, TimeEstimateToTarget, ComponentMetadata, AvailableModes, CurrentMode,
                            OpenDroneIdLocation, OpenDroneIdSystem>;
    static_assert(std::tuple_size_v<Sent> == 36);
    // The default records only carry their types into the fold; answers builds its own record from
    // the pattern payload.
    std::apply([](auto... records) { (check_sent_message(answers<decltype(records)>()), ...); }, Sent{});

    std::size_t encodable = 0;
    std::size_t v2_only = 0;
    std::apply([&](auto... records) { ((encodable += decltype(records)::ENCODABLE), ...); }, Sent{});
    // The comparison binds tighter than +=, so each type adds 1 or 0.
    std::apply([&](auto... records) { ((v2_only += decltype(records)::MIN_VERSION == V::V2), ...); }, Sent{});
    EXPECT_EQ(encodable, 36u);
    EXPECT_EQ(v2_only, 10u);
    // Neither type is in the list above; making one of them encodable stops the build here.
    static_assert(!Ping::ENCODABLE && !SetMode::ENCODABLE);
}

}  // namespace
}  // namespace mavlink_dialects
