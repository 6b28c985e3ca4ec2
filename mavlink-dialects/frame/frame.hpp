#pragma once
// MAVLink 1 and MAVLink 2 frames: reading one frame from received bytes, the X.25 checksum
// with the message's CRC extra byte, and building and serializing frames. A MAVLink 2
// signature is read and kept with its frame; it is never checked here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mavlink-dialects/frame/payload.hpp"

namespace mavlink_dialects {

inline constexpr std::uint8_t v1_start_byte = 0xFE;
inline constexpr std::uint8_t v2_start_byte = 0xFD;
// Bit 0 of a MAVLink 2 frame's incompat flags: a signature follows the checksum.
inline constexpr std::uint8_t incompat_flag_signed = 0x01;
inline constexpr std::size_t v1_header_length = 6;   // start byte included
inline constexpr std::size_t v2_header_length = 10;  // start byte included
inline constexpr std::size_t checksum_length = 2;
inline constexpr std::size_t signature_length = 13;

// The MAVLink X.25 checksum (CRC-16/MCRF4XX): start with `crc_init`, accumulate bytes.
inline constexpr std::uint16_t crc_init = 0xFFFF;
constexpr std::uint16_t crc_accumulate(std::uint8_t byte, std::uint16_t crc) noexcept {
    std::uint8_t tmp = static_cast<std::uint8_t>(byte ^ static_cast<std::uint8_t>(crc & 0xFF));
    tmp = static_cast<std::uint8_t>(tmp ^ static_cast<std::uint8_t>(tmp << 4));
    return static_cast<std::uint16_t>((crc >> 8) ^ (static_cast<std::uint16_t>(tmp) << 8) ^
                                      (static_cast<std::uint16_t>(tmp) << 3) ^ (tmp >> 4));
}
std::uint16_t crc_accumulate(std::span<const std::uint8_t> bytes, std::uint16_t crc) noexcept;

// The 13 bytes after a signed MAVLink 2 frame's checksum.
struct FrameSignature {
    std::uint8_t link_id = 0;
    std::uint64_t timestamp = 0;  // 48 bits, in units of 10 µs since 2015-01-01
    std::array<std::uint8_t, 6> signature{};

    friend bool operator==(const FrameSignature&, const FrameSignature&) = default;
};

// One frame: its header fields, its payload (as a MessagePayload, whose version is the
// frame's), its checksum as carried and its optional signature.
struct MavLinkFrame {
    std::uint8_t incompat_flags = 0;  // MAVLink 2 only
    std::uint8_t compat_flags = 0;    // MAVLink 2 only
    std::uint8_t sequence = 0;
    std::uint8_t system_id = 0;
    std::uint8_t component_id = 0;
    MessagePayload payload;  // payload.id is the message id, payload.version the frame's version
    std::uint16_t checksum = 0;
    std::optional<FrameSignature> signature;

    [[nodiscard]] MavLinkVersion version() const noexcept { return payload.version; }
    [[nodiscard]] std::uint32_t message_id() const noexcept { return payload.id; }

    // Bytes the frame takes on the wire: header, payload, checksum and signature.
    [[nodiscard]] std::size_t wire_length() const noexcept;

    // The checksum over the header after the start byte, the payload and `crc_extra`.
    [[nodiscard]] std::uint16_t compute_checksum(std::uint8_t crc_extra) const noexcept;
    [[nodiscard]] bool checksum_matches(std::uint8_t crc_extra) const noexcept {
        return compute_checksum(crc_extra) == checksum;
    }

    // A frame around `payload`, with flags 0, no signature and the checksum computed from
    // `crc_extra`. The payload's version decides the frame's version.
    static MavLinkFrame build(std::uint8_t sequence, std::uint8_t system_id, std::uint8_t component_id,
                          const MessagePayload& payload, std::uint8_t crc_extra) noexcept;

    // The frame's bytes on the wire; fails for a MAVLink 1 frame whose message id is above
    // 255, which its 8-bit id field cannot carry.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> serialize() const;
    // The same, appended to `out`.
    [[nodiscard]] std::expected<void, std::string> serialize_to(std::vector<std::uint8_t>& out) const;

    friend bool operator==(const MavLinkFrame&, const MavLinkFrame&) = default;
};

// Why no frame could be read.
enum class FrameReadError : std::uint8_t {
    NoStartByte,   // the bytes hold no start byte
    EndOfBytes,    // the bytes end inside a frame
};
const char* frame_read_error_text(FrameReadError e) noexcept;

// Reads one frame from the front of `bytes`: skips bytes up to the first start byte (0xFE
// or 0xFD), reads the header, payload, checksum and, for a MAVLink 2 frame with the signed
// flag, the signature. On success `bytes` is advanced past the frame; on failure it is left
// as it was. The checksum is not checked here (it needs the message's CRC extra byte).
std::expected<MavLinkFrame, FrameReadError> read_frame(std::span<const std::uint8_t>& bytes) noexcept;

// The CRC extra byte of a message, for checking a received frame; none for a message the
// receiver does not know, whose frames are taken unchecked.
using CrcExtraLookup = std::optional<std::uint8_t> (*)(const void* context, std::uint32_t message_id);

// The frames of the bytes of one datagram, front to back, as a receiver takes them. A start
// byte that leads to no valid frame (its claimed length runs past the end of the bytes, or its
// checksum fails for a message whose CRC extra byte is known) is skipped, and the search
// resumes at the next byte, so stray bytes never hide the frames behind them. MAVLink 2 frames
// with an incompatibility flag other than signing are not taken: one whose checksum holds is
// dropped whole, one that cannot be checked counts as no frame. Signatures are not checked.
class FrameScanner {
public:
    explicit FrameScanner(std::span<const std::uint8_t> bytes, CrcExtraLookup lookup = nullptr,
                          const void* context = nullptr) noexcept
        : bytes_(bytes), lookup_(lookup), context_(context) {}

    // The next frame; none once the bytes are used up.
    std::optional<MavLinkFrame> next() noexcept;
    // Bytes passed over so far that began no valid frame.
    [[nodiscard]] std::size_t skipped_bytes() const noexcept { return skipped_; }
    // Checked frames dropped so far for an unknown incompatibility flag.
    [[nodiscard]] std::size_t dropped_frames() const noexcept { return dropped_; }

private:
    std::span<const std::uint8_t> bytes_;
    CrcExtraLookup lookup_;
    const void* context_;
    std::size_t pos_ = 0;
    std::size_t skipped_ = 0;
    std::size_t dropped_ = 0;
};

void debug_fmt(support::text::Formatter& f, const MavLinkFrame& frame);

}  // namespace mavlink_dialects
