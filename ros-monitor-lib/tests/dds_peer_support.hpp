#pragma once
// The monitor's DDS test peer (tests/data/monitor_peer.c): built once from the IDL in
// tests/data by CycloneDDS's idlc, started as a child process and driven line by line.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/tests/command.hpp"
#include "support/tests/source_tree.hpp"

extern char** environ;

namespace ros_monitor_lib::testing {

namespace fs = std::filesystem;

inline fs::path source_dir() { return ::support::testing::source_root(); }

// The monitor program of this build.
inline fs::path monitor_program() {
    const char* dir = std::getenv("VANTOREL_BINARY_DIR");
    return fs::path(dir != nullptr ? dir : ".") / "vantorel-ros-monitor";
}

// Builds the peer into `dir`; its path, or the build's output as the failure.
inline std::pair<fs::path, std::string> build_peer(const fs::path& dir) {
    const fs::path data = source_dir() / "ros-monitor-lib/tests/data";
    // (within a limit that a loaded machine keeps)
    constexpr std::chrono::minutes limit{10};
    const auto idl = ::support::testing::run_command(
        fmt::format("idlc -o '{}' '{}' 2>&1", dir.string(), (data / "ros_types.idl").string()), limit);
    if (idl.status != 0) return {{}, "idlc (install cyclonedds-tools with scripts/setup):\n" + idl.out};
    const fs::path peer = dir / "monitor_peer";
    const auto cc = ::support::testing::run_command(
        fmt::format("cc -O1 -o '{}' -I '{}' '{}' '{}' -lddsc 2>&1", peer.string(), dir.string(),
                    (data / "monitor_peer.c").string(), (dir / "ros_types.c").string()),
        limit);
    if (cc.status != 0) return {{}, "cc:\n" + cc.out};
    return {peer, {}};
}

// The ROS 2 node on Fast DDS that plugin-ros2 builds (plugin-ros2/tests/data/fastdds_peer.cpp).
inline fs::path fastdds_peer_program() { return monitor_program().parent_path() / "plugin-ros2/vantorel-fastdds-peer"; }

// One running peer; ending its input ends it.
class Peer {
public:
    explicit Peer(const fs::path& program, std::vector<std::string> args = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string path = program.string();
        std::vector<char*> argv{path.data()};
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Peer() {
        end();
        if (out_ >= 0) ::close(out_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Sends one command line and returns the peer's answer ("ok", "error ...").
    std::string command(std::string_view line) {
        std::string text = std::string(line) + "\n";
        if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "write failed";
        return next_line();
    }

    // Reads lines until one is `line`; false when the peer ends or says nothing for 10 s.
    bool wait_for_line(std::string_view line) {
        for (;;) {
            const std::string got = next_line();
            if (got == line) return true;
            if (got == "no answer" || got == "peer ended") return false;
        }
    }

    // The next line the peer prints ("no answer" after 10 s of silence, "peer ended").
    std::string next_line() {
        std::string answer;
        for (;;) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 10'000) <= 0) return "no answer";
            char c;
            if (::read(out_, &c, 1) != 1) return "peer ended";
            if (c == '\n') return answer;
            answer += c;
        }
    }

    // Ends the peer's input and waits for it to end.
    int end() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
        if (pid_ <= 0) return status_;
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int status_ = -1;
};

}  // namespace ros_monitor_lib::testing
