// The program's frame. Steps, in order: logging from the environment, the shutdown channel
// and the Ctrl-C thread, the command line, the counts' level, the configuration file (its
// `rust_log`), the merge, then the race of the agent main (on the runtime's thread pool)
// against the shutdown channel (on the main thread).
//
// Ctrl-C: SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by one thread in
// sigwait, so each delivery runs the press handler once, in order, never concurrently. Each
// counts as one press; the log lines name the signal that came.

#include "exec-graph-bin/start.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "exec-graph-bin/agent_main.hpp"
#include "exec-graph-bin/cli.hpp"
#include "exec-graph-bin/config.hpp"
#include "plugin-px4/link.hpp"
#include "support/text/echo.hpp"
#include "support/async/local_first.hpp"
#include "support/async/root_strand.hpp"
#include "support/log.hpp"
#include "support/process.hpp"

namespace vantorel_agent {

namespace {

constexpr std::string_view kTarget = "vantorel_agent";
constexpr std::chrono::milliseconds kShutdownGrace{2000};
// How long a stop waits, before anything is cancelled, for work in progress that it lets finish
// (a graph being saved by the web service, and its answer). A bound on work that hangs, not a
// time a save is expected to take: a save of a few MB on a busy machine was seen to take more
// than a second and a half. Whoever will not wait presses Ctrl-C again, which aborts at once.
constexpr std::chrono::milliseconds kFinishGrace{10'000};

[[noreturn]] void exit_now(int code) {
    support::log::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

// The runtime's worker threads: two, or one on a single core, whatever the machine has. The
// graph of an agent runs on one thread at a time (its strand), and a message from the wire
// passes through a few tasks on its way to it; each hand-off to another thread costs a wake-up
// of a sleeping worker and a context switch, several times what the hand-off itself costs. A
// pool sized by the cores (thirty threads on fifteen) pays that at nearly every hand-off. A
// graph that runs long holds a worker for a slice at most and goes on on threads of its own
// (support/async/long_work.hpp), so two serve the I/O and timers of everything else.
// Figures: scripts/delivery-flood.
constexpr std::size_t runtime_worker_limit = 2;

std::size_t runtime_workers(unsigned cores) { return std::clamp<std::size_t>(cores, 1, runtime_worker_limit); }

// Stops the pool and waits for its threads until `deadline`. A task busy in synchronous work
// (a flow loop that never yields, an outside program) cannot be interrupted; the process then
// ends without waiting for it.
void stop_pool(std::optional<boost::asio::thread_pool>& pool, std::chrono::steady_clock::time_point deadline) {
    pool->stop();
    std::mutex mutex;
    std::condition_variable joined;
    bool done = false;
    std::thread joiner([&] {
        pool->join();
        std::lock_guard lock(mutex);
        done = true;
        joined.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        if (!joined.wait_until(lock, deadline, [&] { return done; })) exit_now(0);
    }
    joiner.join();
}

// The shutdown channel: room for one empty message, from the Ctrl-C thread to the main
// thread, which also learns there that the agent main has finished after a press.
class ShutdownChannel {
public:
    enum class Send { ok, full, closed };

    // Queues a press. `announce` is called first with the outcome, before the main thread can
    // wake to stop the agent: what it says holds for the agent as the press found it.
    template <class Announce>
    void try_send(Announce&& announce) {
        std::lock_guard lock(mutex_);
        const Send outcome = closed_ ? Send::closed : queued_ ? Send::full : Send::ok;
        announce(outcome);
        if (outcome != Send::ok) return;
        queued_ = true;
        pressed_ = true;
        ready_.notify_all();
    }

    // The agent main has finished. True when no press came first: the caller then ends the
    // process, and later presses find the channel closed. Otherwise the main thread, busy
    // with the press, learns of the end.
    bool agent_finished() {
        std::lock_guard lock(mutex_);
        agent_done_ = true;
        if (!pressed_) {
            closed_ = true;
            return true;
        }
        ready_.notify_all();
        return false;
    }

    // Waits for a message and takes it.
    void wait() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return queued_; });
        queued_ = false;
    }

    // Waits up to `limit` for the agent main's end.
    bool wait_agent_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return ready_.wait_for(lock, limit, [&] { return agent_done_; });
    }

