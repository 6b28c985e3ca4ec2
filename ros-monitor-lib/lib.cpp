/*
 * Runs the monitor program as a child and turns the length-prefixed records on its output into a
 * shared graph and broadcast events. The reader task loops in `run_children`: start a child,
 * publish each change it reports, then clear the graph and either start the next child or return
 * the reason for stopping. Changes are sent under the state lock, and a subscription takes its
 * snapshot and its receiver under that same lock, so a change reaches a subscriber in one of the
 * two and not in both. When the task ends it empties the sender slot.
 */
#include "ros-monitor-lib/lib.hpp"

#include <unistd.h>

#include <array>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "ros-monitor-lib/child.hpp"
#include "ros-monitor-lib/record.hpp"
#include "support/async/broadcast.hpp"
#include "support/async/task.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/text/echo.hpp"
#include "support/text/utf8.hpp"

namespace ros_monitor_lib {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Channel = support::async::Broadcast<RosGraphEventPtr>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view log_target = "ros_monitor_lib";
constexpr std::string_view shared_library_failure = "error while loading shared libraries";
constexpr std::string_view ros_hint = "Please make sure that ROS is sourced, and try at least ROS jazzy.";
// How long a child that closed its output early is given to end before its status is read.
constexpr std::chrono::milliseconds exit_wait{1000};

}  // namespace

// What the handle's copies and the reader task share. Lock order: the sender slot, then the
// state; the reader never holds both.
struct MonitorParts {
    // Guards `slot`, which the ending reader empties while subscriptions may be looking at it.
    std::mutex slot_mutex;
    std::optional<Channel::Sender> slot;  // empty once the reader has stopped
    std::mutex state_mutex;
    state::RosGraphState state;
    // Set before the reader task starts and not changed afterwards, which is why it is read
    // without the lock.
    state::GraphBounds bounds;
};

struct RosMonitor::Shared {
    // The reader task holds this pointer too, so the parts stay alive until both the handles and
    // the task have let go.
    std::shared_ptr<MonitorParts> parts;
    support::async::JoinHandle<void> task;  // aborted when the last handle goes
};

struct RosGraphEventStream::Impl {
    std::vector<RosGraphEventPtr> snapshot;
    // Index of the next snapshot event to hand out.
    std::size_t next = 0;
    std::optional<Channel::Receiver> receiver;  // none: the monitor had stopped sending
    bool ended = false;
};

