#pragma once
// Runs the built vantorel-agent as a user would: arguments, environment, working directory;
// collects its exit code, standard output and standard error. The executable is found in
// the build directory that the test runner names in VANTOREL_BINARY_DIR.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/tests/scratch_directory.hpp"
#include "support/tests/source_tree.hpp"
#include "support/tests/tied_child.hpp"

extern char** environ;

namespace vantorel_agent::e2e {

inline std::string binary_dir() {
    const char* dir = std::getenv("VANTOREL_BINARY_DIR");
    return dir ? dir : ".";
}

inline std::string agent_path() { return binary_dir() + "/vantorel-agent"; }

inline std::string source_dir() { return ::support::testing::source_root().string(); }

// The main graph of an example under examples/.
inline std::string example(const std::string& name) { return source_dir() + "/examples/" + name + "/main.json"; }

struct AgentRun {
    int exit_code = -1;
    std::string out;
    std::string err;
    bool timed_out = false;
};

struct RunOptions {
    std::optional<std::string> cwd;
    std::string stdin_path = "/dev/null";  // what the agent reads as its standard input
    std::map<std::string, std::optional<std::string>> env;  // nullopt removes the variable
    std::chrono::milliseconds timeout{60'000};
    // Called with the child's pid and the output seen so far, every poll round, until it
    // returns true (for sending signals at the right moment).
    std::function<bool(pid_t, const std::string& out)> on_output;
    std::optional<std::string> program;  // another copy of the agent to run
};

inline AgentRun run_agent(const std::vector<std::string>& args, const RunOptions& options = {}) {
    AgentRun result;
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return result;
    }
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["NO_COLOR"] = "1";
    env.erase("RUST_LOG");
    for (const auto& [key, value] : options.env) {
        if (value)
            env[key] = *value;
        else
            env.erase(key);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string program = options.program.value_or(agent_path());
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    ::support::testing::ChildSetup setup;
    setup.open(0, options.stdin_path, O_RDONLY).dup2(out_pipe[1], 1).dup2(err_pipe[1], 2).unblock_signals();
    if (options.cwd) setup.chdir(*options.cwd);
    // Tied to this thread: an agent outlives neither its run nor the test program.
    const pid_t pid = ::support::testing::start_tied_child(argv_strings, setup, envp.data());
    const bool spawned = pid > 0;
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (!spawned) {
        ADD_FAILURE() << "cannot start " << program;
        close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }

    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool out_open = true;
    bool err_open = true;
    bool watching = static_cast<bool>(options.on_output);
    while (out_open || err_open) {
        if (watching && options.on_output(pid, result.out)) watching = false;
        if (std::chrono::steady_clock::now() > deadline) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        if (poll(fds, 2, 50) < 0) continue;
        char buf[4096];
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP))) {
            ssize_t n = read(out_pipe[0], buf, sizeof buf);
            if (n <= 0)
                out_open = false;
            else
                result.out.append(buf, static_cast<std::size_t>(n));
        }
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP))) {
            ssize_t n = read(err_pipe[0], buf, sizeof buf);
            if (n <= 0)
                err_open = false;
            else
                result.err.append(buf, static_cast<std::size_t>(n));
        }
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
    return result;
}

// Calls `task(0)` ... `task(count - 1)` on `at_once` threads, each taking the next index as soon
// as its previous call returns, and returns the results in order. For independent agent runs:
// each start of the sanitizer build spends about a second, most of it alone on one core.
template <class Task>
auto in_parallel(std::size_t count, Task task, std::size_t at_once = 4) {
    std::vector<decltype(task(std::size_t{}))> results(count);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < std::min(at_once, count); ++w)
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < count; i = next++) results[i] = task(i);
        });
    for (std::thread& worker : workers) worker.join();
    return results;
}

// Runs the agent once for each argument list, a few runs at a time, and returns the runs in order.
inline std::vector<AgentRun> run_agents(const std::vector<std::vector<std::string>>& arg_lists,
                                        const RunOptions& options = {}) {
    return in_parallel(arg_lists.size(), [&](std::size_t i) { return run_agent(arg_lists[i], options); });
}

// A fresh empty directory under `base` (the system's temporary directory by default), removed
// with the object.
class TempDir {
public:
    explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path())
        : scratch_("vantorel-e2e", base), path_(scratch_.path().string()) {}

    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

    void write(const std::string& name, const std::string& content) const {
        std::ofstream(file(name), std::ios::binary) << content;
    }
    [[nodiscard]] std::optional<std::string> read(const std::string& name) const {
        std::ifstream in(file(name), std::ios::binary);
        if (!in) return std::nullopt;
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The names in the directory, sorted.
    [[nodiscard]] std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    support::testing::ScratchDirectory scratch_;
    std::string path_;
};

inline std::string read_source_file(const std::string& relative) {
    std::ifstream in(source_dir() + "/" + relative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Whether the process's main thread has `signal` blocked: the agent blocks its shutdown
// signals first thing in main, so a signal sent before that ends the process instead.
inline bool blocks_signal(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("SigBlk:")) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1u;
    return false;
}

inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The messages that the graph's log nodes printed, in order (what follows the agent task's
// log target on each line).
inline std::vector<std::string> logged(const std::string& out) {
    constexpr std::string_view marker = "exec_graph_connector::agent_task: ";
    std::vector<std::string> lines;
    std::size_t at = 0;
    while ((at = out.find(marker, at)) != std::string::npos) {
        at += marker.size();
        const std::size_t end = out.find('\n', at);
        lines.push_back(out.substr(at, end - at));
    }
    return lines;
}

// An agent process in the background, stopped with SIGINT when the object goes.
class BackgroundAgent {
public:
    explicit BackgroundAgent(std::vector<std::string> args, std::optional<std::string> cwd = std::nullopt) {
        done_ = std::async(std::launch::async, [this, args = std::move(args), cwd = std::move(cwd)] {
            RunOptions options;
            options.cwd = cwd;
            options.timeout = std::chrono::seconds(60);
            options.on_output = [this](pid_t pid, const std::string& out) {
                std::lock_guard lock(mutex_);
                if (out.size() != out_.size()) {
                    out_ = out;
                    grew_.notify_all();
                }
                if (stop_) kill(pid, SIGINT);
                return stop_;
            };
            AgentRun run = run_agent(args, options);
            std::lock_guard lock(mutex_);
            ended_ = true;
            grew_.notify_all();
            return run;
        });
    }
    // Waits until the agent's standard output holds `text`; false once `limit` has passed or the
    // agent has ended without it.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return grew_.wait_for(lock, limit, [&] { return ended_ || out_.find(text) != std::string::npos; }) &&
               out_.find(text) != std::string::npos;
    }
    // Stops the agent (SIGINT) and returns how it ended.
    AgentRun stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        return done_.get();
    }
    ~BackgroundAgent() {
        if (done_.valid()) (void)stop();
    }

private:
    std::mutex mutex_;
    std::condition_variable grew_;
    std::string out_;  // the standard output so far
    bool stop_ = false;
    bool ended_ = false;
    std::future<AgentRun> done_;
};

}  // namespace vantorel_agent::e2e
