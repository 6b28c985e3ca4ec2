// The streaming writer's own concerns: its order checks and nesting beyond the inline levels.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "support/json/write.hpp"

namespace support::json {
namespace {

namespace bj = boost::json;

TEST(WriteWriter, RecordWithoutTree) {
    std::string out;
    Writer w(out, Layout::pretty);
    w.begin_object();
    w.key("vantorelVersion").string("0.6.0");
    w.key("position").begin_array().f64(120.0).f32(0.1f).end_array();
    w.key("count").u64(0);
    w.key("offset").i64(-7);
    w.key("flag").boolean(false);
    w.key("label").null();
    w.key("operations").begin_array().end_array();
    w.key("meta").begin_object().end_object();
    EXPECT_FALSE(w.complete());
    w.end_object();
    EXPECT_TRUE(w.complete());
    EXPECT_EQ(w.depth(), 0U);
    EXPECT_EQ(out, R"({
  "vantorelVersion": "0.6.0",
  "position": [
    120.0,
    0.1
  ],
  "count": 0,
  "offset": -7,
  "flag": false,
  "label": null,
  "operations": [],
  "meta": {}
})");
}

// The writers append into the string's own room and grow it as they go: whatever the string held and however
// much room it had (inside the string, just filled, far more than needed), the text that comes out is what
// was there followed by exactly what was written, with nothing lost or left over at a growth.
TEST(WriteWriter, AppendsExactlyAcrossEveryGrowthOfTheString) {
    struct Start {
        std::size_t prefix;  // bytes already in the string
        std::size_t room;    // reserved beforehand (0: the string's own)
    };
    const Start starts[] = {{0, 0}, {1, 0}, {14, 0}, {15, 0}, {16, 0}, {29, 0}, {31, 0}, {40, 40}, {40, 41},
                            {100, 400}, {3, 1000}};
    for (const Start& start : starts) {
        for (const std::size_t count : {0, 1, 2, 5, 17, 64, 333}) {
            std::string out(start.prefix, 'p');
            out.reserve(start.room);
            bj::array values;
            std::string expected(start.prefix, 'p');
            expected += '[';
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint64_t v = (i * 2654435761U) % 100'000'007U;
                values.emplace_back(v);
                if (i > 0) expected += ',';
                expected += std::to_string(v);
            }
            expected += ']';
            write_json(out, values);
            ASSERT_EQ(out, expected) << "prefix " << start.prefix << ", room " << start.room << ", " << count;
            ASSERT_EQ(out.c_str()[out.size()], '\0');

            // Token by token, each append on the text before: a long string and numbers past each growth.
            std::string tokens(start.prefix, 'p');
            tokens.reserve(start.room);
            std::string tokens_expected(start.prefix, 'p');
            for (std::size_t i = 0; i < count; ++i) {
                append_u64(tokens, i);
                tokens_expected += std::to_string(i);
                const std::string text(i % 37, static_cast<char>('a' + i % 26));
                append_string(tokens, text);
                tokens_expected += '"' + text + '"';
            }
            ASSERT_EQ(tokens, tokens_expected) << "prefix " << start.prefix << ", room " << start.room << ", " << count;
        }
    }
}

// Arrays and objects in an irregular mix, far deeper than the inline kind bits: every
// close must still know which bracket it closes and whether a key is due.
TEST(WriteWriter, DeepNestingSpillsAndUnwinds) {
    constexpr int levels = 700;
    std::vector<bool> is_array(levels);
    std::mt19937 rng(7);
    for (int i = 0; i < levels; ++i) is_array[i] = (rng() & 1) != 0;

    bj::value tree = bj::value(1.5);
    for (int i = levels - 1; i >= 0; --i) {
        if (is_array[i]) {
            tree = bj::array{std::move(tree), bj::value(i)};
        } else {
            bj::object o;
            o["k"] = std::move(tree);
            o["after"] = i;
            tree = std::move(o);
        }
    }
    for (Layout layout : {Layout::compact, Layout::pretty}) {
        std::string streamed;
        Writer w(streamed, layout);
        // open every level, then close them with their trailing members
        for (int i = 0; i < levels; ++i) {
            if (is_array[i]) {
                w.begin_array();
            } else {
                w.begin_object();
                w.key("k");
            }
        }
        EXPECT_EQ(w.depth(), static_cast<std::uint32_t>(levels));
        w.f64(1.5);
        for (int i = levels - 1; i >= 0; --i) {
            if (is_array[i]) {
                w.i64(i).end_array();
            } else {
                w.key("after").i64(i).end_object();
            }
        }
        EXPECT_TRUE(w.complete());
        std::string whole;
        write_json(whole, tree, layout);
        EXPECT_EQ(streamed, whole);
    }
}

TEST(WriteWriterDeathTest, MisuseStopsTheProgram) {
    EXPECT_DEATH(
        {
            std::string out;
            Writer w(out);
            w.begin_object().u64(1);
        },
        "serialize_value called before serialize_key");
    EXPECT_DEATH(
        {
            std::string out;
            Writer w(out);
            w.begin_object().key("a").u64(1).begin_array();
        },
        "serialize_value called before serialize_key");
    EXPECT_DEATH(
        {
            std::string out;
            Writer w(out);
            w.begin_array().key("a");
        },
        "key outside an object");
    EXPECT_DEATH(
        {
            std::string out;
            Writer w(out);
            w.begin_object().key("a").key("b");
        },
        "key after a key without its value");
    EXPECT_DEATH(
        {
            std::string out;
            Writer w(out);
            w.begin_object().key("a").end_object();
        },
        "object closed after a key without its value");
    EXPECT_DEATH(
        {
            std::string out;
            Writer w(out);
            w.begin_array().end_object();
        },
        "end_object without an open object");
    EXPECT_DEATH(
        {
            std::string out;
            Writer w(out);
            w.end_array();
        },
        "end_array without an open array");
    EXPECT_DEATH(
        {
            std::string out;
            Writer w(out);
            w.u64(1).u64(2);
        },
        "a second top-level value");
}

}  // namespace
}  // namespace support::json
