// Starting child processes: the child gets an empty signal mask and default dispositions
// whatever the starting thread blocks or the process ignores, and nothing starts once the
// agent has begun to stop.

#include "support/process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/tests/scratch_directory.hpp"
#include "support/tests/signal_state.hpp"

extern char** environ;

namespace support::process {
namespace {

namespace fs = std::filesystem;

class ChildProcesses : public ::testing::Test {
protected:
    void TearDown() override { allow_spawning_again(); }

    // Runs a shell that notes its signal masks into `file` and waits for it; the spawn's result.
    int run_noting(const fs::path& file) {
        std::string sh = "/bin/sh", c = "-c", body = "while read -r l; do case $l in Sig*) echo \"$l\";; esac; done < /proc/$$/status > '" + file.string() + "'";
        char* argv[] = {sh.data(), c.data(), body.data(), nullptr};
        pid_t pid = -1;
        const int rc = spawn(pid, sh.c_str(), argv, environ);
        if (rc == 0) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        return rc;
    }

    support::testing::ScratchDirectory scratch{"support-process"};
    fs::path dir = scratch.path();
};

TEST_F(ChildProcesses, StartWithNoSignalBlockedOrIgnored) {
    testing::HostileSignals hostile;
    ASSERT_EQ(run_noting(dir / "status"), 0);
    const auto masks = testing::read_signal_masks(dir / "status");
    ASSERT_TRUE(masks);
    EXPECT_EQ(masks->blocked, 0u);
    EXPECT_EQ(masks->ignored & ~testing::c_library_signals, 0u);
}

TEST_F(ChildProcesses, NoneStartsOnceShutdownHasBegun) {
    EXPECT_FALSE(shutdown_begun());
    begin_shutdown();
    EXPECT_TRUE(shutdown_begun());
    EXPECT_EQ(run_noting(dir / "refused"), ECANCELED);
    EXPECT_FALSE(fs::exists(dir / "refused"));
    allow_spawning_again();
    EXPECT_EQ(run_noting(dir / "again"), 0);
    EXPECT_TRUE(fs::exists(dir / "again"));
}

// A stop waits for work it lets finish: until the last `Finishing` ends (a moved one counts once),
// or for its bound when one never does.
TEST(Finishing, AStopWaitsUntilTheLastIsReleasedOrItsBound) {
    EXPECT_TRUE(wait_for_finishing(std::chrono::milliseconds(0)));  // none held
    std::optional<Finishing> first(std::in_place);
    Finishing second;
    Finishing moved = std::move(second);
    EXPECT_FALSE(wait_for_finishing(std::chrono::milliseconds(50)));
    std::thread releasing([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        first.reset();
        Finishing gone = std::move(moved);
    });
    EXPECT_TRUE(wait_for_finishing(std::chrono::seconds(30)));
    releasing.join();
}

}  // namespace
}  // namespace support::process
