/*
 * Runs one connection to a remote node server as two coroutines over a shared Link on the socket's
 * executor. A call goes from send_request through hand_over into a bounded queue; write_requests
 * numbers it, enters it in the pending table and writes it, and read_replies passes incoming lines
 * to route, which hands a reply back over the call's oneshot channel. Lines with id 0 carry debug
 * text, which NodeTable appends to the logs of nodes registered through add_node. When the reader
 * ends it stops the writer, and run_link then fails whatever is still waiting and closes the
 * socket.
 */
#include "exec-graph-connector/plugins/http/remote/handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

#include <fmt/core.h>

#include "exec-graph-agent/time_driver.hpp"
#include "exec-graph-runner/graph/debug_log.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "support/log.hpp"
#include "support/log_limit.hpp"
#include "support/text/duration.hpp"
#include "support/text/echo.hpp"
#include "support/text/utf8.hpp"

namespace exec_graph_connector::plugins::http::remote {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using support::text::echo;

// Calls queued but not yet taken by the writer; with 32 waiting, the next hand_over suspends until
// there is room.
constexpr std::size_t request_capacity = 32;
// Debug messages dropped for the backlog are reported at most this often, in one line.
constexpr auto drop_report_interval = std::chrono::seconds(1);

// No value of this type is ever sent: dropping the sender closes the channel, and that wakes the
// writer.
struct Stop {};

// A request written and not yet answered; its timer (when it has a time-out) is cancelled by
// being destroyed.
struct Pending {
    support::async::Oneshot<CallOutcome>::Sender reply;
    std::unique_ptr<asio::steady_timer> timer;
};

// What the link's tasks share. Everything but `nodes` is touched on the link's strand only.
struct Link {
    // Shared with the RemoteLink handle, as is the node table, so both outlive whichever side ends
    // first.
    std::shared_ptr<const std::string> url;
    std::shared_ptr<NodeTable> nodes;
    std::unique_ptr<LinkSocket> socket;
    // Keyed by request id. An entry leaves by its answer, by its time-out or at the end of the
    // link, and whoever removes it sends the outcome.
    std::unordered_map<std::uint32_t, Pending> pending;
    std::uint32_t next_id = 1;
    // The lines that the server's junk causes: a few a second, with a count of the rest.
    support::log::PeerLimit bad_input{kTarget};
    std::uint64_t dropped = 0;  // debug messages dropped and not yet reported
    std::chrono::steady_clock::time_point dropped_reported{};

    // Without a limit, since its direct callers are about to end the link; errors that the link
    // survives go through log_bad_input.
    void log_error(std::string_view error) const {
        support::log::error(kTarget, "remote node {} error:\n{}", echo(*url), echo(error));
    }
    void log_bad_input(std::string_view error) {
        if (bad_input.admit(support::log::Level::error, *url)) log_error(error);
    }

