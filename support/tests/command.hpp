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
    std::array<char, 4096> buffer;
    for (ssize_t n; (n = ::read(out[0], buffer.data(), buffer.size())) > 0 || (n < 0 && errno == EINTR);) {
        const std::size_t room = max_output - run.out.size();  // run.out never grows past the bound
        const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
        run.out.append(buffer.data(), std::min(got, room));
        if (got > room && !run.cut) {
            // `timeout` passes the signal to the command's group and kills it 10 s later if need be
            run.cut = true;
            ::kill(pid, SIGTERM);
        }
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace support::testing
