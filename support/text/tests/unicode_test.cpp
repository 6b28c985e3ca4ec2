// The generated tables behind the escapes of the debug forms.

#include "support/text/unicode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using support::text::is_grapheme_extend;
using support::text::is_printable;

TEST(UnicodeTables, KnownCodePoints) {
    struct Case {
        char32_t c;
        bool printable;
        bool extend;
    };
    // The two properties are independent, so the cases cover their combinations: U+0300 is
    // printable and extends, U+200C extends without being printable. 0x110000 lies just past the
    // last code point, where both lookups must answer false.
    const Case cases[] = {
        {U'a', true, false},      {U' ', true, false},      {0x1F, false, false},   {0x7F, false, false},
        {0x85, false, false},     {0xA0, false, false},     {0xAD, false, false},   {0xE9, true, false},
        {0x2FF, true, false},     {0x300, true, true},      {0x36F, true, true},    {0x378, false, false},
        {0x200B, false, false},   {0x200C, false, true},    {0x200D, false, false}, {0x2028, false, false},
        {0x3000, false, false},   {0xD800, false, false},   {0xE000, false, false}, {0xFEFF, false, false},
        {0xFF9E, true, true},     {0xFFFD, true, false},    {0xFFFF, false, false}, {0x1D173, false, false},
        {0x1D165, true, true},    {0x1F600, true, false},   {0x2A6DF, true, false}, {0x2A6E0, false, false},
        {0x31350, true, false},   {0xE0001, false, false},  {0xE0020, false, true}, {0xE0100, true, true},
        {0xE01EF, true, true},    {0xE01F0, false, false},  {0xF0000, false, false}, {0x10FFFF, false, false},
        {0x110000, false, false},
    };
    for (const auto& c : cases) {
        // The cast makes the failure message show the code point as a hexadecimal number.
        EXPECT_EQ(is_printable(c.c), c.printable) << std::hex << std::uint32_t(c.c);
        EXPECT_EQ(is_grapheme_extend(c.c), c.extend) << std::hex << std::uint32_t(c.c);
    }
}

// Every code point of the character database on this machine, when it is the version the
// tables were generated from: catches faults of the generator and of the range lookup.
TEST(UnicodeTables, AgreeWithTheCharacterDatabase) {
    std::ifstream core("/usr/share/unicode/DerivedCoreProperties.txt");
    std::ifstream data("/usr/share/unicode/UnicodeData.txt");
    if (!core || !data) GTEST_SKIP() << "no Unicode character database in /usr/share/unicode";
    std::string first_line;
    std::getline(core, first_line);
    // The hyphen before and the .txt after tie the match to the whole version, so 5.0.0 would not
    // match inside 15.0.0.
    if (first_line.find(std::string("-") + support::text::unicode_version + ".txt") == std::string::npos)
        GTEST_SKIP() << "character database is not version " << support::text::unicode_version;

    std::vector<char> category_escaped(0x110000, 1);  // unassigned code points are escaped
    std::string line;
    std::uint32_t range_first = 0;
    while (std::getline(data, line)) {
        // The first three fields, separated by semicolons, are the code point in hexadecimal, the
        // name and the two-letter general category.
        std::stringstream fields(line);
        std::string cp_text, name, category;
        std::getline(fields, cp_text, ';');
        std::getline(fields, name, ';');
        std::getline(fields, category, ';');
        const auto cp = static_cast<std::uint32_t>(std::stoul(cp_text, nullptr, 16));
        // The first letter gives the major class: C takes in controls, formats, surrogates and
        // private use, Z the separators.
        const bool escaped = category[0] == 'C' || category[0] == 'Z';
        // Large blocks are listed as two lines only, First and Last. The First line just stores
        // the start, and the Last line that follows fills the whole range, both ends included.
        if (name.ends_with(", First>")) {
            range_first = cp;
            continue;
        }
        const std::uint32_t from = name.ends_with(", Last>") ? range_first : cp;
        // The plain space has a separator category but is printable, hence the exception. An
        // ordinary line runs this loop once, with from equal to cp.
        for (std::uint32_t c = from; c <= cp; ++c) category_escaped[c] = escaped && c != 0x20;
    }
    std::vector<char> extend(0x110000, 0);
    while (std::getline(core, line)) {
        const auto semi = line.find(';');
        if (semi == std::string::npos || line[0] == '#') continue;
        // The character after the name is part of the search, so a longer property name that
        // starts the same way is not taken.
        if (line.find("; Grapheme_Extend ") == std::string::npos && line.find("; Grapheme_Extend\t") == std::string::npos &&
            line.find("; Grapheme_Extend#") == std::string::npos)
            continue;
        const auto dots = line.find("..");
        const auto lo = static_cast<std::uint32_t>(std::stoul(line.substr(0, semi), nullptr, 16));
        // Dots count only before the semicolon, since the trailing comment may contain them too.
        // Without any, find gives npos, which is never below semi, and the range is lo alone. For
        // 0300..036F, stoul stops at the first dot, so lo is 0x300 and hi 0x36F.
        const auto hi = dots < semi ? static_cast<std::uint32_t>(std::stoul(line.substr(dots + 2), nullptr, 16)) : lo;
        for (std::uint32_t c = lo; c <= hi; ++c) extend[c] = 1;
    }
    std::size_t extenders = 0;
    for (std::uint32_t c = 0; c < 0x110000; ++c) {
        // A fatal assertion ends the test at the first mismatch, as a shifted range could
        // otherwise report a great many code points.
        ASSERT_EQ(is_printable(c), !category_escaped[c]) << std::hex << c;
        ASSERT_EQ(is_grapheme_extend(c), extend[c] != 0) << std::hex << c;
        extenders += extend[c];
    }
    // Guards against an empty comparison: if no line had been parsed and the table were empty too,
    // the loop above would agree everywhere.
    EXPECT_GT(extenders, 1000u);
}

}  // namespace