    // The receiving end is gone: later presses find the channel closed.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    bool queued_ = false;
    bool pressed_ = false;  // a message was ever sent
    bool agent_done_ = false;
    bool closed_ = false;
};

sigset_t shutdown_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// The name of a stop signal, as the log lines give it.
std::string_view signal_name(int signal_number) {
    switch (signal_number) {
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "SIGINT";
    }
}

// A stop leaves a vehicle in the middle of its command as it is (in the air perhaps): say so.
void warn_of_commands_in_flight() {
    for (const std::string& command : plugin_px4::link::commands_in_flight())
        support::log::warn(kTarget, "stopping while the vehicle command {} runs: the vehicle is left as it is",
                           command);
}

// One press: a second one within 10 s, or one that finds the channel full or closed, ends
// the process with exit code 1.
void on_press(ShutdownChannel& channel, std::optional<std::chrono::steady_clock::time_point>& last_press,
              int signal_number) {
    const std::string_view name = signal_name(signal_number);
    auto now = std::chrono::steady_clock::now();
    if (last_press && now - *last_press < std::chrono::seconds(10)) {
        support::log::error(kTarget, "Received {} again, aborting...", name);
        exit_now(1);
    }
    last_press = now;
    // Said before the agent is stopped: the commands named are still running.
    channel.try_send([name](ShutdownChannel::Send outcome) {
        switch (outcome) {
            case ShutdownChannel::Send::ok:
                // From here on nothing the agent does starts a child process that could outlive it.
                support::process::begin_shutdown();
                support::log::error(kTarget, "Received {}, exiting...", name);
                warn_of_commands_in_flight();
                return;
            case ShutdownChannel::Send::full:
                support::log::error(kTarget, "Received {} again, aborting...", name);
                exit_now(1);
            case ShutdownChannel::Send::closed:
                support::log::error(kTarget, "Received {}, aborting...", name);
                exit_now(1);
        }
    });
}

void install_ctrl_c_handler(ShutdownChannel& channel) {
    std::thread([&channel] {
        sigset_t set = shutdown_signals();
        std::optional<std::chrono::steady_clock::time_point> last_press;
        for (;;) {
            int signal_number = 0;
            if (sigwait(&set, &signal_number) != 0) continue;
            on_press(channel, last_press, signal_number);
        }
    }).detach();
}

// Ctrl-C's cancellation of the agent main. co_spawn's own frame awaits once before the agent main
// and, when the agent main never suspended, once after it; a cancellation already emitted makes
// either await throw where nothing catches it, and the process aborts. So the agent main is
// cancelled only once it has suspended (the frame then awaits nothing more), and a press that
// comes before keeps it from starting at all.
struct Interruption {
    std::mutex mutex;
    bool started = false;    // the agent main has suspended once
    bool requested = false;  // a press came
    boost::asio::cancellation_signal signal;

    void request() {
        std::lock_guard lock(mutex);
        requested = true;
        if (started) signal.emit(boost::asio::cancellation_type::terminal);
    }
};

boost::asio::awaitable<support::Result<void>> interruptible_main(std::shared_ptr<Interruption> interruption,
                                                                 Arguments args, Config config) {
    const auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    {
        std::lock_guard lock(interruption->mutex);
        // An empty message: nothing is logged for a run that a press stopped before it began.
        if (interruption->requested) co_return support::fail("");
        interruption->started = true;
    }
    auto result = co_await agent_main(std::move(args), std::move(config));
    co_return result;
}

support::Result<void> outcome_of(std::exception_ptr error, support::Result<void>&& value) {
    if (!error) return value;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return support::fail(e.what());
    } catch (...) {
        return support::fail("agent main failed");
    }
}

// Ends the process with the agent main's outcome, on the thread where the agent main
// finished: without waking the main thread, or waking, joining and unmapping every pool
// thread (milliseconds each on a busy machine). Nothing in the pool is awaited any more.
[[noreturn]] void finish(const support::Result<void>& outcome) {
    support::process::begin_shutdown();
    if (!outcome) {
        // A failure without text has been reported where it arose.
        if (!outcome.error().message().empty()) support::log::error(kTarget, "{}", outcome.error().message());
        exit_now(1);
    }
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();  // which the end of a sanitized process would have done
#endif
    exit_now(0);
}

support::log::Level level_for(int delta) {
    using support::log::Level;
    if (delta <= -2) return Level::error;
    if (delta == -1) return Level::warn;
    if (delta == 0) return Level::info;
    if (delta == 1) return Level::debug;
    return Level::trace;
}

}  // namespace

int verbosity_delta(std::uint8_t verbose, std::uint8_t quiet) noexcept {
    return static_cast<int>(verbose) - static_cast<int>(quiet);
}