namespace {

// ---- the child's standard error, read while it runs ----

struct StderrText {
    std::string text;  // at most stderr_limit bytes
    bool cut = false;
    std::optional<std::string> error;  // a read error's text
};

// Owns the pipe, which closes with this coroutine. It reads on past the limit and throws the
// excess away, because a child facing a full pipe would block in its write.
asio::awaitable<StderrText> collect_stderr(asio::posix::stream_descriptor pipe) {
    StderrText out;
    std::array<char, 8192> buffer;
    for (;;) {
        std::tuple<boost::system::error_code, std::size_t> r =
            co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        const auto& [ec, n] = r;
        // Cannot wrap below zero, as the text never grows past the limit. With 6 bytes of room and
        // a read of 100, 6 are kept and `cut` is set.
        const std::size_t room = stderr_limit - out.text.size();
        out.text.append(buffer.data(), std::min(n, room));
        if (n > room) out.cut = true;
        if (ec == asio::error::eof) break;
        if (ec) {
            out.error = child::os_error_text(std::error_code(ec.value(), std::generic_category()));
            break;
        }
    }
    // A text cut in the middle of a character keeps the characters before it.
    if (out.cut) {
        // Looks back over at most three bytes, the longest unfinished UTF-8 sequence, for the byte
        // that starts the last character. A text ending in E2 82 skips 82, finds E2 and loses
        // both; one ending in an ASCII byte keeps everything. Without this, the UTF-8 check in
        // `run_children` could replace the child's message with a decoding error.
        std::size_t keep = out.text.size();
        for (std::size_t back = 1; back <= 3 && back <= out.text.size(); ++back) {
            const auto c = static_cast<unsigned char>(out.text[out.text.size() - back]);
            if ((c & 0xC0) == 0x80) continue;
            if (c >= 0xC0) keep = out.text.size() - back;
            break;
        }
        out.text.resize(keep);
    }
    co_return out;
}

// ---- the record stream on the child's standard output ----

// The reader's buffers, kept for its whole life: the 8192-byte input buffer and the frame.
struct Input {
    std::array<std::uint8_t, 8192> buffer;
    // Bytes from `begin` up to `end` have been read from the pipe but not yet used.
    std::size_t begin = 0;
    std::size_t end = 0;
    std::vector<std::uint8_t> frame;
};

// Fills `dst` with the next `n` bytes; false at the end of the file or on a read error.
asio::awaitable<bool> read_exact(asio::posix::stream_descriptor& pipe, Input& in, std::uint8_t* dst, std::size_t n) {
    while (n > 0) {
        // The pipe is read only when the buffer is used up, so one read can serve several calls:
        // 100 bytes holding a 4-byte length and a 60-byte record leave 36 for the next frame. With
        // `n` zero nothing is read and the result is true.
        if (in.begin == in.end) {
            std::tuple<boost::system::error_code, std::size_t> r =
                co_await pipe.async_read_some(asio::buffer(in.buffer), asio::as_tuple(asio::use_awaitable));
            // On false, `dst` may be partly filled and must not be used.
            if (std::get<0>(r) || std::get<1>(r) == 0) co_return false;
            in.begin = 0;
            in.end = std::get<1>(r);
        }
        const std::size_t take = std::min(n, in.end - in.begin);
        std::copy_n(in.buffer.data() + in.begin, take, dst);
        in.begin += take;
        dst += take;
        n -= take;
    }
    co_return true;
}

// What the bounds left out of the graph, told at most once a period: the first time at once,
// then at the first change left out after the period, and at the end of a child's run.
class DropReport {
public:
    // Keeps a reference, so the bounds must outlive the report; `run_children` holds the parts
    // that contain them.
    explicit DropReport(const state::GraphBounds& bounds) : bounds_(bounds) {}

    void note(const state::Dropped& dropped) {
        if (!dropped.any()) return;
        // Counts are added up even while the warning is held back. With a period of 10 s, losses
        // at 0 s are told at once, those at 3 s and 7 s wait, and a loss at 12 s brings one
        // warning covering all three.
        pending_ += dropped;
        const Clock::time_point now = Clock::now();
        if (last_ && now - *last_ < drop_warning_period) return;
        // Only this path starts a new period; the flush at the end of a run leaves the time as it
        // was.
        last_ = now;
        flush();
    }

