#pragma once
// The tables a generated dialect is made of, and the one table-driven core that decodes,
// encodes and prints every message of it. A dialect's generator writes one MessageLayout per
// message (its constants, its fields in wire order for the codec and in declaration order
// for the text), one EnumTable per enumeration and one FlagTable per flag set; the typed
// functions of the dialect are thin wrappers around the functions below.

#include <cstddef>
#include <cstdint>

#include "mavlink-dialects/dialect/error.hpp"
#include "mavlink-dialects/frame/payload.hpp"

namespace support::text {
class Formatter;
}

namespace mavlink_dialects::detail {

// The record type of one value (a scalar field or one array element).
enum class ValueKind : std::uint8_t { U8, I8, U16, I16, U32, I32, U64, I64, F32, F64, Enum, Flags };

// An enumeration: its dialect name, its members (value and text name, by ascending value)
// and a membership bitmap over 0 .. limit-1.
struct EnumTable {
    const char* dialect_name;      // "MAV_TYPE"
    const std::uint64_t* members;  // bit v set: v is a member
    const std::uint16_t* values;   // the member values, ascending
    const char* const* names;      // the member names, in the order of `values`
    std::uint16_t limit;           // the largest member plus one
    std::uint16_t count;           // number of members
    std::uint8_t width;            // bytes in the record: 1, or 2 for the command enumeration

    [[nodiscard]] bool contains(std::uint32_t v) const noexcept {
        return v < limit && ((members[v >> 6] >> (v & 63)) & 1) != 0;
    }
    // The member's name; nullptr for a value that is no member.
    [[nodiscard]] const char* name_of(std::uint32_t v) const noexcept;
};

// A flag set: its type name, its known bits and its width in the record.
struct FlagTable {
    const char* name;  // "MavModeFlag"
    std::uint32_t known_bits;
    std::uint8_t width;  // bytes: 1, 2 or 4
};

// A field in wire order. Plain fields have the same bytes in the record as on the wire;
// enumeration fields are narrowed from `wire_size` to the enumeration's width and tested;
// flag fields are masked to the set's known bits and narrowed to its width.
struct WireField {
    const void* table;         // EnumTable or FlagTable; nullptr for plain fields
    std::uint16_t offset;      // of the field in the record
    std::uint8_t count;        // elements; 1 for a scalar
    std::uint8_t wire_size;    // bytes per element on the wire: 1, 2, 4 or 8
    ValueKind kind;
};

// A field in declaration order, for the text form.
struct TextField {
    const char* name;
    const void* table;  // EnumTable or FlagTable; nullptr for numbers
    std::uint16_t offset;
    std::uint8_t count;  // elements of an array; 1 for a scalar
    ValueKind kind;
    bool array;
    bool redacted;  // a secret: its value is never printed
};

struct MessageLayout {
    const char* name;  // the record name, "Heartbeat"
    const WireField* wire;
    const TextField* text;
    std::uint32_t id;
    std::uint8_t crc_extra;
    std::uint8_t v1_length;  // 0 for a message without a MAVLink 1 form
    std::uint8_t v2_length;
    std::uint8_t base_fields;  // the first wire fields that are base fields
    std::uint8_t wire_fields;  // all wire fields, extensions included
    std::uint8_t text_fields;
    MavLinkVersion min_version;
};

// The marker printed for a secret field in place of its value.
inline constexpr const char* redacted_text = "<redacted>";

// Decodes `payload` into `record`, a zero-filled record of the message's type. On failure
// fills `error` and returns false; `record` may then hold some fields.
bool decode_record(const MessageLayout& m, const MessagePayload& payload, void* record,
                   DialectError& error) noexcept;

// Encodes `record` for `version` (which the message must support).
MessagePayload encode_record(const MessageLayout& m, const void* record, MavLinkVersion version) noexcept;

// The text form of a record.
void write_record(support::text::Formatter& f, const MessageLayout& m, const void* record);
// The text form of an enumeration member or a flag set.
void write_enum(support::text::Formatter& f, const EnumTable& t, std::uint32_t value);
void write_flags(support::text::Formatter& f, const FlagTable& t, std::uint32_t value);

}  // namespace mavlink_dialects::detail
