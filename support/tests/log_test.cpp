/*
 * Checks logging from the filter text to the bytes written: directives are parsed, filters built
 * from them decide which records pass, and records that pass become lines. The output tests share
 * one fixture that puts a capturing writer in place of the usual one. The installed filter, colour
 * setting and writer outlast a single test, so the tests that change them put defaults back at
 * their end. The last test sets no writer and redirects the process's standard output to a file
 * instead.
 */
#include "support/log.hpp"
#include "support/log_timestamp.hpp"
#include "support/tests/scratch_directory.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace support::log {
namespace {

// A lone word is taken as a level if it names one and as a target otherwise: "info" gives an empty
// target, while "exec_graph_runner" gives that target at trace. Level names ignore case, a number
// stands for a level, and blanks around a part are dropped.
TEST(LogDirective, ParsesEveryForm) {
    struct Case {
        const char* text;
        std::string target;
        // Stays empty when the selector names fields only: "[{id}]=debug" gives the field "id" but
        // no span.
        std::optional<std::string> span;
        std::vector<std::string> fields;
        Level level;
    };
    const Case cases[] = {
        {"info", "", std::nullopt, {}, Level::info},
        {"OFF", "", std::nullopt, {}, Level::off},
        {"3", "", std::nullopt, {}, Level::info},
        {"exec_graph_runner=debug", "exec_graph_runner", std::nullopt, {}, Level::debug},
        {"exec_graph_runner", "exec_graph_runner", std::nullopt, {}, Level::trace},
        {" vantorel_agent::zenoh = Warn ", "vantorel_agent::zenoh", std::nullopt, {}, Level::warn},
        {"a::b[run]=trace", "a::b", "run", {}, Level::trace},
        {"a[run{id,name}]=info", "a", "run", {"id", "name"}, Level::info},
        {"[{id}]=debug", "", std::nullopt, {"id"}, Level::debug},
    };
    for (const auto& c : cases) {
        auto d = parse_directive(c.text);
        // Stops the test here on failure, since the checks below dereference the result.
        ASSERT_TRUE(d) << c.text << ": " << d.error().message();
        EXPECT_EQ(d->target, c.target) << c.text;
        EXPECT_EQ(d->span, c.span) << c.text;
        EXPECT_EQ(d->fields, c.fields) << c.text;
        EXPECT_EQ(d->level, c.level) << c.text;
    }
}

TEST(LogDirective, RejectsMalformedParts) {
    // An empty target is accepted only by leaving out the "=": "info" parses, "=info" does not.
    // The others have an unknown level, an unclosed bracket, an empty selector, an unclosed brace
    // and a blank inside the target.
    for (const char* text : {"", "=info", "a=loud", "a[span=info", "a[]=info", "a[s{x]=info", "a b=info"}) {
        EXPECT_FALSE(parse_directive(text)) << text;
    }
}

TEST(LogFilter, MostSpecificDirectiveWins) {
    // The longest target that matches decides alone, even when a shorter one would let more
    // through. For "exec_graph_runner::graph::runner" both debug and error match; error has the
    // longer target, so a warn record is refused.
    Filter f = Filter::parse("warn,exec_graph_runner=debug,exec_graph_runner::graph=error,other=off");
    struct Case {
        Level level;
        const char* target;
        bool enabled;
    };
    // The bare "warn" serves targets that no other directive covers. A record at Level::off is
    // refused although its target is enabled up to warn.
    const Case cases[] = {
        {Level::warn, "vantorel_agent", true},
        {Level::info, "vantorel_agent", false},
        {Level::debug, "exec_graph_runner", true},
        {Level::debug, "exec_graph_runner::core::value", true},
        {Level::trace, "exec_graph_runner::core", false},
        {Level::warn, "exec_graph_runner::graph::runner", false},
        {Level::error, "exec_graph_runner::graph::runner", true},
        {Level::error, "other::module", false},
        {Level::off, "vantorel_agent", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(f.enabled(c.level, c.target), c.enabled) << level_name(c.level) << " " << c.target;
    // The maximum is the most verbose level among the directives, here debug from
    // "exec_graph_runner=debug", not the level of the default.
    EXPECT_EQ(f.max_level(), Level::debug);
}

TEST(LogFilter, OrderOfDirectivesDoesNotMatterAndLaterDuplicatesReplace) {
    Filter a = Filter::parse("x::y=trace,info");
    Filter b = Filter::parse("info,x::y=trace");
    EXPECT_EQ(a.to_string(), b.to_string());
    // The text form puts the more specific directive first, so two filters with the same content
    // compare equal as text.
    EXPECT_EQ(a.to_string(), "x::y=trace,info");

    // The same target twice leaves one directive, the later: x ends at warn, so info is refused.
    Filter c = Filter::parse("x=debug,x=warn");
    ASSERT_EQ(c.directives().size(), 1u);
    EXPECT_FALSE(c.enabled(Level::info, "x"));
}

TEST(LogFilter, NothingMatchesWithoutADirectiveForTheTarget) {
    // Without a bare level there is no default, so a target that no directive covers is refused
    // even at error.
    Filter f = Filter::parse("exec_graph_runner=debug");
    EXPECT_TRUE(f.enabled(Level::debug, "exec_graph_runner::graph"));
    EXPECT_FALSE(f.enabled(Level::error, "vantorel_agent"));
    Filter off = Filter::parse("off");
    EXPECT_FALSE(off.enabled(Level::error, "vantorel_agent"));
    EXPECT_EQ(off.max_level(), Level::off);
}

TEST(LogFilter, SpanSelectorsNeverDecideForPlainRecords) {
    // A plain record is judged by "info" alone here. The span directive must not raise the maximum
    // level to trace either.
    Filter f = Filter::parse("info,a[run]=trace");
    EXPECT_FALSE(f.enabled(Level::trace, "a"));
    EXPECT_TRUE(f.enabled(Level::info, "a"));
    EXPECT_EQ(f.max_level(), Level::info);
}

TEST(LogFilter, InvalidPartsAreReportedAndSkipped) {
    std::vector<std::string> bad;
    // The text splits into five parts. The empty one and the blank one are passed over without a
    // report, "a=loud" and "=x" go to the callback, and "b=debug" still takes effect.
    Filter f = Filter::parse("a=loud,,b=debug, ,=x", [&](std::string_view part, const Error& e) {
        bad.emplace_back(part);
        EXPECT_FALSE(e.message().empty());
    });
    EXPECT_EQ(bad, (std::vector<std::string>{"a=loud", "=x"}));
    EXPECT_EQ(f.to_string(), "b=debug");
}

TEST(LogFilter, EnvironmentDefaultsToInfo) {
    ::unsetenv("VANTOREL_TEST_FILTER");
    EXPECT_EQ(filter_from_env("VANTOREL_TEST_FILTER").to_string(), "info");
    ::setenv("VANTOREL_TEST_FILTER", "", 1);
    EXPECT_EQ(filter_from_env("VANTOREL_TEST_FILTER").to_string(), "info");
    ::setenv("VANTOREL_TEST_FILTER", "nonsense=nope", 1);
    // A value with no valid part ends in the same default as an unset or empty one, rather than in
    // a filter that refuses everything.
    EXPECT_EQ(filter_from_env("VANTOREL_TEST_FILTER").to_string(), "info");
    ::setenv("VANTOREL_TEST_FILTER", "debug,exec_graph_runner=trace", 1);
    EXPECT_EQ(filter_from_env("VANTOREL_TEST_FILTER").to_string(), "exec_graph_runner=trace,debug");
    ::unsetenv("VANTOREL_TEST_FILTER");
}

TEST(LogColor, NoColorMustBeNonEmptyValidText) {
    struct Case {
        const char* value;
        bool color;
    };
    // Any non-empty text turns colour off, whatever it says. The last value is not valid UTF-8 and
    // counts as if the variable were unset.
    const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"yes", false}, {"\xff\xfe", true}};
    for (const auto& c : cases) {
        if (c.value) ::setenv("NO_COLOR", c.value, 1);
        else ::unsetenv("NO_COLOR");
        // Streaming a null character pointer is undefined, so the unset case needs its own text.
        EXPECT_EQ(color_from_env(), c.color) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv("NO_COLOR");
}

// Counts how often it is formatted.
struct Probe {
    // The formatter receives a const Probe, so the count lives in the test's own variable, which
    // must outlive the log call.
    int* formatted;
};

// Writes a record of its own while it is formatted.
struct Nested {
    std::string inner;
};

}  // namespace
}  // namespace support::log

