#include "exec-graph-web/realtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "exec-graph-proto/centrifuge/binary.hpp"
#include "exec-graph-web/detail_beast.hpp"
#include "exec-graph-web/token.hpp"
#include "support/async/task.hpp"
#include "support/centrifuge/protocol.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/text/echo.hpp"

namespace exec_graph_web::realtime {

const RpcHandler* RealtimeServer::find_rpc(std::string_view method) const {
    for (const auto& [name, handler] : rpcs_)
        if (name == method) return &handler;
    return nullptr;
}

std::optional<std::pair<const ChannelHandler*, std::string>> RealtimeServer::find_channel(std::string_view name) const {
    constexpr std::string_view id_part = "{id}";
    for (const auto& [pattern, handler] : channels_) {
        if (pattern.ends_with(id_part)) {
            std::string_view prefix = std::string_view(pattern).substr(0, pattern.size() - id_part.size());
            if (!name.starts_with(prefix)) continue;
            std::string_view id = name.substr(prefix.size());
            if (id.empty() || id.find('/') != std::string_view::npos) continue;
            return std::pair{&handler, std::string(id)};
        }
        if (pattern == name) return std::pair{&handler, std::string()};
    }
    return std::nullopt;
}

}  // namespace exec_graph_web::realtime

namespace exec_graph_web::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace cf = support::centrifuge;
using namespace exec_graph_web::realtime;
using realtime::log_target;  // not the service's, which the directive would leave beside it
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t batch_limit = 32;  // replies and pushes per WebSocket message...
constexpr std::size_t batch_bytes = 256 * 1024;  // ...gathered while the message is smaller than this
constexpr std::size_t read_piece = 1 << 20;  // the most of a message read at once

std::string_view protocol_error_text(std::uint32_t code) {
    switch (code) {
        case unknown_channel: return "unknown channel";
        case method_not_found: return "method not found";
        case already_subscribed: return "already subscribed";
        case limit_exceeded: return "limit exceeded";
        case not_available: return "not available";
        case bad_request: return "bad request";
        default: return "internal server error";
    }
}

struct Connection : std::enable_shared_from_this<Connection> {
    Connection(std::shared_ptr<const RealtimeServer> s, std::unique_ptr<WsStream> w, Encoding e)
        : server(std::move(s)), ws(std::move(w)), binary(e == Encoding::protobuf), wake(ws->get_executor()),
          space(ws->get_executor()), keepalive(ws->get_executor()) {
        wake.expires_at(Clock::time_point::max());
        space.expires_at(Clock::time_point::max());
    }

    std::shared_ptr<const RealtimeServer> server;
    std::unique_ptr<WsStream> ws;
    const bool binary;  // the protocol's binary form: every queued entry is a length-delimited reply
    std::string client_id = token::random_uuid_v4();
    bool connected = false;
    std::optional<std::pair<std::uint16_t, std::string>> close_with;  // set once: the connection is ending
    // A reply or push, with what the agent's stop waits for until it has been written (a call's
    // answer: a save in progress is answered before the agent exits).
    struct Entry {
        std::string text;
        std::optional<support::process::Finishing> finishing;
    };
    std::deque<Entry> queue;
    std::size_t held = 0;      // bytes of the queue's entries and of those being written
    std::size_t writing = 0;   // bytes of the entries being written
    // Runs from the close to the close timeout; cancelled when the writer is done (the socket closed).
    std::shared_ptr<asio::steady_timer> closing;
    asio::steady_timer wake;   // cancelled when the writer has work
    asio::steady_timer space;  // cancelled when the queue has room
    asio::steady_timer keepalive;
    const Clock::time_point opened = Clock::now();
    Clock::time_point last_seen = opened;  // the last command received
    Clock::time_point pinged_for{};
    std::map<std::string, support::async::JoinHandle<void>, std::less<>> subscriptions;

    [[nodiscard]] const Settings& settings() const { return server->settings; }

