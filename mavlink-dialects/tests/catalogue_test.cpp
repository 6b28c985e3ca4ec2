// The dialect's catalogue: the message information table, record names, per-message
// constants, the enumerations' conversions and the flag sets' masks and widths.

#include <gtest/gtest.h>

#include <set>

#include "mavlink-dialects/tests/dialect_test_support.hpp"

namespace mavlink_dialects {
namespace {

using namespace common;
using V = MavLinkVersion;

// The naming rule: split at "_", first character upper case, the rest lower case, joined.
std::string camel(std::string_view dialect_name) {
    std::string out;
    // True when the next character begins a word; an underscore sets it again and is itself
    // dropped. Digits pass through both case functions unchanged, so GPS2_RAW becomes Gps2Raw.
    bool start = true;
    for (char c : dialect_name) {
        if (c == '_') {
            start = true;
            continue;
        }
        // The casts to unsigned char are needed because toupper and tolower are undefined for
        // negative values, which a plain char can hold.
        out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                     : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        start = false;
    }
    return out;
}

// Walks the information table and the layouts by the same index, so an entry added or moved in one
// alone breaks the id and checksum comparisons. The totals pin the size of the dialect and must
// change with it.
TEST(Catalogue, MessageInformationTable) {
    const auto infos = message_infos();
    ASSERT_EQ(infos.size(), 229u);
    std::set<std::uint32_t> ids;
    std::size_t v2 = 0;
    std::size_t with_extensions = 0;
    for (std::size_t i = 0; i < infos.size(); ++i) {
        const auto& info = infos[i];
        const auto& m = testing::layout_at(i);
        ids.insert(info.id);
        // A MAVLink 1 frame carries the id in one byte, so an id above 255 has to be MAVLink 2
        // only. The comparison also holds the other way: an id up to 255 must be usable with
        // version 1.
        EXPECT_EQ(info.min_version == V::V2, info.id > 255) << info.id;
        // Compares addresses, not contents: the lookup has to return the table's own entry. Other
        // tests subtract the table's start from that pointer to get the layout index, which works
        // only under this rule.
        EXPECT_EQ(find_message_info(info.id), &info);
        EXPECT_EQ(m.id, info.id);
        EXPECT_EQ(m.crc_extra, info.crc_extra);
        v2 += info.min_version == V::V2;
        if (info.min_version == V::V1) {
            EXPECT_LE(m.v1_length, m.v2_length);
            // Counts the messages with extension fields, which MAVLink 1 leaves out: lengths 30
            // and 52 for id 24 add one, 9 and 9 for id 0 add nothing.
            with_extensions += m.v1_length != m.v2_length;
        }
        EXPECT_GE(m.v2_length, 1u);
        if (i > 0) {
            EXPECT_LT(infos[i - 1].id, info.id);
        }
    }
    EXPECT_EQ(ids.size(), 229u);
    EXPECT_EQ(v2, 87u);
    EXPECT_EQ(with_extensions, 52u);
    EXPECT_EQ(*find_message_info(0), (DialectMessageInfo{0, 50, V::V1}));
    EXPECT_EQ(*find_message_info(1), (DialectMessageInfo{1, 124, V::V1}));
    EXPECT_EQ(*find_message_info(76), (DialectMessageInfo{76, 152, V::V1}));
    EXPECT_EQ(find_message_info(300)->min_version, V::V2);
    EXPECT_EQ(find_message_info(12920)->crc_extra, 20);
    // 3 lies in a gap between ids, 12921 is just above a known one, and 1 << 24 no longer fits the
    // three id bytes of MAVLink 2; each gives null.
    EXPECT_EQ(find_message_info(3), nullptr);
    EXPECT_EQ(find_message_info(12921), nullptr);
    EXPECT_EQ(find_message_info(1u << 24), nullptr);
}

TEST(Catalogue, PerMessageConstants) {
    // The expected id, MAVLink 1 length, MAVLink 2 length and checksum seed. A v1 of 0 marks a
    // message that MAVLink 1 cannot carry, such as 263 with 0 and 255.
    struct Row {
        std::uint32_t id;
        std::size_t v1, v2;
        std::uint8_t crc;
    };
    // a sample of the catalogue: small, large, extended and MAVLink 2 only messages
    const Row rows[] = {
        {0, 9, 9, 50},       {24, 30, 52, 24},    {39, 37, 38, 254},  {63, 181, 181, 119}, {101, 32, 117, 102},
        {110, 254, 254, 84}, {131, 255, 255, 223}, {148, 60, 78, 178}, {232, 63, 65, 151},  {253, 51, 54, 83},
        {263, 0, 255, 133},  {300, 0, 22, 217},   {395, 0, 212, 0},   {437, 0, 1, 30},     {12920, 0, 5, 20},
    };
    for (const Row& r : rows) {
        const auto* info = find_message_info(r.id);
        ASSERT_NE(info, nullptr) << r.id;
        const auto& m = testing::layout_at(static_cast<std::size_t>(info - message_infos().data()));
        EXPECT_EQ(m.v1_length, r.v1) << r.id;
        EXPECT_EQ(m.v2_length, r.v2) << r.id;
        EXPECT_EQ(m.crc_extra, r.crc) << r.id;
    }
    // These check the constants on the record types themselves, at compile time, so a mismatch
    // stops the build instead of failing a test.
    static_assert(Heartbeat::ID == 0 && Heartbeat::CRC_EXTRA == 50 && Heartbeat::V1_LENGTH == 9 &&
                  Heartbeat::V2_LENGTH == 9 && Heartbeat::MIN_VERSION == V::V1);
    static_assert(MissionCount::V1_LENGTH == 4 && MissionCount::V2_LENGTH == 9);
    static_assert(ProtocolVersion::MIN_VERSION == V::V2 && ProtocolVersion::V2_LENGTH == 22);
}

TEST(Catalogue, RecordNames) {
    const std::pair<std::uint32_t, const char*> names[] = {
        {0, "Heartbeat"},   {124, "Gps2Raw"},      {116, "ScaledImu2"},   {235, "HighLatency2"},
        {400, "PlayTuneV2"}, {248, "V2Extension"}, {387, "CanfdFrame"},    {253, "Statustext"},
        {105, "HighresImu"}, {287, "GimbalManagerSetPitchyaw"}, {12904, "OpenDroneIdSystem"},
    };
    for (const auto& [id, name] : names) {
        const auto* info = find_message_info(id);
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(testing::layout_at(static_cast<std::size_t>(info - message_infos().data())).name, name);
    }
    // a field named `type` is `type_`; HEARTBEAT declares it first and mavlink_version last
    const auto& hb = testing::layout_of<Heartbeat>();
    // The text table follows declaration order, while the wire order puts wider fields first. That
    // is why the four-byte custom_mode sits at offset 0 although type_ is declared before it.
    EXPECT_STREQ(hb.text[0].name, "type_");
    EXPECT_STREQ(hb.text[hb.text_fields - 1].name, "mavlink_version");
    EXPECT_EQ(testing::wire_offset(hb, "custom_mode"), 0u);
    // every record name follows the rule (the camel form of itself, with digits kept)
    for (std::size_t i = 0; i < message_count; ++i) {
        const std::string name = testing::layout_at(i).name;
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(name[0]))) << name;
        EXPECT_EQ(name.find('_'), std::string::npos) << name;
    }
    EXPECT_EQ(camel("GPS2_RAW"), "Gps2Raw");
}

