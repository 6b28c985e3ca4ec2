// The Protocol Buffers form of Command: what decodes to what, and the texts of what fails.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "exec-graph-proto/tests/hex.hpp"
#include "exec-graph-proto/zenoh/command.hpp"
#include "support/text/debug.hpp"

namespace exec_graph_proto::zenoh {
namespace {

using tests::hex;
using tests::to_hex;

// Each failure of decode_command is expected to begin with this, so the table below holds only
// what follows it.
constexpr std::string_view prefix = "failed to decode Protobuf message: ";

// Takes hex text. A successful read comes back in parentheses with its logged form, which lets a
// table of failures also hold an input that must decode.
std::string decode_error(std::string_view bytes) {
    auto r = decode_command(hex(bytes));
    return r ? "(decoded " + support::text::debug(*r) + ")" : r.error().message();
}

// Uses EXPECT because ASSERT returns without a value and so can't stand in a function that returns
// one. After a failure the caller gets an empty Command, but the test is already marked as failed.
Command decoded(std::string_view bytes) {
    auto r = decode_command(hex(bytes));
    EXPECT_TRUE(r) << bytes << ": " << r.error().message();
    return r ? *r : Command{};
}

// Keys of the members: field 10 is 52, 12 is 62, 13 is 6a, 21 is aa 01, 24 is c2 01, 26 is d2 01.
TEST(CommandDecode, MembersAndTheirFields) {
    // The bytes are written as hex text and turned into binary by the helper above.
    struct Case {
        std::string_view bytes;
        Command expected;
    };
    // A key is the field number times 8 plus the wire type. In "52 08 0a 04 64 65 6d 6f 10 01", 52
    // is field 10 with a length, 08 the length of the message, 0a 04 field 1 with four bytes of
    // text, "demo", and 10 01 field 2 as the varint 1. Floats have wire type 5 and are
    // little-endian: 0d 00 00 3e 42 is field 1 with the bits 0x423e0000, which is 47.5.
    const Case cases[] = {
        {"", Command{}},
        {"62 00", Command{SessionDestroy{}}},
        {"aa 01 00", Command{CommandNavTakeoff{}}},
        {"52 08 0a 04 64 65 6d 6f 10 01", Command{SessionCreate{"demo", true}}},
        // every non-zero varint is true
        {"52 02 10 02", Command{SessionCreate{"", true}}},
        {"52 0b 10 ff ff ff ff ff ff ff ff ff 01", Command{SessionCreate{"", true}}},
        {"5a 05 0a 01 78 10 00", Command{SessionCreateRemote{"x", false}}},
        {"6a 06 0a 01 75 12 01 61", Command{SessionAction{"u", "a"}}},
        {"72 03 0a 01 70", Command{SessionDebugPause{"p"}}},
        {"7a 03 0a 01 72", Command{SessionDebugResume{"r"}}},
        {"82 01 03 0a 01 73", Command{SessionDebugStep{"s"}}},
        {"a2 01 02 08 01", Command{CommandComponentArmDisarm{true}}},
        {"b2 01 00", Command{CommandNavLand{}}},
        {"ba 01 00", Command{CommandNavReturnToLaunch{}}},
        {"ca 01 00", Command{CommandDoPause{}}},
        {"c2 01 0f 0d 00 00 3e 42 15 00 00 04 41 1d 00 00 20 41", Command{CommandDoReposition{47.5F, 8.25F, 10.0F}}},
        {"d2 01 14 0d 00 00 80 3f 15 00 00 00 40 1d 00 00 40 40 25 00 00 48 42",
         Command{CommandDoOrbit{1.0F, 2.0F, 3.0F, 50.0F}}},
        // an empty orbit is all zeros
        {"d2 01 00", Command{CommandDoOrbit{}}},
        // the last member on the wire wins
        {"aa 01 00 d2 01 00", Command{CommandDoOrbit{}}},
        {"52 02 10 01 aa 01 00", Command{CommandNavTakeoff{}}},
        // the same member again merges: fields that appear replace, the others stay
        {"c2 01 05 0d 00 00 80 3f c2 01 05 1d 00 00 20 41", Command{CommandDoReposition{1.0F, 0.0F, 10.0F}}},
        {"d2 01 0a 15 00 00 80 3f 15 00 00 00 40 d2 01 05 0d 00 00 40 40", Command{CommandDoOrbit{3.0F, 2.0F, 0.0F, 0.0F}}},
        {"52 03 0a 01 61 52 02 10 01", Command{SessionCreate{"a", true}}},
        {"52 03 0a 01 61 52 03 0a 01 62", Command{SessionCreate{"b", false}}},
        // a different member in between starts afresh
        {"52 03 0a 01 61 62 00 52 02 10 01", Command{SessionCreate{"", true}}},
        // fields the message does not know are skipped, whatever their wire type
        {"d2 01 0e 29 01 02 03 04 05 06 07 08 28 96 01 2a 00", Command{CommandDoOrbit{}}},
        {"d2 01 05 2d 01 02 03 04", Command{CommandDoOrbit{}}},
        {"d2 01 04 2b 08 01 2c", Command{CommandDoOrbit{}}},
        {"62 03 08 96 01", Command{SessionDestroy{}}},
        // numbers that carry nothing in Command are skipped: 17 as a varint, 3 as a group with groups in it
        {"88 01 96 01 62 00", Command{SessionDestroy{}}},
        {"1b 23 2b 2c 24 08 01 1c aa 01 00", Command{CommandNavTakeoff{}}},
        {"0a 01 00 4d 00 00 00 00 91 02 00 00 00 00 00 00 00 00 62 00", Command{SessionDestroy{}}},
        // keys need not be minimal varints
        {"e2 80 00 00", Command{SessionDestroy{}}},
    };
    for (const auto& c : cases) EXPECT_EQ(decoded(c.bytes), c.expected) << c.bytes;
}

// Bits are compared rather than values, because a NaN is unequal even to itself and -0.0 equals
// 0.0.
TEST(CommandDecode, FloatsKeepTheirBits) {
    // Each float is stored lowest byte first: 01 00 c0 7f is 0x7fc00001, 00 00 00 80 is 0x80000000
    // and 00 00 80 ff is 0xff800000, negative infinity.
    auto c = decoded("c2 01 0f 0d 01 00 c0 7f 15 00 00 00 80 1d 00 00 80 ff");
    // std::get throws if another member was decoded, which would fail the test here.
    auto& r = std::get<CommandDoReposition>(*c.command);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(r.lat), 0x7fc00001u);  // a NaN with its payload
    EXPECT_EQ(std::bit_cast<std::uint32_t>(r.lon), 0x80000000u);  // -0.0
    EXPECT_EQ(r.alt, -std::numeric_limits<float>::infinity());
}

// A failure inside a known field names that field and then the member that holds it, as in
// "SessionAction.uuid: Command.command: ...". A failure in the member's own length, wire type or
// skipped fields names only "Command.command", and one outside any member has no path.
TEST(CommandDecode, FailuresNameTheFieldPathInnermostFirst) {
    struct Case {
        std::string_view bytes;
        std::string_view text;  // after the prefix
    };
    // Keys must fit 32 bits: 80 80 80 80 10 is 16 shifted left by 28, or 4294967296, one too many.
    // A varint's tenth byte carries only bit 63, so 02 there overflows. Two length faults differ:
    // when the input itself ends too soon, the read fails with "buffer underflow"; when a float of
    // five bytes sits in a member of length 2 but the input does hold them, the read succeeds and
    // the member then fails with "delimited length exceeded".
    const Case cases[] = {
        // keys at the top level: no path
        {"02", "invalid tag value: 0"},
        {"0e", "invalid wire type value: 6"},
        {"0f", "invalid wire type value: 7"},
        {"80 80 80 80 10", "invalid key value: 4294967296"},
        {"80 80 80 80 80 80 80 80 80 01", "invalid key value: 9223372036854775808"},
        {"f8 ff ff ff 0f 00", "(decoded Command { command: None })"},  // field 536870911, the largest
        // varints: cut short, longer than 10 bytes, or a 10th byte above 1
        {"80", "invalid varint"},
        {"62", "Command.command: invalid varint"},
        {"ff ff ff ff ff ff ff ff ff 02", "invalid varint"},
        {"ff ff ff ff ff ff ff ff ff ff 00", "invalid varint"},
        {"88 01", "invalid varint"},
        {"88 01 80 80", "invalid varint"},
        // members: the wire type, the length, the fields
        {"50 01", "Command.command: invalid wire type: Varint (expected LengthDelimited)"},
        {"d5 01 00 00 00 00", "Command.command: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
        {"c2 01 05 0d", "Command.command: buffer underflow"},
        {"52 ff ff ff ff ff ff ff ff ff 01", "Command.command: buffer underflow"},
        {"52 80", "Command.command: invalid varint"},
        {"c2 01 04 0d 00 00 80", "CommandDoReposition.lat: Command.command: buffer underflow"},
        {"c2 01 02 1a 00", "CommandDoReposition.alt: Command.command: invalid wire type: LengthDelimited (expected ThirtyTwoBit)"},
        {"d2 01 02 0a 00", "CommandDoOrbit.lat: Command.command: invalid wire type: LengthDelimited (expected ThirtyTwoBit)"},
        {"d2 01 01 25", "CommandDoOrbit.radius: Command.command: buffer underflow"},
        {"6a 05 0a 01 ff 12 00", "SessionAction.uuid: Command.command: invalid string value: data is not UTF-8 encoded"},
        {"6a 04 12 02 c0 80", "SessionAction.action: Command.command: invalid string value: data is not UTF-8 encoded"},
        {"6a 03 0a 05 61", "SessionAction.uuid: Command.command: buffer underflow"},
        {"52 02 0d 00", "SessionCreate.graph: Command.command: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
        {"52 02 12 00", "SessionCreate.start_paused: Command.command: invalid wire type: LengthDelimited (expected Varint)"},
        {"5a 02 10 80", "SessionCreateRemote.start_paused: Command.command: invalid varint"},
        {"72 02 08 00", "SessionDebugPause.uuid: Command.command: invalid wire type: Varint (expected LengthDelimited)"},
        {"7a 02 08 00", "SessionDebugResume.uuid: Command.command: invalid wire type: Varint (expected LengthDelimited)"},
        {"82 01 02 08 00", "SessionDebugStep.uuid: Command.command: invalid wire type: Varint (expected LengthDelimited)"},
        {"a2 01 01 0d", "CommandComponentArmDisarm.arm: Command.command: invalid wire type: ThirtyTwoBit (expected Varint)"},
        // skipped fields and the loop of a member: only the member's part
        {"d2 01 01 2c", "Command.command: unexpected end group tag"},
        {"d2 01 02 2b 34", "Command.command: unexpected end group tag"},
        {"d2 01 01 00", "Command.command: invalid tag value: 0"},
        {"d2 01 02 29 00", "Command.command: buffer underflow"},
        {"62 02 28 80", "Command.command: invalid varint"},
        // a float read past the member's length (but within the input): the member overruns
        {"d2 01 02 0d 00 00 80 3f", "Command.command: delimited length exceeded"},
        {"52 02 0a 03 61 62 63", "Command.command: delimited length exceeded"},
        // the first failure ends the read, even after a good member
        {"62 00 50 00", "Command.command: invalid wire type: Varint (expected LengthDelimited)"},
        // skipped fields at the top level: no path
        {"2c", "unexpected end group tag"},
        {"1b 24", "unexpected end group tag"},
        {"1b", "invalid varint"},
        {"09 00 00", "buffer underflow"},
        {"0d 00", "buffer underflow"},
        {"0a ff ff ff ff 0f", "buffer underflow"},
    };
    for (const auto& c : cases) {
        // A text that opens with a parenthesis is the whole outcome of an input that decodes, so
        // it gets no prefix.
        const std::string expected = c.text.starts_with("(") ? std::string(c.text) : std::string(prefix) + std::string(c.text);
        EXPECT_EQ(decode_error(c.bytes), expected) << c.bytes;
    }
}

// Groups nest 100 deep at the top level, one less inside a member; a skip that starts with the budget
// used up fails, whatever it skips.
TEST(CommandDecode, NestingBudget) {
    // Gives hex text for `depth` groups one inside the other, with `inside` placed in the
    // innermost.
    auto groups = [](int depth, std::string_view inside = "") {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "0b ";  // start group, field 1
        s += inside;
        // The end key must carry the number of the group it closes, here field 1 again; another
        // number fails with "unexpected end group tag".
        for (int i = 0; i < depth; ++i) s += " 0c";
        return s;
    };
    // The budget counts depth, not the number of groups read: once the 100 groups are closed, the
    // member after them decodes as usual.
    EXPECT_EQ(decoded(groups(100) + " 62 00"), Command{SessionDestroy{}});
    // The first group starts with 100 levels left and the hundredth with 1, so a group numbered
    // 101 starts with none and fails.
    EXPECT_EQ(decode_error(groups(101)), std::string(prefix) + "recursion limit reached");
    // The hundredth group leaves nothing for its content, so even the plain varint field 08 01
    // can't be skipped there. With 99 groups around it one level is left, and the next check
    // passes.
    EXPECT_EQ(decode_error(groups(100, "08 01")), std::string(prefix) + "recursion limit reached");
    EXPECT_EQ(decoded(groups(99, "08 01")), Command{});

    // inside a member, with a two-byte length
    auto member = [&](int depth) {
        // Each group takes two bytes, its start and end key, so the depths used below give bodies
        // of 198 and 200 bytes, too long for a length of one byte.
        const auto body = hex(groups(depth));
        // 62 is the key of field 12, SessionDestroy. That message has no fields of its own, so the
        // groups inside it are unknown fields and get skipped.
        std::vector<std::uint8_t> bytes = hex("62");
        // The low seven bits go first with the continuation bit set, the rest after them: 198
        // becomes c6 01. Two bytes are enough for bodies below 16384 bytes.
        bytes.push_back(static_cast<std::uint8_t>(body.size() | 0x80));
        bytes.push_back(static_cast<std::uint8_t>(body.size() >> 7));
        bytes.insert(bytes.end(), body.begin(), body.end());
        return bytes;
    };
    // Entering the member uses up one level, which leaves 99 for the groups in it.
    EXPECT_TRUE(decode_command(member(99)));
    auto r = decode_command(member(100));
    ASSERT_FALSE(r);
    // The skip fails inside the member but not in one of its known fields, so the path has only
    // the member's part.
    EXPECT_EQ(r.error().message(), std::string(prefix) + "Command.command: recursion limit reached");
}

TEST(CommandDecode, EncodingRoundTrips) {
    // Besides one command for each member, the list has the edge cases: no member at all, a
    // message whose fields are all at their defaults, a negative zero, and text long enough that
    // its length takes more than one varint byte.
    const Command commands[] = {
        Command{},
        Command{SessionCreate{"demo", true}},
        Command{SessionCreate{}},
        Command{SessionCreateRemote{"https://hub.example/projects/12/KEY#main", false}},
        Command{SessionDestroy{}},
        Command{SessionAction{"67e55044-10b1-426f-9247-bb680e5fe0c8", "go"}},
        Command{SessionDebugPause{"p"}},
        Command{SessionDebugResume{"r"}},
        Command{SessionDebugStep{"s"}},
        Command{CommandComponentArmDisarm{true}},
        Command{CommandComponentArmDisarm{false}},
        Command{CommandNavTakeoff{}},
        Command{CommandNavLand{}},
        Command{CommandNavReturnToLaunch{}},
        Command{CommandDoReposition{47.5F, 8.25F, -0.0F}},
        Command{CommandDoPause{}},
        Command{CommandDoOrbit{47.397742F, 8.545594F, 488.0F, 100000000.0F}},
        Command{SessionCreate{std::string(200, 'g'), false}},  // a two-byte length
    };
    for (const auto& c : commands) {
        const auto bytes = encode_command(c);
        auto back = decode_command(bytes);
        // ASSERT, because the lines below dereference the result.
        ASSERT_TRUE(back) << to_hex(bytes) << ": " << back.error().message();
        EXPECT_EQ(*back, c) << to_hex(bytes);
        // Floating-point comparison takes -0.0 and 0.0 as equal, so the bytes are compared too;
        // they would show a lost sign.
        EXPECT_EQ(encode_command(*back), bytes);
    }
    // A member without fields is still written, as its key and a length of zero. That is what
    // tells it from a Command with no member.
    EXPECT_EQ(to_hex(encode_command(Command{SessionDestroy{}})), "62 00");
    // The length 05 covers three bytes for the text field, 0a 01 61, and two for the flag, 10 01.
    EXPECT_EQ(to_hex(encode_command(Command{SessionCreate{"a", true}})), "52 05 0a 01 61 10 01");
    // The 0.0 is a default and is left out, while -0.0 has a bit set and is written. Two fields of
    // five bytes each give the length 0a.
    EXPECT_EQ(to_hex(encode_command(Command{CommandDoReposition{0.0F, -0.0F, 1.0F}})),
              "c2 01 0a 15 00 00 00 80 1d 00 00 80 3f");
    // No member means no bytes, and an empty input decodes to the same empty Command.
    EXPECT_EQ(encode_command(Command{}).size(), 0u);
}

// Pins the exact log text. The outer name is the member's, such as NavTakeoff, and the inner one
// the message type's, CommandNavTakeoff; a message without fields prints without braces.
TEST(CommandText, LoggedForm) {
    using support::text::debug;
    struct Case {
        Command command;
        std::string_view text;
    };
    // Floats print with the digits needed to read them back, and whole ones keep ".0". 1e16 and
    // 1e-5 switch to an exponent, while 100000000.0 and 0.0001 don't. 47.397742 prints as
    // 47.397743 because floats of that size lie about 0.0000038 apart and both texts name the same
    // one. The string with control characters is given its length, 10, since it contains a zero
    // byte that would otherwise end it early.
    const Case cases[] = {
        {Command{}, "Command { command: None }"},
        {Command{CommandDoReposition{47.5F, 8.25F, 10.0F}},
         "Command { command: Some(DoReposition(CommandDoReposition { lat: 47.5, lon: 8.25, alt: 10.0 })) }"},
        {Command{CommandNavTakeoff{}}, "Command { command: Some(NavTakeoff(CommandNavTakeoff)) }"},
        {Command{SessionDestroy{}}, "Command { command: Some(SessionDestroy(SessionDestroy)) }"},
        {Command{SessionCreate{"demo", true}},
         R"(Command { command: Some(SessionCreate(SessionCreate { graph: "demo", start_paused: true })) })"},
        {Command{SessionCreateRemote{"u", false}},
         R"(Command { command: Some(SessionCreateRemote(SessionCreateRemote { project_uri: "u", start_paused: false })) })"},
        {Command{SessionAction{"a\"b\\", std::string("t\tr\rn\n0\0\x01\x7f", 10)}},
         R"(Command { command: Some(SessionAction(SessionAction { uuid: "a\"b\\", action: "t\tr\rn\n0\0\u{1}\u{7f}" })) })"},
        {Command{SessionDebugStep{"é"}}, R"(Command { command: Some(SessionDebugStep(SessionDebugStep { uuid: "é" })) })"},
        {Command{CommandComponentArmDisarm{false}},
         "Command { command: Some(ComponentArmDisarm(CommandComponentArmDisarm { arm: false })) }"},
        {Command{CommandDoOrbit{0.0F, -0.0F, std::numeric_limits<float>::infinity(), 100000000.0F}},
         "Command { command: Some(DoOrbit(CommandDoOrbit { lat: 0.0, lon: -0.0, alt: inf, radius: 100000000.0 })) }"},
        {Command{CommandDoOrbit{std::nanf(""), -std::numeric_limits<float>::infinity(), 1e16F, 0.00001F}},
         "Command { command: Some(DoOrbit(CommandDoOrbit { lat: NaN, lon: -inf, alt: 1e16, radius: 1e-5 })) }"},
        {Command{CommandDoReposition{47.397742F, 0.1F, 0.0001F}},
         "Command { command: Some(DoReposition(CommandDoReposition { lat: 47.397743, lon: 0.1, alt: 0.0001 })) }"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug(c.command), c.text);
}

}  // namespace
}  // namespace exec_graph_proto::zenoh