// A specialization of a fmt template has to stand in a namespace that encloses fmt, which is why
// the test's namespaces are closed around it. It must also come before the first log call that
// formats the type.
template <>
struct fmt::formatter<support::log::Probe> : fmt::formatter<std::string_view> {
    auto format(const support::log::Probe& p, fmt::format_context& ctx) const {
        ++*p.formatted;
        return fmt::formatter<std::string_view>::format("probe", ctx);
    }
};

template <>
struct fmt::formatter<support::log::Nested> : fmt::formatter<std::string_view> {
    auto format(const support::log::Nested& n, fmt::format_context& ctx) const {
        // Runs in the middle of the outer record's formatting, on the same thread, so the inner
        // line is finished and written before the outer one.
        support::log::info("inner", "{}", n.inner);
        return fmt::formatter<std::string_view>::format("outer", ctx);
    }
};

namespace support::log {
namespace {

// Collects each written line with its level. It installs no filter at the start: each test
// installs the one it needs before it logs.
class LogOutput : public ::testing::Test {
protected:
    void SetUp() override {
        // The line arrives as a view, so it is copied to be kept after the call. The writer holds
        // a pointer to this fixture and must be removed before the fixture is destroyed.
        set_writer([this](Level level, std::string_view line) { lines.emplace_back(level, std::string(line)); });
    }
    void TearDown() override {
        // Drops the writer that points at this fixture. Tests that set no writer of their own
        // depend on this to reach standard output.
        set_writer({});
        install(Filter::with_default(Level::info), color_from_env());
    }
    std::vector<std::pair<Level, std::string>> lines;
};

TEST_F(LogOutput, FilteredRecordsAreNeverFormatted) {
    install(Filter::parse("warn,exec_graph_runner=debug"), false);
    int formatted = 0;
    // Debug is below the warn default, and trace is below the debug set for exec_graph_runner. A
    // count of zero shows that the filter decides before any argument is formatted.
    debug("vantorel_agent", "{}", Probe{&formatted});
    trace("exec_graph_runner::graph", "{}", Probe{&formatted});
    EXPECT_EQ(formatted, 0);
    EXPECT_TRUE(lines.empty());
    debug("exec_graph_runner::graph", "{}", Probe{&formatted});
    EXPECT_EQ(formatted, 1);
    ASSERT_EQ(lines.size(), 1u);
}

TEST_F(LogOutput, LineCarriesUtcTimestampLevelTargetAndMessage) {
    install(Filter::with_default(Level::info), false);
    warn("vantorel_agent", "failed to load config file: {}", "no such file");
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0].second;
    EXPECT_EQ(lines[0].first, Level::warn);
    // 2026-12-16T04:27:38.123456Z  WARN vantorel_agent: ...
    ASSERT_GE(line.size(), 28u);
    // The stamp takes 27 characters, indexes 0 to 26: ten for the date, the T, eight for the time,
    // the point, six digits and the Z.
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], 'T');
    EXPECT_EQ(line[26], 'Z');
    // The level is right-aligned to five characters after one separating space, so WARN has two
    // spaces before it and ERROR would have one.
    EXPECT_EQ(line.substr(27), "  WARN vantorel_agent: failed to load config file: no such file");
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

