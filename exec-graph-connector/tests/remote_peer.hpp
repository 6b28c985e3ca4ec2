/*
 * Runs a helper server as a child process, joined to it by two pipes. The constructor spawns the
 * child and blocks until a reader thread has parsed a port from its output; that same thread goes
 * on collecting request and close lines, which tests poll through the accessors. Shutdown closes
 * the child's input, reaps the child and only then joins the reader, whose loop ends when the
 * output pipe does.
 */
#pragma once
// A remote node server of tests/remote-peer (Node.js with the npm package ws) run as a child
// process for one test: started in a mode, its port read back, what it heard collected.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/tests/source_tree.hpp"

extern char** environ;

namespace exec_graph_connector::testing {

class RemotePeer {
public:
    // Starts `node server.mjs <mode>` (with --tls for wss://); throws when it cannot, or when
    // it names no port within 30 s.
    explicit RemotePeer(const std::string& mode, bool tls = false) : tls_(tls) {
        const std::filesystem::path dir = ::support::testing::source_path("exec-graph-connector/tests/remote-peer");
        if (!std::filesystem::exists(dir / "node_modules" / "ws" / "package.json"))
            throw std::runtime_error("the npm package ws is missing in " + dir.string() + ": run scripts/setup");
        int in[2];
        int out[2];
        // Close-on-exec keeps other children from inheriting these ends: a stray copy of the
        // input's write end would keep the server from seeing end of input. The dup2 copies made
        // below don't carry the flag.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        std::vector<std::string> args{"node", "server.mjs", mode};
        if (tls) args.emplace_back("--tls");
        std::vector<char*> argv;
        // The pointers refer into `args`, so it must not grow after this; that is why --tls is
        // added first.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        // While the parent held this write end, the reader would never see end of file and joining
        // it would hang.
        close(out[1]);
        stdin_ = in[1];
        if (spawned != 0) {
            close(out[0]);
            close(stdin_);
            throw std::runtime_error("cannot start node (is Node.js installed? run scripts/setup)");
        }
        reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
        // A throwing constructor runs no destructor, so stop() is called here; destroying a
        // joinable thread would terminate the process.
        if (!wait_for([this] { return port_ != 0; }, std::chrono::seconds(30))) {
            stop();
            throw std::runtime_error("the remote node server named no port");
        }
    }
    // The reader thread holds `this`, so the object must stay where it was built.
    RemotePeer(const RemotePeer&) = delete;
    RemotePeer& operator=(const RemotePeer&) = delete;
    ~RemotePeer() { stop(); }

    [[nodiscard]] int port() const { return port_; }
    // "ws://127.0.0.1:{port}{path}", or "wss://localhost:{port}{path}" for a TLS server.
    [[nodiscard]] std::string url(const std::string& path = "/nodes") const {
        return (tls_ ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port_) + path;
    }
    // The requests heard so far, as their JSON texts.
    [[nodiscard]] std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    [[nodiscard]] int closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // Polls `done` until it holds or `limit` passes.
    template <class F>
    bool wait_for(F done, std::chrono::milliseconds limit) {
        // `done` runs without the mutex held, so it may call requests() or closed(), which lock
        // it.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    void read_lines(int fd) {
        std::string pending;
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
            pending.append(buf, static_cast<std::size_t>(n));
            // A read can end in mid-line: after "CLOSED\nREQ {" one line is handled and "REQ {"
            // waits in `pending` for the rest.
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                const std::string line = pending.substr(0, end);
                std::lock_guard lock(mutex_);
                if (line.starts_with("PORT "))
                    port_ = std::stoi(line.substr(5));
                else if (line.starts_with("REQ "))
                    requests_.push_back(line.substr(4));
                else if (line == "CLOSED")
                    ++closed_;
            }
        }
        close(fd);
    }

    void stop() {
        if (stdin_ >= 0) {
            close(stdin_);  // the server ends with its input
            stdin_ = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            // Allows about 2 s (200 × 10 ms) for a voluntary exit. If this loop reaps the child,
            // the next waitpid returns -1, not 0, and the kill is skipped.
            for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
    }

    bool tls_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    // Atomic because port() and the constructor's wait read it without the mutex; 0 means no port
    // yet.
    std::atomic<int> port_{0};
    std::vector<std::string> requests_;
    int closed_ = 0;
};

}  // namespace exec_graph_connector::testing
