// What peers can put in the log: the text of every record escaped where it is written, and the
// lines about one peer limited per interval with a count of those held back.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log.hpp"
#include "support/log_limit.hpp"
#include "support/tests/log_capture.hpp"

namespace support::log {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

TEST(LogEscaping, ControlCharactersOfAnyRecordAreEscapedAndOrdinaryTextStaysExact) {
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"failed to parse command: {\"tag\":1}", "failed to parse command: {\"tag\":1}"},
        {"two\nlines\tand a tab", "two\nlines\tand a tab"},
        {"crlf\r\nkept", "crlf\r\nkept"},
        {"clear \x1b[2J screen", "clear \\u{1b}[2J screen"},
        {"bell\x07 back\b cr\r del\x7f", "bell\\u{7} back\\u{8} cr\\u{d} del\\u{7f}"},
        {"c1 \xc2\x9b csi", "c1 \\u{9b} csi"},
        {"not utf-8 \xff\xfe", "not utf-8 \\xff\\xfe"},
        {"10µs … ü", "10µs … ü"},
        {"already \\u{1b} escaped", "already \\u{1b} escaped"},
    };
    LogCapture logs("info");
    for (const Case& c : cases) warn("peer", "{}", c.text);
    std::vector<std::string> written;
    for (const auto& r : logs.records()) written.push_back(r.message);
    // Must hold before the loop, which uses the index of a record to find its case.
    ASSERT_EQ(written.size(), std::size(cases));
    for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i], cases[i].written) << i;
}

TEST(LogEscaping, TheLineKeepsItsOwnColourCodes) {
    std::vector<std::string> lines;
    // Colour is switched on here, unlike in LogCapture, and the writer keeps the whole line
    // instead of the message alone.
    install(Filter::with_default(Level::info), true);
    set_writer([&](Level, std::string_view line) { lines.emplace_back(line); });
    error("peer", "says {}", "\x1b[31mred");
    // The writer refers to the local `lines`, so it is removed before an assertion can return from
    // the test.
    set_writer({});
    install(Filter::with_default(Level::info), false);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\x1b[31mERROR"), std::string::npos);
    EXPECT_TRUE(lines[0].ends_with("says \\u{1b}[31mred")) << lines[0];
}

class PeerLines : public ::testing::Test {
protected:
    using Clock = PeerLimit::Clock;
    // Lines written for `count` attempts about `peer` at `at`.
    int attempts(PeerLimit& limit, std::string_view peer, int count, Clock::time_point at, Level level = Level::warn) {
        int written = 0;
        for (int i = 0; i < count; ++i)
            if (limit.admit(level, peer, at)) {
                // Only an admitted attempt is logged, so the return value and the captured "junk
                // from" lines should agree.
                ++written;
                log(level, "peer", "junk from {}", peer);
            }
        return written;
    }
    LogCapture logs{"debug"};
    // Every attempt is given a time computed from this one, so the tests cross intervals without
    // sleeping.
    Clock::time_point t0 = Clock::now();
};

TEST_F(PeerLines, APeerGetsItsBurstPerIntervalAndTheCountOfTheRestBeforeItsNextLine) {
    PeerLimit limit("peer", {.burst = 3, .interval = 1s});
    EXPECT_EQ(attempts(limit, "a", 1500, t0), 3);
    EXPECT_EQ(attempts(limit, "a", 10, t0 + 999ms), 0);
    // 1500 attempts less the 3 written leave 1497, and the 10 made at 999 ms, still inside the
    // interval, bring the count to 1507.
    EXPECT_EQ(limit.suppressed(), 1507u);
    EXPECT_EQ(logs.count("junk from a"), 3u);
    EXPECT_FALSE(logs.has_prefix("1507"));

    // the next interval: the count first, then lines again
    EXPECT_EQ(attempts(limit, "a", 5, t0 + 1s), 3);
    const auto warned = logs.at(Level::warn);
    // Three lines from the first interval, the count, and three from the second make seven, which
    // puts the count at index 3.
    ASSERT_EQ(warned.size(), 7u);
    EXPECT_EQ(warned[3], "1507 log lines about a were suppressed");
    EXPECT_EQ(warned[4], "junk from a");
}

TEST_F(PeerLines, PeersAreCountedApartAndTheCountKeepsTheMostSevereLevel) {
    PeerLimit limit("peer", {.burst = 1, .interval = 1s});
    EXPECT_EQ(attempts(limit, "a", 2, t0, Level::debug), 1);
    EXPECT_EQ(attempts(limit, "a", 1, t0, Level::error), 0);
    EXPECT_EQ(attempts(limit, "b", 4, t0), 1) << "another peer has lines of its own";
    // One debug and one error attempt were held back for "a", so the count is 2 and is written at
    // error, although the line that brings it out is a debug one.
    EXPECT_EQ(attempts(limit, "a", 1, t0 + 2s, Level::debug), 1);
    EXPECT_EQ(logs.at(Level::error), (std::vector<std::string>{"2 log lines about a were suppressed"}));

    // a level the filter drops is neither written nor counted
    LogCapture quiet("warn");
    // The second capture has installed its own filter and writer, so debug attempts are now
    // refused for their level and not for the burst.
    PeerLimit filtered("peer", {.burst = 1, .interval = 1s});
    EXPECT_EQ(attempts(filtered, "a", 5, t0, Level::debug), 0);
    EXPECT_EQ(filtered.suppressed(), 0u);
}

TEST_F(PeerLines, ForgottenPeersAndTheLimitsEndReportTheirCounts) {
    {
        // With room for two peers, "c" pushes out "a" (3 attempts, 1 written, 2 held back) and "d"
        // pushes out "b" (1 held back). The block ends the limit's life, which brings out the
        // counts of "c" and "d".
        PeerLimit limit("peer", {.burst = 1, .interval = 1s, .peers = 2});
        EXPECT_EQ(attempts(limit, "a", 3, t0), 1);
        EXPECT_EQ(attempts(limit, "b", 2, t0 + 1ms), 1);
        // a third peer takes the place of the one heard from longest ago
        EXPECT_EQ(attempts(limit, "c", 4, t0 + 2ms), 1);
        EXPECT_TRUE(logs.has("2 log lines about a were suppressed"));
        // a peer with an outside name is written escaped
        EXPECT_EQ(attempts(limit, "d\x1b[2J", 2, t0 + 3ms), 1);
    }
    EXPECT_TRUE(logs.has("3 log lines about c were suppressed"));
    // A count of one takes the singular, "line" and "was".
    EXPECT_TRUE(logs.has("1 log line about d\\u{1b}[2J was suppressed"));
    EXPECT_TRUE(logs.has("1 log line about b was suppressed")) << "written when d took its place";
}

}  // namespace
}  // namespace support::log
