#pragma once
// The Protocol Buffers wire format: what every message codec of this component is written with.
//
// A message is a run of fields; each field is a key (a varint holding the field number shifted left by
// three and the wire type in the low three bits) followed by its value:
//
//   wire type 0  Varint           base-128, least significant group first, at most 10 bytes
//   wire type 1  SixtyFourBit     8 bytes, little-endian (fixed64, sfixed64, double)
//   wire type 2  LengthDelimited  a length varint, then that many bytes (string, bytes, sub-message, packed)
//   wire type 3  StartGroup       fields up to the EndGroup key with the same number (only ever skipped)
//   wire type 4  EndGroup
//   wire type 5  ThirtyTwoBit     4 bytes, little-endian (fixed32, sfixed32, float)
//
// `Reader` reads fields with the checks and the failure texts below; a codec writes one function per
// message that reads one field by number (and skips the others), and hands it to `message` (for a
// sub-message) or `fields` (for the top level). `Writer` writes fields; a sub-message is written between
// `begin` and `end`, which puts its length in front of it. A message's field reader names the field on
// failure with `at`, so that the error shows the path to it:
//
//     bool merge_fix_field(Reader& r, Fix& m, Key k) {
//         switch (k.field) {
//         case 1: return r.read_double(k, m.lat) || r.at("Fix", "lat");
//         case 2: return r.message(k, [&](Reader& rr, Key kk) { return merge_time_field(rr, m.time, kk); }) ||
//                        r.at("Fix", "time");
//         default: return r.skip(k);
//         }
//     }
//     Reader r(bytes);
//     Fix fix;
//     if (!r.fields([&](Reader& rr, Key k) { return merge_fix_field(rr, fix, k); })) return support::fail(r.take_error());
//
//     Writer w(out);
//     w.double_field(1, fix.lat);
//     const auto mark = w.begin(2);
//     write_time(w, fix.time);
//     w.end(mark);
//
// Failure texts (the description; `Reader::take_error` puts "failed to decode Protobuf message: " and the
// field path in front of it):
//   "invalid varint"                          more than 10 bytes, a 10th byte above 1, or the end of the input
//   "invalid key value: {}"                   a key above 4294967295
//   "invalid wire type value: {}"             wire type 6 or 7
//   "invalid tag value: 0"                    field number 0
//   "invalid wire type: {} (expected {})"     a known field with another wire type (`wire_type_name`)
//   "buffer underflow"                        a length or fixed-size value past the end of the input
//   "delimited length exceeded"               a sub-message whose fields run past its length
//   "unexpected end group tag"                an end-group key with no group open, or another number
//   "recursion limit reached"                 a sub-message or skipped field beyond the nesting budget
//   "invalid string value: data is not UTF-8 encoded"
//
// Nesting: the top level has a budget of `default_depth` levels; each sub-message and each skipped group
// takes one; a sub-message or a skip that starts with the budget used up fails.
//
// Values inside a sub-message are read against the end of the whole input, not the sub-message's length:
// a field that runs past that length is read, and the sub-message then fails as a whole with "delimited
// length exceeded".

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/error.hpp"

