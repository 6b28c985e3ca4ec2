/*
 * Starts child processes under a shared lock and switches starting off under the same lock held
 * exclusively, so the flag cannot change while a start is under way. A start builds spawn
 * attributes that reset the child's signal mask and dispositions, then returns zero or an error
 * number. Separately, a mutex, a counter and a condition variable track the held Finishing objects
 * for a waiter with a time limit.
 */
#include "support/process.hpp"

#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <shared_mutex>

namespace support::process {

namespace {

// Held shared by every start, exclusively by `begin_shutdown`.
std::shared_mutex& start_lock() {
    static std::shared_mutex lock;
    return lock;
}
bool stopping = false;  // under start_lock()

struct FinishingCount {
    std::mutex mutex;
    std::condition_variable none;
    std::size_t held = 0;
};
FinishingCount& finishing() {
    static FinishingCount count;
    return count;
}

}  // namespace

Finishing::Finishing() noexcept {
    std::lock_guard lock(finishing().mutex);
    ++finishing().held;
}

Finishing& Finishing::operator=(Finishing&& other) noexcept {
    if (this != &other) {
        // Gives up this object's own count first. The other's count then changes hands without
        // touching the counter, so the total stays right.
        release();
        held_ = other.held_;
        other.held_ = false;
    }
    return *this;
}

Finishing::~Finishing() { release(); }

void Finishing::release() noexcept {
    if (!held_) return;
    held_ = false;
    std::lock_guard lock(finishing().mutex);
    if (--finishing().held == 0) finishing().none.notify_all();
}

bool wait_for_finishing(std::chrono::milliseconds limit) noexcept {
    std::unique_lock lock(finishing().mutex);
    // The predicate is tested before sleeping, so with nothing held this returns true at once; on
    // a timeout its last value is the result.
    return finishing().none.wait_for(lock, limit, [] { return finishing().held == 0; });
}

int spawn(pid_t& pid, const char* path, char* const argv[], char* const envp[], const SpawnOptions& options) {
    std::shared_lock lock(start_lock());
    if (stopping) return ECANCELED;
    posix_spawnattr_t attributes;
    if (const int rc = posix_spawnattr_init(&attributes); rc != 0) return rc;
    sigset_t none;
    sigemptyset(&none);
    // Every signal but the two that cannot be caught or ignored gets its default action.
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 makes the child's own pid its group id.
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, flags);
    const int rc = options.search_path ? ::posix_spawnp(&pid, path, options.actions, &attributes, argv, envp)
                                       : ::posix_spawn(&pid, path, options.actions, &attributes, argv, envp);
    posix_spawnattr_destroy(&attributes);
    return rc;
}

void begin_shutdown() noexcept {
    std::unique_lock lock(start_lock());
    stopping = true;
}

bool shutdown_begun() noexcept {
    std::shared_lock lock(start_lock());
    return stopping;
}

void allow_spawning_again() noexcept {
    std::unique_lock lock(start_lock());
    stopping = false;
}

}  // namespace support::process
