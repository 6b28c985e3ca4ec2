#pragma once
// Outside text in messages and logs.
//
// Ids, type names, keys, version texts, expression source and the output of child processes
// come from documents and programs that this process does not control. Where such text is
// echoed in a message or a log line it goes through `append_echo`: control characters
// (U+0000-U+001F, U+007F-U+009F) are written as \u{1b} (lower-case hexadecimal, no leading
// zeros), bytes that are not UTF-8 as \xHH, and a text longer than the limit is cut after
// `limit` characters with "…". Everything else, the backslash included, is copied
// unchanged, so ordinary text reads exactly as given.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace support::text {

struct EchoForm {
    static constexpr std::size_t unlimited = SIZE_MAX;
    static constexpr std::size_t default_limit = 256;

    std::size_t limit = default_limit;  // characters shown (an escaped character counts as one)
    bool multiline = false;             // line feeds, tabs and "\r\n" pass unchanged
    bool cut = false;                   // the text is the start of a longer one: end with "…"
};

void append_echo(std::string& out, std::string_view text, const EchoForm& form = {});
[[nodiscard]] std::string echo(std::string_view text, const EchoForm& form = {});

}  // namespace support::text
