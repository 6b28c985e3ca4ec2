#pragma once
// Helpers shared by the dialect tests: payloads from byte lists, records from payloads.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string_view>
#include <utility>
#include <initializer_list>
#include <string>
#include <vector>

#include "mavlink-dialects/mavlink/dialects/common/common.hpp"
#include "support/text/debug.hpp"
#include "support/tests/source_tree.hpp"

namespace mavlink_dialects::testing {

// The repository's root, found wherever the tests run.
inline std::filesystem::path source_root() { return ::support::testing::source_root(); }

// A payload holding exactly `bytes` (no truncation), as received.
inline MessagePayload payload(std::uint32_t id, MavLinkVersion version, const std::vector<std::uint8_t>& bytes) {
    MessagePayload p;
    p.id = id;
    p.version = version;
    p.length = bytes.size();
    std::copy(bytes.begin(), bytes.end(), p.bytes.begin());
    return p;
}

inline std::vector<std::uint8_t> bytes_of(const MessagePayload& p) { return {p.bytes.begin(), p.bytes.begin() + p.length}; }

// A little-endian integer written at `offset` of `bytes`.
inline void put(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint64_t v, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

// The layout of message R, and of the message at `index`.
inline const detail::MessageLayout& layout_at(std::size_t index) { return common::detail::message_layouts[index]; }
template <class R>
const detail::MessageLayout& layout_of() {
    return layout_at(R::INDEX);
}

inline const detail::TextField& text_field(const detail::MessageLayout& m, std::string_view name) {
    for (std::size_t i = 0; i < m.text_fields; ++i) {
        if (name == m.text[i].name) return m.text[i];
    }
    ADD_FAILURE() << "no field " << name << " in " << m.name;
    return m.text[0];
}

inline std::size_t element_width(detail::ValueKind kind, const void* table) {
    using detail::ValueKind;
    switch (kind) {
        case ValueKind::U8: case ValueKind::I8: return 1;
        case ValueKind::U16: case ValueKind::I16: return 2;
        case ValueKind::U32: case ValueKind::I32: case ValueKind::F32: return 4;
        case ValueKind::Enum: return static_cast<const detail::EnumTable*>(table)->width;
        case ValueKind::Flags: return static_cast<const detail::FlagTable*>(table)->width;
        default: return 8;
    }
}

// Offset of field `name` (element `element` of an array) in the payload of message `m`.
inline std::size_t wire_offset(const detail::MessageLayout& m, std::string_view name, std::size_t element = 0) {
    const auto& tf = text_field(m, name);
    std::size_t off = 0;
    for (std::size_t i = 0; i < m.wire_fields; ++i) {
        const auto& w = m.wire[i];
        if (w.offset == tf.offset) return off + element * w.wire_size;
        off += std::size_t{w.count} * w.wire_size;
    }
    ADD_FAILURE() << "field " << name << " not on the wire";
    return 0;
}
inline std::size_t wire_size(const detail::MessageLayout& m, std::string_view name) {
    const auto& tf = text_field(m, name);
    for (std::size_t i = 0; i < m.wire_fields; ++i) {
        if (m.wire[i].offset == tf.offset) return m.wire[i].wire_size;
    }
    return 0;
}

// The raw bits of field `name` (element `element`) of a decoded message, at the record's width.
inline std::uint64_t field_bits(const common::CommonMessage& msg, std::string_view name, std::size_t element = 0) {
    return msg.visit([&](const auto& record) -> std::uint64_t {
        using R = std::remove_cvref_t<decltype(record)>;
        const auto& tf = text_field(layout_of<R>(), name);
        const std::size_t width = element_width(tf.kind, tf.table);
        std::uint64_t v = 0;
        std::memcpy(&v, reinterpret_cast<const unsigned char*>(&record) + tf.offset + element * width, width);
        return v;
    });
}

// A full-length MAVLink 2 payload of zeros for message R with the given fields set.
template <class R>
MessagePayload v2_with(std::initializer_list<std::pair<std::string_view, std::uint64_t>> fields,
                       std::size_t length = R::V2_LENGTH) {
    std::vector<std::uint8_t> bytes(R::V2_LENGTH, 0);
    for (const auto& [name, value] : fields) {
        put(bytes, wire_offset(layout_of<R>(), name), value, wire_size(layout_of<R>(), name));
    }
    bytes.resize(length);
    return payload(R::ID, MavLinkVersion::V2, bytes);
}

template <class T>
std::string text(const T& value, support::text::FormatSpec spec = {}) {
    return support::text::debug(value, spec);
}

}  // namespace mavlink_dialects::testing