    // Checked only when a debug message arrives or the link ends, as no timer drives it. If 5
    // drops were just reported and 3 more follow 0.3 s later, those 3 stay in the count until a
    // message arrives a full second after that report, or until `last` flushes them.
    void report_dropped(bool last) {
        if (dropped == 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (!last && now - dropped_reported < drop_report_interval) return;
        support::log::warn(kTarget, "dropped {} debug messages of remote node {}: they came faster than the graph took them",
                           dropped, echo(*url));
        dropped = 0;
        dropped_reported = now;
    }


    // Handles one line of a server message. A line that cannot be used is logged under the limit
    // and skipped, so one bad line ends neither the link nor the rest of its message.
    void route(std::string_view line) {
        if (!support::text::is_valid_utf8(line)) {
            log_bad_input("stream did not contain valid UTF-8");
            return;
        }
        auto response = read_response(line);
        if (!response) {
            log_bad_input(response.error().message());
            return;
        }
        // Id 0 is never given to a request, so a non-zero id must be a reply and zero marks a
        // message the server sent unasked.
        if (response->id != 0) {
            auto entry = pending.find(response->id);
            // Also reached by a reply that comes after its request timed out, because the timer
            // has already removed the entry.
            if (entry == pending.end()) {
                log_bad_input(fmt::format("unknown reply id={}", response->id));
                return;
            }
            // Taking the entry out of the table also ends its timer, which is destroyed with
            // `answered` when this block is left.
            Pending answered = std::move(entry->second);
            pending.erase(entry);
            answered.reply.send(CallOutcome(std::move(response->reply)));
            return;
        }
        if (auto* debug = std::get_if<DebugMessage>(&response->reply.data)) {
            // A message without a node counts as node 0, which append_debug reports as not found.
            const std::uint64_t node = response->reply.node.value_or(0);
            const NodeTable::Appended appended = nodes->append_debug(node, std::move(debug->text));
            if (!appended.found && bad_input.admit(support::log::Level::error, *url))
                support::log::error(kTarget, "remote node {} sent unknown node id: {}", echo(*url), node);
            dropped += appended.dropped;
            report_dropped(false);
            return;
        }
        if (bad_input.admit(support::log::Level::error, *url))
            support::log::error(kTarget, "unexpected message from remote node {}", echo(*url));
    }
};

// Reads until the close channel yields or closes, the stream ends or a read fails.
asio::awaitable<void> read_replies(std::shared_ptr<Link> link, support::async::Mpsc<RemoteLink::Close>::Receiver close,
                                   std::optional<support::async::Mpsc<Stop>::Sender> stop) {
    for (;;) {
        // The first of the two to finish wins and the other is cancelled. Both a Close value and a
        // closed channel give index 0, so losing the handle ends the reader either way.
        auto next = co_await (close.recv() || link->socket->read());
        if (next.index() == 0) break;
        auto& message = std::get<1>(next);
        if (!message) {
            link->log_error(message.error().message());
            break;
        }
        // An empty optional is the orderly end of the stream, so nothing is logged.
        if (!*message) break;
        for_each_line(**message, [&](std::string_view line) { link->route(line); });
    }
    stop.reset();  // stops the writer
}

// The time-out runs from the moment the writer takes the call, so time spent in the queue does not
// count. The handler holds the link weakly: the link owns the timer through its pending table, and
// a strong pointer would keep the link alive until the timer fired.
void start_timer(const std::shared_ptr<Link>& link, std::uint32_t id, Pending& entry, std::chrono::nanoseconds timeout) {
    entry.timer = std::make_unique<asio::steady_timer>(link->socket->executor(), timeout);
    entry.timer->async_wait([weak = std::weak_ptr<Link>(link), id, timeout](boost::system::error_code ec) {
        auto shared = weak.lock();
        if (ec || !shared) return;
        auto found = shared->pending.find(id);
        // The expiry may already have been queued when the answer came and removed the entry; then
        // there is nothing left to fail.
        if (found == shared->pending.end()) return;
        Pending expired = std::move(found->second);
        shared->pending.erase(found);
        expired.reply.send(std::unexpected(CallError{CallError::Kind::Timeout, timeout}));
    });
}

// Writes requests until the reader has ended, every handle is gone or a write fails.
asio::awaitable<void> write_requests(std::shared_ptr<Link> link, support::async::Mpsc<RemoteCall>::Receiver requests,
                                     support::async::Mpsc<Stop>::Receiver stop) {
    for (;;) {
        auto next = co_await (stop.recv() || requests.recv());
        if (next.index() == 0) break;
        std::optional<RemoteCall>& call = std::get<1>(next);
        if (!call) break;
        // Entered before it is written, so that no answer can come before its entry.
        const std::uint32_t id = take_request_id(link->next_id);
        // Ids wrap after 2^32 requests; an entry still held under a reused id would be replaced.
        // The reference is used only before the write suspends, since a reply or time-out may
        // erase the entry after that.
        Pending& entry = link->pending.insert_or_assign(id, Pending{std::move(call->reply), nullptr}).first->second;
        // Zero means no time limit, as the discovery request uses it.
        if (call->timeout.count() > 0) start_timer(link, id, entry, call->timeout);
        std::string text = write_request(id, call->request);
        // Awaited before the next call is taken, so writes on the socket never overlap.
        auto written = co_await link->socket->write(std::move(text));
        if (!written) {
            link->log_error(written.error().message());
            break;
        }
    }
    requests.close();  // drops the calls still queued and refuses later ones
}

// Owns the link's state for its whole life. The sender for `stop` is wrapped in an optional so
// that the reader can drop it explicitly when it ends.
asio::awaitable<void> run_link(std::shared_ptr<Link> link, support::async::Mpsc<RemoteCall>::Receiver requests,
                               support::async::Mpsc<RemoteLink::Close>::Receiver close) {
    auto [stop_tx, stop_rx] = support::async::Mpsc<Stop>::channel(1);
    std::optional<support::async::Mpsc<Stop>::Sender> stop(std::move(stop_tx));
    bool ended_normally = true;
    try {
        auto reader = read_replies(link, std::move(close), std::move(stop));
        auto writer = write_requests(link, std::move(requests), std::move(stop_rx));
        // Neither coroutine starts before this line. It waits for both to return; an exception in
        // one cancels the other and is rethrown here.
        co_await (std::move(reader) && std::move(writer));
    } catch (const std::exception& e) {
        ended_normally = false;
        link->log_error(e.what());
    }
    link->report_dropped(true);
    // Every request still waiting ends now.
    auto waiting = std::exchange(link->pending, {});
    // These waiters get "connection closed", while calls that never left the queue lose their
    // sender and get "channel closed".
    for (auto& [id, entry] : waiting) entry.reply.send(std::unexpected(CallError{CallError::Kind::Closed, {}}));
    // Destroys the remaining timers before the close below, which may suspend for some time.
    waiting.clear();
    if (ended_normally) co_await link->socket->close();
}

}  // namespace

// Maps 1.5 to 1.5 s and 300 to 120 s; zero and values that Duration cannot hold become 2 s. The
// result is therefore never zero, which the writer would read as no time limit.
std::chrono::nanoseconds timeout_from_seconds(double seconds) noexcept {
    constexpr std::chrono::nanoseconds longest = std::chrono::seconds(120);
    const std::optional<time_driver::Duration> d = time_driver::Duration::from_secs_f64(seconds);
    if (!d || d->is_zero()) return std::chrono::seconds(2);
    if (d->secs >= 120) return longest;
    return d->as_chrono();
}

// Skips 0 on wrap-around, because route takes id 0 as an unasked message. With the counter at
// 4294967295 that id is returned and the counter becomes 0; the next call passes over 0, returns 1
// and leaves 2.
std::uint32_t take_request_id(std::uint32_t& counter) noexcept {
    std::uint32_t id = counter++;
    if (id == 0) id = counter++;
    return id;
}

std::string CallError::message() const {
    if (kind == Kind::Closed) return "connection closed";
    return "request timed out after " + support::text::debug_duration(timeout);
}

void NodeTable::add(exec_graph_runner::graph::NodeId node,
                    std::shared_ptr<exec_graph_runner::graph::GraphResources> resources) {
    // Handles may add nodes from other threads while the link's strand appends messages, so both
    // take this lock.
    std::lock_guard lock(mutex_);
    nodes_.insert_or_assign(node_word(node), Node{std::move(resources)});
}

// Appends one message to the node's log and keeps the node's backlog bounded. `held` and
// `held_bytes` are running estimates that make the usual append cheap; only when they pass a bound
// is the log itself counted.
NodeTable::Appended NodeTable::append_debug(std::uint64_t node, std::string text) {
    namespace gr = exec_graph_runner::graph;
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(node);
    if (node == 0 || found == nodes_.end()) return {};
    Node& n = found->second;
    const gr::NodeId id = node_of_word(node);
    auto log = n.resources->resource<gr::DebugLog>();
    std::deque<gr::DebugLogEntry>& entries = log->entries;
    if (entries.size() < n.log_size) n.held = n.held_bytes = 0;  // the agent took the log since
    n.held += 1;
    n.held_bytes += text.size();
    // Built in place: moving a whole entry in trips g++ 12's maybe-uninitialized warning at -O2.
    gr::DebugLogEntry& entry = entries.emplace_back(gr::DebugLogEntry{id, {}});
    entry.payload.emplace<gr::DebugLogMessage>(std::move(text), std::uint8_t{0});

    Appended appended{true, 0};
    // With a bound of 8 entries and short texts, the ninth message makes held 9; the newest 4 stay
    // and 5 are dropped. Cutting to half rather than to the bound keeps the full count from
    // running on every further message.
    if (n.held > backlog_.entries || n.held_bytes > backlog_.bytes) {
        // The node's messages, counted exactly from the newest back: those that fit in half
        // of both bounds stay (the newest always), the older ones go. Two passes over the log,
        // once per half a backlog of messages.
        const auto mine = [&](const gr::DebugLogEntry& e) {
            // Matches just what this method appends, level 0 text of this node, so other entries
            // in the same log are neither counted nor dropped.
            const auto* m = std::get_if<gr::DebugLogMessage>(&e.payload);
            return e.node == id && m != nullptr && m->level == 0;
        };
        std::size_t kept = 0, kept_bytes = 0, total = 0;
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            if (!mine(*it)) continue;
            ++total;
            const std::size_t size = std::get<gr::DebugLogMessage>(it->payload).text.size();
            const bool fits = kept == 0 || (kept < backlog_.entries / 2 && kept_bytes + size <= backlog_.bytes / 2);
            // True only while every newer message was kept, so the kept ones form an unbroken run.
            // With half the byte bound at 100 and sizes 60, 70, 10 from the newest back, 70 does
            // not fit and 10 goes too, though it would fit alone.
            if (fits && kept == total - 1) {
                ++kept;
                kept_bytes += size;
            }
        }
        std::size_t to_drop = total - kept;
        appended.dropped = to_drop;
        // Walks from the oldest entry and stops removing once the count is used up, which leaves
        // exactly the newest `kept`. The count is captured by reference so that copies of the
        // predicate share it.
        std::erase_if(entries, [&](const gr::DebugLogEntry& e) {
            if (to_drop == 0 || !mine(e)) return false;
            --to_drop;
            return true;
        });
        n.held = kept;
        n.held_bytes = kept_bytes;
    }
    // Taken after the trimming; otherwise the next call would see a shorter log and conclude that
    // the agent had taken it.
    n.log_size = entries.size();
    return appended;
}

