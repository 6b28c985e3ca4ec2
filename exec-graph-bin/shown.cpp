/*
 * Shortens outside text first and escapes it second, so the limit counts input bytes and the
 * result can be longer.
 */
#include "exec-graph-bin/shown.hpp"

#include <fmt/core.h>

namespace vantorel_agent {

std::string shown(std::string_view text) {
    constexpr std::size_t kLimit = 200;
    bool cut = text.size() > kLimit;
    if (cut) {
        text = text.substr(0, kLimit);
        // Never end inside a UTF-8 sequence.
        while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.remove_suffix(1);
        // The lead byte goes even if its sequence was whole: a cut right after a two-byte
        // character leaves 198 bytes.
        if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.remove_suffix(1);
    }
    std::string out;
    out.reserve(text.size() + 3);
    for (char c : text) {
        // Unsigned, so that UTF-8 bytes from 0x80 up don't compare as negative and get escaped.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            out += fmt::format("\\u{{{:x}}}", byte);
        else
            out += c;
    }
    if (cut) out += "…";
    return out;
}

}  // namespace vantorel_agent
