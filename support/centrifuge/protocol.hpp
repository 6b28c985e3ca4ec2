#pragma once
// The real-time protocol's messages in their JSON form, for both ends: what a client sends
// (`Command`) and what a server sends back (`Reply`: the answer to a command, or a push).
//
// One WebSocket message carries one or more messages, one JSON object per line:
//
//     {"id":1,"connect":{"token":"…","name":"vantorel"}}
//     {"id":2,"subscribe":{"channel":"info:commands#12"}}
//     {"id":3,"publish":{"channel":"data:logs#12","data":{"message":"hi"}}}
//     {"id":4,"rpc":{"method":"graph.load","data":{"name":"main"}}}
//     {}                                   a client's pong (and, from the server, its ping)
//     {"id":1,"connect":{"client":"…","version":"…","ping":25,"pong":true}}
//     {"id":3,"error":{"code":103,"message":"permission denied"}}
//     {"push":{"channel":"info:commands#12","pub":{"data":{…},"offset":7}}}
//     {"push":{"disconnect":{"code":3001,"reason":"shutdown","reconnect":true}}}
//
// Commands carry an id (from 1) that the answering reply repeats; replies without an id
// are pushes (or the ping). Application data ("data") is any JSON value, kept as its text
// (`RawJson`) so that it passes through without being parsed into a tree and written again.
// Writers leave out empty and zero fields; readers ignore keys they do not know. A message
// that is not one JSON object of this shape is an error ("invalid type: …", "… at line L
// column C").

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/error.hpp"

namespace support::centrifuge {

// A JSON value as its text; empty when absent.
struct RawJson {
    std::string text;
    [[nodiscard]] bool empty() const noexcept { return text.empty(); }
    friend bool operator==(const RawJson&, const RawJson&) = default;
};

// ---- client to server

struct ConnectRequest {
    std::string token;
    RawJson data;
    std::string name;
    std::string version;
    friend bool operator==(const ConnectRequest&, const ConnectRequest&) = default;
};
struct SubscribeRequest {
    std::string channel;
    std::string token;
    RawJson data;
    friend bool operator==(const SubscribeRequest&, const SubscribeRequest&) = default;
};
struct UnsubscribeRequest {
    std::string channel;
    friend bool operator==(const UnsubscribeRequest&, const UnsubscribeRequest&) = default;
};
struct PublishRequest {
    std::string channel;
    RawJson data;
    friend bool operator==(const PublishRequest&, const PublishRequest&) = default;
};
struct RpcRequest {
    std::string method;
    RawJson data;
    friend bool operator==(const RpcRequest&, const RpcRequest&) = default;
};
// A message to the server that needs no answer (sent without an id).
struct SendRequest {
    RawJson data;
    friend bool operator==(const SendRequest&, const SendRequest&) = default;
};
struct RefreshRequest {
    std::string token;
    friend bool operator==(const RefreshRequest&, const RefreshRequest&) = default;
};

// The empty command: the client's pong.
struct Pong {
    friend bool operator==(const Pong&, const Pong&) = default;
};

using Request = std::variant<Pong, ConnectRequest, SubscribeRequest, UnsubscribeRequest, PublishRequest, RpcRequest,
                             SendRequest, RefreshRequest>;

struct Command {
    std::uint32_t id = 0;
    Request request;
    friend bool operator==(const Command&, const Command&) = default;
};

// ---- server to client

struct Error {
    std::uint32_t code = 0;
    std::string message;
    bool temporary = false;
    friend bool operator==(const Error&, const Error&) = default;
};

struct ConnectResult {
    std::string client;
    std::string version;
    RawJson data;
    bool expires = false;
    std::uint32_t ttl = 0;
    std::uint32_t ping = 0;  // seconds between the server's pings; 0: none
    bool pong = false;       // whether the server wants a pong for each ping
    friend bool operator==(const ConnectResult&, const ConnectResult&) = default;
};
struct SubscribeResult {
    bool expires = false;
    std::uint32_t ttl = 0;
    RawJson data;
    friend bool operator==(const SubscribeResult&, const SubscribeResult&) = default;
};
struct UnsubscribeResult {
    friend bool operator==(const UnsubscribeResult&, const UnsubscribeResult&) = default;
};
struct PublishResult {
    friend bool operator==(const PublishResult&, const PublishResult&) = default;
};
struct RpcResult {
    RawJson data;
    friend bool operator==(const RpcResult&, const RpcResult&) = default;
};
struct RefreshResult {
    std::string client;
    std::string version;
    bool expires = false;
    std::uint32_t ttl = 0;
    friend bool operator==(const RefreshResult&, const RefreshResult&) = default;
};

struct ClientInfo {
    std::string user;
    std::string client;
    RawJson conn_info;
    RawJson chan_info;
    friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

// Pushes: what the server sends of its own accord.
struct Publication {
    RawJson data;
    std::optional<ClientInfo> info;
    std::uint64_t offset = 0;
    friend bool operator==(const Publication&, const Publication&) = default;
};
struct Join {
    ClientInfo info;
    friend bool operator==(const Join&, const Join&) = default;
};
struct Leave {
    ClientInfo info;
    friend bool operator==(const Leave&, const Leave&) = default;
};
struct Unsubscribe {
    std::uint32_t code = 0;
    std::string reason;
    friend bool operator==(const Unsubscribe&, const Unsubscribe&) = default;
};
struct Message {
    RawJson data;
    friend bool operator==(const Message&, const Message&) = default;
};
struct Disconnect {
    std::uint32_t code = 0;
    std::string reason;
    bool reconnect = false;
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
};

struct Push {
    std::string channel;
    // monostate: a push of a kind this codec does not read.
    std::variant<std::monostate, Publication, Join, Leave, Unsubscribe, Message, Disconnect> body;
    friend bool operator==(const Push&, const Push&) = default;
};

// monostate: the server's ping (a reply with no id and nothing else).
using Result = std::variant<std::monostate, ConnectResult, SubscribeResult, UnsubscribeResult, PublishResult, RpcResult,
                            RefreshResult, Push>;

struct Reply {
    std::uint32_t id = 0;
    std::optional<Error> error;  // in place of a result
    Result result;
    friend bool operator==(const Reply&, const Reply&) = default;
};

// Close codes and disconnect codes after which a client must not reconnect by itself.
[[nodiscard]] constexpr bool is_terminal_disconnect(std::uint32_t code) noexcept {
    return (code >= 3500 && code < 4000) || (code >= 4500 && code < 5000);
}

// ---- reading and writing

// Appends one message's JSON text (no line break).
void append_command(std::string& out, const Command& command);
void append_reply(std::string& out, const Reply& reply);

// Reads one message (one line, surrounding whitespace allowed).
[[nodiscard]] support::Result<Command> decode_command(std::string_view text);
[[nodiscard]] support::Result<Reply> decode_reply(std::string_view text);
// The id of a message that does not read as a command, when it is a JSON object whose "id"
// reads (a number from 1 to 2^32 - 1), whatever the rest holds; none otherwise.
[[nodiscard]] std::optional<std::uint32_t> command_id(std::string_view text);

// Calls `line` with each non-blank line of a WebSocket message.
void for_each_line(std::string_view frame, const std::function<void(std::string_view)>& line);

// A publication's body `"publish":{"channel":…,"data":…}` for the fast path of a client that
// queues publications before it knows their ids: `append_command_with_body` then writes the
// whole command around it.
void append_publish_body(std::string& out, std::string_view channel, std::string_view data);
void append_command_with_body(std::string& out, std::uint32_t id, std::string_view body);

}  // namespace support::centrifuge
