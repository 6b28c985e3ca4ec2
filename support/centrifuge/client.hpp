#pragma once
// A client of the real-time protocol over WebSocket: one connection, kept up with
// reconnection and backoff, publications queued and never awaited, subscriptions with one
// publication handler each.
//
//     Client client(executor, ClientOptions{.url = "wss://hub/connection/websocket", .token = t});
//     auto first = co_await client.connect();      // the first attempt's outcome
//     client.publish("data:logs#12", R"({"message":"hi"})");
//     auto sub = client.subscription("info:commands#12");
//     sub->on_publication([](std::string_view data) { ... });
//     sub->subscribe();
//
// The connection is made by a task of the client's own. It sends the connect command with
// the token, answers the server's pings when asked to, and drops the connection when the
// pings stop coming (the announced interval plus `max_server_ping_delay`). After a failed
// attempt or a lost connection it waits a random delay that doubles up to
// `max_reconnect_delay`, and connects again, subscribing again to every subscribed channel; a
// disconnect code that forbids reconnection stops it. Publications wait in a queue across
// reconnections; when `max_queued` are waiting the oldest is dropped. Nothing here waits for
// the server, so callers on any thread never block on a slow or absent server.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/net/tls.hpp"

namespace support::centrifuge {

struct ClientOptions {
    std::string url;  // ws://… or wss://…
    std::string token;
    std::string name = "vantorel";
    std::string version;
    // One attempt: the WebSocket connection and the server's answer to connect.
    std::chrono::milliseconds timeout = std::chrono::seconds(5);
    std::chrono::milliseconds min_reconnect_delay = std::chrono::milliseconds(500);
    std::chrono::milliseconds max_reconnect_delay = std::chrono::seconds(20);
    std::chrono::milliseconds max_server_ping_delay = std::chrono::seconds(10);
    std::size_t max_queued = 4096;
    std::size_t max_message = std::size_t{16} << 20;
    support::net::TlsSettings tls;
};

struct ClientState;

class Subscription {
public:
    // Receives each publication's data (its JSON text), on the client's task.
    using Handler = std::function<void(std::string_view data)>;

    [[nodiscard]] const std::string& channel() const noexcept { return channel_; }
    // Replaces the handler.
    void on_publication(Handler handler);
    // Asks to be subscribed now (when connected) and after every reconnection; no waiting.
    void subscribe();
    void unsubscribe();

    Subscription(std::string channel, std::weak_ptr<ClientState> client)
        : channel_(std::move(channel)), client_(std::move(client)) {}

private:
    std::string channel_;
    std::weak_ptr<ClientState> client_;
};

class Client {
public:
    enum class State { disconnected, connecting, connected };

    Client(boost::asio::any_io_executor executor, ClientOptions options);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Stops the connection task and drops the connection.
    ~Client();

    // Starts the connection task unless it runs; the outcome of its next attempt.
    [[nodiscard]] boost::asio::awaitable<support::Result<void>> connect();
    // Drops the connection and stops reconnecting until the next `connect`.
    void disconnect();

    // Queues a publication of `data`, a JSON text, on `channel`. Never waits.
    void publish(std::string_view channel, std::string_view data);

    // The channel's subscription: the same object for the same name.
    [[nodiscard]] std::shared_ptr<Subscription> subscription(const std::string& channel);

    [[nodiscard]] State state() const;
    // Publications dropped because the queue was full.
    [[nodiscard]] std::uint64_t dropped() const;
    // Publications waiting to be sent.
    [[nodiscard]] std::size_t queued() const;

private:
    std::shared_ptr<ClientState> state_;
};

}  // namespace support::centrifuge
