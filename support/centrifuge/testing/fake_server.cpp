/*
 * Plays the server's half of the protocol for tests and keeps a record of what clients sent. Each
 * websocket gets its own serve loop, which splits frames into lines, decodes them and passes the
 * commands to handle; answers go through send_on into the connection's queue, which one drain
 * coroutine writes out. Connections and their queues belong to the server's thread and take no
 * lock, while the records are shared with test threads under one mutex. Test calls that send
 * something go through each, which runs them on the server's thread and returns once the messages
 * are queued, not once they are written.
 */
#include "support/centrifuge/testing/fake_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <fmt/core.h>

#include "support/json/write.hpp"

#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <set>
#include <thread>

namespace support::centrifuge::testing {

namespace asio = boost::asio;
using support::net::testing::ServerSocket;

namespace {

// One client connection; touched on the server's thread only.
struct Connection {
    std::shared_ptr<ServerSocket> socket;
    std::deque<std::string> outgoing;
    bool writing = false;
    // Set by disconnect once its push is queued; drain looks at it after it has finished with the
    // queue, so the push is written before the socket is dropped.
    bool closing = false;
    std::set<std::string> channels;
    std::uint32_t last_id = 0;
};

}  // namespace

struct FakeRealtimeServer::Impl {
    Options options;
    asio::any_io_executor executor;
    // Weak, so the list keeps no connection alive: its serve loop and a running drain own it.
    // Expired entries stay in the list and each skips them.
    std::list<std::weak_ptr<Connection>> connections;  // server thread only

    // Guards the records below, which the server's thread writes and test threads read.
    mutable std::mutex mutex;
    std::vector<ConnectRequest> connects;
    std::vector<PublishRequest> publications;
    std::vector<std::string> subscribes;
    std::vector<std::string> unreadable;
    std::size_t pongs = 0;
    std::size_t id_faults = 0;
    int clients = 0;

    // One writer per connection drains its queue: one write at a time.
    static asio::awaitable<void> drain(std::shared_ptr<Connection> c) {
        while (!c->outgoing.empty()) {
            std::string text = std::move(c->outgoing.front());
            c->outgoing.pop_front();
            auto written = co_await c->socket->write(std::move(text));
            // A failed write leaves the rest of the queue unsent; the flag is still cleared and a
            // pending close still carried out.
            if (!written) break;
        }
        c->writing = false;
        if (c->closing) c->socket->drop();
    }

    void reply(const std::shared_ptr<Connection>& c, const Reply& r) {
        std::string text;
        append_reply(text, r);
        send_on(c, std::move(text));
    }
    // Queues a message on the connection.
    void send_on(const std::shared_ptr<Connection>& c, std::string text) {
        c->outgoing.push_back(std::move(text));
        // The running drain looks at the queue again after each write, so it picks this text up; a
        // second drain would overlap its write.
        if (c->writing) return;
        c->writing = true;
        asio::co_spawn(executor, drain(c), asio::detached);
    }

    void handle(const std::shared_ptr<Connection>& c, Command& command) {
        // Commands without an id, such as a pong, skip the check. An id is compared with the one
        // just before it on this connection, so 5, 3, 4 counts one fault, for the 3.
        if (command.id != 0) {
            std::lock_guard lock(mutex);
            if (command.id <= c->last_id) ++id_faults;
            c->last_id = command.id;
        }
        if (auto* connect = std::get_if<ConnectRequest>(&command.request)) {
            int n = 0;
            {
                std::lock_guard lock(mutex);
                // Recorded before the options are consulted, so refused and unanswered attempts
                // show up in connects() as well.
                connects.push_back(*connect);
                n = ++clients;
            }
            if (!options.answer_connect) return;
            if (options.refuse) {
                reply(c, Reply{command.id, options.refuse, std::monostate{}});
                return;
            }
            reply(c, Reply{command.id, std::nullopt,
                           ConnectResult{fmt::format("client-{}", n), "test", {}, false, 0, options.ping, options.pong}});
        } else if (auto* subscribe = std::get_if<SubscribeRequest>(&command.request)) {
            {
                std::lock_guard lock(mutex);
                subscribes.push_back(subscribe->channel);
            }
            // A test may see the recorded subscribe before this line runs, yet a publish it then
            // makes still finds the channel, because each posts its work behind this handler.
            c->channels.insert(subscribe->channel);
            reply(c, Reply{command.id, std::nullopt, SubscribeResult{}});
        } else if (auto* unsubscribe = std::get_if<UnsubscribeRequest>(&command.request)) {
            c->channels.erase(unsubscribe->channel);
            reply(c, Reply{command.id, std::nullopt, UnsubscribeResult{}});
        } else if (auto* publish = std::get_if<PublishRequest>(&command.request)) {
            {
                std::lock_guard lock(mutex);
                publications.push_back(*publish);
            }
            reply(c, Reply{command.id, std::nullopt, PublishResult{}});
        } else if (auto* rpc = std::get_if<RpcRequest>(&command.request)) {
            std::string echo = "{\"method\":";
            support::json::append_string(echo, rpc->method);
            // The data is already JSON text and goes in unquoted; an rpc without data is echoed as
            // {"method":"graph.load","data":null}.
            echo += ",\"data\":" + (rpc->data.empty() ? std::string("null") : rpc->data.text) + "}";
            reply(c, Reply{command.id, std::nullopt, RpcResult{RawJson{std::move(echo)}}});
        } else if (std::holds_alternative<Pong>(command.request)) {
            std::lock_guard lock(mutex);
            ++pongs;
        }
    }

