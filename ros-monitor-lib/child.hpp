#pragma once
// The monitor program as a child process: started with pipes on its standard output and
// standard error (standard input, working directory and environment inherited), its exit
// status in the platform's usual words, and reaping without waiting.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>

namespace ros_monitor_lib::child {

struct Spawned {
    pid_t pid = -1;
    int out = -1;  // our ends of the pipes, close-on-exec; the caller owns them
    int err = -1;
};

// Starts `program` with `args` (after the program's own name).
[[nodiscard]] std::expected<Spawned, std::error_code> spawn(const std::filesystem::path& program,
                                                            std::span<const std::string> args);

// "exit status: 3", "signal: 11 (SIGSEGV)", "signal: 6 (SIGABRT) (core dumped)".
[[nodiscard]] std::string exit_status_text(int wait_status);

// The wait status once the child has ended, waiting at most `bound`; nothing when it still runs
// then (it is then left to the caller, who should hand it to `reap_later`).
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<int>, std::error_code>> wait_exit(
    pid_t pid, std::chrono::milliseconds bound);

// Reaps the child when it ends, without waiting here: a child that is let go never stays a
// zombie once it has ended.
void reap_later(pid_t pid);

// "No such file or directory (os error 2)".
[[nodiscard]] std::string os_error_text(const std::error_code& error);

}  // namespace ros_monitor_lib::child
