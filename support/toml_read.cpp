// TOML texts read through toml++ without the characters it misjudges.

#include <optional>
#include <string>
#include <string_view>

#include "support/toml.hpp"

namespace support {

namespace {

// Where the text holds a character that TOML allows only in strings and comments: one that
// is not ASCII outside them, after a backslash in a basic string, or after the blanks and
// line breaks that follow a line-ending backslash. toml++ misjudges such characters where it
// looks for whitespace (U+031A, and many others, reach an unreachable point of its whitespace
// table), so they are refused before it reads the text.
std::optional<toml::source_position> stray_character(std::string_view text) {
    enum class In { code, comment, basic, literal, ml_basic, ml_literal, escape, line_end };
    In in = In::code;
    In escaped_from = In::basic;  // the string an escape belongs to
    toml::source_position at{1, 0};
    auto starts = [&](std::size_t i, std::string_view token) { return text.substr(i, token.size()) == token; };
    auto blank_or_break = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++at.line;
            at.column = 0;
        } else if ((c & 0xC0) != 0x80) {
            ++at.column;
        }
        switch (in) {
            case In::code:
                if (c >= 0x80) return at;
                if (c == '#') in = In::comment;
                if (c == '"') in = starts(i, "\"\"\"") ? In::ml_basic : In::basic;
                if (c == '\'') in = starts(i, "'''") ? In::ml_literal : In::literal;
                if (in == In::ml_basic || in == In::ml_literal) {
                    i += 2;
                    at.column += 2;
                }
                break;
            case In::comment:
                if (c == '\n') in = In::code;
                break;
            case In::literal:
                if (c == '\'' || c == '\n') in = In::code;
                break;
            case In::ml_literal:
                if (starts(i, "'''")) {
                    in = In::code;
                    i += 2;
                    at.column += 2;
                }
                break;
            case In::escape:
                if (c >= 0x80) return at;
                in = escaped_from == In::ml_basic && blank_or_break(c) ? In::line_end : escaped_from;
                break;
            case In::line_end:
                if (blank_or_break(c)) break;
                if (c >= 0x80) return at;
                in = In::ml_basic;
                [[fallthrough]];
            case In::basic:
            case In::ml_basic:
                if (c == '\\') {
                    escaped_from = in;
                    in = In::escape;
                } else if (in == In::basic && (c == '"' || c == '\n')) {
                    in = In::code;
                } else if (in == In::ml_basic && starts(i, "\"\"\"")) {
                    in = In::code;
                    i += 2;
                    at.column += 2;
                }
                break;
        }
    }
    return std::nullopt;
}

// The text with one '?' in place of every character that is not ASCII (and of every byte that
// is not UTF-8): the same lines and columns, nothing toml++ misjudges.
std::string ascii_stand_in(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) out += c;
        else if ((byte & 0xC0) != 0x80) out += '?';
    }
    return out;
}

}  // namespace

// toml++ is kept from the characters it misjudges in two steps: those outside strings and
// comments are refused; then the text is read with ASCII stand-ins for the others, which
// finds every malformation without meeting them. Only a well-formed text is read as it is,
// and there toml++ looks at a string's characters only to copy them.
toml::table parse_toml(std::string_view text) {
    if (const std::optional<toml::source_position> at = stray_character(text))
        throw toml::parse_error("invalid character: only strings and comments may hold it", *at);
    (void)toml::parse(ascii_stand_in(text));
    return toml::parse(text);
}

}  // namespace support
