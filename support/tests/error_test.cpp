/*
 * Checks how an error carries its causes: wrapping puts a new message in front, the chain joins
 * the messages from the outermost inwards, and equality looks at all of them. A small parser
 * supplies one success and one failure for the context helpers, and a death test covers the fatal
 * exit.
 */
#include "support/error.hpp"

#include <gtest/gtest.h>

namespace support {
namespace {

Result<int> parse_port(std::string_view text) {
    if (text == "80") return 80;
    return fail(std::string("invalid port: ") + std::string(text));
}

TEST(Error, TextIsTheMessageAloneAndChainJoinsCauses) {
    Error inner("file not found: a.json");
    Error outer = inner.context("failed to load project");
    EXPECT_EQ(outer.message(), "failed to load project");
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->message(), "file not found: a.json");
    EXPECT_EQ(outer.chain(), "failed to load project: file not found: a.json");
    EXPECT_EQ(Error("x").chain(), "x");
    EXPECT_EQ(Error("x").cause(), nullptr);
}

TEST(Error, ContextWrapsOnlyFailures) {
    auto ok = context(parse_port("80"), "reading config");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 80);

    int built = 0;
    auto ok2 = with_context(parse_port("80"), [&] { ++built; return std::string("never"); });
    EXPECT_TRUE(ok2);
    EXPECT_EQ(built, 0) << "the context message is built only on failure";

    auto bad = with_context(parse_port("x"), [] { return std::string("reading config"); });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "reading config");
    EXPECT_EQ(bad.error().chain(), "reading config: invalid port: x");
}

TEST(Error, EqualityComparesWholeChain) {
    EXPECT_EQ(Error("a").context("b"), Error("a").context("b"));
    EXPECT_NE(Error("a").context("b"), Error("c").context("b"));
    // Both have the top message "b"; only the cause "a" tells them apart.
    EXPECT_NE(Error("b"), Error("a").context("b"));
}

TEST(FatalDeathTest, LogsAndAborts) {
    // The statement runs in a child process whose standard error must match this text, so the
    // abort does not end the test program.
    EXPECT_DEATH(fatal("node with name `math/add` already registered"),
                 "node with name `math/add` already registered");
}

}  // namespace
}  // namespace support
