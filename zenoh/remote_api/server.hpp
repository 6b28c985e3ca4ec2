#pragma once
// The remote-API WebSocket endpoint of a router: each connection is a client session whose entities live in
// the router's core. Internal to zenoh/.

#include "zenoh/core.hpp"

namespace zenoh::detail {

class RemoteApiServer {
public:
    virtual ~RemoteApiServer() = default;
    virtual std::uint16_t port() const = 0;
    virtual void close() = 0;
};

// Binds HOST:PORT (port 0: any) and starts serving.
support::Result<std::shared_ptr<RemoteApiServer>> start_remote_api(const std::shared_ptr<Core>& core,
                                                                   const std::string& host, std::uint16_t port);

}  // namespace zenoh::detail
