// The streaming writer's own concerns: its order checks and nesting beyond the inline levels.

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
