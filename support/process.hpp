#pragma once
// Child processes of the agent: how they start, and the end of starting them.
//
// The agent blocks its stop signals (SIGINT, SIGTERM, SIGHUP) in every thread, for the one thread
// that takes them in sigwait, and a thread may block or ignore others for a moment (SIGPIPE
// around a write). A child inherits the mask and ignored dispositions of the thread that starts
// it, so every child is started here, with an empty signal mask and every signal's default
// action: `kill -TERM` stops it as it stops any program.
//
// Once the agent has begun to stop (`begin_shutdown`), no child is started any more: `spawn`
// fails with ECANCELED. `begin_shutdown` waits for a start in progress on another thread, so
// that when it returns, every child there will ever be has been started.
//
// Work that a stop lets finish first, for a moment (a file being written and the answer to the
// call that asked for it) holds a `Finishing` while it runs; the stop waits, within a bound,
// until none is held.

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <string_view>

namespace support::process {

// What `spawn` is told to do beside starting the program.
struct SpawnOptions {
    const posix_spawn_file_actions_t* actions = nullptr;  // file descriptors, working directory
    bool search_path = false;   // look the program up on PATH (posix_spawnp)
    bool own_group = false;     // the child leads a new process group
};

// Starts `path` with `argv` (ending with a null pointer) and `envp`: 0 and the child's pid in
// `pid`, or the error number (ECANCELED once the agent has begun to stop).
[[nodiscard]] int spawn(pid_t& pid, const char* path, char* const argv[], char* const envp[],
                        const SpawnOptions& options = {});

// From now on no child is started; returns once no start is in progress.
void begin_shutdown() noexcept;

// Whether `begin_shutdown` has been called (and not undone).
[[nodiscard]] bool shutdown_begun() noexcept;

// Undoes `begin_shutdown`, for tests that stop an agent's parts in one process several times.
void allow_spawning_again() noexcept;

// Counts as work in progress from its making to its end (or until moved from).
class Finishing {
public:
    Finishing() noexcept;
    Finishing(Finishing&& other) noexcept : held_(other.held_) { other.held_ = false; }
    Finishing& operator=(Finishing&& other) noexcept;
    Finishing(const Finishing&) = delete;
    Finishing& operator=(const Finishing&) = delete;
    ~Finishing();

private:
    void release() noexcept;
    bool held_ = true;
};

// Waits until no `Finishing` is held, or for `limit` at most; true when none is held.
bool wait_for_finishing(std::chrono::milliseconds limit) noexcept;

// How a child refused for the agent's stop is described.
inline constexpr std::string_view stopping_text = "the agent is stopping";

}  // namespace support::process
