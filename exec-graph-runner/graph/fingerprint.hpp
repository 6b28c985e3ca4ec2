/*
 * Hashes a byte stream incrementally into 64 bits. Writes gather bytes into a little-endian word
 * and mix each full word into four state words; finishing mixes in the leftover bytes with the
 * length and returns the digest. The result depends on the byte sequence, not on how it was split
 * between writes.
 */
#pragma once
// SipHash with c compression and d finalisation rounds over a byte stream; the graph
// fingerprint uses SipHash-1-3 with both keys zero.

#include <cstddef>
#include <cstdint>
#include <span>

namespace exec_graph_runner::graph {

template <int C, int D>
class SipHasher {
public:
    explicit SipHasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept
        : v0_(k0 ^ 0x736f6d6570736575ull),
          v1_(k1 ^ 0x646f72616e646f6dull),
          v2_(k0 ^ 0x6c7967656e657261ull),
          v3_(k1 ^ 0x7465646279746573ull) {}

    void write(std::span<const std::uint8_t> bytes) noexcept {
        for (std::uint8_t b : bytes) {
            tail_ |= std::uint64_t{b} << (8 * ntail_);
            ++length_;
            if (++ntail_ == 8) {
                compress(tail_);
                tail_ = 0;
                ntail_ = 0;
            }
        }
    }
    // The eight bytes of `word`, least significant first.
    void write_u64(std::uint64_t word) noexcept {
        // On a word boundary the word equals what its eight gathered bytes would form, so it is
        // compressed directly; otherwise its bytes must first fill up the pending tail.
        if (ntail_ == 0) {
            length_ += 8;
            compress(word);
            return;
        }
        std::uint8_t bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(word >> (8 * i));
        write(bytes);
    }

    [[nodiscard]] std::uint64_t finish() const noexcept {
        // Works on a copy, so more can be written afterwards and the digest taken again.
        SipHasher h = *this;
        // At most seven bytes are pending, so the top byte is free for the length modulo 256:
        // after 258 bytes it holds 2, above two tail bytes.
        const std::uint64_t b = (std::uint64_t{length_ & 0xff} << 56) | h.tail_;
        h.v3_ ^= b;
        for (int i = 0; i < C; ++i) h.round();
        h.v0_ ^= b;
        h.v2_ ^= 0xff;
        for (int i = 0; i < D; ++i) h.round();
        return h.v0_ ^ h.v1_ ^ h.v2_ ^ h.v3_;
    }

private:
    static constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }
    void round() noexcept {
        v0_ += v1_;
        v1_ = rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = rotl(v0_, 32);
        v2_ += v3_;
        v3_ = rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = rotl(v2_, 32);
    }
    void compress(std::uint64_t m) noexcept {
        v3_ ^= m;
        for (int i = 0; i < C; ++i) round();
        v0_ ^= m;
    }

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;
    std::size_t ntail_ = 0;
    std::uint64_t length_ = 0;
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

}  // namespace exec_graph_runner::graph
