#pragma once
// A transport session over one TCP connection: handshake, batches and frames, fragmentation, keep-alive and
// lease, and a bounded send queue. Internal to zenoh/.

#include "zenoh/core.hpp"

#include <boost/asio/awaitable.hpp>

namespace zenoh::detail {

class Link {
public:
    virtual ~Link() = default;
    virtual std::uint64_t id() const = 0;
    virtual const ZenohId& remote_zid() const = 0;
    virtual WhatAmI remote_whatami() const = 0;
    // Queues one encoded network message. A droppable one is dropped while the queue holds more than the
    // configured bytes; past four times that the link is closed as unresponsive.
    // `wakes`: where the link's writer is woken, for a caller that sends more (a router forwarding a batch wakes
    // each link it sends to once, so that what came in one batch goes out in one).
    virtual void send(std::shared_ptr<const Bytes> message, bool droppable, support::async::HeldWakes& wakes) = 0;
    void send(std::shared_ptr<const Bytes> message, bool droppable) {
        support::async::HeldWakes wakes;
        send(std::move(message), droppable, wakes);
    }
    // Sends CLOSE with `reason` (after what is queued) and closes the connection. Any thread.
    virtual void close(std::uint8_t reason) = 0;
};

// Parses "tcp/HOST:PORT" (HOST may be a bracketed IPv6 address).
support::Result<std::pair<std::string, std::uint16_t>> parse_tcp_endpoint(std::string_view endpoint);

// Binds every listen endpoint and starts accepting (errors: the endpoint that failed).
support::Result<void> start_listeners(const std::shared_ptr<Core>& core);
// Connects to one endpoint, runs the handshake and starts the link; the link's id or the reason it failed.
boost::asio::awaitable<support::Result<std::uint64_t>> connect_once(std::shared_ptr<Core> core,
                                                                    std::string endpoint);
// Keeps a session open to one of `endpoints`, reconnecting every second after a loss, until the core closes.
// `first_link`: a link already opened to one of them (0 for none). `ready`, when given, is posted once: after a
// first attempt that failed, or once the session it opened has the other side's initial declarations.
void maintain_connection(std::shared_ptr<Core> core, std::vector<std::string> endpoints, std::uint64_t first_link,
                         std::function<void()> ready = {});

}  // namespace zenoh::detail