    // Nothing is queued once the connection is closing. An entry that would bring what the
    // connection holds past its bound ends it instead, unless the connection holds nothing else.
    void enqueue(std::string text, std::optional<support::process::Finishing> finishing = std::nullopt) {
        if (close_with) return;
        if (held != 0 && held + text.size() > settings().max_queued_bytes) return too_slow(text.size());
        held += text.size();
        queue.push_back(Entry{std::move(text), std::move(finishing)});
        wake.cancel();
    }
    // The client does not read what it asked for: what waits is dropped, the entry being written
    // goes out if the client reads it within the close timeout, then the close.
    void too_slow(std::size_t more) {
        support::log::debug(log_target, "client does not read: {} bytes held, {} more to send", held, more);
        queue.clear();
        held = writing;
        close(3008, "slow");
    }
    void reply(const cf::Reply& r, std::optional<support::process::Finishing> finishing = std::nullopt) {
        std::string text;
        if (binary)
            exec_graph_proto::centrifuge::append_reply(text, r);
        else
            cf::append_reply(text, r);
        enqueue(std::move(text), std::move(finishing));
    }
    void reply_error(std::uint32_t id, std::uint32_t code, std::string message,
                     std::optional<support::process::Finishing> finishing = std::nullopt) {
        cf::Reply r;
        r.id = id;
        r.error = cf::Error{code, std::move(message), false};
        reply(r, std::move(finishing));
    }
    void reply_protocol_error(std::uint32_t id, std::uint32_t code) {
        reply_error(id, code, std::string(protocol_error_text(code)));
    }
    void close(std::uint16_t code, std::string reason);
    // Waits while the queue is full (a slow client holds back its publishers, not the server).
    asio::awaitable<void> publish(const std::string& channel, std::string data) {
        while (queue.size() >= settings().max_queued && !close_with) {
            boost::system::error_code ignored;
            co_await space.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        if (close_with) co_return;
        cf::Reply r;
        r.result = cf::Push{channel, cf::Publication{cf::RawJson{std::move(data)}, std::nullopt, 0}};
        reply(r);
    }
};

// Ends a connection that has not ended within the close timeout of its close: a peer that reads
// nothing, or never answers the close, keeps neither its socket nor what is being written to it.
asio::awaitable<void> end_after_close(std::weak_ptr<Connection> weak, std::shared_ptr<asio::steady_timer> timer) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the writer is done
    if (auto c = weak.lock()) beast::get_lowest_layer(*c->ws).close();
}

void Connection::close(std::uint16_t code, std::string reason) {
    if (close_with) return;
    close_with.emplace(code, std::move(reason));
    wake.cancel();
    space.cancel();
    keepalive.cancel();
    closing = std::make_shared<asio::steady_timer>(ws->get_executor(), settings().close_timeout);
    asio::co_spawn(ws->get_executor(), end_after_close(weak_from_this(), closing), asio::detached);
}

// A call is work the agent's stop lets finish: it holds the stop (for a moment) from the
// command's arrival until its answer has been written.
asio::awaitable<void> run_call(std::shared_ptr<Connection> c, std::uint32_t id, const RpcHandler* handler,
                               std::string data, support::process::Finishing held) {
    std::optional<support::process::Finishing> finishing(std::move(held));
    if (c->close_with) co_return;  // closed before the call began: nobody is left to answer
    CallResult result = std::unexpected(CallError{internal_error, "internal server error"});
    try {
        result = co_await (*handler)(std::move(data));
    } catch (const std::exception& e) {
        support::log::error(log_target, "call failed: {}", e.what());
    }
    if (c->close_with) co_return;
    if (!result) {
        c->reply_error(id, result.error().code, std::move(result.error().message), std::move(finishing));
        co_return;
    }
    cf::Reply r;
    r.id = id;
    r.result = cf::RpcResult{cf::RawJson{std::move(*result)}};
    c->reply(r, std::move(finishing));
}

asio::awaitable<void> run_subscription(std::shared_ptr<Connection> c, std::uint32_t id, const ChannelHandler* handler,
                                       std::string channel, std::string param) {
    auto stream = co_await (*handler)(std::move(param));
    if (!stream) {
        auto node = c->subscriptions.extract(channel);  // ends this task when the handle goes
        c->reply_error(id, stream.error().code, std::move(stream.error().message));
        co_return;
    }
    cf::Reply r;
    r.id = id;
    r.result = cf::SubscribeResult{};
    c->reply(r);
    Publish publish = [c, channel](std::string data) { return c->publish(channel, std::move(data)); };
    co_await (*stream)(publish);
    if (c->close_with) co_return;
    auto node = c->subscriptions.extract(channel);
    cf::Reply end;
    end.result = cf::Push{channel, cf::Unsubscribe{2500, "channel closed"}};
    c->reply(end);
}

