#pragma once
// The payload of one MAVLink message as it enters and leaves a dialect, and the byte
// cursors that dialect decoders and encoders read and write it with.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace support::text {
class Formatter;
}

namespace mavlink_dialects {

// The protocol version a payload was received with or is to be framed with.
enum class MavLinkVersion : std::uint8_t { V1, V2 };

// "V1" or "V2".
const char* version_name(MavLinkVersion v) noexcept;
void debug_fmt(support::text::Formatter& f, MavLinkVersion v);

// A message id, the payload bytes it carries and the protocol version. The bytes are owned
// and held inline (a payload never exceeds 255 bytes), so making or copying one allocates
// nothing; `length` counts the meaningful bytes at the start of `bytes`, the rest are zero.
struct MessagePayload {
    static constexpr std::size_t max_length = 255;

    std::uint32_t id = 0;
    std::array<std::uint8_t, max_length> bytes{};
    std::size_t length = 0;
    MavLinkVersion version = MavLinkVersion::V2;

    // The payload of message `id` made from `buffer`: its first bytes, at most 255; for V2
    // the trailing zero bytes are dropped, keeping at least one byte (the MAVLink 2 payload
    // truncation: an empty or all-zero buffer gives the one byte 0), for V1 every byte is kept.
    static MessagePayload make(std::uint32_t id, std::span<const std::uint8_t> buffer, MavLinkVersion version) noexcept;

    // The meaningful bytes (never more than the array holds, whatever `length` says).
    [[nodiscard]] std::span<const std::uint8_t> data() const noexcept {
        return {bytes.data(), length < max_length ? length : max_length};
    }

    friend bool operator==(const MessagePayload& a, const MessagePayload& b) noexcept;
};

// A read cursor over a byte buffer: each read takes the next n bytes and advances. A read
// past the end fails and reads nothing.
class BytesReader {
public:
    explicit BytesReader(std::span<const std::uint8_t> bytes) noexcept : data_(bytes.data()), size_(bytes.size()) {}

    [[nodiscard]] std::size_t position() const noexcept { return pos_; }
    [[nodiscard]] std::size_t remaining() const noexcept { return size_ - pos_; }

    // Copies the next n bytes to `out`.
    bool read(void* out, std::size_t n) noexcept {
        if (n > size_ - pos_) return false;
        std::memcpy(out, data_ + pos_, n);
        pos_ += n;
        return true;
    }
    // The next n bytes in place; nullptr when fewer remain.
    const std::uint8_t* take(std::size_t n) noexcept {
        if (n > size_ - pos_) return nullptr;
        const std::uint8_t* p = data_ + pos_;
        pos_ += n;
        return p;
    }
    // A little-endian unsigned integer of n bytes (1 to 8).
    bool read_uint(std::size_t n, std::uint64_t& out) noexcept {
        const std::uint8_t* p = take(n);
        if (p == nullptr) return false;
        std::uint64_t v = 0;
        for (std::size_t i = n; i-- > 0;) v = (v << 8) | p[i];
        out = v;
        return true;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// A write cursor over a byte buffer of fixed length: each write copies n bytes at the
// position and advances. A write that does not fit fails and writes nothing.
class BytesWriter {
public:
    explicit BytesWriter(std::span<std::uint8_t> bytes) noexcept : data_(bytes.data()), size_(bytes.size()) {}

    [[nodiscard]] std::size_t position() const noexcept { return pos_; }
    [[nodiscard]] std::size_t remaining() const noexcept { return size_ - pos_; }

    bool write(const void* in, std::size_t n) noexcept {
        if (n > size_ - pos_) return false;
        std::memcpy(data_ + pos_, in, n);
        pos_ += n;
        return true;
    }
    // `v` as a little-endian unsigned integer of n bytes (1 to 8).
    bool write_uint(std::size_t n, std::uint64_t v) noexcept {
        if (n > size_ - pos_) return false;
        for (std::size_t i = 0; i < n; ++i) data_[pos_ + i] = static_cast<std::uint8_t>(v >> (8 * i));
        pos_ += n;
        return true;
    }

private:
    std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace mavlink_dialects
