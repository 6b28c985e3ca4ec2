#pragma once
// The send-side interface of a dialect's encodable messages, and the entry of a dialect's
// message information table.

#include <cstdint>

#include "mavlink-dialects/dialect/error.hpp"
#include "mavlink-dialects/frame/payload.hpp"

namespace mavlink_dialects {

// One entry of a dialect's message information table.
struct DialectMessageInfo {
    std::uint32_t id;
    std::uint8_t crc_extra;
    MavLinkVersion min_version;

    friend bool operator==(const DialectMessageInfo&, const DialectMessageInfo&) = default;
};

// Constants of a message, answered without looking at its values.
class MessageConstants {
public:
    [[nodiscard]] virtual std::uint32_t message_id() const noexcept = 0;
    [[nodiscard]] virtual MavLinkVersion min_version() const noexcept = 0;
    [[nodiscard]] virtual std::uint8_t crc_extra() const noexcept = 0;
    // True exactly for messages without a MAVLink 1 form (ids above 255).
    [[nodiscard]] bool v2_only() const noexcept { return min_version() == MavLinkVersion::V2; }

    virtual ~MessageConstants() = default;
};

// Turns a message into its payload for a protocol version.
class PayloadEncoder {
public:
    [[nodiscard]] virtual DialectResult<MessagePayload> encode(MavLinkVersion version) const noexcept = 0;

    virtual ~PayloadEncoder() = default;
};

// A message that can be sent, held without knowing its type.
class DialectMessage : public MessageConstants, public PayloadEncoder {};

}  // namespace mavlink_dialects
