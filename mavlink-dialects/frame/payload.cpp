/*
 * Builds payload values and compares them: make copies a buffer into the inline array and shortens
 * the count for MAVLink 2, and equality then looks only at the bytes that count covers.
 */
#include "mavlink-dialects/frame/payload.hpp"

#include <algorithm>

#include "support/text/debug.hpp"

namespace mavlink_dialects {

const char* version_name(MavLinkVersion v) noexcept { return v == MavLinkVersion::V1 ? "V1" : "V2"; }

void debug_fmt(support::text::Formatter& f, MavLinkVersion v) { f.write_str(version_name(v)); }

MessagePayload MessagePayload::make(std::uint32_t id, std::span<const std::uint8_t> buffer,
                                    MavLinkVersion version) noexcept {
    MessagePayload p;
    p.id = id;
    p.version = version;
    std::size_t n = std::min(buffer.size(), max_length);
    std::copy_n(buffer.data(), n, p.bytes.data());
    // Only the count shrinks, since the dropped bytes are already zero: 05 00 00 gives length 1,
    // 00 05 00 gives length 2.
    if (version == MavLinkVersion::V2) {
        while (n > 1 && p.bytes[n - 1] == 0) --n;
        if (n == 0) n = 1;  // an empty buffer too keeps the one byte 0
    }
    p.length = n;
    return p;
}

bool operator==(const MessagePayload& a, const MessagePayload& b) noexcept {
    return a.id == b.id && a.version == b.version && a.length == b.length &&
           std::equal(a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(a.length), b.bytes.begin());
}

}  // namespace mavlink_dialects