void handle(const std::shared_ptr<Connection>& c, cf::Command& command) {
    const std::uint32_t id = command.id;
    // A ping out waits for its answer until the close deadline: the first command after it wakes
    // the keep-alive, so that the next ping comes an interval after this command, not then.
    if (c->pinged_for == c->last_seen) c->keepalive.cancel();
    c->last_seen = Clock::now();
    if (auto* connect = std::get_if<cf::ConnectRequest>(&command.request)) {
        if (c->connected) {
            support::log::debug(log_target, "client already authenticated");
            c->close(3501, "bad request");
            return;
        }
        support::log::debug(log_target, "connection established with name={}, version={}",
                            support::text::echo(connect->name), support::text::echo(connect->version));
        const auto& check = c->server->connect_handler();
        std::optional<Refusal> refusal = check ? check(connect->token) : std::nullopt;
        if (refusal) {
            support::log::debug(log_target, "authentication failed: {}", refusal->reason);
            c->close(refusal->code, refusal->reason);
            return;
        }
        c->connected = true;
        c->keepalive.cancel();  // from the connect deadline to the keep-alive's
        cf::ConnectResult result;
        result.client = c->client_id;
        result.ping = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(c->settings().ping_interval).count());
        result.pong = true;
        cf::Reply r;
        r.id = id;
        r.result = std::move(result);
        c->reply(r);
        return;
    }
    if (!c->connected) {
        std::string text;
        cf::append_command(text, command);
        support::log::debug(log_target, "expected connect request, got: {}", support::text::echo(text));
        c->close(3501, "bad request");
        return;
    }
    const auto ex = c->ws->get_executor();
    std::visit(
        [&](auto& request) {
            using T = std::decay_t<decltype(request)>;
            if constexpr (std::is_same_v<T, cf::Pong>) {
                // the deadlines were reset on receipt; with an id it is a command that is not served
                if (id != 0) c->reply_protocol_error(id, not_available);
            } else if constexpr (std::is_same_v<T, cf::RpcRequest>) {
                const RpcHandler* handler = c->server->find_rpc(request.method);
                if (!handler) return c->reply_protocol_error(id, method_not_found);
                asio::co_spawn(ex, run_call(c, id, handler, std::move(request.data.text), support::process::Finishing()),
                               asio::detached);
            } else if constexpr (std::is_same_v<T, cf::SubscribeRequest>) {
                if (c->subscriptions.contains(request.channel)) return c->reply_protocol_error(id, already_subscribed);
                if (c->subscriptions.size() >= c->settings().max_subscriptions) {
                    support::log::warn(log_target, "subscription limit exceeded");
                    return c->reply_protocol_error(id, limit_exceeded);
                }
                auto found = c->server->find_channel(request.channel);
                if (!found) return c->reply_protocol_error(id, unknown_channel);
                // Registered before the handler runs, so that a second subscribe finds it.
                auto handle = support::async::spawn(
                    ex, run_subscription(c, id, found->first, request.channel, std::move(found->second)));
                c->subscriptions.emplace(request.channel, std::move(handle));
            } else if constexpr (std::is_same_v<T, cf::UnsubscribeRequest>) {
                c->subscriptions.erase(request.channel);
                cf::Reply r;
                r.id = id;
                r.result = cf::UnsubscribeResult{};
                c->reply(r);
            } else if constexpr (std::is_same_v<T, cf::SendRequest>) {
                // nothing is served for messages without an answer
            } else {
                c->reply_protocol_error(id, not_available);
            }
        },
        command.request);
}

// A command that does not read: logged, and the rest of its message dropped. Answered under its
// id when the id reads and the connection is connected; else the connection is closed.
void unreadable(const std::shared_ptr<Connection>& c, std::optional<std::uint32_t> id, const std::string& why) {
    support::log::debug(log_target, "failed to parse frame: {}", why);
    if (c->connected && id) return c->reply_protocol_error(*id, bad_request);
    c->close(3501, "bad request");
}

// Hands each command of one whole message to `handle`, in order.
void dispatch(const std::shared_ptr<Connection>& c, std::string_view message) {
    if (c->binary) {
        auto read = exec_graph_proto::centrifuge::for_each_command(message, [&](cf::Command& command) {
            if (!c->close_with) handle(c, command);
        });
        if (!read && !c->close_with) unreadable(c, std::nullopt, read.error().message());
        return;
    }
    bool stop = false;
    cf::for_each_line(message, [&](std::string_view line) {
        if (stop || c->close_with) return;
        auto command = cf::decode_command(line);
        if (!command) {
            stop = true;
            return unreadable(c, cf::command_id(line), command.error().message());
        }
        handle(c, *command);
    });
}

