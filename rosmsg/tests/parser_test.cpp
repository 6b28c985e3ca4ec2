// The .msg and .srv text parser, literals and defaults.

#include <cmath>

#include <gtest/gtest.h>

#include "rosmsg/lib.hpp"

namespace rosmsg {
namespace {

using Strings = std::vector<std::string>;

// Checks the text parser from whole .msg and .srv texts down to single literals and array
// defaults, comparing records and exact error texts. Texts that must parse go mostly through
// msg(), and texts that must fail through msg_error(); both fix the package to "pkg" and the
// message to "Msg", which is why a bare "Point" comes back as "pkg/Point". On the wrong outcome
// each records a failure and returns an empty value. primitive() and array_default() narrow the
// view to one literal type or one list default.
MessageDefinition msg(std::string_view text) {
    auto m = parse_msg_text("pkg", "Msg", text);
    if (!m) ADD_FAILURE() << "parse failed: " << m.error().message();
    return m ? *m : MessageDefinition{};
}

std::string msg_error(std::string_view text) {
    auto m = parse_msg_text("pkg", "Msg", text);
    if (m) {
        // ADD_FAILURE instead of an ASSERT macro, because fatal assertions need a function that
        // returns void.
        ADD_FAILURE() << "parse succeeded: " << text;
        return {};
    }
    return m.error().message();
}

TEST(RosmsgParse, EmptyAndCommentOnlyTexts) {
    const MessageDefinition empty = msg("");
    EXPECT_TRUE(empty.fields.empty());
    EXPECT_TRUE(empty.constants.empty());
    EXPECT_TRUE(empty.comments.empty());
    EXPECT_EQ(empty.own_type, (BaseType{std::nullopt, "Msg", "pkg"}));

    // The whole run of leading "#" is removed, not just one, while the blank after it is kept. The
    // lone "#" gives an empty comment line, which is dropped at the end.
    EXPECT_EQ(msg("# a word\n## two\n#\n").comments, (Strings{" a word", " two"}));
    // header lines keep their "\r"
    EXPECT_EQ(msg("# a\r\n# b\r\n").comments, (Strings{" a\r", " b\r"}));
}

TEST(RosmsgParse, FieldsConstantsAndComments) {
    // The empty line ends the header, so the next comment belongs to nothing. Later comment lines
    // go to the latest element, be it a field or a constant, even when they are indented.
    const MessageDefinition m = msg(
        "# header\n"
        "\n"
        "# dropped: no element yet\n"
        "int32 x  # first ## kept # too\n"
        "  # appended to x\n"
        "uint8 MAX = 7\n"
        "# appended to MAX\n"
        "string<=4 name \"ab\"\n"
        "Point[<=2] pts\n"
        "float64\tratio\t0.5\r\n");
    EXPECT_EQ(m.comments, (Strings{" header"}));
    ASSERT_EQ(m.fields.size(), 4u);
    ASSERT_EQ(m.constants.size(), 1u);
    EXPECT_EQ(m.fields[0].name, "x");
    // Only the first "#" splits the line; later ones are part of the comment.
    EXPECT_EQ(m.fields[0].comments, (Strings{" first ## kept # too", " appended to x"}));
    EXPECT_EQ(m.constants[0].name, "MAX");
    EXPECT_EQ(m.constants[0].type_name, "uint8");
    // Variant equality compares the alternative as well as the number, so the value must be stored
    // as std::uint8_t; a 7 held as std::int32_t would not match.
    EXPECT_EQ(m.constants[0].value, PrimitiveValue(std::uint8_t{7}));
    EXPECT_EQ(m.constants[0].comments, (Strings{" appended to MAX"}));
    EXPECT_EQ(m.fields[1].default_value, DefaultValue(PrimitiveValue(std::string("ab"))));
    EXPECT_EQ(to_string(m.fields[2].type), "pkg/Point[<=2]");
    // monostate stands for no default at all, which differs from an empty list.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(m.fields[2].default_value));
    // TABs separate words like blanks
    EXPECT_EQ(m.fields[3].default_value, DefaultValue(PrimitiveValue(0.5)));
}

TEST(RosmsgParse, LineErrors) {
    // A leading blank makes the type token empty, so " int32 x" fails on the name and " int32 X=1"
    // on the constant type ''. Any "=" makes the line a constant: "int32 x 1=2" gets the name "x
    // 1", not a field with a default. "time" and "duration" pass as primitive names but have no
    // literal form, hence their different error.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"int32", "invalid line: int32"},
        {"int32   ", "invalid line: int32"},
        {"int32 # c", "invalid line: int32"},
        {" int32 x", "name must not be empty"},
        {"\tint32 x", "name must not be empty"},
        {" int32 X=1", "the constant type '' must be a primitive type"},
        {"int32 x 1=2", "the first character of 'x 1' must be uppercase"},
        {"int32[] X=1", "the constant type 'int32[]' must be a primitive type"},
        {"string<=3 X=a", "the constant type 'string<=3' must be a primitive type"},
        {"time T=1", "unknown primitive type 'time'"},
        {"duration D=1", "unknown primitive type 'duration'"},
        {"int32 Bad", "the first character of 'Bad' must be alpha"},
        {"int32 bAd", "invalid character 'A' in 'bAd', must be lowercase, numeric, or underscore"},
        {"int32 x 1.5", "value '1.5' must be a valid integer value >= -2147483648 and <= 2147483647"},
        {"Point p 1", "parsing string values into type 'pkg/Point' is not supported"},
        {"Point[] p [1]", "parsing string values into type 'pkg/Point[]' is not supported"},
        {"int32[] a 1", "array value must start with '[' and end with ']'"},
        {"bad/msg/X x", "invalid resource name: bad/msg/X"},
    };
    for (auto [text, error] : cases) EXPECT_EQ(msg_error(text), error) << text;
    // a "#" inside a quoted default starts a comment
    const MessageDefinition hash = msg("string s \"a#b\"");
    // The line is cut at "#" before quotes are looked at. That leaves "a with no closing quote, so
    // the text counts as unquoted and keeps its opening quote.
    EXPECT_EQ(hash.fields[0].default_value, DefaultValue(PrimitiveValue(std::string("\"a"))));
    EXPECT_EQ(hash.fields[0].comments, (Strings{"b\""}));
    // the message name is checked last, after the lines
    EXPECT_EQ(parse_msg_text("pkg", "bad", "int32 x").error().message(),
              "the first character of 'bad' must be uppercase");
    // Both the name and the line are bad here, and the line error wins, which fixes the order of
    // the checks.
    EXPECT_EQ(parse_msg_text("pkg", "bad", "int32").error().message(), "invalid line: int32");
}

TEST(RosmsgParse, CrLfLinesParseLikeLf) {
    const MessageDefinition lf = msg("int32 a 1\nstring B = x\n");
    const MessageDefinition crlf = msg("int32 a 1\r\nstring B = x\r\n");
    // Compares whole records, so a "\r" left in the string constant "x" would show. The texts have
    // no header comments, since those keep their "\r" and would make the records differ.
    EXPECT_EQ(lf, crlf);
}

TEST(RosmsgParse, Services) {
    auto s = parse_srv_text("pkg", "AddTwo", "# req\nint64 a\nint64 b\n---\nint64 sum\n");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->package, "pkg");
    EXPECT_EQ(s->name, "AddTwo");
    // The suffix is added to the service name before the half is parsed, and own_type carries the
    // suffixed name too.
    EXPECT_EQ(s->request.name, "AddTwo_Request");
    EXPECT_EQ(s->response.name, "AddTwo_Response");
    EXPECT_EQ(s->request.own_type, (BaseType{std::nullopt, "AddTwo_Request", "pkg"}));
    EXPECT_EQ(s->request.comments, (Strings{" req"}));
    EXPECT_EQ(s->request.fields.size(), 2u);
    EXPECT_EQ(s->response.fields.size(), 1u);

