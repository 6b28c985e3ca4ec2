// libFuzzer entry: bytes as a stream of MAVLink frames through the frame reader, the checksum
// and the dialect's decoder, and the same bytes as one raw payload (id and version from the
// first bytes) through decode_common_message. Built only by scripts/fuzz-mavlink, which
// defines VANTOREL_FUZZ_TARGET.

#ifdef VANTOREL_FUZZ_TARGET

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "mavlink-dialects/frame/frame.hpp"
#include "mavlink-dialects/mavlink/dialects/common/common.hpp"
#include "support/text/debug.hpp"

namespace {

using namespace mavlink_dialects;

// A decoded message re-encodes to a payload that decodes and encodes to the same bytes, and
// prints; a failure is one of the decoder's kinds.
void check_decode(const MessagePayload& payload) {
    auto msg = common::decode_common_message(payload);
    if (!msg) {
        using K = DialectError::Kind;
        const K k = msg.error().kind();
        const bool known = common::find_message_info(payload.id) != nullptr;
        if (known == (k == K::NotInDialect)) std::abort();
        if (msg.error().text().empty()) std::abort();
        return;
    }
    if (msg->message_id() != payload.id) std::abort();
    const auto encode = [](const common::CommonMessage& m) {
        return m.visit([](const auto& record) {
            using R = std::remove_cvref_t<decltype(record)>;
            return detail::encode_record(common::detail::message_layouts[R::INDEX], &record, MavLinkVersion::V2);
        });
    };
    const MessagePayload once = encode(*msg);
    auto again = common::decode_common_message(once);
    if (!again) std::abort();
    if (!(encode(*again) == once)) std::abort();
    std::string text;
    support::text::Formatter f(text);
    common::debug_fmt(f, *msg);
    if (text.rfind(msg->name(), 0) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // the bytes as a received datagram
    std::span<const std::uint8_t> view(data, size);
    while (!view.empty()) {
        const std::uint8_t* before = view.data();
        auto frame = read_frame(view);
        if (!frame) break;
        const auto consumed = static_cast<std::size_t>(view.data() - before);
        if (consumed < frame->wire_length()) std::abort();
        // the frame serializes to the bytes it was read from
        auto wire = frame->serialize();
        if (!wire || wire->size() != frame->wire_length() ||
            std::memcmp(wire->data(), view.data() - frame->wire_length(), wire->size()) != 0) {
            std::abort();
        }
        if (const auto* info = common::find_message_info(frame->message_id())) {
            (void)frame->checksum_matches(info->crc_extra);
            check_decode(frame->payload);
        }
    }
    // the bytes as one payload: 3 bytes of id, one of version, then the payload
    if (size >= 4) {
        MessagePayload p;
        p.id = static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
               (static_cast<std::uint32_t>(data[2] & 0x7F) << 16);
        if ((data[2] & 0x80) != 0) p.id |= 0xFF000000u;
        p.version = (data[3] & 1) != 0 ? MavLinkVersion::V1 : MavLinkVersion::V2;
        p.length = std::min<std::size_t>(size - 4, MessagePayload::max_length);
        std::memcpy(p.bytes.data(), data + 4, p.length);
        check_decode(p);
    }
    return 0;
}

#endif