namespace exec_graph_proto::wire {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class WireType : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit".
[[nodiscard]] std::string_view wire_type_name(WireType type) noexcept;

struct Key {
    std::uint32_t field = 0;
    WireType type = WireType::Varint;
};

inline constexpr std::uint32_t default_depth = 100;

[[nodiscard]] constexpr std::uint32_t zigzag_encode32(std::int32_t v) noexcept {
    return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
}
[[nodiscard]] constexpr std::uint64_t zigzag_encode64(std::int64_t v) noexcept {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
[[nodiscard]] constexpr std::int32_t zigzag_decode32(std::uint32_t v) noexcept {
    return static_cast<std::int32_t>((v >> 1) ^ (~(v & 1) + 1));
}
[[nodiscard]] constexpr std::int64_t zigzag_decode64(std::uint64_t v) noexcept {
    return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
}

// ---------------------------------------------------------------------------------------
// Reading

// Reads one input. Every reading function returns false on failure and keeps the first failure; after a
// failure the reader is only asked for its error.
class Reader {
public:
    explicit Reader(ByteView input, std::uint32_t depth = default_depth) noexcept
        : p_(input.data()), end_(input.data() + input.size()), depth_(depth) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    [[nodiscard]] bool at_end() const noexcept { return p_ == end_; }
    [[nodiscard]] std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }

    // --- the wire
    bool varint(std::uint64_t& out) {
        if (p_ != end_ && *p_ < 0x80) {
            out = *p_++;
            return true;
        }
        return varint_slow(out);
    }
    // A key: field number and wire type, checked as above.
    bool key(Key& out) {
        if (p_ != end_ && *p_ < 0x80 && *p_ >= 0x08 && (*p_ & 7) < 6) {  // one byte: fields 1 to 15
            out = Key{static_cast<std::uint32_t>(*p_ >> 3), static_cast<WireType>(*p_ & 7)};
            ++p_;
            return true;
        }
        if (end_ - p_ >= 2 && *p_ >= 0x80 && p_[1] < 0x80 && p_[1] != 0 && (*p_ & 7) < 6) {  // two: 16 to 2047
            const std::uint32_t k = (*p_ & 0x7Fu) | static_cast<std::uint32_t>(p_[1]) << 7;
            out = Key{k >> 3, static_cast<WireType>(k & 7)};
            p_ += 2;
            return true;
        }
        return key_slow(out);
    }
    // Passes over a field that the message does not know, by its wire type.
    bool skip(Key key);

    // --- typed fields: the wire type is checked first ("invalid wire type: ...")
    bool read_bool(Key key, bool& out) {
        std::uint64_t v;
        if (!expect(key, WireType::Varint) || !varint(v)) return false;
        out = v != 0;
        return true;
    }
    bool read_uint64(Key key, std::uint64_t& out) { return expect(key, WireType::Varint) && varint(out); }
    bool read_int64(Key key, std::int64_t& out);
    bool read_uint32(Key key, std::uint32_t& out);  // the low 32 bits of the varint
    bool read_int32(Key key, std::int32_t& out);    // also enumerations
    bool read_sint32(Key key, std::int32_t& out);
    bool read_sint64(Key key, std::int64_t& out);
    bool read_fixed32(Key key, std::uint32_t& out) { return fixed(key, WireType::ThirtyTwoBit, out); }
    bool read_fixed64(Key key, std::uint64_t& out) { return fixed(key, WireType::SixtyFourBit, out); }
    bool read_sfixed32(Key key, std::int32_t& out) { return fixed(key, WireType::ThirtyTwoBit, out); }
    bool read_sfixed64(Key key, std::int64_t& out) { return fixed(key, WireType::SixtyFourBit, out); }
    bool read_float(Key key, float& out) { return fixed(key, WireType::ThirtyTwoBit, out); }
    bool read_double(Key key, double& out) { return fixed(key, WireType::SixtyFourBit, out); }
    // UTF-8 text; on failure the string is left empty.
    bool read_string(Key key, std::string& out);
    bool read_bytes(Key key, Bytes& out);

    // A repeated scalar: packed (one length-delimited run of values) or one value with the element's own
    // wire type; either way the values are appended. `read_one` is one of the typed readers above
    // (`&Reader::read_sint32`), or any callable (Reader&, Key, T&), called with the element's wire type.
    template <class T, class ReadOne>
    bool read_repeated(Key key, WireType element, std::vector<T>& out, ReadOne read_one) {
        if (key.type != WireType::LengthDelimited || element == WireType::LengthDelimited) {
            return read_element(read_one, key, out.emplace_back());
        }
        std::size_t n;
        if (!length(n)) return false;
        const std::uint8_t* limit = p_ + n;
        const Key one{key.field, element};
        while (p_ < limit)
            if (!read_element(read_one, one, out.emplace_back())) return false;
        return p_ == limit || fail("delimited length exceeded");
    }

    // A sub-message in a length-delimited field: `merge(Reader&, Key)` reads (or skips) each of its
    // fields into the message, which keeps the values it already had for fields that do not appear.
    template <class Merge>
    bool message(Key key, Merge&& merge) {
        std::size_t n;
        if (!expect(key, WireType::LengthDelimited)) return false;
        if (depth_ == 0) return fail("recursion limit reached");
        if (!length(n)) return false;
        const std::uint8_t* limit = p_ + n;
        --depth_;
        while (p_ < limit) {
            Key k;
            if (!this->key(k) || !merge(*this, k)) return false;
        }
        ++depth_;
        return p_ == limit || fail("delimited length exceeded");
    }

    // The fields of the top-level message, up to the end of the input.
    template <class Merge>
    bool fields(Merge&& merge) {
        while (p_ != end_) {
            Key k;
            if (!key(k) || !merge(*this, k)) return false;
        }
        return true;
    }

    // --- failures
    // The wire type of a known field: "invalid wire type: {found} (expected {wanted})".
    bool expect(Key key, WireType wanted) { return key.type == wanted || wrong_wire_type(key.type, wanted); }
    bool fail(std::string description);
    // Adds "{message}.{field}" to the path of a failure that came out of that field; returns false.
    bool at(std::string_view message, std::string_view field);
    [[nodiscard]] const std::string& description() const noexcept { return description_; }
    // "failed to decode Protobuf message: ", each "{message}.{field}: " of the path (innermost first),
    // then the description.
    [[nodiscard]] support::Error take_error() const;

private:
    bool varint_slow(std::uint64_t& out);
    bool key_slow(Key& out);
    bool wrong_wire_type(WireType found, WireType wanted);
    // A length varint whose bytes are all within the input ("buffer underflow").
    bool length(std::size_t& out);
    // `n` raw bytes ("buffer underflow").
    bool take(std::size_t n, const std::uint8_t*& out) {
        if (n > remaining()) return fail("buffer underflow");
        out = p_;
        p_ += n;
        return true;
    }
    template <class ReadOne, class T>
    bool read_element(ReadOne& read_one, Key key, T& out) {
        if constexpr (std::is_member_function_pointer_v<ReadOne>)
            return (this->*read_one)(key, out);
        else
            return read_one(*this, key, out);
    }
    // A 4- or 8-byte value, little-endian on the wire.
    template <class T>
    bool fixed(Key key, WireType wanted, T& out) {
        using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
        if (!expect(key, wanted)) return false;
        if (remaining() < sizeof(T)) return fail("buffer underflow");
        Bits bits;
        std::memcpy(&bits, p_, sizeof(T));
        p_ += sizeof(T);
        if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
        out = std::bit_cast<T>(bits);
        return true;
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::uint32_t depth_;
    std::string path_;
    std::string description_;
    bool failed_ = false;
};

// ---------------------------------------------------------------------------------------
// Writing

// Appends fields to a buffer. Each `*_field` writes its key and value whatever the value; a message that
// leaves default values out checks them itself.
class Writer {
public:
    explicit Writer(Bytes& out) noexcept : out_(&out) {}

    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            out_->push_back(static_cast<std::uint8_t>(v | 0x80));
            v >>= 7;
        }
        out_->push_back(static_cast<std::uint8_t>(v));
    }
    void key(std::uint32_t field, WireType type) {
        varint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(type));
    }

    void bool_field(std::uint32_t field, bool v) {
        key(field, WireType::Varint);
        out_->push_back(v ? 1 : 0);
    }
    void uint64_field(std::uint32_t field, std::uint64_t v) {
        key(field, WireType::Varint);
        varint(v);
    }
    void int64_field(std::uint32_t field, std::int64_t v) { uint64_field(field, static_cast<std::uint64_t>(v)); }
    void uint32_field(std::uint32_t field, std::uint32_t v) { uint64_field(field, v); }
    // A negative int32 (or enumeration value) takes ten bytes: it is sign-extended to 64 bits.
    void int32_field(std::uint32_t field, std::int32_t v) { int64_field(field, v); }
    void sint32_field(std::uint32_t field, std::int32_t v) { uint64_field(field, zigzag_encode32(v)); }
    void sint64_field(std::uint32_t field, std::int64_t v) { uint64_field(field, zigzag_encode64(v)); }
    void fixed32_field(std::uint32_t field, std::uint32_t v) {
        key(field, WireType::ThirtyTwoBit);
        raw(v);
    }
    void fixed64_field(std::uint32_t field, std::uint64_t v) {
        key(field, WireType::SixtyFourBit);
        raw(v);
    }
    void sfixed32_field(std::uint32_t field, std::int32_t v) { fixed32_field(field, static_cast<std::uint32_t>(v)); }
    void sfixed64_field(std::uint32_t field, std::int64_t v) { fixed64_field(field, static_cast<std::uint64_t>(v)); }
    void float_field(std::uint32_t field, float v) { fixed32_field(field, std::bit_cast<std::uint32_t>(v)); }
    void double_field(std::uint32_t field, double v) { fixed64_field(field, std::bit_cast<std::uint64_t>(v)); }
    void bytes_field(std::uint32_t field, ByteView v) {
        key(field, WireType::LengthDelimited);
        varint(v.size());
        out_->insert(out_->end(), v.begin(), v.end());
    }
    void string_field(std::uint32_t field, std::string_view v) {
        bytes_field(field, ByteView(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()));
    }

    // Fields without explicit presence: a value equal to its default (empty, zero, false) is left
    // out. A float is left out only when all its bits are zero, so -0.0 keeps its sign.
    void string_field_if_set(std::uint32_t field, std::string_view v) {
        if (!v.empty()) string_field(field, v);
    }
    void uint64_field_if_set(std::uint32_t field, std::uint64_t v) {
        if (v != 0) uint64_field(field, v);
    }
    void uint32_field_if_set(std::uint32_t field, std::uint32_t v) {
        if (v != 0) uint32_field(field, v);
    }
    void int32_field_if_set(std::uint32_t field, std::int32_t v) {
        if (v != 0) int32_field(field, v);
    }
    void bool_field_if_set(std::uint32_t field, bool v) {
        if (v) bool_field(field, true);
    }
    void float_field_if_set(std::uint32_t field, float v) {
        if (std::bit_cast<std::uint32_t>(v) != 0) float_field(field, v);
    }

    // A length-delimited field whose body the calls between `begin` and `end` write: a sub-message, or the
    // values of a packed repeated field written with `varint` or `raw`.
    struct Mark {
        std::size_t at;
    };
    Mark begin(std::uint32_t field) {
        key(field, WireType::LengthDelimited);
        out_->push_back(0);  // room for a length below 128; `end` makes more when needed
        return Mark{out_->size()};
    }
    void end(Mark mark);

    // A fixed-size value, little-endian, without key (for packed runs).
    template <class T>
    void raw(T v) {
        if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v);
        out_->insert(out_->end(), bytes, bytes + sizeof(T));
    }

private:
    Bytes* out_;
};

}  // namespace exec_graph_proto::wire