TEST(Catalogue, EnumerationConversions) {
    EXPECT_EQ(from_raw<MavCmd>(400), MavCmd::ComponentArmDisarm);
    EXPECT_EQ(from_raw<MavCmd>(43003), MavCmd::ExternalPositionEstimate);
    EXPECT_EQ(from_raw<MavCmd>(43004).error(), DialectError::invalid_enum_value("MAV_CMD"));
    EXPECT_EQ(from_raw<MavMode>(192), MavMode::ManualArmed);
    EXPECT_FALSE(from_raw<MavMode>(193));
    // This enumeration has no member 0, so a payload whose flight state is zero or cut off is
    // refused.
    EXPECT_EQ(from_raw<UtmFlightState>(0).error(), DialectError::invalid_enum_value("UTM_FLIGHT_STATE"));
    EXPECT_EQ(raw(MavTunnelPayloadType::ModalaiIoUartPassthru), 212);
    EXPECT_EQ(raw(MavCmd::DoWinch), 42600);
    EXPECT_STREQ(EnumTraits<MavFrame>::dialect_name, "MAV_FRAME");
    static_assert(sizeof(MavCmd) == 2 && sizeof(MavFuelType) == 1 && sizeof(TuneFormat) == 1 &&
                  sizeof(MavTunnelPayloadType) == 1);

    // every member of every enumeration converts back to itself and every other value fails
    std::size_t enums = 0;
    for (const auto& t : std::span(common::detail::enum_tables, 79)) {
        ++enums;
        std::set<std::uint32_t> members(t.values, t.values + t.count);
        // Tries each value the enumeration's storage can hold, 256 for one byte and 65536 for two,
        // so gaps between members are covered as well as the ends.
        const std::uint32_t top = t.width == 1 ? 256 : 65536;
        for (std::uint32_t v = 0; v < top; ++v) {
            ASSERT_EQ(t.contains(v), members.count(v) == 1) << t.dialect_name << " " << v;
        }
        for (std::uint16_t v : members) EXPECT_NE(t.name_of(v), nullptr);
    }
    EXPECT_EQ(enums, 79u);
    EXPECT_EQ(common::detail::enum_tables[EnumTraits<MavCmd>::index].count, 165u);
    EXPECT_EQ(common::detail::enum_tables[EnumTraits<AisType>::index].count, 100u);
}

