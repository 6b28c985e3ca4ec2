// The JSON text parser: value kinds, strings, failures with their positions, depth,
// repeated keys, and agreement with an independent parser on generated documents.

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "support/json/parse.hpp"

namespace support::json {
namespace {

// Turns a parse into one string so that failures can be compared in a table. Text that parses
// gives "(parsed)", so a case that should have failed shows up as an ordinary mismatch instead of
// reading an error that is not there.
std::string error_of(std::string_view text) {
    auto v = parse(text);
    return v ? std::string("(parsed)") : v.error().message();
}

TEST(ParseTree, NumbersKeepTheirKind) {
    struct Case {
        const char* text;
        boost::json::kind kind;
        double value;  // compared as a double for every kind
    };
    const Case cases[] = {
        {"0", boost::json::kind::uint64, 0.0},
        {"42", boost::json::kind::uint64, 42.0},
        {"-1", boost::json::kind::int64, -1.0},
        {"1.0", boost::json::kind::double_, 1.0},
        {"1e2", boost::json::kind::double_, 100.0},
        {"1E+2", boost::json::kind::double_, 100.0},
        {"25e-1", boost::json::kind::double_, 2.5},
        {"-0.5", boost::json::kind::double_, -0.5},
        // integers beyond the 128-bit ranges (those within are wide integers: integer_test.cpp)
        {"340282366920938463463374607431768211456", boost::json::kind::double_, 3.402823669209385e38},
        {"-170141183460469231731687303715884105729", boost::json::kind::double_, -1.7014118346046923e38},
        {"2.5e-400", boost::json::kind::double_, 0.0},
        {"0.1", boost::json::kind::double_, 0.1},
        // correctly rounded: the halfway case between two doubles rounds to even
        {"9007199254740993", boost::json::kind::uint64, 9007199254740992.0},
        {"9007199254740993.0", boost::json::kind::double_, 9007199254740992.0},
        {"2.2250738585072011e-308", boost::json::kind::double_, 2.225073858507201e-308},
    };
    // Kind and value are checked apart because the value alone cannot tell 1 from 1.0. For
    // 9007199254740993, which is 2^53 + 1, the kind must stay uint64; it is to_number<double>()
    // that rounds it to 9007199254740992.
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error().message();
        EXPECT_EQ(v->kind(), c.kind) << c.text;
        EXPECT_EQ(v->to_number<double>(), c.value) << c.text;
    }
    // the ends of the integer ranges are exact
    EXPECT_EQ(parse("18446744073709551615")->get_uint64(), std::numeric_limits<std::uint64_t>::max());
    // Compared as integers, since a double has 53 bits of precision: -9223372036854775807 would
    // round to the same double as this bound and pass.
    EXPECT_EQ(parse("-9223372036854775808")->get_int64(), std::numeric_limits<std::int64_t>::min());
    // "-0" is the integer 0 (no fraction, no exponent); "-0.0" keeps its sign as a float
    auto integer_zero = parse("-0");
    // get_uint64() requires that the value already holds that kind, so the kind is asserted, not
    // merely expected, before the read. The same goes for the double below.
    ASSERT_TRUE(integer_zero->is_uint64());
    EXPECT_EQ(integer_zero->get_uint64(), 0u);
    auto negative_zero = parse("-0.0");
    ASSERT_TRUE(negative_zero->is_double());
    // -0.0 == 0.0 is true, so an equality check could not see a lost sign; the sign bit can.
    EXPECT_TRUE(std::signbit(negative_zero->get_double()));
}

TEST(ParseTree, StringsDecodeEscapesAndKeepUtf8) {
    struct Case {
        const char* text;
        // A std::string, not a C string, because one expected value is a single NUL byte, at which
        // a C string would end with length 0.
        std::string value;
    };
    // In the raw literals the backslashes reach the parser; the caf\xC3\xA9 row hands it the UTF-8
    // bytes themselves. The surrogate pair is worked out as 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600, whose UTF-8 form is F0 9F 98 80.
    const Case cases[] = {
        {R"("plain")", "plain"},
        {R"("")", ""},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("a\u0041\u00e9\u20ac")", "aA\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00!")", "\xF0\x9F\x98\x80!"},
        {R"("\u0000")", std::string(1, '\0')},
        {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {R"("x\ny" )", "x\ny"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error().message();
        ASSERT_TRUE(v->is_string()) << c.text;
        // Views compare length as well as bytes, so the NUL case passes only with exactly one
        // byte.
        EXPECT_EQ(std::string_view(v->get_string()), c.value) << c.text;
    }
}

TEST(ParseTree, StringBodiesStopAtEverySpecialByteWhateverItsOffset) {
    // string bodies are scanned several bytes at a time: put each byte that ends the fast
    // scan at every offset of a long run of plain bytes
    for (std::size_t run = 0; run < 20; ++run) {
        const std::string plain(run, 'a');
        // An ASSERT inside this lambda returns from the lambda alone, so after a failure the
        // remaining bodies and runs are still tried; the run in the message tells which length
        // broke.
        auto ok = [&](const std::string& body, const std::string& value) {
            auto v = parse("\"" + body + "\"");
            ASSERT_TRUE(v) << run << ": " << v.error().message();
            EXPECT_EQ(std::string_view(v->get_string()), value) << run;
        };
        ok(plain, plain);
        // Plain bytes stand on both sides of the escape, so the scan must not only stop there but
        // also take up again and lose nothing after it.
        ok(plain + "\\n" + plain, plain + "\n" + plain);
        ok(plain + "\xC3\xA9" + plain, plain + "\xC3\xA9" + plain);
        // 0x7E and 0x7F are the top of the ASCII range and count as plain: DEL lies above the
        // control characters that end at 0x1F and below 0x80, where multi-byte UTF-8 begins.
        ok(plain + "~\x7F" + plain, plain + "~\x7F" + plain);
        // The opening quote is column 1 and the run fills columns 2 to run + 1, so the bad byte is
        // at run + 2: with three plain bytes, at column 5.
        const std::string column = std::to_string(run + 2);
        EXPECT_EQ(error_of("\"" + plain + "\x1F" + plain + "\""),
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column);
        EXPECT_EQ(error_of("\"" + plain + "\xFF" + plain + "\""), "invalid unicode code point at line 1 column " + column);
        // At the end of input there is no offending byte to point at, so the column is that of the
        // last byte read: the quote plus the run.
        EXPECT_EQ(error_of("\"" + plain), "EOF while parsing a string at line 1 column " + std::to_string(run + 1));
    }
}

TEST(ParseTree, FailuresCarryLineAndColumn) {
    struct Case {
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"\n\n  x", "expected value at line 3 column 3"},
        {"[1, 2", "EOF while parsing a list at line 1 column 5"},
        {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[\n  1,\n  ]", "trailing comma at line 3 column 3"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"[nul]", "expected ident at line 1 column 5"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {".5", "expected value at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1e400]", "number out of range at line 1 column 7"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
        {"\"ok \xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},  // an encoded surrogate
        {"\"\xC3\"", "invalid unicode code point at line 1 column 2"},              // cut short
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},                    // no byte order mark
        {"{} x", "trailing characters at line 1 column 4"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{}\n\n]", "trailing characters at line 3 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(ParseTree, WhitespaceAroundTokens) {
    auto v = parse(" \t\r\n{ \"a\" :\n[ 1 ,\t2 ] , \"b\":{ } }\n\n ");
    ASSERT_TRUE(v) << v.error().message();
    // Boost's own parser reads 1 as an int64 where parse() gives a uint64. The comparison still
    // holds because Boost.JSON compares integers of the two kinds by number.
    EXPECT_EQ(*v, boost::json::parse(R"({"a":[1,2],"b":{}})"));
}

TEST(ParseTree, NestingLimit) {
    // 127 levels read, the 128th fails at its opening bracket
    auto nested = [](std::size_t depth, char open, char close) {
        std::string s;
        // An array level adds one byte before the next and an object level five, which is why the
        // same depth fails at different columns. For objects the 128th brace is at 127 * 5 + 1 =
        // 636.
        for (std::size_t i = 0; i < depth; ++i) s += open == '[' ? "[" : "{\"k\":";
        // The innermost 0 is a scalar and adds no level, so depth is exactly the number of
        // brackets.
        s += "0";
        s.append(depth, close);
        return s;
    };
    EXPECT_TRUE(parse(nested(127, '[', ']')));
    EXPECT_EQ(error_of(nested(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
    EXPECT_TRUE(parse(nested(127, '{', '}')));
    // the 128th "{" stands after 127 times {"k": (5 bytes each)
    EXPECT_EQ(error_of(nested(128, '{', '}')), "recursion limit exceeded at line 1 column 636");
    // width is unlimited
    std::string wide = "[";
    // More siblings than the limit allows levels: a depth count that was not given back at each
    // closing bracket would run out in this list. The last [] is added without a comma, which
    // would otherwise be a trailing comma, and makes the total 1001.
    for (int i = 0; i < 1000; ++i) wide += "[],";
    wide += "[]]";
    EXPECT_EQ(parse(wide)->get_array().size(), 1001u);
}

TEST(ParseTree, RepeatedKeyKeepsFirstPositionAndLastValue) {
    auto v = parse(R"({"a": 1, "b": 2, "a": {"x": 3}, "c": 4, "b": null})");
    ASSERT_TRUE(v) << v.error().message();
    const auto& obj = v->get_object();
    // Asserted because the iterator steps below would run past the end of a shorter object.
    ASSERT_EQ(obj.size(), 3u);
    auto it = obj.begin();
    EXPECT_EQ(it->key(), "a");
    EXPECT_EQ(it->value(), boost::json::parse(R"({"x":3})"));
    ++it;
    EXPECT_EQ(it->key(), "b");
    // A repeated key whose last value is null stays as a member holding null; null does not remove
    // it.
    EXPECT_TRUE(it->value().is_null());
    ++it;
    EXPECT_EQ(it->key(), "c");

    // the same in an object large enough to be indexed by hash
    std::string text = "{";
    // Forty distinct keys, k0 to k39, each with its comma, so that the repeated k5 can follow
    // directly as the forty-first member of the text.
    for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k5\":\"last\"}";
    auto big = parse(text);
    ASSERT_TRUE(big);
    ASSERT_EQ(big->get_object().size(), 40u);
    EXPECT_EQ((big->get_object().begin() + 5)->key(), "k5");
    EXPECT_EQ(big->get_object().at("k5"), "last");
    // Checks that the last key did not move. Boost's object::erase fills the gap with the last
    // element, so replacing k5 by erasing and inserting would bring k39 to position 5.
    EXPECT_EQ((big->get_object().begin() + 39)->key(), "k39");
}

// --- agreement with an independent parser

// Equal trees, integers compared by value whatever their signedness.
bool same_tree(const boost::json::value& a, const boost::json::value& b) {
    if (a.is_number() && b.is_number()) {
        // An integer and a double never match here, even with equal values: 1 and 1.0 are
        // different trees.
        if (a.is_double() != b.is_double()) return false;
        if (a.is_double()) return a.get_double() == b.get_double();
        if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
        if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
        // Reached only when one side is int64 and the other uint64, since the equal kinds have
        // returned above; s is then the signed one whichever side it came from.
        const auto& s = a.is_int64() ? a : b;
        const auto& u = a.is_int64() ? b : a;
        // The sign is tested before the cast: -1 as a uint64 is 18446744073709551615 and would
        // match that number.
        return s.get_int64() >= 0 && static_cast<std::uint64_t>(s.get_int64()) == u.get_uint64();
    }
    // Comes after the numbers, whose kinds may differ while the values agree. Past this line both
    // sides have one kind, which the get_ calls below rely on.
    if (a.kind() != b.kind()) return false;
    if (a.is_array()) {
        const auto &x = a.get_array(), &y = b.get_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!same_tree(x[i], y[i])) return false;
        return true;
    }
    if (a.is_object()) {
        const auto &x = a.get_object(), &y = b.get_object();
        if (x.size() != y.size()) return false;
        // Members are compared in order, which is stricter than Boost's equality of objects, where
        // order does not count. The sizes are equal, so j cannot pass the end of y.
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (i->key() != j->key() || !same_tree(i->value(), j->value())) return false;
        return true;
    }
    // Null, booleans and strings are left, and have no children to walk.
    return a == b;
}

// Random documents without repeated keys; floats with few digits so that any parser rounds
// them alike.
void generate(std::mt19937_64& rng, std::string& out, int depth) {
    // Gives 0 to n - 1; n must be above zero, since the remainder by zero is undefined.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    const char* spaces[] = {"", " ", "\n", "\t ", "\r\n  "};
    out += spaces[pick(5)];
    // Kinds 6 and 7 are the containers. Below depth 5 they are no longer drawn, which ends the
    // recursion and keeps a document to six nested containers, far from the limit of 127.
    const int kind = depth > 5 ? pick(6) : pick(8);
    switch (kind) {
    case 0: out += "null"; break;
    case 1: out += pick(2) ? "true" : "false"; break;
    // The cast makes draws with the top bit set negative. This and the next case stay within 64
    // bits, so the other parser also reads them as integers.
    case 2: out += std::to_string(static_cast<std::int64_t>(rng())); break;
    case 3: out += std::to_string(rng()); break;
    // At most five digits before the point and three after it, with an exponent from -10 to 9.
    // Draws of 123, 7 and 2 give 123.7e-8.
    case 4: out += std::to_string(pick(100000)) + "." + std::to_string(pick(1000)) + "e" + std::to_string(pick(20) - 10); break;
    case 5: {
        // A surrogate pair is one piece, so pieces in any order still make a valid string. The
        // pick(9) below must follow the number of pieces.
        const char* pieces[] = {"a", "\\n", "\\u00e9", "\xC3\xA9", "\\ud83d\\ude00", "\\\"", " ", "\\/", "z9"};
        out += '"';
        for (int i = pick(6); i > 0; --i) out += pieces[pick(9)];
        out += '"';
        break;
    }
    case 6: {
        out += '[';
        for (int i = 0, n = pick(5); i < n; ++i) {
            if (i) out += ',';
            generate(rng, out, depth + 1);
        }
        out += ']';
        break;
    }
    default: {
        out += '{';
        for (int i = 0, n = pick(5); i < n; ++i) {
            if (i) out += ',';
            // The index makes keys differ within one object, with or without the tab; the tab
            // sends some keys through escape decoding.
            out += "\"key" + std::to_string(i) + (pick(2) ? "\\t" : "") + "\":";
            generate(rng, out, depth + 1);
        }
        out += '}';
        break;
    }
    }
    out += spaces[pick(5)];
}

TEST(ParseTree, AgreesWithAnotherParserOnGeneratedDocuments) {
    // The seed is fixed and the engine's sequence is laid down by the standard, so a failing
    // document comes back on the next run of the same build.
    std::mt19937_64 rng(20240601);
    for (int i = 0; i < 500; ++i) {
        std::string text;
        generate(rng, text, 0);
        auto ours = parse(text);
        ASSERT_TRUE(ours) << text << "\n" << ours.error().message();
        EXPECT_TRUE(same_tree(*ours, boost::json::parse(text))) << text;
    }
}


// A value read before is taken by its text alone: only where the text at the reader begins
// with the whole text of an object, array or string, so that the bytes after it are not its.
TEST(TextReader, AcceptsATextReadBeforeOnlyWhereItEndsAValue) {
    struct Case {
        std::string_view text;
        std::string_view known;
        bool accepted;
    };
    const Case cases[] = {
        {R"({"a":1},2)", R"({"a":1})", true},
        {R"(  ["x",[]] )", R"(["x",[]])", true},  // after the whitespace the reader skips
        {R"("ab"c)", R"("ab")", true},
        {R"({"a":1 })", R"({"a":1})", false},  // other bytes, though the same value
        {R"({"a":2})", R"({"a":1})", false},
        {R"({"a")", R"({"a":1})", false},      // the text ends first
        {"123", "12", false},                  // a number could go on
        {"nullx", "null", false},              // and so could a literal
        {"true", "true", false},
        {R"({})", "", false},
    };
    for (const Case& c : cases) {
        TextReader r(c.text);
        (void)r.peek_token();
        // Taken after the peek, which has moved past leading whitespace. In the second case this
        // is 2, and accepting the 8 bytes of the known text must leave the reader at 10.
        const std::size_t before = r.offset();
        EXPECT_EQ(r.accept_text(c.known), c.accepted) << c.text << " / " << c.known;
        // A refusal must leave the reader where it was, so that the value can still be read in the
        // usual way.
        EXPECT_EQ(r.offset(), before + (c.accepted ? c.known.size() : 0)) << c.text << " / " << c.known;
    }

    // in a list, the second element taken by the text of the first, then the list goes on
    const std::string_view list = R"([{"k":[1,{"m":"\""}]},{"k":[1,{"m":"\""}]},3])";
    TextReader r(list);
    ASSERT_TRUE(r.enter());
    r.bump();
    bool first = true, more = false;
    ASSERT_TRUE(r.next_element(first, more) && more);
    const std::size_t start = r.offset();
    // Skipping measures the element: its text is what lies between the two offsets, here bytes 1
    // to 20. The escaped quote inside it must not be taken for the end of the string.
    ASSERT_TRUE(r.skip_value());
    const std::string_view known = list.substr(start, r.offset() - start);
    ASSERT_TRUE(r.next_element(first, more) && more);
    EXPECT_TRUE(r.accept_text(known));
    ASSERT_TRUE(r.next_element(first, more) && more);
    // The refused text must cost nothing: read_tree below reads the 3 from the same place.
    EXPECT_FALSE(r.accept_text(known)) << "3 is not the object";
    boost::json::value three;
    ASSERT_TRUE(r.read_tree(three));
    EXPECT_EQ(three, boost::json::value(3u));
    ASSERT_TRUE(r.next_element(first, more));
    EXPECT_FALSE(more);
    r.leave();
    EXPECT_TRUE(r.end_array());
    EXPECT_TRUE(r.finish());
}

}  // namespace
}  // namespace support::json
