#include "support/text/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace support::text {
namespace {

TEST(Utf8, Validation) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9", true},              // é
        {"\xE2\x82\xAC", true},          // €
        {"\xF0\x9F\x98\x80", true},      // emoji
        {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
        {"\x80", false},                 // lone continuation
        {"\xC3", false},                 // truncated
        {"\xC0\xAF", false},             // overlong '/'
        {"\xE0\x80\xAF", false},         // overlong
        {"\xED\xA0\x80", false},         // surrogate
        {"\xF4\x90\x80\x80", false},     // above U+10FFFF
        {"\xFF", false},
        {"ok\xE2\x82", false},           // truncated at end
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

// ASCII is read a word at a time, the last bytes one by one: a sequence that is not ASCII is
// found (and judged) wherever it stands against the words, in texts of every length about them.
TEST(Utf8, ValidationFindsASequenceAtEveryPlaceOfTheWords) {
    struct Insert {
        std::string_view bytes;
        bool valid;
    };
    const Insert inserts[] = {
        {"\xC3\xA9", true},          // é
        {"\xF0\x9F\x98\x80", true},  // emoji, across a word's end where it stands there
        {"\xFF", false},
        {"\x80", false},              // lone continuation
        {"\xE2\x82", false},          // truncated, or cut by the ASCII after it
    };
    for (const std::size_t length : {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40, 64, 71}) {
        const std::string ascii(length, 'a');
        EXPECT_TRUE(is_valid_utf8(ascii)) << length;
        for (std::size_t at = 0; at <= length; ++at) {
            for (const Insert& in : inserts) {
                std::string text = ascii;
                text.insert(at, in.bytes);
                EXPECT_EQ(is_valid_utf8(text), in.valid) << ::testing::PrintToString(text) << " at " << at;
            }
        }
    }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalIllFormedSequence) {
    struct Case {
        std::string_view bytes;
        std::string_view text;
    };
    const Case cases[] = {
        {"plain \xC3\xA9", "plain \xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                                  // a truncated sequence is one character
        {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an overlong lead opens nothing
        {"\xF0\x9F\x98x", "\xEF\xBF\xBD" "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.bytes), c.text) << ::testing::PrintToString(std::string(c.bytes));
}

TEST(Utf8, EncodeDecodeRoundTripAtBoundaries) {
    for (char32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
        std::string s;
        encode_utf8(cp, s);
        std::size_t pos = 0;
        auto back = decode_utf8(s, pos);
        ASSERT_TRUE(back) << std::hex << static_cast<unsigned>(cp);
        EXPECT_EQ(*back, cp);
        EXPECT_EQ(pos, s.size());
    }
}

}  // namespace
}  // namespace support::text
