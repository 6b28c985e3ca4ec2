#include "support/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace support::text {

std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos) noexcept {
    if (pos >= s.size()) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (s.size() - pos < len) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    pos += len;
    return cp;
}

namespace {

// `is_valid_utf8` from `pos`, where a byte with its high bit set may be: the ASCII runs 32
// bytes at a time, then eight, each other sequence decoded.
[[gnu::noinline]] bool valid_utf8_from(std::string_view s, std::size_t pos) noexcept {
    while (pos < s.size()) {
        while (s.size() - pos >= 32) {
            std::uint64_t words[4];
            std::memcpy(words, s.data() + pos, 32);
            if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080u) != 0) break;
            pos += 32;
        }
        while (s.size() - pos >= 8) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + pos, 8);
            if ((word & 0x8080808080808080u) != 0) break;
            pos += 8;
        }
        if (pos == s.size()) break;
        if (static_cast<unsigned char>(s[pos]) < 0x80) {
            ++pos;
            continue;
        }
        if (!decode_utf8(s, pos)) return false;
    }
    return true;
}

}  // namespace

// An ASCII text (most) is read here 32 bytes at a time, then eight, and its last few one by
// one, with nothing kept in memory; from the word that holds the first byte with its high bit
// set, `valid_utf8_from` decodes.
bool is_valid_utf8(std::string_view s) noexcept {
    const char* p = s.data();
    const char* const end = p + s.size();
    for (; end - p >= 32; p += 32) {
        std::uint64_t words[4];
        std::memcpy(words, p, 32);
        if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080u) != 0) break;
    }
    for (; end - p >= 8; p += 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if ((word & 0x8080808080808080u) != 0) return valid_utf8_from(s, static_cast<std::size_t>(p - s.data()));
    }
    for (; p != end; ++p)
        if (static_cast<unsigned char>(*p) >= 0x80) return valid_utf8_from(s, static_cast<std::size_t>(p - s.data()));
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        if (decode_utf8(bytes, pos)) {
            out.append(bytes.substr(start, pos - start));
            continue;
        }
        // The maximal prefix of a well-formed sequence that the lead byte opens is one
        // replacement character; a byte that opens none is one on its own.
        const auto lead = static_cast<unsigned char>(bytes[pos]);
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
        ++pos;
        if (lead >= 0xC2 && lead <= 0xF4) {
            for (std::size_t i = 1; i < length && pos < bytes.size(); ++i) {
                const auto c = static_cast<unsigned char>(bytes[pos]);
                if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) break;
                ++pos;
            }
        }
        out += "\xEF\xBF\xBD";
    }
    return out;
}

}  // namespace support::text
