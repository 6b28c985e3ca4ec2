// A test program stopped from outside ends the processes it started: a stop signal is passed on
// to all of them (also those that lead process groups or sessions of their own, and their
// children), and a tied child ends even when the program is killed with SIGKILL, as does a
// command run with run_command and all it started. Each row starts this program again as a
// stand-in test that starts sleeping children, stops it, and checks that no child outlives it.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/tests/command.hpp"
#include "support/tests/scratch_directory.hpp"
#include "support/tests/tied_child.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each child notes its pid in the file, then becomes `sleep`.
std::string noting_pid(const fs::path& pids) { return "echo $$ >> '" + pids.string() + "'; exec sleep 300"; }

pid_t spawn_plain(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    return ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0 ? pid : -1;
}

std::vector<pid_t> pids_in(const fs::path& file) {
    std::vector<pid_t> pids;
    std::ifstream in(file);
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids;
}

// Gone: no such process, or a zombie that only waits to be reaped by whoever adopted it.
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The stand-in test, run only by the test below (it names the directory and the way to start).
TEST(StopSignalsStandIn, DISABLED_StartsChildrenAndWaits) {
    const char* dir = std::getenv("VANTOREL_STOP_SIGNALS_DIR");
    const char* mode = std::getenv("VANTOREL_STOP_SIGNALS_MODE");
    ASSERT_TRUE(dir != nullptr && mode != nullptr) << "started by StopSignals.NoChildOutlivesAStoppedProgram only";
    const std::string note = noting_pid(fs::path(dir) / "pids");
    // `\$\$`: the inner shell's pid, not the outer one's
    std::string escaped = note;
    escaped.replace(escaped.find("$$"), 2, "\\$\\$");
    if (std::string(mode) == "tied") {
        ASSERT_GT(support::testing::start_tied_child({"/bin/sh", "-c", note}), 0);
    } else if (std::string(mode) == "command") {
        // a command's shell with a child in the background and one it waits for
        const std::string inner = "/bin/sh -c \"" + escaped + "\"";
        support::testing::run_command(inner + " & " + inner + "; :", std::chrono::seconds(300));
    } else {
        ASSERT_GT(spawn_plain({"/bin/sh", "-c", note}), 0);                           // in this group
        ASSERT_GT(spawn_plain({"timeout", "300", "/bin/sh", "-c", note}), 0);          // under a group leader
        ASSERT_GT(spawn_plain({"setsid", "/bin/sh", "-c", note}), 0);                  // a session of its own
        // under popen's shell, which forks it
        ASSERT_NE(::popen(("/bin/sh -c \"" + escaped + "\"; :").c_str(), "r"), nullptr);
    }
    for (int i = 0; i < 1200; ++i) std::this_thread::sleep_for(100ms);  // until stopped
    FAIL() << "not stopped";
}

struct Stop {
    const char* mode;
    int signal;
    std::size_t children;
};

class StopSignals : public ::testing::TestWithParam<Stop> {};

TEST_P(StopSignals, NoChildOutlivesAStoppedProgram) {
    const Stop& row = GetParam();
    const support::testing::ScratchDirectory dir("stop-signals");
    const pid_t program = support::testing::start_stand_in(
        "StopSignalsStandIn.DISABLED_StartsChildrenAndWaits", "VANTOREL_STOP_SIGNALS_",
        {"VANTOREL_STOP_SIGNALS_DIR=" + dir.path().string(), std::string("VANTOREL_STOP_SIGNALS_MODE=") + row.mode},
        (dir / "out.txt").string());
    ASSERT_GT(program, 0);

    std::vector<pid_t> children;
    for (int i = 0; i < 3000 && children.size() < row.children; ++i) {
        std::this_thread::sleep_for(10ms);
        children = pids_in(dir / "pids");
    }
    ASSERT_EQ(children.size(), row.children) << "the stand-in did not start its children";
    for (pid_t child : children) ASSERT_FALSE(gone(child)) << child;

    ::kill(program, row.signal);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.signal) << "the stand-in ended with status " << status;
    const auto all_gone = [&] { return std::all_of(children.begin(), children.end(), gone); };
    for (int i = 0; i < 3000 && !all_gone(); ++i) std::this_thread::sleep_for(10ms);
    for (pid_t child : children) {
        EXPECT_TRUE(gone(child)) << "child " << child << " outlived the stopped program";
        if (!gone(child)) ::kill(child, SIGKILL);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, StopSignals,
                         ::testing::Values(Stop{"plain", SIGTERM, 4}, Stop{"plain", SIGINT, 4},
                                           Stop{"plain", SIGHUP, 4}, Stop{"tied", SIGKILL, 1},
                                           Stop{"command", SIGKILL, 2}),
                         [](const auto& row) {
                             return std::string(row.param.mode) + "_" + sigabbrev_np(row.param.signal);
                         });

}  // namespace