void apply_verbosity(std::uint8_t verbose, std::uint8_t quiet) {
    support::log::Directive level;
    level.level = level_for(verbosity_delta(verbose, quiet));
    support::log::modify([&](support::log::Filter& filter) { filter.add(level); });
}

void apply_rust_log(std::string_view text, std::uint8_t verbose, std::uint8_t quiet) {
    // The warnings go out under the filter in force when the file is read, so that a list that
    // also quietens everything still says what it left out.
    const support::log::Filter directives =
        support::log::Filter::parse(text, [](std::string_view part, const support::Error& e) {
            support::log::warn(kTarget, "ignoring rust_log directive `{}`: {}", support::text::echo(part), e.message());
        });
    // Adding them one by one in any order gives what adding them in the text's order gives: the
    // parsed filter already kept the last of two directives for one target.
    support::log::modify([&](support::log::Filter& filter) {
        for (const support::log::Directive& d : directives.directives()) filter.add(d);
    });
    if (verbose != 0 || quiet != 0) apply_verbosity(verbose, quiet);
}

int user_main(int argc, char** argv) {
    // Before any thread starts, so that every thread inherits the blocked set.
    sigset_t signals = shutdown_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    support::log::install(support::log::filter_from_env(), support::log::color_from_env());

    static ShutdownChannel shutdown;  // lives as long as the Ctrl-C thread
    install_ctrl_c_handler(shutdown);

    Arguments args = parse_command_line(argc, argv);
    apply_verbosity(args.verbose, args.quiet);

    Config config;
    if (args.config) {
        auto loaded = load_config(*args.config);
        if (!loaded) {
            support::log::error(kTarget, "failed to load config file: {}", loaded.error().message());
            support::log::flush();
            shutdown.close();
            return 1;
        }
        config = std::move(*loaded);
        if (config.rust_log) apply_rust_log(*config.rust_log, args.verbose, args.quiet);
    }
    merge_cli_into_config(config, args);

    std::optional<boost::asio::thread_pool> pool;
    try {
        pool.emplace(runtime_workers(std::thread::hardware_concurrency()));
    } catch (const std::exception& e) {
        support::log::error(kTarget, "Failed building the Runtime: {}", e.what());
        exit_now(101);
    }

    auto interruption = std::make_shared<Interruption>();
    // Every task gets the pool's executor through `local_first`: the work that the time driver's
    // thread sets off when it wakes runs on that thread, not on a worker it would wake for it.
    // The agent main itself runs on a root strand over it, where the press's cancellation is
    // emitted: a cancellation signal emitted on one worker while the main resumes on another
    // would race with the main's own waits. What the main starts runs beside it, on the pool.
    boost::asio::any_io_executor main_strand =
        support::async::root_strand(support::async::local_first(pool->get_executor()));
    boost::asio::co_spawn(main_strand,
                          interruptible_main(interruption, std::move(args), std::move(config)),
                          boost::asio::bind_cancellation_slot(
                              interruption->signal.slot(), [&](std::exception_ptr error, support::Result<void>&& value) {
                                  auto outcome = outcome_of(std::move(error), std::move(value));
                                  if (shutdown.agent_finished()) finish(outcome);
                              }));

    // Only a press wakes this thread: the agent main's end, unless it comes after one, ends
    // the process where it happens.
    shutdown.wait();
    // A file being written and the answer to the call that asked for it finish first.
    if (!support::process::wait_for_finishing(kFinishGrace))
        support::log::warn(kTarget, "stopping before work in progress has finished");
    // Cancel what the agent main awaits and give it a moment to unwind. A command that is
    // busy in synchronous work (a benchmark run, an outside program) cannot be cancelled
    // there: the process then ends without waiting for it. Files are written through a
    // temporary file and a rename, so ending here leaves no partial output.
    const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
    boost::asio::post(main_strand, [interruption] { interruption->request(); });
    if (!shutdown.wait_agent_for(kShutdownGrace)) exit_now(0);
    stop_pool(pool, deadline);
    // The agent main has finished, so nothing left in the pool refers to its cancellation. Its
    // signal (which holds a copy of its strand) and its strand go before the pool, whose strand
    // service they refer to; then the pool drops what is left.
    interruption.reset();
    main_strand = {};
    pool.reset();
    shutdown.close();
    support::log::flush();
    return 0;
}

}  // namespace vantorel_agent
