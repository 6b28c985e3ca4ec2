#pragma once
// The MAVLink values that graphs carry: the header of a received message (`MavlinkHeader`,
// data type "mavlink_header") and an opaque message (`MavlinkFrameOrPayload`, data type
// "mavlink_frame"): a frame exactly as it came off the wire, or a payload still to be framed
// together with its message's CRC extra byte. Frames are those of mavlink-dialects.
//
// Their text forms are here; their reflected and JSON forms and their registration are in
// message_types.cpp.

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "exec-graph-runner/core/type_info.hpp"
#include "mavlink-dialects/frame/frame.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::registry {
class Registry;
}

namespace plugin_mavlink::message {

using mavlink_dialects::MavLinkFrame;
using mavlink_dialects::MavLinkVersion;

// Who sent a received message, which message it is and its sequence number. The record's
// fields are, in order, system_id, component_id, message_id and sequence; the members are laid
// out otherwise so that a header takes 8 bytes and is held inside its value handle.
struct MavlinkHeader {
    std::uint32_t message_id = 0;
    std::uint8_t system_id = 0;
    std::uint8_t component_id = 0;
    std::uint8_t sequence = 0;

    friend bool operator==(const MavlinkHeader&, const MavlinkHeader&) = default;
};

// A payload record as a value keeps it: the message id, the stored bytes ("payload"), the
// declared length (which may differ from the number of stored bytes in a record read from
// JSON) and the protocol version.
struct MavlinkPayload {
    std::uint32_t id = 0;
    std::vector<std::uint8_t> bytes;
    std::uint64_t length = 255;
    MavLinkVersion version = MavLinkVersion::V2;

    // The MAVLink 2 payload of message `id` made from `buffer`: at most 255 bytes, trailing
    // zero bytes dropped, at least one byte kept.
    [[nodiscard]] static MavlinkPayload make_v2(std::uint32_t id, std::span<const std::uint8_t> buffer);

    friend bool operator==(const MavlinkPayload&, const MavlinkPayload&) = default;
};

// The `Payload` variant: a payload and the CRC extra byte of its message.
struct FramePayload {
    MavlinkPayload payload;
    std::uint8_t crc_extra = 0;

    friend bool operator==(const FramePayload&, const FramePayload&) = default;
};

// `Frame` (index 0) or `Payload` (index 1); the default is an empty payload record of
// message 0 with length 255.
struct MavlinkFrameOrPayload {
    std::variant<MavLinkFrame, FramePayload> value{std::in_place_index<1>};

    [[nodiscard]] const MavLinkFrame* frame() const noexcept { return std::get_if<0>(&value); }
    [[nodiscard]] const FramePayload* payload() const noexcept { return std::get_if<1>(&value); }

    friend bool operator==(const MavlinkFrameOrPayload&, const MavlinkFrameOrPayload&) = default;
};

// The header of a received frame.
[[nodiscard]] MavlinkHeader header_of(const MavLinkFrame& frame) noexcept;

// The frame to send for a value: a `Frame` as it is (its sequence number, ids and checksum
// unchanged, the counter untouched); a `Payload` framed as an unsigned MAVLink 2 frame with
// the next number of `sequence` (taken with one atomic fetch-and-add) and the sender's ids.
// A payload of more than 255 bytes cannot be framed.
[[nodiscard]] support::Result<MavLinkFrame> frame_or_payload_to_frame(const MavlinkFrameOrPayload& value,
                                                                      std::atomic<std::uint8_t>& sequence,
                                                                      std::uint8_t system_id,
                                                                      std::uint8_t component_id);

// The text forms: `MavlinkHeader { system_id: 1, component_id: 190, message_id: 0, sequence: 7 }`
// and, for either variant, its payload record: `payload { id: 0, payload: [6, 8], length: 9,
// version: V2 }` (MAVLink 2: the stored bytes without trailing zeros, at least one byte when
// any is stored; MAVLink 1: the first `length` stored bytes).
void debug_fmt(support::text::Formatter& f, const MavlinkHeader& header);
void debug_fmt(support::text::Formatter& f, const MavlinkFrameOrPayload& value);

// Registers "mavlink_frame" and "mavlink_header" (with their option and array forms) and
// marks the header as implementing Eq. The caller holds the registry's write lock; the names
// must be free.
void register_message_types(exec_graph_runner::registry::Registry& registry);

}  // namespace plugin_mavlink::message

namespace exec_graph_runner::core {
template <>
struct TypeNames<plugin_mavlink::message::MavlinkHeader> {
    static constexpr std::string_view path = "plugin_mavlink::message::MavlinkHeader";
    static constexpr std::string_view short_path = "MavlinkHeader";
    static constexpr std::string_view module = "plugin_mavlink::message";
};
template <>
struct TypeNames<plugin_mavlink::message::MavlinkFrameOrPayload> {
    static constexpr std::string_view path = "plugin_mavlink::message::MavlinkFrameOrPayload";
    static constexpr std::string_view short_path = "MavlinkFrameOrPayload";
    static constexpr std::string_view module = "plugin_mavlink::message";
};
}  // namespace exec_graph_runner::core
