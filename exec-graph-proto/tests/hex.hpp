/*
 * Turns hexadecimal text into bytes and bytes back into text, so that a test can state a message
 * as a readable literal and show an encoder's result. Text made by to_hex and read by hex gives
 * the same bytes again.
 */
#pragma once
// Bytes written as hexadecimal text in tests: "0a 02 68 69" (spaces ignored).

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace exec_graph_proto::tests {

inline std::vector<std::uint8_t> hex(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not a hexadecimal digit");
    };
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        if (high < 0) {
            high = digit(c);
        } else {
            // The first digit of a pair waits in high, where -1 means none: "0a" becomes 0 << 4 |
            // 10 = 10. A space between the two digits does not break the pair.
            out.push_back(static_cast<std::uint8_t>(high << 4 | digit(c)));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hexadecimal digits");
    return out;
}

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace exec_graph_proto::tests