    auto first = parse_srv_text("pkg", "Ping", "---\nbool ok");
    ASSERT_TRUE(first);
    // A separator on the first line is valid and gives a request without fields.
    EXPECT_TRUE(first->request.fields.empty());

    EXPECT_EQ(parse_srv_text("pkg", "S", "int32 a\n").error().message(),
              "Could not find separator '---' between request and response");
    // The separator must match byte for byte, so with CRLF line ends "---\r" does not count and
    // the text has none.
    EXPECT_EQ(parse_srv_text("pkg", "S", "int32 a\r\n---\r\nint32 b\r\n").error().message(),
              "Could not find separator '---' between request and response");
    EXPECT_EQ(parse_srv_text("pkg", "S", "---\n---\n").error().message(),
              "Could not find unique separator '---' between request and response");
    // An error in either half comes back as it is, with no mention of which half failed.
    EXPECT_EQ(parse_srv_text("pkg", "S", "---\nint32\n").error().message(), "invalid line: int32");
    // The checked name is "s_Request"; its suffix is removed before the check, so the message
    // shows just 's'.
    EXPECT_EQ(parse_srv_text("pkg", "s", "---\n").error().message(), "the first character of 's' must be uppercase");
    // "--- " with a trailing blank is not a separator, so only the lines at indexes 1 and 3 are
    // found.
    EXPECT_EQ(find_separator_lines({"a", "---", "--- ", "---"}), (std::vector<std::size_t>{1, 3}));
}

