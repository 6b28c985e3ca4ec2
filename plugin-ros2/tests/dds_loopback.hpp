#pragma once
// CycloneDDS for tests and benchmarks: loopback only, no multicast, and a discovery tag that no
// other process (and no earlier call in this one) shares. Set before the first participant;
// children started afterwards inherit it and see this process and each other, nothing else.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace plugin_ros2::testing {

inline void isolate_dds(std::string_view tag) {
    static std::atomic<int> counter{0};
    const std::string uri = fmt::format(
        "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface address=\"127.0.0.1\"/></Interfaces>"
        "<AllowMulticast>false</AllowMulticast></General><Discovery><Tag>vantorel-{}-{}-{}</Tag>"
        "<ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>120</MaxAutoParticipantIndex>"
        "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery></Domain></CycloneDDS>",
        tag, ::getpid(), counter++);
    ::setenv("CYCLONEDDS_URI", uri.c_str(), 1);
}

}  // namespace plugin_ros2::testing
