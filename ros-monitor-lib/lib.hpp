#pragma once
// The ROS graph monitor: runs the monitor program (`vantorel-ros-monitor`, beside the agent's
// executable) as a child process, keeps the discovered ROS 2 graph from the records on its
// standard output, and hands subscribers a snapshot followed by every change.
//
//     RosMonitor monitor = new_ros_monitor(executor, monitor_program_path());
//     ...
//     std::optional<RosGraphEventStream> stream = subscribe_ros_graph(monitor);
//     if (!stream) -> not available (the monitor has stopped)
//     for (;;) {
//         std::optional<RosGraphEventStream::Item> item = co_await stream->next();
//         if (!item) break;                  // ended (after the first receive error)
//         if (!*item) ...                    // (*item).error(): closed, or lagged by n events
//         else serialize_ros_graph_event(**item.value())
//     }
//
// The graph keeps what its bounds allow (state::GraphBounds): past them, new entries are left
// out, with one warning a period (`drop_warning_period`) naming how many.
//
// The reader task restarts a child that ran for at least 2 s and ended (its output closed, a
// record that does not decode); between two children every known entry is announced removed.
// A child that ends sooner stops the monitor for good, with the reason in the log (target
// `ros_monitor_lib`); so does the agent's stop, after which no child is started. Events go out on a broadcast channel that keeps 128 of them: a
// subscriber that falls further behind is told so and its stream ends.
//
// The child is never killed; a child that is let go is still reaped when it ends.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ros-monitor-lib/state.hpp"
#include "ros-monitor-lib/types.hpp"

namespace ros_monitor_lib {

using RosGraphEventPtr = std::shared_ptr<const types::RosGraphEvent>;

// The broadcast channel's capacity.
inline constexpr std::size_t event_capacity = 128;
// A child that ends after running this long is restarted.
inline constexpr std::chrono::milliseconds restart_after{2000};
// At most one warning of entries left out of the graph in this time.
inline constexpr std::chrono::seconds drop_warning_period{10};

// Why the reader task stopped.
struct RosMonitorError {
    // Stopping: a child was due to start (or restart) after the agent began to stop.
    enum class Kind : std::uint8_t { Io, NoOutput, Exited, Stopping };
    Kind kind = Kind::Io;
    std::string io;            // Io: the I/O error's text ("No such file or directory (os error 2)")
    bool not_found = false;    // Io: the program or a directory on its path does not exist
    std::string status;        // Exited: "exit status: 1", "signal: 11 (SIGSEGV)"
    std::string stderr_text;   // Exited: what the child wrote to its standard error (UTF-8)
    bool stderr_cut = false;   // Exited: the child wrote more than was kept
};

// How much of the child's standard error is kept for the log.
inline constexpr std::size_t stderr_limit = 64 * 1024;

// "unable to spawn process: {}", "unable to read stdout/stderr", "process exited: {}\n{}",
// "not started: the agent is stopping".
// The child's text is shown with its control characters escaped (line breaks and tabs kept).
[[nodiscard]] std::string ros_monitor_error_fmt(const RosMonitorError& error);

// What one receive can report instead of an event.
struct RosGraphRecvError {
    enum class Kind : std::uint8_t { closed, lagged };
    Kind kind = Kind::closed;
    std::uint64_t missed = 0;  // lagged: the number of events lost
    friend bool operator==(const RosGraphRecvError&, const RosGraphRecvError&) = default;
};

class RosMonitor;

// The snapshot's events, then every event received, up to and including the first receive
// error. Move-only; each subscription has its own.
class RosGraphEventStream {
public:
    using Item = std::expected<RosGraphEventPtr, RosGraphRecvError>;

    RosGraphEventStream(RosGraphEventStream&&) noexcept;
    RosGraphEventStream& operator=(RosGraphEventStream&&) noexcept;
    ~RosGraphEventStream();

    // The next item; nothing once the stream has ended.
    boost::asio::awaitable<std::optional<Item>> next();

    struct Impl;

private:
    friend std::optional<RosGraphEventStream> subscribe_ros_graph(const RosMonitor& monitor);
    explicit RosGraphEventStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The handle of one monitor; copies share it. When the last copy goes, the reader task is
// cancelled (its child is let go, not killed).
class RosMonitor {
public:
    struct Shared;

    // Whether the reader task still runs.
    [[nodiscard]] bool is_running() const;

private:
    friend RosMonitor new_ros_monitor(const boost::asio::any_io_executor&, std::filesystem::path,
                                      std::chrono::milliseconds, state::GraphBounds);
    friend std::optional<RosGraphEventStream> subscribe_ros_graph(const RosMonitor& monitor);
    explicit RosMonitor(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

// Starts the reader task on `executor`; never fails and never waits (the child is started by
// the task). `min_run` is how long a child must have run to be restarted when it ends.
[[nodiscard]] RosMonitor new_ros_monitor(const boost::asio::any_io_executor& executor, std::filesystem::path program,
                                         std::chrono::milliseconds min_run = restart_after,
                                         state::GraphBounds bounds = {});

// A snapshot of the graph (one added-event per node, topic and service) and a receiver of
// every later change; nothing when the reader task has finished.
[[nodiscard]] std::optional<RosGraphEventStream> subscribe_ros_graph(const RosMonitor& monitor);

// The monitor program in the directory of the running executable.
[[nodiscard]] std::filesystem::path monitor_program_path();

}  // namespace ros_monitor_lib
