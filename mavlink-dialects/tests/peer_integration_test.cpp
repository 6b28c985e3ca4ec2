// The dialect against an outside peer, the npm package node-mavlink (installed by
// scripts/setup into tests/peer): for every message that both know, our MAVLink 2 frame
// (and MAVLink 1 frame where the message has one without extensions) goes to the peer, which
// checks its checksum, decodes its fields and serializes them again; the test compares the
// peer's fields with our decoded record and the peer's frame with ours, byte for byte, and
// reads the peer's frame back through our frame reader and decoder.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "mavlink-dialects/frame/frame.hpp"
#include "mavlink-dialects/tests/dialect_test_support.hpp"
#include "support/tests/command.hpp"
#include "support/tests/require.hpp"
#include "support/tests/scratch_directory.hpp"

namespace mavlink_dialects {
namespace {

namespace fs = std::filesystem;
using detail::ValueKind;
using V = MavLinkVersion;

using mavlink_dialects::testing::source_root;

// Two lower-case digits per byte, high half first: 0xFD gives "fd". This is the form of the lines
// in frames.txt.
std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The inverse of to_hex: "fd09" gives 0xFD, 0x09. An odd digit at the end is dropped, and
// std::stoi throws if a pair does not start with a hexadecimal digit.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// A payload of every field of `m` with values that both sides can carry through their own
// forms: enumeration members, known flag bits, finite floats, and byte arrays that hold
// printable text followed by zeros (the peer reads character arrays as text up to a NUL).
std::vector<std::uint8_t> peer_payload(const detail::MessageLayout& m, unsigned seed) {
    std::vector<std::uint8_t> bytes;
    // The start of the integer pattern depends on the message, cut to 8 bits: seed 40 gives 281,
    // which is stored as 25.
    std::uint8_t next = static_cast<std::uint8_t>(seed * 7 + 1);
    // Appends the low `size` bytes of `v`, least significant first, as MAVLink orders them:
    // put(0x1234, 2) adds 0x34, 0x12.
    auto put = [&](std::uint64_t v, std::size_t size) {
        for (std::size_t b = 0; b < size; ++b) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
    };
    // Fields are visited in wire order, so the appended bytes already form the payload and need no
    // sorting afterwards.
    for (std::size_t i = 0; i < m.wire_fields; ++i) {
        const auto& w = m.wire[i];
        for (std::size_t k = 0; k < w.count; ++k) {
            // Steps of 0.75 from -7.5 up to 21.75 (39 * 0.75 - 7.5). These are exact in binary, so
            // a trip through decimal text cannot round them.
            const float f = static_cast<float>(static_cast<int>(seed + k) % 40) * 0.75f - 7.5f;
            switch (w.kind) {
                case ValueKind::Enum: {
                    const auto& t = *static_cast<const detail::EnumTable*>(w.table);
                    // The modulo walks through the members of the enumeration: with five members,
                    // seed 3 picks index 3 for the first element and index 4 for the second.
                    put(t.values[(seed + k) % t.count], w.wire_size);
                    break;
                }
                case ValueKind::Flags: {
                    const auto& t = *static_cast<const detail::FlagTable*>(w.table);
                    // The product scatters bits over the whole word and the mask removes those the
                    // bitmask does not define. The `+ 1` keeps seed 0, element 0 from always
                    // giving zero.
                    put((0x9E3779B97F4A7C15ull * (seed + k + 1)) & t.known_bits, w.wire_size);
                    break;
                }
                case ValueKind::F32: {
                    std::uint32_t bits;
                    std::memcpy(&bits, &f, 4);
                    put(bits, 4);
                    break;
                }
                case ValueKind::F64: {
                    // For f = -7.5 this is -7499999.875, which a double holds exactly but a float
                    // does not, so a side that narrows the field to 32 bits is noticed.
                    const double d = static_cast<double>(f) * 1e6 + 0.125;
                    std::uint64_t bits;
                    std::memcpy(&bits, &d, 8);
                    put(bits, 8);
                    break;
                }
                case ValueKind::U8:
                    // The first half of a byte array is letters and the rest zeros: 50 elements
                    // give 25 letters and 25 zeros. A single byte falls through to the counter
                    // below.
                    if (w.count > 1) {
                        put(k < w.count / 2 ? static_cast<std::uint8_t>('A' + (seed + k) % 26) : 0, 1);
                        break;
                    }
                    [[fallthrough]];
                default:
                    // Integers take consecutive counter bytes, so swapped bytes or fields show up:
                    // from 8, a four-byte field becomes 0x0B0A0908. The counter wraps after 255,
                    // and a high top byte makes a signed field negative.
                    for (std::size_t b = 0; b < w.wire_size; ++b) bytes.push_back(next++);
                    break;
            }
        }
    }
    return bytes;
}

// Empty pieces are kept: "a,,b" gives three pieces and an empty input gives one empty piece. The
// number of pieces is therefore the number of separators plus one, which the element count check
// relies on.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = s.find(sep, start);
        out.emplace_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

// Compares the peer's text of one field with our value; returns a description of the first
// difference, or "".
std::string compare_field(const detail::TextField& tf, const unsigned char* record, const std::string& peer) {
    // `record` is the decoded structure in memory, not the frame, so the offset is that of the
    // structure member.
    const unsigned char* p = record + tf.offset;
    if (!peer.empty() && peer[0] == 's') {
        // a character array: text up to the first NUL, then zeros
        const auto text = from_hex(std::string_view(peer).substr(1));
        // The length is checked before the loop, so that text longer than our array is reported
        // rather than silently cut to the first `count` bytes.
        if (!tf.array || text.size() > tf.count) return "text does not fit";
        for (std::size_t k = 0; k < tf.count; ++k) {
            // Past the end of the peer's text our bytes must be zero; leftover data behind the
            // text counts as a difference.
            if (p[k] != (k < text.size() ? text[k] : 0)) return "byte " + std::to_string(k) + " differs";
        }
        return "";
    }
    const auto elements = split(peer, ',');
    // A scalar arrives without a comma and splits into one piece, so its table entry needs a count
    // of 1 to pass here.
    if (elements.size() != tf.count) return "element count differs";
    const std::size_t width = testing::element_width(tf.kind, tf.table);
    for (std::size_t k = 0; k < tf.count; ++k) {
        const unsigned char* e = p + k * width;
        std::string ours;
        switch (tf.kind) {
            case ValueKind::F32:
            case ValueKind::F64: {
                // Both float widths are compared as double. Widening a float is exact, and
                // comparing numbers instead of text lets the peer write 3 where we would write
                // 3.0.
                double v;
                if (tf.kind == ValueKind::F32) {
                    float f;
                    std::memcpy(&f, e, 4);
                    v = f;
                } else {
                    std::memcpy(&v, e, 8);
                }
                if (std::strtod(elements[k].c_str(), nullptr) != v) return "element " + std::to_string(k) + ": " + elements[k];
                continue;
            }
            // Signed kinds are read at their own width to keep the sign: the byte 0xFF must become
            // -1, while the default case would make it 255.
            case ValueKind::I8: ours = std::to_string(static_cast<std::int8_t>(e[0])); break;
            case ValueKind::I16: { std::int16_t v; std::memcpy(&v, e, 2); ours = std::to_string(v); break; }
            case ValueKind::I32: { std::int32_t v; std::memcpy(&v, e, 4); ours = std::to_string(v); break; }
            case ValueKind::I64: { std::int64_t v; std::memcpy(&v, e, 8); ours = std::to_string(v); break; }
            // Unsigned integers, enumerations and flag sets. The zeroed 64-bit value takes `width`
            // low bytes, which relies on a little-endian host.
            default: { std::uint64_t v = 0; std::memcpy(&v, e, width); ours = std::to_string(v); break; }
        }
        // Integers are compared as decimal text, so 64-bit values keep all their digits instead of
        // being rounded through a double.
        if (elements[k] != ours) return "element " + std::to_string(k) + ": " + elements[k] + " != " + ours;
    }
    return "";
}

// A message may be sent twice, once per protocol version, so the position in the list does not
// give the message; `index` leads back to its layout.
struct Sent {
    std::size_t index;
    std::vector<std::uint8_t> frame;
};

// The peer answers with one line per frame in the order sent. Replies are paired with frames by
// position, so the order of `sent` must not change after frames.txt is written.
TEST(Peer, NodeMavlinkAgreesOnEveryCommonMessage) {
    const fs::path peer_dir = source_root() / "mavlink-dialects" / "tests" / "peer";
    VANTOREL_REQUIRE(std::system("command -v node >/dev/null 2>&1") == 0, "node is not installed");
    ASSERT_TRUE(fs::exists(peer_dir / "node_modules" / "node-mavlink" / "package.json"))
        << "node-mavlink is missing: run scripts/setup";

    std::vector<Sent> sent;
    for (std::size_t i = 0; i < common::message_count; ++i) {
        const auto& m = testing::layout_at(i);
        const auto bytes = peer_payload(m, static_cast<unsigned>(i));
        const auto v2 = MessagePayload::make(m.id, bytes, V::V2);
        // The index also serves as the first argument of the frame, cut to 8 bits, so it starts
        // again at 0 from message 256.
        sent.push_back({i, *MavLinkFrame::build(static_cast<std::uint8_t>(i), 1, 2, v2, m.crc_extra).serialize()});
        // `bytes` covers all wire fields, extensions included. Equal lengths mean that there are
        // no extensions, so the same bytes are also a complete MAVLink 1 payload.
        if (m.min_version == V::V1 && m.v1_length == m.v2_length) {
            const auto v1 = MessagePayload::make(m.id, bytes, V::V1);
            sent.push_back({i, *MavLinkFrame::build(static_cast<std::uint8_t>(i), 3, 4, v1, m.crc_extra).serialize()});
        }
    }
    const support::testing::ScratchDirectory scratch("mavlink-peer");
    const fs::path& dir = scratch.path();
    {
        // The inner scope closes the stream, which flushes the file before node opens it.
        std::ofstream in(dir / "frames.txt");
        for (const Sent& s : sent) in << to_hex(s.frame) << '\n';
    }
    // The script runs from its own directory so that peer.js and its installed package are found
    // there. The scratch paths must therefore stay valid after the `cd`.
    const std::string cmd = "cd '" + peer_dir.string() + "' && node peer.js '" + (dir / "frames.txt").string() +
                            "' > '" + (dir / "out.txt").string() + "'";
    ASSERT_EQ(support::testing::run_command(cmd, std::chrono::seconds(120)).status, 0) << cmd;
    std::ifstream out(dir / "out.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    // A lost or extra line would shift the pairs that follow, so the counts must agree before
    // anything is compared.
    ASSERT_EQ(lines.size(), sent.size());

    // Messages that the two dialects define differently are skipped without a failure, so these
    // tallies are what shows that enough was really compared.
    std::set<std::uint32_t> compared_v2;
    std::size_t compared_v1 = 0;
    std::set<std::string> shapes;
    for (std::size_t n = 0; n < sent.size(); ++n) {
        const auto& m = testing::layout_at(sent[n].index);
        SCOPED_TRACE(::testing::Message() << m.name << (sent[n].frame[0] == v1_start_byte ? " V1" : " V2"));
        // Words of a reply: message id, "1" if the peer knows the message, its checksum seed, its
        // MAVLink 2 length, "1" if the checksum held, its own frame in hexadecimal, then
        // name=value pairs.
        const auto words = split(lines[n], ' ');
        ASSERT_GE(words.size(), 2u);
        ASSERT_EQ(words[0], std::to_string(m.id));
        // the peer's dialect revision differs on a few messages: compare those it defines alike
        if (words[1] != "1" || words.size() < 6 || words[2] != std::to_string(m.crc_extra) ||
            words[3] != std::to_string(m.v2_length)) {
            continue;
        }
        EXPECT_EQ(words[4], "1") << "the peer refuses our checksum";
        std::map<std::string, std::string> fields;
        for (std::size_t w = 6; w < words.size(); ++w) {
            const auto eq = words[w].find('=');
            fields[words[w].substr(0, eq)] = words[w].substr(eq + 1);
        }

        // our decoding of our frame against the peer's decoding of it
        std::span<const std::uint8_t> view(sent[n].frame);
        auto frame = read_frame(view);
        ASSERT_TRUE(frame);
        auto msg = common::decode_common_message(frame->payload);
        ASSERT_TRUE(msg) << msg.error().text();
        // The address points into `msg`, so it is valid only while `msg` lives; the text table's
        // offsets count from the start of this record.
        const auto* base = static_cast<const unsigned char*>(msg->visit([](const auto& r) -> const void* { return &r; }));
        for (std::size_t f = 0; f < m.text_fields; ++f) {
            const auto& tf = m.text[f];
            // The record's member is called `type_`, while the peer uses the name without the
            // underscore.
            const std::string key = std::string_view(tf.name) == "type_" ? "type" : tf.name;
            const auto theirs = fields.find(key);
            ASSERT_NE(theirs, fields.end()) << key;
            EXPECT_EQ(compare_field(tf, base, theirs->second), "") << key << "=" << theirs->second;
            if (tf.array) shapes.insert(theirs->second.starts_with("s") ? "char array" : "array");
            if (tf.kind == ValueKind::Enum) shapes.insert(tf.array ? "enum array" : "enum");
            if (tf.kind == ValueKind::Flags) shapes.insert("flags");
        }

        // the peer's frame of those fields is ours, byte for byte, and reads back through us
        const auto peer_frame = from_hex(words[5]);
        // Compared as hexadecimal so that a failure prints readable frames.
        EXPECT_EQ(to_hex(peer_frame), to_hex(sent[n].frame));
        std::span<const std::uint8_t> back(peer_frame);
        auto theirs = read_frame(back);
        ASSERT_TRUE(theirs);
        EXPECT_TRUE(theirs->checksum_matches(m.crc_extra));
        auto decoded = common::decode_common_message(theirs->payload);
        ASSERT_TRUE(decoded) << decoded.error().text();
        // Equality of whole records works because the payload holds no NaN, which would compare
        // unequal to itself.
        EXPECT_EQ(*decoded, *msg);

        // MAVLink 2 results go into a set of ids because the list of required ids below is checked
        // against it; for MAVLink 1 a count is enough.
        if (frame->version() == V::V1) {
            ++compared_v1;
        } else {
            compared_v2.insert(m.id);
            if (m.v1_length != m.v2_length && m.min_version == V::V1) shapes.insert("extensions");
            // Such ids do not fit the one-byte id of MAVLink 1 and exercise the three-byte id of
            // MAVLink 2.
            if (m.id > 255) shapes.insert("id above 255");
        }
    }
    // The lower bounds leave room for messages on which the dialects differ, but fail if the peer
    // begins to skip many more.
    EXPECT_GE(compared_v2.size(), 200u);
    EXPECT_GE(compared_v1, 80u);
    // These ids must have been compared and not skipped, whatever the totals say.
    for (std::uint32_t id : {0u, 1u, 24u, 76u, 253u, 332u, 12901u, 12920u}) EXPECT_EQ(compared_v2.count(id), 1u) << id;
    EXPECT_EQ(shapes, (std::set<std::string>{"array", "char array", "enum", "enum array", "flags", "extensions",
                                             "id above 255"}));
}

}  // namespace
}  // namespace mavlink_dialects
