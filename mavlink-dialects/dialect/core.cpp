// The table-driven core shared by every message of a dialect: one decoder, one encoder and
// one text writer, each walking the message's field table.

#include <algorithm>
#include <bit>
#include <cstring>

#include "mavlink-dialects/dialect/layout.hpp"
#include "support/error.hpp"
#include "support/text/debug.hpp"

namespace mavlink_dialects::detail {

// Records hold their numbers in host order and the wire is little-endian: plain fields are
// copied byte for byte.
static_assert(std::endian::native == std::endian::little, "the dialect codec assumes a little-endian host");

namespace {

// Gives the size of one element as the record stores it, not as the wire carries it: an
// enumeration or flag set takes its table's width, which may be smaller than the field's wire
// size. The encoder and the text writer step through record arrays with it. `table` is
// dereferenced for those two kinds alone, so plain numbers need none.
std::size_t element_size(ValueKind kind, const void* table) noexcept {
    switch (kind) {
        case ValueKind::U8:
        case ValueKind::I8: return 1;
        case ValueKind::U16:
        case ValueKind::I16: return 2;
        case ValueKind::U32:
        case ValueKind::I32:
        case ValueKind::F32: return 4;
        case ValueKind::U64:
        case ValueKind::I64:
        case ValueKind::F64: return 8;
        case ValueKind::Enum: return static_cast<const EnumTable*>(table)->width;
        case ValueKind::Flags: return static_cast<const FlagTable*>(table)->width;
    }
    return 0;
}

// A little-endian unsigned integer of 1, 2, 4 or 8 bytes.
inline std::uint64_t load_wire(const std::uint8_t* p, std::size_t size) noexcept {
    // Copies through memcpy because a field may start at any byte of the payload, aligned or not.
    // A size other than 1, 2 or 4 reads eight bytes, so the caller must have that many at `p`.
    switch (size) {
        case 1: return p[0];
        case 2: {
            std::uint16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        case 4: {
            std::uint32_t v;
            std::memcpy(&v, p, 4);
            return v;
        }
        default: {
            std::uint64_t v;
            std::memcpy(&v, p, 8);
            return v;
        }
    }
}

// For a field table that disagrees with the message's lengths. That is a defect in the tables
// rather than bad input, so it does not become a DialectError. The encoder ends here too when a
// field does not fit.
[[noreturn]] void reader_overrun(const MessageLayout& m) {
    support::fatal(std::string("field table of ") + m.name + " reads past its payload length");
}

}  // namespace

// Returns null for a value that is no member. `names` runs parallel to `values`, and `values` must
// be sorted ascending for the binary search. With values 0, 1, 2, 5, the value 2 is found directly
// at index 2, while 5 would be index 5 of 4 and is found by the search at index 3.
const char* EnumTable::name_of(std::uint32_t v) const noexcept {
    if (!contains(v)) return nullptr;
    // dense tables: the member at index v - first
    const std::uint32_t first = values[0];
    // The subtraction is unsigned: a value below `first` wraps to a huge index and fails the
    // bound. The second test catches gaps: in 1, 2, 4, 5 the value 4 points at index 3, which
    // holds 5, so the search decides.
    if (v - first < count && values[v - first] == v) return names[v - first];
    const std::uint16_t* end = values + count;
    const std::uint16_t* it = std::lower_bound(values, end, v);
    return (it != end && *it == v) ? names[it - values] : nullptr;
}

// On failure `error` is set and the record may already hold the fields before the failing one, so
// the caller must discard it. The caller also zeroes the record beforehand, since a V1 decode
// writes the base fields alone.
bool decode_record(const MessageLayout& m, const MessagePayload& payload, void* record,
                   DialectError& error) noexcept {
    std::uint8_t buffer[MessagePayload::max_length];
    const std::uint8_t* source;
    std::size_t size;
    std::size_t fields;
    if (payload.version == MavLinkVersion::V2) {
        // Must precede the copy: it keeps the payload within the message's length and the
        // subtraction in the memset below from wrapping.
        if (payload.length > m.v2_length) {
            error = DialectError::v2_payload_is_too_long(payload.length, m.v2_length);
            return false;
        }
        // bytes that the sender dropped from the end read as zeros
        std::memcpy(buffer, payload.bytes.data(), payload.length);
        // For a 28-byte message received as 25 bytes, this clears the last 3, so the field loop
        // can treat every V2 payload as full length.
        std::memset(buffer + payload.length, 0, m.v2_length - payload.length);
        source = buffer;
        size = m.v2_length;
        fields = m.wire_fields;
    } else {
        // Tested before the length, so a message that exists only in V2 is reported as a version
        // error and not as a wrong size.
        if (m.min_version == MavLinkVersion::V2) {
            error = DialectError::unsupported_mavlink_version(MavLinkVersion::V1, MavLinkVersion::V2);
            return false;
        }
        // V1 payloads get no zero filling, so the length must match exactly, and the bytes can
        // then be read in place without the buffer.
        if (payload.length != m.v1_length) {
            error = DialectError::invalid_v1_payload_size(payload.length, m.v1_length);
            return false;
        }
        // the extension fields stay as the caller zeroed them
        source = payload.bytes.data();
        size = m.v1_length;
        // Base fields come first in the wire table, so stopping at this count leaves out the
        // extensions.
        fields = m.base_fields;
    }

    // Invariant: the wire sizes of the first `fields` fields add up to `size`, so no read
    // below can fail; checks run in wire order and the first failure ends the decode.
    BytesReader reader(std::span<const std::uint8_t>(source, size));
    auto* out = static_cast<unsigned char*>(record);
    for (std::size_t i = 0; i < fields; ++i) {
        const WireField& f = m.wire[i];
        unsigned char* dst = out + f.offset;
        const std::size_t n = std::size_t{f.count} * f.wire_size;
        // Takes the whole array at once; below, the source advances by the wire size and the
        // destination by the record's width.
        const std::uint8_t* src = reader.take(n);
        if (src == nullptr) reader_overrun(m);
        switch (f.kind) {
            case ValueKind::Enum: {
                const auto& t = *static_cast<const EnumTable*>(f.table);
                // Bits above the width are dropped before the membership check, not rejected: at
                // width 1, a wire value of 0x0103 is checked as 3.
                const std::uint32_t mask = t.width == 1 ? 0xFFu : 0xFFFFu;
                for (std::size_t k = 0; k < f.count; ++k, src += f.wire_size) {
                    // the low bits of the wire value, narrowed to the enumeration's width
                    const std::uint32_t v = load_wire(src, f.wire_size) & mask;
                    if (!t.contains(v)) {
                        error = DialectError::invalid_enum_value(t.dialect_name);
                        return false;
                    }
                    // Copying the first `width` bytes of `v` keeps its low bits, which holds only
                    // on a little-endian host.
                    std::memcpy(dst + k * t.width, &v, t.width);
                }
                break;
            }
            case ValueKind::Flags: {
                const auto& t = *static_cast<const FlagTable*>(f.table);
                for (std::size_t k = 0; k < f.count; ++k, src += f.wire_size) {
                    // Unknown bits are cleared and cause no error, unlike an unknown enumeration
                    // value: with known bits 0x0F, 0x35 becomes 0x05.
                    const auto v = static_cast<std::uint32_t>(load_wire(src, f.wire_size) & t.known_bits);
                    std::memcpy(dst + k * t.width, &v, t.width);
                }
                break;
            }
            default:
                // plain numbers: the record holds the wire bytes
                switch (n) {
                    // All cases make the same copy; a constant size lets the compiler use a single
                    // load and store for scalars, while arrays of other sizes take the general
                    // call.
                    case 1: dst[0] = src[0]; break;
                    case 2: std::memcpy(dst, src, 2); break;
                    case 4: std::memcpy(dst, src, 4); break;
                    case 8: std::memcpy(dst, src, 8); break;
                    default: std::memcpy(dst, src, n); break;
                }
                break;
        }
    }
    return true;
}

// The reverse walk over the same wire table as decode_record. Values are written as they stand,
// with no membership or known-bits check, and V1 leaves out the extension fields.
MessagePayload encode_record(const MessageLayout& m, const void* record, MavLinkVersion version) noexcept {
    std::uint8_t buffer[MessagePayload::max_length];
    const bool v1 = version == MavLinkVersion::V1;
    const std::size_t size = v1 ? m.v1_length : m.v2_length;
    const std::size_t fields = v1 ? m.base_fields : m.wire_fields;
    std::memset(buffer, 0, size);
    BytesWriter writer(std::span<std::uint8_t>(buffer, size));
    const auto* in = static_cast<const unsigned char*>(record);
    for (std::size_t i = 0; i < fields; ++i) {
        const WireField& f = m.wire[i];
        const unsigned char* src = in + f.offset;
        bool ok = true;
        if (f.kind == ValueKind::Enum || f.kind == ValueKind::Flags) {
            // the value at its own width, zero-extended to the wire width
            const std::size_t width = element_size(f.kind, f.table);
            for (std::size_t k = 0; k < f.count; ++k) {
                // Zeroed for each element so the upper bytes are defined: a one-byte value 3 in a
                // four-byte wire field goes out as 03 00 00 00.
                std::uint64_t v = 0;
                std::memcpy(&v, src + k * width, width);
                // After a failed write the remaining elements are skipped, and the failure is
                // handled once after the branch.
                ok = ok && writer.write(&v, f.wire_size);
            }
        } else {
            ok = writer.write(src, std::size_t{f.count} * f.wire_size);
        }
        if (!ok) reader_overrun(m);
    }
    return MessagePayload::make(m.id, std::span<const std::uint8_t>(buffer, size), version);
}

namespace {

template <class T>
T load(const unsigned char* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Prints one element at `p`, read at its record width; arrays call it once per element.
void write_value(support::text::Formatter& f, ValueKind kind, const void* table, const unsigned char* p) {
    using support::text::debug_fmt;
    switch (kind) {
        case ValueKind::U8: debug_fmt(f, load<std::uint8_t>(p)); return;
        case ValueKind::I8: debug_fmt(f, load<std::int8_t>(p)); return;
        case ValueKind::U16: debug_fmt(f, load<std::uint16_t>(p)); return;
        case ValueKind::I16: debug_fmt(f, load<std::int16_t>(p)); return;
        case ValueKind::U32: debug_fmt(f, load<std::uint32_t>(p)); return;
        case ValueKind::I32: debug_fmt(f, load<std::int32_t>(p)); return;
        case ValueKind::U64: debug_fmt(f, load<std::uint64_t>(p)); return;
        case ValueKind::I64: debug_fmt(f, load<std::int64_t>(p)); return;
        case ValueKind::F32: debug_fmt(f, load<float>(p)); return;
        case ValueKind::F64: debug_fmt(f, load<double>(p)); return;
        case ValueKind::Enum: {
            const auto& t = *static_cast<const EnumTable*>(table);
            write_enum(f, t, t.width == 1 ? load<std::uint8_t>(p) : load<std::uint16_t>(p));
            return;
        }
        case ValueKind::Flags: {
            const auto& t = *static_cast<const FlagTable*>(table);
            std::uint32_t v = 0;
            std::memcpy(&v, p, t.width);
            write_flags(f, t, v);
            return;
        }
    }
}

}  // namespace

void write_enum(support::text::Formatter& f, const EnumTable& t, std::uint32_t value) {
    if (const char* name = t.name_of(value)) {
        f.write_str(name);
    } else {
        // no decoded or named value gets here; a number cast into the type prints as itself
        support::text::debug_fmt(f, value);
    }
}

// The cast picks the integer type of the table's width, so the number is printed as that type.
void write_flags(support::text::Formatter& f, const FlagTable& t, std::uint32_t value) {
    auto tuple = f.debug_tuple(t.name);
    switch (t.width) {
        case 1: tuple.field(static_cast<std::uint8_t>(value)); break;
        case 2: tuple.field(static_cast<std::uint16_t>(value)); break;
        default: tuple.field(value); break;
    }
    tuple.finish();
}

// Walks the text table, which is separate from the wire table, so printed order and names do not
// depend on the wire layout.
void write_record(support::text::Formatter& f, const MessageLayout& m, const void* record) {
    const auto* base = static_cast<const unsigned char*>(record);
    auto s = f.debug_struct(m.name);
    for (std::size_t i = 0; i < m.text_fields; ++i) {
        const TextField& field = m.text[i];
        const unsigned char* p = base + field.offset;
        s.field_with(field.name, [&](support::text::Formatter& g) {
            // Tested before the array case, so a redacted array prints one placeholder and reveals
            // neither its values nor its length.
            if (field.redacted) {
                g.write_str(redacted_text);
            } else if (field.array) {
                // Steps by the record width because `p` points into the record: the third element
                // of a two-byte enumeration is at `p + 4`, whatever its wire size.
                const std::size_t step = element_size(field.kind, field.table);
                auto list = g.debug_list();
                for (std::size_t k = 0; k < field.count; ++k) {
                    list.entry_with([&](support::text::Formatter& h) { write_value(h, field.kind, field.table, p + k * step); });
                }
                list.finish();
            } else {
                write_value(g, field.kind, field.table, p);
            }
        });
    }
    s.finish();
}

}  // namespace mavlink_dialects::detail
