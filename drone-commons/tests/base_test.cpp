// The MAVLink endpoint's receive side (frames of a datagram, checksums, the SET_MODE and
// CURRENT_EVENT_SEQUENCE rules, bad input), its peer liveness and its status-text reassembly.
#include "drone-commons/mavlink/base.hpp"

#include <gtest/gtest.h>

#include <random>

#include "drone-commons/tests/support.hpp"

namespace drone_commons::mavlink::base {
namespace {

using namespace drone_commons::testing;
using support::log::Level;

// Base of the tests here. `base` is optional so that a test can destroy the endpoint early and
// check what its destruction logs; `logs` is declared first and so outlives it.
class Endpoint : public ::testing::Test {
protected:
    LogCapture logs;
    asio::io_context io;
    std::shared_ptr<UdpSocket> socket = loopback_socket(io);
    SocketAddress peer{asio::ip::address_v4::loopback(), 14550};
    std::optional<MavlinkBase> base{std::in_place, 1, 1, socket, peer};

    // The decoded messages of one datagram, with the ids of their senders.
    std::vector<common::CommonMessage> decode(const Bytes& datagram) {
        std::vector<common::CommonMessage> out;
        // The loop ends when the reader has nothing more to give. Frames that fail are passed over
        // inside the call, so a bad frame in the middle does not cut the list short.
        FrameReader reader(datagram);
        while (auto m = base->decode_next_message(reader)) out.push_back(m->message);
        return out;
    }
    // The second link counter. It goes up for a frame that passes its checksum even if its message
    // cannot be decoded, but not for the frames that the endpoint drops on purpose.
    std::uint32_t received() const { return base->link_counters().second; }
};

// The roll serves as a tag: each test gives its frames different values and can tell from them
// which frame came through.
common::Attitude attitude(float roll) {
    common::Attitude a{};
    a.time_boot_ms = 1200;
    a.roll = roll;
    return a;
}

Bytes with_bad_checksum(Bytes frame) {
    // An unsigned frame ends with the high byte of its checksum. XOR with a nonzero value is sure
    // to change it, so the frame is otherwise well formed and only the checksum is wrong.
    frame[frame.size() - 1] ^= 0x5A;
    return frame;
}

TEST_F(Endpoint, DatagramsOfSeveralFramesYieldTheirMessagesInOrder) {
    const auto messages = decode(concat({frame_of(attitude(1)), frame_of(attitude(2))}));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].get_if<common::Attitude>()->roll, 1.0f);
    EXPECT_EQ(messages[1].get_if<common::Attitude>()->roll, 2.0f);
    EXPECT_EQ(received(), 2u);

    // six MAVLink 1 frames and nothing else: six messages
    Bytes six;
    for (int i = 0; i < 6; ++i) {
        const Bytes f = frame_of(attitude(static_cast<float>(i)), 1, 1, 0, md::MavLinkVersion::V1);
        six.insert(six.end(), f.begin(), f.end());
    }
    EXPECT_EQ(decode(six).size(), 6u);
    // The sixth frame ends exactly where the datagram does, so the end must not be reported as a
    // truncated frame.
    EXPECT_FALSE(logs.has_prefix("mavlink recv error"));
}

TEST_F(Endpoint, ABadChecksumIsWarnedAboutAndTheNextFrameStillRead) {
    const auto messages = decode(concat({with_bad_checksum(frame_of(attitude(1))), frame_of(attitude(2))}));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].get_if<common::Attitude>()->roll, 2.0f);
    // Only the second frame is counted; the one with the bad checksum leaves the counter alone.
    EXPECT_EQ(received(), 1u);
    const auto warnings = logs.messages(log_target, Level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("failed to validate checksum: ")) << warnings[0];
}

