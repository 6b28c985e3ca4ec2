/*
 * Turns opaque payloads into frames to send and gives the carried values their text. A payload
 * record may start in make_v2, which shortens it as MAVLink 2 does, and frame_or_payload_to_frame
 * later frames it or passes an existing frame through. The only shared state is the caller's
 * sequence counter, advanced once a payload has passed its checks. Frames and payloads print
 * through the same helper, so their texts look alike.
 */
#include "plugin-mavlink/message.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/text/debug.hpp"

namespace plugin_mavlink::message {

using mavlink_dialects::MessagePayload;

MavlinkPayload MavlinkPayload::make_v2(std::uint32_t id, std::span<const std::uint8_t> buffer) {
    // The cut to the maximum comes first, so zeros are trimmed from the bytes really kept. 5, 0, 0
    // becomes 5, and 0, 0 becomes a single 0.
    std::size_t n = std::min(buffer.size(), MessagePayload::max_length);
    while (n > 1 && buffer[n - 1] == 0) --n;
    MavlinkPayload p;
    p.id = id;
    // An empty buffer also yields one zero byte, so the record is never without bytes.
    if (n == 0) {
        p.bytes.assign(1, 0);
    } else {
        p.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    p.length = p.bytes.size();
    p.version = MavLinkVersion::V2;
    return p;
}

MavlinkHeader header_of(const MavLinkFrame& frame) noexcept {
    MavlinkHeader h;
    h.message_id = frame.message_id();
    h.system_id = frame.system_id;
    h.component_id = frame.component_id;
    h.sequence = frame.sequence;
    return h;
}

support::Result<MavLinkFrame> frame_or_payload_to_frame(const MavlinkFrameOrPayload& value,
                                                        std::atomic<std::uint8_t>& sequence, std::uint8_t system_id,
                                                        std::uint8_t component_id) {
    if (const MavLinkFrame* frame = value.frame()) return *frame;
    const FramePayload& p = *value.payload();
    // Must precede the copy below, which writes into the frame payload's fixed storage without a
    // check of its own.
    if (p.payload.bytes.size() > MessagePayload::max_length)
        return support::fail(fmt::format("payload of {} bytes does not fit a frame", p.payload.bytes.size()));
    if (p.payload.id > 0xFFFFFF)
        return support::fail(fmt::format("message id {} does not fit a MAVLink 2 frame", p.payload.id));
    // Framed as MAVLink 2 whatever the record says: the frame carries the stored bytes.
    MessagePayload payload;
    payload.id = p.payload.id;
    payload.version = MavLinkVersion::V2;
    // Counts the stored bytes; the record's declared length may differ and is not used.
    payload.length = p.payload.bytes.size();
    std::copy(p.payload.bytes.begin(), p.payload.bytes.end(), payload.bytes.begin());
    // Taken after both checks, so a refused payload uses up no number. The byte wraps from 255 to
    // 0. Relaxed order is enough because the counter guards no other data.
    const std::uint8_t seq = sequence.fetch_add(1, std::memory_order_relaxed);
    return MavLinkFrame::build(seq, system_id, component_id, payload, p.crc_extra);
}

namespace {

// The payload record's text: the bytes shown are the stored ones, for MAVLink 2 without their
// trailing zeros (at least one kept when any is stored), for MAVLink 1 the first `length`.
void payload_text(support::text::Formatter& f, std::uint32_t id, std::span<const std::uint8_t> stored,
                  std::uint64_t length, MavLinkVersion version) {
    std::size_t shown = stored.size();
    if (version == MavLinkVersion::V2) {
        while (shown > 1 && stored[shown - 1] == 0) --shown;
    } else {
        // The declared length can exceed what is stored, so the smaller one is taken, in 64 bits
        // before the narrowing.
        shown = static_cast<std::size_t>(std::min<std::uint64_t>(length, shown));
    }
    f.debug_struct("payload")
        .field("id", id)
        .field_with("payload",
                    [&](support::text::Formatter& g) {
                        auto list = g.debug_list();
                        for (std::size_t i = 0; i < shown; ++i) list.entry(stored[i]);
                        list.finish();
                    })
        .field("length", length)
        .field("version", version)
        .finish();
}

}  // namespace

void debug_fmt(support::text::Formatter& f, const MavlinkHeader& header) {
    f.debug_struct("MavlinkHeader")
        .field("system_id", header.system_id)
        .field("component_id", header.component_id)
        .field("message_id", header.message_id)
        .field("sequence", header.sequence)
        .finish();
}

void debug_fmt(support::text::Formatter& f, const MavlinkFrameOrPayload& value) {
    if (const MavLinkFrame* frame = value.frame()) {
        payload_text(f, frame->payload.id, frame->payload.data(), frame->payload.length, frame->payload.version);
    } else {
        const MavlinkPayload& p = value.payload()->payload;
        payload_text(f, p.id, p.bytes, p.length, p.version);
    }
}

}  // namespace plugin_mavlink::message
