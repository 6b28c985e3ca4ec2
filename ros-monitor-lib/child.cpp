/*
 * Starts a child process with its standard output and error on pipes, waits for its end without
 * blocking the event loop, and puts statuses and errors into words. The caller of spawn receives
 * the process id and both read ends, and has to close the descriptors and see that the child is
 * reaped. wait_exit does the reaping if the child ends within its bound; otherwise reap_later can
 * take over.
 */
#include "ros-monitor-lib/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "support/process.hpp"

extern char** environ;

namespace ros_monitor_lib::child {

namespace asio = boost::asio;

namespace {

// Must run directly after the failed call, before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    // The -1 makes a second call on the same descriptor do nothing.
    fd = -1;
}

// The wait status if the child has ended (and is reaped now), nothing while it runs.
std::expected<std::optional<int>, std::error_code> try_wait(pid_t pid) {
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the child runs. Once the id itself comes back, the child is
        // reaped and the system may reuse the id, so it must not be waited for again.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done == 0) return std::nullopt;
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

}  // namespace

std::expected<Spawned, std::error_code> spawn(const std::filesystem::path& program, std::span<const std::string> args) {
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    // Close-on-exec keeps the pipe ends out of the started program; the copies that dup2 makes do
    // not inherit the flag. If the first call fails the second is skipped, and its -1 entries are
    // ignored during cleanup.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const std::error_code error = last_error();
        for (int* p : {out_pipe, err_pipe}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
        return std::unexpected(error);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

    std::string path = program.string();
    // argv needs mutable strings. All copies exist before their pointers are taken, so no
    // reallocation can move them.
    std::vector<std::string> owned(args.begin(), args.end());
    std::vector<char*> argv;
    argv.push_back(path.data());
    for (std::string& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = support::process::spawn(pid, path.c_str(), argv.data(), environ, {.actions = &actions});
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or its reads would never reach end of file.
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    if (rc != 0) {
        close_fd(out_pipe[0]);
        close_fd(err_pipe[0]);
        return std::unexpected(std::error_code(rc, std::generic_category()));
    }
    return Spawned{pid, out_pipe[0], err_pipe[0]};
}

std::string exit_status_text(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        // Null for a signal without an abbreviation; otherwise 9 gives "signal: 9 (SIGKILL)".
        const char* abbrev = ::sigabbrev_np(sig);
        std::string text = abbrev != nullptr ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return fmt::format("unrecognized wait status: {} {:#x}", status, status);
}

asio::awaitable<std::expected<std::optional<int>, std::error_code>> wait_exit(pid_t pid,
                                                                              std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (;;) {
        auto status = try_wait(pid);
        // Polled before the clock is checked, so a bound of zero still tests once. An empty result
        // means the child is still running and not reaped.
        if (!status || status->has_value() || std::chrono::steady_clock::now() >= deadline) co_return status;
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

void reap_later(pid_t pid) {
    if (auto status = try_wait(pid); !status || status->has_value()) return;  // ended (reaped now) or not ours
    // A child that is let go ends soon (its output's reader is gone): a thread waits for it, so
    // that nothing here depends on an event loop that may stop first.
    std::thread([pid] {
        int status = 0;
        // Retries only when a signal interrupts the wait.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

std::string os_error_text(const std::error_code& error) {
    return fmt::format("{} (os error {})", error.message(), error.value());
}

}  // namespace ros_monitor_lib::child
