#pragma once
// The link over one open connection to a remote node server: callers hand in requests and
// wait for their own replies, while the link numbers the requests, writes them, routes every
// reply to the request whose id it carries, fails a request whose time-out passes, delivers
// the server's debug messages to the debug log of the graph whose node they name, and, when
// the connection ends for any reason, fails every request still waiting and closes the
// connection.
//
// A link runs on a strand of its own: a reader and a writer task, and one timer per request
// that has a time-out. Log lines go to exec_graph_connector::plugins::http::remote.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "exec-graph-connector/plugins/http/remote/protocol.hpp"
#include "exec-graph-runner/graph/node_id.hpp"
#include "support/async/mpsc.hpp"
#include "support/async/oneshot.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::graph {
class GraphResources;
}

namespace exec_graph_connector::plugins::http::remote {

// The log target of the remote node link.
inline constexpr std::string_view kTarget = "exec_graph_connector::plugins::http::remote";

// One open WebSocket connection, client side, as the link uses it: one read and one write
// may be in progress at once, both started on `executor()`.
class LinkSocket {
public:
    virtual ~LinkSocket() = default;
    // The executor (a strand) that every operation of the connection runs on.
    [[nodiscard]] virtual boost::asio::any_io_executor executor() const = 0;
    // The payload of the next text or binary message; none at the end of the stream. It
    // may be cancelled, after which the socket is only closed.
    [[nodiscard]] virtual boost::asio::awaitable<support::Result<std::optional<std::string>>> read() = 0;
    // One text message, flushed.
    [[nodiscard]] virtual boost::asio::awaitable<support::Result<void>> write(std::string text) = 0;
    // A close message (normal closure); the outcome is ignored.
    [[nodiscard]] virtual boost::asio::awaitable<void> close() = 0;
};

// A discovery time-out in seconds as a request's time-out: rounded to the nanosecond
// (negative, not a number, infinite or 2^64 s and more give zero), at most 120 s, and zero
// becomes 2 s.
[[nodiscard]] std::chrono::nanoseconds timeout_from_seconds(double seconds) noexcept;

// How a request that got no reply ended.
struct CallError {
    enum class Kind : std::uint8_t { Timeout, Closed };
    Kind kind = Kind::Closed;
    std::chrono::nanoseconds timeout{0};
    // "request timed out after 2s", "connection closed".
    [[nodiscard]] std::string message() const;
};

using CallOutcome = std::expected<Reply, CallError>;

// The next request id of a connection's counter (which starts at 1): 1, 2, ... and after
// 2^32 - 1 on to 1, never 0.
[[nodiscard]] std::uint32_t take_request_id(std::uint32_t& counter) noexcept;

// One request on its way to the writer: where its outcome goes and how long to wait for it,
// counted from the moment the writer takes it (zero: no limit).
struct RemoteCall {
    RemoteRequest request;
    support::async::Oneshot<CallOutcome>::Sender reply;
    std::chrono::nanoseconds timeout{0};
};

// What a remote node's debug messages may hold in the log of its graph while they wait for
// the agent to take them: the node's entries past either bound are dropped, oldest first,
// down to half of both.
struct DebugBacklog {
    std::size_t entries = 1024;
    std::size_t bytes = std::size_t{1} << 20;
};

// The node instances a connection serves: node key to the resources of the graph holding it.
class NodeTable {
public:
    explicit NodeTable(DebugBacklog backlog = {}) : backlog_(backlog) {}
    void add(exec_graph_runner::graph::NodeId node, std::shared_ptr<exec_graph_runner::graph::GraphResources> resources);

    struct Appended {
        bool found = false;       // the node is in the table
        std::size_t dropped = 0;  // its older messages dropped to keep within the backlog
    };
    // Appends a debug entry to the node's graph log.
    Appended append_debug(std::uint64_t node, std::string text);

private:
    struct Node {
        std::shared_ptr<exec_graph_runner::graph::GraphResources> resources;
        // At least the node's messages in the log, and their bytes: the agent empties the log
        // without telling, so these may count some it took already.
        std::size_t held = 0;
        std::size_t held_bytes = 0;
        // The log's length after this node's last message: a shorter log was emptied since.
        std::size_t log_size = 0;
    };

    DebugBacklog backlog_;
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, Node> nodes_;
};

// A request handed to the link: its outcome, once the link has it.
class PendingReply {
public:
    explicit PendingReply(support::async::Oneshot<CallOutcome>::Receiver slot) : slot_(std::move(slot)) {}
    // The reply; the `CallError` text; or "channel closed" when the link ended without
    // answering it.
    [[nodiscard]] boost::asio::awaitable<support::Result<Reply>> wait();

private:
    support::async::Oneshot<CallOutcome>::Receiver slot_;
};

// The handle of a running link; the link ends once the last handle is gone.
class RemoteLink {
public:
    // Starts the link over `socket`; `url` names the server in log lines.
    [[nodiscard]] static std::shared_ptr<RemoteLink> start(std::unique_ptr<LinkSocket> socket, std::string url,
                                                           DebugBacklog backlog = {});
    RemoteLink(const RemoteLink&) = delete;
    RemoteLink& operator=(const RemoteLink&) = delete;
    ~RemoteLink();

    [[nodiscard]] const std::string& url() const noexcept { return *url_; }
    // Debug messages for `node` go to the debug log of `resources` from now on.
    void add_node(exec_graph_runner::graph::NodeId node, std::shared_ptr<exec_graph_runner::graph::GraphResources> resources);

    // Hands the request to the link, waiting while 32 requests are queued; none when the link
    // takes no more requests. A zero time-out waits for the reply without limit.
    [[nodiscard]] boost::asio::awaitable<std::optional<PendingReply>> hand_over(RemoteRequest request,
                                                                               std::chrono::nanoseconds timeout);
    // Both steps: the reply, or "channel closed" when the link takes no more requests, or the
    // failure of `PendingReply::wait`.
    [[nodiscard]] boost::asio::awaitable<support::Result<Reply>> send_request(RemoteRequest request,
                                                                              std::chrono::nanoseconds timeout);

    struct Close {};

private:
    RemoteLink(std::shared_ptr<const std::string> url, std::shared_ptr<NodeTable> nodes,
               support::async::Mpsc<RemoteCall>::Sender requests, support::async::Mpsc<Close>::Sender close);

    std::shared_ptr<const std::string> url_;
    std::shared_ptr<NodeTable> nodes_;
    support::async::Mpsc<RemoteCall>::Sender requests_;
    std::optional<support::async::Mpsc<Close>::Sender> close_;
};

}  // namespace exec_graph_connector::plugins::http::remote
