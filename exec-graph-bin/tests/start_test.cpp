// The log level that -v/-q and the configuration's rust_log give.

#include <gtest/gtest.h>

#include "exec-graph-bin/start.hpp"
#include "support/log.hpp"
#include "support/tests/log_capture.hpp"

namespace vantorel_agent {
namespace {

using support::log::Level;

class FilterTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = support::log::current_filter(); }
    void TearDown() override { support::log::reload(saved_); }
    static void start_from(std::string_view env) { support::log::reload(support::log::Filter::parse(env)); }
    static bool passes(Level level, std::string_view target) { return support::log::enabled(level, target); }

private:
    support::log::Filter saved_;
};

TEST_F(FilterTest, CountsSelectTheLevelForEveryUnnamedTarget) {
    struct Case {
        std::uint8_t v, q;
        Level passes;
        Level blocked;
    };
    const Case cases[] = {
        {0, 0, Level::info, Level::debug},  {1, 0, Level::debug, Level::trace}, {2, 0, Level::trace, Level::off},
        {9, 0, Level::trace, Level::off},   {0, 1, Level::warn, Level::info},   {0, 2, Level::error, Level::warn},
        {0, 3, Level::error, Level::warn}, {1, 1, Level::info, Level::debug},
    };
    for (const auto& c : cases) {
        start_from("debug,my_target=trace");
        apply_verbosity(c.v, c.q);
        EXPECT_TRUE(passes(c.passes, "anything")) << int(c.v) << "/" << int(c.q);
        if (c.blocked != Level::off) {
            EXPECT_FALSE(passes(c.blocked, "anything")) << int(c.v) << "/" << int(c.q);
        }
        // the environment's directive that names a target stays
        EXPECT_TRUE(passes(Level::trace, "my_target"));
    }
}

TEST_F(FilterTest, RustLogAddsOneDirectiveAndTheCountsWinOverItsBareLevel) {
    start_from("");
    apply_verbosity(0, 0);
    apply_rust_log("warn", 0, 0);
    EXPECT_TRUE(passes(Level::warn, "x"));
    EXPECT_FALSE(passes(Level::info, "x"));

    start_from("");
    apply_verbosity(1, 0);
    apply_rust_log("warn", 1, 0);
    EXPECT_TRUE(passes(Level::debug, "x"));

    start_from("");
    apply_verbosity(1, 0);
    apply_rust_log("noisy::module=off", 1, 0);
    EXPECT_FALSE(passes(Level::error, "noisy::module::inner"));
    EXPECT_TRUE(passes(Level::debug, "x"));

    // a text that is not one directive changes nothing
    start_from("");
    apply_verbosity(0, 0);
    apply_rust_log("a=b=c", 0, 0);
    EXPECT_TRUE(passes(Level::info, "x"));
    EXPECT_FALSE(passes(Level::debug, "x"));
}

// rust_log holds a list: each directive goes on top of the filter in order, and one that cannot
// be read is warned about by name and skipped while the others apply.
TEST_F(FilterTest, RustLogAppliesEachDirectiveOfAListInOrder) {
    struct Case {
        std::string text;
        std::vector<std::pair<Level, std::string>> pass, block;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases{
        {"error,nosuchtarget=debug", {{Level::error, "x"}, {Level::debug, "nosuchtarget::inner"}},
         {{Level::warn, "x"}, {Level::info, "vantorel_agent"}}, {}},
        {"warn,exec_graph_connector=debug", {{Level::warn, "x"}, {Level::debug, "exec_graph_connector::agent_task"}},
         {{Level::info, "x"}, {Level::trace, "exec_graph_connector"}}, {}},
        // the environment's directive for a target stays unless the list names that target
        {"a=warn", {{Level::info, "x"}, {Level::trace, "env_target"}, {Level::warn, "a"}}, {{Level::info, "a"}}, {}},
        {"env_target=error", {{Level::error, "env_target"}}, {{Level::warn, "env_target"}}, {}},
        // the later of two directives for one target wins
        {"a=debug,a=error", {{Level::error, "a"}}, {{Level::warn, "a"}}, {}},
        {"debug,warn", {{Level::warn, "x"}}, {{Level::info, "x"}}, {}},
        // what cannot be read is named and left out; the rest applies
        {" a=loud , warn ,=info", {{Level::warn, "x"}}, {{Level::info, "x"}},
         {"ignoring rust_log directive `a=loud`: invalid level `loud`, expected one of off, error, warn, info, debug, trace",
          "ignoring rust_log directive `=info`: missing target before `=`"}},
        {"", {{Level::info, "x"}}, {{Level::debug, "x"}}, {}},
    };
    for (const Case& c : cases) {
        support::log::testing::LogCapture capture;
        start_from("env_target=trace");
        apply_verbosity(0, 0);
        apply_rust_log(c.text, 0, 0);
        for (const auto& [level, target] : c.pass) EXPECT_TRUE(passes(level, target)) << c.text << " " << target;
        for (const auto& [level, target] : c.block) EXPECT_FALSE(passes(level, target)) << c.text << " " << target;
        EXPECT_EQ(capture.messages("vantorel_agent", Level::warn), c.warnings) << c.text;
    }
}

}  // namespace
}  // namespace vantorel_agent
