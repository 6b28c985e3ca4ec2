#include "zenoh/remote_api/server.hpp"

namespace zenoh::detail {

support::Result<std::shared_ptr<RemoteApiServer>> start_remote_api(const std::shared_ptr<Core>&, const std::string&,
                                                                   std::uint16_t) {
    return support::fail("remote api: not yet");
}

}  // namespace zenoh::detail
