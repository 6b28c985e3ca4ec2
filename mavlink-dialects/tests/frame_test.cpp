// The frame layer: payload construction, byte cursors, the X.25 checksum, and reading,
// building and serializing MAVLink 1 and 2 frames.

#include <gtest/gtest.h>

#include <string_view>

#include "mavlink-dialects/frame/frame.hpp"
#include "mavlink-dialects/mavlink/dialects/common/common.hpp"

namespace mavlink_dialects {
namespace {

using V = MavLinkVersion;
using Bytes = std::vector<std::uint8_t>;

TEST(Payload, ConstructorRules) {
    struct Case {
        Bytes in;
        V version;
        std::size_t length;
    };
    const Case cases[] = {
        {{1, 2, 3}, V::V2, 3},    {{1, 0, 0}, V::V2, 1}, {{0, 1, 0}, V::V2, 2}, {Bytes(10, 0), V::V2, 1},
        {Bytes(10, 0), V::V1, 10}, {{}, V::V2, 1},       {{}, V::V1, 0},        {Bytes(300, 7), V::V1, 255},
        {Bytes(300, 7), V::V2, 255},
    };
    for (const Case& c : cases) {
        const auto p = MessagePayload::make(42, c.in, c.version);
        EXPECT_EQ(p.length, c.length) << c.in.size() << " " << version_name(c.version);
        EXPECT_EQ(p.id, 42u);
        EXPECT_EQ(p.version, c.version);
        Bytes expected = c.in;
        expected.resize(c.length);  // an empty MAVLink 2 buffer gives the one byte 0
        EXPECT_EQ(Bytes(p.bytes.begin(), p.bytes.begin() + static_cast<std::ptrdiff_t>(p.length)), expected);
    }
    // only the meaningful bytes take part in equality
    auto a = MessagePayload::make(1, Bytes{1, 2}, V::V2);
    auto b = a;
    b.bytes[5] = 9;
    EXPECT_EQ(a, b);
    b.length = 3;
    EXPECT_NE(a, b);
}

TEST(Payload, ByteCursors) {
    const Bytes data = {1, 2, 3, 4, 5};
    BytesReader r(data);
    std::uint64_t v = 0;
    ASSERT_TRUE(r.read_uint(2, v));
    EXPECT_EQ(v, 0x0201u);
    std::uint8_t out[4] = {};
    EXPECT_FALSE(r.read(out, 4));  // three remain: nothing is read
    EXPECT_EQ(r.position(), 2u);
    EXPECT_EQ(out[0], 0);
    ASSERT_TRUE(r.read(out, 3));
    EXPECT_EQ(out[2], 5);
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(r.take(1), nullptr);

    Bytes buf(3, 0);
    BytesWriter w(buf);
    EXPECT_TRUE(w.write_uint(2, 0xBEEF));
    EXPECT_FALSE(w.write_uint(2, 0x1234));
    EXPECT_EQ(w.position(), 2u);
    EXPECT_TRUE(w.write("x", 1));
    EXPECT_EQ(buf, (Bytes{0xEF, 0xBE, 'x'}));
}

TEST(Frame, X25Checksum) {
    constexpr std::string_view check = "123456789";
    const auto* p = reinterpret_cast<const std::uint8_t*>(check.data());
    EXPECT_EQ(crc_accumulate(std::span<const std::uint8_t>(p, check.size()), crc_init), 0x6F91);
    EXPECT_EQ(crc_accumulate(std::span<const std::uint8_t>(), crc_init), 0xFFFF);
}

Bytes heartbeat_frame_v2(std::uint8_t seq) {
    common::Heartbeat hb;
    hb.custom_mode = 772;
    hb.type_ = common::MavType::Quadrotor;
    hb.autopilot = common::MavAutopilot::Px4;
    hb.base_mode = common::MavModeFlag{0x81};
    hb.system_status = common::MavState::Active;
    hb.mavlink_version = 3;
    const auto payload = *common::encode_message(hb, V::V2);
    return *MavLinkFrame::build(seq, 1, 1, payload, common::Heartbeat::CRC_EXTRA).serialize();
}

TEST(Frame, BuildSerializeAndReadBack) {
    for (V version : {V::V1, V::V2}) {
        const auto payload = MessagePayload::make(30, Bytes{1, 2, 3, 0, 5}, version);
        const MavLinkFrame frame = MavLinkFrame::build(200, 7, 9, payload, 39);
        EXPECT_TRUE(frame.checksum_matches(39));
        EXPECT_FALSE(frame.checksum_matches(40));
        const Bytes wire = *frame.serialize();
        EXPECT_EQ(wire.size(), frame.wire_length());
        EXPECT_EQ(wire.size(), (version == V::V1 ? 8u : 12u) + 5u);
        EXPECT_EQ(wire[0], version == V::V1 ? 0xFE : 0xFD);

        std::span<const std::uint8_t> view(wire);
        auto back = read_frame(view);
        ASSERT_TRUE(back);
        EXPECT_TRUE(view.empty());
        EXPECT_EQ(*back, frame);
        EXPECT_TRUE(back->checksum_matches(39));
    }
    // a MAVLink 1 frame carries an 8-bit id
    const auto big = MessagePayload::make(300, Bytes{1}, V::V1);
    EXPECT_FALSE(MavLinkFrame::build(0, 1, 1, big, 217).serialize());
    // an id beyond 24 bits or a payload beyond 255 bytes makes no frame
    EXPECT_FALSE(MavLinkFrame::build(0, 1, 1, MessagePayload::make(1u << 24, Bytes{1}, V::V2), 0).serialize());
    auto long_payload = MessagePayload::make(1, Bytes{1}, V::V2);
    long_payload.length = 300;
    EXPECT_EQ(long_payload.data().size(), 255u);
    EXPECT_FALSE(MavLinkFrame::build(0, 1, 1, long_payload, 0).serialize());
    // MAVLink 2 ids take 24 bits, little-endian
    const auto odid = MessagePayload::make(12901, Bytes{1}, V::V2);
    const Bytes wire = *MavLinkFrame::build(0, 1, 1, odid, 254).serialize();
    EXPECT_EQ(wire[7], 12901 & 0xFF);
    EXPECT_EQ(wire[8], 12901 >> 8);
    EXPECT_EQ(wire[9], 0);
}

TEST(Frame, ReadingSkipsNoiseAndStopsAtTheEnd) {
    Bytes stream = {0x00, 0x11, 0x22};
    const Bytes one = heartbeat_frame_v2(0);
    const Bytes two = heartbeat_frame_v2(1);
    stream.insert(stream.end(), one.begin(), one.end());
    stream.insert(stream.end(), two.begin(), two.end());
    stream.insert(stream.end(), two.begin(), two.begin() + 6);  // a frame cut short

    std::span<const std::uint8_t> view(stream);
    auto a = read_frame(view);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->sequence, 0);
    EXPECT_TRUE(a->checksum_matches(common::Heartbeat::CRC_EXTRA));
    auto decoded = common::decode_common_message(a->payload);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->get_if<common::Heartbeat>()->custom_mode, 772u);
    auto b = read_frame(view);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->sequence, 1);
    const auto rest = view;
    auto c = read_frame(view);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), FrameReadError::EndOfBytes);
    EXPECT_EQ(view.data(), rest.data());  // a failed read consumes nothing
    EXPECT_EQ(view.size(), rest.size());

    std::span<const std::uint8_t> empty;
    EXPECT_EQ(read_frame(empty).error(), FrameReadError::NoStartByte);
    const Bytes noise = {1, 2, 3};
    std::span<const std::uint8_t> nv(noise);
    EXPECT_EQ(read_frame(nv).error(), FrameReadError::NoStartByte);
    EXPECT_STREQ(frame_read_error_text(FrameReadError::EndOfBytes), "the received bytes end inside a frame");

    // six MAVLink 1 frames back to back
    Bytes six;
    for (std::uint8_t i = 0; i < 6; ++i) {
        const auto frame = MavLinkFrame::build(i, 1, 1, MessagePayload::make(0, Bytes(9, i), V::V1), 50);
        EXPECT_EQ(frame.wire_length(), 8u + 9u);
        auto w = frame.serialize();
        six.insert(six.end(), w->begin(), w->end());
    }
    std::span<const std::uint8_t> sv(six);
    int frames = 0;
    while (read_frame(sv)) ++frames;
    EXPECT_EQ(frames, 6);
}