    asio::awaitable<void> serve(std::shared_ptr<ServerSocket> socket) {
        auto c = std::make_shared<Connection>();
        c->socket = socket;
        connections.push_back(c);
        for (;;) {
            auto frame = co_await socket->read();
            if (!frame) co_return;
            for_each_line(*frame, [&](std::string_view line) {
                auto command = decode_command(line);
                if (!command) {
                    std::lock_guard lock(mutex);
                    // The line is a view into the frame, so it is copied here. A bad line neither
                    // ends the connection nor stops the lines after it.
                    unreadable.emplace_back(line);
                    return;
                }
                handle(c, *command);
            });
        }
    }

    // Runs `f` on every live connection, on the server's thread, and waits for it.
    void each(const std::function<void(const std::shared_ptr<Connection>&)>& f) {
        std::promise<void> done;
        // Capturing by reference holds because this call blocks until the lambda has run. Called
        // on the server's own thread, it would wait forever for work that thread has yet to do.
        asio::post(executor, [&] {
            for (auto& weak : connections)
                if (auto c = weak.lock()) f(c);
            done.set_value();
        });
        done.get_future().wait();
    }
};

FakeRealtimeServer::FakeRealtimeServer(support::net::testing::LoopbackServer& server, Options options)
    : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    impl_->executor = server.executor();
    // The handler shares ownership of the Impl, since serve uses it through a plain this and may
    // still be running when the FakeRealtimeServer object is gone. The options are set first
    // because a client can connect from here on.
    server.on_websocket([impl = impl_](std::shared_ptr<ServerSocket> socket) { return impl->serve(std::move(socket)); });
}

FakeRealtimeServer::~FakeRealtimeServer() = default;

// This and the getters below return copies taken under the lock, so a caller can examine them
// while the server goes on recording.
std::vector<ConnectRequest> FakeRealtimeServer::connects() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connects;
}
std::vector<PublishRequest> FakeRealtimeServer::publications() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->publications;
}
std::vector<std::string> FakeRealtimeServer::subscribes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->subscribes;
}
std::size_t FakeRealtimeServer::pongs() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pongs;
}
std::vector<std::string> FakeRealtimeServer::unreadable() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->unreadable;
}
std::size_t FakeRealtimeServer::id_faults() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->id_faults;
}

bool FakeRealtimeServer::wait_until(const std::function<bool(const FakeRealtimeServer&)>& done,
                                    std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done(*this)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check, so a condition met during the final sleep still counts and a limit of zero
    // checks once.
    return done(*this);
}

void FakeRealtimeServer::publish(const std::string& channel, const std::string& data) {
    impl_->each([&](const std::shared_ptr<Connection>& c) {
        if (!c->channels.contains(channel)) return;
        // Id 0 marks the reply as a push. The data is passed on as it stands, so it has to be
        // valid JSON already.
        impl_->reply(c, Reply{0, std::nullopt, Push{channel, Publication{RawJson{data}, std::nullopt, 0}}});
    });
}

void FakeRealtimeServer::ping() {
    impl_->each([&](const std::shared_ptr<Connection>& c) { impl_->send_on(c, "{}"); });
}

void FakeRealtimeServer::send_raw(const std::string& frame) {
    impl_->each([&](const std::shared_ptr<Connection>& c) { impl_->send_on(c, frame); });
}

void FakeRealtimeServer::disconnect(std::uint32_t code, std::string reason, bool reconnect) {
    impl_->each([&](const std::shared_ptr<Connection>& c) {
        impl_->reply(c, Reply{0, std::nullopt, Push{{}, Disconnect{code, reason, reconnect}}});
        c->closing = true;
    });
}

}  // namespace support::centrifuge::testing