RemoteLink::RemoteLink(std::shared_ptr<const std::string> url, std::shared_ptr<NodeTable> nodes,
                       support::async::Mpsc<RemoteCall>::Sender requests, support::async::Mpsc<Close>::Sender close)
    : url_(std::move(url)), nodes_(std::move(nodes)), requests_(std::move(requests)), close_(std::move(close)) {}

RemoteLink::~RemoteLink() {
    // Does not wait, as a destructor cannot suspend; the channel's single slot is free because
    // nothing else sends on it.
    if (close_) (void)close_->try_send(Close{});
}

std::shared_ptr<RemoteLink> RemoteLink::start(std::unique_ptr<LinkSocket> socket, std::string url,
                                              DebugBacklog backlog) {
    auto link = std::make_shared<Link>();
    link->url = std::make_shared<const std::string>(std::move(url));
    link->nodes = std::make_shared<NodeTable>(backlog);
    link->socket = std::move(socket);
    auto [requests_tx, requests_rx] = support::async::Mpsc<RemoteCall>::channel(request_capacity);
    auto [close_tx, close_rx] = support::async::Mpsc<Close>::channel(1);
    // Copied out first, because the spawn below moves `link` away in the same expression.
    const asio::any_io_executor strand = link->socket->executor();
    std::shared_ptr<RemoteLink> handle(
        new RemoteLink(link->url, link->nodes, std::move(requests_tx), std::move(close_tx)));
    asio::co_spawn(strand, run_link(std::move(link), std::move(requests_rx), std::move(close_rx)), asio::detached);
    return handle;
}

