// The editor page in headless Chromium (driven by puppeteer-core) against `vantorel-agent --web`
// on a port the system chose: sign-in, a new graph, a session of it with its log, pause and stop.
// The page's screenshot is kept as build/<preset>/test-artifacts/web-editor.png.

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "exec-graph-web/tests/fixture.hpp"

namespace exec_graph_web {
namespace {

using testing::peer_dir;
using testing::run_command;

// A file that can't be opened gives an empty string, not an error, so the banner wait below can
// call this before the shell has created agent.out.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(WebPage, ABrowserCreatesAGraphRunsItAndSeesItsLog) {
    const char* binary_dir = std::getenv("VANTOREL_BINARY_DIR");
    ASSERT_NE(binary_dir, nullptr);
    const auto agent = std::filesystem::path(binary_dir) / "vantorel-agent";
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "chromium is missing: run scripts/setup";
    const auto peers = peer_dir();
    ASSERT_TRUE(std::filesystem::exists(peers / "node_modules/puppeteer-core/package.json"))
        << "the npm peers are missing: run scripts/setup";

    testing::enter_scratch_directory();
    const auto work = std::filesystem::current_path();
    // The agent runs in the background with its output sent to a file, so the command's own output
    // is just the process id. That id belongs to `timeout`, which passes SIGTERM on to the agent
    // and also ends it after 170 seconds if an assertion leaves the test early.
    const std::string pid_text = run_command(fmt::format(
        "cd '{}' && {{ NO_COLOR=1 timeout 170 '{}' --web --web-port 0 > agent.out 2>&1 & echo $!; }}", work.string(),
        agent.string()));
    const pid_t pid = std::stoi(pid_text);

    std::string url;
    // The pattern expects the plain banner's `|` borders, which is why the agent is started with
    // NO_COLOR=1. The captured group is the address without its padding, including the port the
    // system chose.
    const std::regex banner(R"(\|\s+(http://127\.0\.0\.1:\d+)\s+\|)");
    // Up to 200 tries with 50 ms pauses give the agent about 10 seconds to print its address.
    for (int i = 0; i < 200 && url.empty(); ++i) {
        std::smatch m;
        std::string out = read_all(work / "agent.out");
        if (std::regex_search(out, m, banner)) url = m[1];
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(url.empty()) << read_all(work / "agent.out");

    const auto artifacts = std::filesystem::path(binary_dir) / "test-artifacts";
    std::filesystem::create_directories(artifacts);
    const auto shot = artifacts / "web-editor.png";
    // A screenshot left by an earlier run would otherwise satisfy the size check at the end.
    std::filesystem::remove(shot);
    // The script's limit of 120 seconds is shorter than the agent's 170, so a script that hangs is
    // cut off while the agent is still there. Its error output is merged in and shown by the trace
    // when a check fails.
    const std::string out = run_command(fmt::format("cd '{}' && timeout 120 node page.mjs '{}/' '{}' 2>&1",
                                                    peers.string(), url, shot.string()));
    ::kill(pid, SIGTERM);
    SCOPED_TRACE(out);
    SCOPED_TRACE(read_all(work / "agent.out"));
    EXPECT_NE(out.find(R"("online":true,"catalogue":true,"graph":"graph-1","nodes":3,"links":2,"listed":["graph-1"])"),
              std::string::npos);
    EXPECT_NE(out.find(R"("sessions":1,"paused":"paused","stopped":true,"errors":[])"), std::string::npos);
    // The path is relative to the agent's working directory, the scratch directory it was started
    // in.
    EXPECT_TRUE(std::filesystem::exists(work / "data/graph-1.json"));
    // If the screenshot is missing, file_size throws, and GoogleTest reports that as a failure
    // too.
    EXPECT_GT(std::filesystem::file_size(shot), 10'000u);
}

}  // namespace
}  // namespace exec_graph_web