TEST(Catalogue, FlagSets) {
    auto text_of = []<class T>() { return testing::text(T{}); };
// Checks one flag set: its mask and size at compile time, that masking all ones leaves exactly the
// known bits, and that an empty set prints as its name and (0). The size is the smallest of 1, 2
// and 4 bytes that holds the mask, so 0x1FF takes 2.
#define FLAG_ROW(T, known, bytes)                                                   \
    static_assert(T::known_bits == (known) && sizeof(T) == (bytes), #T);            \
    EXPECT_EQ(T::from_raw_masked(~std::uint64_t{0}).raw(), T::known_bits) << #T;     \
    EXPECT_EQ(text_of.template operator()<T>(), std::string(#T) + "(0)");
    FLAG_ROW(MavModeFlag, 0xFF, 1)
    FLAG_ROW(MavSysStatusSensor, 0xFFFFFFFF, 4)
    FLAG_ROW(MavSysStatusSensorExtended, 0x1, 1)
    FLAG_ROW(AttitudeTargetTypemask, 0xE7, 1)
    FLAG_ROW(PositionTargetTypemask, 0xFFF, 2)
    FLAG_ROW(HilActuatorControlsFlags, 0x1, 1)
    FLAG_ROW(HighresImuUpdatedFlags, 0x1FFF, 2)
    FLAG_ROW(HilSensorUpdatedFlags, 0x80001FFF, 4)
    FLAG_ROW(MavPowerStatus, 0x3F, 1)
    FLAG_ROW(SerialControlFlag, 0x1F, 1)
    FLAG_ROW(MavBatteryFault, 0x1FF, 2)
    FLAG_ROW(MavProtocolCapability, 0xFFFFF, 4)
    FLAG_ROW(EstimatorStatusFlags, 0xFFF, 2)
    FLAG_ROW(GpsInputIgnoreFlags, 0xFF, 1)
    FLAG_ROW(HlFailureFlag, 0x3FFF, 2)
    FLAG_ROW(AdsbFlags, 0x81FF, 2)
    FLAG_ROW(CameraCapFlags, 0x1FFF, 2)
    FLAG_ROW(StorageUsageFlag, 0xF, 1)
    FLAG_ROW(VideoStreamStatusFlags, 0x7, 1)
    FLAG_ROW(CameraTrackingTargetData, 0x7, 1)
    FLAG_ROW(GimbalManagerCapFlags, 0x33FFF, 4)
    FLAG_ROW(GimbalManagerFlags, 0x3FF, 2)
    FLAG_ROW(GimbalDeviceCapFlags, 0x3FFF, 2)
    FLAG_ROW(GimbalDeviceFlags, 0x3FF, 2)
    FLAG_ROW(GimbalDeviceErrorFlags, 0x3FF, 2)
    FLAG_ROW(EscFailureFlags, 0x7F, 1)
    FLAG_ROW(AisFlags, 0x1FFF, 2)
    FLAG_ROW(UtmDataAvailFlags, 0xFF, 1)
    FLAG_ROW(MavGeneratorStatusFlag, 0x7FFFFF, 4)
    FLAG_ROW(MavModeProperty, 0x7, 1)
    FLAG_ROW(IlluminatorErrorFlags, 0x7, 1)
    FLAG_ROW(MavWinchStatusFlag, 0x3FFF, 2)
#undef FLAG_ROW
    EXPECT_TRUE(MavModeFlag{0x81}.contains(MavModeFlag::SafetyArmed));
    // 0x81 and 0x01 differ only in bit 7, so the pair shows that SafetyArmed needs 0x80 and that
    // bit 0 does not stand in for it.
    EXPECT_FALSE(MavModeFlag{0x01}.contains(MavModeFlag::SafetyArmed));
}

}  // namespace
}  // namespace mavlink_dialects
