// A test program started by hand, away from its build folder and its component's folder (where
// ctest starts it), still finds its data files in the source tree; one that cannot find a file
// fails naming it, as a failed test, instead of crashing on the missing data.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/tests/scratch_directory.hpp"
#include "support/tests/tied_child.hpp"

namespace exec_graph_toolbox {
namespace {

namespace fs = std::filesystem;

struct ProgramRun {
    int status = -1;  // as waitpid gives it
    std::string output;
};

// The toolbox's unit test program run in `dir` with `args`, VANTOREL_SOURCE_DIR set to
// `source_dir` or removed when it is empty.
ProgramRun run_unit_program(const fs::path& dir, const std::vector<std::string>& args, const std::string& source_dir) {
    const char* binary_dir = std::getenv("VANTOREL_BINARY_DIR");
    const fs::path program = fs::path(binary_dir != nullptr ? binary_dir : "..") / "exec-graph-toolbox/exec_graph_toolbox_tests";
    const fs::path log = dir / "output.txt";
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // The program's environment: this one's, the source tree asked for, and no shard (all of it runs).
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry = *e;
        if (!entry.starts_with("VANTOREL_SOURCE_DIR=") && !entry.starts_with("GTEST_TOTAL_SHARDS=") &&
            !entry.starts_with("GTEST_SHARD_INDEX="))
            env.emplace_back(entry);
    }
    if (!source_dir.empty()) env.push_back("VANTOREL_SOURCE_DIR=" + source_dir);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = support::testing::start_tied_child(
        argv_text, support::testing::ChildSetup().open(1, log.string(), O_WRONLY | O_CREAT | O_TRUNC).dup2(1, 2).chdir(dir.string()),
        envp.data());
    if (pid <= 0) return {-1, "cannot start " + program.string()};
    ProgramRun run;
    ::waitpid(pid, &run.status, 0);
    std::ifstream in(log);
    std::ostringstream text;
    text << in.rdbuf();
    run.output = text.str();
    return run;
}

class Elsewhere : public ::testing::Test {
protected:
    support::testing::ScratchDirectory scratch_{"vantorel-elsewhere"};
    fs::path dir_ = scratch_.path();
};

TEST_F(Elsewhere, AProgramStartedOutsideTheTreeFindsItsFixtures) {
    const ProgramRun run = run_unit_program(dir_, {"--gtest_filter=MigrateV03.*:DocumentV06.*:LoadChain.*"}, "");
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ]"), std::string::npos) << run.output;
}

TEST_F(Elsewhere, AFixtureThatCannotBeFoundFailsTheTestNamingIt) {
    // a source tree without the file: the test fails with its name, and the others run on
    const ProgramRun run = run_unit_program(dir_, {"--gtest_filter=MigrateV03.VariableNodesGetFixedPinsAndLinksFollow:TypeName.*"},
                                            dir_.string());
    ASSERT_TRUE(WIFEXITED(run.status)) << "ended by a signal\n" << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.output;
    EXPECT_NE(run.output.find("missing fixture exec-graph-toolbox/tests/data/old/variables_v0_2.json in " + dir_.string()),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("[  FAILED  ] MigrateV03.VariableNodesGetFixedPinsAndLinksFollow"), std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("[  FAILED  ] TypeName."), std::string::npos) << run.output;
}

}  // namespace
}  // namespace exec_graph_toolbox