TEST_F(Endpoint, AStartByteThatLeadsNowhereDoesNotHideTheFramesBehindIt) {
    // Garbage before a frame; a MAVLink 2 start byte claiming 200 payload bytes that the
    // datagram does not have; a frame whose start byte begins a bad checksum with a good
    // frame inside its claimed length.
    const Bytes good = frame_of(attitude(7));
    // From 0xFD on, this is a complete ten-byte header with message id 30, the id of ATTITUDE, so
    // nothing but the length is wrong. The second `good` follows it and is far shorter than the
    // 200 bytes claimed.
    Bytes liar = {0x00, 0x13, 0xFD, 200, 0, 0, 0, 1, 1, 30, 0, 0};
    Bytes datagram = concat({{0x42, 0x99}, good, liar, good});
    auto messages = decode(datagram);
    ASSERT_EQ(messages.size(), 2u);

    // These two bytes and the eight zeros make a ten-byte header, `good` is exactly its payload,
    // and the next two zeros stand as its checksum. Skipping the whole claimed length after the
    // mismatch would lose `good`, so the search has to go on inside it.
    Bytes hiding = {0xFD, static_cast<std::uint8_t>(good.size())};  // claims a payload that holds `good`
    messages = decode(concat({hiding, Bytes(8, 0), good, Bytes(4, 0)}));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].get_if<common::Attitude>()->roll, 7.0f);
}

TEST_F(Endpoint, EmptyAndLeftOverBytes) {
    EXPECT_TRUE(decode({}).empty());
    EXPECT_TRUE(logs.records().empty()) << "an empty datagram logs nothing";

    // The two bytes left over are a start byte and a length of 5, too few for a header. They cost
    // a debug line but not the message read before them.
    EXPECT_EQ(decode(concat({frame_of(attitude(1)), {0xFD, 0x05}})).size(), 1u);
    const auto debug = logs.messages(log_target, Level::debug);
    ASSERT_FALSE(debug.empty());
    EXPECT_TRUE(debug.front().starts_with("mavlink recv error: ")) << debug.front();
}

TEST_F(Endpoint, CurrentEventSequenceIsNeitherCountedNorDecoded) {
    common::CurrentEventSequence event{};
    event.sequence = 5;
    event.flags = common::MavEventCurrentSequenceFlags::Reset;
    const auto messages = decode(concat({frame_of(event), frame_of(attitude(3))}));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].is<common::Attitude>());
    // The event's frame comes first and is intact, yet the counter shows only the attitude.
    EXPECT_EQ(received(), 1u);
    for (const auto& m : logs.messages(log_target, Level::trace)) EXPECT_FALSE(m.starts_with("decoded message: CurrentEventSequence")) << m;
}

TEST_F(Endpoint, SetModeReadsItsBaseModeAsZeroOnlyInItsFullSixBytePayload) {
    // custom_mode 0x06040000, target_system 1, base_mode 0x9D (no MAV_MODE value)
    const Bytes full = {0x00, 0x00, 0x04, 0x06, 0x01, 0x9D};
    // The fields are little-endian, so 00 00 04 06 reads as 0x06040000. The checksum is built over
    // 0x9D as sent; the value is replaced by 0, Preflight, only for decoding, where it would
    // otherwise fail the enum.
    auto frame = md::MavLinkFrame::build(0, 255, 0, md::MessagePayload::make(11, full, md::MavLinkVersion::V2),
                                         common::SetMode::CRC_EXTRA);
    Bytes bytes = *frame.serialize();
    FrameReader reader(bytes);
    auto m = base->decode_next_message(reader);
    ASSERT_TRUE(m);
    const auto* set_mode = m->message.get_if<common::SetMode>();
    ASSERT_NE(set_mode, nullptr);
    EXPECT_EQ(set_mode->custom_mode, 0x06040000u);
    EXPECT_EQ(set_mode->target_system, 1);
    EXPECT_EQ(set_mode->base_mode, common::MavMode::Preflight);
    EXPECT_EQ(m->frame.payload.bytes[5], 0x9D) << "the frame keeps the bytes as received";

    // A five-byte payload (base_mode 0 cut off by MAVLink 2) keeps its target_system.
    const Bytes short_payload = {0x00, 0x00, 0x04, 0x06, 0x01};
    // The replacement must go by the payload's length. Here the last byte is target_system, and
    // zeroing it would turn system 1 into 0.
    frame = md::MavLinkFrame::build(0, 255, 0, md::MessagePayload::make(11, short_payload, md::MavLinkVersion::V2),
                                    common::SetMode::CRC_EXTRA);
    bytes = *frame.serialize();
    FrameReader reader2(bytes);
    m = base->decode_next_message(reader2);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message.get_if<common::SetMode>()->target_system, 1);
}