    void flush() {
        if (!pending_.any()) return;
        support::log::warn(log_target,
                           "ROS graph at its bounds: {} new entries left out ({} nodes, {} topics, {} services) and "
                           "{} lists cut to {} items; the graph keeps at most {} nodes, {} topics, {} services "
                           "and {} MiB",
                           pending_.entries(), pending_.nodes, pending_.topics, pending_.services, pending_.cut,
                           bounds_.items, bounds_.nodes, bounds_.topics, bounds_.services, bounds_.bytes >> 20);
        // Start again from zero so that the next warning does not count these entries twice.
        pending_ = {};
    }

private:
    const state::GraphBounds& bounds_;
    state::Dropped pending_;
    std::optional<Clock::time_point> last_;
};

// Applies one change and sends what it changed, under the state lock.
void publish(MonitorParts& parts, const Channel::Sender& sender, DropReport& report, types::RosGraphEvent event) {
    // Declared outside the locked block so that the warning is logged after the lock is released.
    state::Dropped dropped;
    {
        // Updating and sending must stay under one lock: a subscription made between the two would
        // have the change in its snapshot and receive it again.
        std::lock_guard lock(parts.state_mutex);
        std::optional<types::RosGraphEvent> change =
            state::update_graph_state(parts.state, std::move(event), parts.bounds, &dropped);
        // The result of sending is ignored because the state already holds the change, and a later
        // subscriber gets it from the snapshot.
        if (change) (void)sender.send(std::make_shared<const types::RosGraphEvent>(std::move(*change)));
    }
    report.note(dropped);
}

// Announces every known entry removed and empties the state.
void clear(MonitorParts& parts, const Channel::Sender& sender) {
    // The first argument of the diff is the graph to reach and the second the graph to start from,
    // so going to an empty graph yields removals.
    static const state::RosGraphState empty;
    std::lock_guard lock(parts.state_mutex);
    for (types::RosGraphEvent& e : state::diff_graph_states(empty, parts.state))
        (void)sender.send(std::make_shared<const types::RosGraphEvent>(std::move(e)));
    // Emptied under the same lock as the sends: a subscriber sees either the full graph followed
    // by the removals, or an empty one.
    parts.state.clear();
}

// Reads frames until the end of the file, a read error, or a record that does not decode.
asio::awaitable<void> read_records(asio::posix::stream_descriptor& pipe, Input& in, MonitorParts& parts,
                                   const Channel::Sender& sender, DropReport& report) {
    // Drops bytes left from the previous child, which would otherwise be taken for the start of
    // the new child's first frame.
    in.begin = in.end = 0;
    for (;;) {
        std::array<std::uint8_t, 4> head;
        const bool have_length = co_await read_exact(pipe, in, head.data(), head.size());
        if (!have_length) co_return;
        // The length is little-endian: bytes 2C 01 00 00 give 0x012C, which is 300.
        const std::uint32_t n = std::uint32_t{head[0]} | std::uint32_t{head[1]} << 8 | std::uint32_t{head[2]} << 16 |
                                std::uint32_t{head[3]} << 24;
        // Checked before the resize, so a wrong length cannot ask for up to 4 GiB. The run ends
        // here because the start of the next frame is no longer known.
        if (n > record::max_record_size) {
            support::log::debug(log_target, "monitor record of {} bytes refused", n);
            co_return;
        }
        // The vector is reused between records, so its memory is allocated again only when a
        // record exceeds its capacity.
        in.frame.resize(n);
        const bool have_record = co_await read_exact(pipe, in, in.frame.data(), n);
        if (!have_record) co_return;
        support::Result<types::RosGraphEvent> event = record::decode_update_record(in.frame);
        if (!event) {
            support::log::debug(log_target, "monitor record does not decode: {}", event.error().message());
            co_return;
        }
        publish(parts, sender, report, std::move(*event));
    }
}

RosMonitorError io_error(const std::error_code& error) {
    RosMonitorError e;
    e.kind = RosMonitorError::Kind::Io;
    e.io = child::os_error_text(error);
    // Kept apart from the text because `report` gives a missing program a short warning instead of
    // an error.
    e.not_found = error == std::errc::no_such_file_or_directory;
    return e;
}

RosMonitorError io_error(std::string text) {
    RosMonitorError e;
    e.kind = RosMonitorError::Kind::Io;
    e.io = std::move(text);
    return e;
}

// Runs children one after the other until one ends too soon; returns why.
asio::awaitable<RosMonitorError> run_children(fs::path program, std::shared_ptr<MonitorParts> parts,
                                              Channel::Sender sender, std::chrono::milliseconds min_run) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const std::array<std::string, 2> args = {"-f", std::string(record::format_name)};
    Input in;
    DropReport drops(parts->bounds);
    // Each pass is one child. The next one starts without a pause, so `min_run` is what keeps a
    // program that fails at once from being started over and over.
    for (;;) {
        const Clock::time_point started = Clock::now();
        std::expected<child::Spawned, std::error_code> spawned = child::spawn(program, args);
        if (!spawned && spawned.error() == std::errc::operation_canceled)
            co_return RosMonitorError{.kind = RosMonitorError::Kind::Stopping};
        // A failed start ends the monitor, even when earlier children ran well.
        if (!spawned) co_return io_error(spawned.error());
        const pid_t pid = spawned->pid;
        // Whatever ends this run (a cancelled task included), a child still running is reaped
        // once it ends.
        struct Reaper {
            pid_t pid;
            ~Reaper() {
                if (pid > 0) child::reap_later(pid);
            }
        } reaper{pid};
        // From here the descriptor object owns the fd and closes it on every way out of this pass.
        asio::posix::stream_descriptor out(executor, spawned->out);
        // Read alongside the records: a child blocked on a full error pipe would stop writing
        // records as well.
        support::async::JoinHandle<StderrText> errors =
            support::async::spawn(executor, collect_stderr(asio::posix::stream_descriptor(executor, spawned->err)));

        co_await read_records(out, in, *parts, sender, drops);
        drops.flush();
        // Must come before the next start, since a new child reports its graph from nothing and
        // old entries would otherwise linger.
        clear(*parts, sender);
        out.close();
        // The time counts up to the end of reading, whatever ended it. With the default of 2000
        // ms, a run of 2.5 s leads to a restart and one of 1.5 s goes on to find the reason.
        if (Clock::now() - started >= min_run) continue;  // let go: `errors` stops reading, `reaper` reaps

        // Waits until the error pipe ends or fails, so the message is complete up to its limit.
        support::async::TaskResult<StderrText> collected = co_await errors.join();
        if (!collected) {
            RosMonitorError e;
            e.kind = RosMonitorError::Kind::NoOutput;
            co_return e;
        }
        if (collected->error) co_return io_error(*collected->error);
        if (!support::text::is_valid_utf8(collected->text)) co_return io_error("stream did not contain valid UTF-8");
        std::expected<std::optional<int>, std::error_code> status = co_await child::wait_exit(pid, exit_wait);
        if (!status) co_return io_error(status.error());
        // The child has been waited for and the system may give its pid to another process, so the
        // reaper must not touch it. Without a status the pid stays set and the child is reaped
        // later.
        if (status->has_value()) reaper.pid = -1;
        RosMonitorError e;
        e.kind = RosMonitorError::Kind::Exited;
        e.status = child::exit_status_text(status->value_or(0));
        e.stderr_text = std::move(collected->text);
        e.stderr_cut = collected->cut;
        co_return e;
    }
}

