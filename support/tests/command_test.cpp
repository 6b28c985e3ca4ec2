// A test's shell command: its output and how it ended, within a time limit and an output bound
// that also end a command that hangs or floods, and the children it started.

#include "support/tests/command.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct CommandRow {
    const char* command;
    std::size_t max_output;
    std::string out;  // what run_command returns, or (with `cut`) the first bytes of what it wrote
    int status;
    bool cut;
};

TEST(RunCommand, KeepsTheOutputAndTheEndWithinItsBounds) {
    const std::string ys = [] {
        std::string s;
        for (int i = 0; i < 500; ++i) s += "y\n";
        return s;
    }();
    const std::vector<CommandRow> rows{
        {"printf 'a\\nb'; exit 3", 1000, "a\nb", 3, false},
        {"{ echo out; echo err >&2; } 2>&1", 1000, "out\nerr\n", 0, false},
        {"read line; echo \"[$line]\"", 1000, "[]\n", 0, false},  // standard input is empty
        // exactly the bound is whole
        {"printf '%01000d' 0", 1000, std::string(1000, '0'), 0, false},
        // past the bound: cut there, and the command ended (SIGTERM) though it would write on
        {"yes", 1000, ys, 128 + SIGTERM, true},
        // also a child in the background that holds the output open
        {"sleep 600 & yes", 1000, ys, 128 + SIGTERM, true},
        // the limit ends what never ends by itself, and what it left in the background
        {"echo started; sleep 600 & sleep 600", 1000, "started\n", 124, false},
        // a command that ignores SIGTERM is killed 10 s after it
        {"trap '' TERM; yes", 1000, ys, 128 + SIGKILL, true},
    };
    for (const CommandRow& row : rows) {
        SCOPED_TRACE(row.command);
        const support::testing::CommandRun run = support::testing::run_command(row.command, 2s, row.max_output);
        EXPECT_EQ(run.out, row.out);
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(run.cut, row.cut);
    }
}

}  // namespace
