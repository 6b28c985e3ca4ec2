/*
 * Turns frames into wire bytes and wire bytes back into frames. Checksum and serialization take
 * the header from one helper, so the bytes summed are the bytes sent. Serialization writes the
 * stored checksum as it stands, so a field changed after build() needs the checksum computed
 * again. On the receiving side one parser checks lengths and extracts the fields; read_frame calls
 * it once at the first start byte, while FrameScanner also looks up the CRC extra byte, tests the
 * checksum and moves on to later start bytes.
 */
#include "mavlink-dialects/frame/frame.hpp"

#include <algorithm>

#include "support/text/debug.hpp"

namespace mavlink_dialects {

// Takes the running value and returns the new one, so calls can be chained over separate pieces;
// an empty span leaves the value unchanged.
std::uint16_t crc_accumulate(std::span<const std::uint8_t> bytes, std::uint16_t crc) noexcept {
    for (std::uint8_t b : bytes) crc = crc_accumulate(b, crc);
    return crc;
}

// For example, a 9-byte payload without signature takes 6 + 9 + 2 = 17 bytes in MAVLink 1 and 10 +
// 9 + 2 = 21 in MAVLink 2; a signature adds 13 to the latter, giving 34.
std::size_t MavLinkFrame::wire_length() const noexcept {
    const bool v1 = payload.version == MavLinkVersion::V1;
    return (v1 ? v1_header_length : v2_header_length) + payload.length + checksum_length +
           (signature ? signature_length : 0);
}

namespace {

// The header bytes after the start byte; returns their count.
std::size_t header_bytes(const MavLinkFrame& f, std::uint8_t* out) noexcept {
    const auto len = static_cast<std::uint8_t>(f.payload.length);
    const std::uint32_t id = f.payload.id;
    if (f.payload.version == MavLinkVersion::V1) {
        out[0] = len;
        out[1] = f.sequence;
        out[2] = f.system_id;
        out[3] = f.component_id;
        // Only the low 8 bits of the id fit here; serialize_to refuses larger ids before it calls
        // this.
        out[4] = static_cast<std::uint8_t>(id);
        return 5;
    }
    out[0] = len;
    out[1] = f.incompat_flags;
    out[2] = f.compat_flags;
    out[3] = f.sequence;
    out[4] = f.system_id;
    out[5] = f.component_id;
    // The id goes out as 24 bits, low byte first: 0x012345 becomes 45 23 01.
    out[6] = static_cast<std::uint8_t>(id);
    out[7] = static_cast<std::uint8_t>(id >> 8);
    out[8] = static_cast<std::uint8_t>(id >> 16);
    return 9;
}

}  // namespace

std::uint16_t MavLinkFrame::compute_checksum(std::uint8_t crc_extra) const noexcept {
    // Nine bytes hold the longer MAVLink 2 header without its start byte, which the checksum
    // leaves out; MAVLink 1 fills five.
    std::uint8_t header[9];
    const std::size_t n = header_bytes(*this, header);
    std::uint16_t crc = crc_accumulate(std::span<const std::uint8_t>(header, n), crc_init);
    crc = crc_accumulate(payload.data(), crc);
    // The extra byte goes in last and is never sent. Sender and receiver each take it from their
    // own message definition, so differing definitions show up as a checksum mismatch.
    return crc_accumulate(crc_extra, crc);
}

MavLinkFrame MavLinkFrame::build(std::uint8_t sequence, std::uint8_t system_id, std::uint8_t component_id,
                         const MessagePayload& payload, std::uint8_t crc_extra) noexcept {
    MavLinkFrame f;
    f.sequence = sequence;
    f.system_id = system_id;
    f.component_id = component_id;
    f.payload = payload;
    // Must come after the assignments above, because the checksum is computed from the fields
    // already stored in the frame.
    f.checksum = f.compute_checksum(crc_extra);
    return f;
}

std::expected<void, std::string> MavLinkFrame::serialize_to(std::vector<std::uint8_t>& out) const {
    const bool v1 = payload.version == MavLinkVersion::V1;
    // All range checks come before the first write, so a refused frame leaves `out` as it was.
    if (v1 && payload.id > 0xFF) {
        return std::unexpected("message id " + std::to_string(payload.id) + " does not fit a MAVLink 1 frame");
    }
    if (!v1 && payload.id > 0xFFFFFF) {
        return std::unexpected("message id " + std::to_string(payload.id) + " does not fit a MAVLink 2 frame");
    }
    if (payload.length > MessagePayload::max_length) {
        return std::unexpected("payload of " + std::to_string(payload.length) + " bytes does not fit a frame");
    }
    std::uint8_t header[9];
    const std::size_t n = header_bytes(*this, header);
    out.reserve(out.size() + wire_length());
    out.push_back(v1 ? v1_start_byte : v2_start_byte);
    out.insert(out.end(), header, header + n);
    out.insert(out.end(), payload.bytes.begin(), payload.bytes.begin() + static_cast<std::ptrdiff_t>(payload.length));
    // Low byte first: a checksum of 0x1234 is sent as 34 12.
    out.push_back(static_cast<std::uint8_t>(checksum));
    out.push_back(static_cast<std::uint8_t>(checksum >> 8));
    if (signature && !v1) {
        out.push_back(signature->link_id);
        // Sends the low 48 bits of the timestamp, low byte first; higher bits are not sent. With
        // the link id and the six signature bytes this makes 1 + 6 + 6 = 13 bytes.
        for (int i = 0; i < 6; ++i) out.push_back(static_cast<std::uint8_t>(signature->timestamp >> (8 * i)));
        out.insert(out.end(), signature->signature.begin(), signature->signature.end());
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, std::string> MavLinkFrame::serialize() const {
    std::vector<std::uint8_t> out;
    auto r = serialize_to(out);
    if (!r) return std::unexpected(std::move(r).error());
    return out;
}

const char* frame_read_error_text(FrameReadError e) noexcept {
    switch (e) {
        case FrameReadError::NoStartByte: return "no frame start byte in the received bytes";
        case FrameReadError::EndOfBytes: return "the received bytes end inside a frame";
    }
    return "unknown frame read error";
}

namespace {

// The frame whose start byte is at `p`, with `avail` bytes from there on; `total` is the
// number of bytes it takes. EndOfBytes when they end inside the frame.
std::expected<MavLinkFrame, FrameReadError> parse_frame_at(const std::uint8_t* p, std::size_t avail,
                                                           std::size_t& total) noexcept {
    // The caller guarantees that `p` points at a start byte, so at least one byte is readable, and
    // whatever is not the MAVLink 1 start byte is taken as MAVLink 2.
    MavLinkFrame f;
    if (*p == v1_start_byte) {
        // The header must be complete before the length byte is read, and the whole frame before
        // anything behind the header is. `total` may stay unset or describe an incomplete frame on
        // failure, so callers use it only on success.
        if (avail < v1_header_length) return std::unexpected(FrameReadError::EndOfBytes);
        const std::size_t len = p[1];
        total = v1_header_length + len + checksum_length;
        if (avail < total) return std::unexpected(FrameReadError::EndOfBytes);
        f.sequence = p[2];
        f.system_id = p[3];
        f.component_id = p[4];
        f.payload.id = p[5];
        f.payload.version = MavLinkVersion::V1;
        f.payload.length = len;
        std::copy_n(p + v1_header_length, len, f.payload.bytes.data());
        f.checksum = static_cast<std::uint16_t>(p[v1_header_length + len] | (p[v1_header_length + len + 1] << 8));
        return f;
    }
    if (avail < v2_header_length) return std::unexpected(FrameReadError::EndOfBytes);
    const std::size_t len = p[1];
    // The signed flag has to be read before the total, since it adds 13 bytes to what must be
    // available. Other flag bits are kept in the frame without being judged here.
    const bool is_signed = (p[2] & incompat_flag_signed) != 0;
    total = v2_header_length + len + checksum_length + (is_signed ? signature_length : 0);
    if (avail < total) return std::unexpected(FrameReadError::EndOfBytes);
    f.incompat_flags = p[2];
    f.compat_flags = p[3];
    f.sequence = p[4];
    f.system_id = p[5];
    f.component_id = p[6];
    f.payload.id = static_cast<std::uint32_t>(p[7]) | (static_cast<std::uint32_t>(p[8]) << 8) |
                   (static_cast<std::uint32_t>(p[9]) << 16);
    f.payload.version = MavLinkVersion::V2;
    f.payload.length = len;
    std::copy_n(p + v2_header_length, len, f.payload.bytes.data());
    const std::uint8_t* c = p + v2_header_length + len;
    f.checksum = static_cast<std::uint16_t>(c[0] | (c[1] << 8));
    if (is_signed) {
        const std::uint8_t* sig_bytes = c + checksum_length;
        FrameSignature sig;
        sig.link_id = sig_bytes[0];
        // Each byte is widened to 64 bits before the shift, which reaches 40 and would overrun a
        // 32-bit int. OR-ing works because the timestamp starts at zero.
        for (int i = 0; i < 6; ++i) sig.timestamp |= static_cast<std::uint64_t>(sig_bytes[1 + i]) << (8 * i);
        // The signature bytes start at offset 7, behind one link id byte and six timestamp bytes.
        std::copy_n(sig_bytes + 7, 6, sig.signature.begin());
        f.signature = sig;
    }
    return f;
}

// Returns `end` when no start byte is found, also for an empty range.
const std::uint8_t* find_start_byte(const std::uint8_t* p, const std::uint8_t* end) noexcept {
    while (p != end && *p != v1_start_byte && *p != v2_start_byte) ++p;
    return p;
}

}  // namespace

std::expected<MavLinkFrame, FrameReadError> read_frame(std::span<const std::uint8_t>& bytes) noexcept {
    const std::uint8_t* const end = bytes.data() + bytes.size();
    const std::uint8_t* p = find_start_byte(bytes.data(), end);
    if (p == end) return std::unexpected(FrameReadError::NoStartByte);
    std::size_t total = 0;
    auto f = parse_frame_at(p, static_cast<std::size_t>(end - p), total);
    // Advances past the stray bytes as well as the frame: 3 stray bytes before a 17-byte frame
    // move the span by 20. After EndOfBytes the span is unchanged, so a caller can add bytes and
    // read again.
    if (f) bytes = bytes.subspan(static_cast<std::size_t>(p - bytes.data()) + total);
    return f;
}

// Every pass of the loop either ends it or moves pos_ forward by at least one byte, so the scan
// terminates on any input.
std::optional<MavLinkFrame> FrameScanner::next() noexcept {
    const std::uint8_t* const begin = bytes_.data();
    const std::uint8_t* const end = begin + bytes_.size();
    // Invariant: bytes before pos_ are frames returned or dropped, or counted in skipped_.
    while (pos_ < bytes_.size()) {
        const std::uint8_t* p = find_start_byte(begin + pos_, end);
        skipped_ += static_cast<std::size_t>(p - (begin + pos_));
        // With no start byte left, pos_ becomes the size, so later calls return none at once and
        // do not count the same bytes as skipped again.
        pos_ = static_cast<std::size_t>(p - begin);
        if (p == end) break;
        std::size_t total = 0;
        auto f = parse_frame_at(p, static_cast<std::size_t>(end - p), total);
        std::optional<std::uint8_t> crc_extra;
        // The result stays empty without a lookup or for an unknown message; such a frame is
        // neither checked nor rejected for its checksum.
        if (f && lookup_ != nullptr) crc_extra = lookup_(context_, f->message_id());
        // True only when the extra byte is known and the checksum agrees, so false covers both a
        // failed check and one that could not be made.
        const bool checked = f && crc_extra && f->checksum_matches(*crc_extra);
        const bool unknown_flags =
            f && f->version() == MavLinkVersion::V2 && (f->incompat_flags & ~incompat_flag_signed) != 0;
        // A frame whose checksum holds is a frame: one with a flag this receiver does not
        // know is dropped whole. Anything else that fails is no frame: its start byte is
        // passed over.
        if (checked && unknown_flags) {
            ++dropped_;
            pos_ += total;
            continue;
        }
        // Catches an incomplete frame, a failed checksum, and unknown flags on a frame that could
        // not be checked. Only one byte is passed over, as the claimed length cannot be relied on
        // and a real frame may begin inside it. If a MAVLink 1 start byte claims 9 payload bytes
        // but 12 bytes remain of the 17 needed, the search resumes at the length byte.
        if (!f || (crc_extra && !checked) || unknown_flags) {
            ++skipped_;
            ++pos_;
            continue;
        }
        // Moves past the frame before returning, so the next call begins right behind it.
        pos_ += total;
        return std::move(*f);
    }
    return std::nullopt;
}

void debug_fmt(support::text::Formatter& f, const MavLinkFrame& frame) {
    auto s = f.debug_struct("MavLinkFrame");
    s.field("version", frame.payload.version)
        .field("incompat_flags", frame.incompat_flags)
        .field("compat_flags", frame.compat_flags)
        .field("sequence", frame.sequence)
        .field("system_id", frame.system_id)
        .field("component_id", frame.component_id)
        .field("message_id", frame.payload.id)
        .field_with("payload", [&](support::text::Formatter& g) {
            auto l = g.debug_list();
            for (std::uint8_t b : frame.payload.data()) l.entry(b);
            l.finish();
        })
        .field("checksum", frame.checksum)
        .field_with("signature", [&](support::text::Formatter& g) {
            // The optional is written by hand as None or Some(...). Only the link id and timestamp
            // are printed; the six signature bytes are left out of the text.
            if (!frame.signature) {
                g.write_str("None");
                return;
            }
            g.debug_tuple("Some")
                .field_with([&](support::text::Formatter& h) {
                    h.debug_struct("FrameSignature")
                        .field("link_id", frame.signature->link_id)
                        .field("timestamp", frame.signature->timestamp)
                        .finish();
                })
                .finish();
        })
        .finish();
}

}  // namespace mavlink_dialects