// In order, as one thread's records come: the text of a second is kept from one record to the next.
TEST(LogTimestamp, UtcToTheMicrosecondAcrossSecondsDaysAndYears) {
    using namespace std::chrono;
    using Point = system_clock::time_point;
    struct Case {
        std::int64_t micros;  // since the epoch
        const char* text;
    };
    // The negative row needs the second rounded down: -500,000 microseconds is second -1 plus
    // 500,000. Rounding towards zero would give second 0 and a negative fraction. The last row
    // returns to an earlier second after others have replaced its text.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000000Z"},
        {1'797'395'258'123'456, "2026-12-16T04:27:38.123456Z"},
        {1'797'395'258'999'999, "2026-12-16T04:27:38.999999Z"},  // the same second again
        {1'797'395'259'000'007, "2026-12-16T04:27:39.000007Z"},  // the next one
        {1'709'251'199'999'999, "2024-02-29T23:59:59.999999Z"},  // back in time, a leap day
        {1'709'251'200'000'000, "2024-03-01T00:00:00.000000Z"},
        {-500'000, "1969-12-31T23:59:59.500000Z"},
        {4'107'542'399'999'999, "2100-02-28T23:59:59.999999Z"},
        {4'107'542'400'000'001, "2100-03-01T00:00:00.000001Z"},  // 2100 is no leap year
        {1'797'395'258'000'000, "2026-12-16T04:27:38.000000Z"},
    };
    // The clock's own tick may differ from a microsecond, hence the cast.
    for (const Case& c : cases)
        EXPECT_EQ(timestamp_text(Point(duration_cast<system_clock::duration>(microseconds(c.micros)))), c.text)
            << c.micros;
}

TEST_F(LogOutput, ColourCodesOnlyWhenEnabled) {
    install(Filter::with_default(Level::info), true);
    error("vantorel_agent", "boom");
    ASSERT_EQ(lines.size(), 1u);
    // ERROR fills the five characters, so no padding stands between the colour code and the name.
    EXPECT_NE(lines[0].second.find("\x1b[31mERROR"), std::string::npos);
}

// A record's head is copied into room made for it at once: both colourings, a target longer than
// the line buffer's own room, and a ready text, which makes the line its "{}" format makes.
TEST_F(LogOutput, AReadyTextMakesTheLineItsFormatWouldInBothColourings) {
    // Two literals, because a hex escape takes all the hex digits that follow: in one literal the
    // "b" would become part of it.
    const std::string text = "a\x07" "b\nc";
    for (const std::string& target : {std::string("vantorel_agent"), std::string(600, 't')}) {
        for (bool color : {false, true}) {
            lines.clear();
            install(Filter::with_default(Level::info), color);
            info(target, "{}", text);
            log_text(Level::info, target, text);
            log_text(Level::debug, target, text);  // below the filter: no record
            ASSERT_EQ(lines.size(), 2u);
            const std::size_t stamp = color ? 4 : 0;  // the stamp follows the dimming code
            // With colour, the stamp's dimming is reset first, then the level is green with its
            // padding inside the colour, and the target is dimmed together with its colon.
            const std::string head = color ? "\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2m" + target + ":\x1b[0m "
                                           : "  INFO " + target + ": ";
            for (const auto& [level, line] : lines) {
                EXPECT_EQ(level, Level::info);
                // Guards the index and the substrings below, which need the whole stamp to be
                // there.
                ASSERT_GT(line.size(), stamp + 27);
                EXPECT_EQ(line.substr(0, stamp), color ? "\x1b[2m" : "");
                EXPECT_EQ(line[stamp + 26], 'Z');
                EXPECT_EQ(line.substr(stamp + 27), head + "a\\u{7}b\nc") << color << " " << target.size();
            }
        }
    }
}

TEST_F(LogOutput, ReloadAndModifyChangeTheFilterAtRunTime) {
    install(Filter::with_default(Level::info), false);
    debug("a", "one");
    // Replaces the whole filter, including the info default, so "b" has no directive and its next
    // record is dropped.
    reload(Filter::parse("a=debug"));
    debug("a", "two");
    info("b", "dropped");
    // Changes the filter in force instead of replacing it: "a=debug" stays, as the final text
    // shows.
    modify([](Filter& f) { f.add(*parse_directive("b=info")); });
    info("b", "three");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].second.ends_with("a: two"));
    EXPECT_TRUE(lines[1].second.ends_with("b: three"));
    EXPECT_EQ(current_filter().to_string(), "a=debug,b=info");
}

TEST_F(LogOutput, ARecordWrittenWhileAnotherIsFormattedLeavesBothWhole) {
    install(Filter::with_default(Level::info), false);
    const std::string long_text(100 * 1024, 'x');  // longer than the buffer a thread keeps
    const std::pair<std::string, std::string> cases[] = {{"short", "after short"}, {long_text, "after long"}};
    for (const auto& [inner, next] : cases) {
        lines.clear();
        // One call makes two lines, the inner first. The record after it shows that the thread can
        // still write normally once the nested one is done, with both a short and a 102,400-byte
        // inner text.
        info("outer", "{} {}", Nested{inner}, "done");
        info("next", "{}", next);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_TRUE(lines[0].second.ends_with(" inner: " + inner));
        EXPECT_TRUE(lines[1].second.ends_with(" outer: outer done")) << lines[1].second.substr(0, 200);
        EXPECT_TRUE(lines[2].second.ends_with(" next: " + next));
    }
}

// Standard output, the writer every program uses: each record one whole line, a thread's lines in
// its order, whatever other threads write at the same time; on the stream at once, with no flush.
TEST(LogStandardOutput, EveryRecordIsOneWholeLineOnTheStreamAtOnce) {
    install(Filter::with_default(Level::info), false);
    const support::testing::ScratchDirectory dir("vantorel-log-stdout");
    const std::string path = (dir / "stdout").string();
    const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    // Text already buffered must reach the real output before the descriptor is switched, or it
    // would land in the file and be counted as records.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(file, STDOUT_FILENO);
    constexpr int threads = 4, per_thread = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([t] {
            // Texts are 50 to 249 characters long, in one letter per thread ('a' to 'd'), so a cut
            // or mixed line fails the comparison of its ending.
            for (int i = 0; i < per_thread; ++i) warn("writer", "{} {} {}", t, i, std::string(50 + i % 200, 'a' + t));
        });
    for (auto& w : writers) w.join();
    // Written after the joins, so no other writer is active.
    info("last", "written");
    std::ifstream early(path);  // read before anything flushes the stream
    std::stringstream text;
    text << early.rdbuf();
    // Anything the stream still holds goes to the file before the real output is put back.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(file);
    install(Filter::with_default(Level::info), color_from_env());

    // The number expected next from each thread; a lost, repeated or reordered record breaks the
    // match.
    std::vector<int> next(threads, 0);
    std::string line;
    int count = 0;
    bool last = false;
    while (std::getline(text, line)) {
        ++count;
        if (line.ends_with(" INFO last: written")) {
            last = true;
            continue;
        }
        int t = -1, i = -1;
        const auto head = line.find(" WARN writer: ");
        ASSERT_NE(head, std::string::npos) << line;
        // 14 is the length of " WARN writer: ", so the scan starts at the thread number.
        ASSERT_EQ(std::sscanf(line.c_str() + head + 14, "%d %d", &t, &i), 2) << line;
        // Must stop the test on failure, because t indexes the vector below.
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        EXPECT_EQ(i, next[t]++) << line;
        EXPECT_TRUE(line.ends_with(" " + std::string(50 + i % 200, 'a' + t))) << line;
    }
    // 4 threads with 300 records each and the closing one make 1,201 lines; a record split by a
    // stray line break would raise the count.
    EXPECT_EQ(count, threads * per_thread + 1);
    EXPECT_TRUE(last);
}

}  // namespace
}  // namespace support::log