void report(const RosMonitorError& error) {
    if (error.kind == RosMonitorError::Kind::Stopping) {
        support::log::debug(log_target, "ROS discovery ends: {}", ros_monitor_error_fmt(error));
        return;
    }
    if (error.kind == RosMonitorError::Kind::Io && error.not_found) {
        support::log::warn(log_target, "ROS discovery is not available on this platform");
        return;
    }
    const std::string text = ros_monitor_error_fmt(error);
    // The search covers the child's own error text, where the dynamic loader puts this message.
    const std::string_view hint = text.find(shared_library_failure) != std::string::npos ? ros_hint : "";
    support::log::error(log_target, "ROS discovery is not available:\n{}{}", text, hint);
}

asio::awaitable<void> ros_monitor_reader_task(fs::path program, std::shared_ptr<MonitorParts> parts,
                                              std::chrono::milliseconds min_run) {
    std::optional<Channel::Sender> sender;
    {
        std::lock_guard lock(parts->slot_mutex);
        // A copy, so the slot keeps its sender for new subscriptions. The slot is filled before
        // this task is spawned, which makes the dereference valid.
        sender = *parts->slot;
    }
    RosMonitorError error = co_await run_children(std::move(program), parts, std::move(*sender), min_run);
    sender.reset();
    report(error);
    // Outlives the locked block, so the sender is destroyed after the mutex is released.
    std::optional<Channel::Sender> last;
    {
        std::lock_guard lock(parts->slot_mutex);
        last = std::move(parts->slot);
        // Moving from an optional leaves it holding a moved-from value; the reset is what makes
        // the slot test as empty in `subscribe_ros_graph`.
        parts->slot.reset();
    }
}

}  // namespace

std::string ros_monitor_error_fmt(const RosMonitorError& error) {
    switch (error.kind) {
        case RosMonitorError::Kind::Io:
            return fmt::format("unable to spawn process: {}", error.io);
        case RosMonitorError::Kind::NoOutput:
            return "unable to read stdout/stderr";
        case RosMonitorError::Kind::Stopping:
            return fmt::format("not started: {}", support::process::stopping_text);
        case RosMonitorError::Kind::Exited: {
            std::string text = fmt::format("process exited: {}\n", error.status);
            // No limit is needed here, as the text was already held to `stderr_limit` when it was
            // collected.
            support::text::append_echo(
                text, error.stderr_text,
                {.limit = support::text::EchoForm::unlimited, .multiline = true, .cut = error.stderr_cut});
            return text;
        }
    }
    return {};
}

// A moved-from handle holds nothing and counts as not running.
bool RosMonitor::is_running() const { return shared_ && !shared_->task.is_finished(); }

