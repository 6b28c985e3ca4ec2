// Text forms of the dialect: records, the message enum, enumerations, flag sets, errors and
// the redaction of secret fields.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mavlink-dialects/tests/dialect_test_support.hpp"

namespace mavlink_dialects {
namespace {

using namespace common;
using support::text::FormatSpec;
using testing::text;

// The two numbers read differently in decimal and hexadecimal: 81 is 0x51 and 65536 is 0x10000.
// The hexadecimal checks depend on that.
Heartbeat standby_quadrotor() {
    Heartbeat hb;
    hb.type_ = MavType::Quadrotor;
    hb.autopilot = MavAutopilot::Px4;
    hb.base_mode = MavModeFlag{81};
    hb.custom_mode = 65536;
    hb.system_status = MavState::Standby;
    hb.mavlink_version = 3;
    return hb;
}

// Puts members on lines of their own, indents four spaces per level and ends each member with a
// comma.
FormatSpec pretty() {
    FormatSpec s;
    s.pretty = true;
    return s;
}
// `alternate` sets the same `pretty` switch, which for hexadecimal numbers also adds the 0x
// prefix: 81 prints as 51 without it and 0x51 with it.
FormatSpec hex_lower(bool alternate = false) {
    FormatSpec s;
    s.hex_lower = true;
    s.pretty = alternate;
    return s;
}

TEST(Text, HeartbeatRecordAndMessage) {
    const Heartbeat hb = standby_quadrotor();
    EXPECT_EQ(text(hb),
              "Heartbeat { type_: Quadrotor, autopilot: Px4, base_mode: MavModeFlag(81), custom_mode: 65536, "
              "system_status: Standby, mavlink_version: 3 }");
    // A flag set counts as a nested value, so its number moves to a line of its own, one level
    // deeper, with a trailing comma.
    EXPECT_EQ(text(hb, pretty()),
              "Heartbeat {\n"
              "    type_: Quadrotor,\n"
              "    autopilot: Px4,\n"
              "    base_mode: MavModeFlag(\n"
              "        81,\n"
              "    ),\n"
              "    custom_mode: 65536,\n"
              "    system_status: Standby,\n"
              "    mavlink_version: 3,\n"
              "}");
    // The message wraps the record, so the record's text repeats inside parentheses, and in the
    // pretty form every inner line moves four spaces to the right.
    const CommonMessage msg(hb);
    EXPECT_EQ(text(msg),
              "Heartbeat(Heartbeat { type_: Quadrotor, autopilot: Px4, base_mode: MavModeFlag(81), custom_mode: 65536, "
              "system_status: Standby, mavlink_version: 3 })");
    EXPECT_EQ(text(msg, pretty()),
              "Heartbeat(\n"
              "    Heartbeat {\n"
              "        type_: Quadrotor,\n"
              "        autopilot: Px4,\n"
              "        base_mode: MavModeFlag(\n"
              "            81,\n"
              "        ),\n"
              "        custom_mode: 65536,\n"
              "        system_status: Standby,\n"
              "        mavlink_version: 3,\n"
              "    },\n"
              ")");
    // only numbers follow the hexadecimal flags
    EXPECT_EQ(text(msg, hex_lower()),
              "Heartbeat(Heartbeat { type_: Quadrotor, autopilot: Px4, base_mode: MavModeFlag(51), custom_mode: 10000, "
              "system_status: Standby, mavlink_version: 3 })");
    // The number sits three levels deep (message, record, flag set), hence twelve spaces.
    EXPECT_NE(text(msg, hex_lower(true)).find("\n            0x51,\n"), std::string::npos);
}

TEST(Text, OtherRecords) {
    MissionItemReached reached;
    reached.seq = 5;
    EXPECT_EQ(text(reached), "MissionItemReached { seq: 5 }");

    // Whole floats keep a ".0", and others print the short decimal form that reads back as the
    // same float: 1.5707964, not the longer digits of its double value.
    Attitude att;
    att.time_boot_ms = 1200;
    att.pitch = -0.01f;
    att.yaw = 1.5707964f;
    EXPECT_EQ(text(att),
              "Attitude { time_boot_ms: 1200, roll: 0.0, pitch: -0.01, yaw: 1.5707964, rollspeed: 0.0, pitchspeed: 0.0, "
              "yawspeed: 0.0 }");

    // the options reach every number inside the record
    FormatSpec two_digits;
    // Precision changes the floats only: 1.5707964 becomes 1.57 and 0.0 becomes 0.00, while the
    // integer 1200 stays as it is.
    two_digits.precision = 2;
    EXPECT_EQ(text(att, two_digits),
              "Attitude { time_boot_ms: 1200, roll: 0.00, pitch: -0.01, yaw: 1.57, rollspeed: 0.00, pitchspeed: 0.00, "
              "yawspeed: 0.00 }");

    // Members that are not set here keep their defaults and still print, so `progress` and
    // `result_param2` appear as 0.
    CommandAck ack;
    ack.command = MavCmd::ComponentArmDisarm;
    ack.result = MavResult::Accepted;
    ack.target_system = 254;
    ack.target_component = 190;
    EXPECT_EQ(text(CommonMessage(ack)),
              "CommandAck(CommandAck { command: ComponentArmDisarm, result: Accepted, progress: 0, result_param2: 0, "
              "target_system: 254, target_component: 190 })");

    CommandLong cl;
    cl.param1 = 1.0f;
    // The values cover the switch between notations: 12345 stays in plain decimals, while 0.00005
    // and 1e20 take an exponent, and NaN prints as a word.
    cl.param5 = cl.param6 = cl.param7 = std::numeric_limits<float>::quiet_NaN();
    cl.param2 = 0.00005f;
    cl.param3 = 12345.0f;
    cl.param4 = 1e20f;
    const std::string t = text(cl);
    EXPECT_NE(t.find("param1: 1.0, param2: 5e-5, param3: 12345.0, param4: 1e20, param5: NaN, param6: NaN, param7: NaN"),
              std::string::npos)
        << t;

    // a character array prints as all its numbers; extension fields print too
    Statustext st;
    st.severity = MavSeverity::Info;
    st.text[0] = 'H';
    st.text[1] = 'i';
    std::string expected = "Statustext { severity: Info, text: [72, 105";
    // The loop supplies the 48 zeros after 72 and 105 ('H' and 'i'), so the expected text names
    // all 50 elements and nothing stops at the first zero.
    for (int i = 2; i < 50; ++i) expected += ", 0";
    expected += "], id: 0, chunk_seq: 0 }";
    EXPECT_EQ(text(st), expected);

    // Elements of a flag array each print with their type name, even when they hold no bits.
    EscInfo esc;
    EXPECT_NE(text(esc).find("failure_flags: [EscFailureFlags(0), EscFailureFlags(0), EscFailureFlags(0), EscFailureFlags(0)]"),
              std::string::npos);

    TrajectoryRepresentationWaypoints tr;
    // Five different members, so a mistake in the element order or stride would show.
    tr.command = {MavCmd::NavWaypoint, MavCmd::NavLand, MavCmd::NavTakeoff, MavCmd::DoSetMode, MavCmd::User1};
    EXPECT_NE(text(tr).find("command: [NavWaypoint, NavLand, NavTakeoff, DoSetMode, User1]"), std::string::npos);

    // declaration order, not wire order; a MAVLink 1 record still prints its extensions
    auto sys = decode_message<SysStatus>(testing::payload(SysStatus::ID, MavLinkVersion::V1,
                                                          std::vector<std::uint8_t>(SysStatus::V1_LENGTH, 0)));
    // The MAVLink 1 payload ends before the extension fields, so decoding has to supply their
    // zeros itself.
    ASSERT_TRUE(sys);
    const std::string s = text(*sys);
    // On the wire MAVLink sorts fields by element size, which puts the one-byte
    // `battery_remaining` behind the two-byte `drop_rate_comm`; the text must show it in front.
    EXPECT_NE(s.find("current_battery: 0, battery_remaining: 0, drop_rate_comm: 0"), std::string::npos) << s;
    EXPECT_NE(s.find("onboard_control_sensors_health_extended: MavSysStatusSensorExtended(0) }"), std::string::npos) << s;
    // rfind with position 0 tests for a prefix: it returns 0 when the text starts with it and npos
    // otherwise.
    EXPECT_EQ(text(GpsRawInt{}).rfind("GpsRawInt { time_usec: 0, fix_type: NoGps, lat: 0", 0), 0u);
}

TEST(Text, NumbersInsideRecords) {
    SysStatus sys;
    // The lowest 8-bit value. In hexadecimal it prints as its two's complement at its own width,
    // 80, and is not widened to ffffff80 first.
    sys.battery_remaining = -128;
    EXPECT_NE(text(sys).find("battery_remaining: -128,"), std::string::npos);
    EXPECT_NE(text(sys, hex_lower()).find("battery_remaining: 80,"), std::string::npos);
    Ping ping;
    // All 64 bits set: a path through a signed integer would print -1, and one through a double
    // would lose digits.
    ping.time_usec = ~std::uint64_t{0};
    ping.target_system = 255;
    EXPECT_EQ(text(ping), "Ping { time_usec: 18446744073709551615, seq: 0, target_system: 255, target_component: 0 }");
    FormatSpec upper_alt;
    // Upper case applies to the digits but not to the prefix: 255 gives 0xFF, not 0XFF.
    upper_alt.hex_upper = true;
    upper_alt.pretty = true;
    EXPECT_NE(text(ping, upper_alt).find("    target_system: 0xFF,\n"), std::string::npos);
    FormatSpec plus;
    // The plus sign goes on zero as well, and a negative number keeps its minus.
    plus.sign_plus = true;
    EXPECT_NE(text(sys, plus).find("battery_remaining: -128, drop_rate_comm: +0"), std::string::npos) << text(sys, plus);

    MissionClearAll clear;
    clear.mission_type = MavMissionType::All;
    EXPECT_EQ(text(clear), "MissionClearAll { target_system: 0, target_component: 0, mission_type: All }");
    CurrentEventSequence seq;
    // This member is an enumeration in spite of its name, so it prints as a bare member name and
    // not as a type with a number in parentheses.
    seq.flags = MavEventCurrentSequenceFlags::Reset;
    EXPECT_EQ(text(seq), "CurrentEventSequence { sequence: 0, flags: Reset }");
}

// Walks the whole dialect with zero payloads of full MAVLink 2 length, which checks that the
// message's dispatch and its record's name agree with the layout table.
TEST(Text, EveryMessagePrintsItsOwnName) {
    for (std::size_t i = 0; i < message_count; ++i) {
        const auto& m = testing::layout_at(i);
        auto msg = decode_common_message(testing::payload(m.id, MavLinkVersion::V2, std::vector<std::uint8_t>(m.v2_length, 0)));
        if (!msg) continue;  // enumerations without a zero member
        // The name is expected twice, as in "Heartbeat(Heartbeat {": once for the message and once
        // for the record in it.
        const std::string prefix = std::string(m.name) + "(" + m.name + " {";
        EXPECT_EQ(text(*msg).rfind(prefix, 0), 0u) << text(*msg);
    }
    // These two are built from default records and so are checked without depending on the decoder
    // accepting a zero payload.
    EXPECT_EQ(text(CommonMessage(Statustext{})).rfind("Statustext(Statustext { ", 0), 0u);
    EXPECT_EQ(text(CommonMessage(V2Extension{})).rfind("V2Extension(V2Extension { ", 0), 0u);
}

TEST(Text, EnumerationNames) {
    // The values have different enumeration types and cannot share an array, so each is turned
    // into text while the table is built.
    struct Case {
        std::string text;
        const char* expected;
    };
    const Case cases[] = {
        {text(MavResult::TemporarilyRejected), "TemporarilyRejected"},
        {text(MavResult::CommandUnsupportedMavFrame), "CommandUnsupportedMavFrame"},
        {text(MavMissionResult::MavMissionAccepted), "MavMissionAccepted"},
        {text(CanFilterOp::CanFilterReplace), "CanFilterReplace"},
        {text(CellularConfigResponse::CellularConfigBlockedPukRequired), "CellularConfigBlockedPukRequired"},
        {text(MavMissionType::All), "All"},
        {text(StorageType::Other), "Other"},
        {text(MavSensorOrientation::MavSensorRotationCustom), "MavSensorRotationCustom"},
        {text(SerialControlDev::Shell), "Shell"},
        {text(MavParamType::Real64), "Real64"},
        {text(TuneFormat::Qbasic11), "Qbasic11"},
        {text(MavEventErrorReason::Unavailable), "Unavailable"},
        {text(MavEventCurrentSequenceFlags::Reset), "Reset"},
        {text(MavCmd::NavWaypoint), "NavWaypoint"},
        {text(MavCmd::ExternalPositionEstimate), "ExternalPositionEstimate"},
        {text(GpsFixType::_2dFix), "_2dFix"},
        {text(MavOdidSpeedAcc::_10MetersPerSecond), "_10MetersPerSecond"},
        {text(AdsbEmitterType::Unassgined3), "Unassgined3"},
        {text(MavFrame::BodyFrd), "BodyFrd"},
    };
    // Names print exactly as the C++ members are spelled. A leading underscore, as in `_2dFix`,
    // stays, because an identifier cannot begin with a digit.
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);

