#pragma once
// The signal state a child process starts with: a scope in which the starting thread blocks
// the agent's stop signals and the process ignores SIGUSR1 (as the agent's threads do with
// theirs), and the blocked and ignored sets of a process as a stand-in child notes them with
//
//     while read -r l; do case $l in Sig*) echo "$l";; esac; done < /proc/$$/status > FILE
//
// with the shell's builtins alone: a command it forks (`grep`) could read the shell's status
// while the shell blocks every signal around the fork.

#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace support::process::testing {

// Blocks SIGINT, SIGTERM and SIGHUP in this thread (and in threads it starts meanwhile) and
// ignores SIGUSR1; both undone at the end of the scope.
class HostileSignals {
public:
    HostileSignals() {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &stop, &mask_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGUSR1, &ignore, &usr1_);
    }
    ~HostileSignals() {
        sigaction(SIGUSR1, &usr1_, nullptr);
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    }
    HostileSignals(const HostileSignals&) = delete;
    HostileSignals& operator=(const HostileSignals&) = delete;

private:
    sigset_t mask_;
    struct sigaction usr1_ {};
};

struct SignalMasks {
    std::uint64_t blocked = 0;  // SigBlk: bit n - 1 for signal n
    std::uint64_t ignored = 0;  // SigIgn
};

// The C library's own signals (32 and 33), which its process start leaves ignored in the child
// when the parent has handlers for them; no program that uses the C library can take them.
inline constexpr std::uint64_t c_library_signals = std::uint64_t{3} << 31;

// The masks from a file of /proc/<pid>/status lines; nothing until both are there.
inline std::optional<SignalMasks> read_signal_masks(const std::filesystem::path& file) {
    std::ifstream in(file);
    SignalMasks masks;
    int found = 0;
    for (std::string line; std::getline(in, line);) {
        const auto value = [&] { return std::stoull(line.substr(7), nullptr, 16); };
        if (line.starts_with("SigBlk:")) masks.blocked = value(), ++found;
        if (line.starts_with("SigIgn:")) masks.ignored = value(), ++found;
    }
    if (found != 2) return std::nullopt;
    return masks;
}

}  // namespace support::process::testing