asio::awaitable<void> reader(std::shared_ptr<Connection> c) {
    beast::flat_buffer buffer;
    // A message begun holds the agent's stop (for a moment) until its commands are handed on: a
    // save whose graph is on its way is finished and answered too.
    std::optional<support::process::Finishing> reading;
    for (;;) {
        // Read piece by piece, so that a message over the limit is never held whole.
        const std::size_t limit = c->connected ? c->settings().max_message : c->settings().max_connect_message;
        const std::size_t room = limit + 1 - std::min(limit, buffer.size());  // one byte past the limit tells
        boost::system::error_code ec;
        co_await c->ws->async_read_some(buffer, std::min(room, read_piece),
                                        asio::redirect_error(asio::use_awaitable, ec));
        if (ec || c->close_with) break;
        if (buffer.size() > limit) {
            support::log::debug(log_target, "message over {} bytes", limit);
            c->close(1009, "message too big");
            break;
        }
        if (!c->ws->is_message_done()) {
            if (!reading) reading.emplace();
            continue;
        }
        if (c->ws->got_text() == c->binary) {
            unreadable(c, std::nullopt, fmt::format("{} message on a connection of the {} form",
                                                    c->binary ? "text" : "binary", c->binary ? "binary" : "JSON"));
            break;
        }
        const auto data = buffer.cdata();
        dispatch(c, std::string_view(static_cast<const char*>(data.data()), data.size()));
        buffer.consume(buffer.size());
        if (buffer.capacity() > read_piece) buffer.shrink_to_fit();  // a large message leaves no large buffer
        reading.reset();
        if (c->close_with) break;
    }
    c->close(3000, "connection closed");
    support::log::debug(log_target, "client disconnected, code={}, reason={}", c->close_with->first,
                        c->close_with->second);
}

asio::awaitable<void> writer(std::shared_ptr<Connection> c) {
    boost::system::error_code ec;
    for (;;) {
        if (c->queue.empty() && !c->close_with) {
            co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        if (c->queue.empty()) break;
        std::string message;
        std::vector<support::process::Finishing> finishing;  // released once the message is written
        for (std::size_t n = 0; n < batch_limit && !c->queue.empty() && (n == 0 || message.size() < batch_bytes); ++n) {
            Connection::Entry& entry = c->queue.front();
            if (n > 0 && !c->binary) message += '\n';
            message += entry.text;
            c->writing += entry.text.size();
            if (entry.finishing) finishing.push_back(std::move(*entry.finishing));
            c->queue.pop_front();
        }
        c->space.cancel();
        c->ws->binary(c->binary);
        co_await c->ws->async_write(asio::buffer(message), asio::redirect_error(asio::use_awaitable, ec));
        c->held -= c->writing;
        c->writing = 0;
        if (ec) {
            c->close(3000, "connection closed");
            c->queue.clear();
            c->held = 0;
        }
    }
    c->subscriptions.clear();  // ends every forwarder
    beast::websocket::close_reason reason;
    reason.code = c->close_with->first;
    reason.reason = c->close_with->second;
    co_await c->ws->async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
    beast::get_lowest_layer(*c->ws).close();
    c->closing->cancel();
}

// Closes a connection that has not connected by its deadline; pings a connected client once it
// has been quiet for the ping interval and closes a silent one.
asio::awaitable<void> keep_alive(std::shared_ptr<Connection> c) {
    const auto ping = c->settings().ping_interval;
    const auto silent = ping + c->settings().pong_timeout;
    const auto connect_by = c->opened + c->settings().connect_timeout;
    while (!c->close_with) {
        const auto now = Clock::now();
        Clock::time_point next;
        if (!c->connected) {
            if (now >= connect_by) {
                c->close(3502, "stale");
                co_return;
            }
            next = connect_by;
        } else {
            if (now >= c->last_seen + silent) {
                c->close(3012, "no pong");
                co_return;
            }
            const bool pinged = c->pinged_for == c->last_seen;
            if (!pinged && now >= c->last_seen + ping) {
                c->enqueue(c->binary ? std::string(1, '\0') : std::string("{}"));  // the empty reply
                c->pinged_for = c->last_seen;
                continue;
            }
            next = pinged ? c->last_seen + silent : c->last_seen + ping;
        }
        c->keepalive.expires_at(next);
        boost::system::error_code ignored;
        co_await c->keepalive.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

}  // namespace

asio::awaitable<void> serve_realtime(std::shared_ptr<const RealtimeServer> server, std::unique_ptr<WsStream> ws,
                                     Encoding encoding) {
    using namespace asio::experimental::awaitable_operators;
    ws->read_message_max(0);  // the reader bounds messages itself, and closes with its reason
    auto c = std::make_shared<Connection>(std::move(server), std::move(ws), encoding);
    asio::co_spawn(c->ws->get_executor(), keep_alive(c), asio::detached);
    co_await (reader(c) && writer(c));
}

}  // namespace exec_graph_web::detail