TEST_F(Endpoint, FramesWithUnknownIncompatibilityFlagsAreDropped) {
    Bytes odd = frame_of(attitude(1));
    // In a MAVLink 2 frame the incompatibility flags are the third byte, after the start byte and
    // the length.
    odd[2] = 0x02;  // an incompatibility flag other than signing
    // (the checksum covers the flags: recompute it so that only the flag is wrong)
    std::span<const std::uint8_t> view(odd);
    // `read_frame` parses the frame without judging its flags or its checksum, which no longer
    // matches, so the parsed frame can supply the new one.
    auto f = md::read_frame(view);
    ASSERT_TRUE(f);
    const std::uint16_t crc = f->compute_checksum(common::Attitude::CRC_EXTRA);
    // The checksum goes on the wire low byte first. It fills the last two bytes because no
    // signature follows.
    odd[odd.size() - 2] = static_cast<std::uint8_t>(crc);
    odd[odd.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
    const auto messages = decode(concat({odd, frame_of(attitude(2))}));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].get_if<common::Attitude>()->roll, 2.0f);
    EXPECT_EQ(received(), 1u);
}

TEST_F(Endpoint, DecodeFailuresAreCountedAndSkipped) {
    // HEARTBEAT with MAV_TYPE 200: passes the checksum, fails the enum.
    Bytes payload = {0, 0, 0, 0, 200, 12, 0x1D, 3, 3};
    auto frame = md::MavLinkFrame::build(0, 1, 1, md::MessagePayload::make(0, payload, md::MavLinkVersion::V2),
                                         common::Heartbeat::CRC_EXTRA);
    const auto messages = decode(concat({*frame.serialize(), frame_of(attitude(4))}));
    ASSERT_EQ(messages.size(), 1u);
    // Two frames are counted though one message comes out: counting follows the checksum, not the
    // decoding.
    EXPECT_EQ(received(), 2u);
    EXPECT_TRUE(logs.has_prefix("failed to decode message 0: "));
}

TEST_F(Endpoint, GarbageNeverYieldsAMessageOrStopsTheReader) {
    // The fixed seed makes every run see the same 300 rounds, so a failure can be repeated and no
    // chance checksum match turns up in some runs only.
    std::mt19937 rng(7);
    const Bytes good = frame_of(attitude(9));
    for (int round = 0; round < 300; ++round) {
        Bytes garbage(1 + rng() % 400);
        // About a quarter of the bytes are forced to 0xFD or 0xFE, the start bytes of MAVLink 2
        // and 1, so that many false frames begin and overlap.
        for (auto& b : garbage) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0xFD + rng() % 2 : rng());
        const auto only = decode(garbage);
        for (const auto& m : only) ADD_FAILURE() << "garbage decoded as " << m.name();
        const auto after = decode(concat({garbage, good}));
        ASSERT_FALSE(after.empty()) << "round " << round;
        // A false header near the end of the garbage may claim a length that reaches over `good`;
        // the frame must still be found, and as the last message.
        EXPECT_EQ(after.back().get_if<common::Attitude>()->roll, 9.0f);
    }
}