    // no option touches a name
    FormatSpec wide;
    // "Accepted" has 8 characters, so a width of 20 would add 12 spaces if names were padded.
    wide.width = 20;
    wide.align = support::text::Align::right;
    EXPECT_EQ(text(MavResult::Accepted, wide), "Accepted");
    EXPECT_EQ(text(MavResult::Accepted, hex_lower(true)), "Accepted");

    // the text of a command acknowledgement as the link logs it
    std::string line;
    // The formatter writes into `line`, so successive calls build one text. MavCmd goes through
    // its own function here, while MavResult uses the general one.
    support::text::Formatter f(line);
    mav_cmd_debug(f, MavCmd::ComponentArmDisarm);
    f.write_str(": ");
    dialect_enum_debug(f, MavResult::Failed);
    EXPECT_EQ(line, "ComponentArmDisarm: Failed");
}

// A flag set prints as its type name around one number. Individual bits are not named, so unknown
// bits need no special treatment.
TEST(Text, FlagSets) {
    EXPECT_EQ(text(MavModeFlag{0}), "MavModeFlag(0)");
    EXPECT_EQ(text(MavModeFlag{255}), "MavModeFlag(255)");
    // Only bit 31 is set: read as a signed 32-bit number, it would print as -2147483648.
    EXPECT_EQ(text(MavSysStatusSensor{0x80000000u}), "MavSysStatusSensor(2147483648)");
    FormatSpec upper;
    upper.hex_upper = true;
    EXPECT_EQ(text(MavSysStatusSensor{0x80000000u}, upper), "MavSysStatusSensor(80000000)");
    // bits that the bitmask does not define print in the same number
    EXPECT_EQ(text(MavSysStatusSensorExtended{6}), "MavSysStatusSensorExtended(6)");
    EXPECT_EQ(text(MavModeFlag{81}, pretty()), "MavModeFlag(\n    81,\n)");
    EXPECT_EQ(text(MavModeFlag{81}, hex_lower(true)), "MavModeFlag(\n    0x51,\n)");
    FormatSpec wide;
    // Unlike for enumeration names, the width does apply here, and to the number inside the
    // parentheses: 81 gets three spaces in front to fill five places.
    wide.width = 5;
    EXPECT_EQ(text(MavModeFlag{81}, wide), "MavModeFlag(   81)");
}

TEST(Text, SecretFieldsAreRedacted) {
    SetupSigning signing;
    // 0xAB is 171 in decimal, the form in which an array element would print, so a search for
    // "171" finds key bytes that reached the text. The timestamp 77 is chosen so that it cannot
    // match.
    signing.secret_key.fill(0xAB);
    signing.initial_timestamp = 77;
    const std::string s = text(signing);
    EXPECT_NE(s.find("secret_key: <redacted>"), std::string::npos) << s;
    EXPECT_NE(s.find("initial_timestamp: 77"), std::string::npos);
    EXPECT_EQ(s.find("171"), std::string::npos);

    AuthKey auth;
    auth.key.fill('k');
    // Full equality: the placeholder stands without brackets, so not even the array's length
    // shows.
    EXPECT_EQ(text(auth), "AuthKey { key: <redacted> }");

    ChangeOperatorControl coc;
    coc.passkey.fill('p');
    EXPECT_NE(text(coc).find("passkey: <redacted>"), std::string::npos);

    CellularConfig cell;
    // The fills differ so that the text tells the fields apart: '1' prints as 49, '2' as 50 and
    // 'a' as 97. The pretty form ends each element with a comma, which is why the searches include
    // one.
    cell.pin.fill('1');
    cell.new_pin.fill('2');
    cell.puk.fill('3');
    cell.apn.fill('a');
    const std::string c = text(cell, pretty());
    EXPECT_NE(c.find("    pin: <redacted>,\n    new_pin: <redacted>,"), std::string::npos) << c;
    EXPECT_NE(c.find("    puk: <redacted>,\n"), std::string::npos) << c;
    // Redaction goes by field, not by record: an ordinary array in the same record still prints
    // its numbers.
    EXPECT_NE(c.find("97,"), std::string::npos);  // apn prints
    EXPECT_EQ(c.find("49,"), std::string::npos);
    EXPECT_EQ(c.find("50,"), std::string::npos);

    WifiConfigAp wifi;
    wifi.ssid[0] = 'n';
    // 'x' is 120 in decimal, and the visible `ssid` holds only 110 and zeros, so a match for "120"
    // could come only from the password.
    wifi.password.fill('x');
    const std::string w = text(wifi);
    EXPECT_NE(w.find("ssid: [110, 0"), std::string::npos);
    EXPECT_NE(w.find("password: <redacted>"), std::string::npos);
    EXPECT_EQ(w.find("120"), std::string::npos);
}

// debug_text adds to what the string already holds, so a caller can put a prefix in front and join
// several values; it must clear the string itself to start anew.
TEST(Text, DebugTextAppendsToTheSink) {
    std::string line = "decoded message: ";
    common::debug_text(line, CommonMessage(MissionItemReached{}));
    EXPECT_EQ(line, "decoded message: MissionItemReached(MissionItemReached { seq: 0 })");
    line = "command ack ";
    common::debug_text(line, MavCmd::NavTakeoff);
    line += ": ";
    common::debug_text(line, MavResult::Accepted);
    EXPECT_EQ(line, "command ack NavTakeoff: Accepted");
    // Id 0 is the heartbeat, whose checksum seed is 50. An id that the dialect lacks gives an
    // empty optional, not a seed of 0, which could be taken for a real one.
    EXPECT_EQ(crc_extra(0), std::optional<std::uint8_t>(50));
    EXPECT_EQ(crc_extra(3), std::nullopt);
}

// Errors print in the same style as records: named values in braces, a single unnamed value in
// parentheses, and strings in quotes.
TEST(Text, Errors) {
    EXPECT_EQ(DialectError::invalid_v1_payload_size(10, 9).text(), "InvalidV1PayloadSize { actual: 10, expected: 9 }");
    // The enumeration appears under its name in the definitions, MAV_TYPE, and not under the C++
    // type name.
    EXPECT_EQ(DialectError::invalid_enum_value("MAV_TYPE").text(), "InvalidEnumValue { enum_name: \"MAV_TYPE\" }");
    EXPECT_EQ(DialectError::unsupported_mavlink_version(MavLinkVersion::V1, MavLinkVersion::V2).text(),
              "UnsupportedMavLinkVersion { actual: V1, minimal: V2 }");
    EXPECT_EQ(DialectError::not_in_dialect(3).text(), "NotInDialect(3)");
    EXPECT_EQ(DialectError::v2_payload_is_too_long(10, 9).text(), "V2PayloadIsTooLong { actual: 10, maximum: 9 }");
    // 65535 is not a member of MavCmd, so the conversion returns an error and does not produce an
    // enumeration value without a name.
    EXPECT_EQ(from_raw<MavCmd>(65535).error().text(), "InvalidEnumValue { enum_name: \"MAV_CMD\" }");
}

}  // namespace
}  // namespace mavlink_dialects
