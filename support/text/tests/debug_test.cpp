// Debug forms of texts, characters and integers, and the grammar builders.

#include "support/text/debug.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/text/utf8.hpp"

namespace {

using support::text::debug;
using support::text::debug_char;
using support::text::debug_str;
using support::text::DebugInteger;
using support::text::FormatSpec;
using support::text::Formatter;
using support::text::SlotKeyForm;

// ---------------------------------------------------------------------------------------
// Texts and characters

struct StrCase {
    std::vector<char32_t> code_points;
    const char* expected;
};

// Builds the input by encoding one code point after another. It is meant for scalar values;
// malformed bytes are given as raw literals further down.
std::string utf8_of(const std::vector<char32_t>& cps) {
    std::string s;
    for (char32_t c : cps) support::text::encode_utf8(c, s);
    return s;
}

// A combining mark such as U+0301 is escaped even after a letter, because printed as itself it
// would merge with the character or quote before it. U+FFFD prints as itself, so a genuine
// replacement character can be told from bytes that failed to decode, which print as \xHH.
TEST(DebugStr, EscapesLikeTheGoldenTable) {
    // Quotes, backslashes, the named controls, other controls, format characters, separators
    // other than space, private use, unassigned code points and grapheme extenders are escaped;
    // everything else, wide characters included, prints as itself.
    const StrCase cases[] = {
        {{0x61, 0x22, 0x62, 0x5c, 0x63}, "\"a\\\"b\\\\c\""},
        {{0x9, 0xd, 0xa, 0x0}, "\"\\t\\r\\n\\0\""},
        {{0x7, 0x1b}, "\"\\u{7}\\u{1b}\""},
        {{0x7f}, "\"\\u{7f}\""},
        {{0xe9}, "\"é\""},
        {{0x65, 0x301}, "\"e\\u{301}\""},
        {{0x301, 0x78}, "\"\\u{301}x\""},
        {{0x200b}, "\"\\u{200b}\""},
        {{0xa0}, "\"\\u{a0}\""},
        {{0x2028}, "\"\\u{2028}\""},
        {{0xfeff}, "\"\\u{feff}\""},
        {{0xe000}, "\"\\u{e000}\""},
        {{0x378}, "\"\\u{378}\""},
        {{0x1f600}, "\"😀\""},
        {{0x69, 0x74, 0x27, 0x73}, "\"it's\""},
        {{0x10ffff}, "\"\\u{10ffff}\""},
        {{0xe0100}, "\"\\u{e0100}\""},
        {{0xff9e}, "\"\\u{ff9e}\""},
        {{0x200d}, "\"\\u{200d}\""},
        {{0xad}, "\"\\u{ad}\""},
        {{0x85}, "\"\\u{85}\""},
        {{0x20}, "\" \""},
        {{0x3000}, "\"\\u{3000}\""},
        {{0xfffd}, "\"�\""},
        {{0xe0001}, "\"\\u{e0001}\""},
        {{0x1d173}, "\"\\u{1d173}\""},
        {{0xd7ff}, "\"\\u{d7ff}\""},
        {{0x31350}, "\"𱍐\""},
        {{0x2fffd}, "\"\\u{2fffd}\""},
        {{0xf0000}, "\"\\u{f0000}\""},
        {{0x4e2d, 0x6587}, "\"中文\""},
    };
    for (const auto& c : cases) {
        const std::string in = utf8_of(c.code_points);
        EXPECT_EQ(debug_str(in), c.expected) << "first code point " << std::hex << std::uint32_t(c.code_points[0]);
        // Starting from a filled string shows that the append form adds behind existing text
        // instead of replacing it.
        std::string appended = "x=";
        support::text::append_debug_str(appended, in);
        EXPECT_EQ(appended, std::string("x=") + c.expected);
    }
}

TEST(DebugStr, EmptyAndPlainTexts) {
    EXPECT_EQ(debug_str(""), "\"\"");
    EXPECT_EQ(debug_str("vec3"), "\"vec3\"");
    // The length is given because a view built from the bare literal would stop at the NUL and see
    // just the a.
    EXPECT_EQ(debug_str(std::string_view("a\0b", 3)), "\"a\\0b\"");
}

TEST(DebugStr, BytesThatAreNotUtf8PrintAsHexEscapes) {
    // lone continuation byte, truncated sequence before ASCII, overlong form, encoded surrogate
    EXPECT_EQ(debug_str("\x80"), "\"\\x80\"");
    // E2 82 begins a three-byte sequence that z cuts short; both bytes are escaped and z survives.
    // In the source, z also ends the \x82 escape, where a hexadecimal digit would be read as part
    // of it.
    EXPECT_EQ(debug_str("a\xE2\x82z"), "\"a\\xE2\\x82z\"");
    // Decoded loosely, C0 AF would give 0x2F, a slash written in two bytes where one is enough.
    EXPECT_EQ(debug_str("\xC0\xAF"), "\"\\xC0\\xAF\"");
    // By its bit pattern this is U+D800, a surrogate, which UTF-8 does not allow.
    EXPECT_EQ(debug_str("\xED\xA0\x80"), "\"\\xED\\xA0\\x80\"");
    // a valid sequence right after an invalid byte is kept
    EXPECT_EQ(debug_str("\xFF\xE2\x82\xAC"), "\"\\xFF\xE2\x82\xAC\"");
}

struct CharCase {
    char32_t c;
    const char* expected;
};

// Which quote is escaped depends on the delimiter: here ' gets the backslash and " does not, the
// reverse of the text form, where it's prints unchanged.
TEST(DebugChar, EscapesSingleQuoteNotDoubleQuote) {
    const CharCase cases[] = {
        {0x61, "'a'"},
        {0x27, "'\\''"},
        {0x22, "'\"'"},
        {0x301, "'\\u{301}'"},
        {0x0, "'\\0'"},
        {0x7f, "'\\u{7f}'"},
        {0xffff, "'\\u{ffff}'"},
        {0x5c, "'\\\\'"},
        {0x20, "' '"},
        {0x1f600, "'😀'"},
        {0x2028, "'\\u{2028}'"},
    };
    // The cast is needed because C++20 deletes output of char32_t to a narrow stream; as an
    // integer it prints in hexadecimal.
    for (const auto& c : cases) EXPECT_EQ(debug_char(c.c), c.expected) << std::hex << std::uint32_t(c.c);
}

// 0xD800 is the first surrogate and 0x110000 the first value past the last code point, U+10FFFF.
// char32_t can hold both although neither can be encoded as UTF-8.
TEST(DebugChar, ValuesThatAreNoScalarValuePrintEscaped) {
    EXPECT_EQ(debug_char(0xD800), "'\\u{d800}'");
    EXPECT_EQ(debug_char(0x110000), "'\\u{110000}'");
}

// ---------------------------------------------------------------------------------------
// Integers

template <DebugInteger T>
std::string int_form(T v, FormatSpec spec) {
    return debug(v, spec);
}

FormatSpec hex_lower() { return {.hex_lower = true}; }
FormatSpec hex_upper() { return {.hex_upper = true}; }

TEST(DebugInteger, DecimalAndHexadecimalForms) {
    EXPECT_EQ(debug(std::uint64_t{18446744073709551615u}), "18446744073709551615");
    // The magnitude is formed in the unsigned type, since 128 does not fit int8_t: the bits are
    // 0x80, and 0 - 0x80 cut to eight bits is 0x80 again, read as 128.
    EXPECT_EQ(debug(std::int8_t{-128}), "-128");
    EXPECT_EQ(debug(std::int64_t{INT64_MIN}), "-9223372036854775808");
    EXPECT_EQ(debug(std::uint8_t{0}), "0");
    // own-width two's complement under the hexadecimal flags
    EXPECT_EQ(int_form(std::int8_t{-128}, hex_lower()), "80");
    EXPECT_EQ(int_form(std::int8_t{-1}, hex_lower()), "ff");
    // -2 is taken at sixteen bits, 65534, hence four digits; sign-extended to the 64 bits that
    // write_integer receives, it would show sixteen.
    EXPECT_EQ(int_form(std::int16_t{-2}, hex_lower()), "fffe");
    EXPECT_EQ(int_form(std::int32_t{-1}, hex_lower()), "ffffffff");
    EXPECT_EQ(int_form(std::uint32_t{255}, hex_upper()), "FF");
    EXPECT_EQ(int_form(std::uint32_t{0}, hex_upper()), "0");
    // lower case wins when both flags are set
    EXPECT_EQ(int_form(std::uint8_t{255}, {.hex_lower = true, .hex_upper = true}), "ff");
    // the alternate flag adds 0x
    EXPECT_EQ(int_form(std::uint8_t{255}, {.pretty = true, .hex_lower = true}), "0xff");
    EXPECT_EQ(int_form(std::uint8_t{255}, {.pretty = true, .hex_upper = true}), "0xFF");
    EXPECT_EQ(int_form(std::int8_t{-128}, {.pretty = true, .hex_lower = true}), "0x80");
}

TEST(DebugInteger, HundredTwentyEightBits) {
    // C++ has no 128-bit literals, so the extremes come from bit operations: all bits set for the
    // largest unsigned value, bit 127 alone for the smallest signed one.
    const support::text::u128 u128_max = ~static_cast<support::text::u128>(0);
    const support::text::i128 i128_min = static_cast<support::text::i128>(static_cast<support::text::u128>(1) << 127);
    EXPECT_EQ(debug(u128_max), "340282366920938463463374607431768211455");
    // The magnitude is 2^127, too large for the 64-bit overload of write_integer; debug_fmt picks
    // the u128 one when the type is wider than eight bytes.
    EXPECT_EQ(debug(i128_min), "-170141183460469231731687303715884105728");
    EXPECT_EQ(int_form(i128_min, hex_lower()), "80000000000000000000000000000000");
    EXPECT_EQ(debug(static_cast<support::text::i128>(-1)), "-1");
}

TEST(DebugInteger, SignWidthFillAndAlignment) {
    // Zero padding goes behind the sign, and the width counts the sign: the minus, six zeros and
    // the 5 make eight.
    EXPECT_EQ(debug(std::int32_t{-5}, {.zero_pad = true, .width = 8}), "-0000005");
    EXPECT_EQ(debug(std::uint8_t{5}, {.sign_plus = true}), "+5");
    EXPECT_EQ(debug(std::int8_t{5}, {.hex_lower = true, .sign_plus = true}), "+5");
    EXPECT_EQ(debug(std::uint8_t{255}, {.hex_lower = true, .zero_pad = true, .width = 6}), "0000ff");
    // The prefix counts too: 0x takes two of the ten places, leaving six zeros before ff.
    EXPECT_EQ(debug(std::uint8_t{255}, {.pretty = true, .hex_lower = true, .zero_pad = true, .width = 10}),
              "0x000000ff");
    EXPECT_EQ(debug(std::uint8_t{7}, {.align = support::text::Align::left, .width = 5}), "7    ");
    // Width counts characters, not bytes: four fill characters of two UTF-8 bytes each plus the
    // digit make five places. With no alignment given, a number sits at the right.
    EXPECT_EQ(debug(std::uint8_t{7}, {.fill = U'é', .width = 5}), "éééé7");
    // Three fill characters cannot be split evenly, and the odd one goes to the right.
    EXPECT_EQ(debug(std::uint8_t{7}, {.align = support::text::Align::center, .fill = U'*', .width = 4}), "*7**");
    // wider than the width: unchanged
    EXPECT_EQ(debug(std::uint32_t{123456}, {.width = 3}), "123456");
}

TEST(DebugOtherScalars, WidthAppliesToWordsNotToTexts) {
    EXPECT_EQ(debug(true), "true");
    EXPECT_EQ(debug(true, {.align = support::text::Align::right, .width = 7}), "   true");
    // A word with no alignment sits at the left, unlike a number.
    EXPECT_EQ(debug(false, {.width = 7}), "false  ");
    // The literal arrives as an array. Its conversion to const char* ranks above the one to bool,
    // so the text overload is chosen and not the bool one.
    EXPECT_EQ(debug("ab", {.width = 5}), "\"ab\"");
    EXPECT_EQ(debug(U'x', {.width = 3}), "'x'");
}

// ---------------------------------------------------------------------------------------
// Grammar, with small local types shaped like the system's identifiers and errors

struct NodeId {
    std::uint32_t index;
    std::uint32_t version;
    // Being a hidden friend, it is found through its argument's class; that is how the templates
    // in support::text reach a type declared in this unnamed namespace.
    friend void debug_fmt(Formatter& f, const NodeId& id) {
        // SlotKeyForm turns the two numbers into one field, 5v3; passing them separately would
        // give NodeId(5, 3).
        f.debug_tuple("NodeId").field(SlotKeyForm{id.index, id.version}).finish();
    }
};

struct ScalarDataTypeId {
    std::uint32_t value;
    friend void debug_fmt(Formatter& f, const ScalarDataTypeId& id) {
        f.debug_tuple("ScalarDataTypeId").field(id.value).finish();
    }
};

struct PinType {
    // Selects the form and which member is read: name for data, index for wildcard, neither for
    // flow and any.
    enum Kind { flow, data, wildcard, any } kind;
    std::string name;
    std::uint8_t index = 0;
    friend void debug_fmt(Formatter& f, const PinType& p) {
        switch (p.kind) {
            case flow: f.write_str("Flow"); break;
            case data: f.debug_tuple("Data").field(p.name).finish(); break;
            case wildcard: f.debug_tuple("Wildcard").field(p.index).finish(); break;
            case any: f.write_str("Any"); break;
        }
    }
};

// An error whose payload depends on kind: len is read for too_short, ch for both invalid kinds and
// sep for invalid_char alone.
struct IdentError {
    enum Kind { empty, too_short, invalid_first_char, invalid_char } kind;
    std::uint64_t len = 0;
    // char32_t rather than an integer type, so that the form is a quoted character: '9', not 57.
    char32_t ch = 0;
    char32_t sep = 0;
    friend void debug_fmt(Formatter& f, const IdentError& e) {
        switch (e.kind) {
            case empty: f.write_str("Empty"); break;
            case too_short: f.debug_struct("TooShort").field("min_len", e.len).finish(); break;
            case invalid_first_char: f.debug_tuple("InvalidFirstChar").field(e.ch).finish(); break;
            case invalid_char: f.debug_struct("InvalidChar").field("ch", e.ch).field("sep", e.sep).finish(); break;
        }
    }
};

struct DataAlreadyRegistered {
    ScalarDataTypeId id;
    std::string name;
    friend void debug_fmt(Formatter& f, const DataAlreadyRegistered& e) {
        f.debug_struct("DataAlreadyRegistered").field("id", e.id).field("name", e.name).finish();
    }
};

TEST(DebugGrammar, ShapesOfIdentifiersAndErrors) {
    EXPECT_EQ(debug(NodeId{5, 3}), "NodeId(5v3)");
    EXPECT_EQ(debug(PinType{PinType::data, "vec3"}), "Data(\"vec3\")");
    EXPECT_EQ(debug(PinType{PinType::wildcard, {}, 2}), "Wildcard(2)");
    EXPECT_EQ(debug(PinType{PinType::flow, {}}), "Flow");
    EXPECT_EQ(debug(IdentError{IdentError::invalid_first_char, 0, U'9'}), "InvalidFirstChar('9')");
    EXPECT_EQ(debug(IdentError{IdentError::too_short, 3}), "TooShort { min_len: 3 }");
    EXPECT_EQ(debug(IdentError{IdentError::invalid_char, 0, U'\'', U'/'}), "InvalidChar { ch: '\\'', sep: '/' }");
    EXPECT_EQ(debug(IdentError{IdentError::empty}), "Empty");
    EXPECT_EQ(debug(DataAlreadyRegistered{{12}, "vec3"}),
              "DataAlreadyRegistered { id: ScalarDataTypeId(12), name: \"vec3\" }");
    // Options given for the outer value reach the integer inside it.
    EXPECT_EQ(debug(ScalarDataTypeId{255}, hex_upper()), "ScalarDataTypeId(FF)");
    EXPECT_EQ(debug(std::vector<std::pair<NodeId, std::string>>{}), "[]");
    EXPECT_EQ(debug(std::vector<std::pair<NodeId, std::string>>{}, {.pretty = true}), "[]");
    EXPECT_EQ(debug(std::vector<std::pair<NodeId, std::string>>{{{1, 2}, "hi"}, {{3, 1}, "x"}}),
              "[(NodeId(1v2), \"hi\"), (NodeId(3v1), \"x\")]");
}

TEST(DebugGrammar, SlotKeyIgnoresPrettyAndHexadecimal) {
    EXPECT_EQ(debug(NodeId{5, 3}, {.pretty = true}), "NodeId(\n    5v3,\n)");
    // As an ordinary integer 255 would print as 0xff under these options; the key keeps 255v16.
    EXPECT_EQ(debug(NodeId{255, 16}, {.pretty = true, .hex_lower = true}), "NodeId(\n    255v16,\n)");
    EXPECT_EQ(debug(NodeId{255, 16}, {.hex_upper = true, .width = 10}), "NodeId(255v16)");
}

TEST(DebugGrammar, TuplesPairsAndOptions) {
    std::string out;
    Formatter f(out);
    // The comma marks a one-item tuple, since (5) alone would read as a bracketed value.
    f.debug_tuple("").field(std::uint8_t{5}).finish();
    EXPECT_EQ(out, "(5,)");
    out.clear();
    // With neither name nor fields, not even the parentheses are written.
    f.debug_tuple("").finish();
    EXPECT_EQ(out, "");
    EXPECT_EQ(debug(std::pair<int, const char*>{1, "a"}), "(1, \"a\")");
    EXPECT_EQ(debug(std::optional<std::uint8_t>{}), "None");
    EXPECT_EQ(debug(std::optional<std::optional<std::uint8_t>>{std::optional<std::uint8_t>{1}}), "Some(Some(1))");
    out.clear();
    Formatter pretty(out, {.pretty = true});
    pretty.debug_tuple("").field(std::uint8_t{5}).finish();
    EXPECT_EQ(out, "(\n    5,\n)");
}

// A record with every shape nested in it: lists, a pair, an option, an empty list, a map,
// a nested record holding a unit, a one-field tuple and a record without fields.
struct Inner {
    friend void debug_fmt(Formatter& f, const Inner&) {
        // field_with passes the lambda the Formatter it is working on, so options and depth carry
        // over to nested builders. Empty has no fields and prints as its bare name, without
        // braces.
        f.debug_struct("Inner")
            .field_with("a", [](Formatter& g) { g.write_str("Unit"); })
            .field_with("b", [](Formatter& g) { g.debug_tuple("Wrap").field(3u).finish(); })
            .field_with("z", [](Formatter& g) { g.debug_struct("Empty").finish(); })
            .finish();
    }
};

struct Rec {
    std::uint32_t x = 255;
    std::vector<std::int8_t> v{-1, 2};
    std::pair<std::uint32_t, std::string> t{7, "s\n"};
    std::optional<double> o = 1.0;
    std::vector<std::uint32_t> e;
    // std::map walks its keys in order, so k comes before l in the expected text whatever the
    // order written here.
    std::map<std::string, std::vector<std::uint8_t>> m{{"k", {1, 2}}, {"l", {}}};
    Inner n;
    char32_t c = U'\'';
    friend void debug_fmt(Formatter& f, const Rec& r) {
        f.debug_struct("Rec")
            .field("x", r.x)
            .field("v", r.v)
            .field("t", r.t)
            .field("o", r.o)
            .field("e", r.e)
            .field_with("m",
                        [&](Formatter& g) {
                            // debug.hpp has no debug_fmt for std::map, so the entries are fed to a
                            // map builder by hand.
                            auto map = g.debug_map();
                            for (const auto& [k, v] : r.m) map.entry(k, v);
                            map.finish();
                        })
            .field("n", r.n)
            .field("c", r.c)
            .finish();
    }
};

TEST(DebugGrammar, NestedRecordInEveryForm) {
    const Rec r;
    EXPECT_EQ(debug(r),
              "Rec { x: 255, v: [-1, 2], t: (7, \"s\\n\"), o: Some(1.0), e: [], m: {\"k\": [1, 2], \"l\": []}, "
              "n: Inner { a: Unit, b: Wrap(3), z: Empty }, c: '\\'' }");
    // Hexadecimal reaches the nested integers but not the float: Some(1.0) is unchanged, while -1
    // in the int8_t list becomes ff.
    EXPECT_EQ(debug(r, hex_lower()),
              "Rec { x: ff, v: [ff, 2], t: (7, \"s\\n\"), o: Some(1.0), e: [], m: {\"k\": [1, 2], \"l\": []}, "
              "n: Inner { a: Unit, b: Wrap(3), z: Empty }, c: '\\'' }");
    const char* pretty =
        "Rec {\n"
        "    x: 255,\n"
        "    v: [\n"
        "        -1,\n"
        "        2,\n"
        "    ],\n"
        "    t: (\n"
        "        7,\n"
        "        \"s\\n\",\n"
        "    ),\n"
        "    o: Some(\n"
        "        1.0,\n"
        "    ),\n"
        "    e: [],\n"
        "    m: {\n"
        "        \"k\": [\n"
        "            1,\n"
        "            2,\n"
        "        ],\n"
        "        \"l\": [],\n"
        "    },\n"
        "    n: Inner {\n"
        "        a: Unit,\n"
        "        b: Wrap(\n"
        "            3,\n"
        "        ),\n"
        "        z: Empty,\n"
        "    },\n"
        "    c: '\\'',\n"
        "}";
    // Depth adds up: the 1 under k lies inside the list, the map and the record, three levels, so
    // it gets twelve spaces.
    EXPECT_EQ(debug(r, {.pretty = true}), pretty);
    const char* pretty_hex =
        "Rec {\n"
        "    x: 0xFF,\n"
        "    v: [\n"
        "        0xFF,\n"
        "        0x2,\n"
        "    ],\n"
        "    t: (\n"
        "        0x7,\n"
        "        \"s\\n\",\n"
        "    ),\n"
        "    o: Some(\n"
        "        1.0,\n"
        "    ),\n"
        "    e: [],\n"
        "    m: {\n"
        "        \"k\": [\n"
        "            0x1,\n"
        "            0x2,\n"
        "        ],\n"
        "        \"l\": [],\n"
        "    },\n"
        "    n: Inner {\n"
        "        a: Unit,\n"
        "        b: Wrap(\n"
        "            0x3,\n"
        "        ),\n"
        "        z: Empty,\n"
        "    },\n"
        "    c: '\\'',\n"
        "}";
    EXPECT_EQ(debug(r, {.pretty = true, .hex_upper = true}), pretty_hex);
}

TEST(DebugGrammar, NumbersInsideCompositesArePaddedOneByOne) {
    // Width applies to the numbers one at a time; brackets and separators are not counted.
    EXPECT_EQ(debug(std::vector<std::uint8_t>{1, 2, 3}, {.zero_pad = true, .width = 3}), "[001, 002, 003]");
    EXPECT_EQ(debug(std::vector<std::uint8_t>{1, 2, 3}, {.pretty = true}), "[\n    1,\n    2,\n    3,\n]");
    EXPECT_EQ(debug(std::vector<std::uint8_t>{1, 2, 3}), "[1, 2, 3]");
}

TEST(DebugGrammar, TextWrittenInsideAPrettyValueIsIndentedLineByLine) {
    std::string out;
    Formatter f(out, {.pretty = true});
    // The lambda knows nothing of its depth; the Formatter sees the line feeds in its text and
    // puts four spaces before y.
    f.debug_struct("R").field_with("a", [](Formatter& g) { g.write_str("x\ny\n"); }).finish();
    // every line that starts inside the field, the empty one before the comma included, is indented
    EXPECT_EQ(out, "R {\n    a: x\n    y\n    ,\n}");
}

}  // namespace
