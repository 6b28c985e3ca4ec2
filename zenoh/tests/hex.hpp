/*
 * Turns text into bytes and back: what to_hex prints, hex reads to the same bytes, though hex also
 * takes capitals, bars and newlines.
 */
#pragma once
// Hex byte strings for the fixed vectors of the tests: "25 2a 3d" (spaces optional) <-> bytes.

#include "zenoh/types.hpp"

#include <fmt/core.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace zenoh::testing {

inline Bytes hex(std::string_view text) {
    Bytes out;
    // The pending first digit of a pair, or -1 for none; separators leave it alone, so "2 5" still
    // gives 0x25.
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c == ' ' || c == '|' || c == '\n') continue;
        else throw std::invalid_argument("bad hex text");
        if (high < 0) {
            high = v;
        } else {
            // "2a" gives 2 * 16 + 10 = 42; the largest pair, "ff", gives 255 and fits.
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd hex text");
    return out;
}

inline std::string to_hex(ByteView bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // No space before the first byte, so none leads or trails.
        if (i) out += ' ';
        out += fmt::format("{:02x}", bytes[i]);
    }
    return out;
}

}  // namespace zenoh::testing
