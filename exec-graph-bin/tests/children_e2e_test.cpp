// The agent's child processes, started by the executable: the ROS monitor beside it starts
// with no signal blocked (the agent blocks its stop signals in every thread) or ignored (what
// the agent was started with), and none starts once the agent has begun to stop.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "exec-graph-bin/tests/e2e_support.hpp"
#include "support/tests/signal_state.hpp"

namespace vantorel_agent::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The lines of a file (none when it is missing).
std::vector<std::string> noted_lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A copy of the agent (a hard link where it can be) with a stand-in monitor program beside it,
// which the agent starts with --web.
class AgentWithMonitor {
public:
    explicit AgentWithMonitor(const std::string& monitor_body) {
        std::error_code ec;
        fs::create_hard_link(agent_path(), program(), ec);
        if (ec) fs::copy_file(agent_path(), program());
        const std::string monitor = dir.file("vantorel-ros-monitor");
        dir.write("vantorel-ros-monitor", "#!/bin/sh\nDIR='" + dir.path() + "'\n" + monitor_body + "\n");
        fs::permissions(monitor, fs::perms::owner_all);
    }
    [[nodiscard]] std::string program() const { return dir.file("vantorel-agent"); }
    TempDir dir;
};

// The stand-in notes its pid and its signal masks, then runs until the test writes "stop" (a
// child whose run lasts 2 s is restarted when it ends).
constexpr const char* noting_monitor =
    "echo $$ >> \"$DIR/runs\"\n"
    "while read -r l; do case $l in Sig*) echo \"$l\";; esac; done < /proc/$$/status > \"$DIR/status.part\"\nmv \"$DIR/status.part\" \"$DIR/status\"\n"
    "while [ ! -e \"$DIR/stop\" ]; do sleep 0.02; done";

TEST(ChildrenE2e, MonitorStartsWithNoSignalBlockedAndNoneAfterTheStop) {
    AgentWithMonitor agent(noting_monitor);
    // The agent starts with SIGUSR1 ignored, as `nohup` starts a program with SIGHUP ignored:
    // its children must not inherit that.
    const support::process::testing::HostileSignals hostile;
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string port = std::to_string(probe.local_endpoint().port());
    probe.close();

    RunOptions options;
    options.program = agent.program();
    options.timeout = 60s;
    options.env["HOME"] = agent.dir.path();
    options.cwd = agent.dir.path();
    std::optional<support::process::testing::SignalMasks> masks;
    std::optional<std::chrono::steady_clock::time_point> seen;
    bool stopping = false;
    options.on_output = [&](pid_t pid, const std::string& out) {
        if (!masks) masks = support::process::testing::read_signal_masks(agent.dir.file("status"));
        if (!masks) return false;
        if (!seen) seen = std::chrono::steady_clock::now();
        if (std::chrono::steady_clock::now() - *seen < 2500ms) return false;
        // The child has run long enough to be restarted when it ends. The agent stops; once it
        // says so, the child's run ends, so that a restart is due while the agent is stopping.
        if (!stopping) kill(pid, SIGTERM);
        stopping = true;
        if (!contains(out, "Received SIGTERM, exiting...")) return false;
        agent.dir.write("stop", "");
        return true;
    };
    const AgentRun run = run_agent({"--web", "--web-host", "127.0.0.1", "--web-port", port}, options);
    ASSERT_FALSE(run.timed_out) << run.out;
    ASSERT_TRUE(masks) << run.out;
    EXPECT_EQ(masks->blocked, 0u) << run.out;
    EXPECT_EQ(masks->ignored & ~support::process::testing::c_library_signals, 0u);
    // Whatever was started ends (on "stop": waited for, within a bound), and nothing started after
    // the agent's stop: every child noted itself at its start, so one more would show in the list.
    std::this_thread::sleep_for(500ms);
    const auto ended = [](const std::string& pid) { return kill(std::stoi(pid), 0) != 0; };
    std::vector<std::string> runs = noted_lines(agent.dir.file("runs"));
    for (int i = 0; i < 1000 && !std::ranges::all_of(runs, ended); ++i) {
        std::this_thread::sleep_for(20ms);
        runs = noted_lines(agent.dir.file("runs"));
    }
    EXPECT_EQ(runs.size(), 1u) << run.out;
    for (const std::string& pid : runs) EXPECT_TRUE(ended(pid)) << "child " << pid << " still runs";
}

}  // namespace
}  // namespace vantorel_agent::e2e