// Dereferences the result unchecked, so the name must parse without a context package: primitives
// and bounded strings do, a bare message name does not.
FieldType primitive(std::string_view name) { return *parse_array_suffix(name, std::nullopt); }

struct LiteralCase {
    std::string_view type;
    std::string_view text;
    // The C++ type written in a row picks the variant alternative, so float32 rows need 1.0f and
    // float64 rows 0.5 to compare equal.
    std::optional<PrimitiveValue> value;  // nullopt: fails with `error`
    std::string_view error;
};

// Integers allow a leading "+", but unsigned types refuse any "-", even "-0", and blanks, hex, "_"
// and exponents fail. Floats that are out of range do not fail: "1e39" exceeds the float32 maximum
// of about 3.4e38 and becomes infinity, and "1e-50" becomes 0. Since -0.0 == 0.0, the "-1e-400"
// row checks the value but not its sign.
TEST(RosmsgLiterals, Table) {
    // Holds just the end of the message; the loop puts the quoted input text in front of it.
    const std::string_view u8_error = "must be a valid integer value >= 0 and <= 255";
    // Escapes are undone only inside matching quotes, so the unquoted "plain \\n text" keeps its
    // backslash. A single quote character cannot both open and close, so it stays as text. In
    // "ab\" the last quote is escaped and closes nothing, hence the error. The bound of string<=3
    // counts bytes, not characters: two times C3 A9 is 4 bytes and fails, while 'abc' is 3 once
    // its quotes are gone.
    const LiteralCase cases[] = {
        {"bool", "true", true, ""},
        {"bool", "TRUE", true, ""},
        {"bool", "1", true, ""},
        {"bool", "False", false, ""},
        {"bool", "0", false, ""},
        {"bool", "yes", std::nullopt, "value 'yes' must be either 'true' / '1' or 'false' / '0'"},
        {"byte", "255", std::uint8_t{255}, ""},
        {"char", "+7", std::uint8_t{7}, ""},
        {"uint8", "-0", std::nullopt, u8_error},
        {"uint8", "+", std::nullopt, u8_error},
        {"uint8", "256", std::nullopt, u8_error},
        {"uint8", " 1", std::nullopt, u8_error},
        {"uint8", "0x1", std::nullopt, u8_error},
        {"uint8", "1_0", std::nullopt, u8_error},
        {"uint8", "1e2", std::nullopt, u8_error},
        {"int8", "-128", std::int8_t{-128}, ""},
        {"int8", "128", std::nullopt, "value '128' must be a valid integer value >= -128 and <= 127"},
        {"int8", "-", std::nullopt, "value '-' must be a valid integer value >= -128 and <= 127"},
        {"int16", "-32768", std::int16_t{-32768}, ""},
        {"uint16", "65535", std::uint16_t{65535}, ""},
        {"int32", "2147483647", std::int32_t{2147483647}, ""},
        {"uint32", "4294967296", std::nullopt, "value '4294967296' must be a valid integer value >= 0 and <= 4294967295"},
        {"int64", "-9223372036854775808", std::int64_t{INT64_MIN}, ""},
        {"int64", "9223372036854775808", std::nullopt,
         "value '9223372036854775808' must be a valid integer value >= -9223372036854775808 and <= 9223372036854775807"},
        {"uint64", "18446744073709551615", std::uint64_t{UINT64_MAX}, ""},
        {"uint64", "18446744073709551616", std::nullopt,
         "value '18446744073709551616' must be a valid integer value >= 0 and <= 18446744073709551615"},
        {"float32", "1", 1.0f, ""},
        {"float32", "1e3", 1000.0f, ""},
        {"float32", "-inf", -INFINITY, ""},
        {"float32", "0.1", 0.1f, ""},
        {"float32", "1e39", INFINITY, ""},
        {"float32", "1e-50", 0.0f, ""},
        {"float64", ".5", 0.5, ""},
        {"float64", "5.", 5.0, ""},
        {"float64", "+2E-2", 0.02, ""},
        {"float64", "Infinity", double(INFINITY), ""},
        {"float64", "1e400", double(INFINITY), ""},
        {"float64", "-1e-400", -0.0, ""},
        {"float64", "1,5", std::nullopt, "value '1,5' must be a floating point number using '.' as the separator"},
        {"float32", "0x1", std::nullopt, "value '0x1' must be a floating point number using '.' as the separator"},
        {"float64", ".", std::nullopt, "value '.' must be a floating point number using '.' as the separator"},
        {"float64", "1e", std::nullopt, "value '1e' must be a floating point number using '.' as the separator"},
        {"float64", "", std::nullopt, "value '' must be a floating point number using '.' as the separator"},
        {"string", "plain \\n text", std::string("plain \\n text"), ""},
        {"string", "  \"quoted\"  ", std::string("quoted"), ""},
        {"string", "'it\\'s'", std::string("it's"), ""},
        {"string", "\"a\\\\b\"", std::string("a\\b"), ""},
        {"string", "\"in\"side\"", std::string("in\"side"), ""},
        {"string", "\"", std::string("\""), ""},
        {"string", "\"ab\\\"", std::nullopt, "string inner quotes not properly escaped"},
        {"wstring", "'x'", std::string("x"), ""},
        {"string<=3", "\xC3\xA9\xC3\xA9", std::nullopt, "string must not exceed the maximum length of 3 characters"},
        {"string<=3", "'abc'", std::string("abc"), ""},
        {"time", "1", std::nullopt, "unknown primitive type 'time'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::string(c.text));
        auto v = parse_primitive_value(primitive(c.type), c.text);
        if (c.value) {
            ASSERT_TRUE(v) << v.error().message();
            EXPECT_EQ(*v, *c.value);
        } else {
            ASSERT_FALSE(v);
            // Rows that use the shorthand get the full message rebuilt from their own text; the
            // others hold it complete.
            if (c.error == u8_error) EXPECT_EQ(v.error().message(), "value '" + std::string(c.text) + "' " + std::string(u8_error));
            else EXPECT_EQ(v.error().message(), c.error);
        }
    }
    auto nan = parse_primitive_value(primitive("float32"), "NaN");
    ASSERT_TRUE(nan);
    // NaN is not equal to itself, so it cannot be a table row compared with EXPECT_EQ.
    EXPECT_TRUE(std::isnan(std::get<float>(*nan)));
    // "1" is a valid int32 literal, so this error comes from the type alone.
    EXPECT_EQ(parse_primitive_value(*parse_array_suffix("int32[]", std::nullopt), "1").error().message(),
              "the passed type must be a non-array primitive type");
    EXPECT_EQ(parse_primitive_value(*parse_array_suffix("P", "p"), "1").error().message(),
              "the passed type must be a non-array primitive type");
}

std::vector<PrimitiveValue> array_default(std::string_view line) {
    const MessageDefinition m = msg(line);
    // msg() has already recorded the failure when a parse fails, so the empty list needs no second
    // report.
    if (m.fields.empty()) return {};
    const auto* list = std::get_if<std::vector<PrimitiveValue>>(&m.fields[0].default_value);
    // An empty list is also a valid default, so a missing one has to be reported here; the return
    // value could not tell them apart.
    if (list == nullptr) ADD_FAILURE() << "no list default";
    return list ? *list : std::vector<PrimitiveValue>{};
}

TEST(RosmsgArrayDefaults, Values) {
    using V = std::vector<PrimitiveValue>;
    // Blanks around an element are trimmed before it is read as a literal, which does not accept
    // them itself.
    EXPECT_EQ(array_default("int32[] a [1, -2,+3]"),
              (V{std::int32_t{1}, std::int32_t{-2}, std::int32_t{3}}));
    // For strings "[]" is a list of zero elements. For other types the empty text counts as one
    // empty element, as the error table shows for int32.
    EXPECT_EQ(array_default("string[] s []"), V{});
    EXPECT_EQ(array_default("wstring[] s []"), V{});
    // Commas inside quotes do not split, and the escaped quote in 'c\'d' does not end the element.
    // Unquoted elements lose their outer blanks but keep inner ones.
    EXPECT_EQ(array_default("string[] s [\"a, b\", 'c\\'d', e f ,g]"),
              (V{std::string("a, b"), std::string("c'd"), std::string("e f"), std::string("g")}));
    // bounded string arrays do not check their elements against the bound
    EXPECT_EQ(array_default("string<=1[] s [abc]"), (V{std::string("abc")}));
    // With "<=3" fewer elements are fine, whereas "[2]" below needs exactly two.
    EXPECT_EQ(array_default("bool[<=3] b [true, 0]"), (V{true, false}));
    EXPECT_EQ(array_default("float32[2] f [1, 2.5]"), (V{1.0f, 2.5f}));
}

TEST(RosmsgArrayDefaults, Errors) {
    // The count is checked before the elements: "int32[3] a []" reports 1 element, the empty one,
    // and not that element 0 is invalid. String lists use their own splitter, whose errors quote
    // the rest of the text from the stray comma or bad quote on, so "[a, , b]" reports ', b'.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"int32[] a []", "element 0 is invalid"},
        {"int32[3] a []", "array must have exactly 3 elements, not 1"},
        {"int32[3] a [1, 2]", "array must have exactly 3 elements, not 2"},
        {"int32[<=1] a [1, 2]", "array must have not more than 1 elements, not 2"},
        {"int32[] a [1,,3]", "element 1 is invalid"},
        {"int32[] a [1, x]", "element 1 is invalid"},
        {"int32[] a 1, 2]", "array value must start with '[' and end with ']'"},
        {"string[] s [, a]", "unexpected ',' at beginning of ', a'"},
        {"string[] s [a, , b]", "unexpected ',' at beginning of ', b'"},
        {"string[] s ['a, b]", "string ''a, b' incorrectly quoted"},
        {"string[] s [\"a\\\"]", "string '\"a\\\"' incorrectly quoted"},
    };
    for (auto [text, error] : cases) EXPECT_EQ(msg_error(text), error) << text;
    // the element error keeps its cause
    auto bad = parse_msg_text("pkg", "Msg", "uint8[] a [1, 300]");
    ASSERT_FALSE(bad);
    // Fatal, since the next line dereferences the cause.
    ASSERT_NE(bad.error().cause(), nullptr);
    EXPECT_EQ(bad.error().cause()->message(), "value '300' must be a valid integer value >= 0 and <= 255");
    // chain() joins the outer message and its cause with ": ", while message() alone gives just
    // "element 1 is invalid".
    EXPECT_EQ(bad.error().chain(),
              "element 1 is invalid: value '300' must be a valid integer value >= 0 and <= 255");
}