RosMonitor new_ros_monitor(const asio::any_io_executor& executor, fs::path program, std::chrono::milliseconds min_run,
                           state::GraphBounds bounds) {
    // Bounds and slot must be filled before the spawn below, because the task reads both without
    // checking that they are there.
    auto parts = std::make_shared<MonitorParts>();
    parts->bounds = bounds;
    {
        auto [sender, receiver] = Channel::channel(event_capacity);
        parts->slot.emplace(std::move(sender));
    }  // the first receiver is dropped: events with nobody subscribed are not kept
    support::async::JoinHandle<void> task =
        support::async::spawn(executor, ros_monitor_reader_task(std::move(program), parts, min_run));
    return RosMonitor(std::make_shared<RosMonitor::Shared>(RosMonitor::Shared{std::move(parts), std::move(task)}));
}

std::optional<RosGraphEventStream> subscribe_ros_graph(const RosMonitor& monitor) {
    if (!monitor.is_running()) return std::nullopt;
    static const state::RosGraphState empty;
    MonitorParts& parts = *monitor.shared_->parts;
    auto impl = std::make_unique<RosGraphEventStream::Impl>();
    // Both locks are held until the receiver exists; a change published between the snapshot and
    // the subscription would otherwise be lost.
    std::lock_guard slot_lock(parts.slot_mutex);
    std::lock_guard state_lock(parts.state_mutex);
    std::vector<types::RosGraphEvent> snapshot = state::diff_graph_states(parts.state, empty);
    impl->snapshot.reserve(snapshot.size());
    for (types::RosGraphEvent& e : snapshot)
        impl->snapshot.push_back(std::make_shared<const types::RosGraphEvent>(std::move(e)));
    // The reader may have finished since the check at the top. The stream then has no receiver,
    // and its first item is the closed error.
    if (parts.slot) impl->receiver.emplace(parts.slot->subscribe());
    return RosGraphEventStream(std::move(impl));
}

// These members are defined here because `unique_ptr` needs the complete `Impl` to destroy it, and
// the header only declares that type.
RosGraphEventStream::RosGraphEventStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RosGraphEventStream::RosGraphEventStream(RosGraphEventStream&&) noexcept = default;
RosGraphEventStream& RosGraphEventStream::operator=(RosGraphEventStream&&) noexcept = default;
RosGraphEventStream::~RosGraphEventStream() = default;

asio::awaitable<std::optional<RosGraphEventStream::Item>> RosGraphEventStream::next() {
    // The stream must not be moved-from, and it has to stay alive while a call is waiting.
    Impl& s = *impl_;
    if (s.ended) co_return std::nullopt;
    if (!s.receiver) {
        s.ended = true;
        s.snapshot.clear();
        co_return Item(std::unexpected(RosGraphRecvError{RosGraphRecvError::Kind::closed}));
    }
    if (s.next < s.snapshot.size()) {
        RosGraphEventPtr event = std::move(s.snapshot[s.next++]);
        // `next` keeps its value after the clear: with three events it stays 3 against a size of
        // 0, so later calls go to the receiver.
        if (s.next == s.snapshot.size()) s.snapshot.clear();
        co_return Item(std::move(event));
    }
    // Events sent while the snapshot was being read wait in the channel, so a slow reader may find
    // here that it has already lagged.
    std::expected<RosGraphEventPtr, support::async::BroadcastError> received = co_await s.receiver->recv();
    if (received) co_return Item(std::move(*received));
    // A lag is final too: with events missing, the changes that follow no longer fit what the
    // subscriber knows.
    s.ended = true;
    s.receiver.reset();
    const bool lagged = received.error().kind == support::async::BroadcastError::Kind::lagged;
    co_return Item(std::unexpected(RosGraphRecvError{
        lagged ? RosGraphRecvError::Kind::lagged : RosGraphRecvError::Kind::closed, received.error().missed}));
}

fs::path monitor_program_path() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // An executable at /opt/x/agent gives /opt/x/vantorel-ros-monitor. If the link cannot be read
    // the current directory is used, and if that fails as well the bare file name remains.
    return (ec ? fs::current_path(ec) : self.parent_path()) / "vantorel-ros-monitor";
}

}  // namespace ros_monitor_lib
