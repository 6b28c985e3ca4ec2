// A scratch directory lasts as long as its object, and goes with its program however the program
// ends: each row starts this program again as a stand-in test that makes a scratch directory and
// ends in the row's way, and checks that the directory is gone soon after.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/tests/scratch_directory.hpp"
#include "support/tests/tied_child.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Waits up to 30 s for `holds()`.
template <class Condition>
bool eventually(Condition holds) {
    for (int i = 0; i < 3000; ++i) {
        if (holds()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return holds();
}

// The process that watches `directory`: the one whose arguments end with the directory's path.
std::optional<pid_t> watcher_of(const fs::path& directory) {
    const std::string tail = directory.string() + '\0';
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = read_all(entry.path() / "cmdline");
        if (cmdline.size() > tail.size() && cmdline.ends_with(tail)) return std::stoi(name);
    }
    return std::nullopt;
}

fs::path proc(pid_t pid) { return "/proc/" + std::to_string(pid); }

// Whether `pid` waits in a read of a pipe (its system call "0 <descriptor> ...", the descriptor
// a pipe's).
bool reads_a_pipe(pid_t pid) {
    std::istringstream call(read_all(proc(pid) / "syscall"));
    std::string number, descriptor;
    if (!(call >> number >> descriptor) || number != "0") return false;
    std::error_code ec;
    const auto target = fs::read_symlink(proc(pid) / "fd" / std::to_string(std::stoi(descriptor, nullptr, 16)), ec);
    return !ec && target.string().starts_with("pipe:");
}

// The stand-in test, run only by the test below (it names the base directory and the way to end).
TEST(ScratchDirectoryStandIn, DISABLED_MakesOneAndEnds) {
    const char* base = std::getenv("VANTOREL_SCRATCH_BASE");
    const char* end = std::getenv("VANTOREL_SCRATCH_END");
    ASSERT_TRUE(base != nullptr && end != nullptr) << "started by ScratchDirectoryEnds.GoesWithItsProgram only";
    const support::testing::ScratchDirectory scratch("stand-in", base);
    std::ofstream(scratch / "file.txt") << "written";
    fs::create_directory(scratch / "locked");
    fs::permissions(scratch / "locked", fs::perms::none);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    std::ofstream(fs::path(base) / "made") << scratch.path().string();  // last: the parent reads it once the stand-in ended
    const std::string way = end;
    if (way == "abort") std::abort();
    if (way == "exit") ::_exit(3);  // as a sanitizer ends a program after its report
    if (way == "SIGTERM") ::raise(SIGTERM);
    if (way == "SIGKILL") ::raise(SIGKILL);
    // "return": the object ends as the test returns
}

class ScratchDirectoryEnds : public ::testing::TestWithParam<const char*> {};

TEST_P(ScratchDirectoryEnds, GoesWithItsProgram) {
    const support::testing::ScratchDirectory base("scratch-ends");
    const pid_t program = support::testing::start_stand_in(
        "ScratchDirectoryStandIn.DISABLED_MakesOneAndEnds", "VANTOREL_SCRATCH_",
        {"VANTOREL_SCRATCH_BASE=" + base.path().string(), std::string("VANTOREL_SCRATCH_END=") + GetParam()},
        (base / "out.txt").string());
    ASSERT_GT(program, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    const fs::path made = read_all(base / "made");
    ASSERT_FALSE(made.empty()) << "the stand-in made no directory: " << read_all(base / "out.txt");
    EXPECT_TRUE(eventually([&] { return !fs::exists(made); })) << made << " outlived its program";
}

INSTANTIATE_TEST_SUITE_P(Ways, ScratchDirectoryEnds, ::testing::Values("return", "exit", "abort", "SIGTERM", "SIGKILL"),
                         [](const auto& row) { return std::string(row.param); });

// While its object lives the directory stays, its watcher waiting on the program's end; the
// object's end ends the watcher too.
TEST(ScratchDirectory, StaysWhileItsObjectLivesAndItsWatcherEndsWithIt) {
    std::optional<support::testing::ScratchDirectory> scratch;
    scratch.emplace("scratch-lives");
    const fs::path path = scratch->path();
    std::optional<pid_t> watcher;
    ASSERT_TRUE(eventually([&] { return (watcher = watcher_of(path)).has_value(); })) << "no watcher for " << path;
    EXPECT_TRUE(eventually([&] { return reads_a_pipe(*watcher); })) << read_all(proc(*watcher) / "syscall");
    EXPECT_TRUE(fs::is_directory(path));
    scratch.reset();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(eventually([&] { return !watcher_of(path); })) << "the watcher outlived its directory";
}

}  // namespace