// A header of 0xFD bytes claims 253 payload bytes, at least 265 with header and checksum. More
// than 1,200 of the 1,500 positions have that much behind them and fail on the checksum; the rest
// run out of bytes.
TEST_F(Endpoint, ADatagramOfStartBytesLogsAFewLinesAndCountsTheRest) {
    // 1,500 bytes of 0xFD: each byte starts a frame that fails; once one line per byte
    const Bytes junk(1500, 0xFD);
    EXPECT_TRUE(decode(junk).empty());
    const auto lines = [&] {
        std::vector<std::string> out;
        // Levels are ordered by falling severity, so this keeps error to debug and leaves trace
        // out.
        for (const auto& r : logs.records())
            if (r.target == log_target && r.level <= Level::debug) out.push_back(r.message);
        return out;
    };
    const auto first = lines();
    ASSERT_EQ(first.size(), 10u);
    EXPECT_TRUE(first[0].starts_with("failed to validate checksum: ")) << first[0];
    // the count of the rest is written before the peer's next line, or when the endpoint goes
    base.reset();
    const auto all = lines();
    // The ten lines from before and one summary.
    ASSERT_EQ(all.size(), 11u);
    EXPECT_TRUE(all.back().ends_with(" log lines about 127.0.0.1:14550 were suppressed")) << all.back();
    // `stoul` reads the leading digits and stops at the space, so the summary line has to begin
    // with the count.
    EXPECT_GT(std::stoul(all.back()), 1000u);
}

TEST_F(Endpoint, SecretFieldsNeverReachTheLog) {
    common::SetupSigning signing{};
    signing.secret_key.fill(0xAB);
    signing.initial_timestamp = 77;
    decode(frame_of(signing));
    bool traced = false;
    for (const auto& m : logs.messages(log_target, Level::trace)) {
        // 171 is 0xAB in decimal, the form in which a printed key byte would show up.
        EXPECT_EQ(m.find("171"), std::string::npos) << m;
        // Finding the timestamp proves that the message was traced at all; without it the check
        // above would also pass on an empty log.
        if (m.starts_with("decoded message: SetupSigning")) traced = m.find("initial_timestamp: 77") != std::string::npos;
    }
    EXPECT_TRUE(traced);
}

// ---------------------------------------------------------------------------------------------
// Peer liveness

TEST_F(Endpoint, APeerIsLostOnlyAfterMoreThanFiveSeconds) {
    // Times are handed in rather than waited for, so the limits can be tested to the nanosecond
    // without sleeping.
    const auto t0 = Clock::now();
    EXPECT_FALSE(base->is_connected());
    base->mark_peer_seen(t0);
    base->mark_peer_seen(t0);
    // The second sighting finds the peer connected already and logs nothing.
    EXPECT_EQ(logs.count("connection established with 127.0.0.1:14550"), 1u);
    EXPECT_TRUE(base->is_connected());

    base->apply_peer_timeout(t0 + 5s);
    EXPECT_TRUE(base->is_connected()) << "exactly five seconds is alive";
    base->apply_peer_timeout(t0 + 5s + 1ns);
    EXPECT_FALSE(base->is_connected());
    EXPECT_EQ(logs.count("connection lost with 127.0.0.1:14550"), 1u);

    // A lost peer may come back on the same endpoint, and its return is logged like a first
    // contact.
    base->mark_peer_seen(t0 + 6s);
    EXPECT_EQ(logs.count("connection established with 127.0.0.1:14550"), 2u);
    base.reset();
    EXPECT_EQ(logs.count("connection lost with 127.0.0.1:14550"), 2u) << "a connected endpoint's drop";
}

TEST_F(Endpoint, DroppingAnEndpointThatNeverSawItsPeerLogsNothing) {
    base.reset();
    EXPECT_TRUE(logs.records().empty());
}

// ---------------------------------------------------------------------------------------------
// Status texts