TEST(Frame, SignatureIsKeptNotChecked) {
    Bytes wire = heartbeat_frame_v2(5);
    wire[2] = incompat_flag_signed;  // the checksum no longer matches; reading does not care
    const Bytes signature = {3, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    wire.insert(wire.end(), signature.begin(), signature.end());
    std::span<const std::uint8_t> view(wire);
    auto f = read_frame(view);
    ASSERT_TRUE(f);
    EXPECT_TRUE(view.empty());
    ASSERT_TRUE(f->signature);
    EXPECT_EQ(f->signature->link_id, 3);
    EXPECT_EQ(f->signature->timestamp, 0x605040302010u);
    EXPECT_EQ(f->signature->signature[5], 0xA6);
    EXPECT_EQ(f->wire_length(), wire.size());
    EXPECT_EQ(*f->serialize(), wire);
    // the signed flag takes part in the checksum
    EXPECT_FALSE(f->checksum_matches(common::Heartbeat::CRC_EXTRA));
    f->checksum = f->compute_checksum(common::Heartbeat::CRC_EXTRA);
    EXPECT_TRUE(f->checksum_matches(common::Heartbeat::CRC_EXTRA));

    // a signed frame whose signature is cut short is incomplete
    Bytes cut(wire.begin(), wire.end() - 1);
    std::span<const std::uint8_t> cv(cut);
    EXPECT_EQ(read_frame(cv).error(), FrameReadError::EndOfBytes);
}

// The receiver's scan: a start byte that leads to no valid frame is passed over one byte at a
// time, so the frames behind it are still found.
TEST(FrameScanner, ResumesAfterEveryStartByteThatLeadsNowhere) {
    const auto lookup = [](const void*, std::uint32_t id) -> std::optional<std::uint8_t> {
        if (id == 0) return common::Heartbeat::CRC_EXTRA;
        return std::nullopt;
    };
    const Bytes one = heartbeat_frame_v2(1);
    const Bytes two = heartbeat_frame_v2(2);
    Bytes bad_checksum = heartbeat_frame_v2(3);
    bad_checksum[12] ^= 0xFF;
    const Bytes unknown = *MavLinkFrame::build(4, 1, 1, MessagePayload::make(9999, Bytes{1, 2}, V::V2), 0).serialize();
    MavLinkFrame flagged = MavLinkFrame::build(5, 1, 1, MessagePayload::make(0, Bytes(9, 2), V::V2), 50);
    flagged.incompat_flags = 0x02;  // a flag this receiver does not know, under a valid checksum
    flagged.checksum = flagged.compute_checksum(50);
    const Bytes future = *flagged.serialize();
    const auto v1 = *MavLinkFrame::build(6, 1, 1, MessagePayload::make(0, Bytes(9, 1), V::V1), 50).serialize();

    // noise holding start bytes (a MAVLink 2 header with unknown flags that cannot be checked,
    // a MAVLink 1 header whose length runs past the end); a frame with a bad checksum is passed
    // over byte by byte; an unknown message is taken unchecked; a checked frame with an
    // unknown flag is dropped whole
    Bytes datagram = {0x01, 0xFD, 0x02, 0xFE};
    auto add = [&](const Bytes& b) { datagram.insert(datagram.end(), b.begin(), b.end()); };
    add(one);
    add(bad_checksum);
    add(unknown);
    add(future);
    add(v1);
    datagram.push_back(0xFD);
    datagram.push_back(200);  // claims 200 payload bytes
    add(two);

    FrameScanner scanner(datagram, lookup, nullptr);
    std::vector<int> sequences;
    while (auto f = scanner.next()) sequences.push_back(f->sequence);
    EXPECT_EQ(sequences, (std::vector<int>{1, 4, 6, 2}));
    EXPECT_EQ(scanner.skipped_bytes(), 4u + bad_checksum.size() + 2u);
    EXPECT_EQ(scanner.dropped_frames(), 1u);

    // without a lookup nothing is checked: frames with unknown flags count as no frame
    FrameScanner unchecked(datagram);
    std::vector<int> unchecked_sequences;
    while (auto f = unchecked.next()) unchecked_sequences.push_back(f->sequence);
    EXPECT_EQ(unchecked_sequences.front(), 1);
    EXPECT_EQ(unchecked_sequences.back(), 2);
    EXPECT_EQ(unchecked.dropped_frames(), 0u);

    // nothing, and a frame cut short
    FrameScanner empty(std::span<const std::uint8_t>{});
    EXPECT_FALSE(empty.next());
    const Bytes cut(one.begin(), one.end() - 1);
    FrameScanner truncated(cut, lookup, nullptr);
    EXPECT_FALSE(truncated.next());
    EXPECT_EQ(truncated.skipped_bytes(), cut.size());
}

}  // namespace
}  // namespace mavlink_dialects
