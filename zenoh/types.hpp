#pragma once
// Values shared by every layer of our Zenoh node: node ids, encodings, timestamps, samples.

#include "support/error.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zenoh {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

Bytes to_bytes(std::string_view text);
// The bytes read as characters (in line: a payload's text is read where it arrives).
inline std::string_view as_text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// The role of a node; the values are the 2-bit index carried by INIT.
enum class WhatAmI : std::uint8_t { router = 0, peer = 1, client = 2 };
std::string_view whatami_name(WhatAmI w);

// A node id of 1 to 16 bytes (16 for every id we make ourselves).
class ZenohId {
public:
    ZenohId() = default;
    // 16 random bytes from the system's cryptographic source, the last one non-zero (so the id is never all zero
    // and always goes out as 16 bytes).
    static ZenohId random();
    // Refuses an empty, longer than 16 bytes or all-zero id.
    static support::Result<ZenohId> from_bytes(ByteView bytes);

    ByteView bytes() const { return {bytes_.data(), size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // 32 lower-case hex digits of the bytes, last byte first (the id read as a little-endian number).
    std::string to_string() const;
    // The 16 bytes padded with zeros (the remote-API form).
    std::array<std::uint8_t, 16> padded() const { return bytes_; }

    friend bool operator==(const ZenohId& a, const ZenohId& b) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
    std::uint8_t size_ = 0;
};

// A payload encoding: a predefined id and an optional schema. Ids follow the common table (0 zenoh/bytes,
// 4 text/plain, 5 application/json, 13 application/protobuf, ...).
struct Encoding {
    std::uint16_t id = 0;
    std::string schema;

    static Encoding zenoh_bytes() { return {0, {}}; }
    static Encoding text_plain() { return {4, {}}; }
    static Encoding application_json() { return {5, {}}; }
    static Encoding application_protobuf() { return {13, {}}; }

    // "name" or "name;schema"; a name that is not predefined gives id 0 with the whole text as schema.
    static Encoding from_string(std::string_view text);
    // "name" or "name;schema".
    std::string to_string() const;

    friend bool operator==(const Encoding&, const Encoding&) = default;
};

// A hybrid-clock time (NTP64: seconds in the upper 32 bits) and the id of the clock that made it.
struct Timestamp {
    std::uint64_t time = 0;
    ZenohId id;
    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

enum class SampleKind : std::uint8_t { put = 0, del = 1 };

struct Sample {
    std::string key;
    Bytes payload;
    Encoding encoding;
    SampleKind kind = SampleKind::put;
    std::optional<Timestamp> timestamp;
    std::optional<Bytes> attachment;
    friend bool operator==(const Sample&, const Sample&) = default;
};

}  // namespace zenoh
