/*
 * Does the part of wire reading and writing that the header's inline code hands on: long varints,
 * keys its short paths refuse, skipping of fields, conversion of varints to typed values, and
 * closing a length-delimited field. Reading moves one cursor forward through the input, and a
 * length is checked against what is left before it is used. A failure is recorded once by `fail`;
 * the false result then travels up through the callers, which add their field names with `at`, and
 * `take_error` joins the parts.
 */
#include "exec-graph-proto/wire.hpp"

#include <fmt/format.h>

#include "support/text/utf8.hpp"

namespace exec_graph_proto::wire {

std::string_view wire_type_name(WireType type) noexcept {
    switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
    }
    return "?";
}

// ---------------------------------------------------------------------------------------
// The wire

bool Reader::varint_slow(std::uint64_t& out) {
    // Groups of 7 bits, least significant first; the 10th byte may only hold the 64th bit.
    std::uint64_t value = 0;
    // Capping at the bytes left keeps `p_[i]` inside the input; a varint cut short then ends in
    // the same failure as an overlong one.
    const std::size_t n = remaining() < 10 ? remaining() : 10;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = p_[i];
        // Bytes AC 02 give 0x2C = 44, then 2 << 7 = 256 on top: 300.
        value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if (b < 0x80) {
            // The tenth group is shifted by 63, so a byte above 1 would lose bits without notice.
            if (i == 9 && b > 1) break;
            p_ += i + 1;
            out = value;
            return true;
        }
    }
    return fail("invalid varint");
}

// Bytes 80 80 01 make key 16384: type 16384 & 7 = 0, field 16384 >> 3 = 2048, the first number
// past the two-byte path in `key`.
bool Reader::key_slow(Key& out) {
    std::uint64_t key;
    if (!varint(key)) return false;
    if (key > 0xFFFFFFFFu) return fail(fmt::format("invalid key value: {}", key));
    const std::uint64_t type = key & 7;
    if (type > 5) return fail(fmt::format("invalid wire type value: {}", type));
    if (key >> 3 == 0) return fail("invalid tag value: 0");
    out = Key{static_cast<std::uint32_t>(key >> 3), static_cast<WireType>(type)};
    return true;
}

// The check comes before the cast, and it lets callers form `p_ + n` without passing `end_`.
bool Reader::length(std::size_t& out) {
    std::uint64_t n;
    if (!varint(n)) return false;
    if (n > remaining()) return fail("buffer underflow");
    out = static_cast<std::size_t>(n);
    return true;
}

// The budget is tested before the type, so at depth 0 even a plain varint field cannot be skipped.
bool Reader::skip(Key key) {
    if (depth_ == 0) return fail("recursion limit reached");
    const std::uint8_t* ignored;
    switch (key.type) {
    case WireType::Varint: {
        std::uint64_t v;
        return varint(v);
    }
    case WireType::SixtyFourBit: return take(8, ignored);
    case WireType::ThirtyTwoBit: return take(4, ignored);
    case WireType::LengthDelimited: {
        std::size_t n;
        return length(n) && take(n, ignored);
    }
    case WireType::EndGroup: return fail("unexpected end group tag");
    case WireType::StartGroup:
        // Fields up to the end key of this group; each field inside is one level deeper.
        --depth_;
        // The end key is taken here, before the recursion, so the EndGroup case above is reached
        // only with no group open. Failed exits leave `depth_` lowered, as a failed reader is not
        // read further.
        for (;;) {
            Key inner;
            if (!this->key(inner)) return false;
            if (inner.type == WireType::EndGroup) {
                if (inner.field != key.field) return fail("unexpected end group tag");
                break;
            }
            if (!skip(inner)) return false;
        }
        ++depth_;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Typed fields

bool Reader::read_int64(Key key, std::int64_t& out) {
    std::uint64_t v;
    if (!read_uint64(key, v)) return false;
    out = static_cast<std::int64_t>(v);
    return true;
}

bool Reader::read_uint32(Key key, std::uint32_t& out) {
    std::uint64_t v;
    if (!read_uint64(key, v)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

// The writer sign-extends, so -1 arrives as 2^64 - 1; its low 32 bits are -1 again.
bool Reader::read_int32(Key key, std::int32_t& out) {
    std::uint64_t v;
    if (!read_uint64(key, v)) return false;
    out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return true;
}

// Varint 3 decodes as (3 >> 1) ^ 0xFFFFFFFF = -2.
bool Reader::read_sint32(Key key, std::int32_t& out) {
    std::uint64_t v;
    if (!read_uint64(key, v)) return false;
    out = zigzag_decode32(static_cast<std::uint32_t>(v));
    return true;
}

bool Reader::read_sint64(Key key, std::int64_t& out) {
    std::uint64_t v;
    if (!read_uint64(key, v)) return false;
    out = zigzag_decode64(v);
    return true;
}

// Replaces what `out` held, so when a field appears twice the last text stays.
bool Reader::read_string(Key key, std::string& out) {
    std::size_t n = 0;
    const std::uint8_t* bytes = nullptr;
    if (!expect(key, WireType::LengthDelimited) || !length(n) || !take(n, bytes)) return false;
    out.assign(reinterpret_cast<const char*>(bytes), n);
    if (support::text::is_valid_utf8(out)) return true;
    out.clear();
    return fail("invalid string value: data is not UTF-8 encoded");
}

bool Reader::read_bytes(Key key, Bytes& out) {
    std::size_t n = 0;
    const std::uint8_t* bytes = nullptr;
    if (!expect(key, WireType::LengthDelimited) || !length(n) || !take(n, bytes)) return false;
    out.assign(bytes, bytes + n);
    return true;
}

// ---------------------------------------------------------------------------------------
// Failures

bool Reader::wrong_wire_type(WireType found, WireType wanted) {
    return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(found), wire_type_name(wanted)));
}

// Returns false so that callers can end a return expression with it.
bool Reader::fail(std::string description) {
    if (!failed_) {
        failed_ = true;
        description_ = std::move(description);
    }
    return false;
}

// Runs once per level while the failure unwinds, which is what puts the inner field before the
// outer one.
bool Reader::at(std::string_view message, std::string_view field) {
    path_ += message;
    path_ += '.';
    path_ += field;
    path_ += ": ";
    return false;
}

support::Error Reader::take_error() const {
    return support::Error(fmt::format("failed to decode Protobuf message: {}{}", path_, description_));
}

// ---------------------------------------------------------------------------------------
// Writing

void Writer::end(Mark mark) {
    // `mark.at` is the index of the first body byte. An inner mark has to be ended before the
    // outer one, whose length must count the bytes inserted below.
    const std::size_t n = out_->size() - mark.at;
    std::size_t width = 1;
    // For n = 300, 300 >> 7 = 2 adds a byte and 2 >> 7 = 0 stops the loop: width 2.
    for (std::size_t v = n >> 7; v != 0; v >>= 7) ++width;
    // one byte was set aside; a longer length moves the body up
    if (width > 1) out_->insert(out_->begin() + static_cast<std::ptrdiff_t>(mark.at), width - 1, 0);
    // Taken after the insertion, which may reallocate the buffer; the index in `mark` stays valid
    // where a pointer would not.
    std::uint8_t* p = out_->data() + mark.at - 1;
    std::size_t v = n;
    for (std::size_t i = 0; i + 1 < width; ++i, v >>= 7) *p++ = static_cast<std::uint8_t>(v | 0x80);
    *p = static_cast<std::uint8_t>(v);
}

}  // namespace exec_graph_proto::wire
