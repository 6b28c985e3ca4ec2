#pragma once
// The real-time endpoint's server (`RealtimeServer`): the connect check, the table of remote
// procedures and the table of channels, filled once before serving and read by every
// connection. `serve_realtime` (in realtime.cpp, on the upgraded WebSocket) runs the protocol of
// support/centrifuge on one connection:
//
//   connect   the first command; the connect handler accepts or refuses (closed with its code)
//   rpc       the handler runs as a task of its own; its reply or error goes out under the id
//   subscribe the channel handler gives a stream, forwarded as publications until it ends
//             (then an unsubscribe push, 2500 "channel closed") or the client unsubscribes
//   keep-alive a ping `ping_interval` after the last command; silent for ping + pong: closed
//   deadline  a connection that has not connected within `connect_timeout` of its start is
//             closed (3502 "stale"), whatever it sent meanwhile
//
// What a peer can make the server hold is bounded by what it sends, not by what it asks for:
//   reading   a message is read piece by piece and never held past `max_message` bytes, nor,
//             before connect, past `max_connect_message` (a connect command is small): one
//             larger closes the connection (1009 "message too big") as soon as it is seen
//   writing   replies and pushes waiting for the socket (and the message being written) are
//             held up to `max_queued_bytes`: a client that does not read them is closed (3008
//             "slow") and what it held is dropped; one reply alone is always sent, whatever
//             its size. A connection that is closing ends within `close_timeout`, read or not.
//   unreadable a command that does not read is answered with error 107 under its id when its
//             id reads, and the rest of its message is dropped; without an id to answer (or
//             before connect, or a message of the other form) the connection is closed (3501
//             "bad request"): no caller waits for an answer that never comes
//
// Every connection runs on a strand of its own: its reader, writer, keep-alive, calls and
// forwarders never run at the same time, so its state needs no lock.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace exec_graph_web::realtime {

inline constexpr std::string_view log_target = "exec_graph_web::realtime";

// Error codes of the protocol used here.
inline constexpr std::uint32_t internal_error = 100;
inline constexpr std::uint32_t unknown_channel = 102;
inline constexpr std::uint32_t method_not_found = 104;
inline constexpr std::uint32_t already_subscribed = 105;
inline constexpr std::uint32_t limit_exceeded = 106;
inline constexpr std::uint32_t bad_request = 107;
inline constexpr std::uint32_t not_available = 108;

// The protocol's forms: JSON lines in text messages, or length-delimited Protocol Buffers in
// binary messages (chosen by the upgrade request: the subprotocol "centrifuge-protobuf", which
// the answer then selects, or the query parameter "cf_protocol=protobuf").
enum class Encoding : std::uint8_t { json, protobuf };
inline constexpr std::string_view protobuf_subprotocol = "centrifuge-protobuf";

struct CallError {
    std::uint32_t code = internal_error;
    std::string message;
};

// Reply data (a JSON text, possibly empty) or an error.
using CallResult = std::expected<std::string, CallError>;
using RpcHandler = std::function<boost::asio::awaitable<CallResult>(std::string data)>;

// Queues one publication (a JSON text); waits while the connection's queue is full.
using Publish = std::function<boost::asio::awaitable<void>(std::string data)>;
// A channel's stream for one subscriber: publishes its items and returns when it ends. Dropped
// (cancelled) when the client unsubscribes or disconnects.
using ChannelStream = std::function<boost::asio::awaitable<void>(Publish)>;
// Called with the `{id}` part of the channel name (empty for exact names).
using ChannelHandler = std::function<boost::asio::awaitable<std::expected<ChannelStream, CallError>>(std::string id)>;

struct Refusal {
    std::uint16_t code = 3500;
    std::string reason = "invalid token";
};
using ConnectHandler = std::function<std::optional<Refusal>(const std::string& token)>;

struct Settings {
    std::chrono::milliseconds ping_interval = std::chrono::seconds(25);
    std::chrono::milliseconds pong_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    std::size_t max_subscriptions = 128;
    std::size_t max_message = std::size_t{64} << 20;
    std::size_t max_connect_message = 4096;  // the first message: the connect command and its token
    std::size_t max_queued = 1024;  // publications waiting for the socket: more wait for room
    std::size_t max_queued_bytes = std::size_t{64} << 20;  // replies and pushes held for the socket
    std::chrono::milliseconds close_timeout = std::chrono::seconds(5);
};

class RealtimeServer {
public:
    void set_connect_handler(ConnectHandler handler) { connect_ = std::move(handler); }
    void add_rpc(std::string method, RpcHandler handler) { rpcs_.emplace_back(std::move(method), std::move(handler)); }
    // `pattern` is an exact name or a prefix followed by "{id}".
    void add_channel(std::string pattern, ChannelHandler handler) {
        channels_.emplace_back(std::move(pattern), std::move(handler));
    }

    [[nodiscard]] const ConnectHandler& connect_handler() const noexcept { return connect_; }
    [[nodiscard]] const RpcHandler* find_rpc(std::string_view method) const;
    // The channel's handler and its `{id}` part, or none.
    [[nodiscard]] std::optional<std::pair<const ChannelHandler*, std::string>> find_channel(
        std::string_view name) const;

    Settings settings;

private:
    ConnectHandler connect_;
    std::vector<std::pair<std::string, RpcHandler>> rpcs_;
    std::vector<std::pair<std::string, ChannelHandler>> channels_;
};

}  // namespace exec_graph_web::realtime
