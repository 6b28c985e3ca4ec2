#pragma once
// A real-time endpoint for tests, on a LoopbackServer: it speaks the server's half of the
// protocol with the shared codec and records what clients send. It answers connect,
// subscribe, unsubscribe and publish, and answers an rpc with {"method":…,"data":…}.
//
//     LoopbackServer server;
//     FakeRealtimeServer realtime(server, {.ping = 1, .pong = true});
//     ... a client connects to server.url("/connection/websocket", true) ...
//     realtime.wait_until([](const auto& r) { return r.publications().size() == 3; });

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/centrifuge/protocol.hpp"
#include "support/net/testing/server.hpp"

namespace support::centrifuge::testing {

class FakeRealtimeServer {
public:
    struct Options {
        std::uint32_t ping = 0;          // announced ping interval in seconds (the server never pings by itself)
        bool pong = false;               // whether clients must answer pings
        std::optional<Error> refuse;     // answer every connect with this error
        bool answer_connect = true;      // false: never answer connect
    };

    FakeRealtimeServer(support::net::testing::LoopbackServer& server, Options options);
    ~FakeRealtimeServer();
    FakeRealtimeServer(const FakeRealtimeServer&) = delete;
    FakeRealtimeServer& operator=(const FakeRealtimeServer&) = delete;

    [[nodiscard]] std::vector<ConnectRequest> connects() const;
    [[nodiscard]] std::vector<PublishRequest> publications() const;
    // Channels subscribed to, in order (a channel once per subscribe command).
    [[nodiscard]] std::vector<std::string> subscribes() const;
    [[nodiscard]] std::size_t pongs() const;
    // Lines that did not read as commands.
    [[nodiscard]] std::vector<std::string> unreadable() const;
    // Commands whose ids were not above the connection's earlier ones.
    [[nodiscard]] std::size_t id_faults() const;

    // Checks `done` every 5 ms until it holds or `limit` passes; whether it held.
    bool wait_until(const std::function<bool(const FakeRealtimeServer&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // To every connection subscribed to `channel`: a publication of `data` (a JSON text).
    void publish(const std::string& channel, const std::string& data);
    // To every connection: the ping, or a disconnect push (the connection is then closed).
    void ping();
    // To every connection: `frame` as it is, one text message (lines of junk, say).
    void send_raw(const std::string& frame);
    void disconnect(std::uint32_t code, std::string reason, bool reconnect);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace support::centrifuge::testing
