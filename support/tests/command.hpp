#pragma once
// Runs a short shell command for a test (an outside peer's script, a tool) and returns its
// output and how it ended. The command runs under `timeout`, a child tied to the calling thread
// (support/tests/tied_child.hpp), whose process group holds the shell and all it starts: the
// limit ends the whole command, and so does the end of the test however it ends, also killed
// with SIGKILL (the tied `timeout` is told, and passes the signal to its group). A command that
// leaves the group (another `timeout` inside it, `setsid`) escapes both, unless the shell execs it.
// Its output is kept up to a bound too: a command that writes more is ended like one that runs
// past its limit, and what it wrote past the bound is read and dropped.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>

#include "support/tests/tied_child.hpp"

namespace support::testing {

struct CommandRun {
    std::string out;  // standard output, and standard error with `2>&1` in the command
    int status = -1;  // the exit code; 128 + the signal that ended it (124: the limit passed)
    bool cut = false;  // it wrote more than the bound: `out` holds the first `max_output` bytes
};

inline CommandRun run_command(const std::string& command, std::chrono::seconds limit,
                              std::size_t max_output = std::size_t{64} << 20) {
    CommandRun run;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        run.out = "pipe failed";
        return run;
    }
    // SIGTERM at the limit, SIGKILL 10 s later for a command that does not end by it.
    const pid_t pid = start_tied_child({"timeout", "--kill-after=10", std::to_string(limit.count()), "/bin/sh", "-c", command},
                                       ChildSetup().open(0, "/dev/null", O_RDONLY).dup2(out[1], 1));
    ::close(out[1]);
    if (pid <= 0) {
        ::close(out[0]);
        run.out = "cannot start timeout";
        return run;
    }
    // `timeout` makes the command's process group its own (the group's id is its pid, which
    // stays taken until it is reaped below). It is not always there to end the group: it has
    // been seen to exit while a command that ignores SIGTERM went on writing. So what still
    // holds the output a little after `timeout` would have killed it is killed from here.
    using Clock = std::chrono::steady_clock;
    constexpr auto kill_after = std::chrono::seconds(10) + std::chrono::seconds(1);
    Clock::time_point kill_at = Clock::now() + limit + kill_after;
    bool killed = false;
    std::array<char, 4096> buffer;
    for (;;) {
        if (!killed) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(kill_at - Clock::now()).count();
            pollfd readable{out[0], POLLIN, 0};
            const int ready = wait > 0 ? ::poll(&readable, 1, static_cast<int>(wait)) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                ::kill(-pid, SIGKILL);
                killed = true;
            }
        }
        const ssize_t n = ::read(out[0], buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::size_t room = max_output - run.out.size();  // run.out never grows past the bound
        const std::size_t got = static_cast<std::size_t>(n);
        run.out.append(buffer.data(), std::min(got, room));
        if (got > room && !run.cut) {
            // `timeout` passes the signal to the command's group and kills it 10 s later if need be
            run.cut = true;
            ::kill(pid, SIGTERM);
            kill_at = std::min(kill_at, Clock::now() + kill_after);
        }
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // a command killed from here ended as `timeout` would have ended it
    run.status = killed ? 128 + SIGKILL : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace support::testing
