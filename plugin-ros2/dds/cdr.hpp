#pragma once
// Plain CDR (XCDR version 1) as ROS 2 samples carry it: a 4-byte encapsulation header (the
// representation identifier, then two option bytes), then the data, each primitive aligned
// to its own size (8 for 64-bit values) counted from the first byte after the header.
// Strings are a 32-bit length that counts the terminating zero, the bytes and the zero;
// sequences a 32-bit count and the elements; booleans one octet.
//
// The writer writes little-endian; the reader takes either byte order, as the header says.
// Parameter-list encapsulations and the XCDR version 2 ones are refused.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/error.hpp"

namespace plugin_ros2::dds {

inline constexpr std::size_t encapsulation_size = 4;

// The writer's output: the encapsulation header and the data.
class CdrWriter {
public:
    CdrWriter() { reset(); }

    // Starts a new sample: little-endian plain CDR, no options.
    void reset() {
        bytes_.assign(encapsulation_size, 0);
        bytes_[1] = 0x01;
    }

    template <class T>
        requires std::is_arithmetic_v<T>
    void put(T v) {
        const std::size_t at = align(sizeof(T));
        bytes_.resize(at + sizeof(T));
        std::memcpy(bytes_.data() + at, &v, sizeof(T));  // the host is little-endian
    }
    void put_bool(bool b) { bytes_.push_back(b ? 1 : 0); }
    void put_string(std::string_view s) {
        put(static_cast<std::uint32_t>(s.size() + 1));
        const std::size_t at = bytes_.size();
        bytes_.resize(at + s.size() + 1);
        std::memcpy(bytes_.data() + at, s.data(), s.size());
        bytes_[at + s.size()] = 0;
    }
    // `count` elements of T that lie in memory as the wire wants them (no count written).
    template <class T>
        requires std::is_arithmetic_v<T>
    void put_array(const T* data, std::size_t count) {
        if (count == 0) return;
        const std::size_t at = align(sizeof(T));
        bytes_.resize(at + count * sizeof(T));
        std::memcpy(bytes_.data() + at, data, count * sizeof(T));
    }
    void reserve(std::size_t n) { bytes_.reserve(n); }

    [[nodiscard]] const std::vector<unsigned char>& bytes() const noexcept { return bytes_; }
    [[nodiscard]] std::vector<unsigned char> take() { return std::move(bytes_); }

private:
    // Pads to `n` and returns the position of the value.
    std::size_t align(std::size_t n) {
        const std::size_t data = bytes_.size() - encapsulation_size;
        const std::size_t pad = (n - data % n) % n;
        bytes_.resize(bytes_.size() + pad, 0);
        return bytes_.size();
    }
    std::vector<unsigned char> bytes_;
};

static_assert(std::endian::native == std::endian::little, "the CDR writer writes host order as little-endian");

// Reads one sample's data. Every read checks what is left; failures are texts.
class CdrReader {
public:
    // Checks the encapsulation header of a whole sample and positions after it.
    [[nodiscard]] static support::Result<CdrReader> open(const unsigned char* data, std::size_t size);

    template <class T>
        requires std::is_arithmetic_v<T>
    [[nodiscard]] support::Result<T> get() {
        VR_TRY_VOID(align(sizeof(T), sizeof(T)));
        T v;
        std::memcpy(&v, at_, sizeof(T));
        at_ += sizeof(T);
        if (swap_) v = byteswap(v);
        return v;
    }
    [[nodiscard]] support::Result<bool> get_bool();
    [[nodiscard]] support::Result<std::string> get_string();
    // `get_string`'s text where it stands in the sample (without its terminating zero).
    [[nodiscard]] support::Result<std::string_view> get_text();
    // A sequence count, checked against what is left at `min_element` bytes per element.
    [[nodiscard]] support::Result<std::uint32_t> get_count(std::size_t min_element);
    // `count` elements of T into `out`.
    template <class T>
        requires std::is_arithmetic_v<T>
    [[nodiscard]] support::Result<void> get_array(T* out, std::size_t count) {
        if (count == 0) return {};
        VR_TRY_VOID(align(sizeof(T), count * sizeof(T)));
        std::memcpy(out, at_, count * sizeof(T));
        at_ += count * sizeof(T);
        if (swap_ && sizeof(T) > 1)
            for (std::size_t i = 0; i < count; ++i) out[i] = byteswap(out[i]);
        return {};
    }

    // Bytes not read; a sample may end in up to 3 bytes of padding.
    [[nodiscard]] std::size_t left() const noexcept { return static_cast<std::size_t>(end_ - at_); }
    [[nodiscard]] bool big_endian() const noexcept { return swap_; }

private:
    CdrReader(const unsigned char* base, const unsigned char* at, const unsigned char* end, bool swap)
        : base_(base), at_(at), end_(end), swap_(swap) {}

    // Skips the padding before a value of alignment `n` and checks that `size` bytes follow.
    [[nodiscard]] support::Result<void> align(std::size_t n, std::size_t size) {
        const std::size_t pad = (n - static_cast<std::size_t>(at_ - base_) % n) % n;
        if (static_cast<std::size_t>(end_ - at_) < pad || static_cast<std::size_t>(end_ - at_) - pad < size)
            return support::fail("sample ends before the message is complete");
        at_ += pad;
        return {};
    }
    template <class T>
    static T byteswap(T v) noexcept {
        if constexpr (sizeof(T) == 1) {
            return v;
        } else {
            unsigned char b[sizeof(T)];
            std::memcpy(b, &v, sizeof(T));
            for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
            std::memcpy(&v, b, sizeof(T));
            return v;
        }
    }

    const unsigned char* base_;  // first byte after the header: alignment counts from here
    const unsigned char* at_;
    const unsigned char* end_;
    bool swap_;
};

}  // namespace plugin_ros2::dds