common::Statustext status_text(std::string_view text, std::uint16_t id = 0, std::uint8_t seq = 0,
                               common::MavSeverity severity = common::MavSeverity::Info) {
    common::Statustext m{};
    m.severity = severity;
    // At most 50 bytes are copied into the zeroed field. A shorter text is therefore followed by
    // NULs, while one of exactly 50 bytes has no terminator.
    std::copy_n(text.begin(), std::min<std::size_t>(text.size(), 50), m.text.begin());
    m.id = id;
    m.chunk_seq = seq;
    return m;
}

// What the handler was given. The severity is the plain MAVLink number: 3 Error, 5 Notice, 6 Info.
struct Delivered {
    std::uint8_t severity;
    std::string text;
    bool operator==(const Delivered&) const = default;
};

class StatusTexts : public Endpoint {
protected:
    std::vector<Delivered> delivered;
    void SetUp() override {
        base->set_status_text_handler([this](std::uint8_t s, std::string t) { delivered.push_back({s, std::move(t)}); });
    }
};

TEST_F(StatusTexts, SingleMessagesAreCleanedAndDeliveredAtOnce) {
    const std::string fifty(50, 'x');
    struct Case {
        std::string bytes;  // up to 50 bytes, the rest NUL
        std::string text;
    };
    // Trailing NULs are cut off, a NUL inside the text becomes a space, and a byte that is not
    // UTF-8 becomes U+FFFD, which is EF BF BD. An empty text is still delivered.
    const Case cases[] = {
        {"hello", "hello"},
        {fifty, fifty},
        {"", ""},
        {std::string("ab\0cd", 5), "ab cd"},
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
    };
    for (const Case& c : cases) {
        delivered.clear();
        base->handle_status_text(status_text(c.bytes, 0, 3));  // chunk_seq ignored for id 0
        EXPECT_EQ(delivered, (std::vector<Delivered>{{6, c.text}})) << c.text;
    }
    EXPECT_EQ(logs.messages(log_target, Level::info).front(), "hello");
}

TEST_F(StatusTexts, TheLogLevelFollowsTheSeverityAndControlCharactersAreEscaped) {
    using S = common::MavSeverity;
    // Eight severities fall onto four levels; Error is logged as a warning, and only the three
    // above it as errors.
    const std::pair<S, Level> levels[] = {{S::Emergency, Level::error}, {S::Alert, Level::error},
                                          {S::Critical, Level::error},  {S::Error, Level::warn},
                                          {S::Warning, Level::warn},    {S::Notice, Level::info},
                                          {S::Info, Level::info},       {S::Debug, Level::debug}};
    for (const auto& [severity, level] : levels) {
        logs.clear();
        base->handle_status_text(status_text("motor \x1b[31mhot", 0, 0, severity));
        const auto lines = logs.messages(log_target, level);
        ASSERT_EQ(lines.size(), 1u);
        // The escape byte, which would start a terminal colour sequence, is logged as six visible
        // characters.
        EXPECT_EQ(lines[0], "motor \\u{1b}[31mhot");
    }
    EXPECT_EQ(delivered.back().text, "motor \x1b[31mhot") << "the handler gets the text itself";
}

TEST_F(StatusTexts, ChunksAreJoinedInOrderWhateverOrderTheyCameIn) {
    const std::string first(50, 'a');
    base->handle_status_text(status_text(first, 7, 0, common::MavSeverity::Warning));
    EXPECT_TRUE(delivered.empty());
    // A chunk that does not fill its 50 bytes marks the end of the text. With chunks 0 and 1 both
    // present, the text is complete and leaves the sets in progress.
    base->handle_status_text(status_text("end", 7, 1, common::MavSeverity::Notice));
    EXPECT_EQ(delivered, (std::vector<Delivered>{{5, first + "end"}})) << "the completing chunk's severity";
    EXPECT_EQ(base->status_texts_in_progress(), 0u);

    delivered.clear();
    // The end is known now, but chunk 0 is missing, so nothing goes out until the next call.
    base->handle_status_text(status_text("end", 7, 1));
    base->handle_status_text(status_text(first, 7, 0));
    EXPECT_EQ(delivered, (std::vector<Delivered>{{6, first + "end"}}));

    // a repeated chunk_seq replaces the earlier chunk
    delivered.clear();
    base->handle_status_text(status_text(std::string(50, 'z'), 8, 0));
    base->handle_status_text(status_text(first, 8, 0));
    base->handle_status_text(status_text("!", 8, 1));
    EXPECT_EQ(delivered, (std::vector<Delivered>{{6, first + "!"}}));
}

