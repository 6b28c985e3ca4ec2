/*
 * Copies text into a message with control characters and malformed UTF-8 made visible. append_echo
 * goes through the bytes once, passes printable ASCII on a short path and decodes the rest.
 * Unescaped stretches are copied whole: the open run is flushed just before an escape and a new
 * one starts behind it.
 */
#include "support/text/echo.hpp"

#include "support/text/utf8.hpp"

namespace support::text {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void append_code(std::string& out, char32_t c) {
    out += "\\u{";
    char digits[8];
    int n = 0;
    do {
        digits[n++] = hex_digits[c & 0xF];
        c >>= 4;
    } while (c != 0);
    while (n > 0) out.push_back(digits[--n]);
    out.push_back('}');
}

}  // namespace

void append_echo(std::string& out, std::string_view text, const EchoForm& form) {
    std::size_t shown = 0;
    std::size_t pos = 0;
    // Plain runs are copied in one piece; `run` is where the current one began.
    std::size_t run = 0;
    while (pos < text.size()) {
        // Tested before the next character is read, so a text of exactly `limit` characters runs
        // to its end and is not marked as cut.
        if (shown == form.limit) break;
        ++shown;
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte >= 0x20 && byte < 0x7F) {
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        const auto c = decode_utf8(text, pos);
        if (c) {
            if (!is_control(*c)) continue;
            // pos is already past the carriage return here, so text[pos] is the character after
            // it.
            const bool line_break =
                *c == U'\n' || *c == U'\t' || (*c == U'\r' && pos < text.size() && text[pos] == '\n');
            if (form.multiline && line_break) continue;
        }
        out.append(text.substr(run, start - run));
        if (c) {
            append_code(out, *c);
        } else {
            out += "\\x";
            out.push_back(hex_digits[byte >> 4]);
            out.push_back(hex_digits[byte & 0xF]);
            // Consumes a single bad byte, so that a valid sequence right behind it is still
            // decoded.
            pos = start + 1;
        }
        run = pos;
    }
    out.append(text.substr(run, pos - run));
    if (pos < text.size() || form.cut) out += "…";
}

std::string echo(std::string_view text, const EchoForm& form) {
    std::string out;
    out.reserve(text.size() < 64 ? text.size() : 64);
    append_echo(out, text, form);
    return out;
}

}  // namespace support::text
