// Outside text as messages and logs show it: controls escaped, long texts cut, the rest as given.

#include "support/text/echo.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using support::text::echo;
using support::text::EchoForm;

TEST(Echo, EscapesControlsAndKeepsOrdinaryText) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"math/float/add", "math/float/add"},
        {"a \"b\" \\ `c` {d}", "a \"b\" \\ `c` {d}"},                 // quotes and backslashes stay
        {"h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80"},  // non-ASCII stays
        {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
        {"bell\x07", "bell\\u{7}"},
        {std::string("nul\0end", 7), "nul\\u{0}end"},
        {"line\nbreak\ttab\r", "line\\u{a}break\\u{9}tab\\u{d}"},
        {"del\x7f", "del\\u{7f}"},
        {"c1 \xC2\x9B" "2J", "c1 \\u{9b}2J"},                       // U+009B, the one-character CSI
        {"raw \x9b byte \xff", "raw \\x9b byte \\xff"},             // bytes that are not UTF-8
        {"cut \xE2\x9C", "cut \\xe2\\x9c"},
    };
    for (const Case& c : cases) EXPECT_EQ(echo(c.in), c.out) << c.in;
}

TEST(Echo, CutsLongTextsWithAnEllipsis) {
    const std::string at_limit(EchoForm::default_limit, 'x');
    EXPECT_EQ(echo(at_limit), at_limit);
    EXPECT_EQ(echo(at_limit + "y"), at_limit + "…");
    EXPECT_EQ(echo(std::string(1'000'000, 'z')).size(), EchoForm::default_limit + std::string("…").size());

    // The limit counts characters, escaped or not, and never splits one.
    EXPECT_EQ(echo("\xC3\xA9\xC3\xA9\xC3\xA9", {.limit = 2}), "\xC3\xA9\xC3\xA9…");
    EXPECT_EQ(echo("\x1b\x1b\x1b", {.limit = 2}), "\\u{1b}\\u{1b}…");
    EXPECT_EQ(echo("ab", {.limit = 2}), "ab");
    EXPECT_EQ(echo("abc", {.limit = 0}), "…");
    EXPECT_EQ(echo("ab", {.cut = true}), "ab…");
    EXPECT_EQ(echo(std::string(5000, 'a'), {.limit = EchoForm::unlimited}), std::string(5000, 'a'));
}

TEST(Echo, MultilineKeepsLineBreaks) {
    const EchoForm lines{.multiline = true};
    EXPECT_EQ(echo("error: x\n  at y\r\n\tz", lines), "error: x\n  at y\r\n\tz");
    EXPECT_EQ(echo("over\rwrite\x1b[2K\n", lines), "over\\u{d}write\\u{1b}[2K\n");
}

}  // namespace
