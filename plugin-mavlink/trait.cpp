/*
 * Translates between graph struct values and MAVLink payload bytes, steered by a MessageSpec
 * alone. Encoding adds up the field widths, then walks the wire order, finds each field in the
 * value and writes it element by element into a WriteBuffer. Decoding first checks that the input
 * belongs to the message, copies its bytes into a zeroed buffer and walks the same order, storing
 * each value at its declaration index. Both directions take their widths from the scalar table, so
 * they agree on every offset. Integer fields with an enum type take a separate path through the
 * registry, with a shortcut for run-time enum and bitmask types.
 */
#include "plugin-mavlink/trait.hpp"

#include "plugin-mavlink/scalar_table.hpp"

#include <array>
#include <cstring>
#include <limits>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/registry/serialize.hpp"
#include "support/text/echo.hpp"

namespace plugin_mavlink::trait {

namespace core = exec_graph_runner::core;
namespace reg = exec_graph_runner::registry;
using core::Ref;
using core::Value;
using exec_graph_runner::node::BitmaskValue;
using exec_graph_runner::node::EnumValue;
using exec_graph_toolbox::registry::DataTypeId;
using message::FramePayload;
using message::MavlinkPayload;

// Records hold their numbers in host order and the wire is little-endian.
static_assert(std::endian::native == std::endian::little, "the codec assumes a little-endian host");

namespace {

// A change of the type count without a matching table row stops the build here.
static_assert(scalar_table.size() == scalar_type_count);
const ScalarInfo& info(MavlinkScalarType t) noexcept { return scalar_info(t); }

// ---- encoding ----

// The bytes of one message being written: on the stack up to 256, beyond that (a spec whose
// fields need more) on the heap.
class WriteBuffer {
public:
    explicit WriteBuffer(std::size_t size) : size_(size) {
        // heap_ gets its final size before data_ is taken, because a later resize could move the
        // storage. Exactly 256 bytes still fit local_.
        if (size > local_.size()) heap_.resize(size);
        data_ = size > local_.size() ? heap_.data() : local_.data();
        // local_ starts uninitialised, and skip() writes nothing, so absent elements are zero on
        // the wire only because of this fill.
        std::memset(data_, 0, size);
    }
    // `v` at the position, little-endian, `n` bytes; advances. The size was computed from
    // the same fields, so a write never passes the end.
    void put(std::uint64_t v, std::size_t n) noexcept {
        // Copies the low `n` bytes of `v`, which on a little-endian host come first in memory:
        // 0x1234 with n = 2 gives 34 12. `n` must not exceed 8, the size of `v`.
        std::memcpy(data_ + pos_, &v, n);
        pos_ += n;
    }
    void skip(std::size_t n) noexcept { pos_ += n; }
    // Spans the whole computed size, not just the part up to pos_, so skipped elements at the end
    // are included.
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

private:
    std::array<std::uint8_t, 256> local_;
    std::vector<std::uint8_t> heap_;
    // Points into this object's own local_ or heap_. A copy would keep pointing at the original's
    // storage, so the buffer is handed on by reference.
    std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// The integer an enum element stands for, as its serializer gives it.
CodecResult<boost::json::value> enum_json(const FieldSpec& f, Ref element, const reg::Registry& registry) {
    // An element that is not the expected run-time value falls through to the registry's
    // serializer, which then gives the number or the error.
    if (f.variants) {
        // The serializers of run-time enum and bitmask types give the number of their value.
        if (!f.bitmask) {
            if (const auto* e = element.downcast<EnumValue>()) return boost::json::value(std::uint64_t{e->value});
        } else if (const auto* b = element.downcast<BitmaskValue>()) {
            return boost::json::value(std::uint64_t{b->bits});
        }
    }
    // Needs `enum_type` to be set; write_field_value tests that before it takes the enum path.
    auto json = reg::serialize_value(registry, DataTypeId::concrete(*f.enum_type), element);
    if (!json) return std::unexpected(CodecError::invalid_data(json.error().message()));
    return std::move(*json);
}

// The number of an enum element for a field of integer type `t`, checked to fit the field.
CodecResult<std::uint64_t> enum_number(const FieldSpec& f, Ref element, const reg::Registry& registry) {
    auto json = enum_json(f, element, registry);
    if (!json) return std::unexpected(std::move(json.error()));
    const ScalarInfo& s = info(f.scalar_type);
    const unsigned bits = 8u * s.size;
    if (!s.is_signed) {
        std::uint64_t n = 0;
        if (json->is_uint64()) {
            n = json->get_uint64();
        } else if (json->is_int64() && json->get_int64() >= 0) {
            // Boost.JSON holds integers as signed or unsigned, so a non-negative signed one counts
            // as a valid number for an unsigned field.
            n = static_cast<std::uint64_t>(json->get_int64());
        } else {
            return std::unexpected(CodecError::invalid_data("unexpected serialization"));
        }
        // The width test comes first because shifting a 64-bit number by 64 is undefined. For an
        // 8-bit field 255 >> 8 is 0 and passes, while 300 >> 8 is 1 and is refused.
        if (bits < 64 && n >> bits != 0)
            return std::unexpected(CodecError::invalid_data(
                fmt::format("enum value {} does not fit the {} field `{}`", n, s.registered, support::text::echo(f.name))));
        return n;
    }
    std::int64_t n = 0;
    if (json->is_int64()) {
        n = json->get_int64();
    } else if (json->is_uint64() && json->get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        n = static_cast<std::int64_t>(json->get_uint64());
    } else {
        return std::unexpected(CodecError::invalid_data("unexpected serialization"));
    }
    if (bits < 64) {
        // For an 8-bit field the limit is 1 << 7 = 128, so -128 to 127 pass. 64-bit fields skip
        // this, as every int64 fits them.
        const std::int64_t limit = std::int64_t{1} << (bits - 1);
        if (n < -limit || n >= limit)
            return std::unexpected(CodecError::invalid_data(
                fmt::format("enum value {} does not fit the {} field `{}`", n, s.registered, support::text::echo(f.name))));
    }
    // Keeps the two's complement pattern. The caller writes only the low bytes of the field's
    // width, so -1 in an 8-bit field goes out as FF.
    return static_cast<std::uint64_t>(n);
}

template <class T>
CodecResult<std::uint64_t> primitive_bits(Ref element, std::string_view name) {
    // The type must match exactly, with no widening or narrowing: a 16-bit value for a "u8" field
    // fails even when its number is small.
    const T* v = element.downcast<T>();
    if (v == nullptr) return std::unexpected(CodecError::invalid_data(fmt::format("expected {}", name)));
    std::uint64_t bits = 0;
    // Copies the raw bytes into the low end of `bits`, so floats keep their bit pattern and
    // negative integers are not sign-extended. put() later writes just those sizeof(T) bytes.
    std::memcpy(&bits, v, sizeof(T));
    return bits;
}

// One element: absent (zeros), an enum number, or exactly the primitive of the element type.
CodecResult<void> write_field_value(const FieldSpec& f, Ref element, WriteBuffer& out, const reg::Registry& registry) {
    const ScalarInfo& s = info(f.scalar_type);
    if (!element) {
        // Moving on by the width keeps the following elements at their offsets; the bytes are
        // already zero.
        out.skip(s.size);
        return {};
    }
    CodecResult<std::uint64_t> bits = 0;
    // An enum type on a float or double field is ignored, and the element is then written as a
    // plain number.
    if (f.enum_type && s.is_integer) {
        bits = enum_number(f, element, registry);
    } else {
        switch (f.scalar_type) {
            // These three share one representation, so a Char element must hold a std::uint8_t,
            // not a char.
            case MavlinkScalarType::UInt8:
            case MavlinkScalarType::Char:
            case MavlinkScalarType::UInt8MavlinkVersion: bits = primitive_bits<std::uint8_t>(element, s.registered); break;
            case MavlinkScalarType::UInt16: bits = primitive_bits<std::uint16_t>(element, s.registered); break;
            case MavlinkScalarType::UInt32: bits = primitive_bits<std::uint32_t>(element, s.registered); break;
            case MavlinkScalarType::UInt64: bits = primitive_bits<std::uint64_t>(element, s.registered); break;
            case MavlinkScalarType::Int8: bits = primitive_bits<std::int8_t>(element, s.registered); break;
            case MavlinkScalarType::Int16: bits = primitive_bits<std::int16_t>(element, s.registered); break;
            case MavlinkScalarType::Int32: bits = primitive_bits<std::int32_t>(element, s.registered); break;
            case MavlinkScalarType::Int64: bits = primitive_bits<std::int64_t>(element, s.registered); break;
            case MavlinkScalarType::Float: bits = primitive_bits<float>(element, s.registered); break;
            case MavlinkScalarType::Double: bits = primitive_bits<double>(element, s.registered); break;
        }
    }
    if (!bits) return std::unexpected(std::move(bits.error()));
    out.put(*bits, s.size);
    return {};
}

// The struct field named `name`; struct values made by a message's make node hold their
// fields in declaration order, so position `index` is tried first.
Ref field_named(Ref value, std::string_view name, std::size_t index) {
    if (value.name_at(index) == name) return value.field(index);
    // A struct whose fields stand in another order is searched by name. The encoder reports an
    // empty result as "field not found".
    return value.field(name);
}

// ---- decoding ----

template <class T>
Value load_value(const std::uint8_t* p) {
    T v;
    // Copied rather than cast, because a field can start at an address not aligned for T.
    std::memcpy(&v, p, sizeof(T));
    return Value::make(v);
}

// The value of an enum field's number: masked to the known flags for a flag set, made
// directly for a run-time enum or bitmask type, else (and for numbers no such value holds)
// through the registry's deserializer, whose error it then is.
CodecResult<Value> enum_value(const FieldSpec& f, std::uint64_t raw, const reg::Registry& registry) {
    const ScalarInfo& s = info(f.scalar_type);
    if (s.is_signed) {
        // sign-extended from the field's width
        const unsigned shift = 64u - 8u * s.size;
        // Moves the field's sign bit to bit 63 and shifts back arithmetically. For an 8-bit field
        // the shift is 56, so raw 0xFF becomes -1 and 0x7F stays 127.
        const std::int64_t n = static_cast<std::int64_t>(raw << shift) >> shift;
        // Run-time values are built from a std::uint32_t below, so a negative number goes to the
        // registry, and without the flag mask. Zero and positive numbers go on with `raw`
        // unchanged.
        if (n < 0) {
            auto value = reg::deserialize_value(registry, DataTypeId::concrete(*f.enum_type), boost::json::value(n));
            if (!value) return std::unexpected(CodecError::invalid_data(value.error().message()));
            return std::move(*value);
        }
    }
    // Drops flags the type does not name: raw 0b1101 with known bits 0b0101 gives 0b0101. The mask
    // is 32 bits wide, so it also clears the upper half of a 64-bit field.
    if (f.bitmask) raw &= f.known_bits;
    // Numbers above 32 bits, possible for a 64-bit enum field, would be cut by the cast, so they
    // go through the registry instead.
    if (f.variants && raw <= 0xFFFFFFFFu) {
        const auto n = static_cast<std::uint32_t>(raw);
        if (f.bitmask) return Value::make(BitmaskValue{f.variants, n});
        return Value::make(EnumValue{f.variants, n});
    }
    auto value = reg::deserialize_value(registry, DataTypeId::concrete(*f.enum_type), boost::json::value(raw));
    if (!value) return std::unexpected(CodecError::invalid_data(value.error().message()));
    return std::move(*value);
}

// One element from `p`, which holds at least the element's bytes.
CodecResult<Value> read_field_value(const FieldSpec& f, const std::uint8_t* p, const reg::Registry& registry) {
    const ScalarInfo& s = info(f.scalar_type);
    if (f.enum_type && s.is_integer) {
        // Starting from zero leaves the bytes above the field's width clear, which enum_value
        // counts on for unsigned fields.
        std::uint64_t raw = 0;
        std::memcpy(&raw, p, s.size);
        return enum_value(f, raw, registry);
    }
    switch (f.scalar_type) {
        case MavlinkScalarType::UInt8:
        case MavlinkScalarType::Char:
        case MavlinkScalarType::UInt8MavlinkVersion: return load_value<std::uint8_t>(p);
        case MavlinkScalarType::UInt16: return load_value<std::uint16_t>(p);
        case MavlinkScalarType::UInt32: return load_value<std::uint32_t>(p);
        case MavlinkScalarType::UInt64: return load_value<std::uint64_t>(p);
        case MavlinkScalarType::Int8: return load_value<std::int8_t>(p);
        case MavlinkScalarType::Int16: return load_value<std::int16_t>(p);
        case MavlinkScalarType::Int32: return load_value<std::int32_t>(p);
        case MavlinkScalarType::Int64: return load_value<std::int64_t>(p);
        case MavlinkScalarType::Float: return load_value<float>(p);
        case MavlinkScalarType::Double: return load_value<double>(p);
    }
    // Reached only when `scalar_type` holds none of the listed codes.
    return std::unexpected(CodecError::internal_error());
}

// A MAVLink payload length is a single byte, so at most 255 bytes arrive and this holds any of
// them.
constexpr std::size_t decode_buffer_size = 256;

}  // namespace

std::size_t scalar_size(MavlinkScalarType t) noexcept { return info(t).size; }
bool scalar_is_signed(MavlinkScalarType t) noexcept { return info(t).is_signed; }
bool scalar_is_integer(MavlinkScalarType t) noexcept { return info(t).is_integer; }
std::string_view scalar_xml_name(MavlinkScalarType t) noexcept { return info(t).xml; }
std::string_view scalar_variant_name(MavlinkScalarType t) noexcept { return info(t).variant; }
std::string_view scalar_registered_name(MavlinkScalarType t) noexcept { return info(t).registered; }

MessageSpec build_message_spec(std::uint32_t message_id, std::uint8_t crc_extra, std::vector<FieldSpec> fields,
                               std::vector<std::uint8_t> wire_order) {
    MessageSpec spec;
    spec.wire_order = std::move(wire_order);
    // The vector is const once shared, so copies of the spec can read it at the same time without
    // a lock.
    spec.fields = std::make_shared<const std::vector<FieldSpec>>(std::move(fields));
    spec.message_id = message_id;
    spec.crc_extra = crc_extra;
    return spec;
}

std::string CodecError::text() const {
    switch (kind_) {
        case Kind::InvalidData: return text_;
        case Kind::InternalError: return "invalid index";
        case Kind::MessageIdMismatch: return fmt::format("message id mismatch: expected {}, got {}", expected_, actual_);
        case Kind::ChecksumMismatch: return "checksum mismatch";
    }
    return text_;
}

CodecResult<MavlinkFrameOrPayload> encode_message_payload(const MessageSpec& spec, Ref value,
                                                          const reg::Registry& registry) {
    // The empty test must come before kind() is asked.
    if (!value || value.kind() != core::Kind::struct_)
        return std::unexpected(CodecError::invalid_data("expected struct"));
    const std::vector<FieldSpec>& fields = *spec.fields;
    // This sum must follow the same rules as the writing loop, since WriteBuffer does not check
    // its end. A length of 0 means a single value and counts as one element: one 4-byte field and
    // five single bytes give 9. Indices out of range add nothing here and fail in the loop below,
    // before anything is written for them.
    std::size_t size = 0;
    for (std::uint8_t index : spec.wire_order) {
        if (index < fields.size())
            size += scalar_size(fields[index].scalar_type) * std::max<std::size_t>(1, fields[index].array_length);
    }
    WriteBuffer out(size);
    for (std::uint8_t index : spec.wire_order) {
        if (index >= fields.size()) return std::unexpected(CodecError::internal_error());
        const FieldSpec& f = fields[index];
        const Ref field = field_named(value, f.name, index);
        if (!field) return std::unexpected(CodecError::invalid_data("field not found"));
        if (f.array_length == 0) {
            if (auto w = write_field_value(f, field, out, registry); !w) return std::unexpected(std::move(w.error()));
            continue;
        }
        // An array field needs a list even when its length is 1; only length 0 takes a single
        // value.
        if (field.kind() != core::Kind::list) return std::unexpected(CodecError::invalid_data("expected list"));
        // elements past the list are written as absent, elements past the length ignored
        for (std::size_t i = 0; i < f.array_length; ++i) {
            if (auto w = write_field_value(f, field.field(i), out, registry); !w)
                return std::unexpected(std::move(w.error()));
        }
    }
    MavlinkFrameOrPayload result;
    // Alternative 1 is the payload form. The CRC extra byte travels with it, so that decoding can
    // compare it with the specification's.
    result.value.emplace<1>(FramePayload{MavlinkPayload::make_v2(spec.message_id, out.bytes()), spec.crc_extra});
    return result;
}

namespace {

// The message value of payload bytes whose message id and checksum were checked.
CodecResult<Value> decode_checked(const MessageSpec& spec, std::span<const std::uint8_t> bytes,
                                  const reg::Registry& registry) {
    // Keeps the copy below within the fixed buffer.
    if (bytes.size() > decode_buffer_size) return std::unexpected(CodecError::invalid_data("payload too large"));
    // a truncated MAVLink 2 payload reads zeros in its cut tail
    std::array<std::uint8_t, decode_buffer_size> buffer{};
    std::memcpy(buffer.data(), bytes.data(), bytes.size());

    const std::vector<FieldSpec>& fields = *spec.fields;
    core::DynamicStruct out;
    out.fields.reserve(fields.size());
    // Every field gets its name and an empty value first, so results can be stored by index while
    // the loop runs in wire order. With wire order {1, 0} the first bytes fill the second field.
    for (const FieldSpec& f : fields) out.fields.emplace_back(f.name, Value());

    std::size_t pos = 0;
    for (std::uint8_t index : spec.wire_order) {
        if (index >= fields.size()) return std::unexpected(CodecError::internal_error());
        const FieldSpec& f = fields[index];
        const std::size_t width = scalar_size(f.scalar_type);
        const std::size_t count = std::max<std::size_t>(1, f.array_length);
        // Measured against the zeroed buffer, not the received length, so a truncated payload
        // passes. `pos` never exceeds the buffer size because of this very test, so the
        // subtraction cannot wrap.
        if (width * count > buffer.size() - pos)
            return std::unexpected(CodecError::invalid_data("buffer too short"));
        if (f.array_length == 0) {
            auto v = read_field_value(f, buffer.data() + pos, registry);
            if (!v) return std::unexpected(std::move(v.error()));
            out.fields[index].second = std::move(*v);
        } else {
            core::DynamicList list;
            list.items.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                auto v = read_field_value(f, buffer.data() + pos + i * width, registry);
                if (!v) return std::unexpected(std::move(v.error()));
                list.items.push_back(std::move(*v));
            }
            out.fields[index].second = Value::make(std::move(list));
        }
        pos += width * count;
    }
    // A field whose index does not occur in the wire order is still empty here, and the whole
    // decode fails rather than returning a partial struct.
    for (const auto& [name, v] : out.fields)
        if (!v) return std::unexpected(CodecError::internal_error());
    return Value::make(std::move(out));
}

}  // namespace

CodecResult<Value> decode_message_payload(const MessageSpec& spec, const message::MavLinkFrame& frame,
                                          const reg::Registry& registry) {
    // The id goes first: the checksum covers a byte specific to each message, so a frame of
    // another message would otherwise mostly be reported as a checksum mismatch.
    if (frame.message_id() != spec.message_id)
        return std::unexpected(CodecError::message_id_mismatch(spec.message_id, frame.message_id()));
    if (!frame.checksum_matches(spec.crc_extra)) return std::unexpected(CodecError::checksum_mismatch());
    // Only after both checks are the bytes read by this specification's layout.
    return decode_checked(spec, frame.payload.data(), registry);
}

CodecResult<Value> decode_message_payload(const MessageSpec& spec, const MavlinkFrameOrPayload& input,
                                          const reg::Registry& registry) {
    if (const auto* frame = input.frame()) return decode_message_payload(spec, *frame, registry);
    // An input that is not a frame holds a payload, so the pointer can be dereferenced.
    const FramePayload& p = *input.payload();
    if (p.payload.id != spec.message_id)
        return std::unexpected(CodecError::message_id_mismatch(spec.message_id, p.payload.id));
    // A bare payload has no checksum. The CRC extra byte is derived from the message definition,
    // so a difference points to another field layout under the same id.
    if (p.crc_extra != spec.crc_extra) return std::unexpected(CodecError::checksum_mismatch());
    return decode_checked(spec, p.payload.bytes, registry);
}

MavlinkFrameOrPayload heartbeat_payload() {
    // Wire order puts the widest field first: four bytes of custom mode, then type 6, autopilot 8,
    // base mode 0, state 4 and version 3. The last byte is not zero, so MAVLink 2 truncation
    // removes nothing.
    static constexpr std::uint8_t bytes[] = {0, 0, 0, 0, 6, 8, 0, 4, 3};
    MavlinkFrameOrPayload out;
    out.value.emplace<1>(FramePayload{MavlinkPayload::make_v2(0, bytes), 50});
    return out;
}

}  // namespace plugin_mavlink::trait
