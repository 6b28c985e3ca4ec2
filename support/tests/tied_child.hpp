#pragma once
// Starts a test's child process (an agent, a peer) tied to the test: the child receives SIGTERM
// as soon as the thread that started it ends, however it ends (also killed with SIGKILL, as
// ctest ends a test at its timeout), so that no agent or peer runs on after its test. Start a
// child from the thread that waits for it (a test's own thread, or a worker that reaps it).
//
// Between the fork and the exec the child makes only async-signal-safe calls: everything it
// needs is prepared before the fork.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace support::testing {

// What the child does before it runs its program, in the order given.
class ChildSetup {
public:
    // Opens `path` as the child's descriptor `fd`.
    ChildSetup& open(int fd, std::string path, int flags, mode_t mode = 0644) {
        steps_.push_back({Step::open, fd, flags, mode, std::move(path)});
        return *this;
    }
    // Makes the child's descriptor `to` a copy of `from` (open in this process).
    ChildSetup& dup2(int from, int to) {
        steps_.push_back({Step::dup2, to, from, 0, {}});
        return *this;
    }
    ChildSetup& chdir(std::string directory) {
        steps_.push_back({Step::chdir, -1, 0, 0, std::move(directory)});
        return *this;
    }
    // The child starts with no signal blocked, whatever the starting thread blocks.
    ChildSetup& unblock_signals() {
        unblock_ = true;
        return *this;
    }

private:
    friend pid_t start_tied_child(const std::vector<std::string>&, const ChildSetup&, char* const*);
    struct Step {
        enum Kind { open, dup2, chdir } kind;
        int fd;
        int flags_or_from;
        mode_t mode;
        std::string path;
    };
    // In the child; false when a step failed (errno says why).
    bool run() const {
        for (const Step& s : steps_) {
            switch (s.kind) {
            case Step::open: {
                const int opened = ::open(s.path.c_str(), s.flags_or_from, s.mode);
                if (opened < 0) return false;
                if (opened != s.fd) {
                    if (::dup2(opened, s.fd) < 0) return false;
                    ::close(opened);
                }
                break;
            }
            case Step::dup2:
                if (s.flags_or_from == s.fd) {
                    if (::fcntl(s.fd, F_SETFD, 0) < 0) return false;
                } else if (::dup2(s.flags_or_from, s.fd) < 0) {
                    return false;
                }
                break;
            case Step::chdir:
                if (::chdir(s.path.c_str()) != 0) return false;
                break;
            }
        }
        if (unblock_) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
        }
        return true;
    }

    std::vector<Step> steps_;
    bool unblock_ = false;
};

// Starts `argv[0]` (looked up on PATH when it holds no '/') with `argv` and `envp` (nullptr:
// this process's environment). The child's pid, or -1 with errno telling why it did not start
// (its program is missing, a step of `setup` failed).
inline pid_t start_tied_child(const std::vector<std::string>& argv, const ChildSetup& setup = {},
                              char* const* envp = nullptr) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char* const* env = envp != nullptr ? envp : environ;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have ended before the line above: then no signal would come.
        if (::getppid() != parent) ::_exit(127);
        if (setup.run()) ::execvpe(args[0], args.data(), env);
        const int why = errno;
        (void)!::write(report[1], &why, sizeof why);
        ::_exit(127);
    }
    ::close(report[1]);
    if (pid < 0) {
        const int why = errno;
        ::close(report[0]);
        errno = why;
        return -1;
    }
    // The pipe closes at the exec (nothing read) or carries the child's errno.
    int why = 0;
    ssize_t n;
    while ((n = ::read(report[0], &why, sizeof why)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof why)) {
        ::waitpid(pid, nullptr, 0);
        errno = why;
        return -1;
    }
    return pid;
}

// Starts this test program again as a tied child that runs only the disabled test `test` (its
// full name), a stand-in that a test drives from outside: in this program's environment less
// gtest's variables and those that start with `prefix`, plus `extra` ("NAME=value" each), with
// its standard output and error written to the file `out`.
inline pid_t start_stand_in(const std::string& test, std::string_view prefix, const std::vector<std::string>& extra,
                            const std::string& out) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry = *e;
        if (!entry.starts_with("GTEST_") && !entry.starts_with(prefix)) env.emplace_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return -1;
    self[length] = '\0';
    return start_tied_child({self, "--gtest_also_run_disabled_tests", "--gtest_filter=" + test},
                            ChildSetup().open(1, out, O_WRONLY | O_CREAT | O_TRUNC).dup2(1, 2), envp.data());
}

}  // namespace support::testing