TEST(RosmsgArrayDefaults, ScalarDefaultsAndConstantValues) {
    const MessageDefinition m = msg(
        "string S1 = hello world  \n"
        "string S2 = 'quoted' \n"
        "float64 PI = 3.14159\n"
        "int8 NEG = -5\n"
        "byte B = 200\n"
        "bool flag True\n");
    ASSERT_EQ(m.constants.size(), 5u);
    // Trailing blanks are trimmed, and the inner blank stays because everything after "=" is the
    // value.
    EXPECT_EQ(m.constants[0].value, PrimitiveValue(std::string("hello world")));
    EXPECT_EQ(m.constants[1].value, PrimitiveValue(std::string("quoted")));
    EXPECT_EQ(m.constants[2].value, PrimitiveValue(3.14159));
    EXPECT_EQ(m.constants[3].value, PrimitiveValue(std::int8_t{-5}));
    // byte is unsigned here, so 200 fits; as a signed 8-bit value it would be out of range.
    EXPECT_EQ(m.constants[4].value, PrimitiveValue(std::uint8_t{200}));
    EXPECT_EQ(m.fields[0].default_value, DefaultValue(PrimitiveValue(true)));
}

// A byte that is not UTF-8 appears in the error as U+FFFD, the bytes EF BF BD, while the quoted
// name keeps the raw FF.
TEST(RosmsgParse, UnicodeWhiteSpaceAndBadBytes) {
    // U+00A0 at the end of a line is trimmed like a blank
    const MessageDefinition m = msg("int32 x 5\xC2\xA0\n");
    // U+00A0 takes two bytes, C2 A0. Left in place, they would be part of the default text and "5"
    // would no longer read as an integer.
    EXPECT_EQ(m.fields[0].default_value, DefaultValue(PrimitiveValue(std::int32_t{5})));
    // bytes that are not UTF-8 fail as characters, never crash
    EXPECT_EQ(msg_error("int32 a\xFF"), "invalid character '\xEF\xBF\xBD' in 'a\xFF', must be lowercase, numeric, or underscore");
}

}  // namespace
}  // namespace rosmsg