void RemoteLink::add_node(exec_graph_runner::graph::NodeId node,
                          std::shared_ptr<exec_graph_runner::graph::GraphResources> resources) {
    nodes_->add(node, std::move(resources));
}

// Returns once the call is queued, without waiting for the answer. Empty means the writer has
// closed the queue and the request will not be sent.
asio::awaitable<std::optional<PendingReply>> RemoteLink::hand_over(RemoteRequest request,
                                                                   std::chrono::nanoseconds timeout) {
    auto [reply_tx, reply_rx] = support::async::Oneshot<CallOutcome>::channel();
    RemoteCall call{std::move(request), std::move(reply_tx), timeout};
    const bool queued = co_await requests_.send(std::move(call));
    if (!queued) co_return std::nullopt;
    co_return PendingReply(std::move(reply_rx));
}

// Three layers to unwrap: no outcome when the sender was dropped unused, a CallError for a
// time-out or a closed connection, and otherwise the reply.
asio::awaitable<support::Result<Reply>> PendingReply::wait() {
    std::optional<CallOutcome> outcome = co_await slot_.recv();
    if (!outcome) co_return support::fail("channel closed");
    if (!*outcome) co_return support::fail(outcome->error().message());
    co_return std::move(**outcome);
}

asio::awaitable<support::Result<Reply>> RemoteLink::send_request(RemoteRequest request, std::chrono::nanoseconds timeout) {
    std::optional<PendingReply> pending = co_await hand_over(std::move(request), timeout);
    if (!pending) co_return support::fail("channel closed");
    auto reply = co_await pending->wait();
    co_return reply;
}

}  // namespace exec_graph_connector::plugins::http::remote
