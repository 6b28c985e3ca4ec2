/*
 * Keeps one Centrifuge connection over a WebSocket alive and carries publications and
 * subscriptions over it. The public calls only change the shared `ClientState` under its mutex and
 * wake the writer. A single connection task, `run`, loops through `open_session`, `serve` and a
 * pause of `backoff` until the server sends a disconnect that forbids reconnecting or the client
 * disconnects. While a connection is open, `serve` reads and hands each reply to `handle_reply`,
 * and `write_loop`, a task beside it, turns the queues into frames. Wanted channels and queued
 * publications belong to the state, not to a connection, so the next connection takes them up.
 */
#include "support/centrifuge/client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "support/async/notify.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/task.hpp"
#include "support/centrifuge/protocol.hpp"
#include "support/log.hpp"
#include "support/log_limit.hpp"
#include "support/net/websocket.hpp"
#include "support/text/echo.hpp"

namespace support::centrifuge {

namespace asio = boost::asio;
namespace log = support::log;
namespace text = support::text;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view log_target = "support::centrifuge";
// A frame's size that servers accept by default; a batch of commands stays below it.
constexpr std::size_t frame_budget = 60 * 1024;
// The only id `open_session` accepts an answer for. `write_loop` numbers its commands from the one
// after it, so no later command shares it.
constexpr std::uint32_t connect_id = 1;

// What the writer sends before any publication: commands for the current connection.
struct Control {
    // A pong concerns no channel and leaves `channel` empty.
    enum class Kind { subscribe, unsubscribe, pong } kind;
    std::string channel;
};

// What the client keeps for a channel across connections. `wanted` is the wish of the caller, not
// the server's answer: a refused subscription leaves it set, and `serve` asks again on the next
// connection.
struct ChannelState {
    Subscription::Handler handler;
    // Kept here so that repeated calls of `Client::subscription` return the same object. The
    // subscription reaches the client through a pointer it has to lock, so the two do not keep
    // each other alive.
    std::shared_ptr<Subscription> handle;
    bool wanted = false;
};

}  // namespace

// Shared by the client and its connection tasks, which hold it by shared pointer and so can finish
// after the client object is gone. `executor` and `options` are const and read without the lock.
struct ClientState : std::enable_shared_from_this<ClientState> {
    ClientState(asio::any_io_executor ex, ClientOptions o) : executor(std::move(ex)), options(std::move(o)) {}

    const asio::any_io_executor executor;
    const ClientOptions options;
    support::async::Notify wake;  // the writer's: something was queued

    // Guards every field below. It is not recursive, so handlers, log calls and `report` run only
    // after it is released.
    mutable std::mutex mutex;
    Client::State state = Client::State::disconnected;
    std::optional<support::async::JoinHandle<void>> task;  // the connection task while it runs
    // One sender for each `Client::connect` that still waits; `report` answers them all and
    // empties the list.
    std::vector<support::async::Oneshot<support::Result<void>>::Sender> waiting;
    std::shared_ptr<support::net::WebSocket> socket;  // the open connection
    std::deque<std::string> publications;             // publish bodies, oldest first
    std::deque<Control> control;
    std::map<std::uint32_t, std::string> pending_subscribes;  // command id -> channel
    std::map<std::string, ChannelState, std::less<>> channels;
    std::uint64_t dropped = 0;
    bool overflowing = false;  // dropped since the queue last ran empty

    // Takes the waiting senders out under the lock and answers them outside it. The swap means
    // that each gets one outcome, and a caller that comes meanwhile waits for the next.
    void report(const support::Result<void>& outcome) {
        std::vector<support::async::Oneshot<support::Result<void>>::Sender> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(waiting);
        }
        for (auto& tx : taken) (void)tx.send(outcome);
    }

    void set_state(Client::State s) {
        std::lock_guard lock(mutex);
        state = s;
    }
};

