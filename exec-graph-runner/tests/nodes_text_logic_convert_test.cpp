// The string, logic, literal and conversion nodes of the built-in catalogue, run by name:
// multi-byte UTF-8 text, Unicode white space, replacement rules, logic over variable input
// counts, saturating and parsing conversions, and the cast nodes.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "exec-graph-runner/tests/catalogue_fn_support.hpp"

namespace exec_graph_runner::registry::testing {
namespace {

using core::Value;

// Builds one input Value per literal, in argument order. Each literal is copied into a std::string
// first, so the Value holds text of its own type and not a bare pointer.
std::vector<Value> strings(std::initializer_list<const char*> xs) {
    std::vector<Value> out;
    for (const char* x : xs) out.push_back(Value::make(std::string(x)));
    return out;
}

// The replace rows fix three rules. Matches are taken left to right without overlap: in "aaa" the
// pair at 0 becomes "b" and the search goes on at 2, giving "ba". Replaced text is not searched
// again, so "aaaa" with "aa" to "a" ends as "aa" and not "a". An empty pattern matches before each
// code point and once at the end, so "ab" gives "-a-b-" and empty text gives a single "x"; a
// multi-byte character is never split.
TEST(StringNodes, TextResults) {
    const struct {
        const char* node;
        std::vector<const char*> inputs;
        const char* result;
    } cases[] = {
        {"string/trim", {"\u3000\t a b \t\u3000"}, "a b"},
        {"string/trim", {"\u0085 \u00A0"}, ""},
        {"string/trim", {"\u200B x"}, "\u200B x"},  // zero width space is no white space
        {"string/trim", {"\u180E"}, "\u180E"},
        {"string/trim", {"\u2000\u200A\u2028\u2029\u202F\u205F\u1680\v\f\r\nx"}, "x"},
        {"string/trim_start", {"\u00A0x "}, "x "},
        {"string/trim_end", {" x\u2029"}, " x"},
        {"string/trim_end", {"caf\u00e9"}, "caf\u00e9"},
        {"string/trim_end", {"\u00e9\u3000"}, "\u00e9"},
        {"string/replace", {"aaa", "aa", "b"}, "ba"},
        {"string/replace", {"aaaa", "aa", "a"}, "aa"},
        {"string/replace", {"ab", "", "-"}, "-a-b-"},
        {"string/replace", {"\u00e9\U0001F600", "", "|"}, "|\u00e9|\U0001F600|"},
        {"string/replace", {"", "", "x"}, "x"},
        {"string/replace", {"a.b.c", ".", "/"}, "a/b/c"},
        {"string/replace", {"h\u00e9llo", "\u00e9", "e"}, "hello"},
        {"string/replace", {"abc", "x", "y"}, "abc"},
        {"string/concat", {"a", "b", "\u00e9", ""}, "ab\u00e9"},
        {"string/concat", {"", ""}, ""},
        {"literal/string", {"\u00e9"}, "\u00e9"},
    };
    for (const auto& c : cases) {
        // Names the node and its inputs when a check fails, as many rows share one node name.
        SCOPED_TRACE(::testing::Message() << c.node << " " << ::testing::PrintToString(c.inputs));
        std::vector<Value> inputs;
        for (const char* s : c.inputs) inputs.push_back(Value::make(std::string(s)));
        // The type list must have one entry per input. Its length is taken from the row because
        // the row sizes differ: one for trim, three for replace, two or four for concat.
        const NodeRun run =
            run_node(c.node, std::move(inputs), std::vector<std::string_view>(c.inputs.size(), "string"), {"string"});
        // A failed run has no string to read, so the test stops here before the output is opened.
        // The rows after it are then not run either.
        ASSERT_EQ(run.error, "");
        EXPECT_EQ(run.outputs[0].get<std::string>(), c.result);
    }
}

// Byte length counts UTF-8 bytes and char count counts code points. U+1F600 followed by "a" is 4 +
// 1 = 5 bytes but 2 characters. An "e" with the combining accent U+0301 counts as 2, since code
// points are not merged into what a reader sees as one letter.
TEST(StringNodes, LengthsCountsAndContainment) {
    const struct {
        const char* node;
        std::vector<const char*> inputs;
        I count;
    } counts[] = {
        {"string/byte_length", {"\u00e9"}, 2},        {"string/char_count", {"\u00e9"}, 1},
        {"string/byte_length", {"\U0001F600a"}, 5},   {"string/char_count", {"\U0001F600a"}, 2},
        {"string/char_count", {"e\u0301"}, 2},        {"string/byte_length", {""}, 0},
        {"string/char_count", {""}, 0},
    };
    for (const auto& c : counts) {
        SCOPED_TRACE(c.node);
        const NodeRun run = run_node(c.node, strings({c.inputs[0]}), {"string"}, {"i64"});
        ASSERT_EQ(run.error, "");
        EXPECT_EQ(run.outputs[0].get<I>(), c.count);
    }
    // An empty needle is found in any haystack, the empty one included, while an empty haystack
    // holds no other needle. The "cb" row shows that the needle must occur as one run in order,
    // not just as a set of letters.
    const struct {
        const char* haystack;
        const char* needle;
        bool found;
    } contains[] = {{"abc", "", true}, {"", "a", false}, {"", "", true}, {"na\u00efve", "\u00ef", true},
                    {"abc", "cb", false}};
    for (const auto& c : contains) {
        const NodeRun run = run_node("string/contains", strings({c.haystack, c.needle}), {"string", "string"}, {"boolean"});
        ASSERT_EQ(run.error, "");
        EXPECT_EQ(run.outputs[0].get<bool>(), c.found) << c.haystack << " / " << c.needle;
    }
}

// A separator goes between neighbours, so n parts take n - 1 of them: one part gets none, no parts
// give empty text, and two empty parts still give one separator. Empty parts are therefore not
// skipped.
TEST(StringNodes, ConcatArrayJoinsWithTheSeparatorAndDocumentsItsDefault) {
    const struct {
        std::vector<std::string> parts;
        const char* separator;
        const char* result;
    } cases[] = {{{"x"}, ", ", "x"}, {{"x", "y"}, ", ", "x, y"}, {{}, "-", ""}, {{"", ""}, "\u00e9", "\u00e9"}};
    for (const auto& c : cases) {
        const NodeRun run =
            run_node("string/concat_array", {Value::make(core::Array<std::string>(c.parts)), Value::make(std::string(c.separator))},
                     {"array<string>", "string"}, {"string"});
        ASSERT_EQ(run.error, "");
        EXPECT_EQ(run.outputs[0].get<std::string>(), c.result);
    }
    // A separator of another type fails before anything is joined.
    const NodeRun bad = run_node("string/concat_array", {Value::make(core::Array<std::string>{"a"}), Value::make(I{1})},
                                 {"array<string>", "string"}, {"string"});
    EXPECT_EQ(bad.error, "invalid input type");
    // The output slot can still be indexed after a failed run, but it holds no value.
    EXPECT_FALSE(bad.outputs[0].has_value());

    // docs below is a reference reached through this view, so the view has to stay in scope until
    // the last check on it.
    const auto view = catalogue()->read();
    ASSERT_TRUE(view.has_value());
    const NodeDocs& docs = (*view)->node_entry("string/concat_array")->docs;
    // Stops the test before index 1 is read if the separator pin is not documented.
    ASSERT_EQ(docs.data_inputs.size(), 2u);
    EXPECT_EQ(docs.data_inputs[1].name, "Separator");
    EXPECT_EQ(docs.data_inputs[1].description, "The string used to separate each element.");
    ASSERT_TRUE(docs.data_inputs[1].default_value.has_value());
    // The default is held as a JSON value, so it is compared with a JSON string and not with plain
    // text. The earlier rows pass their separator explicitly; this is the check on the documented
    // default.
    EXPECT_EQ(docs.data_inputs[1].default_value->get(), boost::json::value(", "));
}

// With more than two inputs, xor means an odd number of trues: three trues give true, two give
// false. Nand and nor negate the result over the whole input list, not pair by pair: for {true,
// true, false} the and is false, so nand is true. The long and/or rows put the deciding value
// last, so a node that looked at just the first two inputs would fail them.
TEST(LogicNodes, EveryInputCounts) {
    const struct {
        const char* node;
        std::vector<bool> inputs;
        bool result;
    } cases[] = {
        {"logic/boolean/xor", {true, true, true}, true},   {"logic/boolean/xor", {true, true}, false},
        {"logic/boolean/xor", {false, false}, false},      {"logic/boolean/and", {true, true, true, false}, false},
        {"logic/boolean/and", {true, true, true}, true},   {"logic/boolean/or", {false, false, false, true}, true},
        {"logic/boolean/or", {false, false}, false},       {"logic/boolean/nor", {false, false}, true},
        {"logic/boolean/nor", {false, true}, false},       {"logic/boolean/nand", {true, true}, false},
        {"logic/boolean/nand", {true, true, false}, true}, {"logic/boolean/not", {true}, false},
        {"literal/boolean", {true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.node << " " << ::testing::PrintToString(c.inputs));
        std::vector<Value> inputs;
        // Spelling out bool, not auto, makes sure a plain bool reaches Value::make and not a
        // std::vector<bool> element proxy.
        for (bool b : c.inputs) inputs.push_back(Value::make(b));
        const NodeRun run = run_node(c.node, std::move(inputs), std::vector<std::string_view>(c.inputs.size(), "boolean"),
                                     {"boolean"});
        ASSERT_EQ(run.error, "");
        EXPECT_EQ(run.outputs[0].get<bool>(), c.result);
    }
    // Every input is read before the body runs: a bad last input fails even after a false.
    const NodeRun bad = run_node("logic/boolean/and", {Value::make(false), Value::make(true), Value::make(I{1})},
                                 {"boolean", "boolean", "boolean"}, {"boolean"});
    // The leading false already settles the and, yet the integer in the third place is still
    // reported. Reading inputs lazily would change this result.
    EXPECT_EQ(bad.error, "invalid input type");
}

// Float to integer cuts toward zero (-1.9 gives -1), clamps to the i64 range and maps NaN to 0.
// The bounds need care because kMax has no exact double: 9223372036854775808.0 is 2^63, one past
// kMax, and clamps, while 9223372036854774784.0 is the next double below it and converts exactly.
// In the other direction 9007199254740993, which is 2^53 + 1, lies halfway between two doubles and
// rounds to the even one, 2^53.
TEST(ConversionNodes, SaturatingAndExactConversions) {
    const struct {
        const char* node;
        Value input;
        const char* from;
        const char* to;
        Value result;
    } cases[] = {
        {"convert/integer/boolean", Value::make(I{0}), "i64", "boolean", Value::make(false)},
        {"convert/integer/boolean", Value::make(kMin), "i64", "boolean", Value::make(true)},
        {"convert/boolean/float", Value::make(true), "boolean", "f64", Value::make(1.0)},
        {"convert/boolean/float", Value::make(false), "boolean", "f64", Value::make(0.0)},
        {"convert/boolean/integer", Value::make(true), "boolean", "i64", Value::make(I{1})},
        {"convert/integer/float", Value::make(I{9007199254740993}), "i64", "f64", Value::make(9007199254740992.0)},
        {"convert/integer/float", Value::make(kMax), "i64", "f64", Value::make(9223372036854775808.0)},
        {"convert/float/integer", Value::make(-1.9), "f64", "i64", Value::make(I{-1})},
        {"convert/float/integer", Value::make(0.999), "f64", "i64", Value::make(I{0})},
        {"convert/float/integer", Value::make(1e30), "f64", "i64", Value::make(kMax)},
        {"convert/float/integer", Value::make(9223372036854775808.0), "f64", "i64", Value::make(kMax)},
        {"convert/float/integer", Value::make(9223372036854774784.0), "f64", "i64", Value::make(I{9223372036854774784})},
        {"convert/float/integer", Value::make(-9223372036854775808.0), "f64", "i64", Value::make(kMin)},
        {"convert/float/integer", Value::make(-1e30), "f64", "i64", Value::make(kMin)},
        {"convert/float/integer", Value::make(kInf), "f64", "i64", Value::make(kMax)},
        {"convert/float/integer", Value::make(-kInf), "f64", "i64", Value::make(kMin)},
        {"convert/float/integer", Value::make(std::nan("")), "f64", "i64", Value::make(I{0})},
        {"convert/float/integer", Value::make(-0.0), "f64", "i64", Value::make(I{0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        const NodeRun run = run_node(c.node, {c.input}, {c.from}, {c.to});
        ASSERT_EQ(run.error, "");
        // The type held by the expected value picks the comparison, with boolean as the fallback.
        // A row with a result type other than f64, i64 or boolean needs a branch of its own.
        if (const double* d = c.result.get_if<double>()) {
            // Comparing bits tells 0.0 from -0.0, which == would treat as equal; false must
            // convert to positive zero.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(run.outputs[0].get<double>()), std::bit_cast<std::uint64_t>(*d));
        } else if (const I* i = c.result.get_if<I>()) {
            EXPECT_EQ(run.outputs[0].get<I>(), *i);
        } else {
            EXPECT_EQ(run.outputs[0].get<bool>(), c.result.get<bool>());
        }
    }
}

// Accepted text is an optional single sign and then ASCII digits to the very end, with no spaces,
// underscores or prefix; leading zeros are fine. Empty text has its own message, while a lone sign
// counts as an invalid digit. The lowest i64 must parse although its magnitude,
// 9223372036854775808, is too large without the minus. An overflow is reported as soon as it
// happens: in "99999999999999999999x" the twentieth digit already exceeds the range, so the "x" is
// not reached.
TEST(ConversionNodes, ParsingIntegers) {
    const struct {
        const char* text;
        I value;
        // Rows that parse leave this empty. In rows that name an error, value is a filler that is
        // not compared.
        const char* error = "";
    } cases[] = {
        {"42", 42},
        {"+42", 42},
        {"-0", 0},
        {"007", 7},
        {"-9223372036854775808", kMin},
        {"9223372036854775807", kMax},
        {"", 0, "cannot parse integer from empty string"},
        {"+", 0, "invalid digit found in string"},
        {"-", 0, "invalid digit found in string"},
        {" 1", 0, "invalid digit found in string"},
        {"1 ", 0, "invalid digit found in string"},
        {"1_000", 0, "invalid digit found in string"},
        {"0x10", 0, "invalid digit found in string"},
        {"+-1", 0, "invalid digit found in string"},
        {"\u0661", 0, "invalid digit found in string"},
        {"9223372036854775808", 0, "number too large to fit in target type"},
        {"-9223372036854775809", 0, "number too small to fit in target type"},
        {"99999999999999999999x", 0, "number too large to fit in target type"},  // read left to right
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const NodeRun run = run_node("convert/string/integer", strings({c.text}), {"string"}, {"i64"});
        // Checked for each row, so a row that should parse also fails here if it reports an error.
        EXPECT_EQ(run.error, c.error);
        if (*c.error == '\0') {
            EXPECT_EQ(run.outputs[0].get<I>(), c.value);
        }
    }
}

// Digits may be missing on one side of the point but not on both, and an exponent needs at least
// one digit. The words for infinity and NaN match in any of the letter cases tried here, but not
// when cut short. Values out of range are no error: 1e400 becomes infinity and -1e-400 becomes
// -0.0. The long 179769... row lies just under the midpoint between the largest finite double and
// 2^1024, so correct rounding gives the finite value, not infinity.
TEST(ConversionNodes, ParsingFloats) {
    const struct {
        const char* text;
        double value;
        const char* error = "";
    } cases[] = {
        {"1e3", 1000.0},
        {"-inf", -kInf},
        {"INFINITY", kInf},
        {"+Inf", kInf},
        {"NaN", std::nan("")},
        {"+.5", 0.5},
        {"5.", 5.0},
        {"-0", -0.0},
        {"0.1", 0.1},
        {"2.5E-3", 0.0025},
        {"1e400", kInf},
        {"-1e400", -kInf},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"4.9e-324", 4.9e-324},
        {"179769313486231580793728971405301e276", 1.7976931348623157e308},
        {"", 0.0, "cannot parse float from empty string"},
        {"1.0x", 0.0, "invalid float literal"},
        {".", 0.0, "invalid float literal"},
        {"e5", 0.0, "invalid float literal"},
        {"1e", 0.0, "invalid float literal"},
        {"1e+", 0.0, "invalid float literal"},
        {" 1", 0.0, "invalid float literal"},
        {"infinit", 0.0, "invalid float literal"},
        {"1_0", 0.0, "invalid float literal"},
        {"0x1p3", 0.0, "invalid float literal"},
        {"--1", 0.0, "invalid float literal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const NodeRun run = run_node("convert/string/float", strings({c.text}), {"string"}, {"f64"});
        EXPECT_EQ(run.error, c.error);
        // After an expected error there is no output to read.
        if (*c.error != '\0') continue;
        const double got = run.outputs[0].get<double>();
        // NaN is unequal to itself and has many bit patterns, so just its kind is checked.
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(got));
        } else {
            // Bits are compared so that "-0" must keep its sign, and so that a result one rounding
            // step away fails.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(c.value)) << got;
        }
    }
}

// The declared pin types select the conversion while the node is built, and the value is looked at
// when it runs. An unsupported pair is therefore a build error, whereas a value that does not fit,
// such as 300 for u8 with its top of 255, is a run error.
TEST(ConversionNodes, CastNodesChooseTheirConversionWhenBuilt) {
    const NodeRun fits = run_node("convert/any/2", {Value::make(I{200})}, {"i64"}, {"u8"});
    ASSERT_EQ(fits.error, "");
    EXPECT_EQ(fits.outputs[0].get<std::uint8_t>(), 200);
    const NodeRun too_big = run_node("convert/any/2", {Value::make(I{300})}, {"i64"}, {"u8"});
    EXPECT_EQ(too_big.error, "out of range integral type conversion attempted");
    EXPECT_FALSE(too_big.outputs[0].has_value());

    // std::pair deduces const char* for both members here, so literals of different lengths still
    // give pairs of one type, as the braced list requires. Even the identity pair i64 to i64 has
    // no conversion, and neither does f64 to i64, which has its own node.
    for (auto [from, to] : {std::pair{"i64", "i64"}, std::pair{"string", "i64"}, std::pair{"f64", "i64"},
                            std::pair{"u32", "f64"}}) {
        for (const char* node : {"convert/any", "convert/any/2"}) {
            // The input is left unset on purpose. The build error has to win over the "input is
            // not set" that a supported pair reports further down.
            EXPECT_EQ(run_node(node, {Value()}, {from}, {to}).error, "build: conversion not implemented for those types")
                << node << " " << from << " -> " << to;
        }
    }

    const NodeRun legacy = run_node("convert/any", {Value::make(std::uint16_t{65535})}, {"u16"}, {"f32"});
    ASSERT_EQ(legacy.error, "");
    // 65535 needs 16 bits and a float holds 24 significant bits, so the result is exact and can be
    // compared with ==.
    EXPECT_EQ(legacy.outputs[0].get<float>(), 65535.0f);
    const NodeRun flag = run_node("convert/any/2", {Value::make(true)}, {"boolean"}, {"f64"});
    ASSERT_EQ(flag.error, "");
    EXPECT_EQ(flag.outputs[0].get<double>(), 1.0);

    const NodeRun unset = run_node("convert/any/2", {Value()}, {"i64"}, {"u8"});
    EXPECT_EQ(unset.error, "input is not set");
    EXPECT_FALSE(unset.outputs[0].has_value());
    // The value is an f64 on a pin declared i64. The conversion chosen for i64 refuses it and does
    // not cut 1.5 down to 1.
    const NodeRun wrong = run_node("convert/any/2", {Value::make(1.5)}, {"i64"}, {"u8"});
    EXPECT_EQ(wrong.error, "invalid type");
}

// Pins the public shape of both cast nodes. The first uses one and the same "any" pin type on both
// sides; the second uses single values with wildcard 0 in and wildcard 1 out, two separate
// numbers, so that the signature does not tie the output type to the input type.
TEST(ConversionNodes, CastNodeSignaturesAndDocs) {
    using exec_graph_toolbox::signature::PinContainer;
    using exec_graph_toolbox::signature::PinCount;
    using exec_graph_toolbox::signature::PinKind;
    using exec_graph_toolbox::signature::PinType;
    const auto view = catalogue()->read();
    ASSERT_TRUE(view.has_value());
    const Registry& r = **view;
    const PinType any{PinCount::one(), PinKind::any(), false, PinContainer::Any};
    EXPECT_EQ(r.get_node("convert/any")->signature(r), node::Signature{}.input_pin(any).output_pin(any));
    EXPECT_EQ(r.get_node("convert/any/2")->signature(r),
              node::Signature{}
                  .input_pin(PinType{PinCount::one(), PinKind::wildcard(0), false, PinContainer::Single})
                  .output_pin(PinType{PinCount::one(), PinKind::wildcard(1), false, PinContainer::Single}));
    const NodeDocs& legacy = r.node_entry("convert/any")->docs;
    // Guards the index reads below. The input pin of this node is documented with an empty name,
    // which is expected and not a gap in the data.
    ASSERT_EQ(legacy.data_inputs.size(), 1u);
    EXPECT_EQ(legacy.data_inputs[0].name, "");
    EXPECT_EQ(legacy.data_inputs[0].description, "Input data.");
    EXPECT_EQ(legacy.data_outputs[0].description, "Output data.");
    const NodeDocs& current = r.node_entry("convert/any/2")->docs;
    EXPECT_EQ(current.data_inputs[0].name, "In");
    EXPECT_EQ(current.data_outputs[0].name, "Out");
    // The two nodes differ in pin names but must keep the same help text, so an edit to one has to
    // be made to the other.
    EXPECT_EQ(current.help_text, legacy.help_text);
}

}  // namespace
}  // namespace exec_graph_runner::registry::testing
