#pragma once
// The payload codec driven by a message's specification: a graph value of a loaded message
// type (a struct with the message's fields) becomes a MAVLink 2 payload, and a received frame
// or payload becomes such a value again. Nothing about any message is compiled in; the
// specification (`MessageSpec`) is made when the dialect is registered and kept as the
// message type's type data under the graph trait "MAVLinkMessage".

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/node/enum_value.hpp"
#include "exec-graph-toolbox/registry.hpp"
#include "plugin-mavlink/message.hpp"

namespace exec_graph_runner::registry {
class Registry;
}

namespace plugin_mavlink::trait {

using exec_graph_toolbox::registry::ScalarDataTypeId;
using message::MavlinkFrameOrPayload;

// The element type of a field, with its one-byte code in the dialect cache.
enum class MavlinkScalarType : std::uint8_t {
    UInt8 = 0,
    UInt16 = 1,
    UInt32 = 2,
    UInt64 = 3,
    Int8 = 4,
    Int16 = 5,
    Int32 = 6,
    Int64 = 7,
    Float = 8,
    Double = 9,
    Char = 10,
    UInt8MavlinkVersion = 11,
};
inline constexpr std::uint8_t scalar_type_count = 12;  // the rows of scalar_table.hpp

// Bytes of one element on the wire: 1, 2, 4 or 8.
[[nodiscard]] std::size_t scalar_size(MavlinkScalarType t) noexcept;
[[nodiscard]] bool scalar_is_signed(MavlinkScalarType t) noexcept;
[[nodiscard]] bool scalar_is_integer(MavlinkScalarType t) noexcept;
// "uint8_t", ..., "char", "uint8_t_mavlink_version": the definition format's name.
[[nodiscard]] std::string_view scalar_xml_name(MavlinkScalarType t) noexcept;
// "UInt8", ..., "UInt8MavlinkVersion".
[[nodiscard]] std::string_view scalar_variant_name(MavlinkScalarType t) noexcept;
// The data type a field of this element type is registered with: "u8", ..., "f64" ("u8" for
// Char and UInt8MavlinkVersion).
[[nodiscard]] std::string_view scalar_registered_name(MavlinkScalarType t) noexcept;

// One field of a message, in declaration order.
struct FieldSpec {
    std::string name;
    // The registered enum or bitmask type the field refers to, when it resolved.
    std::optional<ScalarDataTypeId> enum_type;
    MavlinkScalarType scalar_type = MavlinkScalarType::UInt8;
    std::uint8_t array_length = 0;  // 0: a single value
    // When `enum_type` is a run-time enum or bitmask type: its variants (so that numbers
    // become values without a round trip through JSON), whether it is a bitmask, and the bits
    // its flags name, to which a decoded flag set is masked.
    exec_graph_runner::node::VariantList variants;
    bool bitmask = false;
    std::uint32_t known_bits = 0xFFFFFFFFu;
};

// One message: its fields (shared by every copy), the indices of `fields` in wire order, its
// id and CRC extra byte.
struct MessageSpec {
    std::vector<std::uint8_t> wire_order;
    std::shared_ptr<const std::vector<FieldSpec>> fields;
    std::uint32_t message_id = 0;
    std::uint8_t crc_extra = 0;
};

[[nodiscard]] MessageSpec build_message_spec(std::uint32_t message_id, std::uint8_t crc_extra,
                                             std::vector<FieldSpec> fields, std::vector<std::uint8_t> wire_order);

class CodecError {
public:
    enum class Kind : std::uint8_t { InvalidData, InternalError, MessageIdMismatch, ChecksumMismatch };

    static CodecError invalid_data(std::string text) { return CodecError(Kind::InvalidData, std::move(text)); }
    static CodecError internal_error() { return CodecError(Kind::InternalError, {}); }
    static CodecError message_id_mismatch(std::uint32_t expected, std::uint32_t actual) {
        CodecError e(Kind::MessageIdMismatch, {});
        e.expected_ = expected;
        e.actual_ = actual;
        return e;
    }
    static CodecError checksum_mismatch() { return CodecError(Kind::ChecksumMismatch, {}); }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::uint32_t expected() const noexcept { return expected_; }
    [[nodiscard]] std::uint32_t actual() const noexcept { return actual_; }
    // InvalidData: its text; InternalError: "invalid index"; "message id mismatch: expected
    // {}, got {}"; "checksum mismatch".
    [[nodiscard]] std::string text() const;

private:
    CodecError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::uint32_t expected_ = 0;
    std::uint32_t actual_ = 0;
};

template <class T>
using CodecResult = std::expected<T, CodecError>;

// The payload variant of a message value: each field written in wire order, little-endian at
// the width of its element type; enum fields through the registry's serializer of their
// enum type (a value that does not fit the field fails); the buffer truncated as MAVLink 2
// payloads are. The caller holds the registry's read lock.
[[nodiscard]] CodecResult<MavlinkFrameOrPayload> encode_message_payload(const MessageSpec& spec,
                                                                        exec_graph_runner::core::Ref value,
                                                                        const exec_graph_runner::registry::Registry& registry);

// The message value (a run-time struct, fields in declaration order) of a frame or payload
// of this message: its id and checksum (frame) or CRC extra byte (payload) checked, a
// truncated payload read with zeros for its cut tail, enum fields through the registry's
// deserializer, flag sets masked to the bits their flags name.
[[nodiscard]] CodecResult<exec_graph_runner::core::Value> decode_message_payload(
    const MessageSpec& spec, const MavlinkFrameOrPayload& input, const exec_graph_runner::registry::Registry& registry);
// The same for a received frame.
[[nodiscard]] CodecResult<exec_graph_runner::core::Value> decode_message_payload(
    const MessageSpec& spec, const message::MavLinkFrame& frame, const exec_graph_runner::registry::Registry& registry);

// HEARTBEAT of a ground station (type 6, autopilot 8, base mode 0, custom mode 0, state 4,
// version 3): message 0, CRC extra 50, 9 payload bytes.
[[nodiscard]] MavlinkFrameOrPayload heartbeat_payload();

}  // namespace plugin_mavlink::trait