namespace {

using State = std::shared_ptr<ClientState>;

struct Session {
    std::shared_ptr<support::net::WebSocket> socket;
    ConnectResult result;
};

// Aborts the connection when `limit` passes before `cancel`.
class Deadline {
public:
    Deadline(const asio::any_io_executor& ex, std::shared_ptr<support::net::WebSocket> socket,
             std::chrono::milliseconds limit)
        : timer_(ex, limit) {
        // The handler holds the socket by shared pointer, so it is still there when the timer
        // fires. A cancelled wait completes with an error and leaves the connection alone.
        timer_.async_wait([socket = std::move(socket)](boost::system::error_code ec) {
            if (!ec) socket->abort();
        });
    }
    ~Deadline() { timer_.cancel(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    asio::steady_timer timer_;
};

std::string connect_command(const ClientOptions& o) {
    std::string out;
    append_command(out, Command{connect_id, ConnectRequest{o.token, {}, o.name, o.version}});
    return out;
}

// One attempt: the WebSocket connection, the connect command and its answer.
asio::awaitable<support::Result<Session>> open_session(State s) {
    const ClientOptions& o = s->options;
    const auto started = Clock::now();
    support::net::WebSocketOptions connection{
        .connect_timeout = o.timeout, .max_message = o.max_message, .close_timeout = o.timeout, .tls = o.tls};
    auto ws = co_await support::net::WebSocket::connect(o.url, std::move(connection));
    if (!ws) co_return support::fail(std::move(ws.error()));
    auto socket = std::make_shared<support::net::WebSocket>(std::move(*ws));
    std::string hello = connect_command(o);
    auto written = co_await socket->write(std::move(hello));
    if (!written) co_return support::fail(std::move(written.error()));

    // The answer gets what connecting and writing left of the one timeout. With a timeout of 5000
    // ms and 4200 ms spent, 800 ms remain; with 5100 ms spent the difference is -100 and the limit
    // becomes 1 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(o.timeout - (Clock::now() - started));
    Deadline deadline(co_await asio::this_coro::executor, socket, std::max(left, std::chrono::milliseconds(1)));
    for (;;) {
        auto frame = co_await socket->read();
        if (!frame) co_return support::fail(std::move(frame.error()));
        std::optional<support::Result<Session>> outcome;
        // A frame can hold several lines. Those that do not decode or carry another id are passed
        // over, and the loop reads on until the answer to connect or a failed read; the deadline
        // bounds the wait.
        for_each_line(frame->data, [&](std::string_view line) {
            auto reply = decode_reply(line);
            if (outcome || !reply || reply->id != connect_id) return;
            if (reply->error) {
                outcome = support::fail(
                    fmt::format("connect refused: {} {}", reply->error->code, text::echo(reply->error->message)));
            } else if (auto* connected = std::get_if<ConnectResult>(&reply->result)) {
                outcome = Session{socket, std::move(*connected)};
            } else {
                outcome = support::fail("unexpected answer to connect");
            }
        });
        if (outcome) co_return std::move(*outcome);
    }
}

// Sends queued commands until the connection fails or the task is aborted.
asio::awaitable<void> write_loop(State s, std::shared_ptr<support::net::WebSocket> socket) {
    // Local to one connection, so numbering starts again at 2 after a reconnect; `serve` clears
    // `pending_subscribes` for the same reason.
    std::uint32_t next_id = connect_id + 1;
    for (;;) {
        std::string frame;
        std::vector<std::string> sent;  // publications in this frame, put back if it fails
        {
            std::lock_guard lock(s->mutex);
            // Puts a newline between commands but none before the first: after a pong and a
            // subscribe the frame is {} on one line and the command on the next.
            auto line = [&frame]() -> std::string& {
                if (!frame.empty()) frame += '\n';
                return frame;
            };
            for (Control& c : s->control) {
                if (c.kind == Control::Kind::pong) {
                    line() += "{}";
                    continue;
                }
                // Taken after the pong branch, since a pong has no id: a pong, a subscribe and a
                // publication in the first frame use ids 2 and 3 only.
                const std::uint32_t id = next_id++;
                Command command{id, Pong{}};
                if (c.kind == Control::Kind::subscribe) {
                    command.request = SubscribeRequest{c.channel, {}, {}};
                    // Recorded before the frame is written, so that the answer finds its channel
                    // however soon it comes.
                    s->pending_subscribes.emplace(id, c.channel);
                } else {
                    command.request = UnsubscribeRequest{c.channel};
                }
                append_command(line(), command);
            }
            s->control.clear();
            // The first publication goes in whatever its size, or one larger than the budget would
            // block the queue for good. Further ones must fit: after a body of 40 KiB, one of 30
            // KiB would pass 60 KiB and waits for the next frame.
            while (!s->publications.empty() && (sent.empty() || frame.size() + s->publications.front().size() < frame_budget)) {
                append_command_with_body(line(), next_id++, s->publications.front());
                sent.push_back(std::move(s->publications.front()));
                s->publications.pop_front();
            }
            // Rearms the warning in `Client::publish`: the next overflow is a new one and is
            // logged again.
            if (s->publications.empty()) s->overflowing = false;
        }
        if (frame.empty()) {
            // The queues are looked at again after every wake-up, so one that finds nothing to
            // send only leads back here.
            co_await s->wake.notified();
            continue;
        }
        auto written = co_await socket->write(std::move(frame));
        if (!written) {
            // Back to the front, for the next connection, as far as there is room.
            std::lock_guard lock(s->mutex);
            // Walking backwards keeps the order: with a, b, c sent and d queued, c, b, a go in
            // front and give a, b, c, d. If only three may be queued, a, the oldest, is left out.
            for (auto it = sent.rbegin(); it != sent.rend() && s->publications.size() < s->options.max_queued; ++it)
                s->publications.push_front(std::move(*it));
            // Ends the reader's side of the session too. Control commands are not put back,
            // because `serve` builds the subscriptions anew from `wanted`.
            socket->abort();
            co_return;
        }
    }
}

// `peer` limits the lines that the server's messages cause.
void handle_reply(const State& s, Reply& reply, std::optional<Disconnect>& ended, log::PeerLimit& peer) {
    if (auto* push = std::get_if<Push>(&reply.result)) {
        if (auto* publication = std::get_if<Publication>(&push->body)) {
            // Copied under the lock and called without it, so that a handler may itself call the
            // client or a subscription, which take the same mutex. A publication on a channel no
            // longer wanted is dropped.
            Subscription::Handler handler;
            {
                std::lock_guard lock(s->mutex);
                auto it = s->channels.find(push->channel);
                if (it != s->channels.end() && it->second.wanted) handler = it->second.handler;
            }
            if (handler) handler(publication->data.text);
        } else if (auto* disconnect = std::get_if<Disconnect>(&push->body)) {
            // Only noted here; `serve` leaves its loop once the lines of this frame are done.
            ended = *disconnect;
        } else if (auto* unsubscribed = std::get_if<Unsubscribe>(&push->body)) {
            // `wanted` stays set, so the next connection subscribes to the channel again.
            if (peer.admit(log::Level::info, s->options.url))
                log::info(log_target, "unsubscribed from {} by the server: {} {}", text::echo(push->channel),
                          unsubscribed->code, text::echo(unsubscribed->reason));
        }
        return;
    }
    if (reply.id == 0 && !reply.error) {  // the server's ping
        return;
    }
    // Set when the reply answers a subscribe command of this connection. The entry is removed
    // whether the answer is a success or an error, as an id is answered once.
    std::optional<std::string> channel;
    {
        std::lock_guard lock(s->mutex);
        auto it = s->pending_subscribes.find(reply.id);
        if (it != s->pending_subscribes.end()) {
            channel = std::move(it->second);
            s->pending_subscribes.erase(it);
        }
    }
    if (reply.error) {
        if (channel) {
            if (peer.admit(log::Level::warn, s->options.url))
                log::warn(log_target, "subscription to {} failed: {} {}", text::echo(*channel), reply.error->code,
                          text::echo(reply.error->message));
        } else if (peer.admit(log::Level::debug, s->options.url)) {
            log::debug(log_target, "command {} failed: {} {}", reply.id, reply.error->code,
                       text::echo(reply.error->message));
        }
    } else if (channel) {
        log::debug(log_target, "subscribed to {}", *channel);
    }
}

// Serves an open connection until it is lost; the server's disconnect, if it sent one.
asio::awaitable<std::optional<Disconnect>> serve(State s, Session session) {
    auto socket = session.socket;
    {
        std::lock_guard lock(s->mutex);
        s->socket = socket;
        s->state = Client::State::connected;
        // Commands left from the previous connection mean nothing to this one. The list is rebuilt
        // from `wanted` under the same lock that sets the state, which covers the calls that
        // `queue_control` ignored while there was no connection.
        s->control.clear();
        s->pending_subscribes.clear();
        for (const auto& [channel, c] : s->channels)
            if (c.wanted) s->control.push_back(Control{Control::Kind::subscribe, channel});
    }
    s->wake.notify_one();
    auto writer = support::async::spawn(s->executor, write_loop(s, socket));
    const std::uint32_t ping = session.result.ping;
    // The longest time without a frame: a ping interval of 25 s and an allowed delay of 10 s give
    // 35 s.
    const auto silence = std::chrono::milliseconds(std::chrono::seconds(ping)) + s->options.max_server_ping_delay;
    auto ex = co_await asio::this_coro::executor;
    // A server that sends junk gets a few lines a second in the log, with a count of the rest.
    log::PeerLimit peer(log_target);
    std::optional<Disconnect> ended;
    while (!ended) {
        std::optional<Deadline> deadline;
        // A new deadline for each read, so any frame restarts the count, not only a ping. It is
        // dropped before the frame is handled, which keeps the time spent in handlers out of it.
        // An interval of 0 means no limit.
        if (ping > 0) deadline.emplace(ex, socket, silence);
        auto frame = co_await socket->read();
        deadline.reset();
        if (!frame) {
            // A close frame's code is treated like a disconnect message, and the code decides
            // whether `run` may reconnect. Without a close reason `ended` stays empty, and `run`
            // reconnects.
            if (auto why = socket->close_reason()) ended = Disconnect{why->code, why->reason, !is_terminal_disconnect(why->code)};
            if (!ended) log::warn(log_target, "connection to {} lost: {}", s->options.url, text::echo(frame.error().message()));
            break;
        }
        bool ping_seen = false;
        for_each_line(frame->data, [&](std::string_view line) {
            auto reply = decode_reply(line);
            if (!reply) {
                if (peer.admit(log::Level::warn, s->options.url))
                    log::warn(log_target, "unreadable message from {}: {}", s->options.url, text::echo(reply.error().message()));
                return;
            }
            // A ping has id 0, no error and no result. Several in one frame are answered by one
            // pong, and only if the connect result asked for pongs.
            if (reply->id == 0 && !reply->error && std::holds_alternative<std::monostate>(reply->result)) ping_seen = true;
            handle_reply(s, *reply, ended, peer);
        });
        if (ping_seen && session.result.pong) {
            {
                std::lock_guard lock(s->mutex);
                s->control.push_back(Control{Control::Kind::pong, {}});
            }
            s->wake.notify_one();
        }
    }
    socket->abort();
    writer.abort();
    {
        std::lock_guard lock(s->mutex);
        // `Client::disconnect` may have taken the socket out already, so only this session's own
        // is cleared.
        if (s->socket == socket) s->socket.reset();
        s->state = Client::State::connecting;
    }
    if (ended) log::warn(log_target, "disconnected by {}: {} {}", s->options.url, ended->code, text::echo(ended->reason));
    co_return ended;
}

// Doubles the shortest delay for each failure after the first, up to the longest, then picks a
// random time in the upper half so that clients do not return all at once. With 100 ms and 1000
// ms, 4 failures give 800 and a wait of 400 to 800 ms; 5 give 1600, cut to 1000, and a wait of 500
// to 1000 ms.
std::chrono::milliseconds backoff(const ClientOptions& o, unsigned failures, std::mt19937& random) {
    double delay = static_cast<double>(o.min_reconnect_delay.count());
    for (unsigned i = 1; i < failures && delay < static_cast<double>(o.max_reconnect_delay.count()); ++i) delay *= 2;
    delay = std::min(delay, static_cast<double>(o.max_reconnect_delay.count()));
    std::uniform_real_distribution<double> jitter(delay / 2, delay);
    return std::chrono::milliseconds(static_cast<std::int64_t>(jitter(random)));
}

asio::awaitable<void> run(State s) {
    // `spawn` may start this task inline, under the lock of `Client::connect`: go on from the
    // executor's queue.
    co_await asio::post(s->executor, asio::use_awaitable);
    std::mt19937 random{std::random_device{}()};
    unsigned failures = 0;
    for (;;) {
        s->set_state(Client::State::connecting);
        auto session = co_await open_session(s);
        if (session) {
            failures = 1;  // a lost connection is retried after the shortest delay
            s->set_state(Client::State::connected);
            s->report({});
            log::info(log_target, "connected to {}", s->options.url);
            std::optional<Disconnect> ended = co_await serve(s, std::move(*session));
            // The server forbids reconnecting, so the task ends. A later `Client::connect` finds
            // it finished and starts a new one.
            if (ended && !ended->reconnect) {
                s->set_state(Client::State::disconnected);
                co_return;
            }
        } else {
            ++failures;
            log::debug(log_target, "connecting to {} failed: {}", s->options.url, session.error().message());
            // Callers of `Client::connect` learn of this failed attempt at once, while the loop
            // goes on trying.
            s->report(support::fail(std::move(session.error())));
        }
        asio::steady_timer pause(co_await asio::this_coro::executor, backoff(s->options, failures, random));
        co_await pause.async_wait(asio::use_awaitable);
    }
}

void queue_control(ClientState& s, Control c) {
    {
        std::lock_guard lock(s.mutex);
        // `serve` subscribes to the wanted channels itself, and an unsubscribe needs no command on
        // a connection that has yet to subscribe to anything.
        if (s.state != Client::State::connected) return;  // sent after connecting anyway
        s.control.push_back(std::move(c));
    }
    s.wake.notify_one();
}

}  // namespace

// Replaces the handler, before or after subscribing; the entry for the channel is made if there is
// none. Like the other calls here, it does nothing once the client is gone.
void Subscription::on_publication(Handler handler) {
    auto s = client_.lock();
    if (!s) return;
    std::lock_guard lock(s->mutex);
    s->channels[channel_].handler = std::move(handler);
}

// Repeated calls send one command, because only the change of `wanted` queues one. The lock is
// released first, since `queue_control` takes it again.
void Subscription::subscribe() {
    auto s = client_.lock();
    if (!s) return;
    {
        std::lock_guard lock(s->mutex);
        ChannelState& c = s->channels[channel_];
        if (c.wanted) return;
        c.wanted = true;
    }
    queue_control(*s, Control{Control::Kind::subscribe, channel_});
}

void Subscription::unsubscribe() {
    auto s = client_.lock();
    if (!s) return;
    {
        std::lock_guard lock(s->mutex);
        ChannelState& c = s->channels[channel_];
        if (!c.wanted) return;
        c.wanted = false;
    }
    queue_control(*s, Control{Control::Kind::unsubscribe, channel_});
}

Client::Client(asio::any_io_executor executor, ClientOptions options)
    : state_(std::make_shared<ClientState>(std::move(executor), std::move(options))) {}

Client::~Client() { disconnect(); }

asio::awaitable<support::Result<void>> Client::connect() {
    auto [tx, rx] = support::async::Oneshot<support::Result<void>>::channel();
    {
        std::lock_guard lock(state_->mutex);
        if (state_->state == State::connected) co_return support::Result<void>{};
        // Queued before the task is started, so that the outcome of its first attempt reaches this
        // caller. Callers that come while an attempt is running join it instead of starting
        // another.
        state_->waiting.push_back(std::move(tx));
        if (!state_->task || state_->task->is_finished())
            state_->task.emplace(support::async::spawn(state_->executor, run(state_)));
    }
    auto outcome = co_await rx.recv();
    // No outcome means that the sender went away without answering.
    if (!outcome) co_return support::fail("disconnected");
    co_return std::move(*outcome);
}

// Takes the task and the socket out under the lock and stops them outside it. Queued publications
// and wanted channels stay for a later `connect`, and callers still waiting in `connect` get an
// error. With nothing running it does no harm, so the destructor calls it in any case.
void Client::disconnect() {
    std::optional<support::async::JoinHandle<void>> task;
    std::shared_ptr<support::net::WebSocket> socket;
    {
        std::lock_guard lock(state_->mutex);
        task.swap(state_->task);
        socket = std::move(state_->socket);
        state_->state = State::disconnected;
    }
    if (socket) socket->abort();
    task.reset();  // aborts the connection task
    state_->report(support::fail("disconnected"));
}

// Does not wait for the connection: the body is encoded before the lock is taken and queued in any
// state, to be sent once a writer runs.
void Client::publish(std::string_view channel, std::string_view data) {
    std::string body;
    body.reserve(channel.size() + data.size() + 32);
    append_publish_body(body, channel, data);
    bool first_drop = false;
    {
        std::lock_guard lock(state_->mutex);
        // The newest data wins: with a limit of 3 and a, b, c queued, publishing d leaves b, c, d
        // and counts one drop. Only the first drop since the queue last ran empty is logged, after
        // the lock is released.
        if (state_->publications.size() >= state_->options.max_queued) {
            state_->publications.pop_front();
            ++state_->dropped;
            first_drop = !state_->overflowing;
            state_->overflowing = true;
        }
        state_->publications.push_back(std::move(body));
    }
    state_->wake.notify_one();
    if (first_drop)
        log::warn(log_target, "{} publications wait for {}: dropping the oldest", state_->options.max_queued,
                  state_->options.url);
}

std::shared_ptr<Subscription> Client::subscription(const std::string& channel) {
    std::lock_guard lock(state_->mutex);
    ChannelState& c = state_->channels[channel];
    if (!c.handle) c.handle = std::make_shared<Subscription>(channel, state_);
    return c.handle;
}

Client::State Client::state() const {
    std::lock_guard lock(state_->mutex);
    return state_->state;
}

std::uint64_t Client::dropped() const {
    std::lock_guard lock(state_->mutex);
    return state_->dropped;
}

// Publications already taken into a frame that is being written are not counted.
std::size_t Client::queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->publications.size();
}

}  // namespace support::centrifuge