TEST_F(StatusTexts, AnUnfinishedTextIsFlushedByTheFirstHeartbeatASecondLater) {
    const auto t0 = Clock::now();
    const std::string first(50, 'a');
    base->handle_status_text(status_text(first, 9, 0, common::MavSeverity::Error), t0);
    // Chunk 1 never comes, so the set cannot complete and only its age can end it.
    base->handle_status_text(status_text("tail", 9, 2, common::MavSeverity::Info), t0 + 10ms);
    base->mark_peer_seen(t0 + 999ms);
    EXPECT_TRUE(delivered.empty()) << "0.999 seconds old survives";
    // The age counts from the first chunk: the last one is only 990 ms old here. A sighting of the
    // peer does the flushing; no timer runs.
    base->mark_peer_seen(t0 + 1s);
    // The missing chunk 1 is filled with 50 spaces, which keeps the tail in its place.
    EXPECT_EQ(delivered, (std::vector<Delivered>{{3, first + std::string(50, ' ') + "tail"}})) << "first chunk's severity";
    EXPECT_EQ(base->status_texts_in_progress(), 0u);

    // later chunks of the same id start a new set
    base->handle_status_text(status_text("again", 9, 1), t0 + 2s);
    EXPECT_EQ(base->status_texts_in_progress(), 1u);
}

TEST_F(StatusTexts, AFloodOfChunksKeepsABoundedNumberOfTextsInProgress) {
    const auto t0 = Clock::now();
    for (std::uint32_t i = 1; i <= 3000; ++i) {
        // Gives the ids 2 to 3001, all different, so each chunk opens a set of its own, and never
        // 0, which marks a text without chunks.
        const auto id = static_cast<std::uint16_t>(i % 65535 + 1);
        // never chunk 0, so no text completes by itself
        base->handle_status_text(status_text("part", id, static_cast<std::uint8_t>(1 + i % 255)),
                                 t0 + std::chrono::microseconds(i));
        // The whole flood spans 3 ms, far less than the one-second age limit, so it is the bound
        // on sets that pushes texts out.
        ASSERT_LE(base->status_texts_in_progress(), status_text_max_sets);
    }
    // every text pushed out went out whole, oldest first
    ASSERT_EQ(delivered.size(), 3000u - status_text_max_sets);
    // The first chunk has i = 1, so id 2 and chunk_seq 2. Chunks 0 and 1 are missing and give 2 ×
    // 50 spaces.
    EXPECT_EQ(delivered[0].text, std::string(100, ' ') + "part") << "id 2 had only chunk 2";
}

TEST_F(StatusTexts, ReplacingTheHandlerReleasesTheFirst) {
    auto first_calls = std::make_shared<int>(0);
    base->set_status_text_handler([first_calls](std::uint8_t, std::string) { ++*first_calls; });
    base->handle_status_text(status_text("one"));
    // One reference is the test's own, the other the copy captured in the handler; the count falls
    // to 1 only if the endpoint destroys the old handler.
    EXPECT_EQ(first_calls.use_count(), 2);
    base->set_status_text_handler([this](std::uint8_t s, std::string t) { delivered.push_back({s, std::move(t)}); });
    EXPECT_EQ(first_calls.use_count(), 1);
    base->handle_status_text(status_text("two"));
    EXPECT_EQ(*first_calls, 1);
    EXPECT_EQ(delivered, (std::vector<Delivered>{{6, "two"}}));
}

}  // namespace
}  // namespace drone_commons::mavlink::base
