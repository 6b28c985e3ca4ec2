// Linked into every test program: a stop signal (SIGTERM, as ctest sends at a test's timeout;
// SIGINT; SIGHUP) ends what the program started along with the program. Without it the agents,
// peers and browsers a test starts run on after their test is gone, holding ports, files and
// cores. The handler passes the signal to every descendant of the program, found through
// /proc/<pid>/task/<tid>/children (children that lead process groups or sessions of their own,
// such as `timeout` and `setsid`, and what they started, included), then ends the program by
// the same signal as if there were no handler. A child forked and not yet exec'd inherits the
// handler and does the same with its own descendants. Signals the program ignores stay ignored,
// and a handler that a test installs takes the place of this one.
//
// Only async-signal-safe calls: open, read, getdents64, close, kill, sigaction, raise.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <initializer_list>

namespace {

// The descendants found, parents before their children. A tree larger than this is signalled
// as far as it fits.
constexpr std::size_t max_descendants = 8192;
pid_t found[max_descendants];
std::size_t found_count = 0;

// "/proc/<pid>/task" (pid 0: "/proc/self/task") into `out`, with `tail` appended.
void proc_path(char* out, pid_t pid, const char* tail) {
    const char* head = "/proc/";
    while (*head) *out++ = *head++;
    if (pid == 0) {
        for (const char* s = "self"; *s;) *out++ = *s++;
    } else {
        char digits[16];
        int n = 0;
        for (pid_t v = pid; v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
        while (n > 0) *out++ = digits[--n];
    }
    for (const char* s = "/task"; *s;) *out++ = *s++;
    while (*tail) *out++ = *tail++;
    *out = '\0';
}

// Appends the pids listed in the file at `path` (numbers separated by spaces).
void add_pids_listed(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[1024];
    pid_t value = 0;
    bool in_number = false;
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (c >= '0' && c <= '9') {
                value = value * 10 + (c - '0');
                in_number = true;
            } else if (in_number) {
                if (found_count < max_descendants) found[found_count++] = value;
                value = 0;
                in_number = false;
            }
        }
    }
    if (in_number && found_count < max_descendants) found[found_count++] = value;
    ::close(fd);
}

// Appends the children of every thread of `pid` (0: this process).
void add_children(pid_t pid) {
    char path[64];
    proc_path(path, pid, "");
    const int tasks = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0) return;
    alignas(dirent64) char entries[4096];
    for (ssize_t n; (n = ::getdents64(tasks, entries, sizeof entries)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            char children[96];
            char tail[48] = "/";
            std::size_t t = 1;
            for (const char* s = entry->d_name; *s && t < sizeof tail - 10; ++s) tail[t++] = *s;
            for (const char* s = "/children"; *s;) tail[t++] = *s++;
            tail[t] = '\0';
            proc_path(children, pid, tail);
            add_pids_listed(children);
        }
    }
    ::close(tasks);
}

void end_descendants_and_stop(int signal) {
    found_count = 0;
    add_children(0);
    // Breadth first: each pid found is looked into in turn, so the list holds the whole tree.
    for (std::size_t i = 0; i < found_count; ++i) add_children(found[i]);
    for (std::size_t i = 0; i < found_count; ++i) ::kill(found[i], signal);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    // Blocked while this handler runs: delivered, with the default action, when it returns.
    ::raise(signal);
}

[[maybe_unused]] const bool installed = [] {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
        struct sigaction handler {};
        handler.sa_handler = end_descendants_and_stop;
        sigemptyset(&handler.sa_mask);
        for (const int other : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&handler.sa_mask, other);
        handler.sa_flags = SA_RESTART;
        ::sigaction(signal, &handler, nullptr);
    }
    return true;
}();

}  // namespace
