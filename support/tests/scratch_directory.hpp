#pragma once
// A fresh directory under the system's temporary directory for a test's files, removed with the
// object: also when the test fails an ASSERT and returns early, and whatever permissions the test
// left on what it made. A child process that writes into it must be reaped before the object
// ends.
//
// It is removed too when the program ends without running the object's destructor (a crash, a
// sanitizer's report, a signal, as at ctest's timeout): a watcher process, started with the
// directory, waits on a pipe that only this program can write, and removes the directory when
// the pipe closes. The watcher leaves the program's process tree at once (its shell starts it in
// the background and ends), in a session of its own, with the stop signals blocked, so that
// what ends the program and its children leaves it be; it holds no descriptor of the program's
// but the pipe's end. The destructor removes the directory itself and closes the pipe, and the
// watcher ends with nothing to do.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

extern char** environ;

namespace support::testing {

class ScratchDirectory {
public:
    // `prefix` names the directory ("<prefix>-XXXXXX").
    explicit ScratchDirectory(std::string_view prefix,
                              const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
        std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a scratch directory " + pattern);
        path_ = pattern;
        watch();
    }
    ~ScratchDirectory() {
        namespace fs = std::filesystem;
        std::error_code ec;
        // A directory without write or search permission keeps its entries from remove_all.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        std::error_code walk;
        for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, walk);
             !walk && it != fs::recursive_directory_iterator(); it.increment(walk))
            if (it->symlink_status(ec).type() == fs::file_type::directory)
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
        if (watcher_ >= 0) ::close(watcher_);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

private:
    // Starts the watcher; without one (no pipe, no shell) the directory is removed by the
    // destructor only.
    void watch() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
        ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        ::posix_spawnattr_init(&attributes);
        sigset_t stops;
        sigemptyset(&stops);
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signal);
        ::posix_spawnattr_setsigmask(&attributes, &stops);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
        // `read` returns at the end of the pipe: when this program closed it or ended. (A
        // background list reads /dev/null unless told otherwise: the pipe is passed as 3.)
        std::string script = "exec 3<&0; (read -r line <&3; chmod -R u+rwx -- \"$0\"; rm -rf -- \"$0\") >/dev/null 2>&1 &";
        std::string shell = "/bin/sh", dash_c = "-c", directory = path_.string();
        char* argv[] = {shell.data(), dash_c.data(), script.data(), directory.data(), nullptr};
        pid_t shell_pid = -1;
        const bool started = ::posix_spawn(&shell_pid, shell.c_str(), &actions, &attributes, argv, environ) == 0;
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(ends[0]);
        if (!started) {
            ::close(ends[1]);
            return;
        }
        // The shell ends as soon as it has started the watcher in the background.
        while (::waitpid(shell_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        watcher_ = ends[1];
    }

    std::filesystem::path path_;
    int watcher_ = -1;  // this program's end of the watcher's pipe
};

}  // namespace support::testing
